#include "server/kernel/statements.h"

#include <mysql.h>

namespace kv {

namespace {

void drop_results(MYSQL* h) {
  if (MYSQL_RES* res = mysql_store_result(h)) mysql_free_result(res);
}

}  // namespace

int64_t db_exec_count(Tfun_database& db, const Tfun_database::Tbuilder& build) {
  auto pool = db.pool();
  if (!pool) return -1;
  Tmysql_lease lease(pool.get());
  if (!lease) return -1;
  std::string sql = build(lease.get());
  if (sql.empty()) return -1;
  if (mysql_real_query(lease.get(), sql.data(), sql.size()) != 0) return -1;
  my_ulonglong changed = mysql_affected_rows(lease.get());
  drop_results(lease.get());
  if (changed == static_cast<my_ulonglong>(-1)) return -1;
  return static_cast<int64_t>(changed);
}

uint64_t db_insert_row(Tfun_database& db, const Tfun_database::Tbuilder& build) {
  auto pool = db.pool();
  if (!pool) return 0;
  Tmysql_lease lease(pool.get());
  if (!lease) return 0;
  std::string sql = build(lease.get());
  if (sql.empty()) return 0;
  if (mysql_real_query(lease.get(), sql.data(), sql.size()) != 0) return 0;
  uint64_t id = mysql_insert_id(lease.get());
  drop_results(lease.get());
  return id;
}

std::string sql_hex(const void* data, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve(length * 2 + 3);
  out += "X'";
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  out += '\'';
  return out;
}

}  // namespace kv
