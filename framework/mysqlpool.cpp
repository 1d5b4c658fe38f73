/*
 * Keeps a set of MySQL connections in two lists, free and used, under one lock, and runs
 * statements on them. connect_all() fills the free list, acquire() moves a handle to the used list
 * and release() moves it back. The statement functions borrow a connection through a lease, let
 * the caller's builder make the SQL with that handle, and run it. Results are stored on the
 * client's side, so a connection can go back before its rows are read.
 */
#include "framework/mysqlpool.h"

#include <mysql.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "framework/config.h"
#include "platform/log.h"

namespace kv {

namespace {
// The client library's global state is set up once, before any thread makes a connection.
void library_init_once() {
  static std::once_flag once;
  // mysql_library_init() is not thread-safe; call_once makes threads that build pools together
  // wait until the first has finished it.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}
}  // namespace

Tfun_mysqlpool::Tfun_mysqlpool(uint32_t size, std::string_view host, std::string_view user,
                               std::string_view password, std::string_view database, uint32_t port)
    : size_(size), port_(port) {
  library_init_once();
  // Nothing connects here. Over-long arguments leave the strings empty and arguments_ok_ false,
  // which makes connect_all() fail.
  if (host.size() > 127 || user.size() > 63 || password.size() > 63 || database.size() > 63) {
    arguments_ok_ = false;
    log_error("database pool: host, user, password or database name too long");
    return;
  }
  host_ = host;
  user_ = user;
  password_ = password;
  database_ = database;
}

Tfun_mysqlpool::~Tfun_mysqlpool() { close_all(); }

MYSQL* Tfun_mysqlpool::open_connection(const char* charset) const {
  if (!arguments_ok_) return nullptr;
  MYSQL* handle = mysql_init(nullptr);
  if (!handle) return nullptr;
  my_bool reconnect = 1;
  // Options have to be set between mysql_init() and mysql_real_connect(). A reconnect starts a new
  // session: an open transaction is lost, while the init commands below run again.
  mysql_options(handle, MYSQL_OPT_RECONNECT, &reconnect);
  unsigned timeout = kConnectTimeoutSeconds;
  mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  unsigned read_timeout = kReadTimeoutSeconds, write_timeout = kWriteTimeoutSeconds;
  mysql_options(handle, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  mysql_options(handle, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
  // Set as an option, the character set is known to the library too, and
  // mysql_real_escape_string() depends on it.
  if (charset && *charset) mysql_options(handle, MYSQL_SET_CHARSET_NAME, charset);
  // Every connection (and every reconnect) reads committed rows: a transaction locks the rows it
  // touches but no gaps between them, so that a group of inserts at the end of a table and a
  // batch of deletes of older rows never lock each other out.
  mysql_options(handle, MYSQL_INIT_COMMAND, "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED");
  // A lock wait ends with the server's answer before the read time-out gives the connection up.
  static const std::string lock_wait = "SET SESSION innodb_lock_wait_timeout = " + std::to_string(kLockWaitSeconds);
  // A second init command is added to the first and does not replace it.
  mysql_options(handle, MYSQL_INIT_COMMAND, lock_wait.c_str());
  if (!mysql_real_connect(handle, host_.c_str(), user_.c_str(), password_.c_str(), database_.c_str(), port_,
                          nullptr, 0)) {
    log_error("mysql_real_connect %s:%u failed: %s", host_.c_str(), port_, mysql_error(handle));
    mysql_close(handle);
    return nullptr;
  }
  return handle;
}

// The first failure ends the filling, and connections already made stay in the pool. The lock is
// not held while connecting, so acquire() can hand out the first ones meanwhile.
bool Tfun_mysqlpool::connect_all(const char* charset) {
  if (!arguments_ok_) return false;
  for (uint32_t i = 0; i < size_; ++i) {
    MYSQL* handle = open_connection(charset);
    if (!handle) return false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      free_.push_back(handle);
    }
    came_back_.notify_one();
  }
  return true;
}

MYSQL* Tfun_mysqlpool::acquire(uint32_t wait_ms) {
  std::unique_lock<std::mutex> guard(lock_);
  if (free_.empty() && wait_ms > 0) {
    came_back_.wait_for(guard, std::chrono::milliseconds(wait_ms), [this] { return !free_.empty(); });
  }
  if (free_.empty()) return nullptr;
  // Taken from the front and returned at the back, so the connections are used in turn.
  MYSQL* handle = free_.front();
  free_.pop_front();
  used_.push_back(handle);
  return handle;
}

void Tfun_mysqlpool::release(MYSQL* handle) {
  if (!handle) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    used_.remove(handle);
    free_.push_back(handle);
  }
  came_back_.notify_one();
}

void Tfun_mysqlpool::close_all() {
  std::lock_guard<std::mutex> guard(lock_);
  // Leased handles are closed as well, so their users must be done: a later release() would put a
  // closed handle into the free list.
  for (MYSQL* h : used_) mysql_close(h);
  for (MYSQL* h : free_) mysql_close(h);
  used_.clear();
  free_.clear();
}

int Tfun_mysqlpool::ping_free() {
  std::lock_guard<std::mutex> guard(lock_);
  int answered = 0;
  for (MYSQL* h : free_) {
    // With the reconnect option set, mysql_ping() also tries to revive a dropped connection. The
    // lock is held throughout, so acquire() and release() wait for the pings.
    if (mysql_ping(h) == 0) ++answered;
  }
  return answered;
}

size_t Tfun_mysqlpool::free_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return free_.size();
}

size_t Tfun_mysqlpool::used_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return used_.size();
}

std::string mysql_escape(MYSQL* handle, std::string_view text) {
  // The library asks for two bytes per input byte and one for the NUL: a'b gets 7 and becomes 4
  // long. A failed escape gives an empty string, the same as empty input.
  std::string out(text.size() * 2 + 1, '\0');
  unsigned long n = handle ? mysql_real_escape_string(handle, out.data(), text.data(), text.size())
                           : mysql_escape_string(out.data(), text.data(), text.size());
  if (n == static_cast<unsigned long>(-1)) return std::string();
  out.resize(n);
  return out;
}

bool mysql_prefix_ok(std::string_view prefix, size_t max_chars) {
  if (prefix.size() > max_chars) return false;
  for (unsigned char c : prefix) {
    if (!(std::isalnum(c) || c == '_' || c == '$')) return false;
  }
  return true;
}

bool mysql_exec(Tfun_mysqlpool* pool, const Tsql_builder& build) {
  if (!pool) return false;
  Tmysql_lease lease(pool);
  if (!lease) return false;
  std::string sql = build(lease.get());
  if (sql.empty() || mysql_real_query(lease.get(), sql.data(), sql.size()) != 0) return false;
  // A pending result has to be fetched before the connection is reused, or its next query fails as
  // out of sync.
  if (MYSQL_RES* r = mysql_store_result(lease.get())) mysql_free_result(r);
  return true;
}

int64_t mysql_exec_rows(Tfun_mysqlpool* pool, const Tsql_builder& build) {
  if (!pool) return -1;
  Tmysql_lease lease(pool);
  if (!lease) return -1;
  std::string sql = build(lease.get());
  if (sql.empty() || mysql_real_query(lease.get(), sql.data(), sql.size()) != 0) return -1;
  // Read before the result is stored, so a SELECT gives -1. An UPDATE that sets a row to the
  // values it already has counts 0.
  const my_ulonglong changed = mysql_affected_rows(lease.get());
  if (MYSQL_RES* r = mysql_store_result(lease.get())) mysql_free_result(r);
  return changed == static_cast<my_ulonglong>(-1) ? -1 : static_cast<int64_t>(changed);
}

bool mysql_query_rows(Tfun_mysqlpool* pool, const Tsql_builder& build, std::vector<tag_sql_row>& rows) {
  if (!pool) return false;
  MYSQL_RES* res = nullptr;
  {
    Tmysql_lease lease(pool);
    if (!lease) return false;
    std::string sql = build(lease.get());
    if (sql.empty()) return false;
    if (mysql_real_query(lease.get(), sql.data(), sql.size()) != 0) return false;
    res = mysql_store_result(lease.get());
  }  // the connection goes back before the rows are read
  // A statement that yields no result set ends here as a failure too. Otherwise its rows are
  // appended to what the caller's vector already holds.
  if (!res) return false;
  unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lengths = mysql_fetch_lengths(res);
    tag_sql_row r(n);
    for (unsigned i = 0; i < n; ++i) {
      // The length keeps bytes after an embedded NUL; an SQL NULL leaves the element as
      // constructed.
      if (row[i]) r[i] = std::string(row[i], lengths ? lengths[i] : std::strlen(row[i]));
    }
    rows.push_back(std::move(r));
  }
  mysql_free_result(res);
  return true;
}

uint64_t mysql_insert_id(Tfun_mysqlpool* pool, const Tsql_builder& build, const char* who) {
  if (!pool) return 0;
  Tmysql_lease lease(pool);
  if (!lease) return 0;
  std::string sql = build(lease.get());
  if (sql.empty() || mysql_real_query(lease.get(), sql.data(), sql.size()) != 0) {
    if (who) log_error("%s: %s", who, mysql_error(lease.get()));
    return 0;
  }
  if (MYSQL_RES* r = mysql_store_result(lease.get())) mysql_free_result(r);
  static const char kLast[] = "SELECT LAST_INSERT_ID();";
  // LAST_INSERT_ID() belongs to the connection, so it is asked on the same lease. After an insert
  // of several rows it is the first one's id.
  if (mysql_real_query(lease.get(), kLast, sizeof(kLast) - 1) != 0) return 0;
  MYSQL_RES* res = mysql_store_result(lease.get());
  lease.release();
  if (!res) return 0;
  uint64_t id = 0;
  if (MYSQL_ROW row = mysql_fetch_row(res)) {
    if (row[0]) id = std::strtoull(row[0], nullptr, 10);
  }
  mysql_free_result(res);
  return id;
}

tag_db_settings db_settings_of(const Tsvr_config& c) {
  tag_db_settings s;
  s.host = c.db_host;
  s.port = static_cast<uint32_t>(c.db_port);
  s.user = c.db_user;
  s.password = c.db_pswd;
  s.database = c.db_name;
  s.prefix = c.db_prefix;
  s.charset = c.db_charset;
  // A negative count cast to unsigned would be huge (-1 gives 4294967295), so zero and below
  // become 1.
  s.threads = c.threads > 0 ? static_cast<uint32_t>(c.threads) : 1;
  return s;
}

}  // namespace kv
