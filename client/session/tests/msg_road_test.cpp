// Chat messages against the real kernel on loopback with a private database: clients attach as
// their sessions do after the sign-in, keep their local stores and exchange messages through their
// transceivers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "client/session/directory_messages.h"
#include "client/session/login_password.h"
#include "client/session/msg_transceiver.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/session/session_messages.h"
#include "client/session/tests/msg_test_support.h"
#include "client/session/tests/session_test_support.h"
#include "client/store/imdb.h"
#include "platform/profile.h"
#include "server/kernel/tests/road_harness.h"
#include "testkit/eventually.h"

namespace {

using msgtest::Got;


// Accounts user1 .. user24 (password "secret") and club 7 with users 1, 2, 21 and 22.
void add_accounts(roadtest::Road& road, kvtest::TestDatabase& db) {
  for (uint32_t uid : {1u, 2u, 21u, 22u, 23u, 24u}) road.add_user(uid);
  db.run("insert into t_imclub (cid,name,rootuid,level,deleted,jointype,createtime) values (7,'Chess',1,1,0,0,NOW())");
  db.run("insert into t_imclubuser (cid,uid,type) values (7,1,1),(7,2,0),(7,21,0),(7,22,0)");
}

// One signed-in client: session, protocol object, local store and transceiver.
struct Client {
  sesstest::ClientContext ctx;
  msgtest::Recorder window;
  kv::Tdbx_imdb store;
  std::unique_ptr<kv::Tfun_message_transceiver> transceiver;
  uint32_t uid = 0;

  ~Client() { stop(); }
  void stop() {
    ctx.net->close();
    // Hand what the session posted before it closed to the window, which frees the records.
    kv_test::pump_until([] { return false; }, 20);
    transceiver.reset();
  }
};

class MsgRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_DB(db_);
    road_ = std::make_unique<roadtest::Road>(db_);
    ASSERT_TRUE(road_->ready()) << "the kernel did not start";
    // The engine opens its listener on a thread of its own after the start; a session connects
    // once and reports a refused connection, so the listener must be open before the first.
    ASSERT_TRUE(kvtest::Client(road_->port()).connected()) << "the kernel does not listen";
    add_accounts(*road_, db_);
    msgtest::zlib();
  }

  // Attaches to the kernel as the session does after its sign-in, opens the store and asks for
  // the stored messages (25 with id 0).
  std::unique_ptr<Client> sign_in(uint32_t uid, const std::string& store_dir = "") {
    auto c = std::make_unique<Client>();
    c->uid = uid;
    c->ctx.set_server("127.0.0.1", road_->port());
    c->ctx.base->my_uid = uid;
    c->ctx.base->kernelport = static_cast<uint32_t>(road_->port());
    kv::set_login_password(c->ctx.base.get(), u"secret");
    c->ctx.net->set_account("user" + std::to_string(uid));
    std::string dir = store_dir.empty() ? c->ctx.dir.path() : store_dir;
    c->store.open_utf8(dir + "/msg.db");
    c->transceiver = std::make_unique<kv::Tfun_message_transceiver>(c->window.handle(), c->ctx.protocol.get(),
                                                                     &c->store);
    c->ctx.net->set_redirect();
    if (!kv_test::pump_until([&] { return c->ctx.net->state() == kv::kNetAttached; }, 3000)) {
      ADD_FAILURE() << uid << ": not attached, state " << c->ctx.net->state()
                    << (c->ctx.receiver.has(kv::KVM_CONNECT_FAILED) ? " (the connection failed)" : "");
      return nullptr;
    }
    c->ctx.protocol->send_ack(0);
    return c;
  }

  // Sends as the chat window does: stores its own copy (shown) first, then sends the stored form.
  bool send(Client& from, int32_t type, uint32_t to, const std::string& text, const std::string& time,
                   const std::vector<uint32_t>* list = nullptr) {
    kv::tag_db_message rec = msgtest::record(type, type == kv::kMsgClub ? to : 0, from.uid, to, text, time);
    if (type != kv::kMsgMultiParty && from.store.insert(&rec, kv::kPartMessages) != 1) return false;
    return from.transceiver->send_message(rec, type == 0 ? "User : " + text.substr(0, 20) : "", list);
  }

  std::string sql(const std::string& q) {
    auto v = db_.column(q);
    return v.empty() ? "?" : v[0];
  }
  // Waits (bounded) until the kernel keeps no pending row for the user.
  // True once the kernel holds exactly `count` rows for the user (bounded wait).
  bool pending_rows_are(uint32_t uid, int count) {
    for (int i = 0; i < 300; ++i) {
      if (sql("select count(*) from t_immesser where rid=" + std::to_string(uid)) == std::to_string(count)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool no_pending_rows(uint32_t uid) { return pending_rows_are(uid, 0); }

  kvtest::TestDatabase db_;
  std::unique_ptr<roadtest::Road> road_;
};

TEST_F(MsgRoad, OnlineMessageIsStoredAcknowledgedAndItsRowGone) {
  auto a = sign_in(1);
  auto b = sign_in(2);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->window.wait_for(kv::KVM_STORED_END));  // nothing stored for bob yet
  ASSERT_TRUE(send(*a, 0, b->uid, "hello bob", "2024-06-01 09:00:00"));
  ASSERT_TRUE(b->window.wait_for(kv::KVM_MESSAGE_LIVE));
  Got got = b->window.of(kv::KVM_MESSAGE_LIVE)[0];
  EXPECT_STREQ(got.record.message, "hello bob");
  EXPECT_EQ(got.record.sendid, a->uid);
  EXPECT_EQ(got.record.recvid, b->uid);
  EXPECT_EQ(msgtest::stored_rows(b->store), (std::vector<std::string>{"1|2|0|0|hello bob|2024-06-01 09:00:00|"}));
  EXPECT_TRUE(no_pending_rows(b->uid));
}

TEST_F(MsgRoad, StoredMessagesArriveInOrderOnceAfterSignIn) {
  auto a = sign_in(1);
  ASSERT_TRUE(a);
  const char* texts[] = {"one", "two", "three"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(send(*a, 0, 21, texts[i], "2024-06-01 10:00:0" + std::to_string(i)));
  }
  // The kernel stores the three before bob signs in.
  ASSERT_TRUE(pending_rows_are(21, 3));
  sesstest::TempDir store_dir;
  auto b = sign_in(21, store_dir.path());
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->window.wait_for(kv::KVM_MESSAGE_STORED, 3));
  std::vector<std::string> got;
  std::vector<intptr_t> last;
  for (const Got& g : b->window.of(kv::KVM_MESSAGE_STORED)) {
    got.push_back(g.record.message);
    last.push_back(g.lparam);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(last, (std::vector<intptr_t>{0, 0, 1}));
  EXPECT_EQ(msgtest::stored_rows(b->store).size(), 3u);
  EXPECT_TRUE(no_pending_rows(b->uid));
  // Signing in again brings nothing more.
  b->stop();
  b.reset();
  auto again = sign_in(21, store_dir.path());
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->window.wait_for(kv::KVM_STORED_END));
  EXPECT_TRUE(kvtest::stays([&] { return again->window.of(kv::KVM_MESSAGE_STORED).empty(); }));
  EXPECT_EQ(msgtest::stored_rows(again->store).size(), 3u);
}

TEST_F(MsgRoad, MultiPartyMessageReachesEach) {
  auto a = sign_in(1);
  std::vector<std::unique_ptr<Client>> to;
  to.push_back(sign_in(22));
  to.push_back(sign_in(23));
  to.push_back(sign_in(24));
  ASSERT_TRUE(a && to[0] && to[1] && to[2]);
  std::vector<uint32_t> list{22, 23, 24};
  ASSERT_TRUE(send(*a, 2, 0, "to all of you", "2024-06-01 11:00:00", &list));
  for (auto& c : to) {
    SCOPED_TRACE(c->uid);
    ASSERT_TRUE(c->window.wait_for(kv::KVM_MESSAGE_LIVE));
    Got g = c->window.of(kv::KVM_MESSAGE_LIVE)[0];
    EXPECT_EQ(g.lparam, 1);
    EXPECT_EQ(g.record.type, 0);
    EXPECT_EQ(g.record.recvid, c->uid);
    EXPECT_STREQ(g.record.message, "to all of you");
    EXPECT_TRUE(no_pending_rows(c->uid));
  }
}

TEST_F(MsgRoad, ClubMessageReachesTheMembers) {
  auto a = sign_in(1);
  auto b = sign_in(2);
  auto c = sign_in(22);
  auto outsider = sign_in(23);
  ASSERT_TRUE(a && b && c && outsider);
  ASSERT_TRUE(send(*a, 1, 7, "club news", "2024-06-01 12:00:00"));
  for (Client* m : {b.get(), c.get()}) {
    SCOPED_TRACE(m->uid);
    ASSERT_TRUE(m->window.wait_for(kv::KVM_MESSAGE_LIVE));
    Got g = m->window.of(kv::KVM_MESSAGE_LIVE)[0];
    EXPECT_EQ(g.record.type, 1);
    EXPECT_EQ(g.record.sendcid, 7u);
    EXPECT_EQ(g.record.recvid, 7u);
    EXPECT_STREQ(g.record.message, "club news");
  }
  EXPECT_TRUE(kvtest::stays([&] { return outsider->window.of(kv::KVM_MESSAGE_LIVE).empty(); }));
  EXPECT_TRUE(a->window.of(kv::KVM_MESSAGE_LIVE).empty());  // the sender is no recipient
}

TEST_F(MsgRoad, QuotesSurviveTheRoundTrip) {
  auto a = sign_in(1);
  auto b = sign_in(24);
  ASSERT_TRUE(a && b);
  struct Row {
    int32_t type;
    std::string text;
    std::string stored;
  } rows[] = {
      {0, "it's \"quoted\"", "it\x16s \x17quoted\x17"},
      {0, "x'); delete from immsg; --", "x\x16); delete from immsg; --"},
  };
  size_t n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    ASSERT_TRUE(send(*a, r.type, b->uid, r.text, "2024-06-01 13:00:0" + std::to_string(n)));
    ++n;
    ASSERT_TRUE(b->window.wait_for(kv::KVM_MESSAGE_LIVE, n));
    EXPECT_EQ(std::string(b->window.of(kv::KVM_MESSAGE_LIVE)[n - 1].record.message), r.text);
    // Both stores hold the stored form.
    EXPECT_NE(msgtest::stored_rows(a->store).back().find("|" + r.stored + "|"), std::string::npos);
    auto rows_b = msgtest::stored_rows(b->store);
    ASSERT_EQ(rows_b.size(), n);
    EXPECT_NE(rows_b.back().find("|" + r.stored + "|"), std::string::npos);
  }
  // On the wire: the kernel's copy of a message for a user who is away holds the stored form.
  ASSERT_TRUE(send(*a, 0, 23, rows[0].text, "2024-06-01 13:00:09"));
  std::string hex;
  for (int i = 0; i < 300 && hex.empty(); ++i) {
    auto v = db_.column("select hex(m.msg) from t_immess m, t_immesser r where r.mid=m.mid and r.rid=23");
    if (!v.empty()) hex = v[0];
    if (hex.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(hex.size(), 40u);
  std::vector<uint8_t> inner;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) inner.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  std::vector<uint8_t> payload = msgtest::uncompress(inner.data() + 20, inner.size() - 20);
  ASSERT_GT(payload.size(), 20u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload.data()) + 20), rows[0].stored);
}

}  // namespace
