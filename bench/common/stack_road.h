// The road into a whole installation as the benchmarks over scripts/stack take it: the
// installation itself (laid out, started in a temporary folder on a port base of its own, load
// accounts added, stopped and removed again, by the benchmark or by its watcher however it ends),
// loopback connections from a given source address, whole packets read with a bound, the sign-in
// through the login server and the kernel's attach, and what /proc tells of the host processes
// (their process ids, resident memory and open descriptors).
//
// Header-only; each benchmark program defines KORVU_SOURCE_DIR (the source tree, for
// scripts/stack) and runs from <build>/bench (the installation's programs come from <build>/bin).
// Owner: StackInstall belongs to the benchmark's main() (one thread); the free functions hold no
// state and any thread may call them.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/bench_reaper.h"
#include "framework/login_packets.h"
#include "framework/packet.h"
#include "framework/session_packets.h"
#include "platform/log.h"
#include "platform/md5.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "testkit/stack_port_base.h"

namespace kvbench {

using Bytes = std::vector<uint8_t>;

inline uint64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

// Why this thread's last connect_to, send_all or read_one failed ("bind: Address already in use",
// "closed by the peer", ...), for a benchmark that tells its failed clients one by one.
inline std::string& last_failure() {
  thread_local std::string why;
  return why;
}
inline void fail_with(const char* step, int err) {
  last_failure() = std::string(step) + (err != 0 ? std::string(": ") + std::strerror(err) : std::string());
}

// A TCP connection from `source` (a loopback address) to 127.0.0.1:port, without Nagle's delay;
// -1 when it could not be had (said on standard error unless `quiet`: a stranger's refused
// connection is no fault; last_failure() says it either way).
inline int connect_to(int port, const std::string& source, bool quiet = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail_with("socket", errno);
    kv::log_syscall_error("socket", errno, "bench connection");
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    fail_with("bind", errno);
    if (!quiet) std::fprintf(stderr, "bind to %s failed: %s\n", source.c_str(), last_failure().c_str());
    ::close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    fail_with("connect", errno);
    if (!quiet)
      std::fprintf(stderr, "connect from %s to port %d failed: %s\n", source.c_str(), port, last_failure().c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends every byte on a blocking or non-blocking socket (waiting at most 5 s for room at a time).
inline bool send_all(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, 5000) <= 0) {
          fail_with("no room to send within 5 s", 0);
          return false;
        }
        continue;
      }
      fail_with("send", n < 0 ? errno : 0);
      return false;
    }
    done += size_t(n);
  }
  return true;
}
inline bool send_all(int fd, const Bytes& p) { return send_all(fd, p.data(), p.size()); }

// One whole packet within `timeout_ms` (the whole packet's time, not each read's); empty when the
// time passed, the peer closed, or the length field is below the head or above `limit`.
inline Bytes read_one(int fd, int timeout_ms = 10000, size_t limit = 65536) {
  Bytes out;
  size_t want = kv::kPacketHeadSize;
  const uint64_t end = monotonic_ns() + uint64_t(timeout_ms) * 1000000ull;
  uint8_t buf[16384];
  while (out.size() < want) {
    const uint64_t now = monotonic_ns();
    if (now >= end) {
      fail_with(("no whole packet within " + std::to_string(timeout_ms) + " ms").c_str(), 0);
      return {};
    }
    pollfd pfd{fd, POLLIN, 0};
    const int left = int((end - now + 999999) / 1000000);
    if (::poll(&pfd, 1, left) <= 0) continue;
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) {
      fail_with(n == 0 ? "closed by the peer" : "recv", n < 0 ? errno : 0);
      return {};
    }
    out.insert(out.end(), buf, buf + n);
    if (out.size() == kv::kPacketHeadSize) {
      const uint32_t len = kv::load_u32(out.data());
      if (len < kv::kPacketHeadSize || len > limit) {
        fail_with("a packet length out of range", 0);
        return {};
      }
      want = len;
    }
  }
  return out;
}

// Whether the peer ended the connection (end of stream or an error), after reading what came;
// never waits.
inline bool closed_by_peer(int fd) {
  for (;;) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// The digest a client sends for a typed password.
inline std::string password_digest(const std::string& typed) { return kv::md5_hex(typed); }

// The login server's sign-in of `account` with `digest` from `source`; the reply's result (0 signed
// in), the uid and the kernel's port in `kernel_port`. false when no whole reply came in time.
struct SignInReply {
  uint32_t result = 1;
  uint32_t uid = 0;
  uint16_t kernel_port = 0;
};
inline bool read_sign_in_reply(const Bytes& p, SignInReply& out);

inline bool gate_sign_in(int gate_port, const std::string& account, const std::string& digest,
                         const std::string& source, int timeout_ms, SignInReply& reply, bool quiet = false) {
  int g = connect_to(gate_port, source, quiet);
  if (g < 0) return false;
  uint8_t request[kv::kLoginRequestSize];
  kv::write_login_request(request, account, digest, source, 5000);
  Bytes answer;
  if (send_all(g, request, sizeof request)) answer = read_one(g, timeout_ms);
  ::close(g);
  return read_sign_in_reply(answer, reply);
}

// The kernel's attach of `uid` with the proof `digest` from `source` on a new connection: the
// connection when the kernel attached it, else -1 (`answered` says whether a refusal came).
inline int kernel_attach(int kernel_port, uint32_t uid, const std::string& account, const std::string& digest,
                         const std::string& source, int timeout_ms, bool* answered = nullptr, bool quiet = false) {
  if (answered) *answered = false;
  int k = connect_to(kernel_port, source, quiet);
  if (k < 0) return -1;
  kv::tag_attach_fields f;
  f.uid = uid;
  f.dept = 1;
  f.kind = 1;
  f.client_text = digest;
  f.client_class = 5;
  f.account = account;
  Bytes reply;
  if (send_all(k, kv::write_attach(f))) reply = read_one(k, timeout_ms);
  uint32_t result = 1;
  const bool read = reply.size() >= 20 && kv::load_u32(reply.data() + 4) == kv::kCmdAttach &&
                    kv::read_attach_result(reply.data(), reply.size(), result);
  if (answered) *answered = read;
  if (!read || result != 0) {
    ::close(k);
    return -1;
  }
  return k;
}

// A load user ("load<uid>") signed in through the login server and attached to the kernel; the
// kernel connection, -1 on failure.
inline int sign_in(int gate_port, uint32_t uid, const std::string& digest, const std::string& source,
                   int timeout_ms = 10000) {
  const std::string account = "load" + std::to_string(uid);
  SignInReply r;
  if (!gate_sign_in(gate_port, account, digest, source, timeout_ms, r) || r.result != 0 || r.uid != uid) return -1;
  return kernel_attach(r.kernel_port, uid, "korvu", digest, source, timeout_ms);
}

// ---- the host processes ---------------------------------------------------------------------

// The process running `exe` (a full path), found by reading /proc; 0 when none.
inline pid_t process_of(const std::string& exe) {
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  pid_t found = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char target[4096];
    ssize_t n = ::readlink((std::string("/proc/") + e->d_name + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != exe) continue;
    found = static_cast<pid_t>(std::atol(e->d_name));
    break;
  }
  ::closedir(d);
  return found;
}

// Resident memory of a process in kB (0 when it cannot be read).
inline long rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (f >> key) {
    if (key == "VmRSS:") {
      f >> value;
      return value;
    }
    f.ignore(4096, '\n');
  }
  return 0;
}

// Open descriptors of a process (-1 when they cannot be read).
inline int open_fds(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// ---- the installation -----------------------------------------------------------------------

class StackInstall {
 public:
  StackInstall() = default;
  StackInstall(const StackInstall&) = delete;
  StackInstall& operator=(const StackInstall&) = delete;
  ~StackInstall() { down(); }

  // Lays out and starts an installation in a new folder /tmp/PREFIX-XXXXXX with the programs of
  // this build (`extra`: more arguments of "scripts/stack up", e.g. --idle-ms); false (said on
  // standard error, with the start's log) when it did not come up.
  bool up(const std::string& prefix, const std::vector<std::string>& extra = {}) {
    bin_ = kv::dir_name(kv::dir_name(kv::module_path())) + "/bin";
    script_ = std::string(KORVU_SOURCE_DIR) + "/scripts/stack";
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      kv::log_syscall_error("mkdtemp", errno, tmpl.c_str());
      return false;
    }
    root_ = tmpl;
    // However the benchmark ends, the installation goes down and its folder goes.
    reap_ = at_end_run(shell_quote(script_) + " down --root " + shell_quote(root_) + " >/dev/null 2>&1; rm -rf " +
                       shell_quote(root_));
    std::printf("starting the system in %s\n", root_.c_str());
    std::fflush(stdout);
    ports_ = std::make_unique<kvtest::StackPortBase>();
    if (ports_->base() == 0) {
      std::fprintf(stderr, "every stack port base is taken\n");
      return false;
    }
    std::vector<std::string> argv = {script_,  "up",  "--bin",       bin_,
                                     "--root", root_, "--port-base", std::to_string(ports_->base())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    int code = -1;
    if (!kv::run_program(argv, nullptr, root_ + "/up.log", 240000, code) || code != 0) {
      std::fprintf(stderr, "scripts/stack up failed (see %s/up.log)\n", root_.c_str());
      std::string log;
      kv::read_file(root_ + "/up.log", log, 1 << 16);
      std::fprintf(stderr, "%s\n", log.c_str());
      return false;
    }
    return true;
  }

  // Adds `count` load accounts "load<uid>" from uid `first` on, sharing one password (password()).
  bool add_users(uint32_t count, uint32_t first) {
    int code = -1;
    if (!kv::run_program(
            {script_, "add-users", "--root", root_, "--count", std::to_string(count), "--first", std::to_string(first)},
            nullptr, root_ + "/users.log", 120000, code) ||
        code != 0) {
      std::fprintf(stderr, "load accounts not stored (see %s/users.log)\n", root_.c_str());
      return false;
    }
    std::ifstream acc(root_ + "/load-accounts.txt");
    uint32_t got_first = 0, got_count = 0;
    acc >> got_first >> got_count >> password_;
    return !password_.empty();
  }

  // A running port of the installation's settings ([base] KEY: port_run, kernelport_run,
  // webport_run, p2pport_run, ...); 0 when none is written.
  int port(const char* key) const { return kv::profile_get_int(root_ + "/korvu/config/svrconfig.ini", "base", key, 0); }
  // The process of the installation's program NAME (korvuhost, kvgatehost, ...); 0 when none runs.
  pid_t host(const std::string& name) const { return process_of(root_ + "/korvu/bin/" + name); }
  // The database server's process (scripts/stack writes it; 0 when it cannot be read).
  pid_t db_server() const {
    std::ifstream f(root_ + "/korvu-db/mysqld.pid");
    long pid = 0;
    f >> pid;
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
  }

  // Stops the installation and removes its folder (again: nothing).
  void down() {
    if (root_.empty()) return;
    int code = 0;
    kv::run_program({script_, "down", "--root", root_}, nullptr, root_ + "/down.log", 120000, code);
    kv::run_program({"rm", "-rf", root_}, nullptr, "", 60000, code);
    at_end_forget(reap_);
    reap_ = -1;
    root_.clear();
    ports_.reset();
  }

  const std::string& root() const { return root_; }
  const std::string& script() const { return script_; }
  const std::string& password() const { return password_; }

 private:
  std::string bin_, script_, root_, password_;
  std::unique_ptr<kvtest::StackPortBase> ports_;
  int reap_ = -1;
};

// ---- the sign-in reply ----------------------------------------------------------------------

inline bool read_sign_in_reply(const Bytes& p, SignInReply& out) {
  kv::tag_login_reply_fields r;
  const kv::Tlogin_reply_read read = kv::read_login_reply(p.data(), p.size(), r);
  if (read == kv::Tlogin_reply_read::refused) {
    out.result = 1;
    out.uid = r.uid;
    return true;
  }
  if (read != kv::Tlogin_reply_read::signed_in) return false;
  out.result = 0;
  out.uid = r.uid;
  out.kernel_port = r.grant.kernel_port;
  return true;
}

}  // namespace kvbench
