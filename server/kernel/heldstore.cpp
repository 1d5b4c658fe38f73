// The database side of the held messages (heldmessages.h): one held message written in one
// transaction, and the look for a commit that was under way when the kernel ended.
#include <mysql.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "platform/log.h"
#include "server/kernel/database.h"
#include "server/kernel/heldmessages.h"
#include "server/kernel/messages.h"
#include "server/kernel/statements.h"

namespace kv {

namespace {

// Rows of one recipient insert at most.
constexpr size_t kHeldRowsPerStatement = 10000;

bool held_query(MYSQL* h, const std::string& sql) { return mysql_real_query(h, sql.data(), sql.size()) == 0; }

// The first column of every row the statement returns, as numbers (two columns when asked).
bool held_returned_rows(MYSQL* h, const std::string& sql, size_t columns, std::vector<std::array<uint64_t, 2>>& out) {
  out.clear();
  if (!held_query(h, sql)) return false;
  MYSQL_RES* res = mysql_use_result(h);
  if (!res) return false;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    std::array<uint64_t, 2> r{};
    for (size_t c = 0; c < columns; ++c) r[c] = row[c] ? std::strtoull(row[c], nullptr, 10) : 0;
    out.push_back(r);
  }
  const bool complete = mysql_errno(h) == 0;
  mysql_free_result(res);
  return complete;
}

// The recipient rows of a message whose commit went in unanswered and whose recipients nobody has
// told yet: the recipients become the uids of its rows, in row order, with their ids.
bool told_rows_of(Tfun_database& db, tag_held_message& m, std::vector<uint64_t>& iids) {
  auto pool = db.pool();
  if (!pool) return false;
  Tmysql_lease lease(pool.get());
  if (!lease) return false;
  std::vector<std::array<uint64_t, 2>> rows;
  if (!held_returned_rows(lease.get(),
                          "select iid, rid from `" + db.table_name("immesser") +
                              "` where mid = " + std::to_string(m.mid) + " order by iid",
                          2, rows))
    return false;
  iids.clear();
  m.recipients.clear();
  for (const auto& r : rows) {
    iids.push_back(r[0]);
    m.recipients.push_back(static_cast<uint32_t>(r[1]));
  }
  return true;
}

}  // namespace

int db_held_is_stored(Tfun_database& db, const tag_held_message& m) {
  auto pool = db.pool();
  if (!pool) return -1;
  Tmysql_lease lease(pool.get());
  if (!lease) return -1;
  std::string sql;
  if (m.mid == 0) {
    // Its message row was being made: that row, with its sender and its bytes.
    sql = "select count(*) from `" + db.table_name("immess") + "` where mid = " + std::to_string(m.unsure_mid) +
          " and sid = " + std::to_string(m.sender) + " and msg = ";
    append_sql_hex(sql, m.inner.data(), m.inner.size());
  } else if (m.unsure_iid != 0) {
    sql = "select count(*) from `" + db.table_name("immesser") + "` where iid = " + std::to_string(m.unsure_iid) +
          " and mid = " + std::to_string(m.mid);
  } else {
    // Only its count was being lowered: lowering it twice would release the message before its
    // last row, so it counts as done (at worst the row stays).
    return 1;
  }
  std::vector<std::array<uint64_t, 2>> rows;
  if (!held_returned_rows(lease.get(), sql, 1, rows) || rows.size() != 1) return -1;
  return rows[0][0] > 0 ? 1 : 0;
}

bool db_store_held(Tfun_database& db, tag_held_message& m, std::vector<uint64_t>& iids,
                   const std::function<bool(uint64_t mid, uint64_t iid)>& committing) {
  iids.clear();
  if (m.unsure_mid != 0) {
    const int stored = db_held_is_stored(db, m);
    if (stored < 0) return false;
    if (stored > 0) {
      log_info("messages: held message %llu was stored before its commit was answered",
               (unsigned long long)m.unsure_mid);
      if (m.mid == 0) m.mid = m.unsure_mid;
      if (m.tell_if_stored && !told_rows_of(db, m, iids)) {
        // Its rows cannot be read now: looked for again on the next attempt.
        return false;
      }
      if (!m.tell_if_stored) {
        // It went in before the kernel ended; its recipients find it when they fetch.
        m.recipients.clear();
      }
      m.unsure_mid = m.unsure_iid = 0;
      m.tell_if_stored = false;
      return true;
    }
    m.unsure_mid = m.unsure_iid = 0;
  }
  auto pool = db.pool();
  if (!pool) return false;
  Tmysql_lease lease(pool.get());
  if (!lease) return false;
  MYSQL* h = lease.get();
  const std::string messages = db.table_name("immess"), recipients = db.table_name("immesser");
  // A connection the outage broke is opened again here: inside the transaction it is not.
  if (mysql_ping(h) != 0) return false;
  Tmysql_transaction tx(h);
  if (!tx.began()) return false;
  std::vector<std::array<uint64_t, 2>> back;
  uint64_t mid = m.mid;
  char number[96];
  if (mid == 0) {
    std::string sql = "insert into `" + messages + "` (sid,ref,len,msg) values (";
    std::snprintf(number, sizeof number, "%u,%u,%zu,", m.sender, unsigned{m.ref}, m.inner.size());
    sql += number;
    append_sql_hex(sql, m.inner.data(), m.inner.size());
    sql += ") returning mid";
    if (!held_returned_rows(h, sql, 1, back) || back.size() != 1 || back[0][0] == 0) return false;
    mid = back[0][0];
  }
  iids.assign(m.recipients.size(), 0);
  for (size_t from = 0; from < m.recipients.size(); from += kHeldRowsPerStatement) {
    const size_t to = std::min(m.recipients.size(), from + kHeldRowsPerStatement);
    std::string sql = "insert into `" + recipients + "` (mid,rid) values ";
    for (size_t i = from; i < to; ++i) {
      std::snprintf(number, sizeof number, "%s(%llu,%u)", i > from ? "," : "", static_cast<unsigned long long>(mid),
                    m.recipients[i]);
      sql += number;
    }
    sql += " returning iid, rid";
    if (!held_returned_rows(h, sql, 2, back) || back.size() != to - from) return false;
    for (size_t i = from; i < to; ++i) {
      if (back[i - from][0] == 0 || back[i - from][1] != m.recipients[i]) return false;
      iids[i] = back[i - from][0];
    }
  }
  if (m.mid != 0 && m.unref != 0) {
    // Recipients that had it live and will get no row: the count comes down by them, and the
    // message goes when they were all that was left.
    const std::string k = std::to_string(m.unref), where = " where mid = " + std::to_string(mid);
    if (!held_query(h, "update `" + messages + "` set ref = ref - " + k + where + " and ref > " + k)) return false;
    if (mysql_affected_rows(h) == 0 && !held_query(h, "delete from `" + messages + "`" + where + " and ref <= " + k))
      return false;
  }
  // A commit the journal cannot record is not made: after a restart it could be written twice.
  if (committing && !committing(mid, iids.empty() ? 0 : iids[0])) return false;
  if (!tx.commit()) {
    // The answer may be lost while the commit went in: the next attempt looks first.
    m.unsure_mid = mid;
    m.unsure_iid = iids.empty() ? 0 : iids[0];
    return false;
  }
  m.mid = mid;
  m.unref = 0;
  return true;
}

}  // namespace kv
