// A test peer of the kernel: one blocking loopback connection that sends packets with bodies built
// by Bytes and reads whole packets back. The harnesses derive their peers from it.
// Used from the test's thread only.
#pragma once
#include <cstdint>
#include <vector>

#include "framework/packet.h"
#include "kernel_harness.h"
#include "packet_bytes.h"

namespace kvtest {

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
