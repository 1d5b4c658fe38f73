// kvtest::TestDatabase: a private database on the MariaDB server named by KORVU_DB_HOST/PORT/
// USER/PASS, created with a random name and dropped when the helper goes; kvtest::DbTest, the
// fixture of a test that needs one. One per test; one thread.
//
// A test that needs the database fails when none is named: scripts/test always starts one, so a
// missing database is a broken run, never a reason to pass.
#pragma once
#include <mysql.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/mysqlpool.h"

namespace kvtest {

inline bool db_env_present() {
  return std::getenv("KORVU_DB_HOST") && std::getenv("KORVU_DB_PORT") && std::getenv("KORVU_DB_USER");
}

class TestDatabase {
 public:
  TestDatabase() {
    if (!db_env_present()) return;
    host_ = std::getenv("KORVU_DB_HOST");
    port_ = static_cast<uint32_t>(std::atoi(std::getenv("KORVU_DB_PORT")));
    user_ = std::getenv("KORVU_DB_USER");
    const char* pass = std::getenv("KORVU_DB_PASS");
    pass_ = pass ? pass : "";
    std::random_device rd;
    name_ = "kvtest_" + std::to_string(rd()) + "_" + std::to_string(rd() % 100000);
    admin_ = mysql_init(nullptr);
    if (!mysql_real_connect(admin_, host_.c_str(), user_.c_str(), pass_.c_str(), nullptr, port_, nullptr, 0)) {
      mysql_close(admin_);
      admin_ = nullptr;
      return;
    }
    ok_ = run("CREATE DATABASE `" + name_ + "` DEFAULT CHARACTER SET utf8") &&
          run("USE `" + name_ + "`");
  }
  ~TestDatabase() {
    if (admin_) {
      run("DROP DATABASE IF EXISTS `" + name_ + "`");
      mysql_close(admin_);
    }
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  kv::tag_db_settings settings(const std::string& prefix = "", uint32_t threads = 4) const {
    kv::tag_db_settings s;
    s.host = host_;
    s.port = port_;
    s.user = user_;
    s.password = pass_;
    s.database = name_;
    s.prefix = prefix;
    s.charset = "utf8";
    s.threads = threads;
    return s;
  }
  const std::string& host() const { return host_; }
  uint32_t port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& pass() const { return pass_; }

  bool run(const std::string& sql) {
    if (mysql_query(admin_, sql.c_str()) != 0) return false;
    if (MYSQL_RES* r = mysql_store_result(admin_)) mysql_free_result(r);
    return true;
  }
  std::vector<std::string> column(const std::string& sql, unsigned index = 0) {
    std::vector<std::string> out;
    if (mysql_query(admin_, sql.c_str()) != 0) return out;
    MYSQL_RES* r = mysql_store_result(admin_);
    if (!r) return out;
    while (MYSQL_ROW row = mysql_fetch_row(r)) out.push_back(row[index] ? row[index] : "<null>");
    mysql_free_result(r);
    return out;
  }
  std::vector<std::string> tables() { return column("SHOW TABLES"); }
  std::vector<std::string> columns(const std::string& table) { return column("SHOW COLUMNS FROM `" + table + "`"); }

 private:
  bool ok_ = false;
  MYSQL* admin_ = nullptr;
  std::string host_, user_, pass_, name_;
  uint32_t port_ = 0;
};

}  // namespace kvtest

// A test that needs the database fails without one (scripts/test always starts one).
#define KV_REQUIRE_DB(db)                                                                                \
  do {                                                                                                   \
    ASSERT_TRUE(kvtest::db_env_present()) << "no test MariaDB: KORVU_DB_HOST/PORT/USER unset (scripts/test starts one)"; \
    ASSERT_TRUE((db).ok()) << "cannot create the test database";                                         \
  } while (0)

namespace kvtest {

// The fixture of a test that needs a database: db is ready when the test body runs.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override { KV_REQUIRE_DB(db); }
  TestDatabase db;
};

}  // namespace kvtest
