// Test harness of the kernel: a temporary program folder with bin/ links to the built libraries
// and a config/svrconfig.ini, a loopback packet client, and a TCP relay that stands between the
// kernel and the database so that a test can take the database away. One per test; one thread
// (the relay runs its own threads and stops them in its destructor).
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/packet.h"
#include "framework/utils.h"
#include "platform/paths.h"

namespace kvtest {

inline std::string build_dir() {
  const char* d = std::getenv("KORVU_BUILD_DIR");
  return d ? d : "";
}

inline int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// A program folder in a fresh temporary directory: bin/ holds links to the built libraries.
class ProgramFolder {
 public:
  ProgramFolder() {
    char tmpl[] = "/tmp/kvkernel-XXXXXX";
    char* p = mkdtemp(tmpl);
    path_ = p ? p : "";
    kv::make_dirs(path_ + "/bin");
    kv::make_dirs(path_ + "/config");
    for (const char* lib : {"libkvpump.so", "libkvweb.so", "libkvcore.so"}) {
      std::string from = build_dir() + "/bin/" + lib;
      if (kv::file_exists(from)) (void)symlink(from.c_str(), (path_ + "/bin/" + lib).c_str());
    }
  }
  ~ProgramFolder() {
    if (!path_.empty()) {
      std::string cmd = "rm -rf '" + path_ + "'";
      (void)std::system(cmd.c_str());
    }
  }
  const std::string& path() const { return path_; }
  std::string settings() const { return path_ + "/config/svrconfig.ini"; }
  bool has_lib(const char* lib) const { return kv::file_exists(path_ + "/bin/" + lib); }
  void write_settings(const std::string& text) const { kv::write_file_atomic(settings(), text); }

 private:
  std::string path_;
};

// A blocking loopback client with bounded waits.
class Client {
 public:
  // The engine opens its listener on its own thread after the start: connecting is retried for
  // up to 5 s.
  explicit Client(int port, const char* bind_ip = nullptr) {
    for (int attempt = 0; attempt < 100 && !connected_; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      open(port, bind_ip);
    }
  }
  void open(int port, const char* bind_ip) {
    if (fd_ >= 0) close(fd_);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (bind_ip) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, bind_ip, &local.sin_addr);
      (void)bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }
  bool send_packet(uint32_t command, const std::vector<uint8_t>& body = {}) {
    std::vector<uint8_t> p(12 + body.size());
    kv::write_packet_head(p.data(), command, static_cast<uint32_t>(p.size()));
    if (!body.empty()) std::memcpy(p.data() + 12, body.data(), body.size());
    return ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(p.size());
  }
  // Reads exactly n bytes within timeout_ms; fewer when the peer closed or time ran out.
  std::vector<uint8_t> read(size_t n, int timeout_ms = 5000) {
    std::vector<uint8_t> out;
    while (out.size() < n) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, timeout_ms) <= 0) break;
      uint8_t buf[4096];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  // True when the peer closes the connection within timeout_ms.
  bool closed_by_peer(int timeout_ms = 5000) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return false;
    uint8_t b;
    return ::recv(fd_, &b, 1, 0) == 0;
  }
  // The status reply to an 11.
  std::vector<uint8_t> status() {
    if (!send_packet(11)) return {};
    return read(28);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Relays loopback TCP connections to a target port until cut() closes everything.
class Relay {
 public:
  // Listens on listen_port (0: a free one), so that a relay can come back where a cut one was.
  explicit Relay(int target_port, int listen_port = 0) : target_(target_port) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(listen_port));
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listener_, 16);
    thread_ = std::thread([this] { loop(); });
  }
  ~Relay() {
    cut();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // The database goes away: the listener and every relayed connection close.
  void cut() {
    if (stop_.exchange(true)) return;
    shutdown(listener_, SHUT_RDWR);
  }

 private:
  void loop() {
    std::vector<std::pair<int, int>> pairs;
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (auto& p : pairs) {
        fds.push_back({p.first, POLLIN, 0});
        fds.push_back({p.second, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 50) < 0) break;
      if (stop_) break;
      const size_t polled = pairs.size();
      if (fds[0].revents & POLLIN) {
        int c = accept(listener_, nullptr, nullptr);
        if (c >= 0) {
          int t = socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<uint16_t>(target_));
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            pairs.push_back({c, t});
          } else {
            close(c);
            close(t);
          }
        }
      }
      for (size_t i = 0; i < polled; ++i) {
        bool dead = false;
        for (int side = 0; side < 2; ++side) {
          const pollfd& f = fds[1 + 2 * i + side];
          if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[16384];
          ssize_t n = recv(f.fd, buf, sizeof buf, 0);
          int other = side == 0 ? pairs[i].second : pairs[i].first;
          if (n <= 0 || ::send(other, buf, n, MSG_NOSIGNAL) != n) dead = true;
        }
        if (dead) {
          close(pairs[i].first);
          close(pairs[i].second);
          pairs[i] = {-1, -1};
        }
      }
      pairs.erase(std::remove_if(pairs.begin(), pairs.end(), [](auto& p) { return p.first < 0; }), pairs.end());
    }
    for (auto& p : pairs) {
      close(p.first);
      close(p.second);
    }
    close(listener_);
  }

  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Settings text for a kernel on free loopback ports and the given database.
inline std::string settings_text(int kernel_base, int p2p_base, const std::string& db_host, uint32_t db_port,
                                 const std::string& user, const std::string& pass, const std::string& db,
                                 const std::string& extra_base = "") {
  return "[base]\nkernelport=" + std::to_string(kernel_base) + "\np2pport=" + std::to_string(p2p_base) +
         "\nthreads=2\nlistsize=1000\n" + extra_base + "[db]\nhost=" + db_host + "\nport=" + std::to_string(db_port) +
         "\nuser=" + user + "\npswd=" + pass + "\ndb=" + db + "\nprefix=t_\ncharset=utf8\n";
}

}  // namespace kvtest
