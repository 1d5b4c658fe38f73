/*
 * Runs the login server's MySQL statements and turns their text rows into plain values. A routine
 * first builds its prefixed table names, then passes query, exec or insert_id a builder that gets
 * the connection handle, which text values need for escaping, and returns the SQL. Reconnect swaps
 * the pool and the prefix under one lock; the other routines take their own copy of either, so a
 * swap does not pull the pool from under a running statement. Results are read by column position,
 * so a select list and the code reading its rows must change together.
 */
#include "server/gate/gate_db.h"

#include <sys/random.h>

#include <cerrno>

#include <mysql.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "platform/log.h"

namespace kv::gate {

namespace {

// Table_name cuts names at 63 characters, and the longest base name used here, impermission, has
// 12: 51 + 12 = 63. A longer prefix or base name would lose its tail.
constexpr size_t kMaxPrefix = 51;

bool prefix_ok(std::string_view prefix) { return mysql_prefix_ok(prefix, kMaxPrefix); }

std::string num(uint64_t v) { return std::to_string(v); }

// Escapes a text for a LIKE pattern between single quotes: the string escaping, then '%' and '_'
// get a backslash so that they match themselves.
std::string escape_like(MYSQL* h, std::string_view text) {
  // MySQL keeps \% and \_ as two characters inside a string literal, so the backslash reaches
  // LIKE. For example, 50%_a leaves here as 50\%\_a.
  std::string e = mysql_escape(h, text);
  std::string out;
  out.reserve(e.size());
  for (char c : e) {
    if (c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// The 21 permission columns the login server writes, with their flag positions.
struct tag_perm_column {
  const char* name;
  // Index into the flags filled by permission_flags_from_text, which is also the character
  // position in the permission text.
  int flag;
};
// Positions 14, 17 and 20 have no column here, so a '1' there is parsed but not written by
// db_store_permission. The highest position is 23, so kPermissionFlags must stay above it.
const tag_perm_column kPermColumns[21] = {
    {"login_login", 0},        {"login_hide", 1},         {"login_viewhide", 2},     {"edit_name", 3},
    {"edit_show", 4},          {"edit_info", 5},          {"send_msg", 6},           {"send_clubmsg", 7},
    {"send_file", 8},          {"send_flash", 9},         {"send_sysmsg", 10},       {"group_msg", 11},
    {"group_file", 12},        {"group_crtclub", 13},     {"edisk_share_write", 15}, {"edisk_share_delete", 16},
    {"edisk_dept_write", 18},  {"edisk_dept_delete", 19}, {"view_netinfo", 21},      {"view_permission", 22},
    {"adva_remotemgr", 23},
};

}  // namespace

// An empty text grants everything, while a short one grants only what it spells out: "101" sets
// flags 0 and 2 and clears the rest. Characters other than '1' count as 0.
void permission_flags_from_text(std::string_view text, uint8_t flags[kPermissionFlags]) {
  if (text.empty()) {
    for (int i = 0; i < kPermissionFlags; ++i) flags[i] = 1;
    return;
  }
  for (int i = 0; i < kPermissionFlags; ++i) flags[i] = (i < static_cast<int>(text.size()) && text[i] == '1') ? 1 : 0;
}

std::string make_salt() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Drawn from the system's random source, each character without bias (bytes of 252 and above,
  // beyond the last whole run of 36, are drawn again).
  std::string out;
  // The loop ends only with six characters. An interrupted draw is repeated silently and another
  // failure is logged and repeated, so no short salt is returned.
  while (out.size() < 6) {
    uint8_t bytes[16];
    ssize_t n = getrandom(bytes, sizeof bytes, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_syscall_error("getrandom", errno, "salt");
      continue;
    }
    for (ssize_t i = 0; i < n && out.size() < 6; ++i) {
      // 252 is 7 * 36, so the accepted bytes hit each character seven times. Byte 251 gives index
      // 35, '9'; accepting 252 to 255 would favour 'a' to 'd'.
      if (bytes[i] < 252) out += kChars[bytes[i] % 36];
    }
  }
  return out;
}


// A NULL cell and a column beyond the row both read as empty text, so callers cannot tell them
// from a stored empty string.
std::string col_text(const tag_sql_row& row, size_t i) { return i < row.size() && row[i] ? *row[i] : std::string(); }
// NULL, a missing column and text without leading digits give 0. The cast keeps the low 32 bits,
// so "4294967297" reads as 1.
uint32_t col_u32(const tag_sql_row& row, size_t i) {
  if (i >= row.size() || !row[i]) return 0;
  return static_cast<uint32_t>(std::strtoull(row[i]->c_str(), nullptr, 10));
}
int64_t col_i64(const tag_sql_row& row, size_t i) {
  if (i >= row.size() || !row[i]) return 0;
  return std::strtoll(row[i]->c_str(), nullptr, 10);
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<Tfun_mysqlpool> Tfun_gatedb::pool() const {
  // Returns a counted reference, not a bare pointer: the caller's copy keeps the pool alive when
  // reconnect drops pool_ meanwhile.
  std::lock_guard<std::mutex> guard(lock_);
  return pool_;
}

std::string Tfun_gatedb::prefix() const {
  std::lock_guard<std::mutex> guard(lock_);
  return prefix_;
}

std::string Tfun_gatedb::table_name(std::string_view base) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::string out = prefix_;
  out += base;
  return out.substr(0, 63);
}

// A refused prefix returns before anything is changed, so the earlier pool and prefix stay in use.
bool Tfun_gatedb::reconnect(const tag_db_settings& s) {
  if (!prefix_ok(s.prefix)) {
    log_error("kvgate: the table prefix is refused (at most %zu letters, digits, '_' or '$')", kMaxPrefix);
    return false;
  }
  // An empty prefix in the settings keeps the one already set instead of clearing it.
  if (!s.prefix.empty()) {
    std::lock_guard<std::mutex> guard(lock_);
    prefix_ = s.prefix;
  }
  if (s.database.empty()) return false;
  {
    // The old pool is retired; routines still holding it finish on it.
    std::lock_guard<std::mutex> guard(lock_);
    // From here until the new pool is stored, pool() returns null, and db_is_alive and ping_free
    // report no database.
    pool_.reset();
  }
  // Built and connected outside the lock, so threads asking for the pool or a table name do not
  // wait for the network. A thread count of zero or less becomes 1.
  auto fresh = std::make_shared<Tfun_mysqlpool>(s.threads > 0 ? s.threads : 1, s.host, s.user, s.password,
                                                s.database, s.port);
  bool connected = fresh->connect_all(s.charset.c_str());
  // The pool is stored if it has at least one free connection, whatever connect_all returned, so a
  // false result can still leave a pool in place. With none free, pool_ stays null.
  if (fresh->free_count() > 0) {
    std::lock_guard<std::mutex> guard(lock_);
    pool_ = fresh;
  }
  return connected;
}

// The temporary shared pointer from pool() lives until the end of the full expression, so the pool
// outlasts the whole call although only its raw pointer is passed. Exec and insert_id rely on the
// same.
bool Tfun_gatedb::query(const Tbuilder& build, std::vector<tag_sql_row>& rows) {
  return mysql_query_rows(pool().get(), build, rows);
}

bool Tfun_gatedb::exec(const Tbuilder& build) { return mysql_exec(pool().get(), build); }

uint64_t Tfun_gatedb::insert_id(const Tbuilder& build) { return mysql_insert_id(pool().get(), build, "kvgate"); }

// ---------------------------------------------------------------------------------------------

bool Tfun_gatedb::db_is_alive() {
  auto p = pool();
  if (!p) return false;
  // Declared after p, so the lease is given back before this reference to the pool is released;
  // the order must stay.
  Tmysql_lease lease(p.get());
  if (!lease) return false;
  return mysql_ping(lease.get()) == 0;
}

int Tfun_gatedb::ping_free() {
  auto p = pool();
  return p ? p->ping_free() : 0;
}

// 0 stands for an empty table as well as for a dead connection or a failed query, so it is no
// proof that there are no departments.
uint32_t Tfun_gatedb::db_count_departments() {
  if (!db_is_alive()) return 0;
  std::vector<tag_sql_row> rows;
  std::string t = table_name("imdept");
  if (!query([&](MYSQL*) { return "select count(did) from " + t + ";"; }, rows) || rows.empty()) return 0;
  return col_u32(rows[0], 0);
}

uint32_t Tfun_gatedb::db_count_users() {
  if (!db_is_alive()) return 0;
  std::vector<tag_sql_row> rows;
  std::string t = table_name("imuser");
  if (!query([&](MYSQL*) { return "select count(uid) from " + t + ";"; }, rows) || rows.empty()) return 0;
  return col_u32(rows[0], 0);
}

// Returns an id only when exactly one row matches: no match, a duplicated account and a failed
// query all give 0. Db_account_exists differs on duplicates, where it returns true.
uint32_t Tfun_gatedb::db_get_uid_by_account(std::string_view account) {
  std::vector<tag_sql_row> rows;
  std::string t = table_name("imuser");
  if (!query([&](MYSQL* h) { return "select uid from " + t + " where account = '" + mysql_escape(h, account) + "';"; },
             rows))
    return 0;
  return rows.size() == 1 ? col_u32(rows[0], 0) : 0;
}

bool Tfun_gatedb::db_account_exists(std::string_view account) {
  std::vector<tag_sql_row> rows;
  std::string t = table_name("imuser");
  if (!query([&](MYSQL* h) { return "select uid from " + t + " where account = '" + mysql_escape(h, account) + "';"; },
             rows))
    return false;
  return !rows.empty();
}

// Keeps a query that did not run (failed) apart from an account that is absent or duplicated
// (not_found). The outputs are cleared first, so nothing from an earlier call is left in them.
Tperm_result Tfun_gatedb::get_account_permission(std::string_view account, uint32_t& uid, std::string& permission) {
  uid = 0;
  permission.clear();
  std::vector<tag_sql_row> rows;
  std::string t = table_name("imuser");
  if (!query([&](MYSQL* h) { return "select uid from " + t + " where account = '" + mysql_escape(h, account) + "';"; },
             rows))
    return Tperm_result::failed;
  if (rows.size() != 1) return Tperm_result::not_found;
  uid = col_u32(rows[0], 0);
  if (uid == 0) return Tperm_result::found;
  int r = db_read_permission(uid, permission);
  if (r < 0) return Tperm_result::failed;  // a read that did not run is no pass
  // No stored permission row: the user gets the default text, not an empty one, which
  // permission_flags_from_text would read as all rights.
  if (r == 0) permission = kDefaultPermission;
  return Tperm_result::found;
}

// Negative means the read failed, 0 that there is no row, and then the text is cleared. Callers
// must test for the negative case before using the text.
int Tfun_gatedb::db_read_permission(uint32_t uid, std::string& out) {
  int r = read_permission(pool().get(), prefix(), uid, out);
  if (r == 0) out.clear();
  return r;
}

// Returns -1 when the query failed, 0 when no row or more than one matches, and 1 with the row
// filled. The row is untouched unless 1 is returned.
int Tfun_gatedb::db_read_login_row(std::string_view account, tag_login_row& row) {
  std::vector<tag_sql_row> rows;
  std::string t = table_name("imuser");
  if (!query(
          [&](MYSQL* h) {
            // The columns are read by index below, so a new one belongs at the end of this list.
            // The backquotes are needed because show is a reserved word in MySQL.
            return "select uid,password,salt,name,`show`,sex,edisksize,expiretime from " + t + " where account = '" +
                   mysql_escape(h, account) + "';";
          },
          rows))
    return -1;
  if (rows.size() != 1) return 0;
  const tag_sql_row& r = rows[0];
  row.uid = col_u32(r, 0);
  row.password = col_text(r, 1);
  row.salt = col_text(r, 2);
  row.name = col_text(r, 3).substr(0, 255);
  row.show = col_text(r, 4).substr(0, 1023);
  row.sex = col_text(r, 5).substr(0, 9);
  // Only a NULL size falls back to 100; a stored 0 stays 0, which col_u32 alone could not tell
  // apart.
  row.edisksize = r.size() > 6 && r[6] ? col_u32(r, 6) : 100;
  row.expiretime = col_text(r, 7).substr(0, 127);
  return 1;
}

// The statement has no order, so for a user in several departments the server decides which row
// comes first.
uint32_t Tfun_gatedb::db_get_first_dept(uint32_t uid) {
  std::vector<tag_sql_row> rows;
  std::string t = table_name("imdeptuser");
  if (!query([&](MYSQL*) { return "select did from " + t + " where uid = " + num(uid) + ";"; }, rows)) return 0;
  return rows.empty() ? 0 : col_u32(rows[0], 0);
}

uint32_t Tfun_gatedb::db_get_dept_disk_size(uint32_t did) {
  std::vector<tag_sql_row> rows;
  std::string t = table_name("imdept");
  if (!query([&](MYSQL*) { return "select edisksize from " + t + " where did = '" + num(did) + "';"; }, rows))
    return 0;
  return rows.size() == 1 ? col_u32(rows[0], 0) : 0;
}

bool Tfun_gatedb::db_write_login_record(uint32_t uid, std::string_view ip, uint32_t port, int code) {
  std::string t = table_name("kvgateinfo");
  std::string now = local_time_text();
  return exec([&](MYSQL* h) {
    return "insert into " + t + " (uid,ip,port,ertype,dtime) VALUES('" + num(uid) + "','" + mysql_escape(h, ip) +
           "','" + std::to_string(static_cast<int>(port)) + "','" + std::to_string(code) + "','" + now + "');";
  });
}

// Takes the row with the highest rid. The ip is left as it was when there is no record or the
// query fails, so check the result first.
bool Tfun_gatedb::db_last_login_ip(uint32_t uid, std::string& ip) {
  std::vector<tag_sql_row> rows;
  std::string t = table_name("kvgateinfo");
  if (!query([&](MYSQL*) { return "select ip from " + t + " where uid = '" + num(uid) + "' order by rid DESC LIMIT 0,1;"; },
             rows))
    return false;
  if (rows.size() != 1) return false;
  ip = col_text(rows[0], 0);
  return true;
}

// Returns the new uid, or 0 on failure. The user row and the permission row are separate
// statements, so a failure of the second is undone by deleting both. An empty default_permission
// stores 1 in all 21 columns.
uint32_t Tfun_gatedb::db_create_account(std::string_view account, std::string_view name, int sex,
                                        std::string_view password, std::string_view salt,
                                        std::string_view default_permission) {
  std::string t = table_name("imuser");
  std::string now = local_time_text();
  uint64_t uid = insert_id([&](MYSQL* h) {
    return "insert into " + t + " (account,name,sex,password,salt,createtime) \t\t\t\t\t   VALUES('" +
           mysql_escape(h, account) + "','" + mysql_escape(h, name) + "','" + std::to_string(sex) + "','" +
           mysql_escape(h, password) + "','" + mysql_escape(h, salt) + "','" + now + "');";
  });
  if (uid == 0 || uid > 0xFFFFFFFFull) return 0;
  // An account without its permission row would have the default rights, not the new user's.
  if (!db_store_permission(static_cast<uint32_t>(uid), default_permission)) {
    if (!db_remove_account(static_cast<uint32_t>(uid)))
      log_error("kvgate: half-made account uid %u left", uint32_t(uid));
    return 0;
  }
  return static_cast<uint32_t>(uid);
}

// Both deletes run before the results are combined, so a failure on the permission row does not
// keep the user row from being removed. Department memberships are not touched.
bool Tfun_gatedb::db_remove_account(uint32_t uid) {
  std::string permissions = table_name("impermission");
  std::string users = table_name("imuser");
  bool rights_gone = exec([&](MYSQL*) { return "delete from " + permissions + " where uid = '" + num(uid) + "';"; });
  bool user_gone = exec([&](MYSQL*) { return "delete from " + users + " where uid = '" + num(uid) + "';"; });
  return rights_gone && user_gone;
}

// Returns the new row's id, or -1 when insert_id reports 0.
int64_t Tfun_gatedb::db_add_dept_member(uint32_t uid, uint32_t did, int sortid) {
  std::string t = table_name("imdeptuser");
  uint64_t rid = insert_id([&](MYSQL*) {
    return "insert into " + t + " (uid,did,sortid) VALUES('" + num(uid) + "','" + num(did) + "','" +
           std::to_string(sortid) + "');";
  });
  return rid == 0 ? -1 : static_cast<int64_t>(rid);
}

// Writes all 21 columns, so rights not named in the text are cleared: "11" leaves login_login and
// login_hide at 1 and sets the other nineteen to 0.
bool Tfun_gatedb::db_store_permission(uint32_t uid, std::string_view text) {
  uint8_t flags[kPermissionFlags];
  permission_flags_from_text(text, flags);
  std::string t = table_name("impermission");
  std::vector<tag_sql_row> rows;
  // The rows found only decide between update and insert. If this read fails nothing is written,
  // since the choice would be a guess.
  if (!query([&](MYSQL*) { return "select * from " + t + " where uid = '" + num(uid) + "';"; }, rows)) return false;
  std::string sql;
  if (rows.size() == 1) {
    sql = "update " + t + " set ";
    for (int i = 0; i < 21; ++i) {
      if (i) sql += ", ";
      sql += std::string(kPermColumns[i].name) + " = '" + std::to_string(flags[kPermColumns[i].flag]) + "'";
    }
    sql += " where uid = " + num(uid) + ";";
  } else {
    sql = "insert into " + t + " (uid";
    for (const auto& c : kPermColumns) sql += std::string(",") + c.name;
    sql += ") VALUES('" + num(uid) + "'";
    for (const auto& c : kPermColumns) sql += ",'" + std::to_string(flags[c.flag]) + "'";
    sql += ");";
  }
  // The statement is made only of fixed names and digits, so it needs no escaping and can be built
  // before a connection handle is at hand.
  return exec([&](MYSQL*) { return sql; });
}

// Appends to out without clearing it, so a reload should pass an empty list. When the query fails,
// out is unchanged.
bool Tfun_gatedb::db_load_dept_ads(std::vector<tag_dept_ad>& out) {
  std::vector<tag_sql_row> rows;
  std::string t = table_name("imdeptad");
  if (!query([&](MYSQL*) { return "select did,adsw,`url`,`width`,`vscrl`,`refint` from " + t + ";"; }, rows))
    return false;
  for (const tag_sql_row& r : rows) {
    tag_dept_ad ad;
    ad.did = col_u32(r, 0);
    // Only the first character counts: "1" and "10" switch the advert on, while "0", NULL and an
    // empty text leave it off.
    ad.sw = col_text(r, 1).starts_with("1") ? 1 : 0;
    ad.url = col_text(r, 2).substr(0, 1023);
    ad.width = col_u32(r, 3);
    ad.vscrl = col_text(r, 4).starts_with("1") ? 1 : 0;
    ad.refint = col_u32(r, 5);
    out.push_back(std::move(ad));
  }
  return true;
}

bool Tfun_gatedb::db_list_departments(std::vector<tag_sql_row>& rows) {
  std::string t = table_name("imdept");
  return query(
      [&](MYSQL*) { return "select did,pdid,level,name,tcolor,displayorder from " + t + " order by displayorder ASC;"; },
      rows);
}

bool Tfun_gatedb::db_list_users(std::vector<tag_sql_row>& rows) {
  std::string t = table_name("imuser");
  return query([&](MYSQL*) { return "select `uid`,`account`,`name`,tcolor,`show`,`sex` from " + t + ";"; }, rows);
}

// The join with the user table leaves out memberships whose user no longer exists, so the rows
// name only uids found there.
bool Tfun_gatedb::db_list_memberships(std::vector<tag_sql_row>& rows) {
  std::string du = table_name("imdeptuser");
  std::string u = table_name("imuser");
  return query(
      [&](MYSQL*) {
        return "select ud.uid,ud.did,ud.sortid from " + du + " as ud, " + u +
               " as ur where ud.uid = ur.uid order by ud.sortid ASC;";
      },
      rows);
}

bool Tfun_gatedb::db_list_remarks(uint32_t ouid, std::vector<tag_sql_row>& rows) {
  std::string t = table_name("imremark");
  return query([&](MYSQL*) { return "select `uid`,`remark` from " + t + " where ouid='" + num(ouid) + "';"; }, rows);
}

bool Tfun_gatedb::db_list_extended(std::vector<tag_sql_row>& rows) {
  std::string t = table_name("imexte");
  return query([&](MYSQL*) { return "select `uid`,`tel`,`mobile`,`jobs` from " + t + ";"; }, rows);
}

// True with an empty text means the department exists but its column is empty or NULL; false
// leaves text unchanged.
bool Tfun_gatedb::db_get_dept_permission_info(uint32_t did, std::string& text) {
  std::vector<tag_sql_row> rows;
  std::string t = table_name("imdept");
  if (!query([&](MYSQL*) { return "select permissioninfo from " + t + " where did='" + num(did) + "';"; }, rows))
    return false;
  if (rows.size() != 1) return false;
  text = col_text(rows[0], 0);
  return true;
}

bool Tfun_gatedb::db_list_user_clubs(uint32_t uid, std::vector<tag_sql_row>& rows) {
  std::string c = table_name("imclub");
  std::string u = table_name("imclubuser");
  return query(
      [&](MYSQL*) {
        return "select c.cid,c.rootuid,c.level,c.name,c.jointype from " + c + " as c," + u + " as u where u.uid='" +
               num(uid) + "' AND u.cid = c.cid AND c.deleted = '0';";
      },
      rows);
}

// Leaves out deleted clubs, those with jointype 2 and those whose rootuid is this user; clubs the
// user merely belongs to can still appear. LIKE BINARY makes the match case-sensitive, and an
// empty text gives '%%', which fits any name.
bool Tfun_gatedb::db_search_clubs(uint32_t uid, std::string_view text, std::vector<tag_sql_row>& rows) {
  std::string t = table_name("imclub");
  return query(
      [&](MYSQL* h) {
        return "select cid,rootuid,level,name,jointype from " + t +
               " where binary jointype != '2' and deleted = '0' and rootuid != '" + num(uid) +
               "' and name LIKE BINARY '%" + escape_like(h, text) + "%';";
      },
      rows);
}

bool Tfun_gatedb::db_list_club_members(uint32_t cid, std::vector<tag_sql_row>& rows) {
  std::string t = table_name("imclubuser");
  return query([&](MYSQL*) { return "select uid,type from " + t + " where cid = '" + num(cid) + "';"; }, rows);
}

// -1 tells a failed query from a club with no members, which gives 0.
int Tfun_gatedb::db_count_club_members(uint32_t cid) {
  std::vector<tag_sql_row> rows;
  if (!db_list_club_members(cid, rows)) return -1;
  return static_cast<int>(rows.size());
}

// Two independent reads, to be matched by gid. If the second fails the result is false although
// groups is already filled, so use neither list then.
bool Tfun_gatedb::db_list_groups(uint32_t ouid, std::vector<tag_sql_row>& groups, std::vector<tag_sql_row>& members) {
  std::string g = table_name("imgroup");
  std::string gu = table_name("imgroupuser");
  if (!query([&](MYSQL*) { return "select gid,gname,gsort,gtype from " + g + " where ouid = '" + num(ouid) + "';"; },
             groups))
    return false;
  return query([&](MYSQL*) { return "select gid,uid from " + gu + " where ouid = '" + num(ouid) + "';"; }, members);
}

}  // namespace kv::gate
