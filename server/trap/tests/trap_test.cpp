// The crash library: a child process that faults in a loaded library leaves exactly one dump file
// named "<version>__<program>__<date>__<time>.dmp" in <folder>/crash; an uncaught C++ exception
// leaves none. Also the filter chain of kvtrapInitialize / kvtrapUninitialize and the helpers.
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/binder.h"
#include "platform/codepage.h"
#include "platform/version.h"
#include "server/trap/kvpack/kvpack.h"
#include "server/trap/kvrun/kvrun.h"
#include "server/trap/kvtrap.h"
#include "testkit/temp_dir.h"

namespace {

// Checks the crash library partly from outside, because a real crash ends the process it happens
// in. run_child forks and executes a small program that faults in a chosen way, and the first test
// judges its wait status and the files it left in a fresh folder. The second test loads the
// libraries into the test process itself and steps through the filter chain, folder creation,
// version reading and unzipping, none of which needs a crash. Both find the built files through
// KORVU_BUILD_DIR.
std::string build_dir() {
  const char* b = std::getenv("KORVU_BUILD_DIR");
  return b ? b : "";
}

// A folder that cannot be opened gives an empty list. The uncaught exception row relies on this:
// crash_filter declines before it creates "crash", so there is no folder to read.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

std::string temp_dir() { return kvtest::make_temp_dir("kvtrap_test"); }

// Runs the child; the wait status.
int run_child(const std::string& folder, int kind) {
  const std::string exe = build_dir() + "/tests/trap_crash_child";
  pid_t pid = ::fork();
  // The sanitizer options are set before the exec, so that a sanitized child leaves these signals
  // to the crash library. If the exec fails, status 127 is a normal exit and fails the WIFSIGNALED
  // check.
  if (pid == 0) {
    ::setenv("ASAN_OPTIONS",
             "handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0:"
             "allow_user_segv_handler=1:disable_coredump=1",
             1);
    ::setenv("UBSAN_OPTIONS", "handle_segv=0:handle_abort=0", 1);
    std::string k = std::to_string(kind);
    std::string b = build_dir();
    ::execl(exe.c_str(), exe.c_str(), folder.c_str(), b.c_str(), k.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  for (int i = 0; i < 300; ++i) {  // at most 30 s
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    ::usleep(100000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // Not a real wait status: WIFSIGNALED(-1) is false, so a child killed here for hanging fails the
  // test instead of passing as a crash.
  return -1;
}

struct CrashRow {
  const char* name;
  int kind;
  int signal;        // the signal that ends the child
  int dumps;         // dump files left
  const char* words; // text the dump holds
};

TEST(CrashCapture, ChildLeavesOneDumpPerCrash) {
  const CrashRow rows[] = {
      {"access violation", 0, SIGSEGV, 1, "exception: ACCESS_VIOLATION"},
      {"abort", 1, SIGABRT, 1, "signal: 6 SIGABRT"},
      {"uncaught C++ exception", 2, SIGABRT, 0, ""},
  };
  // Date and time are unpadded: 2025-3-7 has 6 digits and 2025-12-31 has 8, while the time runs
  // from 3 digits (952 for 09:05:02) to 6.
  const std::regex name_rule(std::string(kv::build_version()) + R"(__trap_crash_child__\d{6,8}__\d{3,6}\.dmp)");
  for (const auto& r : rows) {
    // Each row gets its own folder, so the count below sees only what this crash left.
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    int status = run_child(dir, r.kind);
    // Writing a dump must not swallow the signal: on_signal raises it again, and that has to end
    // the child.
    ASSERT_TRUE(WIFSIGNALED(status)) << r.name << " status " << status;
    EXPECT_EQ(WTERMSIG(status), r.signal) << r.name;
    std::vector<std::string> dumps = files_in(dir + "/crash");
    ASSERT_EQ(static_cast<int>(dumps.size()), r.dumps) << r.name;
    if (r.dumps == 1) {
      EXPECT_TRUE(std::regex_match(dumps[0], name_rule)) << dumps[0];
      std::ifstream f(dir + "/crash/" + dumps[0]);
      std::stringstream s;
      s << f.rdbuf();
      const std::string text = s.str();
      // "rip" is printed by the x86_64 branch of write_registers only. The name of the fault
      // library appears through the memory map, since the child has it loaded when it faults.
      for (const char* w : {r.words, "fault address: 0x", "registers:", "rip = 0x", "stack:", "memory map:",
                            "libtrap_fault.so", "program: "}) {
        EXPECT_NE(text.find(w), std::string::npos) << r.name << ": " << w;
      }
    }
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(::system(cmd.c_str()), 0);
  }
}

TEST(CrashCapture, FilterChainAndHelpers) {
  kv::Library trap;
  void* e[5];
  ASSERT_TRUE(trap.bind(build_dir() + "/bin/libkvtrap.so", kKvtrapNames, e, 5)) << trap.error();
  auto init_crash = reinterpret_cast<PfnKvInitCrash>(e[0]);
  auto initialize = reinterpret_cast<PfnKvtrapInitialize>(e[2]);
  auto uninitialize = reinterpret_cast<PfnKvtrapUninitialize>(e[3]);
  auto restart = reinterpret_cast<PfnKvtrapRestartInstance>(e[4]);
  // Without kvpack there is no InitZip: 0.
  EXPECT_EQ(init_crash(nullptr, nullptr), 0);
  const std::string dir = temp_dir();
  const std::u16string w = kv::utf8_to_utf16(dir);
  struct Row {
    const char* step;
    int call;            // 0 initialize, 1 uninitialize
    bool result_null;
  };
  // No filter before: the first set returns null, and taking it away then does nothing.
  const Row rows[] = {{"first set", 0, true}, {"nothing kept", 1, true}, {"second set", 0, false},
                      {"put back", 1, false}, {"nothing kept again", 1, true}};
  // The rows depend on their order, as the library keeps state between them. The first initialize
  // replaces null, so uninitialize has nothing to put back and crash_filter stays. The second
  // initialize therefore returns crash_filter; the next uninitialize returns it too and clears the
  // kept one, so the last gives null.
  for (const auto& r : rows) {
    KvCrashFilter f = r.call == 0 ? initialize(0, w.c_str(), u"app") : uninitialize();
    EXPECT_EQ(f == nullptr, r.result_null) << r.step;
  }
  // "trap_test" has 9 letters, so its first occurrence must be at the very end of the path.
  EXPECT_EQ(kv::utf16_to_utf8(restart()).find("trap_test"), kv::utf16_to_utf8(restart()).size() - 9);

  // The helpers: kvrun makes folders and reads version stamps; kvpack refuses escaping entries.
  kv::Library run;
  void* re[16];
  ASSERT_TRUE(run.bind(build_dir() + "/bin/libkvrun.so", kKvrunNames, re, 16)) << run.error();
  auto mkdir_entry = reinterpret_cast<PfnKvrunCreateDirectory>(re[1]);
  auto version_entry = reinterpret_cast<PfnKvrunGetFileVersionString>(re[5]);
  const std::u16string deep = kv::utf8_to_utf16(dir + "/a/b/c");
  EXPECT_EQ(mkdir_entry(deep.c_str(), 1), 1);
  char16_t version[64];
  const std::u16string self = kv::utf8_to_utf16(build_dir() + "/bin/libkvtrap.so");
  ASSERT_EQ(version_entry(self.c_str(), version, 64), 1);
  EXPECT_EQ(kv::utf16_to_utf8(version), kv::build_version());
  const std::u16string none = kv::utf8_to_utf16(dir + "/absent");
  EXPECT_EQ(version_entry(none.c_str(), version, 64), 0);

  kv::Library pack;
  void* pe[5];
  ASSERT_TRUE(pack.bind(build_dir() + "/bin/libkvpack.so", kKvpackNames, pe, 5)) << pack.error();
  auto unzip = reinterpret_cast<PfnUnZipFileToDirectory>(pe[4]);
  struct ZipRow {
    const char* entry;
    int result;
  };
  // Entries unpack under dir/out, so "../escape.txt" would land in dir, where the check after the
  // loop looks for it. "a/../../b.txt" starts inside the folder but ends one level above it.
  const ZipRow zrows[] = {{"ok/file.txt", 1}, {"../escape.txt", 0}, {"/abs.txt", 0}, {"a/../../b.txt", 0}};
  for (const auto& z : zrows) {
    const std::string zip = dir + "/t.zip";
    ::unlink(zip.c_str());
    std::string cmd = "cd '" + dir + "' && python3 -c \"import zipfile; z=zipfile.ZipFile('t.zip','w'); "
                      "z.writestr('" + std::string(z.entry) + "', 'data'); z.close()\"";
    ASSERT_EQ(::system(cmd.c_str()), 0);
    const std::u16string zw = kv::utf8_to_utf16(zip);
    const std::u16string out = kv::utf8_to_utf16(dir + "/out");
    EXPECT_EQ(unzip(zw.c_str(), out.c_str()), z.result) << z.entry;
  }
  EXPECT_FALSE(std::ifstream(dir + "/escape.txt").good());
  EXPECT_TRUE(std::ifstream(dir + "/out/ok/file.txt").good());
  std::string cmd = "rm -rf '" + dir + "'";
  ASSERT_EQ(::system(cmd.c_str()), 0);
}

}  // namespace
