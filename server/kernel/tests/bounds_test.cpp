// What one client can make the kernel hold or send, over loopback:
// - one connection keeps at most 64 named recipient lists: a further one pushes out its oldest;
// - the member list of a large club travels compressed when it fits a packet only compressed.
#include <gtest/gtest.h>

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

}  // namespace
