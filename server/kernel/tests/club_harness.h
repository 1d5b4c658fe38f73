// Test harness of the club, group, document and directory handlers: a kernel on loopback over a
// private database, and test peers that become client sessions or the monitor through a test seam.
//
// The seam: the harness hands the engine its own receive procedure, which serves one test-only
// command (kSeamAttach: +12 uid, +16 role 1 = client session, 3 = monitor, 2 = push-out) by adding
// the session to the online-user table in-process (or setting the monitor role, or taking every
// session of the uid off the table as a newer sign-in does) and answering with the same command; every other packet
// goes to the kernel's own procedure unchanged. So the handlers run exactly as in production while the tests need no
// accounts or attach proof.
//
// One per test; the peers are used from the test's thread only.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "framework/club_packets.h"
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

// A peer: one loopback connection to the kernel.
class Peer : public PacketPeer {
 public:
  explicit Peer(int port) : PacketPeer(port) {}
  // Sends a status request and reads its reply: the kernel has then handled everything this peer
  // sent before (one connection is served in order). False when another packet came first.
  bool sync() {
    if (!send(11, Bytes())) return false;
    std::vector<uint8_t> p = packet();
    return p.size() == 28 && kv::load_u32(&p[4]) == 11;
  }
  // True when no packet is waiting (within a short bounded wait).
  bool idle(int timeout_ms = 50) { return packet(timeout_ms).empty(); }
  // Becomes a client session of uid (role 1) or the monitor (role 3), or pushes every session of
  // uid out (role 2).
  bool become(uint32_t uid, uint32_t role) {
    if (!send(kSeamAttach, Bytes().u32(uid).u32(role))) return false;
    std::vector<uint8_t> ack = packet();
    return ack.size() == 12 && kv::load_u32(&ack[4]) == kSeamAttach;
  }
};

// A running kernel with the test seam, over a private database (tables with the prefix t_).
class SeamKernel {
 public:
  explicit SeamKernel(TestDatabase& db) : db_(db) {
    int base = kvtest::free_base_port();
    int p2p = kvtest::free_base_port(true);
    folder_.write_settings(settings_text(base, p2p, db.host(), db.port(), db.user(), db.pass(), db.name()));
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

  std::unique_ptr<Peer> session(uint32_t uid) {
    auto p = std::make_unique<Peer>(port());
    EXPECT_TRUE(p->connected());
    EXPECT_TRUE(p->become(uid, 1)) << "session of " << uid;
    return p;
  }
  std::unique_ptr<Peer> monitor() {
    auto p = std::make_unique<Peer>(port());
    EXPECT_TRUE(p->connected());
    EXPECT_TRUE(p->become(0, 3));
    return p;
  }
  // A single number of a query on the private database ("" when no row).
  std::string value(const std::string& sql) {
    std::vector<std::string> c = db_.column(sql);
    return c.empty() ? std::string() : c[0];
  }

 private:
  static int recv(tag_iocp_node* node, int first, void* context) {
    auto* self = static_cast<SeamKernel*>(context);
    if (node->length >= 20 && kv::packet_command(node->buffer) == kSeamAttach) {
      uint32_t uid = kv::load_u32(node->buffer + 12);
      uint32_t role = kv::load_u32(node->buffer + 16);
      if (role == 1) {
        self->kernel_.userlist()->add_session(1, "", 0, uid, 0, "", node);
        node->state = kv::kStateSession;
      } else if (role == 3) {
        node->state = kv::kStateMonitor;
      } else if (role == 2) {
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

// The body (all after the 12-byte head) of a packet a pair or a client's builder wrote.
inline Bytes body_of(const std::vector<uint8_t>& packet) {
  return Bytes().bytes(
      std::vector<uint8_t>(packet.begin() + std::min<size_t>(kv::kPacketHeadSize, packet.size()), packet.end()));
}

// Request bodies of the club commands, written by their pairs.
inline Bytes create_request(uint32_t owner, const std::string& name, const std::string& notice, uint16_t jointype = 0) {
  std::vector<uint8_t> p(kv::kClubCreateSize);
  kv::write_club_create_request(p.data(), {.owner = owner, .name = name, .notice = notice, .jointype = jointype});
  return body_of(p);
}

inline Bytes member_request(uint32_t cid, uint32_t requester, uint32_t creator, const std::vector<uint32_t>& adds,
                            const std::vector<uint32_t>& removes) {
  return body_of(kv::write_club_members_request({.cid = cid,
                                                 .requester = requester,
                                                 .passed = creator,
                                                 .text1 = "club",
                                                 .text2 = "notice",
                                                 .added = adds,
                                                 .removed = removes}));
}

// 306, 307 and 308: the club and the user acting (306) or a value echoed.
inline Bytes club_request(uint32_t command, uint32_t cid, uint32_t value) {
  std::vector<uint8_t> p(kv::kClubRequestSize);
  kv::write_club_request(p.data(), command, {.cid = cid, .value = value});
  return body_of(p);
}

inline Bytes leave_request(uint32_t cid, uint32_t uid, uint32_t value) {
  std::vector<uint8_t> p(kv::kClubLeaveSize);
  kv::write_club_leave(p.data(), {.cid = cid, .uid = uid, .value = value});
  return body_of(p);
}

inline Bytes join_request(uint32_t cid, uint32_t owner, uint32_t uid, const std::string& name) {
  std::vector<uint8_t> p(kv::kClubJoinSize);
  kv::write_club_join(p.data(), {.cid = cid, .owner = owner, .uid = uid, .name = name});
  return body_of(p);
}

inline Bytes update_request(const kv::tag_club_update_fields& f) {
  std::vector<uint8_t> p(kv::kClubUpdateSize);
  kv::write_club_update_request(p.data(), f);
  return body_of(p);
}

// Club tests: a seam kernel and one session peer per uid.
struct ClubFixture {
  TestDatabase db;
  std::unique_ptr<SeamKernel> k;
  std::map<uint32_t, std::unique_ptr<Peer>> peers;
  bool start(std::initializer_list<uint32_t> uids) {
    if (!db.ok()) return false;
    k = std::make_unique<SeamKernel>(db);
    if (!k->ready()) return false;
    for (uint32_t u : uids) peers[u] = k->session(u);
    return true;
  }
  Peer& p(uint32_t uid) { return *peers.at(uid); }
  // Creates a club of `owner`; its id (0 on failure).
  uint32_t create(uint32_t owner, const std::string& name) {
    p(owner).send(300, create_request(owner, name, "hello"));
    std::vector<uint8_t> r = p(owner).packet_of(300);
    kv::tag_club_created_fields reply;
    return kv::read_club_create_reply(r.data(), r.size(), reply) && !reply.failed ? reply.cid : 0;
  }
};

}  // namespace kvtest
