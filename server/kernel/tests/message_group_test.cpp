// Chat messages stored in groups (msgwriter.h), over loopback against the test database:
// - the messages of several senders sent at once: each sender's messages reach the recipient in
//   the order sent, each with its own row, and they were written in a few groups, not one by one;
// - nobody is told of a message before its group is committed: while the writer waits at the
//   commit, the recipient gets nothing and the row cannot be seen; right after, both;
// - a group with a row the database refuses falls back to one message at a time: the other
//   messages are stored and delivered in order, the refused row is written once the database takes
//   it, and no message is stored twice;
// - a group that loses a lock conflict (the server's deadlock error) is written again as a group,
//   and only after the last try one message at a time; each message is stored once;
// - a stored group gives each recipient the row of its own message and uid (a uid named twice two
//   rows, in order), also when the rows take more than one statement;
// - the kernel host killed while groups are being written: every message a recipient was told of
//   is in the database afterwards;
// - a message committed while its recipient fetches its stored messages reaches that session
//   once: handed out from storage, it is not told to the same session live as well; told live
//   while the fetch has taken its row but not yet read it, and acknowledged by the user's other
//   session meanwhile, it still reaches the fetching session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "kernel_harness.h"
#include "platform/log.h"
#include "platform/profile.h"
#include "road_harness.h"
#include "server/kernel/commitfigures.h"
#include "server/kernel/database.h"
#include "server/kernel/heldmessages.h"
#include "server/kernel/msgwriter.h"
#include "testkit/eventually.h"
#include "testkit/packet_bytes.h"
#include "testkit/test_database.h"

extern char** environ;

namespace {

using roadtest::Packet;
using roadtest::Peer;
using roadtest::Road;

std::string text_of(const Packet& p) {
  return p.bytes.size() > 20 ? std::string(p.bytes.begin() + 20, p.bytes.end()) : "";
}

std::vector<uint8_t> message_to(uint32_t sender, std::vector<uint32_t> to, const std::string& text) {
  return roadtest::outer_body(sender, to, roadtest::inner_packet(text));
}

TEST(MessageGroups, EachSendersOrderIsKeptAndMessagesAreWrittenTogether) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  constexpr uint32_t kRecipient = 80;
  const std::vector<uint32_t> senders = {81, 82, 83, 84};
  constexpr int kEach = 60;
  road.add_user(kRecipient);
  for (uint32_t s : senders) road.add_user(s);
  auto recipient = road.online(kRecipient);
  ASSERT_TRUE(recipient);
  std::vector<std::unique_ptr<Peer>> peers;
  for (uint32_t s : senders) {
    peers.push_back(road.online(s));
    ASSERT_TRUE(peers.back());
  }
  kv::Tfun_msgwriter& writer = road.kernel().worker()->writer();
  // The first group waits at its commit, so that the others queue up behind it meanwhile.
  writer.close_commit_gate_for_test(true);
  ASSERT_TRUE(peers[0]->send(1002, message_to(senders[0], {kRecipient}, "81:-1")));
  ASSERT_TRUE(kvtest::eventually([&] { return writer.waiting_at_commit() == 1; }));
  std::vector<std::thread> threads;
  for (size_t k = 0; k < senders.size(); ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < kEach; ++i) {
        peers[k]->send(1002,
                       message_to(senders[k], {kRecipient}, std::to_string(senders[k]) + ":" + std::to_string(i)));
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(kvtest::eventually([&] { return writer.queued() == kEach * senders.size(); }, 20000)) << writer.queued();
  writer.close_commit_gate_for_test(false);

  std::map<uint32_t, int> last;  // sender -> last number received
  std::map<uint32_t, uint32_t> last_row;
  std::set<uint32_t> rows;
  const int total = 1 + kEach * static_cast<int>(senders.size());
  for (int n = 0; n < total; ++n) {
    Packet got = recipient->read(10000);
    ASSERT_EQ(got.command, 1002u) << "after " << n << " messages";
    std::string text = text_of(got);
    uint32_t from = static_cast<uint32_t>(std::stoul(text.substr(0, text.find(':'))));
    int number = std::stoi(text.substr(text.find(':') + 1));
    uint32_t row = got.u32(14);
    EXPECT_NE(row, 0u) << text;
    EXPECT_TRUE(rows.insert(row).second) << "row " << row << " twice";
    if (last.count(from)) {
      EXPECT_EQ(number, last[from] + 1) << "out of order from " << from;
      EXPECT_GT(row, last_row[from]) << text;
    }
    last[from] = number;
    last_row[from] = row;
  }
  for (uint32_t s : senders) EXPECT_EQ(last[s], kEach - 1) << s;
  EXPECT_EQ(road.rows("immess"), std::to_string(total));
  EXPECT_EQ(road.rows("immesser"), std::to_string(total));
  EXPECT_EQ(writer.messages_grouped(), static_cast<uint64_t>(total));
  EXPECT_LE(writer.groups_written(), 3u) << "written one by one rather than in groups";
  EXPECT_EQ(writer.groups_fallen_back(), 0u);
}

TEST(MessageGroups, NobodyIsToldBeforeTheCommit) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  for (uint32_t uid : {90u, 91u, 92u}) road.add_user(uid);
  auto sender = road.online(90);
  auto online = road.online(91);
  ASSERT_TRUE(sender && online);
  kv::Tfun_msgwriter& writer = road.kernel().worker()->writer();
  writer.close_commit_gate_for_test(true);
  ASSERT_TRUE(sender->send(1002, message_to(90, {91, 92}, "held at the commit")));
  ASSERT_TRUE(kvtest::eventually([&] { return writer.waiting_at_commit() == 1; }));
  // Written but not committed: another connection sees no row, and the recipient has nothing.
  EXPECT_EQ(road.rows("immess"), "0");
  EXPECT_EQ(road.rows("immesser"), "0");
  EXPECT_FALSE(online->read(200).ok());
  writer.close_commit_gate_for_test(false);
  Packet got = online->read(10000);
  ASSERT_EQ(got.command, 1002u);
  EXPECT_EQ(text_of(got), "held at the commit");
  // By the time it is told, its row is there.
  EXPECT_EQ(road.count("select count(*) from t_immesser where rid=91 and iid=" + std::to_string(got.u32(14))), "1");
  EXPECT_EQ(road.count("select ref from t_immess"), "2");
  EXPECT_EQ(road.rows("immesser"), "2");
}

TEST(MessageGroups, ARowHandedOutFromStorageIsNotToldLiveToTheSameSession) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  for (uint32_t uid : {130u, 131u, 132u}) road.add_user(uid);
  auto sender = road.online(130);
  auto fetching = road.online(131);
  auto other = road.online(132);
  ASSERT_TRUE(sender && fetching && other);
  // The next chat packet (1002), past presence notices and the like.
  auto next_message = [](Peer& peer) {
    for (int i = 0; i < 20; ++i) {
      Packet p = peer.read(10000);
      if (!p.ok() || p.command == 1002u) return p;
    }
    return Packet{};
  };
  kv::Tfun_msgwriter& writer = road.kernel().worker()->writer();
  writer.close_telling_gate_for_test(true);
  ASSERT_TRUE(sender->send(1002, message_to(130, {131, 132}, "stored and told")));
  ASSERT_TRUE(kvtest::eventually([&] { return writer.waiting_to_tell() == 1; }));
  // Committed and not yet told: the recipient's fetch hands the row out from storage.
  ASSERT_TRUE(fetching->send(25, kvtest::Bytes().u32(131).u32(0).u16(0).get()));
  Packet stored = next_message(*fetching);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.u16(12), 1u) << "from storage";
  EXPECT_EQ(text_of(stored), "stored and told");
  writer.close_telling_gate_for_test(false);
  // The other recipient is told live; this session's copy, had it one, went out before.
  Packet live = next_message(*other);
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(live.u16(12), 0u) << "live";
  EXPECT_EQ(text_of(live), "stored and told");
  // The receipt of the stored copy ends the queue: the message does not come again.
  ASSERT_TRUE(fetching->send(25, kvtest::Bytes().u32(131).u32(stored.u32(14)).u16(0).get()));
  Packet next = next_message(*fetching);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.u16(12), 2u) << "the end of the stored messages, not the message once more: " << text_of(next);
  EXPECT_EQ(road.count("select count(*) from t_immesser where rid=131"), "0");
}

// Two sessions of one user. The first fetches its stored messages and has taken the row of a
// message from its queue when the message is told live; the second session shows it and
// acknowledges it, so the row is gone before the fetch reads it. The first session shows the
// message all the same, once, and then gets the end of its stored messages.
TEST(MessageGroups, ARowAcknowledgedByAnotherSessionWhileAFetchReadsItStillReachesTheFetchingSession) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  for (uint32_t uid : {140u, 141u}) road.add_user(uid);
  auto sender = road.online(140);
  auto desk = road.online(141, 1);
  auto phone = road.online(141, 3);
  ASSERT_TRUE(sender && desk && phone);
  kv::Tfun_worker& worker = *road.kernel().worker();
  kv::Tfun_msgwriter& writer = worker.writer();
  // Whatever ends the test, no handler is left waiting at a gate when the kernel stops.
  struct Gates {
    kv::Tfun_worker& worker;
    kv::Tfun_msgwriter& writer;
    ~Gates() {
      writer.close_telling_gate_for_test(false);
      worker.close_fetch_gate_for_test(false);
    }
  } gates{worker, writer};
  writer.close_telling_gate_for_test(true);
  ASSERT_TRUE(sender->send(1002, message_to(140, {141}, "acknowledged elsewhere")));
  ASSERT_TRUE(kvtest::eventually([&] { return writer.waiting_to_tell() == 1; }));
  // Committed and not yet told: the desk's fetch takes the row and waits before reading it.
  worker.close_fetch_gate_for_test(true);
  ASSERT_TRUE(desk->send(25, kvtest::Bytes().u32(141).u32(0).u16(0).get()));
  ASSERT_TRUE(kvtest::eventually([&] { return worker.fetches_at_gate_for_test() == 1; }));
  writer.close_telling_gate_for_test(false);
  Packet live;
  for (int i = 0; i < 20 && live.command != 1002u; ++i) {
    live = phone->read(10000);
    ASSERT_TRUE(live.ok());
  }
  EXPECT_EQ(live.u16(12), 0u) << "live";
  ASSERT_TRUE(phone->send(1003, kvtest::Bytes().u32(live.u32(14)).text("").get()));
  ASSERT_TRUE(kvtest::eventually([&] {
    road.flush_acks();
    return road.count("select count(*) from t_immesser where rid=141") == "0";
  }));
  worker.close_fetch_gate_for_test(false);
  // The desk's packets up to the end of its stored messages.
  int shown = 0;
  for (int i = 0; i < 20; ++i) {
    Packet p = desk->read(10000);
    ASSERT_TRUE(p.ok()) << "no end of the stored messages";
    if (p.command != 1002u) continue;
    if (p.u16(12) == 2u) break;
    shown += text_of(p) == "acknowledged elsewhere";
  }
  EXPECT_EQ(shown, 1) << "the desk session's copies of the message";
}

TEST(MessageGroups, AGroupWithARefusedRowFallsBackToOneMessageAtATime) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  for (uint32_t uid : {100u, 101u}) road.add_user(uid);
  auto sender = road.online(100);
  auto online = road.online(101);
  ASSERT_TRUE(sender && online);
  // The database refuses any recipient row for uid 999.
  ASSERT_TRUE(
      db.run("create trigger t_refuse before insert on t_immesser for each row begin if new.rid = 999 then "
             "signal sqlstate '45000' set message_text = 'refused'; end if; end"));
  kv::Tfun_msgwriter& writer = road.kernel().worker()->writer();
  // A first message waits at its commit while the next three queue up: they make one group.
  writer.close_commit_gate_for_test(true);
  ASSERT_TRUE(sender->send(1002, message_to(100, {101}, "zero")));
  ASSERT_TRUE(kvtest::eventually([&] { return writer.waiting_at_commit() == 1; }));
  ASSERT_TRUE(sender->send(1002, message_to(100, {101}, "one")));
  ASSERT_TRUE(sender->send(1002, message_to(100, {101, 999}, "two")));
  ASSERT_TRUE(sender->send(1002, message_to(100, {101}, "three")));
  ASSERT_TRUE(kvtest::eventually([&] { return writer.queued() == 3; }));
  ASSERT_TRUE(sender->send(11, {}));  // answered once the three are written
  writer.close_commit_gate_for_test(false);
  ASSERT_EQ(sender->read(10000).command, 11u);
  EXPECT_EQ(writer.groups_fallen_back(), 1u);
  // One at a time: "one" whole, "two" for its stored recipient. The copy of "two" for the refused
  // row is held until the database takes it, and "three" queues behind it for the store: its
  // online recipient has it at once, live and without a row.
  for (const char* text : {"zero", "one", "two"}) {
    Packet got = online->read(10000);
    ASSERT_EQ(got.command, 1002u) << text;
    EXPECT_EQ(text_of(got), text);
    EXPECT_NE(got.u32(14), 0u);
  }
  Packet got = online->read(10000);
  ASSERT_EQ(got.command, 1002u);
  EXPECT_EQ(text_of(got), "three");
  EXPECT_EQ(got.u32(14), 0u);
  EXPECT_EQ(road.kernel().worker()->held().held(), 1u);
  ASSERT_TRUE(db.run("drop trigger t_refuse"));
  ASSERT_TRUE(kvtest::eventually([&] { return road.kernel().worker()->held().held() == 0; }, 20000));
  EXPECT_FALSE(online->read(300).ok()) << "nothing told twice";
  // Each message stored once; every recipient row there ("three" had no recipient without it).
  EXPECT_EQ(road.rows("immess"), "3");
  EXPECT_EQ(road.count("select count(*) from t_immesser where rid=101"), "3");
  EXPECT_EQ(road.count("select count(*) from t_immesser where rid=999"), "1");
  EXPECT_EQ(road.count("select count(distinct msg) from t_immess"), "3");
}

TEST(MessageGroups, AGroupThatLosesALockConflictIsWrittenAgainAsAGroup) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  for (uint32_t uid : {100u, 101u}) road.add_user(uid);
  auto sender = road.online(100);
  auto online = road.online(101);
  ASSERT_TRUE(sender && online);
  // The first recipient rows meet the server's deadlock error, as when another transaction holds
  // the lock: `left` conflicts, counted in a table that a rollback does not undo.
  struct Row {
    const char* name;
    int conflicts;
    uint64_t retried, fallen_back;
  } rows[] = {
      {"one conflict", 1, 1, 0},
      {"as many conflicts as the writer tries less one", kv::Tfun_msgwriter::kGroupAttempts - 1,
       kv::Tfun_msgwriter::kGroupAttempts - 1, 0},
      {"more conflicts than tries: one message at a time", kv::Tfun_msgwriter::kGroupAttempts,
       kv::Tfun_msgwriter::kGroupAttempts - 1, 1},
  };
  ASSERT_TRUE(db.run("create table t_conflicts (n int) engine=memory"));
  ASSERT_TRUE(db.run("insert into t_conflicts values (0)"));
  ASSERT_TRUE(
      db.run("create trigger t_conflict before insert on t_immesser for each row begin if (select n from t_conflicts) "
             "> 0 then update t_conflicts set n = n - 1; signal sqlstate '40001' set message_text = 'conflict', "
             "mysql_errno = 1213; end if; end"));
  kv::Tfun_msgwriter& writer = road.kernel().worker()->writer();
  int sent = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const uint64_t retried = writer.groups_retried(), fallen_back = writer.groups_fallen_back();
    ASSERT_TRUE(db.run("update t_conflicts set n = " + std::to_string(r.conflicts)));
    ASSERT_TRUE(sender->send(1002, message_to(100, {101}, r.name)));
    ++sent;
    Packet got = online->read(10000);
    ASSERT_EQ(got.command, 1002u);
    EXPECT_EQ(text_of(got), r.name);
    EXPECT_EQ(road.count("select count(*) from t_immesser where rid=101 and iid=" + std::to_string(got.u32(14))), "1");
    EXPECT_EQ(writer.groups_retried() - retried, r.retried);
    EXPECT_EQ(writer.groups_fallen_back() - fallen_back, r.fallen_back);
    EXPECT_EQ(road.count("select n from t_conflicts"), "0");
    // Stored once, however often it was tried.
    EXPECT_EQ(road.rows("immess"), std::to_string(sent));
    EXPECT_EQ(road.rows("immesser"), std::to_string(sent));
  }
}

// The kernel host as its own process on the test database.
struct KernelHost {
  kvtest::ProgramFolder folder;
  pid_t pid = 0;
  int port = 0;
  ~KernelHost() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  bool start(kvtest::TestDatabase& db) {
    if (!folder.copy_program("korvuhost")) return false;
    for (const char* lib : {"libkvcore.so", "libkvpump.so", "libkvweb.so"}) folder.link(lib);
    int base = kvtest::free_base_port();
    int p2p = kvtest::free_base_port(true);
    folder.write_settings(kvtest::settings_text(base, p2p, db.host(), db.port(), db.user(), db.pass(), db.name()));
    std::string program = folder.path() + "/bin/korvuhost";
    char* argv[] = {program.data(), const_cast<char*>("-kvwarden"), nullptr};
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    return kvtest::eventually(
        [&] {
          port = kv::profile_get_int(folder.settings(), "base", "kernelport_run", 0);
          return port > 0;
        },
        20000);
  }
};

// A stored group gives each recipient of each message its own row: the row of that message and
// that uid, a recipient named twice two rows in the order named, and a group of more rows than one
// statement takes its rows from every statement.
TEST(MessageGroups, EachRecipientGetsTheRowOfItsMessage) {
  struct Row {
    const char* name;
    std::vector<std::vector<uint32_t>> recipients;  // of each message of the group
  };
  std::vector<uint32_t> many(6000);
  for (size_t k = 0; k < many.size(); ++k) many[k] = static_cast<uint32_t>(100000 + k);
  const Row rows[] = {
      {"one message, one recipient", {{7}}},
      {"messages of several recipients", {{7, 8, 9}, {9}, {8, 7}}},
      {"a recipient named twice", {{7, 8, 7}, {7, 7}}},
      {"rows in two statements", {many, {5}, many}},
  };
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  kv::Tfun_database ctx;
  ASSERT_TRUE(ctx.open(db.settings()));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<kv::tag_held_message> group;
    for (size_t i = 0; i < row.recipients.size(); ++i) {
      kv::tag_held_message m;
      m.sender = static_cast<uint32_t>(1 + i);
      m.ref = static_cast<uint16_t>(row.recipients[i].size());
      m.inner.assign(36, static_cast<uint8_t>(i));
      m.recipients = row.recipients[i];
      group.push_back(std::move(m));
    }
    std::vector<std::vector<uint64_t>> iids;
    std::string why;
    ASSERT_TRUE(kv::db_store_group(ctx, group, iids, why)) << why;
    ASSERT_EQ(iids.size(), group.size());
    std::map<uint64_t, std::pair<uint64_t, uint32_t>> stored;  // iid -> (mid, rid)
    uint64_t low = ~uint64_t{0}, high = 0;
    for (size_t i = 0; i < group.size(); ++i) {
      for (uint64_t iid : iids[i]) low = std::min(low, iid), high = std::max(high, iid);
    }
    std::vector<std::string> cells =
        db.column("select concat(iid, ' ', mid, ' ', rid) from immesser where iid between " + std::to_string(low) +
                  " and " + std::to_string(high));
    for (const std::string& c : cells) {
      unsigned long long iid = 0, mid = 0;
      unsigned rid = 0;
      ASSERT_EQ(3, std::sscanf(c.c_str(), "%llu %llu %u", &iid, &mid, &rid));
      stored[iid] = {mid, rid};
    }
    std::set<uint64_t> seen;
    for (size_t i = 0; i < group.size(); ++i) {
      ASSERT_EQ(iids[i].size(), group[i].recipients.size());
      uint64_t last = 0;
      for (size_t k = 0; k < iids[i].size(); ++k) {
        auto it = stored.find(iids[i][k]);
        ASSERT_NE(it, stored.end());
        EXPECT_EQ(it->second.first, group[i].mid);
        EXPECT_EQ(it->second.second, group[i].recipients[k]);
        EXPECT_TRUE(seen.insert(iids[i][k]).second);
        EXPECT_GT(iids[i][k], last);  // in the order named
        last = iids[i][k];
      }
    }
    EXPECT_EQ(seen.size(), stored.size());
  }
}

TEST(MessageGroups, KillingTheKernelHostLosesNoMessageARecipientWasToldOf) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  KernelHost host;
  ASSERT_TRUE(host.start(db)) << "korvuhost not started (is it built?)";
  // The accounts, once the kernel has made its tables.
  ASSERT_TRUE(
      kvtest::eventually([&] { return db.column("select count(*) from t_imuser") == std::vector<std::string>{"0"}; }));
  const std::vector<uint32_t> senders = {201, 202, 203}, recipients = {211, 212};
  for (uint32_t uid : {201u, 202u, 203u, 211u, 212u}) {
    std::string salt = "s" + std::to_string(uid);
    ASSERT_TRUE(db.run("insert into t_imuser (uid,account,name,password,salt) values (" + std::to_string(uid) +
                       ",'user" + std::to_string(uid) + "','User','" +
                       kv::salted_password(roadtest::digest_of("secret"), salt) + "','" + salt + "')"));
  }
  auto attach = [&](uint32_t uid) {
    auto p = std::make_unique<Peer>(host.port);
    Packet r = p->attach(uid, roadtest::digest_of("secret"));
    return r.command == 13 && r.u32(16) == 0 ? std::move(p) : nullptr;
  };
  std::vector<std::unique_ptr<Peer>> out, in;
  for (uint32_t uid : senders) {
    out.push_back(attach(uid));
    ASSERT_TRUE(out.back());
  }
  for (uint32_t uid : recipients) {
    in.push_back(attach(uid));
    ASSERT_TRUE(in.back());
  }
  // Senders send until the host is gone; the recipients note every row id they are told of.
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (size_t k = 0; k < senders.size(); ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; !stop && out[k]->send(1002, message_to(senders[k], recipients, "m" + std::to_string(i))); ++i) {
      }
    });
  }
  std::mutex lock;
  std::vector<uint32_t> told;
  std::atomic<int> readers_done{0};
  for (size_t k = 0; k < in.size(); ++k) {
    threads.emplace_back([&, k] {
      for (;;) {
        Packet got = in[k]->read(3000);
        if (got.command != 1002u) break;
        std::lock_guard<std::mutex> guard(lock);
        told.push_back(got.u32(14));
      }
      ++readers_done;
    });
  }
  // Killed while messages flow (a group is being written nearly all the time).
  ASSERT_TRUE(kvtest::eventually(
      [&] {
        std::lock_guard<std::mutex> guard(lock);
        return told.size() >= 2000;
      },
      60000));
  ASSERT_EQ(kill(host.pid, SIGKILL), 0);
  waitpid(host.pid, nullptr, 0);
  host.pid = 0;
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_EQ(readers_done.load(), 2);

  std::set<std::string> stored;
  for (const std::string& iid : db.column("select iid from t_immesser")) stored.insert(iid);
  size_t missing = 0;
  for (uint32_t iid : told) {
    if (iid == 0 || !stored.count(std::to_string(iid))) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of " << told.size() << " told";
  EXPECT_GE(stored.size(), told.size());
}

// A group whose commit goes in while its answer is lost with the database: nobody can tell whether
// it is stored, so it is looked for once the database is back, never written again as new. The
// relay between the kernel and the database lets the first commit through and cuts at the second.
TEST(MessageGroups, AGroupWhoseCommitAnswerIsLostIsStoredOnce) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  auto cutter = std::make_unique<kvtest::CommitCutRelay>(static_cast<int>(db.port()));
  const int db_port = cutter->port();
  Road road(db, "", db_port);
  ASSERT_TRUE(road.ready());
  for (uint32_t uid : {100u, 101u, 102u}) road.add_user(uid);
  auto sender = road.online(100);
  auto online = road.online(101);  // 102 stays offline
  ASSERT_TRUE(sender && online);
  kv::Tfun_msgwriter& writer = road.kernel().worker()->writer();
  kv::Tfun_heldmessages& held = road.kernel().worker()->held();
  constexpr int kMessages = 10;
  // "m0" waits at its commit while the others queue: they make the second group.
  writer.close_commit_gate_for_test(true);
  ASSERT_TRUE(sender->send(1002, message_to(100, {101, 102}, "m0")));
  ASSERT_TRUE(kvtest::eventually([&] { return writer.waiting_at_commit() == 1; }));
  for (int i = 1; i < kMessages; ++i)
    ASSERT_TRUE(sender->send(1002, message_to(100, {101, 102}, "m" + std::to_string(i))));
  ASSERT_TRUE(kvtest::eventually([&] { return writer.queued() == kMessages - 1; }));
  cutter->arm(1);
  writer.close_commit_gate_for_test(false);
  ASSERT_TRUE(kvtest::eventually([&] { return cutter->tripped(); }, 20000));
  ASSERT_TRUE(kvtest::eventually([&] { return held.held() > 0; }, 20000)) << "the group is not held";
  EXPECT_EQ(road.rows("immess"), std::to_string(kMessages)) << "the cut commit went in";
  // The database comes back where it was.
  auto relay = std::make_unique<kvtest::Relay>(static_cast<int>(db.port()), db_port);
  ASSERT_TRUE(kvtest::eventually([&] { return held.held() == 0; }, 20000)) << held.held() << " still held";
  std::set<uint32_t> rows;
  for (int i = 0; i < kMessages; ++i) {
    Packet got = online->read(10000);
    ASSERT_EQ(got.command, 1002u) << i;
    EXPECT_EQ(text_of(got), "m" + std::to_string(i)) << "in the order sent";
    EXPECT_NE(got.u32(14), 0u) << "told with its row";
    EXPECT_TRUE(rows.insert(got.u32(14)).second);
  }
  EXPECT_FALSE(online->read(300).ok()) << "nothing told twice";
  EXPECT_EQ(road.rows("immess"), std::to_string(kMessages)) << "a message stored twice";
  EXPECT_EQ(road.count("select count(distinct msg) from t_immess"), std::to_string(kMessages));
  EXPECT_EQ(road.count("select count(*) from t_immesser where rid=102"), std::to_string(kMessages));
  EXPECT_EQ(road.count("select count(*) from t_immesser where rid=101"), std::to_string(kMessages));
  EXPECT_EQ(held.lost(), 0u);
}

// A second's outage at a rate several times what one message a commit writes: the held messages
// are written in groups while the senders go on sending, so the hold empties while they still
// send, and every message is stored once for its offline recipients.
TEST(MessageGroups, TheHoldEmptiesAfterAnOutageWhileMessagesKeepComing) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  auto relay = std::make_unique<kvtest::Relay>(static_cast<int>(db.port()));
  const int relay_port = relay->port();
  Road road(db, "", relay_port);
  ASSERT_TRUE(road.ready());
  const std::vector<uint32_t> senders = {110, 111, 112, 113};
  for (uint32_t uid : {110u, 111u, 112u, 113u, 120u, 121u}) road.add_user(uid);
  std::vector<std::unique_ptr<Peer>> peers;
  for (uint32_t s : senders) {
    peers.push_back(road.online(s));
    ASSERT_TRUE(peers.back());
  }
  kv::Tfun_heldmessages& held = road.kernel().worker()->held();
  // Each sender sends to the offline 120 and 121, about 250 messages a second each.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  for (size_t k = 0; k < senders.size(); ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; !stop; ++i) {
        if (!peers[k]->send(1002,
                            message_to(senders[k], {120, 121}, std::to_string(senders[k]) + ":" + std::to_string(i))))
          break;
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(4));  // the sending rate
      }
    });
  }
  ASSERT_TRUE(kvtest::eventually([&] { return sent.load() >= 200; }));
  relay.reset();  // the database goes away while they send
  const bool backlog = kvtest::eventually([&] { return held.held() >= 300; }, 20000);
  relay = std::make_unique<kvtest::Relay>(static_cast<int>(db.port()), relay_port);  // back
  const int when_back = sent.load();
  const bool emptied = kvtest::eventually([&] { return held.held() == 0; }, 10000);
  const int when_empty = sent.load();
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(backlog) << held.held() << " held during the outage";
  EXPECT_TRUE(emptied) << held.held() << " still held while " << (when_empty - when_back) << " more messages came";
  // Everything sent is written (what came last included), each message once.
  ASSERT_TRUE(kvtest::eventually(
      [&] {
        return road.kernel().worker()->writer().flush() && held.held() == 0 &&
               road.rows("immess") == std::to_string(sent);
      },
      30000))
      << road.rows("immess") << " of " << sent.load() << " stored, " << held.held() << " held";
  EXPECT_EQ(road.count("select count(distinct msg) from t_immess"), std::to_string(sent));
  EXPECT_EQ(road.rows("immesser"), std::to_string(2 * sent));
  EXPECT_EQ(held.lost(), 0u);
}

// One kernel per installation: a second kernel host started on the folder of a running one ends at
// once with exit code 1 and says why; the first one goes on serving, its journal its own.
TEST(MessageGroups, ASecondKernelOnOneInstallationDoesNotStart) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  KernelHost host;
  ASSERT_TRUE(host.start(db)) << "korvuhost not started (is it built?)";
  const std::string program = host.folder.path() + "/bin/korvuhost";
  const std::string errors = host.folder.path() + "/second.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-kvwarden"), nullptr};
  pid_t second = 0;
  ASSERT_EQ(posix_spawn(&second, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  const bool ended = kvtest::eventually([&] { return waitpid(second, &status, WNOHANG) == second; }, 20000);
  if (!ended) {
    kill(second, SIGKILL);
    waitpid(second, nullptr, 0);
  }
  ASSERT_TRUE(ended) << "the second kernel runs on the first one's installation";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string said;
  ASSERT_TRUE(kv::read_file(errors, said));
  EXPECT_NE(said.find("another kernel runs on the installation"), std::string::npos) << said;
  // The first one still serves.
  auto monitor = std::make_unique<Peer>(host.port);
  ASSERT_TRUE(monitor->send(11, {}));
  EXPECT_EQ(monitor->read().command, 11u);
}

// The groups' summary comes once per period, each over the groups of its own period. The lanes
// read their tick before they take the figures' lock, so a lane may bring a tick earlier than the
// one that ended the period: its group counts in the period begun, which goes on.
TEST(MessageGroups, TheCommitSummaryComesOncePerPeriod) {
  struct Row {
    const char* what;
    std::vector<uint64_t> ticks;         // one group a tick, in the order the lanes take the lock
    std::vector<std::string> summaries;  // the start of each summary line, in order
  } rows[] = {
      {"groups within a period", {1000, 5000, 10999}, {}},
      {"the group past a period ends it", {1000, 5000, 11000, 12000}, {"messages: 3 groups in 10.0 s"}},
      {"a lane that read its tick before the period ended",
       {1000, 11000, 10999, 10998, 21000},
       {"messages: 2 groups in 10.0 s", "messages: 3 groups in 10.0 s"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> lines;
    kv::DebugSink before = kv::set_debug_sink([&](std::string_view line) {
      if (line.find("messages: ") != std::string_view::npos && line.find(" groups in ") != std::string_view::npos)
        lines.emplace_back(line);
    });
    {
      kv::CommitFigures figures;
      for (uint64_t tick : row.ticks) figures.group(1, 0, 100, 100, tick);
    }
    kv::set_debug_sink(before);
    ASSERT_EQ(lines.size(), row.summaries.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(row.summaries[i], 0), 0u) << lines[i];
  }
}

}  // namespace
