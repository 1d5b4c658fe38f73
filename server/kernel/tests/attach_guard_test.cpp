// The attach (13) under attack and under faults, over loopback:
// - failed proofs are slowed as the login server slows failed sign-ins: per user id from an
//   address, and per address only after many failures, so that one user who mistypes behind a
//   shared address holds back nobody else, and a stranger's flood from one address keeps nobody
//   from attaching elsewhere; a held-back attach whose connection closed meanwhile attaches
//   nothing;
// - a push-out by a newer attach racing the close of the older connection leaves exactly the
//   newer session (AddressSanitizer, ThreadSanitizer);
// - a database reopen writes the presence rows of the users online again instead of emptying them;
// - nothing sent to a user reaches a connection before the reply to its attach, and a message sent
//   meanwhile is fetched from the store;
// - a second attach held back on a connection that holds a session by its turn changes nothing:
//   the session stays the connection's own, and goes with it;
// - a colleague's notice sent the moment the attach reply is read reaches the new session.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "framework/session_packets.h"
#include "road_harness.h"
#include "testkit/eventually.h"

namespace {

using roadtest::Packet;
using roadtest::Peer;
using roadtest::Road;

// Ten users attach from one address; one of them mistypes six times. The nine others attach at
// once, none held back; the mistyping user's next attach is held, and answered after its turn.
TEST(AttachGuard, OneMistypingUserDoesNotHoldBackTheOthersAtHisAddress) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  for (uint32_t uid = 11; uid <= 20; ++uid) road.add_user(uid);
  kv::Tfun_delay_runner& held = road.kernel().worker()->attach_delays();
  for (int i = 0; i < 6; ++i) {
    Peer p(road.port());
    EXPECT_EQ(p.attach(11, roadtest::digest_of("typo")).u32(16), 1u);
  }
  std::vector<std::unique_ptr<Peer>> nine;
  for (uint32_t uid = 12; uid <= 20; ++uid) {
    nine.push_back(road.online(uid));
    EXPECT_TRUE(nine.back()) << uid;
  }
  EXPECT_EQ(held.pending() + held.completed(), 0u) << "an attach of another user was held back";
  // The mistyping user: the next wrong proof is answered only after its turn, as is the right one.
  {
    Peer p(road.port());
    EXPECT_EQ(p.attach(11, roadtest::digest_of("typo")).u32(16), 1u);
    EXPECT_TRUE(kvtest::eventually([&] { return held.completed() >= 1; }));
  }
  Peer right(road.port());
  EXPECT_EQ(right.attach(11, roadtest::digest_of("secret")).u32(16), 0u);
  EXPECT_TRUE(kvtest::eventually([&] { return held.completed() >= 2; }));
  EXPECT_EQ(road.kernel().userlist()->online_count(), 10u);
}

// A stranger sends wrong proofs for a user id from one address, each on a connection of its own,
// far more than the delay thread takes from one address (the others are refused at the door).
// The user attaching from another address meanwhile is answered within the longest delay; his
// proof is checked, not held.
TEST(AttachGuard, AFloodOfWrongProofsKeepsNobodyFromAttachingElsewhere) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  road.add_user(35);
  kv::Tfun_delay_runner& held = road.kernel().worker()->attach_delays();
  const int longest = static_cast<int>(kv::Tlst_login_throttle::tag_policy{}.account.max_delay_ms);
  for (int i = 0; i < 6; ++i) {
    Peer p(road.port(), "127.0.0.2");
    EXPECT_EQ(p.attach(35, roadtest::digest_of("typo")).u32(16), 1u);
  }
  const int flood = 200;
  std::vector<std::unique_ptr<Peer>> attempts;
  for (int i = 0; i < flood; ++i) {
    attempts.push_back(std::make_unique<Peer>(road.port(), "127.0.0.2"));
    ASSERT_TRUE(attempts.back()->send(13, roadtest::attach_body(35, roadtest::digest_of("typo"))));
  }
  ASSERT_TRUE(kvtest::eventually([&] { return held.taken() + held.refused() == static_cast<uint64_t>(flood); }, 30000));
  EXPECT_GT(held.refused(), 0u) << "the delay thread took the whole flood";
  EXPECT_EQ(road.kernel().worker()->drops().count(kv::kCmdAttach, kv::kDropHeldBackFull), held.refused())
      << "every attempt refused at the door is counted among the drops";
  Peer owner(road.port(), "127.0.0.3");
  ASSERT_TRUE(owner.send(13, roadtest::attach_body(35, roadtest::digest_of("secret"))));
  Packet r = owner.read(longest);
  ASSERT_TRUE(r.ok()) << "no answer within the longest delay";
  EXPECT_EQ(r.command, 13u);
  EXPECT_EQ(r.u32(16), 0u);
}

// A colleague (60) sends a notice (33) to 61 the moment 61's client has read the reply to its
// attach; the notice reaches that session, round after round. Meanwhile a thread keeps taking the
// user table's lock for a moment at a time, so that an attach whose reply went out before its
// session was marked as answered would lose notices in that gap (a send skips an unanswered
// session).
TEST(AttachGuard, ANoticeSentOnTheAttachReplyReachesTheNewSession) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  road.add_user(60);
  road.add_user(61);
  auto a = road.online(60);
  ASSERT_TRUE(a);
  std::atomic<bool> done{false};
  std::thread contender([&] {
    while (!done.load()) {
      auto guard = road.kernel().userlist()->lock();
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
      while (std::chrono::steady_clock::now() < until) {
      }
      guard.unlock();
      std::this_thread::yield();
    }
  });
  const std::vector<uint8_t> notice = kv::write_relay_to_user({60, 61});
  const std::vector<uint8_t> body(notice.begin() + kv::kPacketHeadSize, notice.end());
  int lost = 0;
  for (int round = 0; round < 100; ++round) {
    Peer b(road.port());
    Packet reply = b.attach(61, roadtest::digest_of("secret"));
    ASSERT_EQ(reply.command, 13u);
    ASSERT_EQ(reply.u32(16), 0u);
    ASSERT_TRUE(a->send(kv::kCmdRelayToUser, body));
    Packet got;
    for (int i = 0; i < 20 && got.command != kv::kCmdRelayToUser; ++i) {
      got = b.read();
      if (!got.ok()) break;
    }
    if (got.command != kv::kCmdRelayToUser) ++lost;
  }
  done = true;
  contender.join();
  EXPECT_EQ(lost, 0) << "notices sent on the reply to the attach that never arrived, of 100";
}

// A held-back attach whose connection closed before its turn attaches nothing and sends nowhere.
TEST(AttachGuard, HeldBackAttachOfAClosedConnectionAttachesNothing) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  road.add_user(30);
  kv::Tfun_delay_runner& held = road.kernel().worker()->attach_delays();
  for (int i = 0; i < 6; ++i) {
    Peer p(road.port());
    EXPECT_EQ(p.attach(30, roadtest::digest_of("typo")).u32(16), 1u);
  }
  {
    Peer gone(road.port());
    kvtest::Bytes b;
    b.u32(30).u32(1).u16(1).text(roadtest::digest_of("secret")).u16(5).text("user30").u16(0);
    ASSERT_TRUE(gone.send(13, b.get()));
    ASSERT_TRUE(kvtest::eventually([&] { return held.pending() == 1; }));
  }
  // Connections come and go while it waits.
  while (held.completed() < 1) {
    std::vector<std::unique_ptr<kvtest::Client>> many;
    for (int i = 0; i < 20; ++i) {
      many.push_back(std::make_unique<kvtest::Client>(road.port()));
      EXPECT_EQ(many.back()->status().size(), 28u);
    }
  }
  EXPECT_EQ(road.kernel().userlist()->online_count(), 0u);
  EXPECT_EQ(road.count("select count(*) from t_imustate where uid=30 and ustate <> 4"), "0");
}

// A newer attach of the same user and kind pushes the older session out while the older
// connection closes at the same moment: afterwards the user has exactly the newer session, and
// goes offline with it.
TEST(AttachGuard, PushOutRacingTheCloseOfTheOlderSession) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  road.add_user(40);
  kv::Tlst_userlist* list = road.kernel().userlist();
  std::unique_ptr<Peer> current = road.online(40);
  ASSERT_TRUE(current);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    auto newer = std::make_unique<Peer>(road.port());
    std::thread closer([&] { current.reset(); });
    Packet r = newer->attach(40, roadtest::digest_of("secret"));
    closer.join();
    ASSERT_EQ(r.u32(16), 0u);
    current = std::move(newer);
    ASSERT_TRUE(kvtest::eventually([&] {
      size_t sessions = 0;
      list->with_user(40, [&](kv::tag_user_record* u) { sessions = u ? u->sessions.size() : 0; });
      return sessions == 1;
    }));
  }
  current.reset();
  EXPECT_TRUE(kvtest::eventually([&] { return list->online_count() == 0; }));
  EXPECT_TRUE(kvtest::eventually([&] { return road.count("select ustate from t_imustate where uid=40") == "4"; }));
}

// A session is taken up (kept however quiet, outside its address's share), so one user's sessions
// are bounded by the user whatever kinds the attaches name: past kSessionsPerUser, a newer attach
// pushes the user's oldest session out. Kinds that push out one another do so as before.
TEST(AttachGuard, OneUsersSessionsAreBoundedWhateverTheirKinds) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  road.add_user(40);
  road.add_user(41);
  kv::Tlst_userlist* list = road.kernel().userlist();
  auto sessions_of = [&](uint32_t uid) {
    size_t n = 0;
    list->with_user(uid, [&](kv::tag_user_record* u) { n = u ? u->sessions.size() : 0; });
    return n;
  };
  std::unique_ptr<Peer> other = road.online(41);
  ASSERT_TRUE(other);
  const struct {
    const char* what;
    uint16_t kind;
  } rows[] = {
      {"kind 0", 0},
      {"a kind past the known ones", 6},
      {"the largest kind", 0xFFFF},
  };
  const size_t bound = kv::kSessionsPerUser;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::unique_ptr<Peer>> peers;
    for (size_t i = 0; i < bound + 2; ++i) {
      peers.push_back(road.online(40, row.kind));
      ASSERT_TRUE(peers.back()) << i;
    }
    EXPECT_TRUE(kvtest::eventually([&] { return sessions_of(40) == bound; })) << sessions_of(40);
    // What was sent to a connection before its end (notices, the push-out) is read past.
    auto ended = [](Peer& p) {
      int reads = 0;
      while (reads++ < 100 && p.read().ok()) {
      }
      return p.closed_by_peer();
    };
    EXPECT_TRUE(ended(*peers[0])) << "the oldest session stayed";
    EXPECT_TRUE(ended(*peers[1])) << "the second oldest session stayed";
    ASSERT_TRUE(peers.back()->send(10000, {1}));
    EXPECT_EQ(peers.back()->read().command, 10000u) << "the newest session is not served";
    peers.clear();
    ASSERT_TRUE(kvtest::eventually([&] { return sessions_of(40) == 0; }));
  }
  EXPECT_EQ(sessions_of(41), 1u) << "another user's session went";
}

// The database goes away and comes back: the attach that finds it gone reopens it. The presence
// rows of the users still online are written again (state, token, address), the row of a user
// who left meanwhile goes offline; nothing is emptied.
TEST(AttachGuard, DatabaseReopenRewritesThePresenceOfTheUsersOnline) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  auto relay = std::make_unique<kvtest::Relay>(static_cast<int>(db.port()));
  const int relay_port = relay->port();
  Road road(db, "", relay_port);
  ASSERT_TRUE(road.ready());
  for (uint32_t uid : {51u, 52u, 53u}) road.add_user(uid);
  auto a = std::make_unique<Peer>(road.port());
  Packet ra = a->attach(51, roadtest::digest_of("secret"));
  ASSERT_EQ(ra.u32(16), 0u);
  auto b = road.online(52);
  ASSERT_TRUE(b);
  const std::string token_a = ra.text(20, 64);
  ASSERT_EQ(road.count("select uguid from t_imustate where uid=51"), token_a);

  relay.reset();  // the database is unreachable
  {
    Peer refused(road.port());
    EXPECT_EQ(refused.attach(53, roadtest::digest_of("secret")).u32(16), 1u);  // no proof without it
  }
  b.reset();  // leaves while the database is gone: its row cannot be written now
  ASSERT_TRUE(kvtest::eventually([&] { return road.kernel().userlist()->online_count() == 1; }));

  relay = std::make_unique<kvtest::Relay>(static_cast<int>(db.port()), relay_port);  // back
  auto c = road.online(53);
  ASSERT_TRUE(c);
  EXPECT_EQ(road.count("select uguid from t_imustate where uid=51"), token_a);
  EXPECT_EQ(road.count("select ustate from t_imustate where uid=51"), "0");
  EXPECT_EQ(road.count("select uip from t_imustate where uid=51"), "127.0.0.1");
  EXPECT_EQ(road.count("select ustate from t_imustate where uid=52"), "4");
  EXPECT_EQ(road.count("select ustate from t_imustate where uid=53"), "0");
}

// The attach of 41 waits inside its presence-row write (another connection holds the table) while
// its session is already in the table; 40 changes its presence and sends 41 a message meanwhile.
// 41's client reads the reply to its attach first, and fetches the message from the store.
TEST(AttachGuard, NothingReachesAConnectionBeforeTheReplyToItsAttach) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  road.add_user(40);
  road.add_user(41);
  auto a = road.online(40);
  ASSERT_TRUE(a);
  MYSQL* holder = mysql_init(nullptr);
  ASSERT_TRUE(mysql_real_connect(holder, db.host().c_str(), db.user().c_str(), db.pass().c_str(), db.name().c_str(),
                                 db.port(), nullptr, 0));
  ASSERT_EQ(mysql_query(holder, "LOCK TABLES t_imustate WRITE"), 0) << mysql_error(holder);
  Peer b(road.port());
  ASSERT_TRUE(b.send(13, roadtest::attach_body(41, roadtest::digest_of("secret"))));
  const bool in_table = kvtest::eventually([&] {
    bool found = false;
    road.kernel().userlist()->with_user(41, [&](kv::tag_user_record* u) { found = u && !u->sessions.empty(); });
    return found;
  });
  ASSERT_TRUE(a->send(1002, roadtest::outer_body(40, {41}, roadtest::inner_packet("while attaching"))));
  const bool stored = kvtest::eventually([&] { return road.rows("immesser") == "1"; });
  uint8_t change[kv::kStateChangeSize];
  kv::tag_state_change_fields away;
  away.uid = 40;
  away.state = 1;
  away.not_stored = 1;
  kv::write_state_change(change, away);
  ASSERT_TRUE(a->send(15, std::vector<uint8_t>(change + 12, change + sizeof change)));
  ASSERT_TRUE(a->send(11, {}));
  Packet synced;
  for (int i = 0; i < 20 && synced.command != 11; ++i) synced = a->read();
  ASSERT_EQ(mysql_query(holder, "UNLOCK TABLES"), 0);
  mysql_close(holder);
  ASSERT_TRUE(in_table) << "the attach never added its session";
  ASSERT_TRUE(stored);
  EXPECT_EQ(synced.command, 11u);

  Packet first = b.read();
  ASSERT_EQ(first.command, 13u) << "a packet of command " << first.command << " came before the attach reply";
  EXPECT_EQ(first.u32(16), 0u);
  ASSERT_TRUE(b.send(25, kvtest::Bytes().u32(41).u32(0).u16(0).get()));
  Packet got;
  for (int i = 0; i < 20 && got.command != 1002; ++i) got = b.read();
  ASSERT_EQ(got.command, 1002u);
  EXPECT_EQ(std::string(got.bytes.begin() + 20, got.bytes.end()), "while attaching");
}

// Two attaches of one user sent on one connection are both held back (the user mistyped before);
// by the second one's turn the connection holds the first one's session. The second changes
// nothing, a second session of another kind or a wrong proof alike: closing the connection takes
// the user offline, and no packet reaches the connection twice.
TEST(AttachGuard, ASecondHeldBackAttachOnAnAttachedConnectionChangesNothing) {
  struct tag_row {
    const char* what;
    uint16_t kind;
    const char* typed;
  };
  const tag_row rows[] = {{"a second kind", 2, "secret"}, {"a wrong proof", 1, "typo"}};
  for (const tag_row& row : rows) {
    SCOPED_TRACE(row.what);
    kvtest::TestDatabase db;
    KV_REQUIRE_DB(db);
    Road road(db);
    ASSERT_TRUE(road.ready());
    road.add_user(60);
    road.add_user(61);
    kv::Tlst_userlist* list = road.kernel().userlist();
    kv::Tfun_delay_runner& held = road.kernel().worker()->attach_delays();
    for (int i = 0; i < 6; ++i) {
      Peer p(road.port());
      EXPECT_EQ(p.attach(60, roadtest::digest_of("typo")).u32(16), 1u);
    }
    auto peer = std::make_unique<Peer>(road.port());
    ASSERT_TRUE(peer->send(13, roadtest::attach_body(60, roadtest::digest_of("secret"))));
    ASSERT_TRUE(kvtest::eventually([&] { return held.pending() == 1; }));
    ASSERT_TRUE(peer->send(13, roadtest::attach_body(60, roadtest::digest_of(row.typed), row.kind)));
    ASSERT_TRUE(kvtest::eventually([&] { return held.completed() == 2; }, 30000));
    Packet first = peer->read();
    ASSERT_EQ(first.command, 13u);
    ASSERT_EQ(first.u32(16), 0u);
    size_t sessions = 0;
    list->with_user(60, [&](kv::tag_user_record* u) { sessions = u ? u->sessions.size() : 0; });
    EXPECT_EQ(sessions, 1u);
    // A notice routed to user 60 reaches its connection once: once the sender's status round trip
    // is answered, the notice has been sent, and the connection's own round trip follows it.
    auto other = road.online(61);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->send(32, kvtest::Bytes().u32(92).u32(0).u32(60).u32(7).field("", 64).get()));
    ASSERT_TRUE(other->send(11, {}));
    Packet synced;
    for (int i = 0; i < 20 && synced.command != 11; ++i) synced = other->read();
    ASSERT_EQ(synced.command, 11u);
    ASSERT_TRUE(peer->send(11, {}));
    int notices = 0;
    Packet got;
    for (int i = 0; i < 20 && got.command != 11; ++i) {
      got = peer->read();
      if (got.command == 32) ++notices;
    }
    EXPECT_EQ(got.command, 11u);
    EXPECT_EQ(notices, 1);
    peer.reset();
    EXPECT_TRUE(kvtest::eventually([&] {
      bool gone = false;
      list->with_user(60, [&](kv::tag_user_record* u) { gone = u == nullptr; });
      return gone;
    })) << "user 60 stays online after its only connection closed";
  }
}

}  // namespace
