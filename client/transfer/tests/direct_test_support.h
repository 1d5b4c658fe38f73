// Test support of the direct transfer: a window that records the transfer messages (and hands the
// socket notices on), file trees made and compared on disk, and a UDP relay between two sockets
// that loses and reorders datagrams. Used from the test's thread only (the relay has its own).
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/platform/messages.h"
#include "client/transfer/core/transfer_records.h"
#include "testkit/temp_dir.h"

namespace directtest {

// A window that keeps what the transfer tells it.
class Recorder : public kv::TMsgWindow {
 public:
  std::function<void(kv::WPARAM, kv::LPARAM)> on_socket;  // message 2249
  std::vector<kv::tag_file_progress> progress;
  std::vector<kv::tag_direct_request> requests;
  int failed = 0;        // 2253
  int senders_gone = 0;  // 2252
  int whole_reports() const {
    int n = 0;
    for (const auto& p : progress) n += p.done == p.total ? 1 : 0;
    return n;
  }

 protected:
  void WndProc(kv::TMessage& m) override {
    switch (m.Msg) {
      case kv::KVM_FILE_PROGRESS: {
        if (auto p = kv::take_payload<kv::tag_file_progress>(m)) progress.push_back(*p);
        break;
      }
      case kv::KVM_DIRECT_REQUEST: {
        if (auto r = kv::take_payload<kv::tag_direct_request>(m)) requests.push_back(*r);
        break;
      }
      case kv::KVM_DIRECT_FAILED: ++failed; break;
      case kv::KVM_DIRECT_SENDER_GONE: ++senders_gone; break;
      case kv::KVM_SOCKET_NOTICE:
        if (on_socket) on_socket(m.WParam, m.LParam);
        break;
      default: break;
    }
    m.Result = 1;
  }
};

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempFolder {
 public:
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_.file(name); }

 private:
  kvtest::TempDir dir_{"kvdirect"};
};

inline bool make_folder(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

// A file of `size` bytes of a pattern that differs per file (seeded), written in 1 MiB pieces.
inline bool write_file(const std::string& path, uint64_t size, uint32_t seed = 1) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::vector<uint8_t> piece(1 << 20);
  std::mt19937 rng(seed);
  for (auto& b : piece) b = static_cast<uint8_t>(rng());
  uint64_t left = size;
  uint64_t round = 0;
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
    piece[0] = static_cast<uint8_t>(round++);  // no two pieces alike
    if (::write(fd, piece.data(), n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return false;
    }
    left -= n;
  }
  return ::close(fd) == 0;
}

inline bool read_file(const std::string& path, std::vector<uint8_t>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  out.clear();
  uint8_t buffer[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.insert(out.end(), buffer, buffer + n);
  ::close(fd);
  return n == 0;
}

inline bool same_file(const std::string& a, const std::string& b) {
  std::vector<uint8_t> x, y;
  return read_file(a, x) && read_file(b, y) && x == y;
}

// Every entry under a folder: relative path -> "d" for a folder, else the file's bytes.
inline void list_tree(const std::string& root, const std::string& relative, std::map<std::string, std::string>& out) {
  DIR* d = ::opendir((root + relative).c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string rel = relative + "/" + name;
    struct stat st {};
    if (::lstat((root + rel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out[rel] = "d";
      list_tree(root, rel, out);
    } else {
      std::vector<uint8_t> bytes;
      read_file(root + rel, bytes);
      out[rel] = std::string(bytes.begin(), bytes.end());
    }
  }
  ::closedir(d);
}
inline std::map<std::string, std::string> tree_of(const std::string& root) {
  std::map<std::string, std::string> out;
  list_tree(root, "", out);
  return out;
}

// The tree of the folder tests: nested folders, empty folders, a zero-byte file, UTF-8 names.
inline bool make_sample_tree(const std::string& root) {
  return make_folder(root) && make_folder(root + "/sub") && make_folder(root + "/sub/deeper") &&
         make_folder(root + "/sub/empty") && make_folder(root + "/空の") && make_folder(root + "/空の/und so weiter") &&
         write_file(root + "/x.txt", 5000, 2) && write_file(root + "/sub/y.bin", 300000, 3) &&
         write_file(root + "/sub/deeper/zero", 0, 4) && write_file(root + "/空の/résumé ünïcödé.txt", 131072, 5) &&
         write_file(root + "/sub/deeper/one mib", 1 << 20, 6);
}

// A UDP relay on loopback between a sender and a receiver socket: datagrams from one side go to the
// other, each lost with `loss` and held back behind the next few with `reorder`. The sender
// addresses the relay's `a_port()`, the receiver its `b_port()`; each side's address is learnt
// from its first datagram.
class LossyRelay {
 public:
  LossyRelay(double loss, double reorder, uint32_t seed = 7) : loss_(loss), reorder_(reorder), rng_(seed) {
    a_ = open_socket(a_port_);
    b_ = open_socket(b_port_);
    thread_ = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    quit_ = true;
    thread_.join();
    ::close(a_);
    ::close(b_);
  }
  uint16_t a_port() const { return a_port_; }
  uint16_t b_port() const { return b_port_; }
  uint64_t dropped() const { return dropped_.load(); }
  // Both sides have sent something, so the relay knows where each is.
  bool knows_both() const { return known_.load() == 3; }
  uint64_t forwarded() const { return forwarded_.load(); }

 private:
  static int open_socket(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    return fd;
  }
  struct Held {
    std::vector<uint8_t> bytes;
    int left = 0;
  };
  void pass(int from_fd, sockaddr_in& from_side, int to_fd, const sockaddr_in& to_side, bool to_known,
            std::vector<Held>& held) {
    uint8_t buffer[2048];
    for (int i = 0; i < 256; ++i) {
      sockaddr_in src{};
      socklen_t n = sizeof src;
      const ssize_t got = ::recvfrom(from_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&src), &n);
      if (got <= 0) return;
      from_side = src;
      known_ |= from_fd == a_ ? 1 : 2;
      if (!to_known) continue;
      std::uniform_real_distribution<double> u(0, 1);
      if (u(rng_) < loss_) {
        ++dropped_;
        continue;
      }
      if (u(rng_) < reorder_) {
        held.push_back(Held{std::vector<uint8_t>(buffer, buffer + got), 3});
        continue;
      }
      send(to_fd, buffer, static_cast<size_t>(got), to_side);
      for (auto it = held.begin(); it != held.end();) {
        if (--it->left <= 0) {
          send(to_fd, it->bytes.data(), it->bytes.size(), to_side);
          it = held.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  void send(int fd, const uint8_t* d, size_t n, const sockaddr_in& to) {
    ::sendto(fd, d, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ++forwarded_;
  }
  void run() {
    std::vector<Held> held_ab, held_ba;
    while (!quit_.load()) {
      pollfd p[2] = {{a_, POLLIN, 0}, {b_, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) {
        // Nothing moves: what was held back goes now.
        for (auto& h : held_ab) send(b_, h.bytes.data(), h.bytes.size(), b_side_);
        for (auto& h : held_ba) send(a_, h.bytes.data(), h.bytes.size(), a_side_);
        held_ab.clear();
        held_ba.clear();
        continue;
      }
      if (p[0].revents & POLLIN) pass(a_, a_side_, b_, b_side_, b_side_.sin_port != 0, held_ab);
      if (p[1].revents & POLLIN) pass(b_, b_side_, a_, a_side_, a_side_.sin_port != 0, held_ba);
    }
  }

  double loss_;
  double reorder_;
  std::mt19937 rng_;
  int a_ = -1;
  int b_ = -1;
  uint16_t a_port_ = 0;
  uint16_t b_port_ = 0;
  sockaddr_in a_side_{};
  sockaddr_in b_side_{};
  std::atomic<bool> quit_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> forwarded_{0};
  std::atomic<int> known_{0};
  std::thread thread_;
};

}  // namespace directtest
