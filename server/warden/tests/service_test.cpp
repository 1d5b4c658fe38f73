// The service layer's two back-ends: systemd (against a recording stand-in for systemctl) and the
// file back-end (with a real program).
#include "platform/service.h"

#include <gtest/gtest.h>

#include "platform/profile.h"
#include "server/host/tests/host_test_support.h"

namespace {
using namespace kvtest;
using kv::ServiceError;
using kv::ServiceState;

// Gives each test its own temporary folder and removes it afterwards, so units, logs and pid files
// of one test are never seen by another. A fatal failure in SetUp keeps the test body from
// running.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("kvhost");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { remove_tree(root_); }
  std::string root_;
};

TEST_F(ServiceTest, SystemdUnitsAndSystemctlCalls) {
  std::string units = root_ + "/units";
  kv::make_dirs(units);
  // One line of arguments per systemctl call, in call order; the rows below compare the lines that
  // they added.
  std::string log = root_ + "/calls.txt";
  // Missing until the first start or stop, in which case the script's "show" falls back to
  // inactive. That is why the first row finds the service stopped.
  std::string state = root_ + "/state.txt";
  // Records its arguments; "show" prints the state that start and stop set.
  std::string script = "#!/bin/sh\necho \"$*\" >> '" + log + "'\ncase \"$1\" in\n  show) cat '" + state +
                       "' 2>/dev/null || echo ActiveState=inactive ;;\n  start) echo ActiveState=active > '" + state +
                       "' ;;\n  stop) echo ActiveState=inactive > '" + state + "' ;;\nesac\nexit 0\n";
  std::string ctl = root_ + "/systemctl";
  ASSERT_TRUE(kv::write_file_atomic(ctl, script));
  ::chmod(ctl.c_str(), 0755);
  // Both the unit folder and the control program are passed in, so the test needs neither root
  // rights nor a running systemd.
  auto m = kv::make_systemd_service_manager(units, ctl);
  ASSERT_EQ(m->open(), ServiceError::ok);

  // The arguments cover what a unit file treats specially: spaces, a percent sign, a dollar sign
  // and a double quote.
  kv::ServiceSpec port_cfg{"Svc_One", "Svc_One", {"/opt/k v/bin/prog", "-a b", "100%", "$HOME", "q\"x"}, "Dep_Svc", ""};
  ASSERT_EQ(m->install(port_cfg), ServiceError::ok);
  EXPECT_EQ(m->install(port_cfg), ServiceError::exists);
  std::string unit;
  ASSERT_TRUE(kv::read_file(units + "/Svc_One.service", unit));
  // systemd expands % as a specifier and $ as a variable, so both are doubled to reach the program
  // as single characters. The quotes keep "-a b" one argument, and the inner quote is escaped with
  // a backslash.
  EXPECT_NE(unit.find("\nExecStart=\"/opt/k v/bin/prog\" \"-a b\" \"100%%\" \"$$HOME\" \"q\\\"x\"\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nRequires=Dep_Svc.service\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nEnvironment=\"KORVU_SERVICE_NAME=Svc_One\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nKillMode=mixed\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nWorkingDirectory=\"/opt/k v/bin\"\n"), std::string::npos) << unit;
  // The line break has to become a space, because in a unit file the text after it would be read
  // as a line of its own.
  ASSERT_EQ(m->set_description("Svc_One", "Guard\nof things"), ServiceError::ok);
  ASSERT_TRUE(kv::read_file(units + "/Svc_One.service", unit));
  // rfind with position 0 can match only at the start, so this checks that the file begins with
  // these two lines.
  EXPECT_EQ(unit.rfind("[Unit]\nDescription=Guard of things\n", 0), 0u) << unit;

  // The rows run in order on one service, and each starts from the state the row before left
  // behind. Moving or removing a row changes what the later ones should expect.
  struct Row {
    std::function<ServiceError()> call;
    ServiceError result;
    ServiceState after;
    std::vector<std::string> calls;  // systemctl lines added by the call
  };
  // The calls that depend on the service's state ask for it first. When the state does not fit,
  // this query is the only line logged, as in the first row: pause on a stopped service sends no
  // signal.
  const std::string show = "show --property=ActiveState Svc_One.service";
  std::vector<Row> rows = {
      {[&] { return m->pause("Svc_One"); }, ServiceError::not_active, ServiceState::stopped, {show}},
      {[&] { return m->start("Svc_One"); }, ServiceError::ok, ServiceState::running, {show, "start Svc_One.service"}},
      {[&] { return m->start("Svc_One"); }, ServiceError::already_running, ServiceState::running, {show}},
      {[&] { return m->pause("Svc_One"); },
       ServiceError::ok,
       ServiceState::running,
       {show, "kill --kill-whom=main --signal=SIGUSR1 Svc_One.service"}},
      {[&] { return m->resume("Svc_One"); },
       ServiceError::ok,
       ServiceState::running,
       {show, "kill --kill-whom=main --signal=SIGUSR2 Svc_One.service"}},
      {[&] { return m->param_change("Svc_One"); }, ServiceError::ok, ServiceState::running, {show, "reload Svc_One.service"}},
      {[&] { return m->stop("Svc_One"); }, ServiceError::ok, ServiceState::stopped, {show, "stop Svc_One.service"}},
      {[&] { return m->stop("Svc_One"); }, ServiceError::not_active, ServiceState::stopped, {show}},
      {[&] { return m->uninstall("Svc_One"); },
       ServiceError::ok,
       ServiceState::not_installed,
       {"stop Svc_One.service", "disable Svc_One.service", "daemon-reload"}},
      {[&] { return m->start("Svc_One"); }, ServiceError::not_found, ServiceState::not_installed, {}},
      {[&] { return m->start("../x"); }, ServiceError::bad_name, ServiceState::not_installed, {}},
  };
  std::vector<std::string> before = read_lines(log);
  // One install, one refused install and one description change come before the rows, and together
  // they make just these three calls.
  EXPECT_EQ(before, (std::vector<std::string>{"daemon-reload", "enable Svc_One.service", "daemon-reload"}));
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(i++);
    // The log only grows, so the lines from index n onwards belong to this call. The first row
    // starts with n = 3 and adds one line, so the slice holds just "show". The slice is taken
    // before query runs, which keeps any line logged by query out of the comparison; the next row
    // counts afresh.
    size_t n = read_lines(log).size();
    EXPECT_EQ(r.call(), r.result);
    std::vector<std::string> all = read_lines(log);
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(n), all.end()), r.calls);
    ServiceState st;
    // The return value is not checked, since the last rows query a service that is gone and are
    // interested in the state alone.
    m->query("Svc_One", st);
    EXPECT_EQ(st, r.after);
  }
  EXPECT_FALSE(kv::file_exists(units + "/Svc_One.service"));
  // Unsafe registrations are refused before anything is written.
  EXPECT_EQ(m->install({"a b", "", {"/bin/true"}, "", ""}), ServiceError::bad_name);
  // Written into the unit as it stands, the line break would end ExecStart and make the rest a
  // directive of its own.
  EXPECT_EQ(m->install({"Svc_Two", "", {"/bin/true", "x\nExecStartPre=/bin/evil"}, "", ""}), ServiceError::failed);
  EXPECT_EQ(m->install({"Svc_Two", "", {"relative/prog"}, "", ""}), ServiceError::failed);
  // Both refused installs use the name Svc_Two, so this one check covers them both.
  EXPECT_FALSE(kv::file_exists(units + "/Svc_Two.service"));
}

TEST_F(ServiceTest, FileBackendRunsAndStopsThePrograms) {
  // A copy of the sleeper, which appends its pid to the file named by its first argument. Each pid
  // file therefore shows how often its program ran and under which pids.
  ASSERT_TRUE(copy_file(KV_TEST_SLEEPER, root_ + "/bin/sleeper"));
  std::string services = root_ + "/services";
  auto m = kv::make_file_service_manager(services);
  ASSERT_EQ(m->open(), ServiceError::ok);
  std::string a_pids = root_ + "/a.pids", b_pids = root_ + "/b.pids";
  ASSERT_EQ(m->install({"Svc_A", "", {root_ + "/bin/sleeper", a_pids}, "", ""}), ServiceError::ok);
  ASSERT_EQ(m->install({"Svc_B", "", {root_ + "/bin/sleeper", b_pids}, "Svc_A", ""}), ServiceError::ok);
  // Installing does not look for the program: this succeeds although bin/none does not exist, and
  // the error appears when the service is started.
  ASSERT_EQ(m->install({"Svc_Bad", "", {root_ + "/bin/none"}, "", ""}), ServiceError::ok);

  struct Row {
    std::function<ServiceError()> call;
    ServiceError result;
    // Both states are checked after each row, so effects on the other service show up too.
    // Stopping Svc_A, for example, leaves Svc_B running although it depends on Svc_A.
    ServiceState a, b;
    // Programs the call started: a start returns once the program is executed, so the row waits
    // until each has written its pid (and so has taken over SIGTERM) before the next row stops it.
    std::vector<std::string> started = {};
  };
  std::vector<Row> rows = {
      {[&] { return m->install({"Svc_A", "", {"/bin/true"}, "", ""}); }, ServiceError::exists, ServiceState::stopped,
       ServiceState::stopped},
      {[&] { return m->stop("Svc_A"); }, ServiceError::not_active, ServiceState::stopped, ServiceState::stopped},
      {[&] { return m->param_change("Svc_A"); }, ServiceError::not_active, ServiceState::stopped, ServiceState::stopped},
      // Starting B starts the service it depends on first.
      {[&] { return m->start("Svc_B"); }, ServiceError::ok, ServiceState::running, ServiceState::running,
       {a_pids, b_pids}},
      {[&] { return m->start("Svc_A"); }, ServiceError::already_running, ServiceState::running, ServiceState::running},
      {[&] { return m->stop("Svc_A"); }, ServiceError::ok, ServiceState::stopped, ServiceState::running},
      {[&] { return m->start("Svc_Bad"); }, ServiceError::failed, ServiceState::stopped, ServiceState::running},
      {[&] { return m->uninstall("Svc_B"); }, ServiceError::ok, ServiceState::stopped, ServiceState::not_installed},
      {[&] { return m->start("Svc_B"); }, ServiceError::not_found, ServiceState::stopped, ServiceState::not_installed},
      {[&] { return m->start("a/b"); }, ServiceError::bad_name, ServiceState::stopped, ServiceState::not_installed},
  };
  int i = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(r.call(), r.result);
    // Empty for all rows but the start of Svc_B, which has to wait for two pid files because it
    // starts Svc_A as well.
    for (const std::string& f : r.started)
      EXPECT_TRUE(kvtest::eventually([&] { return !read_lines(f).empty(); }, 10000)) << f;
    ServiceState a, b;
    m->query("Svc_A", a);
    m->query("Svc_B", b);
    EXPECT_EQ(a, r.a);
    EXPECT_EQ(b, r.b);
  }
  // A program that cannot be run: the start fails with the reason.
  EXPECT_EQ(m->start("Svc_Bad"), ServiceError::failed);
  // The start is repeated just above because the rows after the first failed start made further
  // calls; this way the error read here belongs to a known call.
  EXPECT_EQ(m->last_error(), ENOENT);
  // Every program that ran has ended.
  for (const std::string& f : {a_pids, b_pids}) {
    std::vector<std::string> lines = read_lines(f);
    // One line means one run. Svc_A was started as the dependency of Svc_B, and the direct start
    // that followed was refused as already running without launching a second process.
    ASSERT_EQ(lines.size(), 1u) << f;
    // Svc_B was never stopped by a row, so its end shows that uninstall stops a running service.
    EXPECT_FALSE(process_alive(std::stoi(lines[0])));
  }
  EXPECT_EQ(m->uninstall("Svc_A"), ServiceError::ok);
  EXPECT_EQ(m->uninstall("Svc_Bad"), ServiceError::ok);
  // Svc_B was already removed in the rows, so with these two gone nothing may be left in the
  // folder.
  EXPECT_TRUE(files_in(services).empty());
}

}  // namespace
