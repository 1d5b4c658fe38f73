// The online-user table over a fake engine port: sessions, presence notices, broadcasts and the
// recycled-connection rule.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/packet.h"
#include "framework/session_packets.h"
#include "server/kernel/userlist.h"

struct tag_iocp_node {
  int id;
};

namespace {

struct FakePort : kv::Tnode_port {
  std::mutex lock;
  std::condition_variable changed;
  std::map<tag_iocp_node*, uint64_t> generations;
  std::map<tag_iocp_node*, std::vector<std::vector<uint8_t>>> sent;
  std::map<tag_iocp_node*, std::pair<kv::tag_user_record*, kv::tag_session*>> owners;
  tag_iocp_node* stalled = nullptr;  // a send to it waits until `stalled` is cleared
  bool stall_entered = false;
  std::set<tag_iocp_node*> closed;   // attach refuses these (the connection went meanwhile)

  uint64_t generation(tag_iocp_node* n) override {
    std::lock_guard<std::mutex> g(lock);
    return generations[n];
  }
  bool node_current(tag_iocp_node* n, uint64_t gen) override {
    std::lock_guard<std::mutex> g(lock);
    return generations[n] == gen;
  }
  int send(tag_iocp_node* n, uint64_t gen, const void* data, uint32_t len) override {
    std::unique_lock<std::mutex> g(lock);
    if (n == stalled) {
      stall_entered = true;
      changed.notify_all();
      changed.wait(g, [&] { return stalled != n; });
    }
    if (generations[n] != gen) return 0;
    auto* p = static_cast<const uint8_t*>(data);
    sent[n].emplace_back(p, p + len);
    changed.notify_all();
    return static_cast<int>(len);
  }
  bool attach(tag_iocp_node* n, uint64_t gen, kv::tag_user_record* u, kv::tag_session* s) override {
    std::lock_guard<std::mutex> g(lock);
    if (closed.count(n) || generations[n] != gen) return false;
    owners[n] = {u, s};
    return true;
  }
  size_t count(tag_iocp_node* n) {
    std::lock_guard<std::mutex> g(lock);
    return sent.count(n) ? sent[n].size() : 0;
  }
};

// A small world: nodes 0..7 and a table of 100 slots.
struct World {
  FakePort port;
  tag_iocp_node nodes[8] = {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}};
  kv::Tlst_userlist list{100, &port};
  kv::tag_session* attach(int node, uint32_t uid, uint32_t kind, uint32_t group = 0) {
    auto* u = list.add_session(kind, "client", 2, uid, group, "acct", &nodes[node]);
    return u ? u->sessions.back() : nullptr;
  }
  size_t sent(int node) { return port.count(&nodes[node]); }
};

const uint8_t kPacket[16] = {16, 0, 0, 0, 0x33, 0, 0, 0, 0x1C, 0x1F, 0x1E, 0x1D, 1, 2, 3, 4};

TEST(Userlist, AddSessionTable) {
  const struct {
    const char* name;
    uint32_t uid;
    bool expect_record;
  } rows[] = {
      {"uid 0", 0, true},
      {"uid 99, the last slot", 99, true},
      {"uid equal to listsize", 100, false},
      {"uid far above", 0xFFFFFFFFu, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    World w;
    kv::tag_session* s = w.attach(0, r.uid, 1, 7);
    EXPECT_EQ(s != nullptr, r.expect_record);
    EXPECT_EQ(w.list.online_count(), r.expect_record ? 1u : 0u);
    if (s) {
      EXPECT_EQ(w.port.owners[&w.nodes[0]].second, s);
      kv::tag_user_record* u = w.port.owners[&w.nodes[0]].first;
      EXPECT_EQ(u->uid, r.uid);
      EXPECT_EQ(u->group_key, 7u);
      EXPECT_STREQ(u->account, "acct");
      EXPECT_STREQ(s->name, "client");
      EXPECT_EQ(s->state, 0);
    }
  }
}

// Each row: sessions (node, uid, kind, state), a send, and who receives how many packets.
struct SendRow {
  const char* name;
  struct S {
    int node;
    uint32_t uid;
    uint32_t kind;
    uint16_t state;
    uint32_t group;
  };
  std::vector<S> sessions;
  enum Op { kToUser, kToUserKind1, kBroadcast, kGroup } op;
  uint32_t target;  // uid for kToUser*, key for kGroup
  uint32_t skip;
  std::vector<size_t> expect;  // packets per node 0..n-1
};

TEST(Userlist, SendTable) {
  const SendRow rows[] = {
      {"two sessions, one offline: only the other receives", {{0, 5, 1, 0, 0}, {1, 5, 3, 4, 0}},
       SendRow::kToUser, 5, 0, {1, 0}},
      {"kind-1 only skips the phone", {{0, 5, 1, 0, 0}, {1, 5, 3, 0, 0}}, SendRow::kToUserKind1, 5, 0, {1, 0}},
      {"broadcast with skip 0 reaches the sender too", {{0, 5, 1, 0, 0}, {1, 6, 1, 0, 0}, {2, 7, 3, 0, 0}},
       SendRow::kBroadcast, 0, 0, {1, 1, 1}},
      {"broadcast skips one uid on all its sessions", {{0, 5, 1, 0, 0}, {1, 5, 3, 0, 0}, {2, 7, 1, 0, 0}},
       SendRow::kBroadcast, 0, 5, {0, 0, 1}},
      {"broadcast skips a user whose sessions are all offline", {{0, 5, 1, 4, 0}, {1, 6, 1, 0, 0}},
       SendRow::kBroadcast, 0, 0, {0, 1}},
      {"group key: kind-1 sessions of the department", {{0, 5, 1, 0, 7}, {1, 5, 3, 0, 7}, {2, 6, 1, 0, 8},
       {3, 9, 1, 0, 7}}, SendRow::kGroup, 7, 9, {1, 0, 0, 0}},
      {"send to a uid without a record", {{0, 5, 1, 0, 0}}, SendRow::kToUser, 6, 0, {0}},
  };
  for (const SendRow& r : rows) {
    SCOPED_TRACE(r.name);
    World w;
    for (const auto& s : r.sessions) w.attach(s.node, s.uid, s.kind, s.group)->state = s.state;
    switch (r.op) {
      case SendRow::kToUser:
      case SendRow::kToUserKind1:
        w.list.send_to_user(r.target, kPacket, sizeof kPacket, r.op == SendRow::kToUserKind1);
        break;
      case SendRow::kBroadcast:
        w.list.broadcast_to_online(kPacket, sizeof kPacket, r.skip);
        break;
      case SendRow::kGroup:
        w.list.send_to_group_key(r.target, kPacket, sizeof kPacket, r.skip);
        break;
    }
    for (size_t i = 0; i < r.expect.size(); ++i) EXPECT_EQ(w.sent(static_cast<int>(i)), r.expect[i]) << "node " << i;
  }
}

TEST(Userlist, RecycledConnectionIsForgotten) {
  World w;
  kv::tag_session* s = w.attach(0, 5, 1);
  w.port.generations[&w.nodes[0]] = 42;  // the engine recycled the connection
  EXPECT_FALSE(w.list.send_to_user(5, kPacket, 16));  // the record is there, but nothing goes out
  EXPECT_EQ(s->node, nullptr);
  EXPECT_EQ(w.sent(0), 0u);
  // Even once the generation matches again, the forgotten node gets nothing.
  w.port.generations[&w.nodes[0]] = 0;
  w.list.broadcast_to_online(kPacket, 16, 0);
  EXPECT_EQ(w.sent(0), 0u);
}

// An attach's session is added before its reply is sent: until answered, nothing reaches it and
// a send to its user says so (the caller stores what must not be lost).
TEST(Userlist, AnUnansweredSessionGetsNothingUntilAnswered) {
  World w;
  w.attach(1, 6, 1);
  auto* u = w.list.add_session(1, "client", 2, 5, 0, "acct", &w.nodes[0], 0, false);
  ASSERT_TRUE(u);
  EXPECT_FALSE(w.list.send_to_user(5, kPacket, 16));
  w.list.broadcast_to_online(kPacket, 16, 0);
  w.list.set_user_state(6, 1, 0, "", 0, 0, 0, 0);
  EXPECT_EQ(w.sent(0), 0u);
  w.list.answered(5, &w.nodes[1], 0);  // another connection's answer changes nothing here
  EXPECT_FALSE(w.list.send_to_user(5, kPacket, 16));
  w.list.answered(5, &w.nodes[0], 0);
  EXPECT_TRUE(w.list.send_to_user(5, kPacket, 16));
  w.list.broadcast_to_online(kPacket, 16, 0);
  EXPECT_EQ(w.sent(0), 2u);
}

TEST(Userlist, PresenceNoticeReachesEveryOtherOnlineSessionOnce) {
  World w;
  w.attach(0, 5, 1);
  w.attach(1, 5, 3);
  w.attach(2, 6, 1);
  w.attach(3, 7, 1);
  w.attach(4, 7, 3);
  w.attach(5, 8, 1)->state = 4;  // offline user: nothing
  w.list.set_user_state(5, 2, 9, "busy", 11, 12, 13, 3);
  const size_t expect[] = {0, 0, 1, 1, 1, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(w.sent(i), expect[i]) << "node " << i;
  const auto& notice = w.port.sent[&w.nodes[2]][0];
  ASSERT_EQ(notice.size(), 96u);
  EXPECT_EQ(kv::load_u32(&notice[0]), 96u);
  EXPECT_EQ(kv::load_u32(&notice[4]), 14u);
  EXPECT_TRUE(kv::packet_marker_ok(notice.data()));
  kv::tag_presence_fields f;
  ASSERT_TRUE(kv::read_presence(notice.data(), notice.size(), f));
  EXPECT_EQ(f.uid, 5u);
  EXPECT_EQ(f.state, 2);
  EXPECT_EQ(f.detail, 9);
  EXPECT_EQ(f.text, "busy");
  EXPECT_EQ(f.value_a, 11);
  EXPECT_EQ(f.mode, 3);  // the user has a session below 4
  EXPECT_EQ(f.value_b, 12);
  EXPECT_EQ(f.value_c, 13);
  uint8_t same[kv::kPresenceSize];
  kv::write_presence(same, f);
  EXPECT_EQ(std::vector<uint8_t>(same, same + sizeof same), notice);  // every other byte as the pair writes it
}

TEST(Userlist, StateChangeTable) {
  const struct {
    const char* name;
    uint16_t own_state;   // state of uid 5's only session before the call
    bool remove_first;    // the session is removed before the call (the close path)
    uint16_t state, mode;
    uint16_t expect_mode;
    bool expect_record;   // uid 5 still has a record afterwards
  } rows[] = {
      {"presence change while online", 0, false, 2, 3, 3, true},
      {"mode 3 for a user with no session below 4 is sent as 0", 4, false, 4, 3, 0, true},
      {"state 4 on the last session's close removes the record", 0, true, 4, 1, 1, false},
      {"state 4 while a session still holds the record keeps it", 0, false, 4, 3, 3, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    World w;
    kv::tag_session* own = w.attach(0, 5, 1);
    own->state = r.own_state;
    w.attach(1, 6, 1);
    if (r.remove_first) {
      kv::tag_user_record* u = nullptr;
      w.list.with_user(5, [&](kv::tag_user_record* rec) { u = rec; });
      EXPECT_EQ(w.list.remove_session(u, own), 0);
    }
    w.list.set_user_state(5, r.state, 1, "", 2, 0, 0, r.mode);
    ASSERT_EQ(w.sent(1), 1u);
    EXPECT_EQ(w.sent(0), 0u);  // the user's own sessions receive nothing
    kv::tag_presence_fields f;
    const auto& notice = w.port.sent[&w.nodes[1]][0];
    ASSERT_TRUE(kv::read_presence(notice.data(), notice.size(), f));
    EXPECT_EQ(f.mode, r.expect_mode);
    bool has = false;
    w.list.with_user(5, [&](kv::tag_user_record* rec) { has = rec != nullptr; });
    EXPECT_EQ(has, r.expect_record);
    EXPECT_EQ(w.list.online_count(), r.expect_record ? 2u : 1u);
  }
}

TEST(Userlist, TwoSessionsCloseOneAtATime) {
  World w;
  kv::tag_session* a = w.attach(0, 5, 1);
  kv::tag_session* b = w.attach(1, 5, 3);
  w.attach(2, 6, 1);
  kv::tag_user_record* u = w.port.owners[&w.nodes[0]].first;
  EXPECT_EQ(w.list.remove_session(u, a), 1);  // one left: the user stays online, nothing sent
  EXPECT_EQ(w.sent(2), 0u);
  EXPECT_EQ(w.list.remove_session(u, b), 0);
  w.list.set_user_state(5, 4, 3, "", 2, 0, 0, 1);
  EXPECT_EQ(w.sent(2), 1u);
  EXPECT_EQ(w.list.online_count(), 1u);
}

TEST(Userlist, SpareRecordsAreRecycled) {
  World w;
  EXPECT_EQ(w.list.spare_count(), 15u);
  for (uint32_t uid = 1; uid <= 20; ++uid) w.list.add_session(1, "", 0, uid, 0, "", nullptr);
  EXPECT_EQ(w.list.online_count(), 20u);
  EXPECT_EQ(w.list.spare_count(), 10u);  // 15 used, 15 added, 5 more used
  for (uint32_t uid = 1; uid <= 20; ++uid) {
    w.list.with_user(uid, [&](kv::tag_user_record* u) { w.list.remove_session(u, u->sessions.front()); });
    w.list.set_user_state(uid, 4, 0, "", 0, 0, 0, 1);
  }
  EXPECT_EQ(w.list.online_count(), 0u);
  EXPECT_EQ(w.list.spare_count(), 15u);  // at most 15 kept
}

// A connection that closed before its session was added is not taken up: nothing is added, and a
// record made for it goes back.
TEST(Userlist, SessionOfAClosedConnectionIsNotAdded) {
  World w;
  w.port.closed.insert(&w.nodes[3]);
  EXPECT_EQ(w.list.add_session(1, "", 0, 9, 0, "", &w.nodes[3]), nullptr);
  EXPECT_EQ(w.list.online_count(), 0u);
  EXPECT_EQ(w.list.spare_count(), 15u);
  EXPECT_EQ(w.port.owners.count(&w.nodes[3]), 0u);
}

// Nothing is sent under the table's lock: while a send to a connection that stopped reading
// waits, other threads still reach the table and deliver to everybody else.
TEST(Userlist, StalledSendHoldsBackOnlyItsOwnThread) {
  World w;
  w.attach(0, 5, 1);  // stops reading
  w.attach(1, 6, 1);
  w.attach(2, 7, 1);
  {
    std::lock_guard<std::mutex> g(w.port.lock);
    w.port.stalled = &w.nodes[0];
  }
  auto stalled = std::async(std::launch::async, [&] { w.list.send_to_user(5, kPacket, sizeof kPacket); });
  {
    std::unique_lock<std::mutex> g(w.port.lock);
    ASSERT_TRUE(w.port.changed.wait_for(g, std::chrono::seconds(10), [&] { return w.port.stall_entered; }));
  }
  // While that send waits: a message to one user, a broadcast to the others and an attach go through.
  auto others = std::async(std::launch::async, [&] {
    w.list.send_to_user(6, kPacket, sizeof kPacket);
    w.list.broadcast_to_online(kPacket, sizeof kPacket, 5);
    w.list.add_session(1, "", 0, 8, 0, "", &w.nodes[3]);
  });
  bool done = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> g(w.port.lock);
    w.port.stalled = nullptr;
    w.port.changed.notify_all();
  }
  stalled.wait();
  others.wait();
  EXPECT_TRUE(done) << "the other sends waited for the stalled one";
  EXPECT_EQ(w.sent(1), 2u);
  EXPECT_EQ(w.sent(2), 1u);
  EXPECT_EQ(w.sent(0), 1u);  // the stalled send went out once released
}

}  // namespace
