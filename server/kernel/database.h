// The kernel's database context: the table-name prefix, the connection pool, the schema of the
// eighteen tables with its upgrade steps, and the statement helpers every kernel SQL routine uses.
//
// Owner: the kernel worker (Tfun_worker) creates one Tfun_database and deletes it at stop.
// Threads: open() runs on the host's thread at start and on an engine worker when a session
// attach reopens the database; every other operation runs on engine workers or on the timer
// thread. Thread-safe: the prefix and the pool pointer sit under one lock; a reopen retires the
// old pool, which lives on (shared_ptr) until the last statement that holds it has finished.
//
// Statement pattern: the builder gets the leased connection so that every text value is escaped
// with mysql_escape on that same connection (its character set), then the statement runs, the
// result is stored and the connection goes back before the rows are read.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/mysqlpool.h"
#include "platform/clock.h"

namespace kv {

// The base names of the eighteen tables, in the order they are created.
extern const char* const kTableNames[18];

// Decimal text of an unsigned value, unquoted (the statement around it quotes it).
inline std::string sql_decimal(uint64_t v) { return std::to_string(v); }

class Tfun_database {
 public:
  // Longest prefix: the longest base names (11 characters) must fit a 63-character name.
  static constexpr size_t kMaxPrefix = 51;

  Tfun_database() = default;
  ~Tfun_database();
  Tfun_database(const Tfun_database&) = delete;
  Tfun_database& operator=(const Tfun_database&) = delete;

  // The database open: prefix, pool, tables created on a separate connection, presence table
  // emptied (only when asked: a reopen keeps the rows of the users online), schema upgraded. False when the database name is empty, the prefix is refused
  // or the pool cannot connect (then no pool exists).
  bool open(const tag_db_settings& settings, bool reset_presence = true);

  // A prefix is refused when it is longer than kMaxPrefix or holds anything but letters, digits,
  // '_' and '$' (it becomes part of every table name in every statement).
  static bool prefix_ok(std::string_view prefix);

  std::string prefix() const;
  // The prefix followed by the base name.
  std::string table_name(std::string_view base) const;
  std::shared_ptr<Tfun_mysqlpool> pool() const;
  bool has_pool() const { return pool() != nullptr; }
  // Drops the pool (used at stop; statements still running keep theirs until they end).
  void close();

  // Runs the eighteen creation statements on the given connection; errors are dropped.
  static void db_create_tables(MYSQL* connection, std::string_view prefix);
  // True when the full table name has the column ("Describe" gives exactly one row).
  bool db_has_column(std::string_view table, std::string_view column);
  // True when the full table name has an index of that name.
  bool db_has_index(std::string_view table, std::string_view key);
  // A statement whose single "%s" is the full name of `base`; true when it ran.
  bool db_exec(const char* format, std::string_view base);
  void db_upgrade_schema();
  void db_reset_ustate();
  // True when a pool connection answers a ping.
  bool db_ping();
  // Pings every free connection (the worker's tick).
  void db_ping_all();

  // Statement helpers for the handlers. The builder returns the statement text; it gets the leased
  // connection for mysql_escape. False (and nothing read) when no connection came free within the
  // pool's wait or the statement failed.
  using Tbuilder = std::function<std::string(MYSQL*)>;
  bool exec(const Tbuilder& build);
  bool exec(const std::string& sql) {
    return exec([&](MYSQL*) { return sql; });
  }
  bool query_rows(const Tbuilder& build, std::vector<tag_sql_row>& rows);
  // A statement that changes rows: how many it changed, -1 when it could not run.
  int64_t exec_rows(const std::string& sql);
  // An insert followed by LAST_INSERT_ID on the same connection; 0 when either failed.
  uint64_t insert_id(const Tbuilder& build);

 private:
  mutable std::mutex lock_;
  std::string prefix_;
  std::shared_ptr<Tfun_mysqlpool> pool_;
};


// Appends a text and its NUL (a single NUL for an empty text) at a write cursor; the cursor moves
// past the NUL. The caller's buffer bounds the text (false, nothing written, when it would not fit).
bool append_text(uint8_t*& cursor, const uint8_t* end, std::string_view text);

// True when a server error number (mysql_errno) says the transaction lost a lock conflict with
// another one (a deadlock, a lock wait that ran out): the server rolled it back or refused the
// statement, and the same transaction written again may well go through.
bool is_lock_conflict(unsigned error);

}  // namespace kv
