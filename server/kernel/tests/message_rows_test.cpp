// The pending rows of one message written together: every recipient gets its own row and the id
// of that row, in the order of the recipients, also across statements and for a recipient named
// twice; a stored message keeps its count.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "framework/packet.h"
#include "server/kernel/messages.h"
#include "server/kernel/statements.h"
#include "testkit/test_database.h"

namespace {

struct RecipientRowsRow {
  const char* name;
  std::vector<uint32_t> rids;
};

std::vector<uint32_t> many(uint32_t first, uint32_t count) {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i < count; ++i) v.push_back(first + i);
  return v;
}

TEST(MessageRows, AllRecipientRowsOfOneMessageGetTheirIds) {
  const RecipientRowsRow rows[] = {
      {"one recipient", {42}},
      {"three recipients", {7, 8, 9}},
      {"a recipient named twice", {5, 6, 5}},
      {"a club of 500", many(100, 500)},
      {"more rows than one statement holds", many(1000, 2345)},
  };
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  kv::Tfun_database ctx;
  ASSERT_TRUE(ctx.open(db.settings()));
  std::vector<uint8_t> inner(36, 0);
  kv::write_packet_head(inner.data(), 1002, 36);
  // Rows of another message written first, so that ids do not start at 1.
  uint64_t other = kv::db_insert_message(ctx, 1, 2, inner.data(), 36);
  std::vector<uint64_t> other_ids;
  ASSERT_EQ(0, kv::db_insert_recipients(ctx, other, {3, 4}, other_ids));
  for (const RecipientRowsRow& row : rows) {
    SCOPED_TRACE(row.name);
    uint64_t mid = kv::db_insert_message(ctx, 1, static_cast<int>(row.rids.size()), inner.data(), 36);
    ASSERT_NE(0u, mid);
    std::vector<uint64_t> iids;
    EXPECT_EQ(0, kv::db_insert_recipients(ctx, mid, row.rids, iids));
    ASSERT_EQ(row.rids.size(), iids.size());
    std::set<uint64_t> distinct(iids.begin(), iids.end());
    EXPECT_EQ(row.rids.size(), distinct.size());
    EXPECT_EQ(0u, distinct.count(0));
    auto stored = db.column("select iid, rid, mid from immesser where mid=" + std::to_string(mid) + " order by iid");
    auto rids = db.column("select iid, rid, mid from immesser where mid=" + std::to_string(mid) + " order by iid", 1);
    ASSERT_EQ(row.rids.size(), stored.size());
    for (size_t i = 0; i < iids.size(); ++i) {
      EXPECT_EQ(std::to_string(iids[i]), stored[i]) << "recipient " << i;  // ids follow the recipients' order
      EXPECT_EQ(std::to_string(row.rids[i]), rids[i]) << "recipient " << i;
    }
    // Each recipient's acknowledgement removes its own row and releases the message once.
    for (size_t i = 0; i < iids.size(); ++i) EXPECT_TRUE(kv::db_ack_recipient(ctx, iids[i], row.rids[i]));
    EXPECT_TRUE(db.column("select mid from immess where mid=" + std::to_string(mid)).empty());
  }
  EXPECT_EQ(2u, db.column("select iid from immesser where mid=" + std::to_string(other)).size());
}

}  // namespace
