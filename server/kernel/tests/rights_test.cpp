// Rights that the client checks before it reaches other users are checked by the kernel too, over
// loopback: a system notice or a club join record inside a 1002, a club creation, a network
// information query for another user, the cloud-disk change notices and the change of the own name
// or signature (16, and the basic part of 21). A refused packet is
// dropped and counted; the same packet from a user who holds the right goes through. Each way a
// 1002 is refused is counted under its own reason.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "road_harness.h"
#include "server/kernel/messages.h"

namespace {

using kvtest::Bytes;
using roadtest::Packet;
using roadtest::Peer;
using roadtest::Road;

constexpr uint32_t kFull = 60;      // every right (no permission row: the default rights)
constexpr uint32_t kNone = 61;      // the rights below taken away
constexpr uint32_t kTarget = 62;    // owns club 9
constexpr uint32_t kOutsider = 63;  // every right, but in no department
constexpr uint32_t kRenamer = 64;   // may rename but not change the signature

// An inner 1002 whose payload is a zlib stream of a chat payload head (type, club, sender,
// recipient, status) and some body bytes.
std::vector<uint8_t> payload_packet(Road& road, uint32_t type, uint32_t club, uint32_t sender, uint32_t recipient) {
  Bytes head;
  head.u32(type).u32(club).u32(sender).u32(recipient).u32(0).text("text").text("2024-01-01 10:00:00").text("");
  const kv::ZlibBinding& zlib = road.kernel().zlib();
  std::vector<uint8_t> packed(head.get().size() + 64);
  unsigned long packed_len = packed.size();
  if (!zlib.bound() || zlib.api().compress(packed.data(), &packed_len, head.get().data(), head.get().size()) != 0)
    return {};
  packed.resize(packed_len);
  return kv::write_inner_message(0, 0, packed.data(), static_cast<uint16_t>(packed.size()));
}

std::vector<uint8_t> disk_notice(uint32_t command, uint32_t sender, uint32_t dept, uint16_t area) {
  Bytes b;
  switch (command) {
    case 2505:
      b.u32(540).u32(sender).u16(0).field("\\a.txt", 512).u16(0).u32(10);
      break;
    case 2506:
      b.u32(544).u32(dept).u32(sender).u16(0).field("\\a.txt", 512).u16(0).u32(10);
      break;
    default:
      b.u32(1052).u32(dept).u32(sender).u16(area).field("\\a.txt", 512).field("\\b.txt", 512).u16(0);
      break;
  }
  return b.get();
}

TEST(Rights, CheckedWhereOtherUsersAreReached) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  for (uint32_t uid : {kFull, kNone, kTarget, kOutsider, kRenamer}) road.add_user(uid);
  // kNone: no notices, no clubs, no shared or department disk writes, no network information.
  ASSERT_TRUE(
      db.run("INSERT INTO t_impermission (uid,edit_name,edit_show,send_sysmsg,group_crtclub,edisk_share_write,"
             "edisk_dept_write,view_netinfo) VALUES (61,0,0,0,0,0,0,0),(64,1,0,1,1,1,1,1)"));
  ASSERT_TRUE(db.run("INSERT INTO t_imdeptuser (uid,did,sortid) VALUES (60,1,1),(61,1,2),(62,1,3)"));
  ASSERT_TRUE(db.run("INSERT INTO t_imclub (cid,name,rootuid,level,deleted,jointype,createtime) VALUES "
                     "(9,'Chess',62,1,0,1,NOW())"));
  std::map<uint32_t, std::unique_ptr<Peer>> on;
  for (uint32_t uid : {kFull, kNone, kTarget, kOutsider, kRenamer}) {
    on[uid] = road.online(uid);  // every attach names department 1: the group key of 2506
    ASSERT_TRUE(on[uid]) << uid;
  }
  auto message = [&](uint32_t type, uint32_t club, uint32_t from, uint32_t claimed, uint32_t to) {
    return roadtest::outer_body(from, {to}, payload_packet(road, type, club, claimed, to));
  };
  auto relay34 = [](uint32_t from, uint32_t to) { return Bytes().u32(24).u32(from).u32(to).get(); };
  // 16: the name (empty keeps it) and the signature; the other online users hear of a change.
  auto name16 = [](uint32_t uid, const char* name, const char* show) {
    return Bytes().u32(668).u32(uid).field(name, 128).field(show, 512).u32(0).u32(0).get();
  };
  // 21 with its basic part only: sex, name, signature and three more texts.
  auto profile21 = [](uint32_t uid, const char* name, const char* show) {
    return Bytes().u32(28).u32(uid).u32(1).u32(0).u32(0).text(name).text(show).text("").text("").text("").get();
  };
  const struct {
    const char* name;
    uint32_t from;
    uint32_t command;
    std::vector<uint8_t> body;
    uint32_t reaches;  // the user who receives the packet (0: nobody, it is dropped)
    uint32_t answer;   // a reply the sender gets instead (0: none)
  } rows[] = {
      {"a system notice from a user with the right", kFull, 1002, message(4, 0, kFull, kFull, kTarget), kTarget, 0},
      {"a system notice without the right", kNone, 1002, message(4, 0, kNone, kNone, kTarget), 0, 0},
      {"a chat message claiming another sender", kNone, 1002, message(0, 0, kNone, kTarget, kFull), 0, 0},
      {"a join request to the club's owner", kNone, 1002, message(5, 9, kNone, kNone, kTarget), kTarget, 0},
      {"a join request to someone else", kNone, 1002, message(5, 9, kNone, kNone, kFull), 0, 0},
      {"the owner accepts", kTarget, 1002, message(6, 9, kTarget, kTarget, kNone), kNone, 0},
      {"someone else accepts", kFull, 1002, message(6, 9, kFull, kFull, kNone), 0, 0},
      {"someone else refuses", kFull, 1002, message(7, 9, kFull, kFull, kNone), 0, 0},
      {"a club created with the right", kFull, 300,
       Bytes().u32(672).u32(kFull).field("Go", 128).field("", 512).u16(0).get(), 0, 300},
      {"a club created without it", kNone, 300,
       Bytes().u32(672).u32(kNone).field("Go", 128).field("", 512).u16(0).get(), 0, 0},
      {"network information of another user, with the right", kFull, 34, relay34(kFull, kTarget), kTarget, 0},
      {"network information of another user, without it", kNone, 34, relay34(kNone, kTarget), 0, 0},
      {"network information of oneself needs no right", kNone, 34, relay34(kNone, kNone), kNone, 0},
      {"a shared-disk change with the write right", kFull, 2505, disk_notice(2505, kFull, 0, 0), kTarget, 0},
      {"a shared-disk change without it", kNone, 2505, disk_notice(2505, kNone, 0, 0), 0, 0},
      {"a department-disk change by a member", kFull, 2506, disk_notice(2506, kFull, 1, 0), kTarget, 0},
      {"a department-disk change by a member without the right", kNone, 2506, disk_notice(2506, kNone, 1, 0), 0, 0},
      {"a department-disk change by someone outside it", kOutsider, 2506, disk_notice(2506, kOutsider, 1, 0), 0, 0},
      {"a rename on the department disk by a member", kFull, 2507, disk_notice(2507, kFull, 1, 1), kTarget, 0},
      {"a rename on the department disk by someone outside it", kOutsider, 2507, disk_notice(2507, kOutsider, 1, 1), 0,
       0},
      {"a rename on the shared disk without the right", kNone, 2507, disk_notice(2507, kNone, 0, 0), 0, 0},
      {"a signature changed with the right", kFull, 16, name16(kFull, "", "At the fair"), kTarget, 16},
      {"a signature changed without it", kNone, 16, name16(kNone, "", "At the fair"), 0, 0},
      {"a name changed without the right to rename", kNone, 16, name16(kNone, "Boss", "At the fair"), 0, 0},
      {"a name changed, the stored signature kept", kRenamer, 16, name16(kRenamer, "Boss", ""), kTarget, 16},
      {"a name changed with a new signature, without the right to change it", kRenamer, 16,
       name16(kRenamer, "Chief", "Gone fishing"), 0, 0},
      {"21 with the stored name and signature needs neither right", kNone, 21, profile21(kNone, "User 61", ""), 0, 22},
      {"21 renaming without the right to rename", kNone, 21, profile21(kNone, "Boss", ""), 0, 0},
      {"21 changing the signature without the right", kNone, 21, profile21(kNone, "User 61", "At the fair"), 0, 0},
      {"21 renaming, the stored signature kept", kRenamer, 21, profile21(kRenamer, "Chief", ""), 0, 22},
      {"21 renaming with a new signature, without the right to change it", kRenamer, 21,
       profile21(kRenamer, "Chef", "Gone fishing"), 0, 0},
  };
  kv::Tfun_worker* w = road.kernel().worker();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(r.body.empty());
    const uint64_t dropped = w->dropped();
    ASSERT_TRUE(on[r.from]->send(r.command, r.body));
    if (r.answer) {
      // Notices other rows sent to this user may come first; a 16 answers when it names the sender.
      Packet answer;
      auto answered = [&] { return answer.command == r.answer && (r.answer != 16 || answer.u32(16) == r.from); };
      for (int i = 0; i < 20 && !answered(); ++i) answer = on[r.from]->read();
      EXPECT_TRUE(answered());
    }
    // The echo comes back after the packet was handled.
    ASSERT_TRUE(on[r.from]->send(10000, {1}));
    Packet echo;
    bool to_self = false;  // a packet to the sender itself arrives before the echo
    for (int i = 0; i < 20 && echo.command != 10000; ++i) {
      echo = on[r.from]->read();
      if (echo.command == r.command) to_self = true;
    }
    ASSERT_EQ(echo.command, 10000u);
    if (r.reaches) {
      Packet got;
      if (r.reaches == r.from) got.command = to_self ? r.command : 0;
      // A 16 heard earlier from another user does not count: the one heard names the sender.
      auto heard = [&] { return got.command == r.command && (r.command != 16 || got.u32(16) == r.from); };
      for (int i = 0; i < 20 && !heard(); ++i) got = on[r.reaches]->read();
      EXPECT_EQ(got.command, r.command);
      EXPECT_EQ(w->dropped(), dropped);
    } else if (!r.answer) {
      EXPECT_EQ(w->dropped(), dropped + 1) << "not refused";
    }
  }
}

// Each refusal of a 1002, from a cut field to a missing right, is counted once under its own
// reason, so that an operator reading the counts sees which rule turned the message away.
TEST(Rights, EachRefusedMessageCountsUnderItsReason) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  for (uint32_t uid : {kFull, kNone, kTarget}) road.add_user(uid);
  ASSERT_TRUE(
      db.run("INSERT INTO t_impermission (uid,edit_name,edit_show,send_sysmsg,group_crtclub,edisk_share_write,"
             "edisk_dept_write,view_netinfo) VALUES (61,0,0,0,0,0,0,0)"));
  ASSERT_TRUE(
      db.run("INSERT INTO t_imclub (cid,name,rootuid,level,deleted,jointype,createtime) VALUES "
             "(9,'Chess',62,1,0,1,NOW())"));
  std::map<uint32_t, std::unique_ptr<Peer>> on;
  for (uint32_t uid : {kFull, kNone, kTarget}) {
    on[uid] = road.online(uid);
    ASSERT_TRUE(on[uid]) << uid;
  }
  auto message = [&](uint32_t type, uint32_t club, uint32_t from, uint32_t claimed, uint32_t to) {
    return roadtest::outer_body(from, {to}, payload_packet(road, type, club, claimed, to));
  };
  const std::vector<uint8_t> chat = payload_packet(road, 0, 0, kFull, kTarget);
  // The outer head: target kind, sender, count, list flag.
  auto head = [](uint16_t kind, uint32_t sender, uint16_t count, uint16_t list) {
    return Bytes().u16(kind).u32(sender).u16(count).u16(list);
  };
  const struct {
    const char* what;
    uint32_t from;
    std::vector<uint8_t> body;
    const char* reason;
  } rows[] = {
      {"a head that ends inside the sender", kFull, Bytes().u16(0).u16(60).get(), kv::kRefuseHeadShort},
      {"a sender other than the session's user", kFull, roadtest::outer_body(kTarget, {kNone}, chat),
       kv::kRefuseNotOwnSender},
      {"a list flag without the list's name", kFull, head(0, kFull, 1, 1).get(), kv::kRefuseListNameShort},
      {"one recipient without its id", kFull, head(0, kFull, 1, 0).get(), kv::kRefuseTargetShort},
      {"three recipients, one id given", kFull, head(0, kFull, 3, 0).u32(kTarget).get(), kv::kRefuseRecipientsShort},
      {"no preview flag after the recipient", kFull, head(0, kFull, 1, 0).u32(kTarget).get(), kv::kRefusePreviewShort},
      {"an inner length past the packet's end", kFull,
       roadtest::outer_body(kFull, {kTarget}, chat, static_cast<int>(chat.size()) + 10), kv::kRefuseInnerShort},
      {"an inner packet without a packet head", kFull,
       roadtest::outer_body(kFull, {kTarget}, std::vector<uint8_t>(24, 7)), kv::kRefuseInnerMalformed},
      {"a club message from a non-member", kFull,
       head(1, kFull, 1, 0).u32(9).u16(0).u16(static_cast<uint16_t>(chat.size())).bytes(chat).get(),
       kv::kRefuseNotMember},
      {"a payload naming another sender", kNone, message(0, 0, kNone, kTarget, kFull), kv::kRefuseOtherPayloadSender},
      {"a system notice without the right", kNone, message(4, 0, kNone, kNone, kTarget), kv::kRefuseNoticeRight},
      {"a join request to someone else than the owner", kNone, message(5, 9, kNone, kNone, kFull), kv::kRefuseJoinAsk},
      {"a join answer from someone else than the owner", kFull, message(6, 9, kFull, kFull, kNone),
       kv::kRefuseJoinAnswer},
  };
  kv::Tfun_worker* w = road.kernel().worker();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_FALSE(r.body.empty());
    const uint64_t dropped = w->dropped(), total = w->drops().total();
    const uint64_t counted = w->drops().count(kv::kCmdMessage, r.reason);
    ASSERT_TRUE(on[r.from]->send(kv::kCmdMessage, r.body));
    // The echo comes back after the packet was handled.
    ASSERT_TRUE(on[r.from]->send(kv::kCmdEcho, {1}));
    Packet echo;
    for (int i = 0; i < 20 && echo.command != kv::kCmdEcho; ++i) echo = on[r.from]->read();
    ASSERT_EQ(echo.command, kv::kCmdEcho);
    EXPECT_EQ(w->drops().count(kv::kCmdMessage, r.reason), counted + 1) << "not counted under its reason";
    EXPECT_EQ(w->drops().total(), total + 1) << "counted under more than one reason";
    EXPECT_EQ(w->dropped(), dropped + 1) << "not refused";
  }
}

// A session hears the notices of one department, the one its attach names: a department its user
// is in. A modified client naming another department at its attach hears none of that
// department's notices (a department disk's file names among them); its own department's it still
// hears when it names that one.
TEST(Rights, AnAttachHearsOnlyADepartmentItsUserIsIn) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  constexpr uint32_t kMember = 62, kOtherDept = 65;
  for (uint32_t uid : {kFull, kMember, kOutsider, kOtherDept}) road.add_user(uid);
  ASSERT_TRUE(db.run("INSERT INTO t_imdeptuser (uid,did,sortid) VALUES (60,1,1),(62,1,2),(65,2,1)"));
  const struct {
    const char* what;
    uint32_t uid;
    uint32_t names;  // the department its attach names
    bool hears;      // a change of department 1's disk
  } rows[] = {
      {"a member naming its department", kMember, 1, true},
      {"a user in no department naming department 1", kOutsider, 1, false},
      {"a member of department 2 naming department 1", kOtherDept, 1, false},
  };
  auto sender = road.online(kFull);
  ASSERT_TRUE(sender);
  std::vector<std::unique_ptr<Peer>> listeners;
  for (const auto& r : rows) {
    kv::tag_attach_fields f;
    f.uid = r.uid;
    f.dept = r.names;
    f.client_text = roadtest::digest_of("secret");
    f.account = "user" + std::to_string(r.uid);
    const std::vector<uint8_t> packet = kv::write_attach(f);
    listeners.push_back(std::make_unique<Peer>(road.port()));
    ASSERT_TRUE(listeners.back()->send(13, std::vector<uint8_t>(packet.begin() + kv::kPacketHeadSize, packet.end())));
    Packet reply = listeners.back()->read();
    ASSERT_EQ(reply.command, 13u) << r.what;
    ASSERT_EQ(reply.u32(16), 0u) << r.what;
  }
  ASSERT_TRUE(sender->send(2506, disk_notice(2506, kFull, 1, 0)));
  ASSERT_TRUE(sender->send(10000, {1}));
  Packet echo;
  for (int i = 0; i < 20 && echo.command != 10000; ++i) echo = sender->read();
  ASSERT_EQ(echo.command, 10000u);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].what);
    // The notice, when sent, went out before the sender's echo: it comes before this echo.
    ASSERT_TRUE(listeners[i]->send(10000, {2}));
    bool heard = false;
    Packet got;
    for (int n = 0; n < 20 && got.command != 10000; ++n) {
      got = listeners[i]->read();
      if (got.command == 2506) heard = true;
    }
    ASSERT_EQ(got.command, 10000u);
    EXPECT_EQ(heard, rows[i].hears);
  }
}

}  // namespace
