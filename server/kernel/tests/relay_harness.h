// Test support of the monitor, satellite, device, push and peer-to-peer tests: the kernel fixture
// (SeamKernel, seam_kernel.h) under this namespace, whole packets, and a UDP peer.
//
// One per test; peers are used from the test's thread only.
#pragma once
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "framework/message_packets.h"
#include "framework/packet.h"
#include "framework/session_packets.h"
#include "framework/utils.h"
#include "seam_kernel.h"
#include "server/kernel/kernel.h"
#include "server/kernel/worker.h"
#include "testkit/packet_bytes.h"
#include "testkit/packet_peer.h"
#include "testkit/test_database.h"

namespace kvrelay {

using kvtest::Bytes;
using kvtest::kQuietMs;
using kvtest::Peer;
using kvtest::SeamKernel;
using kvtest::text_at;
using kvtest::u16_at;
using kvtest::u32_at;

// A whole packet: head and body.
inline std::vector<uint8_t> packet_of(uint32_t command, const Bytes& body) {
  std::vector<uint8_t> p(12 + body.size());
  kv::write_packet_head(p.data(), command, static_cast<uint32_t>(p.size()));
  std::copy(body.get().begin(), body.get().end(), p.begin() + 12);
  return p;
}

// A UDP socket on a loopback port of its own.
class UdpPeer {
 public:
  // Bound to a loopback address (127.0.0.1 unless given) and a free port (unless given).
  explicit UdpPeer(const char* ip = nullptr, uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (ip) ::inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(port);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~UdpPeer() { ::close(fd_); }
  uint16_t port() const { return port_; }
  void send_to(int port, const std::vector<uint8_t>& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // One datagram within timeout_ms; empty when none came.
  std::vector<uint8_t> receive(int timeout_ms = 3000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return {};
    std::vector<uint8_t> out(9000);
    ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace kvrelay
