// Chat messages the database cannot take: the kernel holds them and writes them once it is back.
// - over loopback, with the database behind a relay that the test cuts: messages sent while it is
//   away reach nobody until they are stored; then the online recipient gets them live with their
//   row ids, in the order they were sent, and the offline recipient finds them stored;
// - the queue alone, with a writer the test steers: order, a message written in part keeps only
//   the recipients still without a row, a full queue loses (and counts) what does not fit, and
//   stop makes a last attempt.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "road_harness.h"
#include "server/kernel/heldmessages.h"
#include "testkit/eventually.h"

namespace {

using roadtest::Packet;
using roadtest::Peer;
using roadtest::Road;

std::string text_of(const Packet& p) { return p.bytes.size() > 20 ? std::string(p.bytes.begin() + 20, p.bytes.end()) : ""; }

TEST(HeldMessages, MessagesSentWhileTheDatabaseIsAwayAreStoredOnceItIsBack) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  auto relay = std::make_unique<kvtest::Relay>(static_cast<int>(db.port()));
  const int relay_port = relay->port();
  Road road(db, "", relay_port);
  ASSERT_TRUE(road.ready());
  for (uint32_t uid : {71u, 72u, 73u}) road.add_user(uid);
  auto sender = road.online(71);
  auto online = road.online(72);
  ASSERT_TRUE(sender && online);
  kv::Tfun_heldmessages& held = road.kernel().worker()->held();

  relay.reset();  // the database is unreachable
  const struct {
    const char* text;
    std::vector<uint32_t> to;
  } sent[] = {{"first", {72, 73}}, {"second", {73}}, {"third", {72}}};
  for (const auto& m : sent) ASSERT_TRUE(sender->send(1002, roadtest::outer_body(71, m.to, roadtest::inner_packet(m.text))));
  ASSERT_TRUE(kvtest::eventually([&] { return held.held() == 3; })) << held.held() << " held";
  EXPECT_FALSE(online->read(300).ok());  // not stored: not delivered either

  relay = std::make_unique<kvtest::Relay>(static_cast<int>(db.port()), relay_port);  // back
  ASSERT_TRUE(kvtest::eventually([&] { return held.held() == 0; }, 20000)) << held.held() << " still held";
  EXPECT_EQ(held.lost(), 0u);
  for (const char* text : {"first", "third"}) {
    Packet got = online->read();
    ASSERT_EQ(got.command, 1002u) << text;
    EXPECT_EQ(text_of(got), text);
    EXPECT_EQ(got.u16(12), 0u);  // live
    EXPECT_NE(got.u32(14), 0u);  // with its row, so that it can be acknowledged
  }
  EXPECT_EQ(road.rows("immess"), "3");
  EXPECT_EQ(road.rows("immesser"), "4");

  auto offline = road.online(73);
  ASSERT_TRUE(offline);
  uint32_t previous = 0;
  for (const char* text : {"first", "second", ""}) {
    ASSERT_TRUE(offline->send(25, kvtest::Bytes().u32(73).u32(previous).u16(0).get()));
    Packet got = offline->read();
    ASSERT_EQ(got.command, 1002u) << text;
    EXPECT_EQ(got.u16(12), *text ? 1u : 2u) << text;  // stored, then the end of the queue
    EXPECT_EQ(text_of(got), text);
    previous = got.u32(14);
  }
}

// A writer that fails until the test lets it, and takes a recipient at a time when asked to.
struct StepWriter {
  std::mutex lock;
  bool working = false;
  bool one_row_at_a_time = false;
  std::vector<std::string> stored;  // "text:recipient" in the order written
  uint64_t next_mid = 1;

  bool write(kv::tag_held_message& m) {
    std::lock_guard<std::mutex> guard(lock);
    if (!working) return false;
    if (m.mid == 0) m.mid = next_mid++;
    std::string text(m.inner.begin(), m.inner.end());
    size_t take = one_row_at_a_time ? std::min<size_t>(1, m.recipients.size()) : m.recipients.size();
    for (size_t i = 0; i < take; ++i) stored.push_back(text + ":" + std::to_string(m.recipients[i]));
    m.recipients.erase(m.recipients.begin(), m.recipients.begin() + static_cast<std::ptrdiff_t>(take));
    return m.recipients.empty();
  }
  void set(bool w, bool one_row = false) {
    std::lock_guard<std::mutex> guard(lock);
    working = w;
    one_row_at_a_time = one_row;
  }
  std::vector<std::string> written() {
    std::lock_guard<std::mutex> guard(lock);
    return stored;
  }
};

kv::tag_held_message message(const std::string& text, std::vector<uint32_t> to) {
  kv::tag_held_message m;
  m.sender = 1;
  m.inner.assign(text.begin(), text.end());
  m.recipients = std::move(to);
  return m;
}

TEST(HeldMessages, TheQueueWritesInOrderKeepsWhatIsLeftAndLosesOnlyWhatDoesNotFit) {
  const struct {
    const char* name;
    bool one_row;                 // the writer takes one recipient per attempt
    size_t limit;                 // bytes of inner packets held at most
    std::vector<std::string> expect;
    uint64_t lost;
  } rows[] = {
      {"whole messages in order", false, 1024, {"aa:2", "aa:3", "bb:4", "cc:5"}, 0},
      {"a message written in part keeps its other recipients", true, 1024, {"aa:2", "aa:3", "bb:4", "cc:5"}, 0},
      {"a full queue loses the message that does not fit", false, 4, {"aa:2", "aa:3", "bb:4"}, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    StepWriter writer;
    kv::Tfun_heldmessages held([&](kv::tag_held_message& m) { return writer.write(m); }, r.limit);
    EXPECT_FALSE(held.holding());
    EXPECT_TRUE(held.hold(message("aa", {2, 3})));
    EXPECT_TRUE(held.holding());
    EXPECT_TRUE(held.hold(message("bb", {4})));
    EXPECT_EQ(held.hold(message("cc", {5})), r.lost == 0);
    EXPECT_EQ(held.lost(), r.lost);
    writer.set(true, r.one_row);
    held.wake();
    ASSERT_TRUE(kvtest::eventually([&] { return !held.holding(); }));
    EXPECT_EQ(writer.written(), r.expect);
  }
}

TEST(HeldMessages, StopMakesALastAttemptAndCountsWhatStaysUnwritten) {
  for (bool database_back : {true, false}) {
    SCOPED_TRACE(database_back ? "written at the stop" : "lost at the stop");
    StepWriter writer;
    kv::Tfun_heldmessages held([&](kv::tag_held_message& m) { return writer.write(m); });
    ASSERT_TRUE(held.hold(message("aa", {2})));
    ASSERT_TRUE(held.hold(message("bb", {3})));
    writer.set(database_back);
    held.stop();
    EXPECT_EQ(held.held(), 0u);
    EXPECT_EQ(held.lost(), database_back ? 0u : 2u);
    EXPECT_EQ(writer.written().size(), database_back ? 2u : 0u);
    EXPECT_FALSE(held.hold(message("cc", {4})));  // after the stop nothing is held
  }
}

}  // namespace
