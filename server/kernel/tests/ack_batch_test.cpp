// Acknowledgements written in batches: the batch statements delete only rows of the uid that
// acknowledged them and lower each message by the rows really deleted; over loopback, queued
// acknowledgements are never lost (kernel stop, a failing batch statement, a batch that loses a lock
// conflict), never handed out again by stored delivery, and mixed with the acknowledgements that 25
// carries never lose a decrement.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "framework/packet.h"
#include "road_harness.h"
#include "server/kernel/ackbatch.h"
#include "server/kernel/messages.h"
#include "testkit/test_database.h"

namespace {

using kvtest::Bytes;
using roadtest::Packet;
using roadtest::Peer;
using roadtest::Road;

// ---------------------------------------------------------------------------------------------
// The batch statements on their own

// An acknowledgement of message A (recipients 5, 6, 7) or B (recipients 5, 8): the recipient's
// position in its message and the uid that acknowledges.
struct AckOf {
  char message;
  int recipient;
  uint32_t by;
};

// The inner packet the stored messages of these tests hold.
std::vector<uint8_t> stored_inner() {
  std::vector<uint8_t> inner(36, 0);
  kv::write_packet_head(inner.data(), 1002, 36);
  return inner;
}

struct BatchRow {
  const char* name;
  std::vector<AckOf> before;  // written one by one first
  std::vector<AckOf> batch;
  int64_t deleted;            // what the batch returns
  const char* a_ref;          // message A's count afterwards ("gone" when removed)
  const char* b_ref;
  size_t rows_left;           // pending rows of A and B afterwards
};

TEST(AckBatch, StatementsCountOnlyTheRowsTheyDelete) {
  const BatchRow rows[] = {
      {"rows of two messages in one batch", {}, {{'A', 0, 5}, {'A', 1, 6}, {'B', 1, 8}}, 3, "1", "1", 2},
      {"a row named with another uid is not deleted", {}, {{'A', 0, 6}, {'B', 1, 5}}, 0, "3", "2", 5},
      {"a row named twice counts once", {}, {{'A', 0, 5}, {'A', 0, 5}}, 1, "2", "2", 4},
      {"a row already acknowledged is not counted again", {{'A', 0, 5}}, {{'A', 0, 5}, {'A', 1, 6}}, 1, "1", "2", 3},
      {"the last rows remove their message", {{'A', 0, 5}}, {{'A', 1, 6}, {'A', 2, 7}, {'B', 0, 5}}, 3, "gone", "1", 1},
      {"a foreign pair next to the owner's counts once", {}, {{'B', 0, 8}, {'B', 0, 5}}, 1, "3", "1", 4},
      {"an empty batch", {}, {}, 0, "3", "2", 5},
      {"counts 3 and 2 in one batch remove both",
       {},
       {{'A', 2, 7}, {'B', 1, 8}, {'A', 0, 5}, {'B', 0, 5}, {'A', 1, 6}},
       5,
       "gone",
       "gone",
       0},
      {"counts 2 and 1 next to a foreign pair",
       {},
       {{'A', 0, 5}, {'B', 1, 5}, {'A', 2, 7}, {'B', 1, 8}},
       3,
       "1",
       "1",
       2},
      {"count 2 after a row acknowledged alone",
       {{'B', 0, 5}},
       {{'A', 1, 6}, {'B', 1, 8}, {'A', 2, 7}},
       3,
       "1",
       "gone",
       1},
      {"one count removes one message and lowers the other", {{'B', 0, 5}}, {{'A', 0, 5}, {'B', 1, 8}}, 2, "2", "gone", 2},
  };
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  kv::Tfun_database ctx;
  ASSERT_TRUE(ctx.open(db.settings()));
  const std::vector<uint8_t> inner = stored_inner();
  const std::vector<uint32_t> a_rids = {5, 6, 7}, b_rids = {5, 8};
  for (const BatchRow& row : rows) {
    SCOPED_TRACE(row.name);
    uint64_t a = kv::db_insert_message(ctx, 1, 3, inner.data(), 36);
    uint64_t b = kv::db_insert_message(ctx, 1, 2, inner.data(), 36);
    std::vector<uint64_t> a_ids, b_ids;
    ASSERT_EQ(0, kv::db_insert_recipients(ctx, a, a_rids, a_ids));
    ASSERT_EQ(0, kv::db_insert_recipients(ctx, b, b_rids, b_ids));
    auto ack_of = [&](const AckOf& x) {
      return kv::tag_ack{(x.message == 'A' ? a_ids : b_ids)[x.recipient], x.by};
    };
    for (const AckOf& x : row.before) kv::db_ack_recipient(ctx, ack_of(x).iid, ack_of(x).rid);
    std::vector<kv::tag_ack> batch;
    for (const AckOf& x : row.batch) batch.push_back(ack_of(x));
    EXPECT_EQ(row.deleted, kv::db_ack_batch(ctx, batch));
    auto ref_of = [&](uint64_t mid) {
      auto v = db.column("select ref from immess where mid=" + std::to_string(mid));
      return v.empty() ? std::string("gone") : v[0];
    };
    EXPECT_EQ(row.a_ref, ref_of(a));
    EXPECT_EQ(row.b_ref, ref_of(b));
    EXPECT_EQ(row.rows_left,
              db.column("select iid from immesser where mid in (" + std::to_string(a) + "," + std::to_string(b) + ")").size());
  }
}

// A batch whose count update the database refuses changes nothing: its rows stay (the batcher
// then writes each acknowledgement on its own), so no message keeps a count above its rows.
TEST(AckBatch, ABatchThatFailsHalfWayChangesNothing) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  kv::Tfun_database ctx;
  ASSERT_TRUE(ctx.open(db.settings()));
  const std::vector<uint8_t> inner = stored_inner();
  uint64_t a = kv::db_insert_message(ctx, 1, 2, inner.data(), 36);
  std::vector<uint64_t> ids;
  ASSERT_EQ(0, kv::db_insert_recipients(ctx, a, {5, 6}, ids));
  ASSERT_TRUE(
      db.run("create trigger refuse_update before update on immess for each row "
             "signal sqlstate '45000' set message_text = 'refused'"));
  // One of the two rows: the message stays, so its count is updated (and refused).
  EXPECT_EQ(-1, kv::db_ack_batch(ctx, {{ids[0], 5}}));
  EXPECT_EQ(db.column("select count(*) from immesser where mid=" + std::to_string(a)), std::vector<std::string>{"2"});
  EXPECT_EQ(db.column("select ref from immess where mid=" + std::to_string(a)), std::vector<std::string>{"2"});
  ASSERT_TRUE(db.run("drop trigger refuse_update"));
  EXPECT_EQ(2, kv::db_ack_batch(ctx, {{ids[0], 5}, {ids[1], 6}}));
  EXPECT_TRUE(db.column("select ref from immess where mid=" + std::to_string(a)).empty());
}

// A batch that loses a lock conflict is written again as a batch: the first deletes of recipient
// rows meet the server's deadlock error, as when another transaction holds the lock (`conflicts`
// of them, counted in a table that a rollback does not undo). Once the tries run out, the
// acknowledgements are written one by one. Either way every acknowledged row goes, once.
TEST(AckBatch, ABatchThatLosesALockConflictIsWrittenAgainAsABatch) {
  struct Row {
    const char* name;
    int conflicts;
    uint64_t retried, one_by_one;
  } rows[] = {
      {"one conflict", 1, 1, 0},
      {"as many conflicts as the batcher tries less one", kv::Tfun_ackbatch::kBatchAttempts - 1,
       kv::Tfun_ackbatch::kBatchAttempts - 1, 0},
      {"more conflicts than tries: one acknowledgement at a time", kv::Tfun_ackbatch::kBatchAttempts,
       kv::Tfun_ackbatch::kBatchAttempts - 1, 1},
  };
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  kv::Tfun_database ctx;
  ASSERT_TRUE(ctx.open(db.settings()));
  ASSERT_TRUE(db.run("create table ack_conflicts (n int) engine=memory"));
  ASSERT_TRUE(db.run("insert into ack_conflicts values (0)"));
  ASSERT_TRUE(
      db.run("create trigger ack_conflict before delete on immesser for each row begin if (select n from "
             "ack_conflicts) > 0 then update ack_conflicts set n = n - 1; signal sqlstate '40001' set message_text = "
             "'conflict', mysql_errno = 1213; end if; end"));
  const std::vector<uint8_t> inner = stored_inner();
  const std::vector<uint32_t> rids = {5, 6, 7};
  kv::Tfun_ackbatch acks(ctx);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    uint64_t mid = kv::db_insert_message(ctx, 1, 3, inner.data(), 36);
    uint64_t kept = kv::db_insert_message(ctx, 1, 1, inner.data(), 36);
    std::vector<uint64_t> ids, kept_ids;
    ASSERT_EQ(0, kv::db_insert_recipients(ctx, mid, rids, ids));
    ASSERT_EQ(0, kv::db_insert_recipients(ctx, kept, {5}, kept_ids));
    ASSERT_TRUE(db.run("update ack_conflicts set n = " + std::to_string(r.conflicts)));
    const uint64_t retried = acks.conflict_retries(), one_by_one = acks.batches_retried(),
                   deleted = acks.rows_deleted();
    for (size_t i = 0; i < rids.size(); ++i) acks.enqueue(ids[i], rids[i]);
    ASSERT_TRUE(acks.flush());
    EXPECT_EQ(acks.conflict_retries() - retried, r.retried);
    EXPECT_EQ(acks.batches_retried() - one_by_one, r.one_by_one);
    EXPECT_EQ(db.column("select n from ack_conflicts"), std::vector<std::string>{"0"});
    // Every acknowledged row is gone, and its message with it; the row nobody acknowledged stays.
    EXPECT_EQ(acks.rows_deleted() - deleted, rids.size());
    EXPECT_EQ(db.column("select count(*) from immesser where mid=" + std::to_string(mid)),
              std::vector<std::string>{"0"});
    EXPECT_TRUE(db.column("select mid from immess where mid=" + std::to_string(mid)).empty());
    EXPECT_EQ(db.column("select ref from immess where mid=" + std::to_string(kept)), std::vector<std::string>{"1"});
    EXPECT_EQ(db.column("select count(*) from immesser where mid=" + std::to_string(kept)),
              std::vector<std::string>{"1"});
  }
  acks.stop();
}

// The queue is bounded: while the writer cannot keep up, an acknowledgement that finds the queue
// full waits for room instead of growing it; once the writer goes on, every one is written.
TEST(AckBatch, QueueNeverPassesItsLimit) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  kv::Tfun_database ctx;
  ASSERT_TRUE(ctx.open(db.settings()));
  const std::vector<uint8_t> inner = stored_inner();
  constexpr size_t kLimit = 8, kAcks = 40;
  std::vector<uint32_t> rids(kAcks);
  for (size_t i = 0; i < kAcks; ++i) rids[i] = static_cast<uint32_t>(200 + i);
  uint64_t mid = kv::db_insert_message(ctx, 1, static_cast<int>(kAcks), inner.data(), 36);
  std::vector<uint64_t> iids;
  ASSERT_EQ(0, kv::db_insert_recipients(ctx, mid, rids, iids));
  kv::Tfun_ackbatch acks(ctx, kLimit);
  acks.hold_writer_for_test(true);
  std::atomic<size_t> done{0};
  std::thread sender([&] {
    for (size_t i = 0; i < kAcks; ++i) {
      acks.enqueue(iids[i], rids[i]);
      ++done;
    }
  });
  // The sender fills the queue to its limit and then waits.
  for (int i = 0; i < 500 && acks.queued() < kLimit; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(acks.queued(), kLimit);
  EXPECT_LE(done.load(), kLimit);
  acks.hold_writer_for_test(false);
  sender.join();
  EXPECT_TRUE(acks.flush());
  EXPECT_EQ(acks.rows_deleted(), kAcks);
  EXPECT_TRUE(db.column("select mid from immess where mid=" + std::to_string(mid)).empty());
  acks.stop();
}

// ---------------------------------------------------------------------------------------------
// Over loopback

// Sender 100; recipients 101, 102, 103 (peers 0..2) each get messages "one" and "two".
struct WireAck {
  int by;        // peer that sends it
  int of;        // peer whose row id it names
  int message;   // 0 "one", 1 "two"
  uint32_t command = 1003;  // 1003, or 25 carrying the id
};

enum class After {
  kFlush,    // the queued acknowledgements are written, then the rows are counted
  kStop,     // the kernel stops at once, then the rows are counted
  kRefetch,  // peer 0 signs in again and fetches its stored messages with 25 until the end
};

struct WireRow {
  const char* name;
  std::vector<WireAck> acks;
  bool batch_fails;
  After after;
  const char* messages_left;
  const char* rows_left;
  const char* refs;  // counts of the messages left, oldest first
  std::vector<std::string> refetched;
};

// Reads packets until the reply to a status request: everything the connection sent before it
// has been handled.
bool sync(Peer& p) {
  if (!p.send(11, {})) return false;
  for (int i = 0; i < 8; ++i) {
    Packet got = p.read();
    if (!got.ok()) return false;
    if (got.command == 11) return true;
  }
  return false;
}

TEST(AckBatch, AcknowledgementsOverLoopbackAreNeitherLostNorRepeated) {
  const std::vector<WireAck> all = {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {0, 0, 1}, {1, 1, 1}, {2, 2, 1}};
  const WireRow rows[] = {
      {"every recipient acknowledges: no rows and no message", all, false, After::kFlush, "0", "0", "<null>", {}},
      {"acknowledgements of another user's row delete nothing",
       {{1, 0, 0}, {2, 0, 0}, {0, 1, 1}},
       false,
       After::kFlush,
       "2",
       "6",
       "3,3",
       {}},
      {"one row acknowledged twice lowers its count once", {{0, 0, 0}, {0, 0, 0}}, false, After::kFlush, "2", "5", "2,3", {}},
      {"1003 and the id a 25 carries, at once on three connections, lose no decrement",
       {{0, 0, 0}, {1, 1, 0, 25}, {2, 2, 0}, {0, 0, 1, 25}, {1, 1, 1}, {2, 2, 1, 25}},
       false,
       After::kFlush,
       "0",
       "0",
       "<null>",
       {}},
      {"acknowledged, then the kernel stops at once: the rows are gone",
       {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {0, 0, 1}},
       false,
       After::kStop,
       "1",
       "2",
       "2",
       {}},
      {"acknowledged, then signed in again: 25 hands out only the other message",
       {{0, 0, 0}},
       false,
       After::kRefetch,
       "2",
       "4",
       "2,2",
       {"two"}},
      {"acknowledged in the same batch as another user's, then signed in again",
       {{0, 0, 1}, {1, 0, 0}},
       false,
       After::kRefetch,
       "2",
       "4",
       "2,2",
       {"one"}},
      {"the batch statement fails: each acknowledgement is written on its own",
       {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {1, 0, 1}},
       true,
       After::kFlush,
       "1",
       "3",
       "3",
       {}},
  };
  for (const WireRow& r : rows) {
    SCOPED_TRACE(r.name);
    kvtest::TestDatabase db;
    KV_REQUIRE_DB(db);
    Road road(db);
    ASSERT_TRUE(road.ready()) << "kernel not started (libkvpump.so in " << kvtest::build_dir() << "/bin?)";
    for (uint32_t uid : {100u, 101u, 102u, 103u}) road.add_user(uid);
    road.kernel().worker()->acks().set_batch_fault_for_test(r.batch_fails);
    auto sender = road.online(100);
    std::vector<std::unique_ptr<Peer>> to;
    for (uint32_t uid : {101u, 102u, 103u}) to.push_back(road.online(uid));
    ASSERT_TRUE(sender && to[0] && to[1] && to[2]);
    uint32_t ids[3][2] = {};
    for (int m = 0; m < 2; ++m) {
      ASSERT_TRUE(sender->send(1002, roadtest::outer_body(100, {101, 102, 103}, roadtest::inner_packet(m ? "two" : "one"))));
      for (int p = 0; p < 3; ++p) {
        Packet got = to[p]->read();
        ASSERT_EQ(got.command, 1002u);
        ids[p][m] = got.u32(14);
        ASSERT_NE(ids[p][m], 0u);
      }
    }
    // All acknowledgements are sent before any connection is synchronised, so that they are
    // handled at the same time on the engine's threads.
    for (const WireAck& a : r.acks) {
      Peer& by = *to[a.by];
      uint32_t id = ids[a.of][a.message];
      uint32_t own = 101 + a.by;
      ASSERT_TRUE(a.command == 25 ? by.send(25, Bytes().u32(own).u32(id).u16(0).get())
                                  : by.send(1003, Bytes().u32(id).text("").get()));
    }
    for (auto& p : to) ASSERT_TRUE(sync(*p));
    std::vector<std::string> refetched;
    switch (r.after) {
      case After::kFlush:
        road.flush_acks();
        break;
      case After::kStop:
        road.kernel().stop();
        break;
      case After::kRefetch: {
        to[0].reset();
        auto again = road.online(101);
        ASSERT_TRUE(again);
        uint32_t previous = 0;
        for (int i = 0; i < 4; ++i) {
          ASSERT_TRUE(again->send(25, Bytes().u32(101).u32(previous).u16(0).get()));
          Packet got = again->read();
          ASSERT_EQ(got.command, 1002u);
          if (got.u16(12) != 1) break;  // end of queue
          refetched.emplace_back(got.bytes.begin() + 20, got.bytes.end());
          previous = got.u32(14);
        }
        road.flush_acks();
        break;
      }
    }
    EXPECT_EQ(r.refetched, refetched);
    EXPECT_EQ(road.rows("immess"), r.messages_left);
    EXPECT_EQ(road.rows("immesser"), r.rows_left);
    EXPECT_EQ(road.count("select group_concat(ref order by mid) from t_immess"), r.refs);
    if (r.after != After::kStop) {
      EXPECT_EQ(road.kernel().worker()->acks().batches_retried() > 0, r.batch_fails);
    }
  }
}

}  // namespace
