/*
 * Answers the web service's access questions from the database: is this token the user's current
 * one, does the user hold a right, is the user in a department. The constructor builds the table
 * names and the connection pool once, and the checks only read them. A missing pool or a failed
 * query gives unavailable, kept apart from refused so that a caller can tell an outage from a
 * denial.
 */
#include "server/websvc/web_tokens.h"

#include <cstdlib>
#include <vector>

#include "framework/config.h"
#include "framework/user_access.h"
#include "platform/log.h"
#include "server/websvc/web_rules.h"

namespace kv::websvc {

Tdb_tokens::Tdb_tokens(const Tsvr_config& c, uint32_t connections) {
  if (c.db_name[0] == '\0') {
    log_error("kvwebsvc: no database in the settings; no signed-in request is served");
    return;
  }
  std::string prefix = c.db_prefix;
  // The prefix becomes part of the SQL text, where a table name cannot be a bound parameter, so it
  // must pass before any statement is built from it.
  if (!mysql_prefix_ok(prefix, prefix.size())) {
    log_error("kvwebsvc: the table prefix is refused; no signed-in request is served");
    return;
  }
  prefix_ = prefix;
  table_ = prefix + "imustate";
  auto pool = std::make_unique<Tfun_mysqlpool>(connections > 0 ? connections : 1, c.db_host, c.db_user, c.db_pswd,
                                               c.db_name, static_cast<uint32_t>(c.db_port));
  // A failed connect does not return: the pool is still kept, so later checks query it instead of
  // stopping at the null test.
  if (!pool->connect_all(c.db_charset[0] ? c.db_charset : nullptr)) {
    log_error("kvwebsvc: the database does not answer; signed-in requests are refused until it does");
  }
  pool_ = std::move(pool);
}

Tdb_tokens::~Tdb_tokens() {
  if (pool_) pool_->close_all();
}

tag_token_result Tdb_tokens::check(uint32_t uid, std::string_view token) {
  // Tested before the pool, so an empty or overlong token is refused even without a database.
  if (token.empty() || token.size() > kMaxTokenBytes) return tag_token_result::refused;
  if (!pool_) return tag_token_result::unavailable;
  std::vector<tag_sql_row> rows;
  if (!mysql_query_rows(
          pool_.get(),
          [&](MYSQL*) { return "select uguid from `" + table_ + "` where uid = " + std::to_string(uid) + ";"; },
          rows)) {
    return tag_token_result::unavailable;
  }
  // No row, several rows or a NULL uguid all refuse.
  if (rows.size() != 1 || rows[0].empty() || !rows[0][0]) return tag_token_result::refused;
  return token_matches(*rows[0][0], token) ? tag_token_result::valid : tag_token_result::refused;
}

tag_token_result Tdb_tokens::has_right(uint32_t uid, int right) {
  if (!pool_) return tag_token_result::unavailable;
  std::string text;
  if (read_permission(pool_.get(), prefix_, uid, text) < 0) return tag_token_result::unavailable;
  return permission_has(text, right) ? tag_token_result::valid : tag_token_result::refused;
}

tag_token_result Tdb_tokens::is_member(uint32_t uid, uint32_t did) {
  if (!pool_) return tag_token_result::unavailable;
  if (did == 0) return tag_token_result::refused;
  std::vector<tag_sql_row> rows;
  if (!mysql_query_rows(
          pool_.get(),
          [&](MYSQL*) {
            return "select count(*) from `" + prefix_ + "imdeptuser` where did = " + std::to_string(did) +
                   " and uid = " + std::to_string(uid) + ";";
          },
          rows)) {
    return tag_token_result::unavailable;
  }
  // count(*) yields one row even without a match, so the value decides: "0" refuses, "1" or "2" is
  // a member.
  bool member = rows.size() == 1 && !rows[0].empty() && rows[0][0] && std::atoll(rows[0][0]->c_str()) > 0;
  return member ? tag_token_result::valid : tag_token_result::refused;
}

}  // namespace kv::websvc
