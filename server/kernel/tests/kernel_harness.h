// Test harness of the kernel: the test kit's program folder and packet client, the kernel's
// settings text, and TCP relays that stand between the kernel and the database so that a test
// can take the database away (at once, or with the answer to a commit). One per test; one thread
// (the relay runs its own threads and stops them in its destructor).
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <strings.h>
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
#include "testkit/loopback.h"
#include "testkit/packet_peer.h"
#include "testkit/program_folder.h"

namespace kvtest {

// Relays loopback TCP connections to a target port until cut() closes everything.
class Relay {
 public:
  // Listens on listen_port (0: a free one), so that a relay can come back where a cut one was.
  explicit Relay(int target_port, int listen_port = 0) : target_(target_port) {
    listener_ = listen_loopback(&port_, listen_port);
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
          int t = connect_loopback(target_);
          if (t >= 0) {
            pairs.push_back({c, t});
          } else {
            close(c);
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

// Relays loopback TCP connections to a database server like Relay; once armed, it lets `pass`
// commits through and on the next COMMIT a client sends forwards it, swallows the server's answer
// and cuts everything, its listener included (the commit goes in, its answer is lost with the
// database). The client's packets are followed by their length heads, so that only a whole COMMIT
// statement trips it.
class CommitCutRelay {
 public:
  explicit CommitCutRelay(int target_port) : target_(target_port) {
    listener_ = listen_loopback(&port_, 0);
    thread_ = std::thread([this] { loop(); });
  }
  ~CommitCutRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  void arm(int pass) {
    pass_ = pass;
    armed_ = true;
  }
  // The commit went through and everything is cut.
  bool tripped() const { return tripped_; }

 private:
  struct Pair {
    int client = -1, server = -1;
    std::string head;         // the length head of the client's next packet, as far as read
    size_t left = 0;          // bytes of the client's current packet still to come
    bool committing = false;  // a COMMIT went to the server: its answer is not passed on
  };
  // Follows the client's packets through one chunk; true when a COMMIT to swallow begins in it.
  bool commit_in(Pair& p, const char* buf, size_t n) {
    bool found = false;
    size_t at = 0;
    while (at < n) {
      if (p.left > 0) {
        const size_t k = std::min(p.left, n - at);
        at += k;
        p.left -= k;
        continue;
      }
      while (p.head.size() < 4 && at < n) p.head.push_back(buf[at++]);
      if (p.head.size() < 4) break;
      const auto* h = reinterpret_cast<const uint8_t*>(p.head.data());
      p.left = h[0] | (h[1] << 8) | (h[2] << 16);
      p.head.clear();
      if (p.left == 7 && n - at >= 7 && buf[at] == 3 && strncasecmp(buf + at + 1, "COMMIT", 6) == 0 && armed_) {
        if (pass_ > 0) {
          --pass_;
        } else {
          found = true;
        }
      }
    }
    return found;
  }
  void loop() {
    std::vector<Pair> pairs;
    while (!stop_ && !tripped_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (auto& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 50) < 0) break;
      const size_t polled = pairs.size();
      if (fds[0].revents & POLLIN) {
        int c = accept(listener_, nullptr, nullptr);
        if (c >= 0) {
          int t = connect_loopback(target_);
          if (t >= 0) {
            Pair p;
            p.client = c;
            p.server = t;
            pairs.push_back(p);
          } else {
            close(c);
          }
        }
      }
      for (size_t i = 0; i < polled && !tripped_; ++i) {
        Pair& p = pairs[i];
        bool dead = false;
        for (int side = 0; side < 2; ++side) {
          const pollfd& f = fds[1 + 2 * i + side];
          if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char buf[16384];
          ssize_t n = recv(f.fd, buf, sizeof buf, 0);
          if (n <= 0) {
            dead = true;
            continue;
          }
          if (side == 1 && p.committing) {
            tripped_ = true;  // the commit is answered: the answer goes nowhere, and nor does anything else
            break;
          }
          if (side == 0 && commit_in(p, buf, static_cast<size_t>(n))) p.committing = true;
          int other = side == 0 ? p.server : p.client;
          if (::send(other, buf, n, MSG_NOSIGNAL) != n) dead = true;
        }
        if (dead && !tripped_) {
          close(p.client);
          close(p.server);
          p.client = -1;
        }
      }
      pairs.erase(std::remove_if(pairs.begin(), pairs.end(), [](const Pair& p) { return p.client < 0; }), pairs.end());
    }
    for (auto& p : pairs) {
      close(p.client);
      close(p.server);
    }
    close(listener_);
  }

  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> armed_{false};
  std::atomic<bool> tripped_{false};
  std::atomic<int> pass_{0};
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
