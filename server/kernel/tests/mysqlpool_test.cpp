// The connection pool: bounded wait, release wakes a waiter, failures reported as failures.
#include <gtest/gtest.h>
#include <mysql.h>

#include <cstdlib>
#include <thread>

#include "framework/mysqlpool.h"
#include "testkit/test_database.h"

namespace {

// Exercises the connection pool against a real database, with pools built by the tests themselves.
// A pool is opened with connect_all, then a handle is borrowed through acquire and release,
// through a lease, or inside mysql_exec_rows, which takes the pool itself. Outside the connect
// table the pools hold a single connection, so a handle that is not given back leaves nothing for
// the next caller.
TEST(MysqlPool, AcquireWaitsBoundedAndReleaseWakesAWaiter) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  kv::Tfun_mysqlpool pool(1, db.host(), db.user(), db.pass(), db.name(), db.port());
  ASSERT_TRUE(pool.connect_all("utf8"));
  MYSQL* first = pool.acquire();
  ASSERT_NE(first, nullptr);
  // Nothing free: a short wait ends empty-handed.
  EXPECT_EQ(pool.acquire(20), nullptr);
  // A zero wait is a plain try: it must come back empty, not be taken as a wait without limit.
  EXPECT_EQ(pool.acquire(0), nullptr);
  // A waiter gets the connection as soon as it comes back.
  MYSQL* got = nullptr;
  // The thread may reach acquire before or after the release below; both orders must hand it the
  // same handle. The 10 seconds are an upper bound, and join makes reading got safe without a
  // lock.
  std::thread waiter([&] { got = pool.acquire(10000); });
  pool.release(first);
  waiter.join();
  EXPECT_EQ(got, first);
  pool.release(got);
  EXPECT_EQ(pool.free_count(), 1u);
  EXPECT_EQ(pool.used_count(), 0u);
  EXPECT_EQ(pool.ping_free(), 1);
}

// A connection gives up a server that stops answering within the read and write time-outs (a
// host that vanished), and the server answers a lock wait before that.
TEST(MysqlPool, ConnectionsWaitBoundedForTheServer) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  kv::Tfun_mysqlpool pool(1, db.host(), db.user(), db.pass(), db.name(), db.port());
  ASSERT_TRUE(pool.connect_all("utf8"));
  MYSQL* h = pool.acquire();
  ASSERT_NE(h, nullptr);
  unsigned read = 0, write = 0;
  ASSERT_EQ(mysql_get_optionv(h, MYSQL_OPT_READ_TIMEOUT, &read), 0);
  ASSERT_EQ(mysql_get_optionv(h, MYSQL_OPT_WRITE_TIMEOUT, &write), 0);
  EXPECT_EQ(read, kv::Tfun_mysqlpool::kReadTimeoutSeconds);
  EXPECT_EQ(write, kv::Tfun_mysqlpool::kWriteTimeoutSeconds);
  // Two zeros would pass the equality checks above, so the read time-out must also be above zero.
  EXPECT_GT(read, 0u);
  ASSERT_EQ(mysql_query(h, "select @@session.innodb_lock_wait_timeout"), 0);
  MYSQL_RES* res = mysql_store_result(h);
  ASSERT_NE(res, nullptr);
  MYSQL_ROW row = mysql_fetch_row(res);
  ASSERT_TRUE(row && row[0]);
  // row[0] points into the result, so the number is taken out before mysql_free_result.
  const unsigned long lock_wait = std::strtoul(row[0], nullptr, 10);
  mysql_free_result(res);
  EXPECT_EQ(lock_wait, kv::Tfun_mysqlpool::kLockWaitSeconds);
  EXPECT_LT(lock_wait, read) << "a lock wait is answered by the server before the client gives up";
  pool.release(h);
}

// One pool set-up and its outcome. bad_port swaps the port for 1, and long_user swaps the name for
// 64 letters, one more than the 63 in that row's label.
struct ConnectRow {
  const char* name;
  uint32_t size;
  bool bad_port;
  bool long_user;
  bool expect_ok;
  size_t expect_free;
};

TEST(MysqlPool, ConnectAllTable) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  const ConnectRow rows[] = {
      {"three connections", 3, false, false, true, 3},
      {"zero connections", 0, false, false, true, 0},
      {"nothing listens", 2, true, false, false, 0},
      {"user longer than 63", 2, false, true, false, 0},
  };
  for (const ConnectRow& r : rows) {
    SCOPED_TRACE(r.name);
    std::string user = r.long_user ? std::string(64, 'u') : db.user();
    kv::Tfun_mysqlpool pool(r.size, db.host(), user, db.pass(), db.name(), r.bad_port ? 1 : db.port());
    EXPECT_EQ(pool.connect_all("utf8"), r.expect_ok);
    EXPECT_EQ(pool.free_count(), r.expect_free);
    // An empty pool that opened well and a pool that failed to open look alike to a borrower: no
    // handle.
    if (r.expect_free == 0) {
      EXPECT_EQ(pool.acquire(0), nullptr);
    }
  }
}

TEST(MysqlPool, EscapeTable) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  kv::Tfun_mysqlpool pool(1, db.host(), db.user(), db.pass(), db.name(), db.port());
  ASSERT_TRUE(pool.connect_all("utf8"));
  // Declared after the pool, the lease is destroyed first, while the pool still exists.
  kv::Tmysql_lease lease(&pool);
  ASSERT_TRUE(lease);
  const struct {
    // std::string keeps the length, so the row with a zero byte really compares five bytes going
    // in and six coming out.
    std::string in;
    std::string out;
  } rows[] = {
      {"plain", "plain"},
      {"it's", "it\\'s"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0x", 5), "nul\\0x"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(kv::mysql_escape(lease.get(), r.in), r.out) << r.in;
}

// A statement's changed rows, told apart from a statement that could not run (the club member
// change tells only those whose row it deleted).
TEST(MysqlPool, ExecRowsCountsWhatChanged) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  kv::Tfun_mysqlpool pool(1, db.host(), db.user(), db.pass(), db.name(), db.port());
  ASSERT_TRUE(pool.connect_all("utf8"));
  ASSERT_TRUE(db.run("create table kv_rows (id int primary key)"));
  ASSERT_TRUE(db.run("insert into kv_rows values (1),(2),(3)"));
  // The rows share one table and depend on their order: the first delete takes id 2, its repeat
  // finds nothing (0), and the third takes the remaining 1 and 3 (2). A missing table and an empty
  // statement give -1, which keeps failure apart from no change.
  const struct {
    const char* sql;
    int64_t changed;
  } rows[] = {
      {"delete from kv_rows where id = 2", 1},
      {"delete from kv_rows where id = 2", 0},
      {"delete from kv_rows where id > 0", 2},
      {"delete from kv_none where id = 1", -1},
      {"", -1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(kv::mysql_exec_rows(&pool, [&](MYSQL*) { return std::string(r.sql); }), r.changed) << r.sql;
  }
  EXPECT_EQ(kv::mysql_exec_rows(nullptr, [](MYSQL*) { return std::string("select 1"); }), -1);
}

}  // namespace
