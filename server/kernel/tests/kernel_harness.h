// Test harness of the kernel: the test kit's program folder and packet client, the kernel's
// settings text, and a TCP relay that stands between the kernel and the database so that a test
// can take the database away. One per test; one thread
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

// Settings text for a kernel on free loopback ports and the given database.
inline std::string settings_text(int kernel_base, int p2p_base, const std::string& db_host, uint32_t db_port,
                                 const std::string& user, const std::string& pass, const std::string& db,
                                 const std::string& extra_base = "") {
  return "[base]\nkernelport=" + std::to_string(kernel_base) + "\np2pport=" + std::to_string(p2p_base) +
         "\nthreads=2\nlistsize=1000\n" + extra_base + "[db]\nhost=" + db_host + "\nport=" + std::to_string(db_port) +
         "\nuser=" + user + "\npswd=" + pass + "\ndb=" + db + "\nprefix=t_\ncharset=utf8\n";
}

}  // namespace kvtest
