// Rules of the login server that need no sockets or database: the deny list file, the slow-down
// of failed sign-ins, the expiry date, the password rule, the permission flags and the data
// version.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <string>

#include "framework/password.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "server/gate/gate.h"
#include "server/gate/tests/gate_harness.h"
#include "testkit/eventually.h"
#include "testkit/temp_dir.h"

namespace {

using namespace kv::gate;
using kv::kDefaultPermission;
using kv::kPermissionFlags;

struct FilterRow {
  const char* what;
  std::string file;
  std::string address;
  bool denied;
};

TEST(GateRules, DenyListFile) {
  const std::string long_line(70, '9');
  const FilterRow rows[] = {
      {"LF line ends", "10.0.0.1\n192.168.*\n", "192.168.4.4", true},
      {"CR LF line ends", "10.0.0.1\r\n192.168.*\r\n", "192.168.4.4", true},
      {"last line without an end", "10.0.0.1\r\n127.0.0.1", "127.0.0.1", true},
      {"whole pattern is a prefix", "10.0.0.1\n", "10.0.0.12", true},
      {"no match", "10.0.0.1\n", "10.0.1.1", false},
      {"an empty line ends the list", "10.0.0.1\n\n127.0.0.1\n", "127.0.0.1", false},
      {"empty file", "", "127.0.0.1", false},
      {"star alone matches all", "*\n", "8.8.8.8", true},
      {"long line cut to 63 characters", long_line + "\n", std::string(63, '9'), true},
  };
  const kvtest::TempDir folder("kvgate-rules");
  const std::string dir = folder.path();
  for (const FilterRow& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_TRUE(kv::write_file_atomic(dir + "/ipfilter.dat", row.file));
    Tlst_ipfilter f;
    f.load(dir + "/ipfilter.dat");
    EXPECT_EQ(f.contains(row.address), row.denied);
    for (const std::string& p : f.patterns()) EXPECT_LE(p.size(), 63u);
  }
  Tlst_ipfilter missing;
  missing.load(dir + "/none.dat");
  EXPECT_FALSE(missing.contains("127.0.0.1"));
  std::string cmd = "rm -rf '" + dir + "'";
  (void)std::system(cmd.c_str());
}

TEST(GateRules, ThrottleHoldsBackRepeatedFailures) {
  Tlst_login_throttle::tag_policy policy;  // accounts: 5 free, then 1000 ms doubling to 30000 ms
  struct Step {
    const char* what;
    const char* address;
    const char* account;
    uint64_t now;
    bool fail;        // record a failure after the admit
    uint64_t due;     // expected admit time
  };
  const Step steps[] = {
      {"1st failure", "10.0.0.1", "bob", 0, true, 0},
      {"2nd", "10.0.0.1", "bob", 10, true, 10},
      {"3rd", "10.0.0.1", "bob", 20, true, 20},
      {"4th", "10.0.0.1", "bob", 30, true, 30},
      {"5th", "10.0.0.1", "bob", 40, true, 40},
      {"6th is still free, then 1000 ms", "10.0.0.1", "bob", 50, true, 50},
      {"held until 1050", "10.0.0.1", "bob", 60, false, 1050},
      {"the next waits one more step", "10.0.0.1", "bob", 70, false, 2050},
      {"the account from another address waits too", "10.9.9.9", "bob", 80, false, 3050},
      {"another account from the same address is not held", "10.0.0.1", "alice", 90, false, 90},
      {"unrelated address and account pass", "10.7.7.7", "carol", 100, false, 100},
  };
  Tlst_login_throttle t(policy);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(t.admit(s.address, s.account, s.now), s.due);
    if (s.fail) t.failed(s.address, s.account, s.now);
  }
  // Further failures double the step up to the cap; a good password forgets the account.
  for (int i = 0; i < 10; ++i) t.failed("10.0.0.1", "bob", 5000);
  EXPECT_EQ(t.failures("bob", true), 16u);
  EXPECT_LE(t.admit("10.5.5.5", "bob", 5000), 5000u + 4 * 30000u);
  t.succeeded("10.5.5.5", "bob");
  EXPECT_EQ(t.failures("bob", true), 0u);
  EXPECT_EQ(t.admit("10.5.5.5", "bob", 200000), 200000u);
  // Failures are forgotten after a quiet time.
  Tlst_login_throttle q(policy);
  for (int i = 0; i < 5; ++i) q.failed("10.0.0.2", "", 0);
  q.failed("10.0.0.2", "", policy.forget_ms + 10);
  EXPECT_EQ(q.failures("10.0.0.2", false), 1u);
}

// An address is held only after many failures, with a lower cap, and good sign-ins from it ease
// it: one user who mistypes behind a shared address does not hold back the others.
TEST(GateRules, ThrottleHoldsAnAddressOnlyAfterManyFailures) {
  Tlst_login_throttle::tag_policy policy;  // addresses: 20 free, then 1000 ms doubling to 5000 ms
  Tlst_login_throttle t(policy);
  // Twenty failures, each of another account: nothing is held yet.
  for (int i = 0; i < 20; ++i) {
    std::string account = "user" + std::to_string(i);
    EXPECT_EQ(t.admit("10.0.0.1", account, 100), 100u);
    t.failed("10.0.0.1", account, 100);
  }
  EXPECT_EQ(t.admit("10.0.0.1", "fresh", 200), 200u);
  t.failed("10.0.0.1", "another", 200);  // the 21st: the address is held for 1000 ms
  EXPECT_EQ(t.admit("10.0.0.1", "fresh", 300), 1200u);
  // Steps double and stop at the address cap.
  for (int i = 0; i < 10; ++i) t.failed("10.0.0.1", "x" + std::to_string(i), 400);
  uint64_t due = t.admit("10.0.0.1", "fresh2", 500);
  EXPECT_GT(due, 500u);
  EXPECT_LE(due, 400u + 5000u);
  // Good sign-ins from the address take failures off; below the free count it is not held.
  for (int i = 0; i < 3; ++i) t.succeeded("10.0.0.1", "ok" + std::to_string(i));
  EXPECT_EQ(t.failures("10.0.0.1", false), 31u - 15u);
  EXPECT_EQ(t.admit("10.0.0.1", "fresh3", 20000), 20000u);
}

// The held-back checks wait in a bounded queue: at most `per_key` for one address, `limit` in all;
// a check that has run makes room again.
TEST(GateRules, HeldBackChecksAreBounded) {
  kv::Tfun_delay_runner runner(4, 2);
  const uint64_t later = kv::get_tick_count64() + 3600000;
  EXPECT_TRUE(runner.post(later, "10.0.0.1", [] {}));
  EXPECT_TRUE(runner.post(later, "10.0.0.1", [] {}));
  EXPECT_FALSE(runner.post(later, "10.0.0.1", [] {})) << "one address's share";
  EXPECT_TRUE(runner.post(later, "10.0.0.2", [] {}));
  std::atomic<int> ran{0};
  EXPECT_TRUE(runner.post(0, "10.0.0.3", [&] { ++ran; }));
  EXPECT_TRUE(kvtest::eventually([&] { return runner.completed() >= 1; }, 5000));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(runner.post(later, "10.0.0.4", [] {}));
  EXPECT_FALSE(runner.post(later, "10.0.0.5", [] {})) << "the whole queue";
  EXPECT_EQ(runner.pending(), 4u);
}

// Salts come from the system's random source: a thousand made within the same second differ.
TEST(GateRules, SaltsAreRandom) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string salt = make_salt();
    ASSERT_EQ(salt.size(), 6u);
    for (char ch : salt) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) << salt;
    seen.insert(salt);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(GateRules, AccountExpiry) {
  int64_t now = time(nullptr);
  struct Row {
    std::string text;
    bool expired;
  } rows[] = {
      {"", false},
      {gatetest::today_text(), true},
      {gatetest::today_text(-1), true},
      {gatetest::today_text(1), false},
      {"0000-00-00", true},
      {"2999", false},
      {"2000", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(is_account_expired(r.text, now), r.expired);
  }
}

TEST(GateRules, PasswordRule) {
  std::string digest = gatetest::digest("secret");
  std::string stored = gatetest::stored_password("secret", "abc123");
  std::string upper = stored;
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  struct Row {
    const char* what;
    std::string digest, salt, stored;
    bool match;
  } rows[] = {
      {"right", digest, "abc123", stored, true},
      {"stored in capitals", digest, "abc123", upper, true},
      {"stored with a tail", digest, "abc123", stored + "zz", true},
      {"wrong salt", digest, "abc124", stored, false},
      {"wrong digest", gatetest::digest("Secret"), "abc123", stored, false},
      {"stored too short", digest, "abc123", stored.substr(0, 31), false},
      {"stored empty", digest, "abc123", "", false},
      {"salt empty", digest, "", gatetest::stored_password("secret", ""), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(kv::password_matches(r.digest, r.salt, r.stored), r.match);
  }
  // Digests are taken over UTF-8 bytes.
  EXPECT_EQ(gatetest::digest("\xe5\xaf\x86\xe7\xa0\x81"), kv::md5_hex(std::string("\xe5\xaf\x86\xe7\xa0\x81")));
}

TEST(GateRules, PermissionFlags) {
  struct Row {
    std::string text;
    std::string flags;  // 24 digits
  } rows[] = {
      {"", std::string(24, '1')},
      {"1101", "110100000000000000000000"},
      {"1x1", "101000000000000000000000"},
      {kDefaultPermission, "110111111111111111111110"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    uint8_t f[kPermissionFlags];
    permission_flags_from_text(r.text, f);
    std::string got;
    for (uint8_t b : f) got += static_cast<char>('0' + b);
    EXPECT_EQ(got, r.flags);
  }
  std::string salt = make_salt();
  EXPECT_EQ(salt.size(), 6u);
  EXPECT_EQ(salt.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
}

TEST(GateRules, DataVersion) {
  struct Row {
    const char* stored;  // [dataversion] basedata before the open; null = missing
    uint32_t first;
  } rows[] = {{nullptr, 1}, {"0", 1}, {"41", 42}, {"65534", 65535}, {"65535", 1}, {"70000", 1}};
  const kvtest::TempDir folder("kvgate-ver");
  const std::string dir = folder.path();
  std::string file = dir + "/svrconfig.ini";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.stored ? r.stored : "missing");
    EXPECT_TRUE(kv::write_file_atomic(file, r.stored ? std::string("[dataversion]\nbasedata=") + r.stored + "\n" : ""));
    Tlst_orgdata org(file);
    EXPECT_EQ(org.data_version(), r.first);
    EXPECT_EQ(kv::profile_get_int(file, "dataversion", "basedata", -1), static_cast<int>(r.first));
    // Still marked changed from the open: a change raises nothing.
    org.mark_changed();
    EXPECT_EQ(org.data_version(), r.first);
  }
  EXPECT_EQ(next_data_version(65535), 1u);
  EXPECT_EQ(next_data_version(1), 2u);
  std::string cmd = "rm -rf '" + dir + "'";
  (void)std::system(cmd.c_str());
}

}  // namespace
