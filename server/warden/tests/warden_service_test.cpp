// The guard run as a service on the file back-end, driven through its console switches.
#include <gtest/gtest.h>

#include "platform/profile.h"
#include "platform/service.h"
#include "server/host/tests/host_tree.h"

namespace {
using namespace kvtest;

// What the switches that act on an existing service print first, whether or not the service is
// found. Install prints its result without it.
const std::string kOpen = "Opening SCM ......... Opening Service ..... ";

// Lays out a small installation in a temporary folder and points KORVU_SERVICE_ROOT at it. The
// guard runs as a child process and inherits the variable, so its services and the ones the test
// looks up through the file back-end live in the same folder.
class WardenServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("kvhost");
    ASSERT_FALSE(root_.empty());
    ASSERT_TRUE(copy_file(build_bin("kvwarden"), root_ + "/bin/kvwarden"));
    ASSERT_TRUE(copy_file(KV_TEST_SLEEPER, root_ + "/bin/sleeper"));
    kv::make_dirs(root_ + "/config");
    // The file is not created here; a test that needs watched programs fills it through add_entry
    // before it starts the guard.
    ini_ = root_ + "/config/kvwarden.ini";
    ::setenv("KORVU_SERVICE_ROOT", (root_ + "/services").c_str(), 1);
  }
  void TearDown() override {
    // Whatever a failed test left running is stopped here.
    auto m = kv::make_file_service_manager(root_ + "/services");
    // This has to come before remove_tree: the manager finds the services in that folder, and a
    // program still running would outlive its files.
    for (const std::string& name : files_in(root_ + "/services")) m->uninstall(name);
    ::unsetenv("KORVU_SERVICE_ROOT");
    remove_tree(root_);
  }

  // Runs the guard with one switch and returns what it printed. The exit code is expected to be 0
  // even where the text reports a failure, so tests judge by the text. The checks are EXPECT
  // because gtest's ASSERT cannot be used in a function that returns a value.
  std::string warden(const std::vector<std::string>& args) {
    std::vector<std::string> argv{root_ + "/bin/kvwarden"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int code = -1;
    EXPECT_TRUE(kv::run_program(argv, &out, {}, 120000, code));
    EXPECT_EQ(code, 0);
    return out;
  }

  void add_entry(int index, const std::string& section, const std::string& exename, const std::string& param,
                 const char* protect, const char* state) {
    // The count is overwritten with the index, so entries must be added as 1, 2, 3 without gaps. A
    // lower index added last would shorten the list.
    kv::profile_write_int(ini_, "server", "count", index);
    kv::profile_write_string(ini_, "server", ("svr" + std::to_string(index)).c_str(), section.c_str());
    kv::profile_write_string(ini_, section.c_str(), "enabled", "1");
    kv::profile_write_string(ini_, section.c_str(), "exename", exename.c_str());
    kv::profile_write_string(ini_, section.c_str(), "param", param.c_str());
    kv::profile_write_string(ini_, section.c_str(), "protect", protect);
    kv::profile_write_string(ini_, section.c_str(), "state", state);
  }
  std::string pids(const std::string& section) { return root_ + "/" + section + ".pids"; }
  pid_t last_pid(const std::string& section) {
    std::vector<std::string> lines = read_lines(pids(section));
    // The sleeper appends a line per run, so the last one is the newest run; 0 means that none has
    // written its pid yet.
    return lines.empty() ? 0 : std::stoi(lines.back());
  }

  std::string root_, ini_;
};

// Every switch prints its texts, in a sequence of rows run in order.
TEST_F(WardenServiceTest, SwitchesPrintTheirTexts) {
  // The same three lines come out whether or not the service runs; the result follows after them.
  const std::string changes = " 0  change param Service .... \n1  change param Service .... \nchange param Service .... \n";
  struct Row {
    std::vector<std::string> args;
    std::string out;
  };
  // Each row builds on the ones before. The first two find no service because nothing is installed
  // yet, and -param fails while the service is stopped but succeeds once it runs. The second -stop
  // prints the same as the first, so the text does not tell whether anything was stopped.
  const Row rows[] = {
      {{"-start"}, kOpen + "no Exists !\n"},
      {{"-stop"}, kOpen + "no Exists !\n"},
      {{"-install"}, "Success !\nWrite Registry Success !\n"},
      {{"-install"}, "already Exists !\n"},
      {{"-continue"}, kOpen + "Stopping Service .... Pending ... Failure !\n"},
      {{"-param"}, kOpen + changes + "ParamChange Failure 3 !\n"},
      {{"-start"}, kOpen + "Pending ... Success !\n"},
      {{"-start"}, kOpen + "already Running !\n"},
      {{"-pause"}, kOpen + "Stopping Service .... Pending ... Failure !\n"},
      {{"-continue"}, kOpen + "Stopping Service .... already Runned !\n"},
      {{"-param"}, kOpen + changes + "ParamChange Success !\n"},
      {{"-stop"}, kOpen},
      {{"-stop"}, kOpen},
      {{"-start"}, kOpen + "Pending ... Success !\n"},
      {{"-uninstall"}, kOpen + "Success !\n"},
      {{"-uninstall"}, kOpen + "no Exists !\n"},
      {{"-other"}, ""},
      {{}, ""},
      {{"-install", "Guard_Two"}, "Success !\nWrite Registry Success !\n"},
      {{"-install", "Guard_Three", "Guard_Two"}, "Success !\nWrite Registry Success !\n"},
      {{"-install", "bad/name"}, "Failure !\n"},
      {{"-start", "Guard_Three", "x"}, kOpen + "Pending ... Success !\n"},
      {{"-uninstall", "Guard_Three", "x"}, kOpen + "Success !\n"},
      {{"-uninstall", "Guard_Two"}, kOpen + "Success !\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    EXPECT_EQ(warden(r.args), r.out);
    // A third argument to -install is the dependency, so Guard_Three must be recorded with
    // Guard_Two. In the -start and -uninstall rows the extra "x" changes nothing.
    if (r.args.size() == 3 && r.args[0] == "-install") {
      std::string reg = root_ + "/services/" + r.args[1] + "/service.ini";
      EXPECT_EQ(kv::profile_get_string(reg, "service", "dependency"), r.args[2]);
    }
    // The first letter tells "Success" from "Failure", which leaves out the refused "bad/name",
    // for which no service.ini is expected.
    if (r.args.size() == 2 && r.args[0] == "-install" && r.out[0] == 'S') {
      std::string reg = root_ + "/services/" + r.args[1] + "/service.ini";
      EXPECT_EQ(kv::profile_get_string(reg, "service", "dependency"), "");
    }
  }
}

// Protected programs come back after SIGKILL, unprotected ones stay ended, a parameter change
// starts and stops entries, and the stop ends every program.
TEST_F(WardenServiceTest, GuardsItsPrograms) {
  add_entry(1, "prot", "bin/sleeper", pids("prot"), "1", "run");
  add_entry(2, "unprot", "bin/sleeper", pids("unprot"), "0", "run");
  // The state is compared with its case, so "Run" does not count as "run" and this entry stays
  // down throughout the test.
  add_entry(3, "capital", "bin/sleeper", pids("capital"), "1", "Run");
  add_entry(4, "later", "bin/sleeper", pids("later"), "1", "stop");
  ASSERT_EQ(warden({"-install"}), "Success !\nWrite Registry Success !\n");
  ASSERT_EQ(warden({"-start"}), kOpen + "Pending ... Success !\n");
  ASSERT_TRUE(kvtest::eventually([&] { return last_pid("prot") && last_pid("unprot"); }, 20000));
  // The sleeper creates its pid file when it starts, so a missing file shows that the program was
  // never launched, not merely that it has ended.
  EXPECT_FALSE(kv::file_exists(pids("capital")));
  EXPECT_FALSE(kv::file_exists(pids("later")));

  // Both pids are kept before the kill, because last_pid returns the new run's pid once the guard
  // has started a program again.
  pid_t unprot = last_pid("unprot");
  pid_t prot = last_pid("prot");
  ASSERT_EQ(::kill(unprot, SIGKILL), 0);
  ASSERT_EQ(::kill(prot, SIGKILL), 0);
  // Running again within 2 s.
  EXPECT_TRUE(kvtest::eventually([&] { return last_pid("prot") != prot && process_alive(last_pid("prot")); }, 2000));
  EXPECT_TRUE(kvtest::eventually([&] { return !process_alive(unprot); }, 2000));
  // Two lines for the first run and the restart, against one for the unprotected program, which
  // nobody brought back.
  EXPECT_EQ(read_lines(pids("prot")).size(), 2u);
  EXPECT_EQ(read_lines(pids("unprot")).size(), 1u);

  // A parameter change: "later" is to run now, "prot" is to stop, "capital" is still not started.
  kv::profile_write_string(ini_, "later", "state", "run");
  kv::profile_write_string(ini_, "prot", "state", "stopped");
  // This is the restarted run, which the parameter change has to end.
  pid_t prot2 = last_pid("prot");
  EXPECT_EQ(warden({"-param"}).substr(kOpen.size()),
            " 0  change param Service .... \n1  change param Service .... \nchange param Service .... \n"
            "ParamChange Success !\n");
  EXPECT_TRUE(kvtest::eventually([&] { return last_pid("later") != 0; }, 20000));
  EXPECT_TRUE(kvtest::eventually([&] { return !process_alive(prot2); }, 20000));
  // Still two: a protected program that was ended because its state changed is not started again,
  // unlike one that was killed.
  EXPECT_EQ(read_lines(pids("prot")).size(), 2u);
  EXPECT_FALSE(kv::file_exists(pids("capital")));

  pid_t later = last_pid("later");
  // Protected programs too end with the service's stop.
  kv::profile_write_string(ini_, "unprot", "state", "run");
  EXPECT_EQ(warden({"-stop"}), kOpen);
  // Checked at once, without waiting, so -stop may return only after the programs have ended.
  EXPECT_FALSE(process_alive(later));
  // Goes through every pid written during the test, including the killed runs, so a run that was
  // left behind by a restart would be found as well.
  for (const char* s : {"prot", "unprot", "later"})
    for (const std::string& line : read_lines(pids(s))) EXPECT_FALSE(process_alive(std::stoi(line))) << s;
  kv::ServiceState st;
  auto m = kv::make_file_service_manager(root_ + "/services");
  // The name under which -install registers the guard when none is given.
  ASSERT_EQ(m->query("Korvu_Server_Defend_Process", st), kv::ServiceError::ok);
  EXPECT_EQ(st, kv::ServiceState::stopped);
  EXPECT_EQ(warden({"-uninstall"}), kOpen + "Success !\n");
}

// A host whose library faults leaves one dump, is started again by the guard, and runs its stop
// entry when the guard stops.
TEST_F(WardenServiceTest, CrashedHostIsRestarted) {
  ASSERT_TRUE(lay_host(root_, "korvuhost", "kvcore"));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/crash_once", "1"));
  add_entry(1, "core", "bin/korvuhost", "-kvwarden", "1", "run");
  ASSERT_EQ(warden({"-install"}), "Success !\nWrite Registry Success !\n");
  ASSERT_EQ(warden({"-start"}), kOpen + "Pending ... Success !\n");
  std::string calls = root_ + "/calls.txt";
  // The first start line comes from the run that crashes and the second from the run the guard
  // starts after it. Waiting for both makes sure that the restarted host is up before the guard is
  // stopped.
  ASSERT_TRUE(kvtest::eventually([&] { return read_lines(calls).size() >= 2; }, 30000));
  std::vector<std::string> dumps = files_in(root_ + "/crash");
  // One dump for two starts: the second run did not fault.
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(dumps[0].find("__korvuhost__"), std::string::npos) << dumps[0];
  EXPECT_EQ(warden({"-stop"}), kOpen);
  std::vector<std::string> lines = read_lines(calls);
  // Two starts but a single stop, because the crashed run never reached its stop entry. The
  // restarted one did, which shows that the guard ends a host in an orderly way and does not just
  // kill it.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("start kvcoreStart " + root_ + "/bin/korvuhost ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("start kvcoreStart " + root_ + "/bin/korvuhost ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("stop kvcoreStop ", 0), 0u) << lines[2];
  // Counted again after the stop, so a fault while the host shuts down would show as a second
  // dump.
  EXPECT_EQ(files_in(root_ + "/crash").size(), 1u);
  EXPECT_EQ(warden({"-uninstall"}), kOpen + "Success !\n");
}

}  // namespace
