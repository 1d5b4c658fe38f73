// Tfun_gatedb: the login server's database holder. The table-name prefix, the connection pool and
// the statements of every login-server routine (sign-in, records, directory lists). The login
// server never creates or alters a table.
//
// Owner: the login worker (Tfun_worker) creates one and deletes it at stop. Threads: reconnect()
// runs on the start thread and on an engine worker when a sign-in finds the database down; the
// routines run on engine workers, the link thread and the timer thread at the same time.
// Thread-safe: the prefix and the pool pointer sit under one lock; a reopen retires the old pool,
// which lives on (shared_ptr) until the last routine holding it has given its connection back.
//
// Every routine takes its own connection for one statement (the pool waits at most 2 s for one),
// escapes every text with mysql_real_escape_string on that connection, stores the whole result,
// gives the connection back and then reads the rows. A failed statement is a failure result,
// never an empty success.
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
#include "framework/user_access.h"

namespace kv::gate {

// Flags from a permission text: "1" is on, anything else off; flags past the text stay off; an
// empty text turns all 24 on.
void permission_flags_from_text(std::string_view text, uint8_t flags[kPermissionFlags]);
// Six characters of a-z0-9 from the system's random source.
std::string make_salt();

// A row of the user's sign-in read.
struct tag_login_row {
  uint32_t uid = 0;
  std::string password;
  std::string salt;
  std::string name;
  std::string show;
  std::string sex;
  uint32_t edisksize = 100;
  std::string expiretime;
};

// Result of the permission read of an account.
enum class Tperm_result { found, not_found, failed };

// One department advert row.
struct tag_dept_ad {
  uint32_t did = 0;
  uint8_t sw = 0;
  std::string url;
  uint32_t width = 0;
  uint8_t vscrl = 0;
  uint32_t refint = 0;
};

class Tfun_gatedb {
 public:
  Tfun_gatedb() = default;
  ~Tfun_gatedb() = default;
  Tfun_gatedb(const Tfun_gatedb&) = delete;
  Tfun_gatedb& operator=(const Tfun_gatedb&) = delete;

  // Opens the database anew: the prefix (when not empty) is taken, an empty database name
  // changes nothing (false), the old pool is retired and a new one connects all its connections.
  // True when the new pool connected. A refused prefix (anything but letters, digits, '_', '$',
  // or longer than 51) is false and changes nothing.
  bool reconnect(const tag_db_settings& settings);
  bool has_pool() const { return pool() != nullptr; }
  std::shared_ptr<Tfun_mysqlpool> pool() const;
  std::string prefix() const;
  std::string table_name(std::string_view base) const;

  // --- liveness and counts
  bool db_is_alive();
  int ping_free();
  // The count, 0 when the database does not answer a ping first or the statement fails.
  uint32_t db_count_departments();
  uint32_t db_count_users();

  // --- sign-in
  uint32_t db_get_uid_by_account(std::string_view account);
  bool db_account_exists(std::string_view account);
  // found: exactly one account row; the permission text is left empty when that row's uid is 0,
  // the default text when the user has no permission row. failed: a statement did not run.
  Tperm_result get_account_permission(std::string_view account, uint32_t& uid, std::string& permission);
  // 1: the 24 flag columns of the one row as digits into `out`; 0: no row (or more than one);
  // -1: the statement failed.
  int db_read_permission(uint32_t uid, std::string& out);
  // 1: exactly one account row read into `row`; 0: no row or several; -1: the statement failed.
  int db_read_login_row(std::string_view account, tag_login_row& row);
  uint32_t db_get_first_dept(uint32_t uid);
  uint32_t db_get_dept_disk_size(uint32_t did);
  bool db_write_login_record(uint32_t uid, std::string_view ip, uint32_t port, int code);
  bool db_last_login_ip(uint32_t uid, std::string& ip);

  // --- accounts
  // The new uid, or 0 when the account or its permission row could not be written (then nothing
  // of it is left).
  uint32_t db_create_account(std::string_view account, std::string_view name, int sex, std::string_view password,
                             std::string_view salt, std::string_view default_permission);
  int64_t db_add_dept_member(uint32_t uid, uint32_t did, int sortid);
  // Takes back an account that could not be made whole: its permission row and its user row.
  bool db_remove_account(uint32_t uid);
  bool db_store_permission(uint32_t uid, std::string_view text);

  // --- directory lists: each appends its rows; false when the statement failed
  bool db_load_dept_ads(std::vector<tag_dept_ad>& out);
  bool db_list_departments(std::vector<tag_sql_row>& rows);
  bool db_list_users(std::vector<tag_sql_row>& rows);
  bool db_list_memberships(std::vector<tag_sql_row>& rows);
  bool db_list_remarks(uint32_t ouid, std::vector<tag_sql_row>& rows);
  bool db_list_extended(std::vector<tag_sql_row>& rows);
  // The text when exactly one department row; false otherwise.
  bool db_get_dept_permission_info(uint32_t did, std::string& text);
  bool db_list_user_clubs(uint32_t uid, std::vector<tag_sql_row>& rows);
  bool db_search_clubs(uint32_t uid, std::string_view text, std::vector<tag_sql_row>& rows);
  bool db_list_club_members(uint32_t cid, std::vector<tag_sql_row>& rows);
  // The number of member rows; -1 on failure.
  int db_count_club_members(uint32_t cid);
  bool db_list_groups(uint32_t ouid, std::vector<tag_sql_row>& groups, std::vector<tag_sql_row>& members);

  // Statement helpers. The builder gets the leased connection (for escaping) and returns the text.
  using Tbuilder = std::function<std::string(MYSQL*)>;
  bool query(const Tbuilder& build, std::vector<tag_sql_row>& rows);
  bool exec(const Tbuilder& build);
  // An insert and LAST_INSERT_ID on one connection; 0 when either failed.
  uint64_t insert_id(const Tbuilder& build);

 private:
  mutable std::mutex lock_;
  std::string prefix_;
  std::shared_ptr<Tfun_mysqlpool> pool_;
};

// Column helpers: text (empty for NULL), unsigned and signed numbers (0 for NULL or junk).
std::string col_text(const tag_sql_row& row, size_t i);
uint32_t col_u32(const tag_sql_row& row, size_t i);
int64_t col_i64(const tag_sql_row& row, size_t i);

}  // namespace kv::gate
