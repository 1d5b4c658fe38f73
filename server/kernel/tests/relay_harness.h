// Test harness of the monitor, satellite, device, push and peer-to-peer tests: a kernel on
// loopback over a private database, loopback peers, and a UDP peer.
//
// Peers become client sessions through a test seam: the harness hands the engine its own receive
// procedure, which serves one test-only command (kSeamSession: +12 uid, +16 first department) by
// adding a desktop session to the online-user table in-process and answering with the same
// command; every other packet goes to the kernel's own procedure unchanged, so the handlers run as
// in production while the tests need no accounts or attach proof.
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
#include "kernel_harness.h"
#include "server/kernel/kernel.h"
#include "server/kernel/worker.h"
#include "testkit/packet_bytes.h"
#include "testkit/packet_peer.h"
#include "testkit/test_database.h"

namespace kvrelay {

constexpr uint32_t kSeamSession = 9907;
constexpr int kQuietMs = 300;  // how long a peer listens to show that nothing arrives

using kvtest::Bytes;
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

// One loopback connection to the kernel.
class Peer : public kvtest::PacketPeer {
 public:
  explicit Peer(int port, const char* bind_ip = nullptr) : PacketPeer(port, bind_ip) {}
  // True when no packet of the command arrives within kQuietMs.
  bool quiet_of(uint32_t command) {
    for (int i = 0; i < 20; ++i) {
      std::vector<uint8_t> p = packet(kQuietMs);
      if (p.empty()) return true;
      if (kv::load_u32(&p[4]) == command) return false;
    }
    return false;
  }
  bool closed_by_peer() { return client_.closed_by_peer(); }
  bool become(uint32_t uid, uint32_t dept) {
    if (!send(kSeamSession, Bytes().u32(uid).u32(dept))) return false;
    return packet_of(kSeamSession).size() == 12;
  }
};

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

// A running kernel with the seam over a private database (prefix t_). `extra` is appended to the
// settings file (further sections, such as [push]).
class RelayKernel {
 public:
  RelayKernel(kvtest::TestDatabase& db, const std::string& extra_base = "", const std::string& extra = "",
              const std::function<void(const kvtest::ProgramFolder&)>& prepare = nullptr)
      : db_(db) {
    int base = kvtest::free_base_port();
    int p2p = kvtest::free_base_port(true);
    folder_.write_settings(kvtest::settings_text(base, p2p, db.host(), db.port(), db.user(), db.pass(), db.name(),
                                                 extra_base) +
                           extra);
    if (prepare) prepare(folder_);
    kv::tag_kernel_options options;
    options.bind_web = folder_.has_lib("libkvweb.so");
    kernel_.start(folder_.path(), options);
    if (kernel_.engine()) kernel_.engine()->set_fun_proc(&RelayKernel::recv, &RelayKernel::closed, this);
  }
  ~RelayKernel() { kernel_.stop(); }
  bool ready() { return kernel_.engine() != nullptr && kernel_.worker() && kernel_.worker()->db().has_pool(); }
  int port() const { return kernel_.kernel_port(); }
  kv::Tsvr_main& kernel() { return kernel_; }
  const kvtest::ProgramFolder& folder() const { return folder_; }

  std::unique_ptr<Peer> peer(const char* bind_ip = nullptr) {
    auto p = std::make_unique<Peer>(port(), bind_ip);
    EXPECT_TRUE(p->connected());
    return p;
  }
  std::unique_ptr<Peer> session(uint32_t uid, uint32_t dept = 0) {
    auto p = peer();
    EXPECT_TRUE(p->become(uid, dept)) << "session of " << uid;
    return p;
  }
  std::string value(const std::string& sql) {
    std::vector<std::string> c = db_.column(sql);
    return c.empty() ? std::string() : c[0];
  }

 private:
  static int recv(tag_iocp_node* node, int first, void* context) {
    auto* self = static_cast<RelayKernel*>(context);
    if (node->length >= 20 && kv::packet_command(node->buffer) == kSeamSession) {
      // The seam's packet names the user and the department as an attach does.
      kv::tag_attach_fields f;
      kv::TMemGet in(node->buffer, static_cast<uint32_t>(node->length), kv::kAttachUidOffset);
      in.get_u32(f.uid);
      in.get_u32(f.dept);
      self->kernel_.userlist()->add_session(1, "", 0, f.uid, f.dept, "", node);
      node->state = kv::kStateSession;
      uint8_t ack[12];
      kv::write_packet_head(ack, kSeamSession, sizeof ack);
      self->kernel_.send_to_node(node, ack, sizeof ack);
      return 0;
    }
    return kv::Tsvr_main::on_iocp_recv(node, first, &self->kernel_);
  }
  static int closed(tag_iocp_node* node, int reason, void* context) {
    return kv::Tsvr_main::on_iocp_close(node, reason, &static_cast<RelayKernel*>(context)->kernel_);
  }

  kvtest::TestDatabase& db_;
  kvtest::ProgramFolder folder_;
  kv::Tsvr_main kernel_;
};

}  // namespace kvrelay
