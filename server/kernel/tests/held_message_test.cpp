// Chat messages the database cannot take: online recipients have them live at once, without a row;
// the kernel holds the copies for the others and stores them once the database is back.
// - over loopback, with the database behind a relay that the test cuts: messages sent while it is
//   away reach the online recipient at once with message id 0, and the monitor sees them held;
//   once it is back, the offline recipient finds them stored, in the order they were sent, and the
//   online one gets nothing twice;
// - a club message to a club the kernel has not loaded, sent while the database is away: held whole
//   and checked once it is back, then told to the members with their rows;
// - a message whose row was stored and one recipient row refused (an online recipient's): that
//   recipient has it live, and the row is released with the last real recipient row;
// - the queue alone, with a writer the test steers: order, a message written in part keeps only
//   the recipients still without a row, a full queue loses (and counts) what does not fit, every
//   byte a message keeps counts, and stop makes a last attempt;
// - the journal: what a kernel ended with comes back at the next start, in order, without what
//   was stored, past a record cut short, and a commit that was under way is looked for first.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <set>

#include "platform/paths.h"
#include "road_harness.h"
#include "server/kernel/heldjournal.h"
#include "server/kernel/heldmessages.h"
#include "testkit/eventually.h"
#include "testkit/temp_dir.h"

namespace {

using roadtest::Packet;
using roadtest::Peer;
using roadtest::Road;

std::string text_of(const Packet& p) { return p.bytes.size() > 20 ? std::string(p.bytes.begin() + 20, p.bytes.end()) : ""; }

TEST(HeldMessages, OnlineRecipientsHaveItAtOnceTheOthersFindItStoredOnceTheDatabaseIsBack) {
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
  for (const char* text : {"first", "third"}) {
    Packet got = online->read(10000);
    ASSERT_EQ(got.command, 1002u) << text;
    EXPECT_EQ(text_of(got), text);
    EXPECT_EQ(got.u16(12), 0u);  // live
    EXPECT_EQ(got.u32(14), 0u);  // without a row: nothing to acknowledge
  }
  // The copies for the offline 73 are held; "third" had no offline recipient.
  ASSERT_TRUE(kvtest::eventually([&] { return held.held() == 2; })) << held.held() << " held";
  auto monitor = std::make_unique<Peer>(road.port());
  ASSERT_TRUE(monitor->send(4001, {}));
  Packet status = monitor->read();
  ASSERT_EQ(status.command, 4001u);
  EXPECT_EQ(status.u32(48), 2u) << "held messages as the monitor sees them";
  EXPECT_EQ(status.u32(52), 0u) << "lost messages as the monitor sees them";

  relay = std::make_unique<kvtest::Relay>(static_cast<int>(db.port()), relay_port);  // back
  ASSERT_TRUE(kvtest::eventually([&] { return held.held() == 0; }, 20000)) << held.held() << " still held";
  EXPECT_EQ(held.lost(), 0u);
  EXPECT_FALSE(online->read(300).ok()) << "the online recipient had it already";
  EXPECT_EQ(road.rows("immess"), "2");
  EXPECT_EQ(road.rows("immesser"), "2");
  EXPECT_EQ(road.count("select count(*) from t_immesser where rid=72"), "0");
  EXPECT_FALSE(kv::file_exists(road.folder() + kv::kHeldJournal)) << "nothing held: the journal is gone";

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
  EXPECT_EQ(road.rows("immess"), "0") << "each stored message released with its last row";
}

TEST(HeldMessages, ARowWrittenInPartIsReleasedWithItsLastRealRow) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  for (uint32_t uid : {100u, 101u, 103u}) road.add_user(uid);
  auto sender = road.online(100);
  auto online = road.online(101);
  ASSERT_TRUE(sender && online);
  // The database refuses any recipient row of the online 101: the message row and 103's row go
  // in, 101's does not.
  ASSERT_TRUE(
      db.run("create trigger t_refuse before insert on t_immesser for each row begin if new.rid = 101 then "
             "signal sqlstate '45000' set message_text = 'refused'; end if; end"));
  ASSERT_TRUE(sender->send(1002, roadtest::outer_body(100, {101, 103}, roadtest::inner_packet("in part"))));
  Packet got = online->read(10000);
  ASSERT_EQ(got.command, 1002u);
  EXPECT_EQ(text_of(got), "in part");
  EXPECT_EQ(got.u32(14), 0u);
  kv::Tfun_heldmessages& held = road.kernel().worker()->held();
  ASSERT_TRUE(kvtest::eventually([&] { return held.written() == 1 && held.held() == 0; }, 20000));
  EXPECT_EQ(road.count("select ref from t_immess"), "1") << "counts 103's row only";

  auto offline = road.online(103);
  ASSERT_TRUE(offline);
  ASSERT_TRUE(offline->send(25, kvtest::Bytes().u32(103).u32(0).u16(0).get()));
  Packet stored = offline->read();
  ASSERT_EQ(stored.command, 1002u);
  EXPECT_EQ(text_of(stored), "in part");
  ASSERT_TRUE(offline->send(25, kvtest::Bytes().u32(103).u32(stored.u32(14)).u16(0).get()));
  EXPECT_EQ(offline->read().u16(12), 2u);
  EXPECT_EQ(road.rows("immesser"), "0");
  EXPECT_EQ(road.rows("immess"), "0") << "no row is left that nothing will release";
}

// While the database is away, a club message to a club the kernel has not loaded yet cannot be
// checked: it is held whole, nobody told, and once the database is back it is checked and goes to
// the club's members with their rows; nothing is refused.
TEST(HeldMessages, AClubMessageTheKernelCannotCheckIsHeldAndCheckedOnceTheDatabaseIsBack) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  auto relay = std::make_unique<kvtest::Relay>(static_cast<int>(db.port()));
  const int relay_port = relay->port();
  Road road(db, "", relay_port);
  ASSERT_TRUE(road.ready());
  for (uint32_t uid : {130u, 131u, 132u}) road.add_user(uid);
  ASSERT_TRUE(db.run("insert into t_imclub (cid,name,rootuid,jointype) values (601,'c601',130,0)"));
  ASSERT_TRUE(db.run("insert into t_imclubuser (cid,uid,type) values (601,130,2),(601,131,0),(601,132,0)"));
  auto sender = road.online(130);
  auto member = road.online(131);  // 132 stays offline
  ASSERT_TRUE(sender && member);
  kv::Tfun_heldmessages& held = road.kernel().worker()->held();
  const uint64_t refused = road.kernel().worker()->dropped();

  relay.reset();  // the database is unreachable, and the club was never loaded
  const std::vector<uint8_t> inner = roadtest::inner_packet("to the club");
  ASSERT_TRUE(sender->send(
      1002, kvtest::Bytes().u16(1).u32(130).u16(1).u16(0).u32(601).u16(0).u16(inner.size()).bytes(inner).get()));
  ASSERT_TRUE(kvtest::eventually([&] { return held.held() == 1; })) << "not held";
  EXPECT_FALSE(member->read(300).ok()) << "told before it was checked";

  relay = std::make_unique<kvtest::Relay>(static_cast<int>(db.port()), relay_port);  // back
  ASSERT_TRUE(kvtest::eventually([&] { return held.held() == 0; }, 20000)) << held.held() << " still held";
  Packet got = member->read(10000);
  ASSERT_EQ(got.command, 1002u);
  EXPECT_EQ(text_of(got), "to the club");
  EXPECT_NE(got.u32(14), 0u) << "told with its row";
  EXPECT_EQ(road.count("select count(*) from t_immesser where rid=132"), "1");
  EXPECT_EQ(road.count("select count(*) from t_immesser where rid=130"), "0") << "not to its sender";
  EXPECT_EQ(road.count("select ref from t_immess"), "2");
  EXPECT_EQ(road.kernel().worker()->dropped(), refused) << "refused";
  EXPECT_EQ(held.lost(), 0u);
}

// A writer that fails until the test lets it (or for the texts it refuses), and takes a recipient
// at a time when asked to. Each write records "text:recipient", and "text@mid" for a message that
// came back with a commit under way.
struct StepWriter {
  std::mutex lock;
  bool working = false;
  bool one_row_at_a_time = false;
  std::set<std::string> refused;
  std::vector<std::string> stored;  // in the order written
  uint64_t next_mid = 1;

  bool write(kv::tag_held_message& m) {
    std::lock_guard<std::mutex> guard(lock);
    std::string text(m.inner.begin(), m.inner.end());
    if (!working || refused.count(text)) return false;
    if (m.unsure_mid != 0) stored.push_back(text + "@" + std::to_string(m.unsure_mid));
    if (m.mid == 0) m.mid = next_mid++;
    size_t take = one_row_at_a_time ? std::min<size_t>(1, m.recipients.size()) : m.recipients.size();
    for (size_t i = 0; i < take; ++i) stored.push_back(text + ":" + std::to_string(m.recipients[i]));
    m.recipients.erase(m.recipients.begin(), m.recipients.begin() + static_cast<std::ptrdiff_t>(take));
    return m.recipients.empty();
  }
  kv::Tfun_heldmessages::Twriter fn() {
    return [this](kv::tag_held_message& m, const kv::Tfun_heldmessages::Tcommitting&) { return write(m); };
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
  const size_t two =
      kv::Tfun_heldmessages::cost_of(message("aa", {2, 3})) + kv::Tfun_heldmessages::cost_of(message("bb", {4}));
  const struct {
    const char* name;
    bool one_row;                 // the writer takes one recipient per attempt
    size_t limit;                 // bytes held at most
    std::vector<std::string> expect;
    uint64_t lost;
  } rows[] = {
      {"whole messages in order", false, 1 << 20, {"aa:2", "aa:3", "bb:4", "cc:5"}, 0},
      {"a message written in part keeps its other recipients", true, 1 << 20, {"aa:2", "aa:3", "bb:4", "cc:5"}, 0},
      {"a full queue loses the message that does not fit", false, two, {"aa:2", "aa:3", "bb:4"}, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    StepWriter writer;
    kv::Tfun_heldmessages held(writer.fn(), "", r.limit);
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
    EXPECT_EQ(held.bytes(), 0u);
  }
}

TEST(HeldMessages, EveryByteAMessageKeepsCounts) {
  constexpr size_t kLimit = 64 << 10;
  std::vector<uint32_t> club(20000);
  for (size_t i = 0; i < club.size(); ++i) club[i] = static_cast<uint32_t>(1000 + i);
  const struct {
    const char* what;
    kv::tag_held_message m;
    bool taken;
    uint64_t lost;
    size_t recipients_held;  // of the message held, if taken
    uint32_t unref;
  } rows[] = {
      {"a small message to a club of 20,000 counts their ids", message("hi", club), false, 1, 0, 0},
      {"a long preview counts",
       [] {
         auto m = message("hi", {5});
         m.preview.assign(kLimit, 'p');
         return m;
       }(),
       false, 1, 0, 0},
      {"a small message to a few fits", message("hi", {5, 6, 7}), true, 0, 3, 0},
      {"a message with a stored row is kept stripped to the count its row must lose",
       [&] {
         auto m = message("hi", club);
         m.mid = 9;
         m.unref = 2;
         return m;
       }(),
       true, 1, 0, 20002},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<kv::tag_held_message> seen;
    std::mutex seen_lock;
    kv::Tfun_heldmessages held(
        [&](kv::tag_held_message& m, const kv::Tfun_heldmessages::Tcommitting&) {
          std::lock_guard<std::mutex> guard(seen_lock);
          seen.push_back(m);
          return true;
        },
        "", kLimit);
    EXPECT_EQ(held.hold(r.m), r.taken);
    EXPECT_EQ(held.lost(), r.lost);
    EXPECT_LE(held.bytes(), kLimit);
    held.wake();
    ASSERT_TRUE(kvtest::eventually([&] { return !held.holding(); }));
    std::lock_guard<std::mutex> guard(seen_lock);
    ASSERT_EQ(seen.size(), r.taken ? 1u : 0u);
    if (r.taken) {
      EXPECT_EQ(seen[0].recipients.size(), r.recipients_held);
      EXPECT_EQ(seen[0].unref, r.unref);
    }
  }
}

TEST(HeldMessages, StopMakesALastAttemptAndKeepsOrCountsWhatStaysUnwritten) {
  kvtest::TempDir dir;
  const std::string journal = dir.path() + "/held.journal";
  const struct {
    const char* what;
    bool database_back;
    bool with_journal;
    uint64_t lost;
    size_t written;
  } rows[] = {
      {"written at the stop", true, false, 0, 2},
      {"lost at the stop without a journal", false, false, 2, 0},
      {"kept in the journal at the stop", false, true, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    StepWriter writer;
    kv::Tfun_heldmessages held(writer.fn(), r.with_journal ? journal : "");
    ASSERT_TRUE(held.hold(message("aa", {2})));
    ASSERT_TRUE(held.hold(message("bb", {3})));
    writer.set(r.database_back);
    held.stop();
    EXPECT_EQ(held.held(), 0u);
    EXPECT_EQ(held.lost(), r.lost);
    EXPECT_EQ(writer.written().size(), r.written);
    // After the stop a message is only kept in the journal, for the next start.
    EXPECT_EQ(held.hold(message("cc", {4})), r.with_journal);
    if (!r.with_journal) continue;
    StepWriter next;
    next.set(true);
    kv::Tfun_heldmessages again(next.fn(), journal);
    EXPECT_EQ(again.held(), 3u);
    again.wake();
    ASSERT_TRUE(kvtest::eventually([&] { return !again.holding(); }));
    EXPECT_EQ(next.written(), (std::vector<std::string>{"aa:2", "bb:3", "cc:4"}));
    EXPECT_FALSE(kv::file_exists(journal));
  }
}

TEST(HeldMessages, TheJournalBringsBackWhatTheKernelEndedWith) {
  const struct {
    const char* what;
    std::set<std::string> refused;  // texts the first run cannot write
    std::string tail;               // bytes appended to the journal after the first run
    std::vector<std::string> expect;
  } rows[] = {
      {"held messages come back in order", {"aa", "bb"}, "", {"aa:2", "bb:3", "bb:4"}},
      {"a stored message does not come back", {"bb"}, "", {"bb:3", "bb:4"}},
      {"a record cut short by the end of the process is ignored",
       {"aa", "bb"},
       kv::held_journal_record(1, 9, kv::held_journal_body(message("zz", {9}))).substr(0, 30),
       {"aa:2", "bb:3", "bb:4"}},
      {"a commit under way is looked for before the message is written again",
       {"aa", "bb"},
       kv::held_journal_record(2, 1, std::string("\x4d\0\0\0\0\0\0\0\x4e\0\0\0\0\0\0\0", 16)),
       {"aa@77", "aa:2", "bb:3", "bb:4"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    kvtest::TempDir dir;
    const std::string journal = dir.path() + "/held.journal";
    {
      StepWriter writer;
      writer.refused = r.refused;
      writer.set(true);
      kv::Tfun_heldmessages held(writer.fn(), journal);
      ASSERT_TRUE(held.hold(message("aa", {2})));
      ASSERT_TRUE(held.hold(message("bb", {3, 4})));
      struct stat st {};
      ASSERT_EQ(::stat(journal.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // Ended as a killed process leaves it: the records appended so far, nothing more.
      ASSERT_TRUE(kvtest::eventually([&] { return held.written() + r.refused.size() == 2; }));
    }
    if (!r.tail.empty()) {
      std::string text;
      ASSERT_TRUE(kv::read_file(journal, text));
      ASSERT_TRUE(kv::write_file_atomic(journal, text + r.tail));
    }
    StepWriter writer;
    writer.set(true);
    kv::Tfun_heldmessages again(writer.fn(), journal);
    again.wake();
    ASSERT_TRUE(kvtest::eventually([&] { return !again.holding(); }));
    EXPECT_EQ(writer.written(), r.expect);
    EXPECT_FALSE(kv::file_exists(journal)) << "nothing held: the journal is gone";
  }
}

}  // namespace
