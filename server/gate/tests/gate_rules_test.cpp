// Rules of the login server that need no sockets or database: the deny list file, the slow-down
// of failed sign-ins, the expiry date, the password rule, the permission flags and the data
// version.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/password.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "server/gate/extras.h"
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

// The time at which the attempt may be checked, when a queue takes every held attempt.
uint64_t turn_of(Tlst_login_throttle& t, std::string_view address, std::string_view account, uint64_t now) {
  uint64_t turn = now;
  (void)t.admit(address, account, now, [&](uint64_t due) {
    turn = due;
    return true;
  });
  return turn;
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
      {"the account from another address is not held by these", "10.9.9.9", "bob", 80, false, 80},
      {"the next from the first address waits one more step still", "10.0.0.1", "bob", 85, false, 3050},
      {"another account from the same address is not held", "10.0.0.1", "alice", 90, false, 90},
      {"unrelated address and account pass", "10.7.7.7", "carol", 100, false, 100},
  };
  Tlst_login_throttle t(policy);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(turn_of(t, s.address, s.account, s.now), s.due);
    if (s.fail) t.failed(s.address, s.account, s.now);
  }
  // Further failures double the step up to the cap; a good password forgets the account's
  // failures from that address.
  for (int i = 0; i < 10; ++i) t.failed("10.0.0.1", "bob", 5000);
  EXPECT_EQ(t.failures("10.0.0.1", "bob"), 16u);
  EXPECT_EQ(t.failures("10.9.9.9", "bob"), 0u);
  const uint64_t due = turn_of(t, "10.0.0.1", "bob", 5000);
  EXPECT_GT(due, 5000u);
  EXPECT_LE(due, 5000u + 4 * 30000u);
  t.succeeded("10.0.0.1", "bob");
  EXPECT_EQ(t.failures("10.0.0.1", "bob"), 0u);
  EXPECT_EQ(turn_of(t, "10.0.0.1", "bob", 200000), 200000u);
  // Failures are forgotten after a quiet time.
  Tlst_login_throttle q(policy);
  for (int i = 0; i < 5; ++i) q.failed("10.0.0.2", "", 0);
  q.failed("10.0.0.2", "", policy.forget_ms + 10);
  EXPECT_EQ(q.failures("10.0.0.2", ""), 1u);
}

// The servers' road through the throttle on a clock of the test's own: an attempt is checked at
// once, or waits for its turn in a queue bounded as the delay thread is (at most `limit` waiting,
// `per_key` from one address) and is checked then, or is refused at the door. The check of a
// wrong password counts a failure, of the right one a success, as the servers count them.
class SignInRoad {
 public:
  static constexpr uint64_t kRefused = UINT64_MAX;
  explicit SignInRoad(size_t limit = kv::Tfun_delay_runner::kDefaultLimit,
                      size_t per_key = kv::Tfun_delay_runner::kDefaultPerKey)
      : limit_(limit), per_key_(per_key) {}
  // Runs the checks due by `now`, then makes the attempt: the time its answer leaves (now, or
  // its turn), or kRefused.
  uint64_t attempt(const std::string& address, const std::string& account, bool right, uint64_t now) {
    run_until(now);
    uint64_t turn = now;
    const Tlst_login_throttle::Tadmit admitted = throttle.admit(address, account, now, [&](uint64_t due) {
      if (waiting_.size() >= limit_ || of_address_[address] >= per_key_) return false;
      ++of_address_[address];
      waiting_.emplace(due, tag_attempt{address, account, right});
      turn = due;
      return true;
    });
    if (admitted == Tlst_login_throttle::Tadmit::refused) return kRefused;
    if (admitted == Tlst_login_throttle::Tadmit::now) check({address, account, right}, now);
    return turn;
  }
  void run_until(uint64_t now) {
    while (!waiting_.empty() && waiting_.begin()->first <= now) {
      auto first = waiting_.begin();
      const uint64_t due = first->first;
      const tag_attempt a = first->second;
      waiting_.erase(first);
      --of_address_[a.address];
      check(a, due);
    }
  }
  // The times at which the address's attempts were checked, in order.
  const std::vector<uint64_t>& checked(const std::string& address) { return checked_[address]; }
  size_t waiting() const { return waiting_.size(); }
  Tlst_login_throttle throttle;

 private:
  struct tag_attempt {
    std::string address, account;
    bool right;
  };
  void check(const tag_attempt& a, uint64_t at) {
    checked_[a.address].push_back(at);
    if (a.right)
      throttle.succeeded(a.address, a.account);
    else
      throttle.failed(a.address, a.account, at);
  }
  const size_t limit_, per_key_;
  std::multimap<uint64_t, tag_attempt> waiting_;
  std::map<std::string, size_t> of_address_;
  std::map<std::string, std::vector<uint64_t>> checked_;
};

// However many wrong passwords a stranger sends, and however full they keep the delay thread,
// the account's owner signing in from another address is answered within the account's longest
// delay, while the stranger's own guesses stay spaced by the delays.
TEST(GateRules, AStrangerCannotKeepAnAccountFromItsOwner) {
  const Tlst_login_throttle::tag_policy policy;
  const uint64_t longest = policy.account.max_delay_ms;
  const std::string stranger = "10.0.0.2";
  struct Row {
    const char* what;
    std::function<void(SignInRoad&, uint64_t now)> stranger;  // the stranger's attempts at ms `now`
    uint64_t until;                                           // the ms the stranger goes on to
    std::vector<uint64_t> owner_at;                           // when the owner signs in meanwhile
    std::function<void(SignInRoad&)> check;                   // more to see afterwards
  };
  std::vector<uint64_t> every_45_s;
  for (uint64_t at = 45000; at < 600000; at += 45000) every_45_s.push_back(at);
  const Row rows[] = {
      {.what = "2,000 wrong passwords from one address in 0.2 s",
       .stranger =
           [&](SignInRoad& road, uint64_t now) {
             for (int i = 0; i < 10 && now < 200; ++i) (void)road.attempt(stranger, "ben", false, now);
           },
       .until = 400,
       .owner_at = {300},
       .check = nullptr},
      {.what = "the delay thread full of wrong passwords from 64 addresses",
       .stranger =
           [](SignInRoad& road, uint64_t now) {
             for (uint64_t i = now * 20; i < now * 20 + 20 && now < 640; ++i)
               (void)road.attempt("10.1.0." + std::to_string(i / 200), "ben", false, now);
             if (now == 640) {
               EXPECT_EQ(road.waiting(), kv::Tfun_delay_runner::kDefaultLimit) << "the queue is full";
             }
           },
       .until = 700,
       .owner_at = {650},
       .check = nullptr},
      {.what = "wrong passwords from one address every 10 ms for ten minutes",
       .stranger =
           [&](SignInRoad& road, uint64_t now) {
             if (now % 10 == 0) (void)road.attempt(stranger, "ben", false, now);
           },
       .until = 600000,
       .owner_at = every_45_s,
       .check =
           [&](SignInRoad& road) {
             // Past the free failures no two of the stranger's checks come closer than the
             // first delay, and once the delay has grown, one comes per longest delay.
             const std::vector<uint64_t>& at = road.checked(stranger);
             ASSERT_GT(at.size(), 6u);
             for (size_t i = 6; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], policy.account.base_delay_ms) << i;
             const auto late = std::count_if(at.begin(), at.end(), [](uint64_t t) { return t >= 300000; });
             EXPECT_LE(static_cast<uint64_t>(late), 300000 / longest + 1) << "checks in the last five minutes";
           }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SignInRoad road;
    size_t next_owner = 0;
    for (uint64_t now = 0; now < row.until; ++now) {
      row.stranger(road, now);
      if (next_owner < row.owner_at.size() && row.owner_at[next_owner] == now) {
        ++next_owner;
        SCOPED_TRACE("the owner at " + std::to_string(now) + " ms");
        const uint64_t answered = road.attempt("10.9.9.9", "ben", true, now);
        if (answered == SignInRoad::kRefused)
          ADD_FAILURE() << "the owner's attempt was refused at the door";
        else
          EXPECT_LE(answered, now + longest) << "the owner waited past the account's longest delay";
      }
    }
    if (row.check) row.check(road);
  }
}

// Workers read the clock before they take a table's lock, so a time written by another thread can
// be later than the one the next caller holds: a sign-in recorded at 1,000 ms stays when another
// one is recorded at 999 ms, and a failure counted at 999 ms adds to the count rather than starting
// it anew. (A sign-in of the morning storm lost its list this way.)
TEST(GateRules, ATimeAnotherThreadWroteLaterCountsAsNow) {
  struct Row {
    const char* what;
    std::function<void()> run;
  };
  const Row rows[] = {
      {"a sign-in recorded while another thread held an earlier time",
       [] {
         Tlst_signins signins;
         signins.record("10.0.0.1", 7, 1000);
         signins.record("10.0.0.2", 8, 999);
         signins.record("10.0.0.1", 9, 998);
         for (uint64_t now : {998u, 999u, 1000u}) {
           std::vector<uint32_t> at_first = signins.users_at("10.0.0.1", now);
           std::sort(at_first.begin(), at_first.end());
           EXPECT_EQ(at_first, (std::vector<uint32_t>{7, 9})) << now;
           EXPECT_EQ(signins.users_at("10.0.0.2", now), std::vector<uint32_t>{8}) << now;
         }
         // The grace time still ends: counted from the latest sign-in of each user.
         signins.record("10.0.0.1", 9, 1000 + kSignInGraceMs + 1);
         EXPECT_EQ(signins.users_at("10.0.0.1", 1000 + kSignInGraceMs + 1), std::vector<uint32_t>{9});
       }},
      {"a failure counted while another thread held an earlier time",
       [] {
         Tlst_login_throttle throttle;
         for (uint64_t now = 1000; now < 1005; ++now) throttle.failed("10.0.0.1", "ben", now);
         throttle.failed("10.0.0.1", "ben", 1003);
         EXPECT_EQ(throttle.failures("10.0.0.1", "ben"), 6u);
         EXPECT_EQ(throttle.failures("10.0.0.1", ""), 6u);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.run();
  }
}

// A stranger naming ever new accounts from ever new addresses does not grow the throttle past
// its bound, and the counts it keeps are the newest.
TEST(GateRules, ThrottleStaysBoundedAgainstManyAccountsAndAddresses) {
  Tlst_login_throttle::tag_policy policy;
  policy.max_entries = 1000;
  Tlst_login_throttle t(policy);
  size_t most = 0;
  for (uint64_t i = 0; i < 100000; ++i) {
    t.failed("10." + std::to_string(i % 997) + ".0.1", "user" + std::to_string(i), i);
    most = std::max(most, t.size());
  }
  EXPECT_LE(most, policy.max_entries);
  EXPECT_EQ(t.failures("10." + std::to_string(99999 % 997) + ".0.1", "user99999"), 1u) << "the newest count stays";
}

// A full table lets counts go to make room, but a hold still running goes only after every count
// that holds nothing: a stranger whose guesses at an account are held cannot free himself by
// failing from ever new addresses, nor by naming ever new unknown accounts, until the table holds
// nothing but holds.
TEST(GateRules, ThrottleKeepsARunningHoldWhileTheTableMakesRoom) {
  struct Row {
    const char* what;
    std::function<std::pair<std::string, std::string>(int)> flood;  // the i-th failure: address, account
  };
  const Row rows[] = {
      {"failures from ever new addresses",
       [](int i) { return std::make_pair("10.1." + std::to_string(i) + ".1", std::string()); }},
      {"failures at ever new accounts from one other address",
       [](int i) { return std::make_pair(std::string("10.2.0.1"), "user" + std::to_string(i)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Tlst_login_throttle::tag_policy policy;  // accounts: 5 free, then 1000 ms doubling to 30000 ms
    policy.max_entries = 100;
    Tlst_login_throttle t(policy);
    for (uint64_t i = 0; i < 8; ++i) t.failed("10.0.0.1", "bob", i);
    const uint64_t held_until = turn_of(t, "10.0.0.1", "bob", 10);
    ASSERT_GT(held_until, 10u);
    for (int i = 0; i < 1000; ++i) {
      const auto [address, account] = row.flood(i);
      t.failed(address, account, 20);
    }
    EXPECT_LE(t.size(), policy.max_entries);
    EXPECT_GT(turn_of(t, "10.0.0.1", "bob", 30), 30u) << "the hold was let go to make room";
  }
}

// An address is held only after many failures, with a lower cap, and good sign-ins from it ease
// it: one user who mistypes behind a shared address does not hold back the others.
TEST(GateRules, ThrottleHoldsAnAddressOnlyAfterManyFailures) {
  Tlst_login_throttle::tag_policy policy;  // addresses: 20 free, then 1000 ms doubling to 5000 ms
  Tlst_login_throttle t(policy);
  // Twenty failures, each of another account: nothing is held yet.
  for (int i = 0; i < 20; ++i) {
    std::string account = "user" + std::to_string(i);
    EXPECT_EQ(turn_of(t, "10.0.0.1", account, 100), 100u);
    t.failed("10.0.0.1", account, 100);
  }
  EXPECT_EQ(turn_of(t, "10.0.0.1", "fresh", 200), 200u);
  t.failed("10.0.0.1", "another", 200);  // the 21st: the address is held for 1000 ms
  EXPECT_EQ(turn_of(t, "10.0.0.1", "fresh", 300), 1200u);
  // Steps double and stop at the address cap.
  for (int i = 0; i < 10; ++i) t.failed("10.0.0.1", "x" + std::to_string(i), 400);
  uint64_t due = turn_of(t, "10.0.0.1", "fresh2", 500);
  EXPECT_GT(due, 500u);
  EXPECT_LE(due, 400u + 5000u);
  // Good sign-ins from the address take failures off; below the free count it is not held.
  for (int i = 0; i < 3; ++i) t.succeeded("10.0.0.1", "ok" + std::to_string(i));
  EXPECT_EQ(t.failures("10.0.0.1", ""), 31u - 15u);
  EXPECT_EQ(turn_of(t, "10.0.0.1", "fresh3", 20000), 20000u);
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
