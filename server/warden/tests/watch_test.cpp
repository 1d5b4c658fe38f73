#include "server/warden/watch.h"

#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "platform/profile.h"
#include "server/host/tests/host_test_support.h"
#include "testkit/eventually.h"

namespace {
using namespace kvtest;

TEST(WardenCommandLine, SplitsLikeACommandLine) {
  struct Row {
    const char* line;
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {"", {}},
      {"-kvwarden", {"-kvwarden"}},
      {"-kvwarden ", {"-kvwarden"}},
      {"  a\tb  c ", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"x\"y z\"w", {"xy zw"}},
      {"\"\"", {""}},
      {"\"say \\\"hi\\\"\"", {"say \"hi\""}},
      {"\"a \"\"q\"\" b\"", {"a \"q\" b"}},
  };
  for (const Row& r : rows) EXPECT_EQ(kv::split_command_line(r.line), r.args) << r.line;
}

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("kvhost");
    ASSERT_FALSE(root_.empty());
    ASSERT_TRUE(copy_file(KV_TEST_SLEEPER, root_ + "/bin/sleeper"));
    ini_ = root_ + "/config/kvwarden.ini";
    kv::make_dirs(root_ + "/config");
  }
  void TearDown() override { remove_tree(root_); }

  struct Entry {
    const char* section;
    const char* enabled;  // nullptr: key absent
    const char* state;
    const char* exename;
    bool expect_listed;
    bool expect_running;
  };

  void write_entries(const std::vector<Entry>& entries) {
    kv::profile_write_int(ini_, "server", "count", static_cast<long long>(entries.size()));
    int i = 1;
    for (const Entry& e : entries) {
      std::string key = "svr" + std::to_string(i++);
      kv::profile_write_string(ini_, "server", key.c_str(), e.section);
      if (e.enabled) kv::profile_write_string(ini_, e.section, "enabled", e.enabled);
      kv::profile_write_string(ini_, e.section, "state", e.state);
      kv::profile_write_string(ini_, e.section, "exename", e.exename);
      kv::profile_write_string(ini_, e.section, "param", pid_file(e.section).c_str());
      kv::profile_write_string(ini_, e.section, "protect", "1");
    }
  }
  std::string pid_file(const std::string& section) { return root_ + "/" + section + ".pids"; }

  std::string root_, ini_;
};

// Which entries of the watch list are started: enabled exactly 1 and state exactly "run".
TEST_F(WatchTest, LoadStartsEnabledRunningEntriesOnly) {
  std::string long_name(600, 'x');
  const std::vector<Entry> rows = {
      {"plain", "1", "run", "bin/sleeper", true, true},
      {"capital", "1", "Run", "bin/sleeper", false, false},
      {"disabled", "0", "run", "bin/sleeper", false, false},
      {"noenable", nullptr, "run", "bin/sleeper", false, false},
      {"enabled2", "2", "run", "bin/sleeper", false, false},
      {"stopped", "1", "stop", "bin/sleeper", false, false},
      {"toolong", "1", "run", long_name.c_str(), false, false},
      {"missing", "1", "run", "bin/none", true, false},
      {"blanks", "1", " run ", "bin/sleeper", true, true},  // profile values are trimmed
  };
  write_entries(rows);
  kv::Tlst_watch watch(ini_, root_);
  watch.load();
  for (const Entry& e : rows) {
    SCOPED_TRACE(e.section);
    kv::Tfun_process* p = watch.find(e.section);
    EXPECT_EQ(p != nullptr, e.expect_listed);
    if (e.expect_running) {
      EXPECT_TRUE(kvtest::eventually([&] { return read_lines(pid_file(e.section)).size() == 1; }, 10000));
    } else if (p) {
      EXPECT_TRUE(kvtest::eventually([&] { return !p->is_running() || p->starts() == 0; }, 10000));
      EXPECT_EQ(p->pid(), 0);
    }
  }
  std::vector<pid_t> pids;
  for (const Entry& e : rows) {
    for (const std::string& l : read_lines(pid_file(e.section))) pids.push_back(std::stoi(l));
  }
  EXPECT_EQ(pids.size(), 2u);
  watch.stop_all();
  EXPECT_EQ(watch.size(), 0u);
  for (pid_t p : pids) EXPECT_FALSE(process_alive(p)) << p;
  for (const Entry& e : rows) {
    if (!e.expect_running) {
      EXPECT_FALSE(kv::file_exists(pid_file(e.section))) << e.section;
    }
  }
}

// Kill by name ends a program of that name only when its folder holds korvu.txt.
TEST_F(WatchTest, KillByNameNeedsTheMarkerFile) {
  struct Row {
    const char* folder;
    bool marker;
    bool expect_ended;
  };
  const Row rows[] = {{"marked", true, true}, {"plain", false, false}};
  std::vector<pid_t> pids;
  for (const Row& r : rows) {
    std::string dir = root_ + "/" + r.folder;
    ASSERT_TRUE(copy_file(KV_TEST_SLEEPER, dir + "/kvwardentestprog"));
    if (r.marker) {
      ASSERT_TRUE(kv::write_file_atomic(dir + "/korvu.txt", ""));
    }
    pid_t pid = spawn({dir + "/kvwardentestprog", dir + "/pids"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(kvtest::eventually([&] { return read_lines(dir + "/pids").size() == 1; }, 10000));
    pids.push_back(pid);
  }
  EXPECT_EQ(kv::kill_by_name("kvwardentestprog"), 1);
  for (size_t i = 0; i < pids.size(); ++i) {
    SCOPED_TRACE(rows[i].folder);
    int status = 0;
    if (rows[i].expect_ended) {
      EXPECT_TRUE(wait_exit(pids[i], 15000, status));
      EXPECT_TRUE(WIFEXITED(status));
    } else {
      EXPECT_EQ(::waitpid(pids[i], &status, WNOHANG), 0);
      ::kill(pids[i], SIGKILL);
      ::waitpid(pids[i], &status, 0);
    }
  }
}

// A protected program that ends at once (a host whose library is missing exits 1 at its start) is
// started again only after a pause that doubles up to 30 s; one that ran for a while is started
// again at once, and its next quick end begins the pauses anew. The clock and the pause are the
// entry's seam: the test's clock lets each run last what the table says, and the pause returns at
// once after noting how long it would have waited.
TEST_F(WatchTest, QuickEndsAreStartedAgainAfterAGrowingPause) {
  ASSERT_TRUE(copy_file("/bin/false", root_ + "/bin/quitter"));
  // How long each run lasts (ms of the test's clock), and the pause after it (0: none).
  const struct {
    uint64_t runs_ms;
    unsigned pause_ms;
  } rows[] = {
      {0, 1000},  {500, 2000}, {0, 4000},  {0, 8000}, {0, 16000},
      {0, 30000}, {0, 30000},  {60000, 0}, {0, 1000}, {9999, 2000},
  };
  std::mutex m;
  uint64_t now = 0;
  size_t reads = 0;
  std::vector<std::pair<unsigned, unsigned>> pauses;  // (starts so far, ms)
  const size_t expected_pauses = 9;
  kv::Tfun_process p("quick", root_ + "/bin/quitter", "", true, "");
  kv::tag_restart_timing timing;
  timing.now_ms = [&] {
    std::lock_guard<std::mutex> l(m);
    // Two reads a run: at its start and at its end.
    const size_t run = reads / 2;
    if (reads++ % 2 == 1 && run < std::size(rows)) now += rows[run].runs_ms;
    return now;
  };
  timing.pause = [&](unsigned ms) {
    std::lock_guard<std::mutex> l(m);
    pauses.emplace_back(p.starts(), ms);
    now += ms;
    return pauses.size() < expected_pauses;
  };
  p.set_restart_timing(timing);
  p.start();
  ASSERT_TRUE(kvtest::eventually([&] {
    std::lock_guard<std::mutex> l(m);
    return pauses.size() == expected_pauses;
  }));
  std::vector<std::pair<unsigned, unsigned>> expected;
  for (unsigned i = 0; i < std::size(rows); ++i)
    if (rows[i].pause_ms) expected.emplace_back(i + 1, rows[i].pause_ms);
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(pauses, expected);
  EXPECT_EQ(p.starts(), std::size(rows));
}

}  // namespace
