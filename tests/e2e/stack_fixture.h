// The whole system on loopback for the end-to-end tests: scripts/stack lays out an install tree
// in a temporary folder and starts a private MariaDB, the schema and demo directory, and the guard
// with its hosts; a protocol client signs users in through the login server and attaches them to
// the kernel.
//
// One Stack per test, one thread (plus a watchdog process that stops the stack when the test
// process ends, however it ends).
#pragma once
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/commands.h"
#include "framework/satellite_packets.h"
#include "framework/session_packets.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/service.h"
#include "testkit/eventually.h"
#include "testkit/packet_peer.h"
#include "testkit/program_folder.h"
#include "testkit/stack_port_base.h"
#include "testkit/stack_protocol.h"
#include "testkit/temp_dir.h"
#include "tests/e2e/installation.h"
#include "tests/e2e/processes.h"

namespace kvstack {

// Reads one whole packet within timeout_ms; empty when none came.
inline Bytes read_packet(kvtest::Client& c, int timeout_ms = 5000) {
  Bytes head = c.read(12, timeout_ms);
  if (head.size() < 12) return {};
  uint32_t length = kv::load_u32(head.data());
  if (length < 12 || length > 65536) return {};
  Bytes rest = c.read(length - 12, timeout_ms);
  if (rest.size() != length - 12) return {};
  head.insert(head.end(), rest.begin(), rest.end());
  return head;
}
inline uint32_t command_of(const Bytes& p) { return p.size() >= 12 ? kv::load_u32(p.data() + 4) : 0; }

// Packets until one of `command` comes (others are dropped), within timeout_ms overall.
inline Bytes packet_of(kvtest::Client& c, uint32_t command, int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    Bytes p = read_packet(c, std::max(left, 1));
    if (p.empty()) return {};
    if (command_of(p) == command) return p;
  }
  return {};
}

// A status request and its reply: everything sent before it on this connection was handled.
inline bool sync(kvtest::Client& c) { return c.send_packet(kv::kCmdStatus) && !packet_of(c, kv::kCmdStatus, 5000).empty(); }

// Collects the command lines of every process while it runs (every few milliseconds), so that a
// test can tell whether a secret was ever shown on one.
class CommandLineWatch {
 public:
  CommandLineWatch() : thread_([this] { loop(); }) {}
  ~CommandLineWatch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool seen(const std::string& text) const {
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  size_t count() const { return lines_.size(); }

 private:
  void loop() {
    while (!stop_) {
      if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
          if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
          std::string text;
          if (!kv::read_file(std::string("/proc/") + e->d_name + "/cmdline", text, 1 << 16) || text.empty()) continue;
          if (lines_.size() < 200000) lines_.insert(text);
        }
        closedir(d);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a client runs far longer than this
    }
  }
  std::atomic<bool> stop_{false};
  std::set<std::string> lines_;
  std::thread thread_;
};

// Whether a Stack watches every process's command line while it comes up.
enum class WatchCommandLines { no, yes };

// The stack of one test: up in the constructor, down (by the watchdog) when the test ends.
// idle_ms: the servers' idle time (0: the installation's own). With WatchCommandLines::yes every
// process's command line is watched for the database password while the stack comes up (the
// watch reads all of /proc every few milliseconds, most of a processor while the stack starts:
// only the test that asks about the password pays for it).
class Stack {
 public:
  explicit Stack(int idle_ms = 0, WatchCommandLines watch_command_lines = WatchCommandLines::no) {
    // The watchdog removes the folder once the stack is down.
    root_ = kvtest::make_temp_dir("kvstack");
    if (root_.empty()) return;
    // The base stays taken until the watchdog has stopped the stack: it inherits the lock.
    if (ports_.base() == 0) {
      std::fprintf(stderr, "every stack port base is taken\n");
      return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    watchdog_ = fork();
    if (watchdog_ == 0) {
      // The watchdog: waits until the test process closes its end (or dies), then stops the stack.
      close(fds[1]);
      ports_.inherit();
      char b;
      while (read(fds[0], &b, 1) != 0) {
      }
      std::string script = std::string(KORVU_SOURCE_DIR) + "/scripts/stack";
      execl("/bin/bash", "bash", "-c", "\"$0\" down --root \"$1\" >>\"$1/down.log\" 2>&1; rm -rf \"$1\"",
            script.c_str(), root_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[0]);
    hold_ = fds[1];
    const int base = ports_.base();
    int code = -1;
    std::string script = std::string(KORVU_SOURCE_DIR) + "/scripts/stack";
    std::vector<std::string> args = {script, "up", "--bin", kvtest::build_dir() + "/bin", "--root", root_, "--port-base",
                                     std::to_string(base)};
    if (idle_ms > 0) {
      args.push_back("--idle-ms");
      args.push_back(std::to_string(idle_ms));
    }
    std::unique_ptr<CommandLineWatch> watch;
    if (watch_command_lines == WatchCommandLines::yes) watch = std::make_unique<CommandLineWatch>();
    bool ran = kv::run_program(args, nullptr, root_ + "/up.log", 240000, code);
    if (watch) watch->stop();
    up_ = ran && code == 0;
    if (watch) {
      std::string db_password = kv::profile_get_string(folder() + "/config/svrconfig.ini", "db", "pswd", "");
      password_shown_ = db_password.empty() || watch->seen(db_password);
      command_lines_ = watch->count();
    }
    std::string log;
    kv::read_file(root_ + "/up.log", log, 1 << 20);
    if (!up_) std::fprintf(stderr, "scripts/stack up failed:\n%s\n", log.c_str());
    std::string why;
    if (up_ && !servers_attached(why)) {
      std::fprintf(stderr, "scripts/stack up: %s\n", why.c_str());
      up_ = false;
    }
    // The road tests' clients run from this tree.
    if (up_) installation_folder() = folder();
    std::ifstream accounts(root_ + "/demo-accounts.txt");
    std::string account, password;
    while (accounts >> account >> password) accounts_.push_back({account, password});
  }
  ~Stack() {
    if (up_ && installation_folder() == folder()) installation_folder().clear();
    if (hold_ >= 0) close(hold_);
    if (watchdog_ > 0) {
      int status = 0;
      // The guard gives each host 10 s; the whole stop is bounded well below the test's limit.
      for (int i = 0; i < 1200 && waitpid(watchdog_, &status, WNOHANG) == 0; ++i) usleep(100000);
    }
  }
  bool up() const { return up_; }
  std::string folder() const { return root_ + "/korvu"; }
  int port(const char* key) const { return kv::profile_get_int(folder() + "/config/svrconfig.ini", "base", key, 0); }
  const std::vector<std::pair<std::string, std::string>>& accounts() const { return accounts_; }
  // Runs SQL on the servers' database (what the demo directory lacks); the rows, tab-separated, in
  // *rows when given. False when the query failed (its output then says why).
  bool sql(const std::string& query, std::string* rows = nullptr) const {
    std::string out;
    int code = -1;
    const bool ran =
        kv::run_program({std::string(KORVU_SOURCE_DIR) + "/scripts/stack", "sql", "--root", root_, "--query", query},
                        &out, {}, 60000, code);
    if (!ran || code != 0) std::fprintf(stderr, "scripts/stack sql failed: %s\n", out.c_str());
    if (rows != nullptr) *rows = out;
    return ran && code == 0;
  }
  // The rows of a query as sql() gives them; a failed query fails the test.
  std::string rows(const std::string& query) const {
    std::string out;
    EXPECT_TRUE(sql(query, &out)) << query;
    return out;
  }
  // The database password was on some process's command line while the stack came up (watched
  // with WatchCommandLines::yes only; the count of lines seen is 0 without).
  bool password_shown() const { return password_shown_; }
  size_t command_lines_watched() const { return command_lines_; }

 private:
  // "up" returns once every server listens, but the login, cloud-disk and SDK servers link to the
  // kernel on their own tick (every 3 s) after they start: a reload the kernel forwards before the
  // login server has linked never reaches it. The kernel's status to a monitor says which of them
  // are linked, and comes again as each one links; the stack is up once all three are.
  bool servers_attached(std::string& why) const {
    kvtest::Client monitor(port("kernelport_run"));
    if (!monitor.connected() || !monitor.send_packet(kv::kCmdMonitorAttach)) {
      why = "no monitor link to the kernel";
      return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    kv::tag_monitor_status status;
    bool seen = false;
    while (std::chrono::steady_clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      const Bytes p = packet_of(monitor, kv::kCmdMonitorAttach, static_cast<int>(std::max<int64_t>(left.count(), 1)));
      kv::tag_monitor_status s;
      if (!kv::read_monitor_status(p.data(), p.size(), s)) break;
      status = s;
      seen = true;
      // The login server, the cloud-disk server and the SDK server: 1 when linked.
      if (s.gate == 1 && s.drive == 1 && s.link == 1) return true;
    }
    why = !seen ? "the kernel sent no status to its monitor"
                : "not every server linked to the kernel within 60 s (login " + std::to_string(status.gate) +
                      ", cloud disk " + std::to_string(status.drive) + ", SDK " + std::to_string(status.link) + ")";
    return false;
  }

  kvtest::StackPortBase ports_;
  std::string root_;
  pid_t watchdog_ = -1;
  int hold_ = -1;
  bool up_ = false;
  bool password_shown_ = false;
  size_t command_lines_ = 0;
  std::vector<std::pair<std::string, std::string>> accounts_;
};

// One signed-in, attached user.
struct User {
  std::string account, password;
  uint32_t uid = 0;
  std::string token = {};  // the session token of the attach reply
  uint16_t webport = 0;    // the web service's port the login reply announced
  std::unique_ptr<kvtest::Client> session = {};
};

// One multipart body as the client's HTTP library writes it: its fixed boundary, one part.
inline std::string multipart(const std::string& field, const std::string& filename, const std::string& content) {
  return "-----------------------------korvuupload\r\nContent-Disposition: form-data; name=\"" + field +
         "\"; filename=\"" + filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
         "\r\n-----------------------------korvuupload--\r\n";
}
inline constexpr const char* kFormType = "multipart/form-data; boundary=---------------------------korvuupload";

// Signs in through the login server, then attaches to the kernel port the reply names.
inline bool sign_in(const Stack& s, User& u, int expected_kernel_port) {
  kvtest::Client gate(s.port("port_run"));
  if (!gate.connected()) return false;
  std::string digest = kvstack::digest_of(u.password);
  if (!gate.send_packet(kv::kCmdLogin, kvstack::login_body(u.account, digest, "127.0.0.1", 5555))) return false;
  const Bytes login = packet_of(gate, kv::kCmdLogin, 10000);
  kvstack::LoginResult r = kvstack::read_login_reply(login);
  EXPECT_TRUE(r.complete) << u.account;
  EXPECT_EQ(r.result, 0u) << u.account << " code " << r.code;
  EXPECT_EQ(r.kernelport, expected_kernel_port);
  if (r.result != 0 || !r.complete) return false;
  u.uid = r.uid;
  u.webport = kv::load_u16(login.data() + login.size() - 2);  // the reply's last field
  u.session = std::make_unique<kvtest::Client>(r.kernelport);
  if (!u.session->connected() || !u.session->send_packet(kv::kCmdAttach, kvstack::attach_body(u.uid, digest))) return false;
  Bytes reply = packet_of(*u.session, kv::kCmdAttach, 10000);
  kv::tag_attach_reply_fields attached;
  if (!kv::read_attach_reply(reply.data(), reply.size(), attached) || attached.result != 0) return false;
  u.token = attached.token;
  return true;
}

// The body of a reload of `sub_type` a monitor sends the kernel.
inline Bytes reload_body(uint16_t sub_type) {
  uint8_t p[kv::kReloadPacketSize];
  kv::tag_reload r;
  r.sub_type = sub_type;
  kv::write_reload(p, r);
  return Bytes(p + kv::kPacketHeadSize, p + kv::kReloadPacketSize);
}

}  // namespace kvstack
