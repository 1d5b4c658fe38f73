/*
 * Wraps one SQLite connection and turns its results into return values, exceptions and copied
 * tables. Calls that take arguments go through prepare_bound, which compiles the statement and
 * binds them; the caller then steps it and either finalizes it or hands it to a query object that
 * owns it. Writes report an engine refusal as -1 or false, while reads throw
 * Tfun_sqlite3_exception; both throw on a closed connection. One recursive mutex guards the
 * handle, so methods can call each other while holding it, and a transaction object keeps it until
 * commit.
 */
#include "client/store/sqlite3_db.h"

#include <cstring>

#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/text_cut.h"

namespace kv {

// ---- exception -----------------------------------------------------------------------------

const char* Tfun_sqlite3_exception::code_name(int code) {
  // Matches whole codes only, so an extended result code such as 2067 ends as UNKNOWN_ERROR.
  switch (code) {
    case SQLITE_OK:
      return "SQLITE_OK";
    case SQLITE_ERROR:
      return "SQLITE_ERROR";
    case SQLITE_INTERNAL:
      return "SQLITE_INTERNAL";
    case SQLITE_PERM:
      return "SQLITE_PERM";
    case SQLITE_ABORT:
      return "SQLITE_ABORT";
    case SQLITE_BUSY:
      return "SQLITE_BUSY";
    case SQLITE_LOCKED:
      return "SQLITE_LOCKED";
    case SQLITE_NOMEM:
      return "SQLITE_NOMEM";
    case SQLITE_READONLY:
      return "SQLITE_READONLY";
    case SQLITE_INTERRUPT:
      return "SQLITE_INTERRUPT";
    case SQLITE_IOERR:
      return "SQLITE_IOERR";
    case SQLITE_CORRUPT:
      return "SQLITE_CORRUPT";
    case SQLITE_NOTFOUND:
      return "SQLITE_NOTFOUND";
    case SQLITE_FULL:
      return "SQLITE_FULL";
    case SQLITE_CANTOPEN:
      return "SQLITE_CANTOPEN";
    case SQLITE_PROTOCOL:
      return "SQLITE_PROTOCOL";
    case SQLITE_EMPTY:
      return "SQLITE_EMPTY";
    case SQLITE_SCHEMA:
      return "SQLITE_SCHEMA";
    case SQLITE_TOOBIG:
      return "SQLITE_TOOBIG";
    case SQLITE_CONSTRAINT:
      return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH:
      return "SQLITE_MISMATCH";
    case SQLITE_MISUSE:
      return "SQLITE_MISUSE";
    case SQLITE_NOLFS:
      return "SQLITE_NOLFS";
    case SQLITE_AUTH:
      return "SQLITE_AUTH";
    case SQLITE_FORMAT:
      return "SQLITE_FORMAT";
    case SQLITE_RANGE:
      return "SQLITE_RANGE";
    case SQLITE_ROW:
      return "SQLITE_ROW";
    case SQLITE_DONE:
      return "SQLITE_DONE";
    case kSqliteLayerError:
      return "CPPSQLITE_ERROR";
    default:
      return "UNKNOWN_ERROR";
  }
}

// Code 5 with the detail "database is locked" gives "SQLITE_BUSY[5]: database is locked". An empty
// detail leaves the message ending in ": ", which status_of in imdb.cpp tests for before it adds
// the engine's text, so keep this format.
Tfun_sqlite3_exception::Tfun_sqlite3_exception(int code, std::string_view detail) : code_(code) {
  message_ = std::string(code_name(code)) + "[" + std::to_string(code) + "]: " + std::string(detail);
}

// ---- helpers -------------------------------------------------------------------------------

bool is_table_name(std::string_view name) {
  // A table name cannot be bound as a parameter and has to be joined into the SQL text, as
  // delete_ids does. Letters, digits and underscores alone cannot end the quoted name.
  if (name.empty() || name.size() > 62) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Reads leading blanks, one optional sign and then digits up to the first other character: "
// -12ab" gives -12, and null or text without digits gives 0. Too many digits wrap modulo 2^64
// instead of failing.
int64_t sql_read_int64(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<uint64_t>(*p++ - '0');
  // The negation is done on the unsigned value, where it is defined for every input; negating the
  // signed minimum would overflow.
  return static_cast<int64_t>(negative ? (~v + 1) : v);
}

int32_t sql_read_int(const char* text) {
  // Keeps the low 32 bits, so "4294967295" becomes -1 and a cast back to uint32_t restores the
  // unsigned value.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sql_read_int64(text))));
}

void copy_cut(char* field, size_t size, const char* text) {
  // With size 0 the size - 1 below would wrap to a huge limit.
  if (size == 0) return;
  // Clears the whole field, which supplies the terminator and leaves nothing of an older, longer
  // value. The text must not lie inside the field, because it is read only after this.
  std::memset(field, 0, size);
  if (!text) return;
  size_t len = std::strlen(text);
  size_t n = kv::utf8_cut(std::string_view(text, len), size - 1);
  std::memcpy(field, text, n);
}

// ---- common --------------------------------------------------------------------------------

int Tfun_sqlite3_common::utf16_to_utf8(const char16_t* text, char* out, size_t out_size) {
  // Without room for a terminator nothing is written and the result is 0. Otherwise the result
  // counts the terminator: null or empty text gives 1.
  if (!out || out_size == 0) return 0;
  std::u16string_view in = text ? std::u16string_view(text) : std::u16string_view();
  std::string s = kv::utf16_to_utf8(in);
  size_t n = kv::utf8_cut(s, out_size - 1);
  std::memcpy(out, s.data(), n);
  out[n] = 0;
  return static_cast<int>(n + 1);
}

int Tfun_sqlite3_common::utf8_to_utf16(const char* text, char16_t* out, size_t out_size) {
  if (!out || out_size == 0) return 0;
  std::u16string s = kv::utf8_to_utf16(text ? std::string_view(text) : std::string_view());
  const size_t n = kv::utf16_cut(s, out_size - 1);  // a surrogate pair kept whole
  std::memcpy(out, s.data(), n * sizeof(char16_t));
  out[n] = 0;
  // Counted in char16_t units including the terminator, not in bytes.
  return static_cast<int>(n + 1);
}

void Tfun_sqlite3_common::replace_char(char* text, char from, char to) {
  if (!text) return;
  for (char* p = text; *p; ++p) {
    if (*p == from) *p = to;
  }
}

// Each quote is exchanged for one other byte in place, so the text keeps its length and needs no
// larger buffer.
void Tfun_sqlite3_common::swap_quotes(char* text, bool to_stored) {
  if (to_stored) {
    replace_char(text, '\'', 0x16);
    replace_char(text, '"', 0x17);
  } else {
    replace_char(text, 0x16, '\'');
    replace_char(text, 0x17, '"');
  }
}

// ---- table ---------------------------------------------------------------------------------

void Tfun_sqlite3_table::check_results() const {
  if (!has_results_) throw Tfun_sqlite3_exception(kSqliteLayerError, "Null Results pointer");
}

int Tfun_sqlite3_table::num_rows() const {
  check_results();
  return rows_;
}

int Tfun_sqlite3_table::num_fields() const {
  check_results();
  return cols_;
}

void Tfun_sqlite3_table::set_row(int n) {
  check_results();
  // With no rows every index is refused, 0 included; test num_rows first.
  if (n < 0 || n > rows_ - 1) throw Tfun_sqlite3_exception(kSqliteLayerError, "Invalid row index requested");
  current_row_ = n;
}

const char* Tfun_sqlite3_table::field_value(int n) const {
  check_results();
  if (n < 0 || n > cols_ - 1) throw Tfun_sqlite3_exception(kSqliteLayerError, "Invalid field index requested");
  // Cells lie row after row: with 3 columns, field 1 of row 2 is at 2 * 3 + 1 = 7.
  size_t at = static_cast<size_t>(current_row_) * static_cast<size_t>(cols_) + static_cast<size_t>(n);
  // A null result means SQL NULL or a table without rows; empty text gives "" instead. The pointer
  // points into the table's own storage and ends with it or with finalize.
  if (at >= values_.size() || nulls_[at]) return nullptr;
  return values_[at].c_str();
}

const char* Tfun_sqlite3_table::field_name(int n) const {
  check_results();
  if (n < 0 || n > cols_ - 1) throw Tfun_sqlite3_exception(kSqliteLayerError, "Invalid field index requested");
  return names_[static_cast<size_t>(n)].c_str();
}

void Tfun_sqlite3_table::finalize() {
  has_results_ = false;
  names_.clear();
  values_.clear();
  nulls_.clear();
  rows_ = cols_ = current_row_ = 0;
}

// ---- query ---------------------------------------------------------------------------------

Tfun_sqlite3_query::Tfun_sqlite3_query(sqlite3* db, sqlite3_stmt* stmt, bool eof)
    : db_(db), stmt_(stmt), eof_(eof), field_count_(stmt ? sqlite3_column_count(stmt) : 0) {}

Tfun_sqlite3_query::~Tfun_sqlite3_query() {
  // A destructor must not throw, so the result is dropped here; call finalize() to learn of a
  // failure.
  if (stmt_) sqlite3_finalize(stmt_);
}

Tfun_sqlite3_query::Tfun_sqlite3_query(Tfun_sqlite3_query&& o) noexcept
    : db_(o.db_), stmt_(o.stmt_), eof_(o.eof_), field_count_(o.field_count_) {
  // The source gives up the statement so that just one object finalizes it.
  o.stmt_ = nullptr;
}

Tfun_sqlite3_query& Tfun_sqlite3_query::operator=(Tfun_sqlite3_query&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    eof_ = o.eof_;
    field_count_ = o.field_count_;
    o.stmt_ = nullptr;
  }
  return *this;
}

void Tfun_sqlite3_query::check_stmt() const {
  if (!stmt_) throw Tfun_sqlite3_exception(kSqliteLayerError, "Null Virtual Machine pointer");
}

bool Tfun_sqlite3_query::eof() const {
  check_stmt();
  return eof_;
}

int Tfun_sqlite3_query::num_fields() const {
  check_stmt();
  return field_count_;
}

const char* Tfun_sqlite3_query::field_value(int n) const {
  check_stmt();
  if (n < 0 || n > field_count_ - 1) throw Tfun_sqlite3_exception(kSqliteLayerError, "Invalid field index requested");
  if (eof_) return nullptr;
  // The text belongs to the statement and is gone once the query is finalized or destroyed; copy
  // what must outlive it. SQL NULL gives a null pointer.
  return reinterpret_cast<const char*>(sqlite3_column_text(stmt_, n));
}

void Tfun_sqlite3_query::finalize() {
  if (!stmt_) return;
  int rc = sqlite3_finalize(stmt_);
  // Cleared before the throw, or the destructor would finalize the same statement again.
  stmt_ = nullptr;
  if (rc != SQLITE_OK) throw Tfun_sqlite3_exception(rc, sqlite3_errmsg(db_));
}

// ---- connection ----------------------------------------------------------------------------

Tfun_sqlite3_db::Tfun_sqlite3_db() = default;

Tfun_sqlite3_db::~Tfun_sqlite3_db() { close(); }

void Tfun_sqlite3_db::open(const char* path) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // The old connection goes first, so a failed open leaves this object closed and not on the
  // previous file.
  close();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path ? path : "", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // The engine can return a handle even when opening fails. Its message is copied before the
    // handle is closed, since the text belongs to it.
    std::string detail = db ? sqlite3_errmsg(db) : "";
    log_error("sqlite3_open_v2 failed for %s: %d %s", path ? path : "", rc, detail.c_str());
    if (db) sqlite3_close(db);
    throw Tfun_sqlite3_exception(rc, detail);
  }
  db_ = db;
  sqlite3_busy_timeout(db_, busy_timeout_ms_);
}

void Tfun_sqlite3_db::close() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (db_) {
    // The v2 close lets a query object that is still alive finalize its statement later; the
    // engine frees the connection after the last one.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

bool Tfun_sqlite3_db::is_open() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return db_ != nullptr;
}

void Tfun_sqlite3_db::set_busy_timeout(int ms) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Kept in the object as well, so that a later open applies it to the new connection.
  busy_timeout_ms_ = ms;
  if (db_) sqlite3_busy_timeout(db_, ms);
}

void Tfun_sqlite3_db::check_open() const {
  if (!db_) throw Tfun_sqlite3_exception(kSqliteLayerError, "Database not open");
}

int Tfun_sqlite3_db::exec_dml(const char* sql) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  check_open();
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return -1;
  // The count is meaningful after an insert, update or delete; other statements leave the engine's
  // earlier count in place, so use exec_ok for them.
  return sqlite3_changes(db_);
}

bool Tfun_sqlite3_db::exec_ok(const char* sql) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  check_open();
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool Tfun_sqlite3_db::in_transaction() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Autocommit is off inside a savepoint too, not only after begin.
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

// The caller holds the lock and owns the returned statement. Null comes with a failure code in rc.
// Only the first statement in the SQL text is compiled; anything after it is ignored.
sqlite3_stmt* Tfun_sqlite3_db::prepare_bound(const char* sql, Tsql_args args, int* rc) {
  sqlite3_stmt* stmt = nullptr;
  *rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
  if (*rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return nullptr;
  }
  // Blank or comment-only SQL compiles without error to no statement. It gets a failure code here
  // so that null never comes with SQLITE_OK.
  if (!stmt) {  // an empty statement
    *rc = SQLITE_MISUSE;
    return nullptr;
  }
  // The engine numbers parameters from 1.
  int index = 1;
  for (const Tsql_arg& a : args) {
    int b = SQLITE_OK;
    switch (a.kind) {
      case Tsql_arg::kInt:
        b = sqlite3_bind_int64(stmt, index, a.i);
        break;
      case Tsql_arg::kText:
        // SQLITE_TRANSIENT makes the engine copy the text, because a query returned by exec_query
        // can outlive the caller's arguments.
        b = sqlite3_bind_text(stmt, index, a.t.data(), static_cast<int>(a.t.size()), SQLITE_TRANSIENT);
        break;
      case Tsql_arg::kNull:
        b = sqlite3_bind_null(stmt, index);
        break;
    }
    if (b != SQLITE_OK) {
      sqlite3_finalize(stmt);
      *rc = b;
      return nullptr;
    }
    ++index;
  }
  return stmt;
}

int Tfun_sqlite3_db::exec_dml(const char* sql, Tsql_args args) { return exec_insert(sql, args, nullptr); }

int Tfun_sqlite3_db::exec_insert(const char* sql, Tsql_args args, int64_t* rowid) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  check_open();
  if (rowid) *rowid = 0;
  int rc = SQLITE_OK;
  sqlite3_stmt* stmt = prepare_bound(sql, args, &rc);
  if (!stmt) return -1;
  int step;
  // Rows a statement may return are stepped over; the write is complete only at SQLITE_DONE.
  do {
    step = sqlite3_step(stmt);
  } while (step == SQLITE_ROW);
  sqlite3_finalize(stmt);
  if (step != SQLITE_DONE) return -1;
  int changes = sqlite3_changes(db_);
  // An insert that changed nothing, such as an ignored duplicate, leaves the engine's last row id
  // at an earlier insert's value, so rowid stays 0 then.
  if (rowid && changes > 0) *rowid = sqlite3_last_insert_rowid(db_);
  return changes;
}

Tfun_sqlite3_query Tfun_sqlite3_db::exec_query(const char* sql, Tsql_args args) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  check_open();
  int rc = SQLITE_OK;
  sqlite3_stmt* stmt = prepare_bound(sql, args, &rc);
  // The detail stays empty here; status_of fills in the engine's text for the code.
  if (!stmt) throw Tfun_sqlite3_exception(rc, "");
  int step = sqlite3_step(stmt);
  // The first step is already done, so the query starts on its first row, or at eof with its
  // columns still known. The statement passes to the query object.
  if (step == SQLITE_DONE) return Tfun_sqlite3_query(db_, stmt, true);
  if (step == SQLITE_ROW) return Tfun_sqlite3_query(db_, stmt, false);
  // Finalizing returns the code of the failed step, which is the one to report.
  int code = sqlite3_finalize(stmt);
  throw Tfun_sqlite3_exception(code, sqlite3_errmsg(db_));
}

int Tfun_sqlite3_db::exec_scalar(const char* sql, Tsql_args args) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  Tfun_sqlite3_query q = exec_query(sql, args);
  if (q.eof() || q.num_fields() < 1) throw Tfun_sqlite3_exception(kSqliteLayerError, "Invalid scalar query");
  // A NULL value reads as 0, and a larger count is cut to its low 32 bits.
  int v = sql_read_int(q.field_value(0));
  q.finalize();
  return v;
}

int Tfun_sqlite3_db::delete_ids(const std::string& table, const std::vector<uint32_t>& ids) {
  if (!is_table_name(table)) return -1;
  std::lock_guard<std::recursive_mutex> g(lock_);
  check_open();
  // A savepoint works inside a transaction that is already open, where begin would fail; outside
  // one it starts its own.
  if (!exec_ok("savepoint kv_delete_ids;")) return -1;
  const std::string sql = "delete from '" + table + "' where id=?;";
  int deleted = 0;
  for (uint32_t id : ids) {
    // A missing or repeated id deletes 0 rows and is no failure: ids 7, 7, 9 with only row 7
    // present give 1.
    const int r = exec_dml(sql.c_str(), {id});
    if (r < 0) {
      // Rolling back to a savepoint undoes the deletes but leaves it open; the release then
      // removes it, and without that the transaction would stay open.
      exec_ok("rollback to kv_delete_ids;");
      exec_ok("release kv_delete_ids;");
      return -1;
    }
    deleted += r;
  }
  // Releasing the outermost savepoint commits, so it can still fail, for example on a busy file.
  // The deletes are then undone, keeping the call all or none.
  if (!exec_ok("release kv_delete_ids;")) {
    exec_ok("rollback to kv_delete_ids;");
    exec_ok("release kv_delete_ids;");
    return -1;
  }
  return deleted;
}

Tfun_sqlite3_table Tfun_sqlite3_db::get_table(const char* sql, Tsql_args args) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  check_open();
  int rc = SQLITE_OK;
  sqlite3_stmt* stmt = prepare_bound(sql, args, &rc);
  if (!stmt) throw Tfun_sqlite3_exception(rc, sqlite3_errmsg(db_));
  Tfun_sqlite3_table t;
  t.has_results_ = true;
  t.cols_ = sqlite3_column_count(stmt);
  for (int c = 0; c < t.cols_; ++c) {
    const char* n = sqlite3_column_name(stmt, c);
    t.names_.push_back(n ? n : "");
  }
  int step;
  while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int c = 0; c < t.cols_; ++c) {
      const unsigned char* v = sqlite3_column_text(stmt, c);
      // Asked after the text, so that the length is that of the converted UTF-8 form.
      int n = sqlite3_column_bytes(stmt, c);
      if (v) {
        t.values_.emplace_back(reinterpret_cast<const char*>(v), static_cast<size_t>(n));
        t.nulls_.push_back(0);
      } else {
        // NULL still takes a slot in both vectors, because field_value computes one index for the
        // two.
        t.values_.emplace_back();
        t.nulls_.push_back(1);
      }
    }
    ++t.rows_;
  }
  if (step != SQLITE_DONE) {
    // Copied before finalizing. Rows read so far are dropped with the local table, so a caller
    // never gets a partial result.
    std::string detail = sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    throw Tfun_sqlite3_exception(step, detail);
  }
  sqlite3_finalize(stmt);
  return t;
}

bool Tfun_sqlite3_db::table_exists(const char* name) {
  return exec_scalar("select count(*) from sqlite_master where type='table' and name=?;", {name}) > 0;
}

Tsql_transaction::Tsql_transaction(Tfun_sqlite3_db* db) : db_(db) {
  if (!db_ || !db_->is_open()) return;
  // Held until commit, so that no other thread's statement on this connection slips into the
  // transaction.
  held_ = db_->hold();
  // BEGIN's own result says whether this object opened the transaction (it fails inside one).
  begun_ = db_->exec_ok("begin;");
  // Inside an open transaction this object does nothing: its commit returns true and the outer one
  // decides.
  if (!begun_) held_.unlock();
}

bool Tsql_transaction::commit() {
  if (!begun_) return true;
  // Cleared first, so that the destructor does not commit a second time.
  begun_ = false;
  bool committed = false;
  if (db_->is_open()) {
    // A commit refused because the file is busy leaves the transaction open and can be repeated.
    for (int attempt = 0; attempt < 3 && !committed; ++attempt) {
      committed = db_->exec_ok("commit;");
      if (!committed && !db_->in_transaction()) break;  // the engine rolled it back itself
    }
    if (!committed) {
      // Logged before the rollback, which would replace the connection's error text.
      log_error("sqlite commit failed: %s", sqlite3_errmsg(db_->handle()));
      if (db_->in_transaction()) db_->exec_ok("rollback;");
    }
  }
  if (held_.owns_lock()) held_.unlock();
  return committed;
}

Tsql_transaction::~Tsql_transaction() {
  // Leaving the scope commits, also when an exception unwinds it, and the result is lost; call
  // commit() when success matters.
  if (begun_) commit();
}

}  // namespace kv
