// The client's access layer over SQLite 3: one connection (Tfun_sqlite3_db), the whole result of a
// query in memory (Tfun_sqlite3_table), a statement stepped once (Tfun_sqlite3_query), the error
// the layer throws inside client/store (Tfun_sqlite3_exception; the per-user store turns it into a
// Tsql_status for its callers), the holder of a store's connection
// (Tfun_sqlite3_class) and the text helpers of the store (Tfun_sqlite3_common).
//
// Values never go into the text of a statement: every statement is a fixed text with "?" in the
// place of each value, and the values are bound (Tsql_arg). Table names are the program's own
// constants (checked by is_table_name).
//
// Ownership: the per-user store (Tdbx_imdb) owns one Tfun_sqlite3_class, which owns the
// connection. Threads: the user interface thread, the session's connection thread and the
// stored-message worker use one connection side by side. Thread-safe: every call on the
// connection takes its one lock (a recursive mutex; hold() keeps it across several calls, for
// example an insert and the row id it made) for the length of that call only. Tables and
// queries are value objects of one thread.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// The layer's own error code (a code the engine never uses).
inline constexpr int kSqliteLayerError = 1000;

class Tfun_sqlite3_exception : public std::exception {
 public:
  Tfun_sqlite3_exception(int code, std::string_view detail);
  int code() const { return code_; }
  // "NAME[code]: detail", for example "CPPSQLITE_ERROR[1000]: Database not open".
  const char* message() const { return message_.c_str(); }
  const char* what() const noexcept override { return message_.c_str(); }
  static const char* code_name(int code);

 private:
  int code_;
  std::string message_;
};

// One bound value: a 64-bit integer, a text (bound as given, never copied into SQL) or NULL.
struct Tsql_arg {
  enum Kind { kInt, kText, kNull };
  Tsql_arg(int32_t v) : kind(kInt), i(v) {}
  Tsql_arg(uint32_t v) : kind(kInt), i(v) {}
  Tsql_arg(int64_t v) : kind(kInt), i(v) {}
  Tsql_arg(const char* v) : kind(v ? kText : kNull), t(v ? std::string_view(v) : std::string_view()) {}
  Tsql_arg(std::string_view v) : kind(kText), t(v) {}
  Tsql_arg(const std::string& v) : kind(kText), t(v) {}
  static Tsql_arg null() { return Tsql_arg(static_cast<const char*>(nullptr)); }
  Kind kind;
  int64_t i = 0;
  std::string_view t;
};
using Tsql_args = std::initializer_list<Tsql_arg>;

class Tfun_sqlite3_table {
 public:
  Tfun_sqlite3_table() = default;
  virtual ~Tfun_sqlite3_table() = default;
  Tfun_sqlite3_table(Tfun_sqlite3_table&&) = default;
  Tfun_sqlite3_table& operator=(Tfun_sqlite3_table&&) = default;

  int num_rows() const;
  int num_fields() const;
  void set_row(int n);
  // Text of column n of the current row; null for an SQL NULL.
  const char* field_value(int n) const;
  const char* field_name(int n) const;
  void finalize();

 private:
  friend class Tfun_sqlite3_db;
  void check_results() const;
  bool has_results_ = false;
  int cols_ = 0;
  int rows_ = 0;
  int current_row_ = 0;
  std::vector<std::string> names_;
  std::vector<std::string> values_;  // rows x cols
  std::vector<char> nulls_;
};

class Tfun_sqlite3_query {
 public:
  Tfun_sqlite3_query() = default;
  virtual ~Tfun_sqlite3_query();
  Tfun_sqlite3_query(Tfun_sqlite3_query&& o) noexcept;
  Tfun_sqlite3_query& operator=(Tfun_sqlite3_query&& o) noexcept;
  Tfun_sqlite3_query(const Tfun_sqlite3_query&) = delete;
  Tfun_sqlite3_query& operator=(const Tfun_sqlite3_query&) = delete;

  bool eof() const;
  int num_fields() const;
  const char* field_value(int n) const;
  // Finalizes the statement (the destructor does it quietly).
  void finalize();

 private:
  friend class Tfun_sqlite3_db;
  Tfun_sqlite3_query(sqlite3* db, sqlite3_stmt* stmt, bool eof);
  void check_stmt() const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool eof_ = true;
  int field_count_ = 0;
};

class Tfun_sqlite3_db {
 public:
  Tfun_sqlite3_db();
  virtual ~Tfun_sqlite3_db();
  Tfun_sqlite3_db(const Tfun_sqlite3_db&) = delete;
  Tfun_sqlite3_db& operator=(const Tfun_sqlite3_db&) = delete;

  // path in UTF-8; read-write, created when missing, serialized threading mode. Throws on failure.
  void open(const char* path);
  void close();
  bool is_open() const;
  void set_busy_timeout(int ms);
  int busy_timeout() const { return busy_timeout_ms_; }

  // A statement without values (create, alter). Rows changed, -1 on an SQL error. Throws only
  // when the connection is not open. (The count is the engine's count of the last row change on
  // the connection, whatever the statement: use exec_ok for statements that change no rows.)
  int exec_dml(const char* sql);
  // A statement without values whose success is its result code (begin, commit, pragmas). Throws
  // only when the connection is not open.
  bool exec_ok(const char* sql);
  // True while the connection is inside a transaction.
  bool in_transaction() const;
  // A statement with bound values. Rows changed, -1 on an SQL error.
  int exec_dml(const char* sql, Tsql_args args);
  // An insert: rows changed or -1; *rowid receives the row id of the row this statement made,
  // read under the connection's lock, and 0 when the statement failed.
  int exec_insert(const char* sql, Tsql_args args, int64_t* rowid);
  Tfun_sqlite3_query exec_query(const char* sql, Tsql_args args = {});
  int exec_scalar(const char* sql, Tsql_args args = {});
  Tfun_sqlite3_table get_table(const char* sql, Tsql_args args = {});
  bool table_exists(const char* name);
  void check_open() const;
  // Deletes the rows of a table (a checked name) whose ids are listed, all or none: the deletes
  // run under the connection's lock inside a savepoint that is rolled back when one fails. Rows
  // deleted, or -1 (nothing deleted) on failure.
  int delete_ids(const std::string& table, const std::vector<uint32_t>& ids);

  // Holds the connection's lock across several calls.
  std::unique_lock<std::recursive_mutex> hold() { return std::unique_lock<std::recursive_mutex>(lock_); }
  sqlite3* handle() const { return db_; }

 private:
  sqlite3_stmt* prepare_bound(const char* sql, Tsql_args args, int* rc);
  mutable std::recursive_mutex lock_;
  sqlite3* db_ = nullptr;
  int busy_timeout_ms_ = 60000;
};

// One transaction on a connection, so that a slice of inserts costs one commit. Whether it began
// is the engine's answer to BEGIN. The connection's lock is held from BEGIN until the commit or
// the rollback: the other threads' statements on the shared connection wait for the slice and are
// never part of it, so a rolled-back slice takes only its own rows with it. When a transaction was
// open already (on this thread) nothing is begun, and the statements belong to that one.
class Tsql_transaction {
 public:
  explicit Tsql_transaction(Tfun_sqlite3_db* db);
  // Commits when still open (a failure is logged).
  ~Tsql_transaction();
  Tsql_transaction(const Tsql_transaction&) = delete;
  Tsql_transaction& operator=(const Tsql_transaction&) = delete;

  bool begun() const { return begun_; }
  // Commits what this object began (a busy engine is asked again a few times). True when it was
  // committed or nothing was begun; false when it could not be: it is then rolled back, and the
  // caller stores its rows again on their own. The connection's lock is let go either way.
  bool commit();

 private:
  Tfun_sqlite3_db* db_;
  std::unique_lock<std::recursive_mutex> held_;
  bool begun_ = false;
};

class Tfun_sqlite3_class {
 public:
  Tfun_sqlite3_class() : db(new Tfun_sqlite3_db()) {}
  virtual ~Tfun_sqlite3_class() { delete db; }
  Tfun_sqlite3_class(const Tfun_sqlite3_class&) = delete;
  Tfun_sqlite3_class& operator=(const Tfun_sqlite3_class&) = delete;
  void open(const char* path) { db->open(path); }
  Tfun_sqlite3_db* db;
};

class Tfun_sqlite3_common {
 public:
  virtual ~Tfun_sqlite3_common() = default;
  // Converts the zero-terminated text into out (out_size bytes, terminator included), cut at a
  // character boundary when it does not fit. Returns the bytes written, terminator included.
  static int utf16_to_utf8(const char16_t* text, char* out, size_t out_size);
  // The reverse, into out_size UTF-16 units, cut at a character boundary.
  static int utf8_to_utf16(const char* text, char16_t* out, size_t out_size);
  static void replace_char(char* text, char from, char to);
  // to_stored: ' becomes 0x16 and " becomes 0x17; else the reverse.
  static void swap_quotes(char* text, bool to_stored);
};

// True for the names the store gives its tables: 1-62 letters, digits and underscores.
bool is_table_name(std::string_view name);
// The decimal reading of the store: leading white space, optional sign, digits up to the first
// non-digit, modulo 2^32. Null gives 0.
int32_t sql_read_int(const char* text);
int64_t sql_read_int64(const char* text);
// Copies a text into a fixed field, cut to size-1 bytes at a UTF-8 character boundary.
void copy_cut(char* field, size_t size, const char* text);

}  // namespace kv
