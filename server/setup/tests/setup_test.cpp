// The installer on the file back-end in a temporary install tree, with the machine's MariaDB.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

#include "platform/profile.h"
#include "platform/service.h"
#include "server/host/tests/host_test_support.h"

namespace {
using namespace kvtest;

// Both installation runs must print exactly this: create_service accepts a service that exists
// already, and start_service one that is already running.
const char* kSetUpText =
    "\nMySQL Server Service Install SUCCESS.\nMySQL Server Service Start SUCCESS.\n\n"
    "Korvu Server Service Install SUCCESS.\nKorvu Server Service Start SUCCESS.\n\n"
    "Korvu Service Installer. ( https://korvu.example/ )\n";
// remove_all prints this first and ignores the results of stopping and deleting, so removing twice
// gives the same text.
const char* kRemoveText = "\n Uninstall Korvu Services, Please wait a moment.\n";

// Binding to port 0 lets the system choose an unused port, which getsockname reads back. Closing
// the socket releases it for the database server. Returns 0 when either call fails.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Gives the test its own installation tree. The programs are copied into its bin/ because kvsetup
// works out the program folder, and where kvwarden lies, from its own path.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir();
    ASSERT_FALSE(root_.empty());
    ASSERT_TRUE(copy_file(build_bin("kvsetup"), root_ + "/bin/kvsetup"));
    ASSERT_TRUE(copy_file(build_bin("kvwarden"), root_ + "/bin/kvwarden"));
    // The variable set from this is inherited by the kvsetup process, so it must be in place
    // before setup() runs.
    services_ = root_ + "/services";
    ::setenv("KORVU_SERVICE_ROOT", services_.c_str(), 1);
    // The installation's own database settings: a private port and socket.
    port_ = free_port();
    ASSERT_GT(port_, 0);
    std::string mysql = root_ + "/webserver/mysql";
    kv::make_dirs(mysql);
    // mariadbd started as root refuses to run unless a user is named, so the settings name the
    // current account, or root when it has no passwd entry.
    passwd* pw = ::getpwuid(::getuid());
    // basedir and datadir are left out here; set_up writes them, and the test reads them back.
    std::string text = "[mysqld]\nport=" + std::to_string(port_) + "\nsocket=" + mysql +
                       "/mysqld.sock\nbind-address=127.0.0.1\nskip-name-resolve\nuser=" +
                       std::string(pw ? pw->pw_name : "root") + "\nlog-error=" + mysql +
                       "/error.log\ninnodb-buffer-pool-size=16M\ninnodb-log-file-size=16M\n";
    ASSERT_TRUE(kv::write_file_atomic(mysql + "/my.ini", text));
  }
  void TearDown() override {
    auto m = kv::make_file_service_manager(services_);
    // Removes services that a failed row left installed, while their records in the tree still
    // exist.
    for (const std::string& name : files_in(services_)) m->uninstall(name);
    ::unsetenv("KORVU_SERVICE_ROOT");
    remove_tree(root_);
  }

  // Runs the copied kvsetup to its end and returns what it printed. A failed run or a nonzero exit
  // code is reported with EXPECT, since ASSERT cannot be used in a function that returns a value.
  std::string setup(const std::vector<std::string>& args) {
    std::vector<std::string> argv{root_ + "/bin/kvsetup"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int code = -1;
    EXPECT_TRUE(kv::run_program(argv, &out, {}, 300000, code));
    EXPECT_EQ(code, 0);
    return out;
  }

  // The services are changed by another process, so each call asks a new manager over the same
  // folder.
  kv::ServiceState state(const char* name) {
    kv::ServiceState st;
    kv::make_file_service_manager(services_)->query(name, st);
    return st;
  }

  std::string root_, services_;
  int port_ = 0;
};

// Rows run in order: set up, set up again on the installed tree, remove, remove again.
TEST_F(SetupTest, InstallsStartsAndRemovesBothServices) {
  struct Row {
    std::vector<std::string> args;
    const char* out;
    kv::ServiceState after;
  };
  // Only "/u" as first argument selects removal; "again" is unknown to kvsetup and therefore
  // installs.
  const Row rows[] = {
      {{}, kSetUpText, kv::ServiceState::running},
      {{"again"}, kSetUpText, kv::ServiceState::running},
      {{"/u"}, kRemoveText, kv::ServiceState::not_installed},
      {{"/u"}, kRemoveText, kv::ServiceState::not_installed},
  };
  std::string mysql = root_ + "/webserver/mysql";
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    EXPECT_EQ(setup(r.args), r.out);
    EXPECT_EQ(state("Korvu_Server_MySQL"), r.after);
    EXPECT_EQ(state("Korvu_Server_Defend_Process"), r.after);
    if (r.after == kv::ServiceState::running) {
      EXPECT_EQ(kv::profile_get_string(mysql + "/my.ini", "mysqld", "basedir"), mysql + "/");
      EXPECT_EQ(kv::profile_get_string(mysql + "/my.ini", "mysqld", "datadir"), mysql + "/data/");
      EXPECT_EQ(kv::profile_get_int(mysql + "/my.ini", "mysqld", "port", 0), port_);  // kept
      // initialise_data takes this folder as the sign of a finished database, so the second row
      // does not run mariadb-install-db.
      EXPECT_TRUE(kv::dir_exists(mysql + "/data/mysql"));
      // A running service may not be listening yet, so the port is polled here; after removal one
      // look is enough, as stop_service waits for the stopped state.
      EXPECT_TRUE(kvtest::eventually([&] { return port_open(port_); }, 60000));
      std::string reg = services_ + "/Korvu_Server_Defend_Process/service.ini";
      EXPECT_FALSE(kv::profile_get_string(reg, "service", "description").empty());
    } else {
      EXPECT_FALSE(port_open(port_));
    }
  }
}

}  // namespace
