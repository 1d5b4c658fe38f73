// The schema: eighteen tables under a prefix, a second open creating nothing, older layouts
// upgraded column by column, and text values stored unchanged.
#include <gtest/gtest.h>

#include <algorithm>

#include "server/kernel/database.h"
#include "testkit/test_database.h"

namespace {

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

TEST(Schema, EighteenTablesUnderThePrefix) {
  for (const char* prefix : {"", "t_"}) {
    SCOPED_TRACE(std::string("prefix \"") + prefix + "\"");
    kvtest::TestDatabase db;
    KV_REQUIRE_DB(db);
    kv::Tfun_database ctx;
    ASSERT_TRUE(ctx.open(db.settings(prefix)));
    auto tables = db.tables();
    EXPECT_EQ(tables.size(), 18u);
    for (const char* base : kv::kTableNames) EXPECT_TRUE(has(tables, std::string(prefix) + base)) << base;
    EXPECT_EQ(ctx.table_name("imremark"), std::string(prefix) + "imremark");
    // The columns the directory statements use are there.
    EXPECT_TRUE(has(db.columns(std::string(prefix) + "imuser"), "displayorder"));
    EXPECT_TRUE(has(db.columns(std::string(prefix) + "imdept"), "nochat"));
    auto before = db.columns(std::string(prefix) + "imdevices");

    // A second open creates nothing new and fails nothing.
    kv::Tfun_database again;
    ASSERT_TRUE(again.open(db.settings(prefix)));
    EXPECT_EQ(db.tables(), tables);
    EXPECT_EQ(db.columns(std::string(prefix) + "imdevices"), before);
    EXPECT_TRUE(again.db_ping());
  }
}

TEST(Schema, OlderLayoutIsUpgradedColumnByColumn) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(db.run("CREATE TABLE imdevices (did BIGINT(20) UNSIGNED NOT NULL AUTO_INCREMENT, appname VARCHAR(255),"
                     " devversion VARCHAR(255), devtoken VARCHAR(255), status TINYINT(1) DEFAULT '0', pushid"
                     " VARCHAR(64), PRIMARY KEY (did)) ENGINE=MYISAM"));
  ASSERT_TRUE(db.run("CREATE TABLE impermission (pid BIGINT(20) NOT NULL AUTO_INCREMENT, uid BIGINT(20) NOT NULL,"
                     " group_crtclub TINYINT(1) DEFAULT '1', edisk_share_delete TINYINT(1) DEFAULT '1',"
                     " edisk_dept_delete TINYINT(1) DEFAULT '1', view_permission TINYINT(1) DEFAULT '1',"
                     " adva_viewscreen TINYINT(1) DEFAULT '0', PRIMARY KEY (uid), UNIQUE KEY pid (pid)) ENGINE=MYISAM"));
  ASSERT_TRUE(db.run("CREATE TABLE imuser (uid BIGINT(20) UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(128) NOT"
                     " NULL, edisksize INT(10) UNSIGNED DEFAULT '100', permission VARCHAR(64), PRIMARY KEY (uid))"
                     " ENGINE=MYISAM"));
  ASSERT_TRUE(db.run("CREATE TABLE imustate (uid BIGINT(20) UNSIGNED NOT NULL, ustate TINYINT(4) DEFAULT '4',"
                     " uip VARCHAR(255), PRIMARY KEY (uid)) ENGINE=MYISAM"));
  ASSERT_TRUE(db.run("INSERT INTO imdevices (appname, status) VALUES ('app', 0)"));

  kv::Tfun_database ctx;
  ASSERT_TRUE(ctx.open(db.settings("")));

  const struct {
    const char* table;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } rows[] = {
      {"imdevices", {"did", "uid", "previewtxt", "ioslang", "badgecnt"}, {"status", "pushid"}},
      {"impermission",
       {"adva_remotemgr", "edisk_share_switch", "edisk_dept_switch", "edisk_user_switch"},
       {"adva_viewscreen"}},
      {"imuser", {"expiretime", "displayorder"}, {"permission"}},
      {"imustate", {"uguid"}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.table);
    auto cols = db.columns(r.table);
    for (const auto& c : r.present) EXPECT_TRUE(has(cols, c)) << c;
    for (const auto& c : r.absent) EXPECT_FALSE(has(cols, c)) << c;
  }
  // Added columns sit where the steps put them.
  auto perm = db.columns("impermission");
  auto at = [&](const char* c) { return std::find(perm.begin(), perm.end(), c) - perm.begin(); };
  EXPECT_EQ(at("edisk_share_switch"), at("group_crtclub") + 1);
  EXPECT_EQ(at("adva_remotemgr"), at("view_permission") + 1);
  // The renamed column keeps the row and takes its new default.
  EXPECT_EQ(db.column("SELECT previewtxt FROM imdevices"), std::vector<std::string>{"0"});
}

// A club member table made without its key on (club, user), holding a user twice in a club: the
// upgrade keeps one row of each (the owner's where one is, else the oldest), and from then on the
// table takes no second row of a member.
TEST(Schema, ClubMembersOnceEach) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(
      db.run("CREATE TABLE imclubuser (rid BIGINT(20) UNSIGNED NOT NULL AUTO_INCREMENT, cid BIGINT(20)"
             " UNSIGNED NOT NULL, uid BIGINT(20) UNSIGNED NOT NULL, type INT(11) NOT NULL DEFAULT '0',"
             " PRIMARY KEY (rid)) ENGINE=MYISAM"));
  ASSERT_TRUE(
      db.run("INSERT INTO imclubuser (rid,cid,uid,type) VALUES (1,1,5,0),(2,1,5,0),(3,1,7,0),(4,1,7,2),"
             "(5,1,7,0),(6,2,5,0),(7,1,8,0)"));

  kv::Tfun_database ctx;
  ASSERT_TRUE(ctx.open(db.settings("")));
  EXPECT_EQ(db.column("SELECT concat(rid,':',cid,':',uid,':',type) FROM imclubuser ORDER BY rid"),
            (std::vector<std::string>{"1:1:5:0", "4:1:7:2", "6:2:5:0", "7:1:8:0"}));
  EXPECT_FALSE(db.run("INSERT INTO imclubuser (cid,uid,type) VALUES (1,5,0)")) << "a member taken twice";
  EXPECT_TRUE(db.run("INSERT INTO imclubuser (cid,uid,type) VALUES (2,7,0)"));

  // A second open finds the key and changes nothing.
  kv::Tfun_database again;
  ASSERT_TRUE(again.open(db.settings("")));
  EXPECT_EQ(db.column("SELECT count(*) FROM imclubuser"), std::vector<std::string>{"5"});
}

// The upgrade of a large member table looks only at the users held twice: 60,000 rows, three of
// them doubled, come out as 59,997 rows under the key (pairing every row with every other would
// outlast the pool's wait for an answer, and the table would keep no key).
TEST(Schema, ALargeClubMemberTableIsUpgraded) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(
      db.run("CREATE TABLE imclubuser (rid BIGINT(20) UNSIGNED NOT NULL AUTO_INCREMENT, cid BIGINT(20)"
             " UNSIGNED NOT NULL, uid BIGINT(20) UNSIGNED NOT NULL, type INT(11) NOT NULL DEFAULT '0',"
             " PRIMARY KEY (rid)) ENGINE=MYISAM"));
  ASSERT_TRUE(db.run("INSERT INTO imclubuser (cid,uid,type) SELECT seq % 600 + 1, seq, 0 FROM seq_1_to_60000"));
  ASSERT_TRUE(db.run("INSERT INTO imclubuser (cid,uid,type) VALUES (2,1,2),(3,2,0),(4,3,0)"));

  kv::Tfun_database ctx;
  ASSERT_TRUE(ctx.open(db.settings("")));
  EXPECT_EQ(db.column("SELECT count(*) FROM imclubuser"), std::vector<std::string>{"60000"});
  EXPECT_EQ(db.column("SELECT type FROM imclubuser WHERE cid = 2 AND uid = 1"), std::vector<std::string>{"2"});
  EXPECT_FALSE(db.run("INSERT INTO imclubuser (cid,uid,type) VALUES (4,3,0)")) << "a member taken twice";
}

TEST(Schema, TextWithQuoteAndBackslashIsStoredUnchanged) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  kv::Tfun_database ctx;
  ASSERT_TRUE(ctx.open(db.settings("t_")));
  const std::string texts[] = {"O'Brien", "C:\\data\\", "a' OR '1'='1", "\\'; DROP TABLE t_imuser; --", "中文'\\"};
  uint32_t uid = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ++uid;
    ASSERT_TRUE(ctx.exec([&](MYSQL* h) {
      return "insert into " + ctx.table_name("imremark") + "(ouid,uid,`remark`,dtime) VALUES('1','" +
             std::to_string(uid) + "','" + kv::mysql_escape(h, text) + "','" + kv::local_time_text() + "');";
    }));
    std::vector<kv::tag_sql_row> rows;
    ASSERT_TRUE(ctx.query_rows(
        [&](MYSQL*) { return "select `remark` from " + ctx.table_name("imremark") + " where uid='" + std::to_string(uid) + "';"; },
        rows));
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0][0].has_value());
    EXPECT_EQ(*rows[0][0], text);
  }
  EXPECT_EQ(db.tables().size(), 18u);
}

TEST(Schema, OpenRefusalsTable) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  const struct {
    const char* name;
    std::string prefix;
    std::string database;
    uint32_t port;
  } rows[] = {
      {"empty database name", "", "", db.port()},
      {"prefix with a quote", "t'_", db.name(), db.port()},
      {"prefix with a backtick", "t`", db.name(), db.port()},
      {"prefix of 52 characters", std::string(52, 'p'), db.name(), db.port()},
      {"nothing listens", "", db.name(), 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    kv::tag_db_settings s = db.settings(r.prefix);
    s.database = r.database;
    s.port = r.port;
    kv::Tfun_database ctx;
    EXPECT_FALSE(ctx.open(s));
    EXPECT_FALSE(ctx.db_ping());
    EXPECT_FALSE(ctx.exec("select 1"));
    EXPECT_TRUE(db.tables().empty());
  }
  // The longest prefix allowed still works.
  kv::Tfun_database ctx;
  EXPECT_TRUE(ctx.open(db.settings(std::string(51, 'p'))));
  EXPECT_EQ(db.tables().size(), 18u);
}

TEST(Schema, AppendTextAndNowText) {
  uint8_t buf[8];
  uint8_t* cur = buf;
  EXPECT_TRUE(kv::append_text(cur, buf + 8, "abc"));
  EXPECT_TRUE(kv::append_text(cur, buf + 8, ""));
  EXPECT_EQ(cur - buf, 5);
  EXPECT_FALSE(kv::append_text(cur, buf + 8, "abc"));
  EXPECT_EQ(cur - buf, 5);
  EXPECT_EQ(kv::local_time_text().size(), 19u);
}

}  // namespace
