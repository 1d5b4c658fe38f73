// Loopback packet peers of the servers under test: Client, one blocking connection with bounded
// waits, and PacketPeer, which sends bodies built by Bytes and reads whole packets back (the
// harnesses derive their peers from it). Used from the test's thread only.
#pragma once
#include <cstdint>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "framework/commands.h"
#include "framework/packet.h"
#include "testkit/loopback.h"
#include "testkit/packet_bytes.h"

namespace kvtest {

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
    fd_ = connect_loopback(port, bind_ip);
    connected_ = fd_ >= 0;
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
    if (!send_packet(kv::kCmdStatus)) return {};
    return read(28);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};


class PacketPeer {
 public:
  explicit PacketPeer(int port, const char* bind_ip = nullptr) : client_(port, bind_ip) {}
  bool connected() const { return client_.connected(); }
  bool send(uint32_t command, const Bytes& body) { return client_.send_packet(command, body.get()); }
  // One whole packet within timeout_ms; empty when none came.
  std::vector<uint8_t> packet(int timeout_ms = 3000) {
    std::vector<uint8_t> head = client_.read(12, timeout_ms);
    if (head.size() < 12) return {};
    uint32_t length = kv::load_u32(head.data());
    if (length < 12 || length > 65536) return {};
    std::vector<uint8_t> rest = client_.read(length - 12, timeout_ms);
    head.insert(head.end(), rest.begin(), rest.end());
    return head.size() == length ? head : std::vector<uint8_t>();
  }
  // The next packet of the command, skipping others (presence notices and the like).
  std::vector<uint8_t> packet_of(uint32_t command, int timeout_ms = 3000) {
    for (int i = 0; i < 20; ++i) {
      std::vector<uint8_t> p = packet(timeout_ms);
      if (p.empty() || kv::load_u32(&p[4]) == command) return p;
    }
    return {};
  }

 protected:
  Client client_;
};

}  // namespace kvtest
