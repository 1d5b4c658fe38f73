/*
 * Runs SQL over the MySQL C client in two ways. The two db_ functions lease a pooled connection,
 * let the builder write the text against it, run it and read the count or key before the lease
 * ends. The statement class works on a handle its caller already holds, in the order prepare,
 * bind, execute, then fetch or the counters. The transaction class brackets statements on such a
 * handle, and the hex helpers turn bytes into literals for statement text.
 */
#include "server/kernel/statements.h"

#include <mysql.h>

#include <cstring>

namespace kv {

namespace {

// A result set left unread would make the next command on this pooled connection fail as out of
// sync; a statement without one yields null here.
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
  // An empty text from the builder means nothing is sent, and the caller sees the same -1 as for a
  // failure.
  if (sql.empty()) return -1;
  if (mysql_real_query(lease.get(), sql.data(), sql.size()) != 0) return -1;
  my_ulonglong changed = mysql_affected_rows(lease.get());
  drop_results(lease.get());
  // The client library reports all bits set for an error or for a query whose rows were not yet
  // stored, so it must not pass as a count.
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
  // The key belongs to the connection, so it is read before the lease ends and another user can
  // insert on it.
  uint64_t id = mysql_insert_id(lease.get());
  drop_results(lease.get());
  return id;
}

Tmysql_statement::Tmysql_statement(MYSQL* handle) : handle_(handle) { stmt_ = handle ? mysql_stmt_init(handle) : nullptr; }

Tmysql_statement::~Tmysql_statement() {
  if (stmt_) mysql_stmt_close(stmt_);
}

bool Tmysql_statement::prepare(const std::string& sql) {
  return stmt_ && mysql_stmt_prepare(stmt_, sql.data(), sql.size()) == 0;
}

void Tmysql_statement::bind(uint64_t value) {
  // A deque keeps its elements in place when it grows at the end, so the pointers held in params_
  // stay valid through later binds.
  numbers_.push_back(value);
  params_.push_back({false, &numbers_.back(), nullptr});
}

void Tmysql_statement::bind(const uint8_t* data, size_t length) {
  lengths_.push_back(static_cast<unsigned long>(length));
  params_.push_back({true, data, &lengths_.back()});
}

bool Tmysql_statement::execute() {
  if (!stmt_) return false;
  // The library reads one bind per '?' mark, so a shorter array would be overrun. Parameters are
  // not cleared after a run: binding two more values to a two-mark statement makes four, and it is
  // refused.
  if (mysql_stmt_param_count(stmt_) != params_.size()) return false;
  std::vector<MYSQL_BIND> binds(params_.size());
  for (size_t i = 0; i < params_.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    if (params_[i].blob) {
      b.buffer_type = MYSQL_TYPE_BLOB;
      b.buffer = const_cast<void*>(params_[i].data);
      b.buffer_length = *params_[i].length;
      b.length = params_[i].length;
    } else {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.is_unsigned = 1;
      b.buffer = const_cast<void*>(params_[i].data);
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data()) != 0) return false;
  return mysql_stmt_execute(stmt_) == 0;
}

uint64_t Tmysql_statement::affected_rows() const { return stmt_ ? mysql_stmt_affected_rows(stmt_) : 0; }

uint64_t Tmysql_statement::insert_id() const { return stmt_ ? mysql_stmt_insert_id(stmt_) : 0; }

// Rows are appended to what the caller passes in, and those read before a failed fetch stay there.
bool Tmysql_statement::fetch(size_t columns, std::vector<std::vector<uint64_t>>& rows) {
  if (!stmt_ || mysql_stmt_field_count(stmt_) != columns) return false;
  std::vector<uint64_t> values(columns);
  std::vector<my_bool> nulls(columns);
  std::vector<MYSQL_BIND> binds(columns);
  for (size_t i = 0; i < columns; ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    b.buffer_type = MYSQL_TYPE_LONGLONG;
    b.is_unsigned = 1;
    b.buffer = &values[i];
    b.is_null = &nulls[i];
  }
  if (mysql_stmt_bind_result(stmt_, binds.data()) != 0 || mysql_stmt_store_result(stmt_) != 0) return false;
  for (;;) {
    int r = mysql_stmt_fetch(stmt_);
    if (r == MYSQL_NO_DATA) break;
    if (r != 0) return false;
    std::vector<uint64_t> row(columns);
    // A NULL leaves the value buffer untouched, so without this test it would show the previous
    // row's number.
    for (size_t i = 0; i < columns; ++i) row[i] = nulls[i] ? 0 : values[i];
    rows.push_back(std::move(row));
  }
  mysql_stmt_free_result(stmt_);
  return true;
}

std::string Tmysql_statement::error() const {
  if (stmt_) return mysql_stmt_error(stmt_);
  return handle_ ? mysql_error(handle_) : "no connection";
}

// The transaction is opened with a statement and ended by its commit or rollback; the connection
// stays in autocommit mode, so no round trip is spent switching it off and on again.
Tmysql_transaction::Tmysql_transaction(MYSQL* handle) : handle_(handle) {
  set_reconnect(false);
  static constexpr char kBegin[] = "START TRANSACTION";
  began_ = mysql_real_query(handle_, kBegin, sizeof kBegin - 1) == 0;
}

Tmysql_transaction::~Tmysql_transaction() {
  // A failed commit leaves committed_ false, so it is rolled back here too.
  if (began_ && !committed_) mysql_rollback(handle_);
  set_reconnect(true);
}

bool Tmysql_transaction::commit() {
  committed_ = mysql_commit(handle_) == 0;
  return committed_;
}

void Tmysql_transaction::set_reconnect(bool on) {
  my_bool v = on ? 1 : 0;
  mysql_options(handle_, MYSQL_OPT_RECONNECT, &v);
}

void append_sql_hex(std::string& out, const void* data, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  const auto* p = static_cast<const uint8_t*>(data);
  out += "X'";
  const size_t at = out.size();
  // Two digits per byte are written in place after the existing text: bytes 4B 07 give X'4B07',
  // and no bytes give X''.
  out.resize(at + length * 2);
  for (size_t i = 0; i < length; ++i) {
    out[at + 2 * i] = kDigits[p[i] >> 4];
    out[at + 2 * i + 1] = kDigits[p[i] & 15];
  }
  out += '\'';
}

std::string sql_hex(const void* data, size_t length) {
  std::string out;
  out.reserve(length * 2 + 3);
  append_sql_hex(out, data, length);
  return out;
}

}  // namespace kv
