// Profiles over loopback, one exchange per row in the order they happen on one kernel: name and
// signature (16), password change with the old proof (17), extended profile read and write (19,
// 21), remarks (24), photo checksums and files (28, 30, 36) and the new-account notice (1013)
// of the login server. Each row says what the sender gets back, what the other user and the
// login server are told, and what the database holds afterwards; a client naming another user
// gets nothing done. Texts with quotes and backslashes are stored unchanged.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/account_packets.h"
#include "framework/password.h"
#include "framework/profile_packets.h"
#include "framework/satellite_packets.h"
#include "platform/paths.h"
#include "road_harness.h"

namespace {

using kvtest::Bytes;
using roadtest::Packet;
using roadtest::Peer;
using roadtest::Road;

// The values index the peers array in the test, which is filled as anna, ben, gate, so the order
// here and there must stay the same.
enum Who { kAnna = 0, kBen = 1, kGate = 2 };  // users 100 and 101, and the login server

// One row of the exchange table, filled by position, so the field order is part of every row. Rows
// are not independent: each one starts from the database and sessions the earlier rows left, for
// example the profile row at version 1 that a later row raises to 2. Adding, moving or removing a
// row can change what later rows must expect.
struct Step {
  const char* name;
  Who from;
  uint32_t command;
  std::vector<uint8_t> body;
  // With 0 the loop reads no reply at all; the sync that follows then has to show that nothing
  // came.
  uint32_t reply;                            // the command the sender gets back; 0 none
  // A row writes {} for no check, which gives an empty function; the loop tests for that before
  // calling it.
  std::function<void(const Packet&)> check;  // of the reply; empty: none
  // The 0 works as an expected command because a Packet that never arrived keeps its default
  // command 0, so one comparison covers both a notice and silence.
  uint32_t other_gets;                       // what the other user gets (anna for the login server); 0 none
  // Looked at only for steps sent by a user; on a step of the login server this field has no
  // effect.
  bool gate_told;                            // the login server gets the 4003 of a changed user
  // Run through Road::count, which gives the first value as text, or "?" when no row matched. A
  // missing row therefore can't pass for an expected "" or "0".
  std::string sql;                           // a value read back afterwards ("" none)
  std::string expect;
};

// Reads packets until the reply to a status request, so that everything the connection was
// sent before it is known; returns the first packet that came before the reply (or !ok()).
Packet first_before_sync(Peer& p) {
  // Stays empty, and so !ok(), when the reply to 11 is the first thing that arrives, which is how
  // callers recognise silence.
  Packet first;
  if (!p.send(11, {})) return first;
  // Bounds the wait: at most eight packets are read, and a read that times out ends the loop early
  // with whatever was kept so far.
  for (int i = 0; i < 8; ++i) {
    Packet got = p.read();
    if (!got.ok() || got.command == 11) return first;
    // Only the first packet is kept, but later ones are still taken off the connection, so they
    // can't be mistaken for the result of the next step.
    if (!first.ok()) first = got;
  }
  return first;
}

// The body of a whole packet (what a peer sends after the head).
std::vector<uint8_t> body_of(const uint8_t* packet, size_t length) {
  // Peer::send takes the command and the body separately, so the head the writer made has to come
  // off. The length must be at least kPacketHeadSize, or the range would run backwards.
  return std::vector<uint8_t>(packet + kv::kPacketHeadSize, packet + length);
}
std::vector<uint8_t> body_of(const std::vector<uint8_t>& packet) { return body_of(packet.data(), packet.size()); }

// Bodies of the commands, written by the packets' own writers.
std::vector<uint8_t> name_show(uint32_t uid, const std::string& name, const std::string& show, uint16_t status) {
  uint8_t p[kv::kNameChangeSize];
  // The last field is the result. A request carries 0 there, and the reply to an accepted change
  // is expected to carry 1.
  kv::write_name_change(p, {uid, name, show, status, 0});
  return body_of(p, sizeof p);
}
// Both proofs are md5 hex digests of the typed text, not the text itself. The table holds
// salted_password(digest, salt), so for user 100 the rows compare with the digest salted by
// "s100".
std::vector<uint8_t> password(uint32_t uid, const std::string& old_digest, const std::string& new_digest) {
  uint8_t p[kv::kPasswordChangeSize];
  kv::write_password_change(p, {uid, old_digest, new_digest});
  return body_of(p, sizeof p);
}
// The echo comes back in the reply. The version is the one the asker already has: with version 1
// stored, asking with 0 returns the row and asking with 1 gets nothing; once 2 is stored, asking
// with 1 returns the row again.
std::vector<uint8_t> profile_read(uint32_t echo, uint32_t uid, uint32_t version) {
  uint8_t p[kv::kProfileQueryPacketSize];
  kv::write_profile_query(p, {echo, uid, version});
  return body_of(p, sizeof p);
}
kv::tag_profile_texts profile_texts(const std::vector<std::string>& texts, uint32_t age) {
  kv::tag_profile_texts t;
  t.age = age;
  // Stops at the shorter of the two lists: surplus texts are ignored, and fields without a text
  // stay as the struct initialises them.
  for (size_t i = 0; i < kv::kProfileTextCount && i < texts.size(); ++i) t.texts[i] = texts[i];
  return t;
}
// A null pointer leaves that part out of the packet and clears its flag, so one builder serves
// rows with the basic part, the extended part or both. The age is used only together with the
// extended texts.
std::vector<uint8_t> profile_write(uint32_t uid, const std::vector<std::string>* basic, uint32_t sex,
                                   const std::vector<std::string>* extended, uint32_t age) {
  kv::tag_profile_save_fields f;
  f.uid = uid;
  f.has_basic = basic != nullptr;
  f.sex = sex;
  for (size_t i = 0; basic && i < kv::kProfileBasicTextCount && i < basic->size(); ++i) f.basic[i] = (*basic)[i];
  f.has_extended = extended != nullptr;
  if (extended) f.extended = profile_texts(*extended, age);
  return body_of(kv::write_profile_save(f, 8192));
}
// An empty text is a request to remove the remark, not to store an empty one. The owner must be
// the sender itself, or the kernel drops the packet.
std::vector<uint8_t> remark(uint32_t owner, uint32_t uid, const std::string& text) {
  uint8_t p[kv::kRemarkSize];
  kv::write_remark(p, {owner, uid, text});
  return body_of(p, sizeof p);
}
// Commands 28 and 30 share this layout, so the caller names the command: 28 stores the sender's
// own checksum, while 30 asks how the given checksum compares with the stored one of uid.
std::vector<uint8_t> photo(uint32_t command, uint32_t uid, const std::string& crc) {
  uint8_t p[kv::kPhotoCrcSize];
  kv::write_photo_crc(p, command, {uid, crc});
  return body_of(p, sizeof p);
}
// Account and name are derived from the uid, so 105 gives "user105" and "New 105". The account
// needs no row in the user table, as the row using it only checks that the notice is passed on.
std::vector<uint8_t> new_account(uint32_t did, uint32_t uid) {
  uint8_t p[kv::kNewAccountSize];
  kv::write_new_account(p, {did, uid, "user" + std::to_string(uid), "New " + std::to_string(uid), 1});
  return body_of(p, sizeof p);
}
std::vector<uint8_t> photo_files(const std::vector<uint32_t>& uids) {
  return body_of(kv::write_uid_list(kv::kCmdPhotoFiles, uids));
}
// A body cut `bytes` short of its end.
std::vector<uint8_t> cut(std::vector<uint8_t> body, size_t bytes) {
  // The cut must not exceed the body, since the unsigned subtraction would wrap. For the remark
  // "short one", cutting kRemarkSize - kRemarkLeast - 4 leaves a packet of kRemarkLeast + 4 bytes,
  // and the row expects the five characters "short" to be stored.
  body.resize(body.size() - bytes);
  return body;
}

// Checks of the replies, through the packets' own readers.
constexpr uint32_t kAny = 0xFFFFFFFFu;
// The checks capture by value because the table outlives the arguments they are made from. An
// ASSERT inside one leaves only that check, not the test, so the loop goes on to the notices and
// the database.
std::function<void(const Packet&)> two_words(uint32_t first, uint32_t second) {
  return [=](const Packet& got) {
    EXPECT_EQ(got.bytes.size(), kv::kTwoWordsSize);
    kv::tag_two_words_fields f;
    ASSERT_TRUE(kv::read_two_words(got.bytes.data(), got.bytes.size(), f));
    EXPECT_EQ(f.second, second);
    // kAny leaves the first word unchecked and skips the comparison of the whole packet; the size
    // and the second word have been checked by then.
    if (first == kAny) return;
    uint8_t want[kv::kTwoWordsSize];
    // The expected packet is built with the command that was received, so this proves nothing
    // about the command; the loop has already compared it with the row's reply.
    kv::write_two_words(want, got.command, first, second);
    EXPECT_EQ(got.bytes, std::vector<uint8_t>(want, want + sizeof want));
  };
}
// An empty name means the name in the reply is not compared, as in the row that sends no name and
// keeps the stored one.
std::function<void(const Packet&)> name_reply(uint32_t uid, const std::string& name, uint16_t status, uint32_t result) {
  return [=](const Packet& got) {
    EXPECT_EQ(got.bytes.size(), kv::kNameChangeSize);
    kv::tag_name_change_fields f;
    ASSERT_TRUE(kv::read_name_change(got.bytes.data(), got.bytes.size(), f));
    EXPECT_EQ(f.uid, uid);
    if (!name.empty()) {
      EXPECT_EQ(f.name, name);
    }
    EXPECT_EQ(f.status, status);
    EXPECT_EQ(f.result, result);
  };
}
std::function<void(const Packet&)> profile_reply(uint32_t echo, uint32_t uid, uint32_t asked, uint32_t version,
                                                 const kv::tag_profile_texts& texts) {
  return [=](const Packet& got) {
    kv::tag_profile_reply_fields f;
    ASSERT_TRUE(kv::read_profile_reply(got.bytes.data(), got.bytes.size(), f));
    EXPECT_EQ(f.echo, echo);
    EXPECT_EQ(f.uid, uid);
    EXPECT_EQ(f.asked_version, asked);
    EXPECT_EQ(f.version, version);
    EXPECT_EQ(f.profile.age, texts.age);
    // Every text is compared, empty ones too. After the second save this shows that the blanks of
    // ext2 replaced the earlier "fax", "prov" and the others rather than leaving them in place.
    for (size_t i = 0; i < kv::kProfileTextCount; ++i) EXPECT_EQ(f.profile.texts[i], texts.texts[i]) << i;
  };
}
std::function<void(const Packet&)> uid_list(const std::vector<uint32_t>& uids) {
  return [=](const Packet& got) {
    // 12 bytes of head, 2 of count and 4 for each uid: the answer {101, 100} is 22 bytes. The list
    // is then compared in order, so a sorted answer would fail.
    EXPECT_EQ(got.bytes.size(), 14u + 4 * uids.size());
    std::vector<uint32_t> listed;
    ASSERT_TRUE(kv::read_uid_list(got.bytes.data(), got.bytes.size(), listed));
    EXPECT_EQ(listed, uids);
  };
}
// Rows that send 11 change nothing; they are there to run a second query on what the row before
// them stored, since a row holds just one.
std::function<void(const Packet&)> status_reply() {
  return [](const Packet& got) { EXPECT_EQ(got.bytes.size(), kv::kStatusReplySize); };
}

TEST(RoadProfiles, ExchangesInOrder) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready()) << "kernel not started (libkvpump.so in " << kvtest::build_dir() << "/bin?)";
  road.add_user(100, "secret");
  road.add_user(101, "secret");
  // Ben has a photo file; user 102 has none.
  ASSERT_TRUE(kv::write_file_atomic(road.folder() + "/data/photo/101", "picture"));

  // This connection never attaches as a user. The 6501 exchange has to be answered before the rows
  // run, because they count on it being treated as the login server, both to receive 4003 and to
  // have its 1013 passed on.
  Peer gate(road.port());
  ASSERT_TRUE(gate.send(6501, Bytes().u32(24).u32(1).u16(0).u16(0).u32(0).get()));
  ASSERT_EQ(gate.read().command, 6501u);
  std::unique_ptr<Peer> anna = road.online(100), ben = road.online(101);
  ASSERT_TRUE(anna && ben);
  Peer* peers[3] = {anna.get(), ben.get(), &gate};
  // Without this a leftover notice would be taken for the first step's extra packet or notice.
  for (Peer* p : peers) first_before_sync(*p);  // presence notices of the attaches

  // Holds both kinds of quote and a backslash, the characters that would end or alter an SQL
  // string if they went into a statement unescaped.
  const std::string quoted = "O'Brien \"Bob\" \\ x";
  // Ends in a backslash, which would escape the closing quote of a MySQL string, and carries a
  // whole statement after a quote, so anything but proper escaping shows in the value read back.
  const std::string sig = "it's a \"test\"; drop table t_imuser; -- \\";
  // The first text is the name and the second the signature; the rows read both back from
  // t_imuser.
  const std::vector<std::string> basic = {"Anna 'A' \"N\"", "hi \\ there", "t3", "t4", "t5"};
  // The last text, index 9, is the one stored in the column `others`, which the rows read back.
  const std::vector<std::string> ext = {"555", "dev", "fax", "a@b.c", "138", "1990-01-01", "prov", "city", "https://x", "it's \"others\" \\"};
  const std::vector<std::string> ext2 = {"556", "ops", "", "", "", "", "", "", "", "second 'version'"};
  const std::string digest_secret = roadtest::digest_of("secret"), digest_new = roadtest::digest_of("new one");
  const std::string sql_name = "select name from t_imuser where uid=";

  // The steps keep their fields together, as many to a line as fit.
  // clang-format off
  const Step steps[] = {
      // 16
      {"16 stores name and signature with quotes unchanged and tells the others and the login server", kAnna, 16,
       name_show(100, quoted, sig, 77), 16, name_reply(100, quoted, 77, 1), 16, true, sql_name + "100", quoted},
      {"16 stored the signature as sent", kAnna, 11, {}, 11, status_reply(), 0, false,
       "select `show` from t_imuser where uid=100", sig},
      {"16 with an empty name keeps the name", kAnna, 16, name_show(100, "", "only the signature", 1), 16,
       name_reply(100, "", 1, 1), 16, true, sql_name + "100", quoted},
      {"16 naming another user is dropped", kAnna, 16, name_show(101, "Mallory", "x", 0), 0, {}, 0, false,
       sql_name + "101", "User 101"},
      // 17
      {"17 with a wrong old password answers 1", kAnna, 17, password(100, roadtest::digest_of("guess"), digest_new), 17,
       two_words(100, 1), 0, false, "select password from t_imuser where uid=100",
       kv::salted_password(digest_secret, "s100")},
      {"17 with a new password that is not a digest answers 1 and keeps the password", kAnna, 17,
       password(100, digest_secret, "not a digest"), 17, two_words(kAny, 1), 0, false,
       "select password from t_imuser where uid=100", kv::salted_password(digest_secret, "s100")},
      {"17 with the old proof, ending after the new digest's terminator, changes the password and keeps the salt",
       kAnna, 17, cut(password(100, digest_secret, digest_new), kv::kPasswordChangeSize - kv::kPasswordChangeLeast - 32),
       17, two_words(kAny, 0), 0, false,
       "select concat(password, ' ', salt) from t_imuser where uid=100", kv::salted_password(digest_new, "s100") + " s100"},
      {"17 again with the old password that is no longer valid answers 1", kAnna, 17,
       password(100, digest_secret, roadtest::digest_of("third")), 17, two_words(kAny, 1), 0, false,
       "select password from t_imuser where uid=100", kv::salted_password(digest_new, "s100")},
      {"17 naming another user is dropped", kAnna, 17, password(101, digest_secret, digest_new), 0, {}, 0, false,
       "select password from t_imuser where uid=101", kv::salted_password(digest_secret, "s101")},
      // 19 and 21
      {"19 of a user without a profile row sends nothing", kBen, 19, profile_read(9, 100, 0), 0, {}, 0, false, "", ""},
      {"21 with only the extended part makes the row with version 1", kAnna, 21, profile_write(100, nullptr, 0, &ext, 33),
       22, two_words(100, 1), 0, false, "select concat(age, ' ', extver) from t_imexte where uid=100", "33 1"},
      {"21 stored the texts as sent", kAnna, 11, {}, 11, status_reply(), 0, false,
       "select others from t_imexte where uid=100", ext[9]},
      {"19 with version 0 returns the row", kBen, 19, profile_read(9, 100, 0), 20,
       profile_reply(9, 100, 0, 1, profile_texts(ext, 33)), 0, false, "", ""},
      {"19 with the stored version sends nothing", kBen, 19, profile_read(9, 100, 1), 0, {}, 0, false, "", ""},
      {"21 with the basic part stores name, signature and sex and tells the others", kAnna, 21,
       profile_write(100, &basic, 1, nullptr, 0), 22, two_words(kAny, 1), 23, true,
       "select concat(name, '|', `show`, '|', sex) from t_imuser where uid=100", basic[0] + "|" + basic[1] + "|1"},
      {"21 with both parts raises the version; a sex other than 1 stores 0", kAnna, 21,
       profile_write(100, &basic, 7, &ext2, 34), 22, two_words(kAny, 1), 23, true,
       "select concat(extver, '|', others, '|', (select sex from t_imuser where uid=100)) from t_imexte where uid=100",
       "2|" + ext2[9] + "|0"},
      {"19 with the old version returns the new row", kBen, 19, profile_read(5, 100, 1), 20,
       profile_reply(5, 100, 1, 2, profile_texts(ext2, 34)), 0, false, "", ""},
      {"21 naming another user is dropped", kAnna, 21, profile_write(101, nullptr, 0, &ext, 1), 0, {}, 0, false,
       "select count(*) from t_imexte where uid=101", "0"},
      {"21 cut inside its variable part is dropped", kAnna, 21, cut(profile_write(100, &basic, 1, nullptr, 0), 4), 0, {},
       0, false, sql_name + "100", basic[0]},
      {"21 with a variable part beyond the packet is dropped", kAnna, 21,
       Bytes().u32(400).u32(100).u32(0).u32(1).get(), 0, {}, 0, false, "select extver from t_imexte where uid=100", "2"},
      // 24
      {"24 stores a remark with quotes unchanged", kAnna, 24, remark(100, 101, quoted), 0, {}, 0, false,
       "select remark from t_imremark where ouid=100 and uid=101", quoted},
      {"24 replaces the remark", kAnna, 24, remark(100, 101, "colleague"), 0, {}, 0, false,
       "select group_concat(remark) from t_imremark where ouid=100", "colleague"},
      {"24 naming another owner is dropped", kAnna, 24, remark(101, 100, "not mine"), 0, {}, 0, false,
       "select count(*) from t_imremark where ouid=101", "0"},
      {"24 with an empty text removes the remark", kAnna, 24, remark(100, 101, ""), 0, {}, 0, false,
       "select count(*) from t_imremark", "0"},
      {"24 with an empty text and no remark does nothing", kAnna, 24, remark(100, 101, ""), 0, {}, 0, false,
       "select count(*) from t_imremark", "0"},
      {"24 ending inside its remark field stores what it carries", kAnna, 24, cut(remark(100, 101, "short one"), kv::kRemarkSize - kv::kRemarkLeast - 4),
       0, {}, 0, false, "select remark from t_imremark where ouid=100 and uid=101", "short"},
      {"24 with an empty text removes the remark again", kAnna, 24, remark(100, 101, ""), 0, {}, 0, false,
       "select count(*) from t_imremark", "0"},
      // 28, 30, 36
      {"30 for a user without a photo answers 3", kBen, 30, photo(30, 100, ""), 31, two_words(100, 3), 0, false, "", ""},
      {"28 stores the own checksum and tells the others", kAnna, 28, photo(28, 100, "12345"), 0, {}, 29, false,
       "select photocrc from t_imuser where uid=100", "12345"},
      {"28 naming another user is dropped", kAnna, 28, photo(28, 101, "666"), 0, {}, 0, false,
       "select ifnull(photocrc, '') from t_imuser where uid=101", ""},
      {"30 with the current checksum answers 2", kBen, 30, photo(30, 100, "12345"), 31, two_words(100, 2), 0, false, "",
       ""},
      {"30 with an older checksum answers 1", kBen, 30, photo(30, 100, "999"), 31, two_words(kAny, 1), 0, false, "", ""},
      {"36 lists the users with a photo file in request order", kAnna, 36, photo_files({101, 102, 100}), 37,
       uid_list({101, 100}), 0, false, "", ""},
      {"36 of users without a photo file sends nothing", kAnna, 36, photo_files({102, 103}), 0, {}, 0, false, "", ""},
      {"36 with a count beyond the body is dropped", kAnna, 36, cut(photo_files({101, 102}), 4), 0, {}, 0, false, "", ""},
      // 1013
      {"1013 from the login server reaches the online users", kGate, 1013, new_account(0, 105), 0, {}, 1013, false, "",
       ""},
      {"1013 from a client session is dropped", kAnna, 1013, new_account(0, 106), 0, {}, 0, false, "", ""},
  };  // clang-format on

  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Peer& from = *peers[s.from];
    // For a user this is the other user. For the login server it is anna, and ben is added to the
    // list further down.
    Peer& other = s.from == kAnna ? *ben : *anna;
    ASSERT_TRUE(from.send(s.command, s.body));
    if (s.reply) {
      Packet got = from.read();
      // Stops the whole test, unlike the EXPECTs below, because later rows build on what this
      // exchange did.
      ASSERT_EQ(got.command, s.reply);
      if (s.check) s.check(got);
    }
    // The sender is synced before anyone else is looked at. For a step without a reply this is the
    // only wait for the kernel to get through it before the notices and the database are checked.
    EXPECT_FALSE(first_before_sync(from).ok()) << "the sender got more than its reply";
    // The login server's notice goes to both users; a user's change to the other one.
    std::vector<Peer*> others = {&other};
    if (s.from == kGate) others.push_back(ben.get());
    for (Peer* o : others) {
      Packet told = first_before_sync(*o);
      EXPECT_EQ(told.command, s.other_gets);
      if (s.other_gets == 1013) {
        // The notice must carry the login server's body byte for byte; just the 12 bytes of head
        // are left out of the comparison.
        EXPECT_EQ(std::vector<uint8_t>(told.bytes.begin() + 12, told.bytes.end()), s.body);
      }
      if (s.other_gets == 16) {
        kv::tag_name_change_fields f;
        ASSERT_TRUE(kv::read_name_change(told.bytes.data(), told.bytes.size(), f));
        EXPECT_EQ(f.result, 1u);
      }
      if (s.other_gets == 23) {
        EXPECT_EQ(told.bytes.size(), kv::kUserInfoSize);
        kv::tag_user_info_fields f;
        ASSERT_TRUE(kv::read_user_info(told.bytes.data(), told.bytes.size(), f));
        // Both rows that expect 23 save the same basic texts, so the name is fixed here; a new row
        // saving another name would need its own expected value.
        EXPECT_EQ(f.name, basic[0]);
      }
    }
    // When the login server is the sender, its connection was already synced above and shown to
    // have received nothing.
    if (s.from != kGate) {
      Packet g = first_before_sync(gate);
      EXPECT_EQ(g.ok(), s.gate_told);
      if (s.gate_told) {
        EXPECT_EQ(g.command, 4003u);
        uint8_t want[kv::kReloadPacketSize];
        kv::write_reload(want, {12});
        // The whole packet is compared, head included, with one made by the kernel's own writer.
        EXPECT_EQ(g.bytes, std::vector<uint8_t>(want, want + sizeof want));
      }
    }
    if (!s.sql.empty()) {
      EXPECT_EQ(road.count(s.sql), s.expect);
    }
  }

  // The changed password is the one a new attach proves.
  Peer old_proof(road.port());
  // The word at 16 is the attach result, which Road::online also reads: 0 is accepted, anything
  // else refused. The old digest has to fail even though anna's session, attached with it, is
  // still open.
  EXPECT_EQ(old_proof.attach(100, digest_secret, 7).u32(16), 1u);
  Peer new_proof(road.port());
  // The accepted change in the 17 rows stored this digest, and the later attempts with the old one
  // must have left it alone.
  EXPECT_EQ(new_proof.attach(100, digest_new, 7).u32(16), 0u);
}

}  // namespace
