// The message transceiver and the incoming-message worker against a scripted stand-in server:
// the packets a send builds, and what each kind of delivery stores, acknowledges and posts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "client/session/directory.h"
#include "client/session/login_password.h"
#include "client/session/msg_transceiver.h"
#include "client/session/msg_worker.h"
#include "client/session/ptl_handlers.h"
#include "client/session/tests/msg_test_support.h"
#include "client/session/tests/session_test_support.h"
#include "client/store/imdb.h"
#include "testkit/eventually.h"

namespace {

using msgtest::Got;
using msgtest::Recorder;

constexpr uint32_t kOwn = 9;

// One client connected to the stand-in server, with a store and a transceiver reporting to a
// recorder.
struct Rig {
  sesstest::ScriptServer server;
  sesstest::ClientContext client;
  Recorder window;
  kv::Tdbx_imdb store;
  kv::Tdirectory directory;
  std::unique_ptr<kv::Tfun_message_transceiver> transceiver;

  Rig() : client("127.0.0.1", server.port()) {
    msgtest::zlib();
    client.base->my_uid = kOwn;
    kv::set_login_password(client.base.get(), u"pw");
    client.net->set_account("me");
    client.net->reset();
    client.net->connect();
    store.open_utf8(client.dir.path() + "/msg.db");
    transceiver = std::make_unique<kv::Tfun_message_transceiver>(window.handle(), client.protocol.get(), &store,
                                                                  &directory);
  }
  ~Rig() {
    client.net->close();
    transceiver.reset();
  }
  bool connected() {
    return kvtest::eventually([&] { return server.packet_count() >= 1; }, 4000);
  }
  // Packets the client sent after its login request, waiting (bounded) for `count` of them.
  std::vector<std::vector<uint8_t>> sent(size_t count) {
    (void)kvtest::eventually([&] { return server.packet_count() >= count + 1; }, 4000);
    auto all = server.packets();
    return std::vector<std::vector<uint8_t>>(all.begin() + 1, all.end());
  }
  void deliver(const std::vector<uint8_t>& packet) {
    kv::on_cmd_chat_message(client.protocol.get(), packet.data(), static_cast<uint32_t>(packet.size()));
  }
};

// A parsed outer 1002.
struct Outer {
  uint16_t type = 0;
  uint32_t sender = 0;
  uint16_t count = 0;
  std::string list_name;
  std::vector<uint32_t> targets;
  std::string push;
  std::vector<uint8_t> payload;
  uint16_t inner_status = 99;
  uint32_t inner_id = 99;
  bool ok = false;
};

Outer parse_outer(const std::vector<uint8_t>& p) {
  Outer o;
  kv::tag_outer_message m;
  if (kv::read_outer_message(p.data(), p.size(), m) != kv::Touter_read::ok) return o;
  o.type = m.target_kind;
  o.sender = m.sender;
  o.count = m.count;
  o.list_name = m.list_name;
  o.targets = m.targets;
  o.push = m.preview;
  const uint8_t* inner = m.inner;
  const uint16_t inner_length = m.inner_length;
  if (inner + inner_length != p.data() + p.size()) return o;  // nothing after the inner packet
  if (kv::packet_length(inner) != inner_length || kv::packet_command(inner) != 1002) return o;
  kv::tag_inner_message in;
  if (!kv::read_inner_message(inner, inner_length, in)) return o;
  o.inner_status = in.status;
  o.inner_id = in.message_id;
  if (kv::kInnerHeadSize + in.packed_length != inner_length) return o;
  o.payload = msgtest::uncompress(in.packed, in.packed_length);
  o.ok = !o.payload.empty();
  return o;
}

TEST(MsgSend, OuterPacketsOfEachKind) {
  Rig rig;
  ASSERT_TRUE(rig.connected());
  std::vector<uint32_t> three{4, 5, 6};
  struct Row {
    const char* what;
    kv::tag_db_message rec;
    std::string push;
    const std::vector<uint32_t>* list;
    uint16_t count;
    std::string list_name;
    std::vector<uint32_t> targets;
  } rows[] = {
      {"one-to-one", msgtest::record(0, 0, kOwn, 4, "hi \x16there\x17", "2024-01-01 10:00:00"), "Me : hi", nullptr, 1,
       "", {4}},
      {"club", msgtest::record(1, 70, kOwn, 70, "club text", "2024-01-01 10:00:01", "pkg1"), "", nullptr, 1, "", {70}},
      {"multi-party", msgtest::record(2, 0, kOwn, 0, "to three 'q'", "2024-01-01 10:00:02"), "", &three, 3, "",
       {4, 5, 6}},
      {"multi-party with a package", msgtest::record(2, 0, kOwn, 0, "p", "2024-01-01 10:00:03", "pkg2"), "", &three, 3,
       "pkg2", {4, 5, 6}},
      {"long push text cut", msgtest::record(0, 0, kOwn, 5, "x", "t"), std::string(600, 'p'), nullptr, 1, "", {5}},
  };
  size_t n = 0;
  for (const Row& r : rows) {
    ASSERT_TRUE(rig.transceiver->send_message(r.rec, r.push, r.list)) << r.what;
    ++n;
  }
  auto sent = rig.sent(n);
  ASSERT_EQ(sent.size(), n);
  for (size_t i = 0; i < n; ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.what);
    Outer o = parse_outer(sent[i]);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.type, static_cast<uint16_t>(r.rec.type));
    EXPECT_EQ(o.sender, kOwn);
    EXPECT_EQ(o.count, r.count);
    EXPECT_EQ(o.list_name, r.list_name);
    EXPECT_EQ(o.targets, r.targets);
    EXPECT_EQ(o.push, r.push.substr(0, 511));
    EXPECT_EQ(o.inner_status, 0);
    EXPECT_EQ(o.inner_id, 0u);
    // The payload: the head and the three texts exactly as in the record.
    EXPECT_EQ(o.payload, msgtest::payload(static_cast<uint32_t>(r.rec.type), r.rec.sendcid, r.rec.sendid, r.rec.recvid,
                                          r.rec.message, r.rec.time, r.rec.customobj, 4));
  }
}

TEST(MsgSend, LargeMessagesTakeThePackagePath) {
  Rig rig;
  ASSERT_TRUE(rig.connected());
  std::vector<std::vector<uint8_t>> packages;
  rig.transceiver->hooks.send_oversized = [&](const std::vector<uint8_t>& outer, uintptr_t) {
    packages.push_back(outer);
    return true;
  };
  std::vector<uint32_t> many;
  for (uint32_t i = 0; i < 500; ++i) many.push_back(100 + i);
  // A payload of 20 + text + 2 + 0 + 3 bytes: 7168 - 512 - 4 = 6652 gives an estimate of 7168.
  const std::string time = "tt";
  const size_t exact_text = 6652 - 20 - 3 - time.size();
  struct Row {
    const char* what;
    size_t text;
    bool list;
    bool package;
  } rows[] = {
      {"500 recipients and 6000 bytes", 6000, true, true},
      {"6000 bytes to one user", 6000, false, false},
      {"estimate of exactly 7168", exact_text, false, false},
      {"estimate of 7169", exact_text + 1, false, true},
  };
  size_t direct = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    size_t before = packages.size();
    auto rec = msgtest::record(r.list ? 2 : 0, 0, kOwn, r.list ? 0 : 4, std::string(r.text, 'a'), time);
    ASSERT_TRUE(rig.transceiver->send_message(rec, "", r.list ? &many : nullptr));
    EXPECT_EQ(packages.size() - before, r.package ? 1u : 0u);
    if (!r.package) ++direct;
  }
  EXPECT_EQ(rig.sent(direct).size(), direct);
  ASSERT_FALSE(packages.empty());
  EXPECT_EQ(kv::load_u32(packages[0].data()), 0u);  // the package keeps the length word 0
  // Without a package upload an oversized message is refused, not cut.
  rig.transceiver->hooks.send_oversized = nullptr;
  EXPECT_FALSE(rig.transceiver->send_message(msgtest::record(0, 0, kOwn, 4, std::string(7000, 'b'), time), ""));
}

// Commands of the packets the client sent, with the u32 id each carries.
std::vector<std::pair<uint32_t, uint32_t>> replies(const std::vector<std::vector<uint8_t>>& sent) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& p : sent) {
    uint32_t cmd = kv::load_u32(p.data() + 4);
    uint32_t id = 0;
    kv::tag_message_ack ack;
    kv::tag_fetch_stored fetch;
    if (cmd == 1003 && kv::read_message_ack(p.data(), p.size(), ack)) id = ack.message_id;
    if (cmd == 25 && kv::read_fetch_stored(p.data(), p.size(), fetch)) id = fetch.message_id;
    out.push_back({cmd, id});
  }
  return out;
}

TEST(MsgReceive, LiveDeliveries) {
  struct Row {
    const char* what;
    uint32_t type, sendcid, sendid, recvid;
    std::string text, time, obj;
    // Expected.
    bool posted;
    int32_t posted_type;
    uint32_t posted_recvid;
    intptr_t lparam;
    std::string posted_text;
    std::string stored;  // the row as stored, "" for none
  } rows[] = {
      {"one-to-one with quotes in stored form", 0, 0, 4, kOwn, "it\x16s \x17ok\x17", "2024-01-01 10:00:00", "", true, 0,
       kOwn, 0, "it's \"ok\"", "4|9|0|0|it\x16s \x17ok\x17|2024-01-01 10:00:00|"},
      {"plain quotes are stored in the stored form", 0, 0, 4, kOwn, "say \"hi\"", "2024-01-01 10:00:01", "", true, 0,
       kOwn, 0, "say \"hi\"", "4|9|0|0|say \x17hi\x17|2024-01-01 10:00:01|"},
      {"multi-party becomes one-to-one to me", 2, 0, 5, 0, "m", "2024-01-01 10:00:02", "", true, 0, kOwn, 1, "m",
       "5|9|0|0|m|2024-01-01 10:00:02|"},
      {"SQL text in every field is data", 0, 0, 6, kOwn, "x'); drop table immsg;--", "t' or '1'='1",
       "o'); delete from immsg;--", true, 0, kOwn, 0, "x'); drop table immsg;--",
       "6|9|0|0|x\x16); drop table immsg;--|t' or '1'='1|o'); delete from immsg;--"},
      {"club message of an unlisted club", 1, 70, 4, 70, "c", "2024-01-01 10:00:03", "", true, 1, 70, 0, "c",
       "4|70|1|0|c|2024-01-01 10:00:03|"},
  };
  Rig rig;
  ASSERT_TRUE(rig.connected());
  uint32_t id = 500;
  size_t stored = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    rig.window.clear();
    ++id;
    rig.deliver(msgtest::delivery(0, id, msgtest::compress(msgtest::payload(r.type, r.sendcid, r.sendid, r.recvid,
                                                                            r.text, r.time, r.obj, 6))));
    auto live = rig.window.of(kv::KVM_MESSAGE_LIVE);
    ASSERT_EQ(live.size(), r.posted ? 1u : 0u);
    if (r.posted) {
      EXPECT_EQ(live[0].record.type, r.posted_type);
      EXPECT_EQ(live[0].record.recvid, r.posted_recvid);
      EXPECT_EQ(live[0].lparam, r.lparam);
      EXPECT_EQ(std::string(live[0].record.message), r.posted_text);
      EXPECT_EQ(live[0].record.showed, 0);
      EXPECT_NE(live[0].record.id, 0u);  // the local row id
    }
    auto rows_now = msgtest::stored_rows(rig.store);
    if (!r.stored.empty()) {
      ASSERT_EQ(rows_now.size(), ++stored);
      EXPECT_EQ(rows_now.back(), r.stored);
    }
  }
  auto sent = replies(rig.sent(std::size(rows)));
  ASSERT_EQ(sent.size(), std::size(rows));
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], (std::pair<uint32_t, uint32_t>{1003, 501 + i}));
}

TEST(MsgReceive, StoredMessagesReachTheWindowInOrderOnce) {
  Rig rig;
  ASSERT_TRUE(rig.connected());
  // Three stored messages, the second one twice (delivered again, under its one kernel id), then
  // the end.
  struct Row {
    uint32_t id;
    std::string text, time, obj;
  } rows[] = {{11, "first", "2024-01-01 08:00:00", ""},
              {12, "second 'q'", "2024-01-01 08:00:01", "pkgA"},
              {12, "second 'q'", "2024-01-01 08:00:01", "pkgA"},
              {14, "third", "2024-01-01 08:00:02", ""}};
  for (const Row& r : rows) {
    std::string wire = r.text;
    kv::Tfun_sqlite3_common::swap_quotes(wire.data(), true);
    rig.deliver(msgtest::delivery(1, r.id, msgtest::compress(msgtest::payload(0, 0, 4, 0, wire, r.time, r.obj))));
  }
  // Each is acknowledged once stored (the duplicate too), and only then does the kernel end the
  // batch; nothing is posted before that end.
  auto acks = replies(rig.sent(4));
  EXPECT_EQ(acks, (std::vector<std::pair<uint32_t, uint32_t>>{{25, 11}, {25, 12}, {25, 12}, {25, 14}}));
  EXPECT_EQ(msgtest::stored_rows(rig.store).size(), 3u);
  EXPECT_TRUE(rig.window.all().empty());
  rig.deliver(msgtest::delivery(2, 0, {}));
  ASSERT_TRUE(rig.window.wait_for(kv::KVM_MESSAGE_STORED, 3));
  auto all = rig.window.all();
  ASSERT_EQ(all[0].msg, kv::KVM_STORED_END);
  std::vector<std::string> texts;
  std::vector<intptr_t> lasts;
  for (const Got& g : rig.window.of(kv::KVM_MESSAGE_STORED)) {
    texts.push_back(g.record.message);
    lasts.push_back(g.lparam);
    EXPECT_EQ(g.record.recvid, kOwn);  // recipient 0 becomes the own user
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second 'q'", "third"}));
  EXPECT_EQ(lasts, (std::vector<intptr_t>{0, 0, 1}));
  auto objects = rig.window.of(kv::KVM_OBJECT_OF_USER);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].wparam, 4u);
  EXPECT_EQ(objects[0].object, "pkgA");
  EXPECT_EQ(msgtest::stored_rows(rig.store).size(), 3u);
  auto sent = replies(rig.sent(5));
  EXPECT_EQ(sent, (std::vector<std::pair<uint32_t, uint32_t>>{{25, 11}, {25, 12}, {25, 12}, {25, 14}, {1005, 0}}));
}

// Stored messages are committed by every run of the worker, also when a live message was stored
// on the same connection between two runs: another connection sees them, and so does the store
// opened again after it was closed (the kernel has dropped its copies: nothing may be lost).
TEST(MsgReceive, StoredMessagesAreCommittedAcrossWorkerRuns) {
  Rig rig;
  ASSERT_TRUE(rig.connected());
  const std::string file = rig.client.dir.path() + "/msg.db";
  uint32_t id = 700;
  auto stored_batch = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ++id;
      rig.deliver(msgtest::delivery(
          1, id, msgtest::compress(msgtest::payload(0, 0, 4, kOwn, "stored " + std::to_string(id), "2024-03-03 10:00:00", ""))));
    }
    rig.deliver(msgtest::delivery(2, 0, {}));
  };
  stored_batch(2);
  ASSERT_TRUE(rig.window.wait_for(kv::KVM_MESSAGE_STORED, 2));
  ++id;
  rig.deliver(msgtest::delivery(0, id, msgtest::compress(msgtest::payload(0, 0, 4, kOwn, "live", "2024-03-03 10:00:01", ""))));
  ASSERT_TRUE(rig.window.wait_for(kv::KVM_MESSAGE_LIVE, 1));
  stored_batch(3);
  ASSERT_TRUE(rig.window.wait_for(kv::KVM_MESSAGE_STORED, 5));
  // Another connection sees every row as soon as the main window has its message.
  {
    kv::Tfun_sqlite3_db other;
    other.open(file.c_str());
    EXPECT_EQ(other.exec_scalar("select count(*) from immsg;"), 6);
  }
  EXPECT_FALSE(rig.store.db()->in_transaction());
  // Closed and opened again: still all of them.
  rig.transceiver.reset();
  rig.store.db()->close();
  kv::Tdbx_imdb again;
  ASSERT_TRUE(again.open_utf8(file));
  EXPECT_EQ(again.db()->exec_scalar("select count(*) from immsg;"), 6);
}

// A run stores in slices of a hundred, each committed before its messages are posted; a push
// while a run goes on is stored by that run.
TEST(MsgReceive, LargeStoredBatchIsCommittedSliceBySlice) {
  Rig rig;
  ASSERT_TRUE(rig.connected());
  const std::string file = rig.client.dir.path() + "/msg.db";
  const int kCount = 250;
  for (int i = 0; i < kCount; ++i) {
    char time[32];
    std::snprintf(time, sizeof time, "2024-04-04 10:%02d:%02d", i / 60, i % 60);
    rig.deliver(msgtest::delivery(
        1, 1000 + i, msgtest::compress(msgtest::payload(0, 0, 4, kOwn, "m" + std::to_string(i), time, ""))));
  }
  rig.deliver(msgtest::delivery(2, 0, {}));
  ASSERT_TRUE(rig.window.wait_for(kv::KVM_MESSAGE_STORED, kCount));
  auto got = rig.window.of(kv::KVM_MESSAGE_STORED);
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(std::string(got[static_cast<size_t>(i)].record.message), "m" + std::to_string(i));
  EXPECT_EQ(got.back().lparam, 1);
  kv::Tfun_sqlite3_db other;
  other.open(file.c_str());
  EXPECT_EQ(other.exec_scalar("select count(*) from immsg;"), kCount);
}

// What the kernel and the store hold when the session ends in the middle of a stored batch of
// 3000, as a sign-out (the store is deleted) or a sign-in again (the store is replaced and the
// kernel sends what it still holds). The stand-in kernel sends the next message only when the
// last one is acknowledged; every acknowledged message must be in the store, and in the end
// every message is stored once.
TEST(MsgReceive, SessionEndInTheMiddleOfAStoredBatchLosesNothing) {
  constexpr uint32_t kCount = 3000;
  constexpr uint32_t kFirst = 20000;
  for (bool again : {false, true}) {
    SCOPED_TRACE(again ? "sign in again" : "sign out");
    Rig rig;
    ASSERT_TRUE(rig.connected());
    const std::string file = rig.client.dir.path() + "/running.db";
    kv::g_dbx_imdb = new kv::Tdbx_imdb();
    ASSERT_TRUE(kv::g_dbx_imdb->open_utf8(file));
    // The running client's store: the transceiver uses whichever store is current at each use.
    auto running = std::make_unique<kv::Tfun_message_transceiver>(rig.window.handle(), rig.client.protocol.get(),
                                                                  nullptr, &rig.directory);
    // 25s (acknowledged ids) the client has sent so far.
    auto acked = [&] {
      std::vector<uint32_t> ids;
      for (auto [cmd, id] : replies(rig.sent(0)))
        if (cmd == 25) ids.push_back(id);
      return ids;
    };
    auto text_of = [](uint32_t id) { return "stored " + std::to_string(id); };
    // The kernel's loop: one message, then its acknowledgement before the next; the end after the
    // last. It stops when told or when no acknowledgement comes.
    std::atomic<bool> hold{false};
    auto kernel = [&](uint32_t from, bool with_end) {
      for (uint32_t id = from; id < kFirst + kCount && !hold; ++id) {
        // Only acknowledgements follow the login request.
        const size_t before = rig.server.packet_count();
        rig.deliver(msgtest::delivery(
            1, id, msgtest::compress(msgtest::payload(0, 0, 4, kOwn, text_of(id), "2024-05-05 10:00:00", ""))));
        if (!kvtest::eventually([&] { return hold || rig.server.packet_count() > before; }, 4000, 1)) return;
      }
      if (with_end && !hold) rig.deliver(msgtest::delivery(2, 0, {}));
    };
    std::thread feeder(kernel, kFirst, true);
    ASSERT_TRUE(kvtest::eventually([&] { return rig.server.packet_count() >= kCount / 3; }, 60000));
    // The session ends: the connection stops first, then the worker, then the store goes.
    hold = true;
    feeder.join();
    running->stop_worker();
    delete kv::g_dbx_imdb;
    kv::g_dbx_imdb = nullptr;
    std::vector<uint32_t> first = acked();
    ASSERT_LT(first.size(), kCount);  // the session really ended in the middle
    auto stored_texts = [&] {
      kv::Tfun_sqlite3_db other;
      other.open(file.c_str());
      std::multiset<std::string> out;
      auto t = other.get_table("select message from immsg;");
      for (int r = 0; r < t.num_rows(); ++r) {
        t.set_row(r);
        out.insert(t.field_value(0));
      }
      return out;
    };
    {
      auto in_store = stored_texts();
      for (uint32_t id : first) EXPECT_EQ(in_store.count(text_of(id)), 1u) << "acknowledged, not stored: " << id;
    }
    if (!again) continue;
    // The next sign-in opens the store again; the kernel sends what was not acknowledged.
    kv::g_dbx_imdb = new kv::Tdbx_imdb();
    ASSERT_TRUE(kv::g_dbx_imdb->open_utf8(file));
    running->resume_worker();  // as the main window does once the new store is in place
    std::set<uint32_t> done(first.begin(), first.end());
    uint32_t resume = kFirst;
    while (done.count(resume) != 0) ++resume;
    hold = false;
    kernel(resume, true);
    ASSERT_TRUE(kvtest::eventually([&] { return !rig.window.of(kv::KVM_STORED_END).empty(); }, 60000));
    ASSERT_TRUE(rig.window.wait_for(kv::KVM_MESSAGE_STORED, kCount - first.size()));
    running->stop_worker();
    delete kv::g_dbx_imdb;
    kv::g_dbx_imdb = nullptr;
    auto in_store = stored_texts();
    EXPECT_EQ(in_store.size(), kCount);
    for (uint32_t id = kFirst; id < kFirst + kCount; ++id) EXPECT_EQ(in_store.count(text_of(id)), 1u) << id;
    std::vector<uint32_t> all = acked();
    EXPECT_EQ(std::set<uint32_t>(all.begin(), all.end()).size(), kCount);
  }
}

// The program's close step signs out (stopping the worker and deleting the store) before it stops
// the connection, so stored messages may still arrive after the stop. The stopped worker takes
// none of them (neither stored in the store about to go nor acknowledged: the kernel keeps them)
// until a store is handed over again; deliveries racing a stop never start the worker under it.
TEST(MsgReceive, AStoppedWorkerTakesNothingUntilTheStoreIsBack) {
  Rig rig;
  ASSERT_TRUE(rig.connected());
  auto stored = [](uint32_t id) {
    return msgtest::delivery(
        1, id,
        msgtest::compress(msgtest::payload(0, 0, 4, kOwn, "late " + std::to_string(id), "2024-05-05 10:00:00", "")));
  };
  rig.transceiver->stop_worker();
  rig.deliver(stored(31));
  EXPECT_TRUE(kvtest::stays([&] { return msgtest::stored_rows(rig.store).empty(); }, 300));
  EXPECT_EQ(rig.server.packet_count(), 1u) << "nothing acknowledged";
  rig.transceiver->resume_worker();
  rig.deliver(stored(31));
  EXPECT_TRUE(kvtest::eventually([&] { return msgtest::stored_rows(rig.store).size() == 1; }, 4000));
  EXPECT_EQ(replies(rig.sent(1)), (std::vector<std::pair<uint32_t, uint32_t>>{{25, 31}}));
  // The connection delivers while the interface thread stops and resumes the worker.
  std::atomic<bool> done{false};
  std::thread connection([&] {
    for (uint32_t id = 100; id < 400; ++id) rig.deliver(stored(id));
    done = true;
  });
  while (!done) {
    rig.transceiver->stop_worker();
    rig.transceiver->resume_worker();
  }
  connection.join();
  rig.transceiver->stop_worker();
  // Whatever was acknowledged is in the store.
  const size_t rows = msgtest::stored_rows(rig.store).size();
  size_t acks = 0;
  for (auto [cmd, id] : replies(rig.sent(0))) acks += cmd == 25 ? 1 : 0;
  EXPECT_EQ(acks, rows);
}

// A message the kernel delivers twice, by any two roads in either order (live, from its keeping,
// a silenced club's live message through the worker, live without an id while the kernel's
// database was away), gets its receipt each time, is stored once and shown once, and the dropped
// copy is counted. The same words sent twice in one second are two messages with two kernel ids,
// whichever roads they come by, in a private chat or a club: both are kept, shown and
// acknowledged, also when a session of the store lies between them.
TEST(MsgReceive, AMessageDeliveredTwiceIsKeptAndShownOnce) {
  // kLiveNext, kKeptNext: another message of the same words and second, with the next kernel id.
  // kReopen: no delivery; the store is closed and opened again, as at the next sign-in.
  enum Road { kLive, kKept, kClubLive, kLiveNoId, kLiveNext, kKeptNext, kReopen };
  struct Row {
    const char* what;
    bool club;
    std::vector<Road> roads;
  } rows[] = {
      {"live, then live again", false, {kLive, kLive}},
      {"live, then from the kernel's keeping", false, {kLive, kKept}},
      {"from the kernel's keeping, then live", false, {kKept, kLive}},
      {"from the kernel's keeping twice", false, {kKept, kKept}},
      {"live without an id (the kernel's database away), then from its keeping", false, {kLiveNoId, kKept}},
      {"a silenced club's live message, then from the kernel's keeping", true, {kClubLive, kKept}},
      {"from the kernel's keeping, then a silenced club's live message", true, {kKept, kClubLive}},
      {"the same words twice in one second, both live", false, {kLive, kLiveNext}},
      {"the same words twice in one second, the second live", false, {kKept, kLiveNext}},
      {"the same words twice in one second, both from the kernel's keeping", false, {kKept, kKeptNext}},
      {"the same words twice in one second, live, then the second from the keeping", false, {kLive, kKeptNext}},
      {"live without an id twice (the kernel's database away)", false, {kLiveNoId, kLiveNoId}},
      {"a club's message from the kernel's keeping twice", true, {kKept, kKept}},
      {"a club's live message without an id, then from the kernel's keeping", true, {kLiveNoId, kKept}},
      {"a club's same words twice in one second, both live", true, {kClubLive, kLiveNext}},
      {"a club's same words twice in one second, both from the kernel's keeping", true, {kKept, kKeptNext}},
      {"a club's same words twice in one second, live, then the second from the keeping", true, {kClubLive, kKeptNext}},
      {"a club's same words twice in one second, the second live", true, {kKept, kLiveNext}},
      {"from the kernel's keeping, then again in the next session", false, {kKept, kReopen, kKept}},
      {"the same words twice in one second, the second from the keeping in the next session",
       false,
       {kKept, kReopen, kKeptNext}},
      {"the same words twice in one second, the second from the keeping in the next session, then the first again",
       false,
       {kKept, kReopen, kKeptNext, kKept}},
      {"the same words twice in one second, live, the second live in the next session",
       false,
       {kLive, kReopen, kLiveNext}},
      {"a club's same words twice in one second, the second from the keeping in the next session",
       true,
       {kClubLive, kReopen, kKeptNext}},
  };
  Rig rig;
  ASSERT_TRUE(rig.connected());
  rig.directory.clubs.add_or_update_club(71, 1, "silent", nullptr, 1, 0);
  rig.directory.clubs.find_club(71)->msgmode = kv::kClubModeSilent;
  rig.transceiver->hooks.club_window_open = [](uint32_t cid) { return cid == 71; };
  // The receipts (1003 and 25) the client has sent so far.
  auto receipts = [&] {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (auto r : replies(rig.sent(0)))
      if (r.first == 1003 || r.first == 25) out.push_back(r);
    return out;
  };
  uint32_t id = 900;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    id += 10;
    const std::string text = "twice " + std::to_string(id);
    const uint64_t dropped = rig.transceiver->duplicates();
    const size_t before = receipts().size();
    std::vector<std::pair<uint32_t, uint32_t>> want;
    bool kept = false;
    size_t messages = 1;
    auto shown = [&] {
      size_t n = 0;
      for (const Got& g : rig.window.all())
        n += (g.msg == kv::KVM_MESSAGE_LIVE || g.msg == kv::KVM_MESSAGE_STORED) && text == g.record.message;
      return n;
    };
    size_t deliveries = 0;
    for (Road road : r.roads) {
      if (road == kReopen) {
        // The kernel ends its batch, the window shows what came, and the session ends.
        if (kept) rig.deliver(msgtest::delivery(kv::kDeliveryEnd, 0, {}));
        kept = false;
        ASSERT_TRUE(kvtest::eventually([&] { return shown() == messages; }));
        rig.transceiver->stop_worker();
        ASSERT_TRUE(rig.store.open_utf8(rig.client.dir.path() + "/msg.db"));
        rig.transceiver->resume_worker();
        continue;
      }
      ++deliveries;
      const bool next = road == kLiveNext || road == kKeptNext;
      messages += next;
      const bool from_keeping = road == kKept || road == kKeptNext;
      const uint16_t status = from_keeping ? kv::kDeliveryStored : kv::kDeliveryLive;
      const uint32_t delivered_id = road == kLiveNoId ? 0 : next ? id + 1 : id;
      const std::vector<uint8_t> body = r.club ? msgtest::payload(1, 71, 4, 71, text, "2024-06-01 09:00:00", "")
                                               : msgtest::payload(0, 0, 4, kOwn, text, "2024-06-01 09:00:00", "");
      rig.deliver(msgtest::delivery(status, delivered_id, msgtest::compress(body)));
      want.push_back({from_keeping ? 25u : 1003u, delivered_id});
      kept |= from_keeping;
      // Each copy is stored (or found stored) and given its receipt before the next comes.
      ASSERT_TRUE(kvtest::eventually([&] { return receipts().size() == before + want.size(); }));
    }
    if (kept) rig.deliver(msgtest::delivery(kv::kDeliveryEnd, 0, {}));
    EXPECT_TRUE(kvtest::eventually([&] { return shown() == messages; }));
    EXPECT_TRUE(kvtest::stays([&] { return shown() == messages; }, 300)) << "each message shown once";
    const std::vector<std::pair<uint32_t, uint32_t>> all = receipts();
    const std::vector<std::pair<uint32_t, uint32_t>> got(all.begin() + before, all.end());
    EXPECT_EQ(got, want);
    size_t stored = 0;
    for (const std::string& row : msgtest::stored_rows(rig.store))
      stored += row.find("|" + text + "|") != std::string::npos;
    EXPECT_EQ(stored, messages) << "each message stored once";
    EXPECT_EQ(rig.transceiver->duplicates(), dropped + deliveries - messages) << "the dropped copy is counted";
  }
}

TEST(MsgReceive, ClubModesAndNotices) {
  Rig rig;
  ASSERT_TRUE(rig.connected());
  rig.directory.clubs.add_or_update_club(71, 1, "silent", nullptr, 1, 0);
  rig.directory.clubs.add_or_update_club(72, 1, "blocked", nullptr, 1, 0);
  rig.directory.clubs.find_club(71)->msgmode = kv::kClubModeSilent;
  rig.directory.clubs.find_club(72)->msgmode = kv::kClubModeBlocked;
  bool window_open = false;
  rig.transceiver->hooks.club_window_open = [&](uint32_t cid) { return cid == 71 && window_open; };
  struct Row {
    const char* what;
    uint16_t status;
    uint32_t cid;
    bool open;
    uint32_t reply;     // 1003 or 25
    bool stored;
    int32_t showed;     // of the stored row
    bool posted;        // 2070
  } rows[] = {
      {"silent club, live, no window: acknowledged, stored as shown", 0, 71, false, 1003, true, 1, false},
      {"silent club, live, window open: posted", 0, 71, true, 1003, true, 0, true},
      {"silent club, stored", 1, 71, false, 25, true, 1, false},
      {"blocked club, live", 0, 72, false, 1003, false, 0, false},
      {"blocked club, stored", 1, 72, false, 25, false, 0, false},
  };
  uint32_t id = 700;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    rig.window.clear();
    window_open = r.open;
    size_t before_rows = msgtest::stored_rows(rig.store).size();
    size_t before_sent = rig.sent(0).size();
    ++id;
    rig.deliver(msgtest::delivery(
        r.status, id,
        msgtest::compress(msgtest::payload(1, r.cid, 4, r.cid, "club " + std::to_string(id), "2024-02-02 00:00:00", ""))));
    auto sent = replies(rig.sent(before_sent + 1));
    ASSERT_EQ(sent.size(), before_sent + 1);
    EXPECT_EQ(sent.back(), (std::pair<uint32_t, uint32_t>{r.reply, id}));
    // The worker runs on its own thread: wait for its row (or a moment for none).
    for (int i = 0; i < 300 && msgtest::stored_rows(rig.store).size() == before_rows && r.stored; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (r.posted) {
      ASSERT_TRUE(rig.window.wait_for(kv::KVM_MESSAGE_STORED));
    }
    auto rows_now = msgtest::stored_rows(rig.store);
    ASSERT_EQ(rows_now.size(), before_rows + (r.stored ? 1 : 0));
    if (r.stored) {
      std::string want = "4|" + std::to_string(r.cid) + "|1|" + std::to_string(r.showed) + "|club";
      EXPECT_EQ(rows_now.back().substr(0, want.size()), want);
    }
    EXPECT_EQ(rig.window.of(kv::KVM_MESSAGE_STORED).size(), r.posted ? 1u : 0u);
    EXPECT_TRUE(rig.window.of(kv::KVM_MESSAGE_LIVE).empty());
  }

  // A notice: posted as 2240, then 1003 and 25 with empty texts.
  rig.window.clear();
  std::vector<uint8_t> body = msgtest::payload(4, 0, 3, kOwn, "", "", "");
  body.resize(20);
  for (uint32_t v : {3u}) {
    for (int i = 0; i < 4; ++i) body.push_back(uint8_t(v >> (8 * i)));
  }
  for (uint16_t v : {uint16_t(1), uint16_t(30), uint16_t(5), uint16_t(300), uint16_t(200)}) {
    body.push_back(uint8_t(v));
    body.push_back(uint8_t(v >> 8));
  }
  for (std::string s : {"Title", "Body 'x'", "2024-03-03 10:00:00"}) {
    body.insert(body.end(), s.begin(), s.end());
    body.push_back(0);
  }
  size_t before_sent = rig.sent(0).size();
  rig.deliver(msgtest::delivery(1, 800, msgtest::compress(body)));
  auto notices = rig.window.of(kv::KVM_NOTICE);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].notice.sender, 3u);
  EXPECT_EQ(notices[0].notice.kind, 1);
  EXPECT_EQ(notices[0].notice.seconds, 30);
  EXPECT_EQ(notices[0].notice.placement, 5u);
  EXPECT_EQ(notices[0].notice.width, 300u);
  EXPECT_EQ(notices[0].notice.height, 200u);
  EXPECT_STREQ(notices[0].notice.title, "Title");
  EXPECT_STREQ(notices[0].notice.body, "Body 'x'");
  EXPECT_STREQ(notices[0].notice.time_text, "2024-03-03 10:00:00");
  auto sent = replies(rig.sent(before_sent + 2));
  ASSERT_EQ(sent.size(), before_sent + 2);
  EXPECT_EQ(sent[before_sent], (std::pair<uint32_t, uint32_t>{1003, 800}));
  EXPECT_EQ(sent[before_sent + 1], (std::pair<uint32_t, uint32_t>{25, 800}));
}

TEST(MsgReceive, BrokenDeliveriesStoreNothing) {
  Rig rig;
  ASSERT_TRUE(rig.connected());
  std::vector<uint8_t> garbage{1, 2, 3, 4, 5, 6, 7, 8};
  auto good = msgtest::delivery(0, 901, msgtest::compress(msgtest::payload(0, 0, 4, kOwn, "x", "t", "")));
  std::vector<uint8_t> cut(good.begin(), good.begin() + 25);
  kv::store_u32(cut.data(), 25);
  struct Row {
    const char* what;
    std::vector<uint8_t> packet;
    bool acknowledged;
  } rows[] = {
      {"payload that does not decompress", msgtest::delivery(0, 902, garbage), true},
      {"declared length beyond the packet", cut, false},
      {"empty compressed part", msgtest::delivery(0, 903, {}), false},
      {"head only", std::vector<uint8_t>(good.begin(), good.begin() + 12), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    size_t before = rig.sent(0).size();
    rig.deliver(r.packet);
    if (r.acknowledged) {
      EXPECT_EQ(rig.sent(before + 1).size(), before + 1);
    }
    EXPECT_TRUE(rig.window.all().empty());
    EXPECT_TRUE(msgtest::stored_rows(rig.store).empty());
  }
  // A live message the store refuses (its table is gone) is neither acknowledged nor shown: the
  // kernel keeps it for the stored-message fetch of the next sign-in.
  ASSERT_TRUE(rig.store.db()->exec_ok("drop table immsg;"));
  size_t before_refused = rig.sent(0).size();
  rig.deliver(good);
  ASSERT_TRUE(rig.transceiver->send_message_ack(904, ""));  // a marker: everything before it was sent
  auto after = replies(rig.sent(before_refused + 1));
  ASSERT_EQ(after.size(), before_refused + 1);
  EXPECT_EQ(after.back(), (std::pair<uint32_t, uint32_t>{1003, 904}));
  EXPECT_TRUE(rig.window.all().empty());
  // With the store closed a delivery is dropped without a receipt.
  rig.store.close_tables();
  size_t before = rig.sent(0).size();
  rig.deliver(good);
  EXPECT_TRUE(kvtest::stays([&] { return rig.server.packet_count() == before + 1; }));
  EXPECT_TRUE(rig.window.all().empty());
}

TEST(MsgWorker, FileNameCheck) {
  struct Row {
    std::u16string name;
    int result;
  } rows[] = {{u"report.txt", 0}, {u".profile", 0},      {u"COMA", 0},     {u"a:b", 58},       {u"...", 46},
              {u"con.txt", -4},   {u"Com3", -9},         {u"lpt9.log", -24}, {u"clock$", -2},  {u"aux", -3},
              {u"NUL.x", -5},     {u"prn", -6},          {u"COM1", -7},    {u"LPT1", -16},     {u"a|b", '|'},
              {u"a\\b", '\\'},    {u"t\x01", 1},         {u"", -1},        {std::u16string(256, u'a'), -1},
              {std::u16string(255, u'a'), 0},           {u"\u6587\u4ef6.txt", 0}};
  for (const Row& r : rows) EXPECT_EQ(kv::check_file_name(r.name.c_str()), r.result) << r.name.size();
  EXPECT_EQ(kv::check_file_name(nullptr), -1);
}

}  // namespace
