// What one client can make the kernel hold or send, over loopback:
// - one connection keeps at most 64 named recipient lists: a further one pushes out its oldest;
// - the member list of a large club travels compressed when it fits a packet only compressed;
// - bodies cut at every length around their layouts' ends, with sizes, counts and offsets that lie
//   and texts without their terminator, from a stranger or a signed-in user, leave the kernel
//   serving (the sanitizer build proves nothing is read past what was received).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "road_harness.h"
#include "server/kernel/messages.h"

namespace {

using kvtest::Bytes;
using roadtest::Packet;
using roadtest::Peer;
using roadtest::Road;

// An outer 1002 to two users under a list name.
std::vector<uint8_t> to_named_list(uint32_t sender, const std::string& name, uint32_t a, uint32_t b) {
  std::vector<uint8_t> inner = roadtest::inner_packet("hi");
  Bytes body;
  body.u16(0)
      .u32(sender)
      .u16(2)
      .u16(1)
      .text(name)
      .u32(a)
      .u32(b)
      .u16(0)
      .u16(static_cast<uint16_t>(inner.size()))
      .bytes(inner);
  return body.get();
}

// A routed notice 32 of route 2, kind 1, naming a list.
std::vector<uint8_t> routed_to_list(const std::string& name) {
  return Bytes().u32(92).u32(2).u32(0).u32(1).field(name, 64).get();
}

bool synced(Peer& p) {
  if (!p.send(10000, {1})) return false;
  for (int i = 0; i < 200; ++i) {
    Packet r = p.read();
    if (!r.ok()) return false;
    if (r.command == 10000) return true;
  }
  return false;
}

TEST(Bounds, NamedListsPerConnectionAreCapped) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  for (uint32_t uid : {80u, 81u, 82u}) road.add_user(uid);
  auto sender = road.online(80);
  auto a = road.online(81);
  ASSERT_TRUE(sender && a);
  kv::Tlst_namelist& lists = road.kernel().worker()->namelist();
  constexpr int kLists = 70;
  for (int i = 0; i < kLists; ++i) ASSERT_TRUE(sender->send(1002, to_named_list(80, "L" + std::to_string(i), 81, 82)));
  ASSERT_TRUE(synced(*sender));
  EXPECT_EQ(lists.size(), kv::Tlst_namelist::kPerConnection);
  // The oldest went; the newest is there and reaches its users once.
  ASSERT_TRUE(sender->send(32, routed_to_list("L0")));
  ASSERT_TRUE(synced(*sender));
  EXPECT_EQ(lists.size(), kv::Tlst_namelist::kPerConnection);
  ASSERT_TRUE(sender->send(32, routed_to_list("L" + std::to_string(kLists - 1))));
  ASSERT_TRUE(synced(*sender));
  EXPECT_EQ(lists.size(), kv::Tlst_namelist::kPerConnection - 1);
  Packet got;
  for (int i = 0; i < 200 && got.command != 32; ++i) got = a->read();
  EXPECT_EQ(got.command, 32u);
}

TEST(Bounds, LargeClubMemberListTravelsCompressed) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  road.add_user(90);
  ASSERT_TRUE(db.run("INSERT INTO t_imclub (cid,name,rootuid,level,deleted,jointype,createtime) VALUES "
                     "(21,'Everyone',90,1,0,0,NOW())"));
  // 3,000 members with scattered ids: 18,000 bytes of list, more than one packet takes, but about
  // 13,000 compressed, more than the 8,192 the compression once had.
  std::mt19937 rng(7);
  std::string rows = "(21,90,2)";
  for (int i = 0; i < 3000; ++i) rows += ",(21," + std::to_string(100000 + (rng() % 2000000000u)) + ",0)";
  ASSERT_TRUE(db.run("INSERT IGNORE INTO t_imclubuser (cid,uid,type) VALUES " + rows));
  auto owner = road.online(90);
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner->send(308, Bytes().u32(24).u32(21).u32(90).get()));
  Packet list;
  for (int i = 0; i < 20 && list.command != 308; ++i) list = owner->read(10000);
  ASSERT_EQ(list.command, 308u);
  EXPECT_EQ(list.u32(16), 21u);
  EXPECT_EQ(list.u32(24), 1u) << "compressed";
  EXPECT_GT(list.u32(28), 8192u);
  EXPECT_EQ(list.bytes.size(), 32u + list.u32(28));
}

// The ways a body lies about itself: its size at 12 honest, pointing backwards, far past the end
// or just past it; counts and lengths large; texts without a terminator.
enum class Lie { kHonest, kBackwards, kHuge, kPastEnd };

// A body of `length` bytes (the packet less its 12-byte head) naming `uid` as the user acting at 16
// and 20 (where the requests name them), its other words `fill`.
std::vector<uint8_t> lying_body(size_t length, Lie lie, uint32_t uid, uint8_t fill) {
  std::vector<uint8_t> body(length, fill);
  const size_t packet = length + 12;
  uint32_t at12 = static_cast<uint32_t>(packet);
  if (lie == Lie::kBackwards) at12 = 12;
  if (lie == Lie::kHuge) at12 = 0xFFFFFFF0u;
  if (lie == Lie::kPastEnd) at12 = static_cast<uint32_t>(packet + 4);
  for (size_t at = 0; at + 4 <= length && at < 12; at += 4) kv::store_u32(body.data() + at, at == 0 ? at12 : uid);
  return body;
}

// Reads until the status reply; false when the connection closed first.
bool served(Peer& p) {
  if (!p.send(10000, {1})) return false;
  for (;;) {
    Packet r = p.read();
    if (!r.ok()) return false;
    if (r.command == 10000) return true;
  }
}

TEST(Bounds, CutAndLyingBodiesLeaveTheKernelServing) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  constexpr uint32_t kUser = 84;
  road.add_user(kUser);
  road.add_user(85);
  ASSERT_TRUE(
      db.run("INSERT INTO t_imclub (cid,name,rootuid,level,deleted,jointype,createtime) VALUES "
             "(23,'Cut',84,1,0,0,NOW())"));
  ASSERT_TRUE(db.run("INSERT IGNORE INTO t_imclubuser (cid,uid,type) VALUES (23,84,2),(23,85,0)"));
  const uint32_t commands[] = {13,   21,   22,   26,   28,   30,   32,   36,   37,   300,  301,  302, 303,
                               304,  305,  306,  308,  309,  310,  601,  602,  603,  604,  605,  606, 1002,
                               1006, 1007, 2014, 2505, 2506, 2507, 5001, 5002, 5003, 6501, 6601, 6701};
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  for (size_t end : {140u, 144u, 156u, 204u, 205u, 216u, 528u, 648u, 650u, 652u, 656u, 660u, 1040u})
    for (size_t n = end - 2; n <= end + 2; ++n) lengths.push_back(n);
  struct Way {
    Lie lie;
    uint8_t fill;
  };
  const Way ways[] = {{Lie::kHonest, 0xFF}, {Lie::kBackwards, 'A'}, {Lie::kHuge, 0x7F}, {Lie::kPastEnd, 0x01}};
  for (bool signed_in : {false, true}) {
    for (uint32_t command : commands) {
      for (const Way& way : ways) {
        SCOPED_TRACE(testing::Message() << (signed_in ? "user " : "stranger ") << command << " lie "
                                        << static_cast<int>(way.lie));
        std::unique_ptr<Peer> peer = signed_in ? road.online(kUser) : std::make_unique<Peer>(road.port());
        ASSERT_TRUE(peer && peer->connected());
        for (size_t n : lengths) {
          if (!peer->send(command, lying_body(n, way.lie, kUser, way.fill))) break;  // closed: refused
        }
        served(*peer);  // either answered or closed; the kernel must go on serving others
      }
    }
  }
  auto after = road.online(85);
  ASSERT_TRUE(after);
  EXPECT_TRUE(served(*after));
}

}  // namespace
