/*
 * Runs the built host programs as child processes in temporary install trees and judges them from
 * outside: by exit status, calls.txt, captured output and the files in crash/. The fixture gives
 * each test a fresh root. lay_host fills a tree with the host, the test server library under the
 * name that host needs, and the crash library; the missing-library test copies the host alone.
 * Children are reaped through wait_exit, which kills one that outlives its limit.
 */
#include <gtest/gtest.h>

#include "server/host/tests/host_tree.h"

namespace {
using namespace kvtest;

struct HostRow {
  const char* host;
  const char* library;
  const char* start;
  const char* stop;
};

// One test library exports all five pairs of entries, so the entry name it records is what shows
// that a host called its own pair.
const HostRow kHosts[] = {
    {"korvuhost", "kvcore", "kvcoreStart", "kvcoreStop"},
    {"kvlinkhost", "kvlink", "kvlinkStart", "kvlinkStop"},
    {"kvgatehost", "kvgate", "kvgateStart", "kvgateStop"},
    {"kvdrivehost", "kvdrive", "kvdriveStart", "kvdriveStop"},
    {"kvwebsvchost", "kvwebsvc", "kvwebsvcStart", "kvwebsvcStop"},
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("kvhost");
    // An empty root would turn the paths below into "/bin/korvuhost" and the like; a fatal failure
    // here keeps the test body from running.
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { remove_tree(root_); }
  std::string root_;
};

// Started with "-kvwarden", each host calls its library's start entry with its own path, and its
// stop entry when SIGTERM arrives.
TEST_F(HostTest, RunsItsLibraryUntilSigterm) {
  for (const HostRow& row : kHosts) {
    SCOPED_TRACE(row.host);
    std::string dir = root_ + "/" + row.host;
    ASSERT_TRUE(lay_host(dir, row.host, row.library));
    std::string program = dir + "/bin/" + row.host;
    pid_t pid = spawn({program, "-kvwarden"}, dir + "/out.txt");
    ASSERT_GT(pid, 0);
    std::string calls = dir + "/calls.txt";
    // The pid in the line proves that the library ran inside the spawned process itself, for
    // example "start kvcoreStart <dir>/bin/korvuhost 4242".
    std::string expect = std::string("start ") + row.start + " " + program + " " + std::to_string(pid);
    // SIGTERM is sent only after the start entry has left its line, or the wait has run out. The
    // check is not fatal, so a host that never started is still signalled and reaped.
    bool started = kvtest::eventually([&] { return !read_lines(calls).empty(); }, 20000);
    EXPECT_TRUE(started);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(wait_exit(pid, 20000, status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<std::string> lines = read_lines(calls);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], expect);
    EXPECT_EQ(lines[1], std::string("stop ") + row.stop + " " + std::to_string(pid));
    // No crash, no dump.
    EXPECT_TRUE(files_in(dir + "/crash").empty());
  }
}

// Any command line other than the single word "-kvwarden" ends the host at once, with exit code
// 0 and nothing loaded.
TEST_F(HostTest, OtherCommandLinesExitAtOnce) {
  ASSERT_TRUE(lay_host(root_, "korvuhost", "kvcore"));
  std::string program = root_ + "/bin/korvuhost";
  const std::vector<std::string> rows[] = {
      {},
      {"-kvwarden "},
      {"-KVWARDEN"},
      {" -kvwarden"},
      {"kvwarden"},
      {program, "-kvwarden"},
      {"-kvwarden", "-kvwarden"},
      {"-kvwarden", ""},
      {""},
  };
  for (const std::vector<std::string>& args : rows) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(testing::PrintToString(args));
    pid_t pid = spawn(argv);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(wait_exit(pid, 20000, status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The start entry would create calls.txt. All rows share this root, so a file left by one row
    // fails the later ones too.
    EXPECT_FALSE(kv::file_exists(root_ + "/calls.txt"));
  }
}

// A host whose server library is missing says so and ends with exit code 1.
TEST_F(HostTest, MissingLibraryEndsTheHost) {
  ASSERT_TRUE(copy_file(build_bin("kvlinkhost"), root_ + "/bin/kvlinkhost"));
  pid_t pid = spawn({root_ + "/bin/kvlinkhost", "-kvwarden"}, root_ + "/out.txt");
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_TRUE(wait_exit(pid, 20000, status));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string out;
  kv::read_file(root_ + "/out.txt", out);
  EXPECT_NE(out.find("libkvlink.so"), std::string::npos) << out;
}

// A fault inside the hosted library leaves exactly one dump in crash/ named
// <version>__<program>__<date>__<time>.dmp.
TEST_F(HostTest, FaultLeavesOneDump) {
  ASSERT_TRUE(lay_host(root_, "korvuhost", "kvcore"));
  // The library's start entry deletes this marker before it faults, so a further start in the same
  // tree would run normally.
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/crash_once", "1"));
  pid_t pid = spawn({root_ + "/bin/korvuhost", "-kvwarden"}, root_ + "/out.txt");
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_TRUE(wait_exit(pid, 30000, status));
  // Death by a signal and a non-zero exit code both pass; only a normal exit with 0 fails.
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> dumps = files_in(root_ + "/crash");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].rfind(".dmp"), dumps[0].size() - 4);
  EXPECT_NE(dumps[0].find("__korvuhost__"), std::string::npos) << dumps[0];
}

}  // namespace
