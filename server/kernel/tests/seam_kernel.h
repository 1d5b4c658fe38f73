// The kernel fixture of the handler tests: a kernel on loopback over a private database (tables
// with the prefix t_), and loopback peers that become client sessions or the monitor through a
// test seam. SeamKernel is the one to use for a test of a command a client or a server sends
// (docs/testing.md says when another harness fits better).
//
// The seam: the fixture hands the engine its own receive procedure, which serves one test-only
// command (kSeamAttach: +12 uid, +16 role, +20 first department) and answers it with the same
// command: role 1 adds a desktop session of the uid in that department to the online-user table
// in-process, role 3 makes the connection the monitor, role 2 takes every session of the uid off
// the table as a newer sign-in does. Every other packet goes to the kernel's own procedure
// unchanged, so the handlers run exactly as in production while the tests need no accounts or
// attach proof.
//
// One kernel per test; the peers are used from the test's thread only.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/packet.h"
#include "framework/utils.h"
#include "kernel_harness.h"
#include "server/kernel/kernel.h"
#include "server/kernel/worker.h"
#include "testkit/packet_bytes.h"
#include "testkit/packet_peer.h"
#include "testkit/test_database.h"

namespace kvtest {

constexpr uint32_t kSeamAttach = 9901;
constexpr uint32_t kSeamSession = 1;  // roles of kSeamAttach
constexpr uint32_t kSeamPushOut = 2;
constexpr uint32_t kSeamMonitor = 3;
constexpr int kQuietMs = 300;  // how long a peer listens to show that nothing arrives

// A peer: one loopback connection to the kernel.
class Peer : public PacketPeer {
 public:
  explicit Peer(int port, const char* bind_ip = nullptr) : PacketPeer(port, bind_ip) {}
  // Sends a status request and reads its reply: the kernel has then handled everything this peer
  // sent before (one connection is served in order). False when another packet came first.
  bool sync() {
    if (!send(11, Bytes())) return false;
    std::vector<uint8_t> p = packet();
    return p.size() == 28 && kv::load_u32(&p[4]) == 11;
  }
  // True when no packet is waiting (within a short bounded wait).
  bool idle(int timeout_ms = 50) { return packet(timeout_ms).empty(); }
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
  // Becomes a client session of uid in the first department dept (kSeamSession) or the monitor
  // (kSeamMonitor), or pushes every session of uid out (kSeamPushOut).
  bool become(uint32_t uid, uint32_t role, uint32_t dept = 0) {
    if (!send(kSeamAttach, Bytes().u32(uid).u32(role).u32(dept))) return false;
    // Once in the list the session may be told of others (another connection of the same test
    // going away, say) before the kernel's answer reaches it.
    std::vector<uint8_t> ack = packet_of(kSeamAttach);
    return ack.size() == 12 && kv::load_u32(&ack[4]) == kSeamAttach;
  }
};

// A running kernel with the seam. `extra_base` is appended to the settings' [base] section and
// `extra` to the settings file (further sections, such as [push]); `prepare` may add files to the
// program folder before the kernel starts.
class SeamKernel {
 public:
  explicit SeamKernel(TestDatabase& db, const std::string& extra_base = "", const std::string& extra = "",
                      const std::function<void(const ProgramFolder&)>& prepare = nullptr)
      : db_(db) {
    int base = kvtest::free_base_port();
    int p2p = kvtest::free_base_port(true);
    folder_.write_settings(settings_text(base, p2p, db.host(), db.port(), db.user(), db.pass(), db.name(), extra_base) +
                           extra);
    if (prepare) prepare(folder_);
    kv::tag_kernel_options options;
    options.bind_web = folder_.has_lib("libkvweb.so");
    kernel_.start(folder_.path(), options);
    if (kernel_.engine()) kernel_.engine()->set_fun_proc(&SeamKernel::recv, &SeamKernel::closed, this);
  }
  ~SeamKernel() { kernel_.stop(); }
  bool ready() { return kernel_.engine() != nullptr && kernel_.worker() && kernel_.worker()->db().has_pool(); }
  int port() const { return kernel_.kernel_port(); }
  kv::Tsvr_main& kernel() { return kernel_; }
  const ProgramFolder& folder() const { return folder_; }
  TestDatabase& db() { return db_; }

  // A connection that is nobody yet (a server or a stranger), from bind_ip when given.
  std::unique_ptr<Peer> peer(const char* bind_ip = nullptr) {
    auto p = std::make_unique<Peer>(port(), bind_ip);
    EXPECT_TRUE(p->connected());
    return p;
  }
  std::unique_ptr<Peer> session(uint32_t uid, uint32_t dept = 0) {
    auto p = peer();
    EXPECT_TRUE(p->become(uid, kSeamSession, dept)) << "session of " << uid;
    return p;
  }
  std::unique_ptr<Peer> monitor() {
    auto p = peer();
    EXPECT_TRUE(p->become(0, kSeamMonitor));
    return p;
  }
  // A single value of a query on the private database ("" when no row).
  std::string value(const std::string& sql) {
    std::vector<std::string> c = db_.column(sql);
    return c.empty() ? std::string() : c[0];
  }

 private:
  static int recv(tag_iocp_node* node, int first, void* context) {
    auto* self = static_cast<SeamKernel*>(context);
    if (node->length >= 20 && kv::packet_command(node->buffer) == kSeamAttach) {
      // The seam's own body: u32 uid, u32 role, and an optional u32 department.
      uint32_t uid = 0, role = 0, dept = 0;
      kv::TMemGet in(node->buffer, static_cast<uint32_t>(node->length), kv::kPacketHeadSize);
      in.get_u32(uid);
      in.get_u32(role);
      in.get_u32(dept);
      if (role == kSeamSession) {
        self->kernel_.userlist()->add_session(1, "", 0, uid, dept, "", node);
        kvpump::store_state(node, kv::kStateSession);
      } else if (role == kSeamMonitor) {
        kvpump::store_state(node, kv::kStateMonitor);
      } else if (role == kSeamPushOut) {
        // As the attach pushes an older session out: its node let go, the session freed.
        kv::Tlst_userlist* list = self->kernel_.userlist();
        auto guard = list->lock();
        if (kv::tag_user_record* user = list->find_locked(uid)) {
          while (!user->sessions.empty()) {
            kv::tag_session* s = user->sessions.front();
            if (s->node) self->kernel_.release(s->node, kv::kStateClosing);
            list->remove_session(user, s);
          }
        }
      }
      uint8_t ack[12];
      kv::write_packet_head(ack, kSeamAttach, sizeof ack);
      self->kernel_.send_to_node(node, ack, sizeof ack);
      return 0;
    }
    return kv::Tsvr_main::on_iocp_recv(node, first, &self->kernel_);
  }
  static int closed(tag_iocp_node* node, int reason, void* context) {
    return kv::Tsvr_main::on_iocp_close(node, reason, &static_cast<SeamKernel*>(context)->kernel_);
  }

  TestDatabase& db_;
  ProgramFolder folder_;
  kv::Tsvr_main kernel_;
};

}  // namespace kvtest
