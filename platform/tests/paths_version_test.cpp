// Program folder, path helpers, GUID text and the version stamp read back from built files.
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "platform/guid.h"
#include "platform/paths.h"
#include "platform/tests/test_support.h"
#include "platform/version.h"

namespace kv {
namespace {

// Runs tables of paths, names and stamped files through the platform helpers and compares the
// answers with literal results; cases that write files do so in a TempDir. The empty module name
// yields the fallback folder that cwd() returns, and the table rows with a relative or empty
// module expect that same folder. The tests of the running program start from module_path()
// instead.
std::string cwd() { return program_folder_of(""); }

struct FolderRow {
  const char* module;
  std::string expected;
};

// The file name goes first, then one last folder named exactly bin: /opt/korvu/bin/bin/x becomes
// /opt/korvu/bin/bin and then /opt/korvu/bin. /srv/binary stays, since the whole name must match.
TEST(PlatformPaths, ProgramFolderTable) {
  const FolderRow rows[] = {
      {"/srv/korvuhost", "/srv"},
      {"/srv/bin/korvuhost", "/srv"},
      {"/srv/bin/libkvcore.so", "/srv"},
      {"/opt/korvu/bin/bin/x", "/opt/korvu/bin"},
      {"/srv/binary/x", "/srv/binary"},
      {"/korvuhost", "/"},
      {"/bin/korvuhost", "/"},
      {"korvuhost", cwd()},
      {"bin/korvuhost", cwd()},
      {"", cwd()},
  };
  ASSERT_FALSE(cwd().empty());
  for (const FolderRow& r : rows) {
    SCOPED_TRACE(r.module);
    EXPECT_EQ(program_folder_of(r.module), r.expected);
  }
}

TEST(PlatformPaths, ProgramFolderOfTheRunningProgram) {
  // Tests live in <build>/tests, so their program folder is <build>/tests.
  std::string self = module_path();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(program_folder(), dir_name(self));
  // The override stays in force until an empty string clears it, so the second call below is
  // needed to keep later tests in this process on the real folder.
  set_program_folder_for_test("/tmp/korvu-override");
  EXPECT_EQ(program_folder(), "/tmp/korvu-override");
  set_program_folder_for_test("");
  EXPECT_EQ(program_folder(), dir_name(self));
}

struct JoinRow {
  const char* folder;
  const char* relative;
  const char* expected;
};

// Backslashes become slashes and exactly one separator stands at the joint. A relative part with a
// leading separator still lands under the folder, and an empty one adds no trailing slash.
const JoinRow kJoinRows[] = {
    {"/srv", "\\config\\svrconfig.ini", "/srv/config/svrconfig.ini"},
    {"/srv/", "config/svrconfig.ini", "/srv/config/svrconfig.ini"},
    {"/srv", "\\bin\\kvweb.dll", "/srv/bin/kvweb.dll"},
    {"/", "config", "/config"},
    {"/srv", "", "/srv"},
};

TEST(PlatformPaths, JoinTable) {
  for (const JoinRow& r : kJoinRows) {
    SCOPED_TRACE(r.relative);
    EXPECT_EQ(join_path(r.folder, r.relative), r.expected);
  }
}

TEST(PlatformPaths, NamesAndPlainNames) {
  EXPECT_EQ(base_name("/a/b/c.txt"), "c.txt");
  EXPECT_EQ(base_name("a\\b.txt"), "b.txt");
  EXPECT_EQ(dir_name("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(dir_name("/c.txt"), "/");
  EXPECT_EQ(dir_name("c.txt"), "");
  struct {
    const char* name;
    bool plain;
  } rows[] = {{"a.txt", true}, {"", false}, {".", false}, {"..", false}, {"../x", false},
              {"a/b", false},  {"a\\b", false}, {"..a", true}, {"/etc", false}};
  // Only the whole names "." and ".." are refused, so "..a" passes; either kind of slash
  // disqualifies a name.
  for (auto& r : rows) EXPECT_EQ(is_plain_file_name(r.name), r.plain) << r.name;
  // The explicit length keeps the NUL inside the view; built from the bare literal it would end at
  // "a", which is a plain name.
  EXPECT_FALSE(is_plain_file_name(std::string_view("a\0b", 3)));
}

TEST(PlatformPaths, FilesAndFolders) {
  test::TempDir dir;
  std::string deep = dir.file("a/b/c");
  EXPECT_TRUE(make_dirs(deep));
  EXPECT_TRUE(dir_exists(deep));
  EXPECT_FALSE(file_exists(deep));
  std::string f = dir.write("a/b/c/data.bin", std::string("x\0y", 3));
  EXPECT_TRUE(file_exists(f));
  std::string back;
  EXPECT_TRUE(read_file(f, back));
  EXPECT_EQ(back, std::string("x\0y", 3));
  // The third argument caps the bytes read, and the old content of back is replaced, not extended.
  EXPECT_TRUE(read_file(f, back, 2));
  EXPECT_EQ(back, std::string("x\0", 2));
  EXPECT_FALSE(read_file(dir.file("missing"), back));
  EXPECT_FALSE(write_file_atomic(dir.file("no/folder/f"), "x"));
}

TEST(PlatformGuid, TextShapeAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string g = make_guid_text();
    ASSERT_EQ(g.size(), 36u);
    for (size_t k = 0; k < g.size(); ++k) {
      // 32 hex digits in groups of 8-4-4-4-12 put the hyphens at these indexes and make 36
      // characters.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(g[k], '-');
      } else {
        EXPECT_TRUE((g[k] >= '0' && g[k] <= '9') || (g[k] >= 'A' && g[k] <= 'F')) << g;
      }
    }
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(PlatformVersion, StampReadBackFromBuiltFiles) {
  const char* build = std::getenv("KORVU_BUILD_DIR");
  // Stops the test here, because join_path below needs a real string.
  ASSERT_NE(build, nullptr);
  struct {
    std::string file;
  } rows[] = {{module_path()}, {join_path(build, "tests/libkvversionprobe.so")}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.file);
    std::string v;
    ASSERT_TRUE(read_file_version(r.file, v));
    EXPECT_EQ(v, build_version());
  }
  // The version has four numbers.
  std::string v = build_version();
  EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 3);
}

TEST(PlatformVersion, FilesWithoutAStamp) {
  // The marker is put together at run time so that this program does not carry a stamp of its own.
  const std::string m = std::string("\x01KORVU") + "-VERSION=";
  // A rejected stamp must not end the search, as the last row shows. The literal "\x01" "cd" is
  // split because a hex escape would otherwise take c and d as further digits.
  struct {
    const char* name;
    std::string data;
    bool ok;
    const char* version;
  } rows[] = {
      {"no stamp", "no stamp here", false, ""},
      {"stamp without its end", "ab" + m + "1.2", false, ""},
      {"stamp with a text", m + "abc\x01", false, ""},
      {"empty stamp", m + "\x01", false, ""},
      {"well-formed", "ab" + m + "9.8.7.6\x01" "cd", true, "9.8.7.6"},
      {"bad one, then a good one", m + "x\x01" + m + "1.0.0.2\x01", true, "1.0.0.2"},
  };
  test::TempDir dir;
  std::string v = "unchanged";
  EXPECT_FALSE(read_file_version(dir.file("missing.so"), v));
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Preset so that a failed read can be seen to leave the output alone.
    std::string got = "unchanged";
    EXPECT_EQ(read_file_version(dir.write("f.bin", r.data), got), r.ok);
    EXPECT_EQ(got, r.ok ? r.version : "unchanged");
  }
}

}  // namespace
}  // namespace kv
