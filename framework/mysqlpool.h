// Tfun_mysqlpool: a fixed-size pool of connections to the MySQL-protocol database server, shared
// by the kernel and the satellite servers, with the text escaping every statement uses.
//
// Owner: the server's database context (the kernel's Tfun_database, a satellite's database
// holder) creates it with new and deletes it; while statements may still run on a retired pool,
// the owner keeps it alive through a shared_ptr until the last lease has come back.
// Threads: connect_all runs on the thread that opens the database; acquire/release/ping run on
// any thread (engine workers, the timer thread). Thread-safe: one lock guards both lists; a
// connection is used by one thread at a time between acquire and release.
//
// acquire waits a bounded time (2 s by default) for a free connection; when none comes free in
// that time it returns null and the caller reports its statement as failed.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct st_mysql MYSQL;

namespace kv {

class Tfun_mysqlpool {
 public:
  static constexpr uint32_t kAcquireWaitMs = 2000;
  // Bound of one connection attempt (the server is on a local network).
  static constexpr unsigned kConnectTimeoutSeconds = 10;
  // Bounds of one wait for the server to answer and to take what is sent, so that a server whose
  // host vanished without closing its connections is noticed in seconds, not when TCP gives up
  // (minutes). An honest statement stays far below them: a group of 400 messages with 4,000 rows
  // and 2 MiB of packets is written in well under a second, and a result is read row by row (each
  // read its own wait). A statement that waits for another transaction's lock is answered by the
  // server first: each connection's lock wait is kLockWaitSeconds.
  static constexpr unsigned kReadTimeoutSeconds = 30;
  static constexpr unsigned kWriteTimeoutSeconds = 30;
  static constexpr unsigned kLockWaitSeconds = 20;

  // Texts longer than the fields (host 127, user, password and database 63 bytes) are refused:
  // the pool then connects nothing (connect_all reports failure).
  Tfun_mysqlpool(uint32_t size, std::string_view host, std::string_view user, std::string_view password,
                 std::string_view database, uint32_t port);
  virtual ~Tfun_mysqlpool();
  Tfun_mysqlpool(const Tfun_mysqlpool&) = delete;
  Tfun_mysqlpool& operator=(const Tfun_mysqlpool&) = delete;

  // Opens `size` connections (reconnect on, the given character set). Stops at the first that
  // cannot connect and returns false; the connections made so far stay in the free list.
  bool connect_all(const char* charset);

  // Takes the first free connection; waits up to wait_ms for one to come back. Null when none.
  MYSQL* acquire(uint32_t wait_ms = kAcquireWaitMs);
  // Gives a connection back to the free list (any used entry holding it is removed).
  void release(MYSQL* handle);
  // Closes every connection of both lists.
  void close_all();
  // Pings every free connection under the lock; returns how many answered.
  int ping_free();

  uint32_t size() const { return size_; }
  size_t free_count() const;
  size_t used_count() const;
  bool arguments_ok() const { return arguments_ok_; }

  // Opens one connection the same way connect_all does; null (and the error logged) on failure.
  MYSQL* open_connection(const char* charset) const;

 private:
  uint32_t size_;
  std::string host_, user_, password_, database_;
  uint32_t port_;
  bool arguments_ok_ = true;
  mutable std::mutex lock_;
  std::condition_variable came_back_;
  std::list<MYSQL*> used_;
  std::list<MYSQL*> free_;
};

// A connection taken from a pool for one statement; gives it back when released or destroyed.
// Owned by the routine that runs the statement (on its stack); one thread.
class Tmysql_lease {
 public:
  explicit Tmysql_lease(Tfun_mysqlpool* pool, uint32_t wait_ms = Tfun_mysqlpool::kAcquireWaitMs)
      : pool_(pool), handle_(pool ? pool->acquire(wait_ms) : nullptr) {}
  ~Tmysql_lease() { release(); }
  Tmysql_lease(const Tmysql_lease&) = delete;
  Tmysql_lease& operator=(const Tmysql_lease&) = delete;

  MYSQL* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void release() {
    if (pool_ && handle_) pool_->release(handle_);
    handle_ = nullptr;
  }

 private:
  Tfun_mysqlpool* pool_;
  MYSQL* handle_;
};

// The text escaped for a value between single quotes (mysql_real_escape_string on the given
// connection, which knows its character set). Every outside text goes through it.
std::string mysql_escape(MYSQL* handle, std::string_view text);

// The statement helpers the server databases share. A builder makes the statement text on the
// leased connection (so that it can escape with it); an empty text is not run. Each helper leases
// one connection of the pool for its statement and may run on any thread.
using Tsql_builder = std::function<std::string(MYSQL*)>;
// One result row: a column that is NULL has no value.
using tag_sql_row = std::vector<std::optional<std::string>>;

// The [db] settings and [base] threads that a database open needs.
struct tag_db_settings {
  std::string host;
  uint32_t port = 80;
  std::string user;
  std::string password;
  std::string database;
  std::string prefix;
  std::string charset;
  uint32_t threads = 10;
};

class Tsvr_config;
// The settings of a server's configuration: its [db] section, and [base] threads (at least 1).
tag_db_settings db_settings_of(const Tsvr_config& config);

// True when a table prefix is at most max_chars letters, digits, '_' or '$' (it is put into
// statements unquoted by value).
bool mysql_prefix_ok(std::string_view prefix, size_t max_chars);
// Runs a statement and drops any result; false when it could not run.
bool mysql_exec(Tfun_mysqlpool* pool, const Tsql_builder& build);
// Runs a statement that changes rows; the number of rows it changed, -1 when it could not run.
int64_t mysql_exec_rows(Tfun_mysqlpool* pool, const Tsql_builder& build);
// Runs a query and appends its rows (byte-exact columns); the connection goes back before the
// rows are read. false when it could not run.
bool mysql_query_rows(Tfun_mysqlpool* pool, const Tsql_builder& build, std::vector<tag_sql_row>& rows);
// Runs an insert and returns the new row's id (0 on failure). A failed statement is logged with
// `who` in front when it is not null.
uint64_t mysql_insert_id(Tfun_mysqlpool* pool, const Tsql_builder& build, const char* who);

}  // namespace kv
