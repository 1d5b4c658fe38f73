// The club route of a chat message over loopback: one stored message, one pending row per member
// other than the sender, delivery to every online member.
#include <gtest/gtest.h>

#include <set>

#include "club_harness.h"

namespace {

using kvtest::Bytes;
using kvtest::ClubFixture;
using kvtest::member_request;

TEST(Clubs, ClubMessageStoredOnceAndDeliveredToOnlineMembers) {
  ClubFixture f;
  KV_REQUIRE_DB(f.db);
  ASSERT_TRUE(f.start({41, 42, 43, 44, 45}));
  uint32_t cid = f.create(41, "five");
  ASSERT_NE(cid, 0u);
  f.p(41).send(301, member_request(cid, 41, 41, {42, 43, 44, 45}, {}));
  for (uint32_t u = 41; u <= 45; ++u) ASSERT_FALSE(f.p(u).packet_of(309).empty()) << u;

  // The inner packet: a whole 1002 whose status and id fields the kernel fills.
  Bytes inner_body = Bytes().u16(0).u32(0).text("club text");
  std::vector<uint8_t> inner(12 + inner_body.size());
  kv::write_packet_head(inner.data(), 1002, static_cast<uint32_t>(inner.size()));
  std::copy(inner_body.get().begin(), inner_body.get().end(), inner.begin() + 12);

  const struct {
    const char* step;
    uint32_t sender;
    size_t messages;    // immess rows afterwards
    size_t recipients;  // immesser rows afterwards
  } rows[] = {
      {"a member writes to its club of five", 43, 1, 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.step);
    Bytes outer = Bytes().u16(1).u32(r.sender).u16(1).u16(0).u32(cid).u16(0).u16(static_cast<uint16_t>(inner.size())).bytes(inner);
    ASSERT_TRUE(f.p(r.sender).send(1002, outer));
    std::set<uint32_t> ids;
    for (uint32_t u = 41; u <= 45; ++u) {
      if (u == r.sender) continue;
      std::vector<uint8_t> got = f.p(u).packet_of(1002);
      ASSERT_EQ(got.size(), inner.size()) << u;
      EXPECT_EQ(kvtest::text_at(got, 18, 64), "club text");
      ids.insert(kvtest::u32_at(got, 14));
    }
    EXPECT_TRUE(f.p(r.sender).sync());
    EXPECT_EQ(ids.size(), r.recipients);
    EXPECT_EQ(ids.count(0), 0u);
    EXPECT_EQ(f.k->value("select count(*) from t_immess"), std::to_string(r.messages));
    EXPECT_EQ(f.k->value("select count(*) from t_immesser"), std::to_string(r.recipients));
    EXPECT_EQ(f.k->value("select ref from t_immess"), std::to_string(r.recipients));
  }
}

}  // namespace
