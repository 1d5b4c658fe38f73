// The login server started by its host program: it listens on the first free port at or above
// [base] port and writes it to port_run, answers the status, registers with 6501 on the kernel
// port, and registers again within one link tick after the kernel comes back.
// The kernel is a loopback stand-in that answers 6501 and counts the registrations.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "framework/commands.h"
#include "platform/profile.h"
#include "server/gate/tests/gate_harness.h"
#include "server/satellite/satellite.h"
#include "testkit/eventually.h"
#include "testkit/loopback.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A kernel stand-in on a fixed loopback port: answers each 6501 with the 24-byte reply.
class KernelStandIn {
 public:
  explicit KernelStandIn(int port) : port_(port) {}
  ~KernelStandIn() { down(); }
  bool up() {
    down();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) {
      std::perror("kernel stand-in bind/listen");
      return false;
    }
    stop_ = false;
    thread_ = std::thread([this] { loop(); });
    return true;
  }
  // The kernel goes away: the listener and every connection close.
  void down() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int registrations() const { return registrations_.load(); }
  uint8_t last_flag22() const { return flag22_.load(); }

 private:
  void loop() {
    std::vector<int> conns;
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : conns) fds.push_back({c, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns.push_back(c);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        uint8_t buf[24];
        ssize_t n = recv(fds[i].fd, buf, sizeof buf, MSG_WAITALL);
        // The login server's registration: its head, its size and its kind as the satellites
        // write them (the flag bytes after them are its own); answered with the same packet.
        uint8_t registration[24];
        kv::write_register_packet(registration, kv::kCmdGateAttach, sizeof registration, 1);
        if (n == 24 && std::memcmp(buf, registration, 20) == 0) {
          flag22_ = buf[22];
          send(fds[i].fd, registration, sizeof registration, MSG_NOSIGNAL);
          registrations_++;
        } else if (n <= 0) {
          close(fds[i].fd);
          conns.erase(std::find(conns.begin(), conns.end(), fds[i].fd));
          break;
        }
      }
    }
    for (int c : conns) close(c);
  }
  int port_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> registrations_{0};
  std::atomic<uint8_t> flag22_{0};
  std::thread thread_;
};

// Ends the host program when the test leaves early.
struct ChildGuard {
  pid_t pid = 0;
  ~ChildGuard() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};


TEST(GateHost, ListensRegistersAndRegistersAgainAfterKernelRestart) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  gatetest::GateFolder folder;
  ASSERT_TRUE(folder.copy_program("kvgatehost"));
  int kernel_port = kv::find_free_port(false, gatetest::free_base_port(), "127.0.0.1");
  KernelStandIn kernel(kernel_port);
  ASSERT_TRUE(kernel.up());
  int base = kv::find_free_port(false, kernel_port + 1, "");
  // The base port is taken: the server listens on the next free one.
  int blocker = kvtest::listen_loopback(nullptr, base, 1);
  ASSERT_GE(blocker, 0);
  folder.write("/config/svrconfig.ini", gatetest::gate_settings(db, base, kernel_port));

  std::string program = folder.path() + "/bin/kvgatehost";
  char* argv[] = {program.data(), const_cast<char*>("-kvwarden"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  ChildGuard guard{pid};

  int port = 0;
  EXPECT_TRUE(kvtest::eventually(
      [&] {
        port = kv::profile_get_int(folder.settings(), "base", "port_run", 0);
        return port > 0;
      },
      10000));
  EXPECT_GT(port, base);
  {
    kvtest::Client c(port);
    ASSERT_TRUE(c.connected());
    std::vector<uint8_t> s = c.status();
    ASSERT_EQ(s.size(), 28u);
    EXPECT_EQ(kv::load_u32(s.data() + 4), 11u);
  }
  EXPECT_TRUE(kvtest::eventually([&] { return kernel.registrations() >= 1; }, 10000));
  EXPECT_EQ(kernel.last_flag22(), 0);  // no remote-desktop server ([base] kvdeskport=0)
  // Registered: no further attempts while the link stays up.
  EXPECT_TRUE(kvtest::stays([&] { return kernel.registrations() == 1; }, 3500));

  // The kernel restarts: the next tick connects and registers again.
  kernel.down();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(kernel.up());
  auto restarted = Clock::now();
  EXPECT_TRUE(kvtest::eventually([&] { return kernel.registrations() >= 2; }, 8000));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restarted).count();
  EXPECT_LE(took, 3000 + 1500) << "one 3000 ms tick plus the connect";

  kill(pid, SIGTERM);
  int status = 0;
  bool ended = kvtest::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 15000);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended);
  guard.pid = 0;
  close(blocker);
}

}  // namespace
