/*
 * Answers from MySQL tables, whose names start with the caller's prefix, which rights a user holds
 * and which user a session token belongs to. A right check first reads the flags as a text of
 * digits, then tests one position in it. A failed statement ends in a refusal: false, or user 0.
 */
#include "framework/user_access.h"

#include <cstdlib>
#include <vector>

#include "framework/mysqlpool.h"

namespace kv {

// The range test runs before the index, so a negative right or a position past a short text counts
// as not held.
bool permission_has(std::string_view text, int right) {
  return right >= 0 && static_cast<size_t>(right) < text.size() && text[static_cast<size_t>(right)] == '1';
}

int read_permission(Tfun_mysqlpool* pool, std::string_view prefix, uint32_t uid, std::string& out) {
  out.clear();
  std::vector<tag_sql_row> rows;
  std::string table = std::string(prefix) + "impermission";
  if (!pool || !mysql_query_rows(
                   pool, [&](MYSQL*) { return "select * from `" + table + "` where uid = '" + std::to_string(uid) + "';"; },
                   rows))
    return -1;
  if (rows.size() != 1) {
    out = kDefaultPermission;
    return 0;
  }
  // pid, uid, then the flags.
  for (size_t i = 2; i < 2 + kPermissionFlags && i < rows[0].size(); ++i) {
    // A NULL column still adds a 0, so the flags after it keep their positions.
    const auto& v = rows[0][i];
    out += std::to_string(v ? std::atoll(v->c_str()) : 0);
  }
  return 1;
}

bool user_has_right(Tfun_mysqlpool* pool, std::string_view prefix, uint32_t uid, int right) {
  std::string text;
  // Results 1 and 0 both go on to the test, so a user without a row is judged by the default text.
  return read_permission(pool, prefix, uid, text) >= 0 && permission_has(text, right);
}

uint32_t user_of_token(Tfun_mysqlpool* pool, std::string_view prefix, std::string_view token,
                       std::string_view address) {
  if (!pool || token.empty() || address.empty()) return 0;
  std::vector<tag_sql_row> rows;
  std::string table = std::string(prefix) + "imustate";
  if (!mysql_query_rows(
          pool,
          [&](MYSQL* h) {
            return "select uid from `" + table + "` where uguid = '" + mysql_escape(h, token) + "' and uip = '" +
                   mysql_escape(h, address) + "' and ustate <> 4;";
          },
          rows))
    return 0;
  if (rows.size() != 1 || rows[0].empty() || !rows[0][0]) return 0;
  unsigned long uid = std::strtoul(rows[0][0]->c_str(), nullptr, 10);
  // A number above 32 bits gives 0 instead of being cut: 4294967297 would otherwise become user 1.
  return uid <= 0xFFFFFFFFul ? static_cast<uint32_t>(uid) : 0;
}

}  // namespace kv
