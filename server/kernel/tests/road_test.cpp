// The kernel's main road over loopback: the attach and its proof, the push-out of an older
// session, store-and-forward of messages with acknowledgements bound to their recipient, stored
// delivery, refused message packets, relays, and the user-state snapshot over a list connection.
#include <gtest/gtest.h>

#include "road_harness.h"

namespace {

using kvtest::Bytes;
using roadtest::Packet;
using roadtest::Peer;
using roadtest::Road;

// A macro and not a function, because ASSERT_TRUE returns from the function it stands in and both
// objects must live in the test's own scope. The database is declared before the kernel, so it is
// destroyed after it. Inside a loop each row gets a fresh pair.
#define ROAD_START(db, road)              \
  kvtest::TestDatabase db;                \
  KV_REQUIRE_DB(db);                      \
  Road road(db);                          \
  ASSERT_TRUE(road.ready()) << "kernel not started (libkvpump.so in " << kvtest::build_dir() << "/bin?)"

TEST(RoadAttach, ProofIsCheckedBeforeTheSessionExists) {
  ROAD_START(db, road);
  road.add_user(100, "secret");
  const struct {
    const char* name;
    uint32_t uid;
    std::string digest;
    uint32_t result;
  } rows[] = {
      {"no digest", 100, "", 1},
      {"wrong digest", 100, roadtest::digest_of("guess"), 1},
      {"digest in upper case", 100, "5EBE2294ECD0E0F08EAB7690D2A6EE69", 1},
      {"the account's own digest text as a plain password", 100, "secret", 1},
      {"unknown user", 420, roadtest::digest_of("secret"), 1},
      {"user id outside the table", 5000, roadtest::digest_of("secret"), 1},
      {"right digest", 100, roadtest::digest_of("secret"), 0},
  };
  // The peers are kept until the test ends: the session accepted in the last row must still be
  // attached when the user list is looked at after the loop.
  std::vector<std::unique_ptr<Peer>> peers;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    peers.push_back(std::make_unique<Peer>(road.port()));
    Peer& p = *peers.back();
    Packet reply = p.attach(r.uid, r.digest);
    ASSERT_EQ(reply.command, 13u);
    // 84 bytes are the 12-byte head, the size word at +12, the result at +16 and 64 bytes of token
    // text at +20.
    ASSERT_EQ(reply.bytes.size(), 84u);
    EXPECT_EQ(reply.u32(12), 84u);
    EXPECT_EQ(reply.u32(16), r.result);
    if (r.result == 1) {
      EXPECT_EQ(reply.text(20, 64), "");
      // A refusal also ends the connection, which is why each row opens a peer of its own.
      EXPECT_TRUE(p.closed_by_peer());
    } else {
      EXPECT_EQ(reply.text(20, 64).size(), 36u);  // the session token
      EXPECT_EQ(road.count("select uguid from t_imustate where uid=100"), reply.text(20, 64));
    }
  }
  // The proof is not kept as the session's name.
  road.kernel().userlist()->with_user(100, [](kv::tag_user_record* u) {
    // A failed ASSERT leaves just this lambda, which is enough to guard the lines below it from a
    // missing record or an empty session list.
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->sessions.size(), 1u);
    EXPECT_STREQ(u->sessions[0]->name, "");
  });
}

TEST(RoadAttach, SecondAttachOfTheSameKindPushesTheFirstOut) {
  const struct {
    const char* name;
    uint16_t first_kind, second_kind;
    bool pushed_out;
  } rows[] = {
      {"desktop after desktop", 1, 1, true},
      {"phone after tablet (kinds 2 to 5 share one place)", 2, 5, true},
      {"phone while the desktop is attached", 1, 3, false},
      {"other kinds are not limited", 7, 7, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ROAD_START(db, road);
    road.add_user(100);
    auto first = road.online(100, r.first_kind);
    ASSERT_TRUE(first);
    Peer second(road.port());
    // The attach is made by hand here, since the token in its reply is compared with the presence
    // row further down.
    Packet reply = second.attach(100, roadtest::digest_of("secret"), r.second_kind);
    ASSERT_EQ(reply.u32(16), 0u);
    if (r.pushed_out) {
      // The notice has to arrive before the close, so it is read first. Its 28 bytes are the head
      // and four words, the last being the user id.
      Packet notice = first->read();
      ASSERT_EQ(notice.command, 12u);
      ASSERT_EQ(notice.bytes.size(), 28u);
      EXPECT_EQ(notice.u32(12), 540u);
      EXPECT_EQ(notice.u32(16), 1u);
      EXPECT_EQ(notice.u32(20), 1u);
      EXPECT_EQ(notice.u32(24), 100u);
      EXPECT_TRUE(first->closed_by_peer());
    } else {
      // Silence can only be shown by waiting: 300 ms without a packet counts as not pushed out.
      EXPECT_FALSE(first->read(300).ok());
      // Both sessions share the token kept in the presence row.
      EXPECT_EQ(road.count("select uguid from t_imustate where uid=100"), reply.text(20, 64));
    }
    size_t sessions = 0;
    // A user without a record counts as 0 sessions, which matches neither expected value, so a
    // lost user fails the row as well.
    road.kernel().userlist()->with_user(100, [&](kv::tag_user_record* u) { sessions = u ? u->sessions.size() : 0; });
    EXPECT_EQ(sessions, r.pushed_out ? 1u : 2u);
  }
}

// Store-and-forward to online recipients and their acknowledgements.
TEST(RoadMessages, OnlineRecipientsAndAcknowledgements) {
  // The ref column counts the recipients still to acknowledge: three recipients less two
  // acknowledgements leave ref 1 and one immesser row. At zero the immess row goes too, so there
  // is no ref to compare.
  const struct {
    const char* name;
    int acks;              // recipients that acknowledge (in order)
    const char* messages;  // immess rows left
    const char* ref;       // its ref, when one is left
    const char* pending;   // immesser rows left
  } rows[] = {
      {"three acks leave no rows", 3, "0", "", "0"},
      {"two acks leave the message for the third", 2, "1", "1", "1"},
      {"no ack keeps everything", 0, "1", "3", "3"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ROAD_START(db, road);
    for (uint32_t uid : {100u, 101u, 102u, 103u}) road.add_user(uid);
    auto sender = road.online(100);
    std::vector<std::unique_ptr<Peer>> to;
    for (uint32_t uid : {101u, 102u, 103u}) to.push_back(road.online(uid));
    ASSERT_TRUE(sender && to[0] && to[1] && to[2]);
    std::vector<uint8_t> inner = roadtest::inner_packet("hello, world");
    ASSERT_TRUE(sender->send(1002, roadtest::outer_body(100, {101, 102, 103}, inner)));
    std::vector<uint32_t> ids;
    for (auto& p : to) {
      Packet got = p->read();
      ASSERT_EQ(got.command, 1002u);
      // The live copy is as long as the inner packet that was sent: 20 bytes before the text and
      // 12 of text, 32 in all. The status at +12 and the id at +14 lie in those first 20 bytes.
      ASSERT_EQ(got.bytes.size(), inner.size());
      EXPECT_EQ(got.u16(12), 0u);  // live
      EXPECT_NE(got.u32(14), 0u);
      EXPECT_EQ(std::string(got.bytes.begin() + 20, got.bytes.end()), "hello, world");
      ids.push_back(got.u32(14));
    }
    // A 1003 names nothing but an id, so the copies need ids of their own for the kernel to tell
    // whose row is acknowledged.
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_FALSE(sender->read(300).ok());  // nothing goes back to the sender
    for (int i = 0; i < r.acks; ++i) ASSERT_TRUE(to[i]->send(1003, Bytes().u32(ids[i]).text("").get()));
    // A status request on each acknowledging connection: its reply comes after the 1003 was handled.
    for (int i = 0; i < r.acks; ++i) {
      ASSERT_TRUE(to[i]->send(11, {}));
      ASSERT_EQ(to[i]->read().command, 11u);
    }
    // The replies above show that the 1003s were handled. The tables are compared only after this
    // flush, so the counts do not depend on when acknowledgements are written.
    road.flush_acks();
    EXPECT_EQ(road.rows("immess"), r.messages);
    if (*r.ref) {
      EXPECT_EQ(road.count("select ref from t_immess"), r.ref);
    }
    EXPECT_EQ(road.rows("immesser"), r.pending);
  }
}

TEST(RoadMessages, AcknowledgementsAreBoundToTheRecipient) {
  ROAD_START(db, road);
  for (uint32_t uid : {100u, 101u, 102u}) road.add_user(uid);
  auto a = road.online(100), b = road.online(101), c = road.online(102);
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(a->send(1002, roadtest::outer_body(100, {101}, roadtest::inner_packet("for b"))));
  Packet got = b->read();
  ASSERT_EQ(got.command, 1002u);
  uint32_t id = got.u32(14);
  // The order of the rows matters: they share one stored message, and the last one really
  // acknowledges it. Each earlier row must leave the count at 1, or the rows after it would prove
  // nothing.
  const struct {
    const char* name;
    Peer* from;
    uint32_t command;
    std::vector<uint8_t> body;
    const char* pending_after;
  } rows[] = {
      {"1003 of another user", c.get(), 1003, Bytes().u32(id).text("").get(), "1"},
      {"25 of another user acknowledging it", c.get(), 25, Bytes().u32(102).u32(id).u16(0).get(), "1"},
      {"25 naming another user", c.get(), 25, Bytes().u32(101).u32(id).u16(0).get(), "1"},
      {"1003 of the sender", a.get(), 1003, Bytes().u32(id).text("").get(), "1"},
      {"1003 of the recipient", b.get(), 1003, Bytes().u32(id).text("").get(), "0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(r.from->send(r.command, r.body));
    // The first body byte is the low byte of the user id, so this picks the 25 in which user 102
    // asks for his own queue. The 25 that names 101 gets no answer, and reading one would wait in
    // vain.
    if (r.command == 25 && r.body[0] == 102) {
      Packet end = r.from->read();  // its own queue is empty
      // An end of queue is the 12-byte head and the 16-bit status 2, with no id or text after it.
      EXPECT_EQ(end.bytes.size(), 14u);
      EXPECT_EQ(end.u16(12), 2u);
    }
    ASSERT_TRUE(r.from->send(11, {}));
    // The status reply must be the very next packet, which also shows that a refused
    // acknowledgement is not answered.
    ASSERT_EQ(r.from->read().command, 11u);
    road.flush_acks();
    EXPECT_EQ(road.rows("immesser"), r.pending_after);
  }
  EXPECT_EQ(road.rows("immess"), "0");
}

TEST(RoadMessages, OfflineRecipientGetsStoredMessagesOnceInOrder) {
  ROAD_START(db, road);
  road.add_user(100);
  road.add_user(101);
  auto sender = road.online(100);
  ASSERT_TRUE(sender);
  for (const char* text : {"first", "second"}) {
    ASSERT_TRUE(sender->send(1002, roadtest::outer_body(100, {101}, roadtest::inner_packet(text, 1001))));
  }
  // The reply to this status request shows that both messages were handled, so they are stored
  // before the recipient signs in.
  ASSERT_TRUE(sender->send(11, {}));
  ASSERT_EQ(sender->read().command, 11u);
  ASSERT_EQ(road.rows("immesser"), "2");

  auto recipient = road.online(101);
  ASSERT_TRUE(recipient);
  // The rows are one conversation and build on each other. A 25 both acknowledges the id it
  // carries and asks for the next message, so the count drops by one from the second row on until
  // it is 0. The sizes are 20 bytes plus the text: 25 for "first", 26 for "second".
  const struct {
    const char* name;
    bool ack_previous;
    uint32_t size;      // bytes of the answer
    uint16_t status;    // 1 stored, 2 end of queue
    const char* text;   // stored text
    const char* pending_after;
  } rows[] = {
      {"first 25 gives the older message", false, 25, 1, "first", "2"},
      {"next 25 acknowledges it and gives the newer one", true, 26, 1, "second", "1"},
      {"third 25 ends the queue", true, 14, 2, "", "0"},
      {"a 25 carrying an id on an empty queue ends it again", true, 14, 2, "", "0"},
  };
  uint32_t previous = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(recipient->send(25, Bytes().u32(101).u32(r.ack_previous ? previous : 0).u16(0).get()));
    Packet got = recipient->read();
    ASSERT_EQ(got.command, 1002u);  // a stored 1001 goes out as 1002
    ASSERT_EQ(got.bytes.size(), r.size);
    EXPECT_EQ(got.u16(12), r.status);
    if (r.status == 1) {
      EXPECT_EQ(std::string(got.bytes.begin() + 20, got.bytes.end()), r.text);
      // Set by stored messages only, so the fourth row sends the id of "second" again, after it
      // was already acknowledged.
      previous = got.u32(14);
    }
    // Compared without flush_acks, unlike the 1003 tests: the row acknowledged by a 25 must be
    // gone by the time its answer arrives.
    EXPECT_EQ(road.rows("immesser"), r.pending_after);
  }
  EXPECT_EQ(road.rows("immess"), "0");
  // Signing in again: nothing is delivered twice.
  recipient.reset();
  auto again = road.online(101);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->send(25, Bytes().u32(101).u32(0).u16(0).get()));
  Packet end = again->read();
  EXPECT_EQ(end.bytes.size(), 14u);
  EXPECT_EQ(end.u16(12), 2u);
}

// A message to a list that names one recipient twice reaches him once, under one id: told live
// while he is online, handed out once from the keeping while he is offline. The other recipient
// gets it as well, and the message counts one row a recipient.
TEST(RoadMessages, ARecipientNamedTwiceGetsTheMessageOnce) {
  const struct {
    const char* name;
    bool online;
  } rows[] = {
      {"the recipient online: told live once", true},
      {"the recipient offline: handed out once from the keeping", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ROAD_START(db, road);
    for (uint32_t uid : {100u, 101u, 102u}) road.add_user(uid);
    auto sender = road.online(100);
    auto other = road.online(102);
    // Left null in the offline row, where user 101 signs in only after the message has been
    // stored.
    std::unique_ptr<Peer> twice = r.online ? road.online(101) : nullptr;
    ASSERT_TRUE(sender && other && (!r.online || twice));
    ASSERT_TRUE(sender->send(1002, roadtest::outer_body(100, {101, 102, 101}, roadtest::inner_packet("once"))));
    ASSERT_EQ(other->read().command, 1002u);
    // The list 101, 102, 101 has three entries but two different users. A ref of 3 could not fall
    // to zero with two rows to acknowledge.
    EXPECT_EQ(road.rows("immesser"), "2");
    EXPECT_EQ(road.count("select ref from t_immess"), "2");
    if (r.online) {
      ASSERT_EQ(twice->read().command, 1002u);
      EXPECT_FALSE(twice->read(300).ok()) << "told once";
      continue;
    }
    twice = road.online(101);
    ASSERT_TRUE(twice);
    ASSERT_TRUE(twice->send(25, Bytes().u32(101).u32(0).u16(0).get()));
    Packet got = twice->read();
    ASSERT_EQ(got.command, 1002u);
    EXPECT_EQ(got.u16(12), 1u);
    EXPECT_EQ(std::string(got.bytes.begin() + 20, got.bytes.end()), "once");
    // Acknowledging the copy and asking again would bring up a second row for 101, if there were
    // one, in place of the end of the queue.
    ASSERT_TRUE(twice->send(25, Bytes().u32(101).u32(got.u32(14)).u16(0).get()));
    Packet end = twice->read();
    ASSERT_EQ(end.command, 1002u);
    EXPECT_EQ(end.u16(12), 2u) << "handed out once";
  }
}

TEST(RoadMessages, MalformedOrForeignMessagesAreRefused) {
  ROAD_START(db, road);
  road.add_user(100);
  road.add_user(101);
  auto sender = road.online(100), recipient = road.online(101);
  ASSERT_TRUE(sender && recipient);
  std::vector<uint8_t> inner = roadtest::inner_packet("x");
  std::vector<uint8_t> wrong_word = inner;
  // The inner packet starts with its own length. Here that word says 26 for a packet of 21 bytes,
  // while the length in the outer body stays right.
  kv::store_u32(wrong_word.data(), static_cast<uint32_t>(inner.size() + 5));
  std::vector<uint8_t> other_command = inner;
  // The command is the second word of the head, at +4.
  kv::store_u32(other_command.data() + 4, 14);
  // Each body breaks one rule. The cut one reads as a 16-bit 0, sender 100 and a count of 3, then
  // ends after two bytes of the first recipient.
  const struct {
    const char* name;
    std::vector<uint8_t> body;
  } rows[] = {
      {"inner length beyond the packet", roadtest::outer_body(100, {101}, inner, static_cast<int>(inner.size() + 1))},
      {"inner length word that differs", roadtest::outer_body(100, {101}, wrong_word)},
      {"inner packet of another command", roadtest::outer_body(100, {101}, other_command)},
      {"inner packet shorter than its head", roadtest::outer_body(100, {101}, std::vector<uint8_t>(inner.begin(), inner.begin() + 12))},
      {"sender that is not the session's user", roadtest::outer_body(101, {101}, inner)},
      {"body cut inside the recipients", std::vector<uint8_t>{0, 0, 100, 0, 0, 0, 3, 0, 0, 0, 101, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(sender->send(1002, r.body));
    ASSERT_TRUE(sender->send(11, {}));
    // A reply on the same connection shows that the refusal neither closed it nor sent anything
    // back, so the next row can use it again.
    ASSERT_EQ(sender->read().command, 11u);
    EXPECT_EQ(road.rows("immess"), "0");
    EXPECT_EQ(road.rows("immesser"), "0");
    EXPECT_FALSE(recipient->read(200).ok());
  }
}

TEST(RoadRelays, RelaysReachTheTargetOnlyFromItsOwnSender) {
  ROAD_START(db, road);
  road.add_user(100);
  road.add_user(101);
  auto a = road.online(100), b = road.online(101);
  // Kind 3 does not take the place of the session in b, so user 101 has two sessions and a relay
  // can be checked on each.
  auto phone = road.online(101, 3);
  ASSERT_TRUE(a && b && phone);
  // The size word covers the whole packet: a 12-byte head and three words make 24. Command 33 has
  // the sender before the target, 27 the target first, hence the swapped arguments in its row.
  auto fixed24 = [](uint32_t w16, uint32_t w20) { return Bytes().u32(24).u32(w16).u32(w20).get(); };
  const struct {
    const char* name;
    uint32_t command;
    std::vector<uint8_t> body;
    bool desktop_gets, phone_gets;
  } rows[] = {
      {"typing notice 33", 33, fixed24(100, 101), true, true},
      {"typing notice naming another sender", 33, fixed24(102, 101), false, false},
      {"nudge 27 reaches the desktop only", 27, fixed24(101, 100), true, false},
      {"offer answer 2011", 2011, Bytes().u32(32).u32(100).u32(101).u32(7).u32(1).get(), true, true},
      {"offer finished 2013 (target first)", 2013, Bytes().u32(28).u32(101).u32(100).u32(7).get(), true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(a->send(r.command, r.body));
    // An expected packet gets up to 3 seconds, while an unwanted one is waited for just 200 ms to
    // keep the test short.
    Packet d = b->read(r.desktop_gets ? 3000 : 200);
    Packet p = phone->read(r.phone_gets ? 3000 : 200);
    EXPECT_EQ(d.ok(), r.desktop_gets);
    EXPECT_EQ(p.ok(), r.phone_gets);
    if (d.ok()) {
      // Past the 12-byte head the relay must be the sent body, byte for byte.
      EXPECT_EQ(std::vector<uint8_t>(d.bytes.begin() + 12, d.bytes.end()), r.body);
    }
  }
  // 35 carries the kernel's view of the sender's address, not the one written in it.
  Bytes answer;
  // The size is 12 + 3*4 + 32 + 4 + 32 + 4 + 192 = 288. In the packet this puts the first address
  // at +24, its port at +56 and the second address at +60.
  answer.u32(288).u32(100).u32(101).field("6.6.6.6", 32).u32(4444).field("10.0.0.9", 32).u32(1).field("", 192);
  ASSERT_TRUE(a->send(35, answer.get()));
  Packet got = b->read();
  ASSERT_EQ(got.command, 35u);
  EXPECT_EQ(got.text(24, 32), "127.0.0.1");
  EXPECT_NE(got.u32(56), 4444u);
  // The second address is passed on as the sender wrote it; the kernel replaces the first address
  // and its port.
  EXPECT_EQ(got.text(60, 32), "10.0.0.9");
}

}  // namespace
