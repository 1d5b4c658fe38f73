/*
 * Holds the table prefix and the connection pool, brings the tables to the shape the kernel's
 * statements expect, and runs those statements. open() checks the prefix, retires the former pool,
 * connects a new one and creates missing tables over a connection of its own; it then empties the
 * presence table if asked and applies the upgrades through the new pool. Each statement method
 * takes its own shared hold on the pool, so close() or another open() can retire it while
 * statements run. lock_ guards the prefix and the pool pointer and is not held while a statement
 * runs.
 */
#include "server/kernel/database.h"

#include <mysql.h>
#include <mysqld_error.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "platform/log.h"

namespace kv {

// The same 18 base names in the same order as kTables; a table added to one belongs in the other
// at the same place.
const char* const kTableNames[18] = {"imuser",    "imexte",     "imdept",   "imdeptuser", "imclub",   "imclubuser",
                                     "imremark",  "impermission", "immess", "immesser",   "imdocs",   "imdocser",
                                     "kvgateinfo", "imdeptad",  "imustate", "imgroup",    "imgroupuser", "imdevices"};

namespace {

constexpr const char* kTableTail = " ENGINE=MYISAM DEFAULT CHARSET=utf8 COLLATE=utf8_unicode_ci";
constexpr const char* kTableTailAuto = " ENGINE=MYISAM AUTO_INCREMENT=1 DEFAULT CHARSET=utf8 COLLATE=utf8_unicode_ci";
// The stored messages and their recipient rows are transactional: the kernel writes a group of
// messages with all their rows in one durable commit, or nothing of it (msgwriter.h), and a
// database that stops never keeps half a message.
constexpr const char* kTableTailTransactional =
    " ENGINE=InnoDB AUTO_INCREMENT=1 DEFAULT CHARSET=utf8 COLLATE=utf8_unicode_ci";
// Compares base names without the prefix. db_create_tables() asks this before it looks at the
// auto_increment flag, so these two tables get the InnoDB tail whatever their flag says.
bool is_transactional_table(std::string_view base) { return base == "immess" || base == "immesser"; }
#define KV_TXT " COLLATE utf8_unicode_ci"

struct tag_table_def {
  const char* base;
  // Without it a plain CREATE TABLE is sent, which fails when the table exists; db_create_tables()
  // carries on after such a failure, so the existing table is kept either way.
  bool if_not_exists;
  // Chooses only the table tail. Whether a column numbers itself is decided by `body`: imgroup has
  // this flag off, and its gid still counts up from 1, the server's default start.
  bool auto_increment;
  const char* body;  // the column list between the parentheses
  const char* end;   // "" or ";"
};

// An existing table is not altered by its definition here. A column or key added to this list
// reaches installations that already have the table only if db_upgrade_schema() adds it too.
const tag_table_def kTables[18] = {
    {"imuser", true, true,
     "`uid` BIGINT(20) UNSIGNED NOT NULL AUTO_INCREMENT,"
     "`account` VARCHAR(64)" KV_TXT " DEFAULT NULL,"
     "`name` VARCHAR(128)" KV_TXT " NOT NULL,"
     "`tcolor` BIGINT(20) DEFAULT '0',"
     "`show` VARCHAR(255)" KV_TXT " DEFAULT NULL,"
     "`sex` TINYINT(1) DEFAULT '1',"
     "`password` VARCHAR(64)" KV_TXT " NOT NULL,"
     "`salt` VARCHAR(24)" KV_TXT " NOT NULL,"
     "`photocrc` VARCHAR(64)" KV_TXT " DEFAULT NULL,"
     "`edisksize` INT(10) UNSIGNED DEFAULT '100',"
     "`createtime` DATETIME DEFAULT NULL,"
     "`expiretime` DATE DEFAULT NULL,"
     "PRIMARY KEY (`uid`), UNIQUE KEY `account` (`account`)",
     ""},
    {"imexte", true, false,
     "`uid` BIGINT(20) NOT NULL,"
     "`age` INT(10) UNSIGNED DEFAULT '0',"
     "`tel` VARCHAR(32)" KV_TXT " DEFAULT NULL,"
     "`jobs` VARCHAR(32)" KV_TXT " DEFAULT NULL,"
     "`fax` VARCHAR(32)" KV_TXT " DEFAULT NULL,"
     "`email` VARCHAR(255)" KV_TXT " DEFAULT NULL,"
     "`mobile` VARCHAR(32)" KV_TXT " DEFAULT NULL,"
     "`birthday` VARCHAR(32)" KV_TXT " DEFAULT NULL,"
     "`province` VARCHAR(64)" KV_TXT " DEFAULT NULL,"
     "`city` VARCHAR(64)" KV_TXT " DEFAULT NULL,"
     "`website` VARCHAR(1024)" KV_TXT " DEFAULT NULL,"
     "`others` TEXT" KV_TXT ","
     "`extver` BIGINT(20) DEFAULT '0',"
     "PRIMARY KEY (`uid`)",
     ""},
    {"imdept", true, true,
     "`did` BIGINT(20) UNSIGNED NOT NULL AUTO_INCREMENT,"
     "`pdid` BIGINT(20) DEFAULT '0',"
     "`level` MEDIUMINT(9) DEFAULT '0',"
     "`name` VARCHAR(128)" KV_TXT " NOT NULL,"
     "`tcolor` BIGINT(20) DEFAULT '0',"
     "`dtype` INT(11) DEFAULT NULL,"
     "`displayorder` INT(11) DEFAULT '0',"
     "`regswitch` TINYINT(1) DEFAULT NULL,"
     "`regtype` INT(11) DEFAULT NULL,"
     "`regprefix` VARCHAR(64)" KV_TXT " DEFAULT NULL,"
     "`regbegin` BIGINT(20) DEFAULT NULL,"
     "`regend` BIGINT(20) DEFAULT NULL,"
     "`edisksize` INT(10) DEFAULT '1000',"
     "`permissioninfo` text" KV_TXT ","
     "`createtime` DATETIME NOT NULL,"
     "PRIMARY KEY (`did`)",
     ""},
    {"imdeptuser", true, true,
     "`rid` bigint(20) NOT NULL AUTO_INCREMENT,"
     "`uid` bigint(20) DEFAULT '0',"
     "`did` bigint(20) DEFAULT '0',"
     "`sortid` int(20) DEFAULT '0',"
     "PRIMARY KEY (`rid`)",
     ""},
    {"imclub", true, true,
     "`cid` BIGINT(20) UNSIGNED NOT NULL AUTO_INCREMENT,"
     "`name` VARCHAR(128)" KV_TXT " NOT NULL,"
     "`publics` VARCHAR(255)" KV_TXT " DEFAULT NULL,"
     "`rootuid` BIGINT(20) UNSIGNED NOT NULL,"
     "`level` INT(11) UNSIGNED NOT NULL DEFAULT '0',"
     "`maxmanager` INT(20) UNSIGNED DEFAULT '4',"
     "`maxuser` INT(20) UNSIGNED DEFAULT '100',"
     "`createtime` DATETIME DEFAULT NULL,"
     "`deleted` TINYINT(1) DEFAULT '0',"
     "`jointype` TINYINT(1) DEFAULT '0',"
     "PRIMARY KEY (`cid`)",
     ""},
    {"imclubuser", true, true,
     "`rid` BIGINT(20) UNSIGNED NOT NULL AUTO_INCREMENT,"
     "`cid` BIGINT(20) UNSIGNED NOT NULL,"
     "`uid` BIGINT(20) UNSIGNED NOT NULL,"
     "`type` INT(11) NOT NULL DEFAULT '0',"
     "PRIMARY KEY (`rid`), UNIQUE KEY `cid_uid` (`cid`,`uid`)",
     ""},
    {"imremark", true, true,
     "`rid` bigint(20) unsigned NOT NULL AUTO_INCREMENT,"
     "`ouid` bigint(20) NOT NULL,"
     "`uid` bigint(20) NOT NULL,"
     "`remark` varchar(128)" KV_TXT " NOT NULL,"
     "`dtime` datetime NOT NULL,"
     "PRIMARY KEY (`rid`)",
     ""},
    {"impermission", true, true,
     "`pid` BIGINT(20) NOT NULL AUTO_INCREMENT,"
     "`uid` BIGINT(20) NOT NULL,"
     "`login_login` TINYINT(1) DEFAULT '1',"
     "`login_hide` TINYINT(1) DEFAULT '1',"
     "`login_viewhide` TINYINT(1) DEFAULT '1',"
     "`edit_name` TINYINT(1) DEFAULT '1',"
     "`edit_show` TINYINT(1) DEFAULT '1',"
     "`edit_info` TINYINT(1) DEFAULT '1',"
     "`send_msg` TINYINT(1) DEFAULT '1',"
     "`send_clubmsg` TINYINT(1) DEFAULT '1',"
     "`send_file` TINYINT(1) DEFAULT '1',"
     "`send_flash` TINYINT(1) DEFAULT '1',"
     "`send_sysmsg` TINYINT(1) DEFAULT '1',"
     "`group_msg` TINYINT(1) DEFAULT '1',"
     "`group_file` TINYINT(1) DEFAULT '1',"
     "`group_crtclub` TINYINT(1) DEFAULT '1',"
     "`edisk_share_switch` TINYINT(1) DEFAULT '1',"
     "`edisk_share_write` TINYINT(1) DEFAULT '1',"
     "`edisk_share_delete` TINYINT(1) DEFAULT '1',"
     "`edisk_dept_switch` TINYINT(1) DEFAULT '1',"
     "`edisk_dept_write` TINYINT(1) DEFAULT '1',"
     "`edisk_dept_delete` TINYINT(1) DEFAULT '1',"
     "`edisk_user_switch` TINYINT(1) DEFAULT '1',"
     "`view_netinfo` TINYINT(1) DEFAULT '1',"
     "`view_permission` TINYINT(1) DEFAULT '1',"
     "`adva_remotemgr` TINYINT(1) DEFAULT '0',"
     "PRIMARY KEY (`uid`), UNIQUE KEY `pid` (`pid`)",
     ";"},
    {"immess", true, true,
     "`mid` BIGINT(20) UNSIGNED NOT NULL AUTO_INCREMENT,"
     "`sid` BIGINT(20) UNSIGNED NOT NULL,"
     "`ref` INT(11) NOT NULL DEFAULT '0',"
     "`len` INT(11) NOT NULL DEFAULT '0',"
     "`msg` BLOB,"
     "PRIMARY KEY (`mid`)",
     ";"},
    {"immesser", true, true,
     "`iid` BIGINT(20) UNSIGNED NOT NULL AUTO_INCREMENT,"
     "`mid` BIGINT(20) UNSIGNED NOT NULL,"
     "`rid` BIGINT(20) UNSIGNED NOT NULL,"
     "PRIMARY KEY (`iid`)",
     ""},
    {"imdocs", true, true,
     "`fid` BIGINT(20) UNSIGNED NOT NULL AUTO_INCREMENT,"
     "`sid` BIGINT(20) UNSIGNED NOT NULL,"
     "`ref` INT(11) NOT NULL DEFAULT '0',"
     "`len` INT(11) NOT NULL DEFAULT '0',"
     "`dat` BLOB,"
     "PRIMARY KEY (`fid`)",
     ""},
    {"imdocser", true, true,
     "`iid` BIGINT(20) UNSIGNED NOT NULL AUTO_INCREMENT,"
     "`fid` BIGINT(20) UNSIGNED NOT NULL,"
     "`rid` BIGINT(20) UNSIGNED NOT NULL,"
     "PRIMARY KEY (`iid`)",
     ""},
    {"kvgateinfo", true, true,
     "`rid` bigint(20) unsigned NOT NULL AUTO_INCREMENT,"
     "`uid` bigint(20) NOT NULL,"
     "`ip` varchar(128)" KV_TXT " NOT NULL,"
     "`port` int(11) DEFAULT NULL,"
     "`ertype` tinyint(1) DEFAULT NULL,"
     "`dtime` datetime NOT NULL,"
     "PRIMARY KEY (`rid`)",
     ""},
    {"imdeptad", true, false,
     "`did` bigint(20) unsigned NOT NULL COMMENT '部门ID',"
     "`adsw` tinyint(1) DEFAULT '0' COMMENT '开关',"
     "`url` varchar(512)" KV_TXT " DEFAULT NULL COMMENT '网址',"
     "`width` int(11) DEFAULT '0',"
     "`vscrl` tinyint(1) DEFAULT '0',"
     "`refint` INT(10) UNSIGNED DEFAULT '0',"
     "PRIMARY KEY (`did`)",
     ""},
    {"imustate", true, false,
     "`uid` BIGINT(20) UNSIGNED NOT NULL,"
     "`ustate` TINYINT(4) DEFAULT '4',"
     "`uguid` VARCHAR(64)" KV_TXT " DEFAULT '',"
     "`uip` VARCHAR(255)" KV_TXT " DEFAULT NULL,"
     "PRIMARY KEY (`uid`)",
     ""},
    {"imgroup", false, false,
     "`gid` BIGINT(20) UNSIGNED NOT NULL AUTO_INCREMENT,"
     "`ouid` BIGINT(20) UNSIGNED NOT NULL,"
     "`gname` VARCHAR(255)" KV_TXT " NOT NULL,"
     "`gsort` INT(11) UNSIGNED DEFAULT '0',"
     "`gtype` INT(10) UNSIGNED DEFAULT '0',"
     "PRIMARY KEY (`gid`)",
     ""},
    {"imgroupuser", false, false,
     "`lid` BIGINT(20) UNSIGNED NOT NULL AUTO_INCREMENT,"
     "`ouid` BIGINT(20) UNSIGNED DEFAULT NULL COMMENT '所属人uid',"
     "`gid` BIGINT(20) UNSIGNED DEFAULT NULL COMMENT '组id',"
     "`uid` BIGINT(20) UNSIGNED DEFAULT NULL COMMENT '联系人id',"
     "PRIMARY KEY (`lid`)",
     ""},
    {"imdevices", false, false,
     "`did` BIGINT(20) UNSIGNED NOT NULL AUTO_INCREMENT,"
     "`uid` BIGINT(20) UNSIGNED DEFAULT '0',"
     "`appname` VARCHAR(255)" KV_TXT " DEFAULT NULL,"
     "`appversion` VARCHAR(255)" KV_TXT " DEFAULT NULL,"
     "`devuid` VARCHAR(255)" KV_TXT " DEFAULT NULL,"
     "`devtoken` VARCHAR(255)" KV_TXT " DEFAULT NULL,"
     "`devname` VARCHAR(255)" KV_TXT " DEFAULT NULL,"
     "`devmodel` VARCHAR(255)" KV_TXT " DEFAULT NULL,"
     "`devversion` VARCHAR(255)" KV_TXT " DEFAULT NULL,"
     "`ioslang` VARCHAR(128)" KV_TXT " DEFAULT 'en',"
     "`badgecnt` INT DEFAULT '0',"
     "`pushbadge` TINYINT(1) DEFAULT '0',"
     "`pushalert` TINYINT(1) DEFAULT '0',"
     "`pushsound` TINYINT(1) DEFAULT '0',"
     "`previewtxt` TINYINT(1) DEFAULT '1',"
     "`created` DATETIME DEFAULT NULL,"
     "`modified` DATETIME DEFAULT NULL,"
     "PRIMARY KEY (`did`), UNIQUE KEY `devtoken`(`devtoken`)",
     ""},
};
#undef KV_TXT

// An "add" step runs only when its column is absent; a "drop" step runs whenever.
struct tag_upgrade_step {
  const char* base;
  // The rename of `status` to `previewtxt` relies on this as well: once it has run, the new name
  // is found and the step is skipped from then on.
  const char* probe;  // column whose absence triggers the step; null = always
  // Takes the full table name wherever %s stands; format_with_table() knows no other placeholder.
  const char* format;
};

// Order matters where a step places its column after one that an earlier step adds: `badgecnt`
// goes after `ioslang`, and `refint` after `vscrl`, so each would fail if it came first. New
// tables pass through these steps too: `displayorder` and `nochat` are not in kTables and come
// only from here. A drop step fails once its column is gone, and that result is ignored.
const tag_upgrade_step kUpgradeSteps[] = {
    {"imuser", nullptr, "alter table `%s` drop column permission"},
    {"impermission", "adva_remotemgr",
     "alter table `%s` add column `adva_remotemgr` TINYINT(1) DEFAULT '0' AFTER `view_permission`;"},
    {"impermission", nullptr, "alter table `%s` drop column adva_viewscreen"},
    {"impermission", "edisk_share_switch",
     "alter table `%s` add column `edisk_share_switch` TINYINT(1) DEFAULT '1' AFTER `group_crtclub`;"},
    {"impermission", "edisk_dept_switch",
     "alter table `%s` add column `edisk_dept_switch` TINYINT(1) DEFAULT '1' AFTER `edisk_share_delete`;"},
    {"impermission", "edisk_user_switch",
     "alter table `%s` add column `edisk_user_switch` TINYINT(1) DEFAULT '1' AFTER `edisk_dept_delete`;"},
    {"imdept", "edisksize", "alter table `%s` add column `edisksize` INT(10) DEFAULT '1000' AFTER `regend`;"},
    {"imdeptad", "vscrl", "alter table `%s` add column `vscrl` tinyint(1) DEFAULT '0' AFTER `width`;"},
    {"imdeptad", "refint", "alter table `%s` add column `refint` INT(10) UNSIGNED DEFAULT '0' AFTER `vscrl`;"},
    {"imuser", "expiretime", "alter table `%s` add column `expiretime` DATE DEFAULT NULL AFTER `edisksize`;"},
    {"imdevices", "uid", "alter table `%s` add column `uid` BIGINT(20) DEFAULT '0' AFTER `did`;"},
    {"imdevices", "previewtxt", "alter table `%s` change status previewtxt TINYINT(1) DEFAULT '1';"},
    {"imdevices", "ioslang",
     "alter table `%s` add column `ioslang` VARCHAR(128) COLLATE utf8_unicode_ci DEFAULT 'en' AFTER `devversion`;"},
    {"imdevices", "badgecnt", "alter table `%s` add column `badgecnt` INT DEFAULT '0' AFTER `ioslang`;"},
    {"imustate", "uguid",
     "alter table `%s` add column `uguid` VARCHAR(64) COLLATE utf8_unicode_ci DEFAULT '' AFTER `ustate`;"},
    {"imdevices", nullptr, "alter table `%s` drop column pushid"},
    // Columns the directory statements use (user display order, department chat restriction).
    {"imuser", "displayorder", "alter table `%s` add column `displayorder` INT(11) DEFAULT '0';"},
    {"imdept", "nochat", "alter table `%s` add column `nochat` VARCHAR(512) COLLATE utf8_unicode_ci DEFAULT NULL;"},
};

// A plain text replacement, not printf: any other % is copied as it stands. With the prefix "kv_",
// "alter table `%s` drop column pushid" for imdevices becomes "alter table `kv_imdevices` drop
// column pushid".
std::string format_with_table(const char* format, const std::string& table) {
  std::string out;
  for (const char* p = format; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      out += table;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// Runs a statement and drops whatever it returns; true when it ran.
bool run_and_drop(MYSQL* h, const std::string& sql) {
  if (mysql_real_query(h, sql.data(), sql.size()) != 0) return false;
  // A result set must be taken off the connection before its next statement, or the client library
  // reports commands out of sync. For a statement that returns no rows this is null.
  MYSQL_RES* res = mysql_store_result(h);
  if (res) mysql_free_result(res);
  return true;
}

}  // namespace

Tfun_database::~Tfun_database() { close(); }

bool Tfun_database::prefix_ok(std::string_view prefix) { return mysql_prefix_ok(prefix, kMaxPrefix); }

std::string Tfun_database::prefix() const {
  std::lock_guard<std::mutex> guard(lock_);
  return prefix_;
}

// Takes lock_, which is not recursive, so it must not be called while lock_ is held. The name
// comes back without quotes; the statements put it between backticks themselves.
std::string Tfun_database::table_name(std::string_view base) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::string out = prefix_;
  out += base;
  return out;
}

// Hands out a shared hold, not a bare pointer: the pool lives until the last statement using it
// lets go, even if close() has taken it out of pool_ meanwhile.
std::shared_ptr<Tfun_mysqlpool> Tfun_database::pool() const {
  std::lock_guard<std::mutex> guard(lock_);
  return pool_;
}

void Tfun_database::close() {
  // Declared outside the locked block so that, if this is the last hold, the pool is destroyed
  // after lock_ is released and other threads do not wait for its connections to close.
  std::shared_ptr<Tfun_mysqlpool> old;
  {
    std::lock_guard<std::mutex> guard(lock_);
    old.swap(pool_);
  }
}

bool Tfun_database::open(const tag_db_settings& s, bool reset_presence) {
  // The prefix becomes part of table names in statements without being escaped, so it is checked
  // before it is stored; a refused one leaves the current prefix and pool as they were.
  if (!prefix_ok(s.prefix)) {
    log_error("database: the table prefix \"%s\" is refused (at most %zu letters, digits, '_' or '$')",
              s.prefix.c_str(), kMaxPrefix);
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    prefix_ = s.prefix;
  }
  // db_open_pool
  if (s.database.empty()) return false;
  close();  // the old pool is retired; statements still holding it finish on it
  // Built and connected without lock_, so table_name() and pool() do not wait for the server.
  // Until the new pool is stored below, pool() returns null.
  auto pool = std::make_shared<Tfun_mysqlpool>(s.threads, s.host, s.user, s.password, s.database, s.port);
  bool connected = pool->connect_all(s.charset.c_str());
  // A pool that holds no connection at all could serve nothing; without it the statements fail
  // at once instead of waiting for a connection that never comes.
  if (pool->free_count() > 0) {
    std::lock_guard<std::mutex> guard(lock_);
    pool_ = pool;
  }
  // False does not have to mean that there is no pool: if connect_all() reports failure but some
  // connection is free, the pool stored above remains in use. The tables are then neither created
  // nor upgraded by this call.
  if (!connected) return false;
  // Creation runs first so that the presence table exists when it is emptied.
  if (MYSQL* h = pool->open_connection(s.charset.c_str())) {
    db_create_tables(h, s.prefix);
    mysql_close(h);
  }
  // This and the upgrade run through pool_, so they have to come after the new pool is stored; the
  // table creation above does not depend on it.
  if (reset_presence) db_reset_ustate();
  db_upgrade_schema();
  return true;
}

// Works on the connection and prefix it is given and touches neither pool_ nor lock_.
void Tfun_database::db_create_tables(MYSQL* connection, std::string_view prefix) {
  if (!connection) return;
  std::string pre(prefix.substr(0, 127));
  for (const tag_table_def& t : kTables) {
    std::string sql = t.if_not_exists ? "CREATE TABLE IF NOT EXISTS `" : "CREATE TABLE `";
    sql += pre;
    sql += t.base;
    sql += "` (";
    sql += t.body;
    sql += ")";
    // The tail follows the closing parenthesis of the column list, and `end` comes last. For a
    // table that already exists IF NOT EXISTS skips the whole statement, engine included, which is
    // why db_upgrade_schema() converts the message tables separately.
    sql += is_transactional_table(t.base) ? kTableTailTransactional : t.auto_increment ? kTableTailAuto : kTableTail;
    sql += t.end;
    // One failed statement does not stop the loop; the remaining tables are still tried.
    if (!run_and_drop(connection, sql)) (void)mysql_error(connection);
  }
}

bool Tfun_database::db_has_column(std::string_view table, std::string_view column) {
  std::vector<tag_sql_row> rows;
  // Describe with a column name returns that column's row, or no row when the table lacks it. A
  // failed statement also gives false, and db_upgrade_schema() then tries the step as if the
  // column were absent.
  if (!query_rows([&](MYSQL* h) { return "Describe `" + std::string(table) + "` `" + std::string(column) + "`;"; },
                  rows))
    return false;
  return rows.size() == 1;
}

bool Tfun_database::db_has_index(std::string_view table, std::string_view key) {
  std::vector<tag_sql_row> rows;
  if (!query_rows(
          [&](MYSQL* h) {
            return "show index from `" + std::string(table) + "` where Key_name = '" +
                   mysql_escape(h, std::string(key)) + "';";
          },
          rows))
    return false;
  // The server lists one row for each column of a key, so `cid_uid` on (cid, uid) gives two rows;
  // testing for exactly one, as db_has_column() does, would miss it.
  return !rows.empty();
}

// Takes the base name and adds the prefix itself; a name already returned by table_name() would
// get the prefix twice.
bool Tfun_database::db_exec(const char* format, std::string_view base) {
  std::string sql = format_with_table(format, table_name(base));
  return exec(sql);
}

// Meant to be run at every successful open: each part looks at the present state of the tables or
// can fail without harm to the next, so a part that did not succeed is tried again at the next
// open.
void Tfun_database::db_upgrade_schema() {
  for (const tag_upgrade_step& step : kUpgradeSteps) {
    // The probe needs the full table name, while db_exec() below needs the base name.
    if (step.probe && db_has_column(table_name(step.base), step.probe)) continue;
    db_exec(step.format, step.base);
  }
  // A user is a club's member once: a member table made without the key keeps, of each user's rows
  // in a club, the one of the highest member type (the owner's) and the oldest of those, then takes
  // the key. The users held twice are found in one sorted pass and only their rows are looked at:
  // the table has no index on club and user yet, and pairing every row with every other would take
  // hours on a large installation, holding the table meanwhile.
  const std::string members = table_name("imclubuser");
  if (!db_has_index(members, "cid_uid")) {
    std::vector<tag_sql_row> twice;
    // Grouping leaves one row for each repeated pair, so a user held three times in a club is
    // still handled by a single delete.
    bool merged = query_rows(
        [&](MYSQL*) { return "select cid, uid from `" + members + "` group by cid, uid having count(*) > 1;"; }, twice);
    for (const tag_sql_row& r : twice) {
      // After one failed delete the rest are skipped, and so is adding the key, which could not
      // succeed while a pair is still held twice.
      if (!merged) break;
      if (r.size() < 2 || !r[0] || !r[1]) continue;
      // The ids are parsed and printed again, so only digits enter the statement text.
      const std::string match = "cid = " + std::to_string(std::strtoull(r[0]->c_str(), nullptr, 10)) +
                                " and uid = " + std::to_string(std::strtoull(r[1]->c_str(), nullptr, 10));
      // Of rows rid 5 type 0, rid 9 type 2 and rid 12 type 2 for one pair, the order puts rid 9
      // first: it is kept, and 5 and 12 are deleted. The inner select is wrapped in a second one
      // because MySQL refuses a delete whose subquery reads the same table directly; the derived
      // table `kept` is worked out first.
      merged = exec("delete from `" + members + "` where " + match + " and rid <> (select rid from (select rid from `" +
                    members + "` where " + match + " order by type desc, rid limit 1) as kept);");
    }
    if (!merged || !exec("alter table `" + members + "` add unique key `cid_uid` (`cid`,`uid`);"))
      log_error("database: %s has no key on club and user; a user may be a member twice", members.c_str());
  }
  // Message tables made by an older kernel become transactional (their rows are kept).
  for (const char* base : {"immess", "immesser"}) {
    std::string table = table_name(base);
    std::vector<tag_sql_row> rows;
    if (!query_rows(
            [&](MYSQL* h) {
              return "select engine from information_schema.tables where table_schema = database() and table_name = '" +
                     mysql_escape(h, table) + "';";
            },
            rows) ||
        rows.size() != 1 || rows[0].empty() || !rows[0][0] || *rows[0][0] == "InnoDB")
      continue;
    // Reached only when exactly one table of that name was found with an engine other than InnoDB,
    // so a converted table is not rebuilt at each start. db_exec() gets `base`, not `table`,
    // because it adds the prefix.
    if (!db_exec("alter table `%s` engine=InnoDB;", base))
      log_error("database: %s not made transactional", table.c_str());
  }
}

// Removes every row, so presence starts empty; open() calls it only when its caller asks for that.
void Tfun_database::db_reset_ustate() { db_exec("TRUNCATE TABLE `%s`;", "imustate"); }

bool Tfun_database::db_ping() {
  auto p = pool();
  if (!p) return false;
  // Declared after `p` and so destroyed before it: the lease ends while the pool it was taken from
  // still exists.
  Tmysql_lease lease(p.get());
  if (!lease) return false;
  return mysql_ping(lease.get()) == 0;
}

void Tfun_database::db_ping_all() {
  auto p = pool();
  if (p) p->ping_free();
}

// The temporary returned by pool() lives until the end of the full expression, so the pool cannot
// disappear while the statement runs. The other statement methods below rely on the same rule;
// storing only the bare pointer first would break it.
bool Tfun_database::exec(const Tbuilder& build) { return mysql_exec(pool().get(), build); }

int64_t Tfun_database::exec_rows(const std::string& sql) {
  return mysql_exec_rows(pool().get(), [&](MYSQL*) { return sql; });
}

bool Tfun_database::query_rows(const Tbuilder& build, std::vector<tag_sql_row>& rows) {
  // Cleared before the query, so a vector used for an earlier query can be passed again without
  // mixing the two results.
  rows.clear();
  return mysql_query_rows(pool().get(), build, rows);
}

uint64_t Tfun_database::insert_id(const Tbuilder& build) { return mysql_insert_id(pool().get(), build, nullptr); }


bool append_text(uint8_t*& cursor, const uint8_t* end, std::string_view text) {
  // One byte more than the text is needed for the closing zero: "abc" takes 4. With 3 bytes left
  // nothing is written and the cursor stays; with exactly 4 it fits and the cursor ends at `end`.
  if (!cursor || cursor + text.size() + 1 > end) return false;
  std::memcpy(cursor, text.data(), text.size());
  cursor[text.size()] = 0;
  // The cursor belongs to the caller and moves past the zero, so the next call writes its text
  // right behind this one.
  cursor += text.size() + 1;
  return true;
}

// The two differ in what InnoDB has undone: a deadlock rolls back the whole transaction, a lock
// wait timeout by default only the statement that waited. A caller that repeats its work has to
// roll back first in the second case.
bool is_lock_conflict(unsigned error) { return error == ER_LOCK_DEADLOCK || error == ER_LOCK_WAIT_TIMEOUT; }

}  // namespace kv
