// The file cleaner over a fixture program folder with an injected clock: which files are kept,
// deleted or moved by the rules of config/filesetting.ini.
#include "server/kernel/filecleaner.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kHour = 3600;

// The system clock moved by an offset.
class ShiftedClock : public kv::Clock {
 public:
  explicit ShiftedClock(int64_t offset) : offset_(offset) {}
  uint64_t tick_ms() override {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  }
  int64_t unix_time() override {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
           offset_;
  }

 private:
  int64_t offset_;
};

struct ClockScope {
  ShiftedClock clock;
  explicit ClockScope(int64_t offset) : clock(offset) { kv::set_clock_for_test(&clock); }
  ~ClockScope() { kv::set_clock_for_test(nullptr); }
};

// A program folder with data/transfer/ holding: a.dat, sub/b.dat, .hidden/c.dat, .dotfile and a
// link to a file outside; and a destination folder for moves.
struct Fixture {
  kvtest::TempDir dir{"kvcleaner"};
  std::string root = dir.path();
  Fixture() {
    kv::make_dirs(root + "/config");
    kv::make_dirs(root + "/data/transfer/sub");
    kv::make_dirs(root + "/data/transfer/.hidden");
    kv::make_dirs(root + "/moved");
    kv::make_dirs(root + "/outside");
    for (const char* f : {"/data/transfer/a.dat", "/data/transfer/sub/b.dat", "/data/transfer/.hidden/c.dat",
                          "/data/transfer/.dotfile", "/outside/target.dat"}) {
      EXPECT_TRUE(kv::write_file_atomic(root + f, "data"));
    }
    // a link to a file and a link to a folder, both outside the transfer folder
    (void)symlink((root + "/outside/target.dat").c_str(), (root + "/data/transfer/link.dat").c_str());
    (void)symlink((root + "/outside").c_str(), (root + "/data/transfer/linkdir").c_str());
    // an old last-write time does not make a file old
    struct timespec times[2] = {{0, 0}, {0, 0}};
    utimensat(AT_FDCWD, (root + "/data/transfer/a.dat").c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  void rules(const std::string& text) { EXPECT_TRUE(kv::write_file_atomic(root + "/config/filesetting.ini", text)); }
  bool has(const std::string& rel) const {
    struct stat st {};
    return lstat((root + rel).c_str(), &st) == 0;
  }
};

TEST(FileCleaner, RulesKeepDeleteAndMove) {
  const std::string kTransferFiles[] = {"/data/transfer/a.dat", "/data/transfer/sub/b.dat", "/data/transfer/.dotfile"};
  const struct {
    const char* name;
    const char* rules;      // "" = no filesetting.ini
    int64_t age;            // seconds the clock is moved ahead of the files' creation
    const char* outcome;    // "kept", "deleted" or "moved" for the three transfer files
    bool moved_existing;    // a file of the same name already waits in the destination
  } rows[] = {
      {"7 days 23 hours old with saveday 7: kept", "[setting]\nsaveday=7\nexpdel=1\n", 7 * kDay + 23 * kHour, "kept", false},
      {"8 days old with saveday 7: deleted", "[setting]\nsaveday=7\nexpdel=1\n", 8 * kDay + kHour, "deleted", false},
      {"defaults: saveday 7 and move without a destination", "[setting]\n", 30 * kDay, "kept", false},
      {"saveday 0 handles nothing", "[setting]\nsaveday=0\nexpdel=1\n", 30 * kDay, "kept", false},
      {"expdel 2 handles nothing", "[setting]\nsaveday=1\nexpdel=2\n", 30 * kDay, "kept", false},
      {"no rules file handles nothing", "", 30 * kDay, "kept", false},
      {"expdel 0 moves to the destination prefix", "[setting]\nsaveday=1\nexpdel=0\nexpmoveto=@/moved/\n", 3 * kDay,
       "moved", false},
      {"a move never replaces a file", "[setting]\nsaveday=1\nexpdel=0\nexpmoveto=@/moved/\n", 3 * kDay, "kept", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    std::string rules = r.rules;
    for (size_t at = rules.find('@'); at != std::string::npos; at = rules.find('@')) rules.replace(at, 1, f.root);
    if (!rules.empty()) f.rules(rules);
    if (r.moved_existing) {
      for (const char* n : {"a.dat", "b.dat", ".dotfile"}) EXPECT_TRUE(kv::write_file_atomic(f.root + "/moved/" + n, "old"));
    }
    {
      ClockScope clock(r.age);
      kv::Tfun_cleanfile cleaner(f.root);
      cleaner.run();
    }
    std::string outcome = r.outcome;
    for (const std::string& file : kTransferFiles) {
      SCOPED_TRACE(file);
      EXPECT_EQ(f.has(file), outcome == "kept");
      std::string moved = "/moved/" + kv::base_name(file);
      if (!r.moved_existing) {
        EXPECT_EQ(f.has(moved), outcome == "moved");
      }
    }
    // Never touched: files in a dot-folder, links and what they point to.
    EXPECT_TRUE(f.has("/data/transfer/.hidden/c.dat"));
    EXPECT_TRUE(f.has("/data/transfer/link.dat"));
    EXPECT_TRUE(f.has("/data/transfer/linkdir"));
    EXPECT_TRUE(f.has("/outside/target.dat"));
  }
}

// The temporary folder holds packages stored for the kernel to replay, which the replay removes:
// one left for more than a day goes at the next pass, whatever the rules of the transfer folder
// say, and never through a link.
TEST(FileCleaner, TemporaryFilesGoAfterADay) {
  const struct {
    const char* name;
    const char* rules;     // "" = no filesetting.ini
    int64_t age;           // seconds the clock is moved ahead of the files' creation
    bool temp_kept;        // the two temporary files
    const char* transfer;  // "kept", "deleted" or "moved": the transfer folder's a.dat
  } rows[] = {
      {"23 hours old: kept", "[setting]\nsaveday=7\nexpdel=1\n", 23 * kHour, true, "kept"},
      {"25 hours old: removed, the transfer folder by its own rules", "[setting]\nsaveday=7\nexpdel=1\n", 25 * kHour,
       false, "kept"},
      {"no rules file: removed all the same", "", 25 * kHour, false, "kept"},
      {"saveday 0: removed all the same", "[setting]\nsaveday=0\nexpdel=1\n", 3 * kDay, false, "kept"},
      {"moves of the transfer folder: removed, not moved", "[setting]\nsaveday=1\nexpdel=0\nexpmoveto=@/moved/\n",
       3 * kDay, false, "moved"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    kv::make_dirs(f.root + "/data/temp/sub");
    EXPECT_TRUE(kv::write_file_atomic(f.root + "/data/temp/3f2a.pkg", "package"));
    EXPECT_TRUE(kv::write_file_atomic(f.root + "/data/temp/sub/77.pkg", "package"));
    (void)symlink((f.root + "/outside/target.dat").c_str(), (f.root + "/data/temp/link.pkg").c_str());
    std::string rules = r.rules;
    for (size_t at = rules.find('@'); at != std::string::npos; at = rules.find('@')) rules.replace(at, 1, f.root);
    if (!rules.empty()) f.rules(rules);
    {
      ClockScope clock(r.age);
      kv::Tfun_cleanfile cleaner(f.root);
      cleaner.run();
    }
    EXPECT_EQ(f.has("/data/temp/3f2a.pkg"), r.temp_kept);
    EXPECT_EQ(f.has("/data/temp/sub/77.pkg"), r.temp_kept);
    EXPECT_FALSE(f.has("/moved/3f2a.pkg"));
    EXPECT_TRUE(f.has("/data/temp/link.pkg"));
    EXPECT_TRUE(f.has("/outside/target.dat"));
    EXPECT_EQ(f.has("/data/transfer/a.dat"), std::string(r.transfer) == "kept");
    EXPECT_EQ(f.has("/moved/a.dat"), std::string(r.transfer) == "moved");
  }
}

TEST(FileCleaner, StartRunsAPassOnItsOwnThread) {
  Fixture f;
  f.rules("[setting]\nsaveday=1\nexpdel=1\n");
  ClockScope clock(2 * kDay);
  kv::Tfun_cleanfile cleaner(f.root);
  EXPECT_TRUE(cleaner.enabled());  // the hourly timer is armed
  EXPECT_EQ(cleaner.period(), kv::Tfun_cleanfile::kPeriodMs);
  cleaner.start();
  for (int i = 0; i < 200 && f.has("/data/transfer/a.dat"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_FALSE(f.has("/data/transfer/a.dat"));
  EXPECT_EQ(cleaner.saveday(), 1);
  EXPECT_EQ(cleaner.expdel(), 1);
}

}  // namespace
