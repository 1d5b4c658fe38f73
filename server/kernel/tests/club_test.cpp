// Clubs over loopback: names, member changes with their notices, who may change what, the member
// list, and the club route of a message.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>

#include "club_harness.h"
#include "server/kernel/clubcache.h"
#include "server/kernel/clubs.h"

namespace {

using kvtest::Bytes;
using kvtest::club_request;
using kvtest::ClubFixture;
using kvtest::create_request;
using kvtest::join_request;
using kvtest::leave_request;
using kvtest::member_request;
using kvtest::Peer;
using kvtest::SeamKernel;
using kvtest::update_request;

// The member list (uid -> type) of a 309 or 308 packet, decompressed when flagged; for 309 the
// value, name and notice before the list are skipped.
std::map<uint32_t, uint16_t> member_list(SeamKernel& k, const std::vector<uint8_t>& p) {
  // An empty map is the result for any packet that can't be read. The callers expect at least the
  // owner in the list, so a bad head, a failed unpack or a cut list shows up there as a mismatch,
  // not as a shorter list.
  std::map<uint32_t, uint16_t> out;
  kv::tag_club_member_head_fields head;
  if (!kv::read_club_member_head(p.data(), p.size(), head)) return out;
  std::vector<uint8_t> body(p.begin() + kv::kClubMemberHeadSize, p.end());
  if (head.compressed) {
    // For uncompress, n goes in as the room in the buffer and comes back as the length written,
    // which is why plain is cut to n afterwards. Zero is zlib's success code. A list that unpacks
    // to more than 65536 bytes gives an error and so an empty map.
    std::vector<uint8_t> plain(65536);
    unsigned long n = plain.size();
    if (k.kernel().zlib().api().uncompress(plain.data(), &n, body.data(), body.size()) != 0) return out;
    plain.resize(n);
    body = plain;
  }
  kv::TMemGet in(body.data(), static_cast<uint32_t>(body.size()));
  // A 309 carries a number and two strings between the head and the list. They have to be read off
  // first, or the list reader would take their bytes for member records. A 308 has the list right
  // after the head.
  if (kv::packet_command(p.data()) == kv::kCmdClubDetails) {
    uint32_t passed = 0;
    std::string text1, text2;
    if (!in.get_u32(passed) || !in.get_string(text1) || !in.get_string(text2)) return out;
  }
  std::vector<kv::tag_club_member_record> members;
  if (!kv::read_club_member_list(in, members)) return out;
  // The map puts the uids in ascending order, so the order of the records in the packet plays no
  // part in a comparison. A uid listed twice ends up as one entry with the later type.
  for (const kv::tag_club_member_record& m : members) out[m.uid] = m.type;
  return out;
}

TEST(Clubs, NamesAreUniquePerOwnerAmongLiveClubs) {
  ClubFixture f;
  KV_REQUIRE_DB(f.db);
  ASSERT_TRUE(f.start({11, 12}));
  std::map<std::string, uint32_t> ids;  // the club id of each row's label

  const struct {
    const char* step;
    const char* action;  // "create" or "delete"
    uint32_t uid;
    const char* name;   // club name (create) or label of the club (delete)
    uint32_t failed;
    uint32_t reason;
  } rows[] = {
      {"a first club", "create", 11, "alpha", 0, 0},
      {"the same name again for the same owner", "create", 11, "alpha", 1, 30},
      {"the same name for another owner", "create", 12, "alpha", 0, 0},
      {"a non-owner cannot delete the club", "delete", 12, "alpha", 1, 0},
      {"the owner deletes it", "delete", 11, "alpha", 0, 0},
      {"the deleted club's name is free again", "create", 11, "alpha", 0, 0},
      {"quotes and a statement in the name are stored as text", "create", 11, "x'); drop table t_imclub; --", 0, 0},
  };
  // The rows share one fixture and build on each other: "alpha" is refused to user 11 with reason
  // 30 while the first club lives, and is accepted again only after the row that deletes that
  // club. Moving a row changes what the later ones should expect.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.step);
    Peer& peer = f.p(r.uid);
    if (std::string(r.action) == "create") {
      ASSERT_TRUE(peer.send(300, create_request(r.uid, r.name, "notice of " + std::string(r.name), 1)));
      std::vector<uint8_t> reply = peer.packet_of(300);
      ASSERT_EQ(reply.size(), 672u);
      kv::tag_club_created_fields got;
      ASSERT_TRUE(kv::read_club_create_reply(reply.data(), reply.size(), got));
      EXPECT_EQ(got.failed ? 1u : 0u, r.failed);
      EXPECT_EQ(got.reason, r.reason);
      if (r.failed == 0) {
        EXPECT_NE(got.cid, 0u);
        EXPECT_EQ(got.jointype, 1);
        EXPECT_EQ(got.name, r.name);
        EXPECT_EQ(got.notice, "notice of " + std::string(r.name));
        // The key is the uid followed by the name, such as "11alpha", so the clubs of users 11 and
        // 12 with the same name stay apart. When 11 creates "alpha" again after the deletion, the
        // new id replaces the old one.
        ids[std::to_string(r.uid) + r.name] = got.cid;
      }
    } else {
      // The club looked up is that of user 11 whoever sends the request. That makes the row sent
      // by user 12 an attempt on another user's club, although 12 owns an "alpha" too.
      uint32_t cid = ids["11" + std::string(r.name)];
      ASSERT_TRUE(peer.send(306, club_request(kv::kCmdClubDelete, cid, r.uid)));
      std::vector<uint8_t> reply = peer.packet_of(306);
      ASSERT_EQ(reply.size(), 28u);
      kv::tag_club_deleted_fields got;
      ASSERT_TRUE(kv::read_club_delete_reply(reply.data(), reply.size(), got));
      EXPECT_EQ(got.failed ? 1u : 0u, r.failed);
      EXPECT_EQ(got.cid, cid);
      EXPECT_EQ(got.requester, r.uid);
    }
  }
  // Deleting marks the row and leaves it in the table. Of seven steps, four creations succeed:
  // "alpha" for 11, "alpha" for 12, "alpha" for 11 again and the name with quotes. That gives four
  // rows in all, one of them marked deleted.
  EXPECT_EQ(f.k->value("select count(*) from t_imclub where deleted = 1"), "1");
  EXPECT_EQ(f.k->value("select count(*) from t_imclub"), "4");
  // A creator's member row has type 2.
  EXPECT_EQ(f.k->value("select type from t_imclubuser where uid = 12"), "2");
  // A creation whose owner is not the session's user is dropped without a reply.
  ASSERT_TRUE(f.p(11).send(300, create_request(12, "beta", "")));
  EXPECT_TRUE(f.p(11).sync());
}

// The 311 among a connection's packets up to and with the first of `until` (kept in `last`): its
// fields, or none.
std::optional<kv::tag_club_refusal_fields> refusal_until(Peer& peer, uint32_t until, std::vector<uint8_t>& last) {
  // Packets are taken in order of arrival and those of other commands are discarded. Reading ends
  // at the first `until`, so a 311 that came after it would stay unread and be caught by the
  // caller's idle check.
  std::optional<kv::tag_club_refusal_fields> out;
  // The bound keeps the loop finite when `until` does not come. In that case, or when an empty
  // packet ends the reading, `last` stays as the caller passed it.
  for (int i = 0; i < 20; ++i) {
    std::vector<uint8_t> p = peer.packet();
    if (p.empty()) break;
    const uint32_t command = kv::packet_command(p.data());
    if (command == kv::kCmdClubRefused) {
      kv::tag_club_refusal_fields got;
      EXPECT_TRUE(kv::read_club_refusal(p.data(), p.size(), got));
      EXPECT_FALSE(out.has_value()) << "a second 311";
      out = got;
    }
    if (command == until) {
      last = p;
      break;
    }
  }
  return out;
}

TEST(Clubs, MemberChangesNoticesAndRights) {
  ClubFixture f;
  KV_REQUIRE_DB(f.db);
  ASSERT_TRUE(f.start({21, 22, 23, 24, 25, 26}));
  const uint32_t owner = 21;
  uint32_t cid = f.create(owner, "team");
  ASSERT_NE(cid, 0u);

  const struct {
    const char* step;
    uint32_t sender;
    uint32_t command;  // 301 change, 302 leave, 310 join
    std::vector<uint32_t> adds;     // 301 adds; 302/310: the uid leaving or joining
    std::vector<uint32_t> removes;  // 301 removes
    std::set<uint32_t> hear_309;    // members that receive the 309
    std::set<uint32_t> hear_302;    // sessions that receive a 302
    std::set<uint32_t> hear_310;    // sessions that receive the 310
    std::map<uint32_t, uint16_t> members;  // the member rows afterwards
    uint32_t told = 0;                     // the reason in the sender's 311; 0: none
  } rows[] = {
      {"the owner adds two", 21, 301, {22, 23}, {}, {21, 22, 23}, {}, {}, {{21, 2}, {22, 0}, {23, 0}}},
      {"the owner adds one and removes one", 21, 301, {24}, {23}, {21, 22, 24}, {23}, {}, {{21, 2}, {22, 0}, {24, 0}}},
      {"a member's change is refused",
       22,
       301,
       {25},
       {24},
       {},
       {},
       {},
       {{21, 2}, {22, 0}, {24, 0}},
       kv::kClubRefusedNotAllowed},
      {"a member removes another: refused", 22, 302, {24}, {}, {}, {}, {}, {{21, 2}, {22, 0}, {24, 0}}},
      {"a member leaves", 22, 302, {22}, {}, {}, {21, 22, 24}, {}, {{21, 2}, {24, 0}}},
      {"a user joins itself", 25, 310, {25}, {}, {}, {}, {21, 24, 25}, {{21, 2}, {24, 0}, {25, 0}}},
      {"a user cannot join another",
       25,
       310,
       {26},
       {},
       {},
       {},
       {},
       {{21, 2}, {24, 0}, {25, 0}},
       kv::kClubRefusedNotAllowed},
      {"the owner adds a joiner", 21, 310, {26}, {}, {}, {}, {21, 24, 25, 26}, {{21, 2}, {24, 0}, {25, 0}, {26, 0}}},
  };
  // Each row starts from the member rows the one before left. For example, 23 is added in the
  // first row, and in the second it is taken out and hears the 302, while 21, 22 and the new 24
  // hear the 309.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.step);
    if (r.command == 301) {
      // The request names the real owner even when member 22 sends it. The refusal expected in
      // that row shows that the right to change members hangs on who sends the request, not on the
      // owner written in it.
      ASSERT_TRUE(f.p(r.sender).send(301, member_request(cid, r.sender, owner, r.adds, r.removes)));
    } else if (r.command == 302) {
      // The uid in the request is the one to leave, which need not be the sender. With 22 sending
      // and 24 named, nothing changes and no 311 is expected; with 22 naming itself, the 302 goes
      // to 21, 24 and 22 too.
      ASSERT_TRUE(f.p(r.sender).send(302, leave_request(cid, r.adds[0], 1)));
    } else {
      ASSERT_TRUE(f.p(r.sender).send(310, join_request(cid, owner, r.adds[0], "team")));
    }
    // The loop covers every user of the fixture, members or not, because someone just removed or
    // just joined must hear the change as well. User 25 gets the 310 of its own join, along with
    // members 21 and 24.
    for (uint32_t uid = 21; uid <= 26; ++uid) {
      SCOPED_TRACE("uid " + std::to_string(uid));
      if (r.hear_309.count(uid)) {
        std::vector<uint8_t> n = f.p(uid).packet_of(309);
        kv::tag_club_member_head_fields head;
        ASSERT_TRUE(kv::read_club_member_head(n.data(), n.size(), head));
        EXPECT_EQ(head.cid, cid);
        EXPECT_EQ(head.value, r.sender);
        EXPECT_EQ(member_list(*f.k, n), r.members);
      }
      if (r.hear_302.count(uid)) {
        std::vector<uint8_t> n = f.p(uid).packet_of(302);
        kv::tag_club_leave_fields gone;
        ASSERT_TRUE(kv::read_club_leave(n.data(), n.size(), gone));
        EXPECT_EQ(gone.cid, cid);
      }
      if (r.hear_310.count(uid)) {
        std::vector<uint8_t> n = f.p(uid).packet_of(310);
        ASSERT_EQ(n.size(), 160u);
        kv::tag_club_join_fields joined;
        ASSERT_TRUE(kv::read_club_join(n.data(), n.size(), joined));
        EXPECT_EQ(joined.uid, r.adds[0]);
      }
    }
    // The reason is checked for each user in the 311, and the list must not be empty, since the
    // loop over an empty one would check nothing.
    if (r.told != 0) {
      std::vector<uint8_t> p = f.p(r.sender).packet_of(kv::kCmdClubRefused);
      kv::tag_club_refusal_fields got;
      ASSERT_TRUE(kv::read_club_refusal(p.data(), p.size(), got));
      ASSERT_FALSE(got.refused.empty());
      for (const kv::tag_club_refused_user& u : got.refused) EXPECT_EQ(u.reason, r.told) << u.uid;
    }
    // Nobody hears anything else of this step.
    EXPECT_TRUE(f.p(r.sender).sync());
    // This comes after the sender's sync, a round the kernel answers, and after the expected
    // packets have been read. Checked sooner, a connection could look idle only because the kernel
    // had not got to the request yet.
    for (uint32_t uid = 21; uid <= 26; ++uid) EXPECT_TRUE(f.p(uid).idle()) << uid;
    // The member list of 308 follows the rows.
    ASSERT_TRUE(f.p(owner).send(308, club_request(kv::kCmdClubMemberList, cid, owner)));
    std::vector<uint8_t> list = f.p(owner).packet_of(308);
    kv::tag_club_member_head_fields head;
    ASSERT_TRUE(kv::read_club_member_head(list.data(), list.size(), head));
    EXPECT_EQ(head.value, owner);
    EXPECT_EQ(member_list(*f.k, list), r.members);
  }
}

// A member change adds users only, once each, while the club has room, and tells only those whose
// member row it deleted; what it refuses is counted and the rest of it holds.
TEST(Clubs, MemberChangesTakeUsersWithinTheLimit) {
  ClubFixture f;
  KV_REQUIRE_DB(f.db);
  ASSERT_TRUE(f.start({51, 52, 53, 54, 55, 56}));
  const uint32_t owner = 51;
  const uint32_t cid = f.create(owner, "limits");
  ASSERT_NE(cid, 0u);
  std::vector<uint32_t> strangers;  // ids no user has
  // The ids run from 1000000 to 4951581 in steps of 7919, all different and far above the
  // fixture's users. Without duplicates among them, the count of unknown ids must be exactly 500.
  for (uint32_t i = 0; i < 500; ++i) strangers.push_back(1000000 + i * 7919);
  std::vector<uint32_t> strangers_and_one = strangers;
  // User 52 goes in the middle, with 250 unknown ids on either side. A change that gave up at the
  // first unknown id, or took only the end of the list, would leave 52 out.
  strangers_and_one.insert(strangers_and_one.begin() + 250, 52);
  kv::Tdrop_counter& drops = f.k->kernel().worker()->drops();

  struct Row {
    const char* step;
    std::vector<uint32_t> adds;
    std::vector<uint32_t> removes;
    uint32_t maxuser;                      // set on the club first; 0: left as it is
    std::map<uint32_t, uint16_t> members;  // the member rows afterwards, as every member's 309 lists them
    uint64_t unknown;                      // ids counted as no user's
    uint64_t full;                         // users counted as past the limit
    std::set<uint32_t> hear_302;
    std::vector<kv::tag_club_refused_user> told;  // the owner's 311 before the 309 (none when empty)
    uint32_t limit;                               // in that 311
  };
  Row rows[] = {
      {"500 ids no user has around one user", strangers_and_one, {}, 0, {{51, 2}, {52, 0}}, 500, 0, {}, {}, 100},
      {"a user twice and a member again", {53, 53, 52}, {}, 0, {{51, 2}, {52, 0}, {53, 0}}, 0, 0, {}, {}, 0},
      {"a club of four takes one of three",
       {54, 99999, 55, 56},
       {},
       4,
       {{51, 2}, {52, 0}, {53, 0}, {54, 0}},
       1,
       2,
       {},
       {{99999, kv::kClubRefusedNoUser}, {55, kv::kClubRefusedFull}, {56, kv::kClubRefusedFull}},
       4},
      {"a full club takes one in for one out", {55}, {53}, 0, {{51, 2}, {52, 0}, {54, 0}, {55, 0}}, 0, 0, {53}, {}, 0},
      {"a non-member taken out hears nothing", {}, {56, 52}, 0, {{51, 2}, {54, 0}, {55, 0}}, 0, 0, {52}, {}, 0},
      {"an id added and taken out stays out", {56}, {56}, 0, {{51, 2}, {54, 0}, {55, 0}}, 0, 0, {}, {}, 0},
  };
  // The expected refusals of the first row are too many to write in the table, so they are filled
  // in here, which is why rows is not const. They follow the order of the request, because the
  // lists are later compared element by element.
  for (uint32_t id : strangers) rows[0].told.push_back({id, kv::kClubRefusedNoUser});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.step);
    // A limit set here holds for the rows after it. The third row sets 4, and 54 takes the last
    // place while 55 and 56 are refused. In the fourth row the club is still full with 51 to 54,
    // yet 55 gets in because 53 goes out in the same change.
    if (r.maxuser != 0) {
      ASSERT_TRUE(f.db.run("update t_imclub set maxuser = " + std::to_string(r.maxuser) +
                           " where cid = " + std::to_string(cid)));
    }
    // The counters run on over the whole test, so each row notes them before its request and
    // compares the difference. The third row must add one unknown id, 99999, and two users past
    // the limit, 55 and 56.
    const uint64_t unknown = drops.count(kv::kCmdClubMembers, kv::kDropUnknown);
    const uint64_t full = drops.count(kv::kCmdClubMembers, kv::kDropClubFull);
    ASSERT_TRUE(f.p(owner).send(301, member_request(cid, owner, owner, r.adds, r.removes)));
    // The owner hears which were not let in and why, before the members' list.
    std::vector<uint8_t> owners_list;
    // The owner's packets are read through refusal_until so that a 311 ahead of the 309 is caught
    // and can be compared. The 309 it stops at is kept for the check of the member list.
    const std::optional<kv::tag_club_refusal_fields> told = refusal_until(f.p(owner), kv::kCmdClubDetails, owners_list);
    EXPECT_EQ(member_list(*f.k, owners_list), r.members);
    if (r.told.empty()) {
      EXPECT_FALSE(told.has_value());
    } else if (!told) {
      ADD_FAILURE() << "no 311";
    } else {
      EXPECT_EQ(told->cid, cid);
      EXPECT_EQ(told->command, kv::kCmdClubMembers);
      EXPECT_EQ(told->limit, r.limit);
      // The count in the 311 is that after the change: in the first row 2, the owner and 52, and
      // in the third row 4, with 54 already let in.
      EXPECT_EQ(told->members, r.members.size());
      EXPECT_EQ(told->refused, r.told);
    }
    // The loop starts at 52 because the owner's 309 has already been read above.
    for (uint32_t uid = 52; uid <= 56; ++uid) {
      SCOPED_TRACE("uid " + std::to_string(uid));
      // Each member hears a 309 even when no row changed. In the last row 56 is both added and
      // taken out, and 51, 54 and 55 still get the list as it was. With three members and a limit
      // of 4 there was room, so 56 does not stay out for lack of a place.
      if (r.members.count(uid)) EXPECT_EQ(member_list(*f.k, f.p(uid).packet_of(309)), r.members);
      if (r.hear_302.count(uid)) {
        std::vector<uint8_t> n = f.p(uid).packet_of(302);
        kv::tag_club_leave_fields gone;
        ASSERT_TRUE(kv::read_club_leave(n.data(), n.size(), gone));
        EXPECT_EQ(gone.cid, cid);
        EXPECT_EQ(gone.uid, uid);
      }
    }
    EXPECT_TRUE(f.p(owner).sync());
    for (uint32_t uid = 51; uid <= 56; ++uid) EXPECT_TRUE(f.p(uid).idle()) << "more heard by " << uid;
    std::string rows_now;
    for (const std::string& row : f.db.column(
             "select concat(uid,':',type) from t_imclubuser where cid = " + std::to_string(cid) + " order by uid"))
      rows_now += row + " ";
    // Both strings have the form "51:2 52:0 ", with a space after each pair. They can be compared
    // directly because the map walks its uids in ascending order, as the query does.
    std::string expected;
    for (const auto& [uid, type] : r.members) expected += std::to_string(uid) + ":" + std::to_string(type) + " ";
    EXPECT_EQ(rows_now, expected);
    EXPECT_EQ(drops.count(kv::kCmdClubMembers, kv::kDropUnknown) - unknown, r.unknown);
    EXPECT_EQ(drops.count(kv::kCmdClubMembers, kv::kDropClubFull) - full, r.full);
  }
  {
    SCOPED_TRACE("a change whose lists run past its end is counted short and changes nothing");
    const Bytes request = member_request(cid, owner, owner, {52}, {});
    const std::vector<uint8_t>& whole = request.get();
    const uint64_t short_before = drops.count(kv::kCmdClubMembers, kv::kDropShort);
    // The last 8 bytes are cut off, so the lists end before what the body announces. User 52 is no
    // member by now, as the fifth row took it out, so a change that took effect in spite of the
    // cut would reach 52 and fail the idle check below.
    ASSERT_TRUE(f.p(owner).send(301, Bytes().bytes({whole.begin(), whole.end() - 8})));
    EXPECT_TRUE(f.p(owner).sync());
    EXPECT_EQ(drops.count(kv::kCmdClubMembers, kv::kDropShort) - short_before, 1u);
    EXPECT_TRUE(f.p(52).idle());
  }
}

// A join the kernel refuses, whatever the reason, is answered to the one who asked with the
// reason; nobody hears a 310 of it. A join that takes effect is heard by the members.
TEST(Clubs, RefusedJoinsTellTheAskerWhy) {
  ClubFixture f;
  KV_REQUIRE_DB(f.db);
  ASSERT_TRUE(f.start({81, 82, 83, 84}));
  const uint32_t owner = 81;
  const uint32_t cid = f.create(owner, "doors");
  ASSERT_NE(cid, 0u);
  const struct {
    const char* what;
    uint32_t sender;
    uint32_t uid;      // joining
    uint32_t maxuser;  // set on the club first; 0: left as it is
    std::set<uint32_t> hear_310;
    uint32_t reason;  // in the sender's 311; 0: no 311
    uint32_t limit;
    uint32_t members;
    bool delete_club = false;  // the club is deleted first
  } rows[] = {
      {"the owner lets a user in", owner, 82, 0, {81, 82}, 0, 0, 0},
      {"the owner lets in an id no user has", owner, 999999, 0, {}, kv::kClubRefusedNoUser, 100, 2},
      {"the owner lets in the id 0", owner, 0, 0, {}, kv::kClubRefusedNoUser, 0, 0},
      {"the owner lets in a member again", owner, 82, 0, {}, kv::kClubRefusedMember, 0, 0},
      {"a member lets another user in", 82, 83, 0, {}, kv::kClubRefusedNotAllowed, 0, 0},
      {"the owner lets a user into a full club", owner, 83, 2, {}, kv::kClubRefusedFull, 2, 2},
      {"a user joins a full open club himself", 84, 84, 0, {}, kv::kClubRefusedFull, 2, 2},
      {"the owner lets a user into the club deleted meanwhile", owner, 83, 5, {}, kv::kClubRefusedGone, 0, 0, true},
  };
  // The rows build on each other. User 82, let in by the first, is the member of the later ones
  // and makes the count 2 in the refusals. The limit of 2 set for "a full club" also holds for the
  // next row, where 84 asks for himself.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.maxuser != 0) {
      ASSERT_TRUE(f.db.run("update t_imclub set maxuser = " + std::to_string(r.maxuser) +
                           " where cid = " + std::to_string(cid)));
    }
    // The flag is set in the database and not by a 306, so the kernel is sent no request about it
    // and has to find the club gone when it handles the join. The row also raises the limit to 5,
    // so a full club can't be the reason for the refusal.
    if (r.delete_club) ASSERT_TRUE(f.db.run("update t_imclub set deleted = 1 where cid = " + std::to_string(cid)));
    ASSERT_TRUE(f.p(r.sender).send(310, join_request(cid, owner, r.uid, "doors")));
    for (uint32_t uid = 81; uid <= 84; ++uid) {
      SCOPED_TRACE("uid " + std::to_string(uid));
      if (r.hear_310.count(uid)) {
        std::vector<uint8_t> n = f.p(uid).packet_of(310);
        kv::tag_club_join_fields joined;
        ASSERT_TRUE(kv::read_club_join(n.data(), n.size(), joined));
        EXPECT_EQ(joined.uid, r.uid);
      }
    }
    if (r.reason != 0) {
      std::vector<uint8_t> p = f.p(r.sender).packet_of(kv::kCmdClubRefused);
      kv::tag_club_refusal_fields got;
      ASSERT_TRUE(kv::read_club_refusal(p.data(), p.size(), got));
      // The 311 is compared as a whole. Limit and members carry numbers when the user is unknown
      // or the club is full, and are 0 for the other reasons and for the id 0.
      EXPECT_EQ(got, (kv::tag_club_refusal_fields{.cid = cid,
                                                  .command = kv::kCmdClubJoin,
                                                  .limit = r.limit,
                                                  .members = r.members,
                                                  .refused = {{.uid = r.uid, .reason = r.reason}}}));
    }
    EXPECT_TRUE(f.p(r.sender).sync());
    for (uint32_t uid = 81; uid <= 84; ++uid) EXPECT_TRUE(f.p(uid).idle()) << "more heard by " << uid;
  }
  // The two rows left are the owner and 82. The seven refused joins added none.
  EXPECT_EQ(f.k->value("select count(*) from t_imclubuser where cid = " + std::to_string(cid)), "2");
}

// A member change the kernel refuses as a whole changes nothing, and the one who sent it hears so
// for every user he named, with the reason: not his club, or the club gone meanwhile.
TEST(Clubs, AMemberChangeRefusedAsAWholeTellsTheSenderWhy) {
  ClubFixture f;
  KV_REQUIRE_DB(f.db);
  ASSERT_TRUE(f.start({91, 92, 93, 94}));
  const uint32_t owner = 91;
  const uint32_t cid = f.create(owner, "hall");
  ASSERT_NE(cid, 0u);
  ASSERT_TRUE(f.p(owner).send(301, member_request(cid, owner, owner, {92}, {})));
  // The 309s of this first change are read off here. Left unread, they would make the idle checks
  // in the loop fail for 91 and 92.
  ASSERT_FALSE(f.p(92).packet_of(309).empty());
  ASSERT_FALSE(f.p(owner).packet_of(309).empty());
  const struct {
    const char* what;
    uint32_t sender;
    std::vector<uint32_t> adds, removes;
    bool delete_club;
    std::vector<kv::tag_club_refused_user> told;
  } rows[] = {
      {"a member changes the owner's club",
       92,
       {93, 93},
       {91},
       false,
       {{93, kv::kClubRefusedNotAllowed}, {91, kv::kClubRefusedNotAllowed}}},
      {"a user who is no member changes it", 94, {94}, {}, false, {{94, kv::kClubRefusedNotAllowed}}},
      {"the owner changes the club deleted meanwhile",
       owner,
       {93},
       {92},
       true,
       {{93, kv::kClubRefusedGone}, {92, kv::kClubRefusedGone}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A row that deletes the club has to be the last one, since nothing brings the club back and
    // later requests would be refused as gone, whatever else was wrong with them.
    if (r.delete_club) ASSERT_TRUE(f.db.run("update t_imclub set deleted = 1 where cid = " + std::to_string(cid)));
    // Each sender names itself where the owner belongs, and that does not make 92 or 94 the owner.
    // In the first row 93 is added twice and 91 taken out: the refusal lists 93 once, then 91, so
    // duplicates are dropped and additions come before removals.
    ASSERT_TRUE(f.p(r.sender).send(301, member_request(cid, r.sender, r.sender, r.adds, r.removes)));
    std::vector<uint8_t> p = f.p(r.sender).packet_of(kv::kCmdClubRefused);
    kv::tag_club_refusal_fields got;
    ASSERT_TRUE(kv::read_club_refusal(p.data(), p.size(), got));
    // Limit and members are not named here, so they must have their default values: a change
    // refused as a whole reports no numbers about the club.
    EXPECT_EQ(got, (kv::tag_club_refusal_fields{.cid = cid, .command = kv::kCmdClubMembers, .refused = r.told}));
    EXPECT_TRUE(f.p(r.sender).sync());
    for (uint32_t uid = 91; uid <= 94; ++uid) EXPECT_TRUE(f.p(uid).idle()) << "more heard by " << uid;
    EXPECT_EQ(f.k->value("select group_concat(uid order by uid) from t_imclubuser where cid = " + std::to_string(cid)),
              "91,92");
  }
}

TEST(Clubs, UpdateNoticeAndEmptyList) {
  ClubFixture f;
  KV_REQUIRE_DB(f.db);
  ASSERT_TRUE(f.start({31, 32}));
  uint32_t cid = f.create(31, "board");
  ASSERT_NE(cid, 0u);
  f.p(31).send(301, member_request(cid, 31, 31, {32}, {}));
  ASSERT_FALSE(f.p(32).packet_of(309).empty());
  ASSERT_FALSE(f.p(31).packet_of(309).empty());

  const struct {
    const char* step;
    uint32_t sender;
    uint32_t owner_field;
    uint32_t failed;      // in the requester's reply; ~0u: no reply at all
    bool members_hear;
    const char* notice;   // the stored notice afterwards
  } rows[] = {
      {"the owner updates", 31, 31, 0, true, "new notice"},
      {"a member naming itself owner is refused", 32, 32, 1, false, "new notice"},
      {"a body naming another user is dropped", 32, 31, ~0u, false, "new notice"},
  };
  // User 32 is turned away in two ways. Naming itself as owner gets a reply with the failed flag,
  // because the session matches the body but the club is not its own. Naming 31 gets no reply at
  // all, because the body speaks for another user.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.step);
    Bytes b = update_request(
        {.cid = cid, .owner = r.owner_field, .name = "board2", .notice = "new notice", .jointype = 0, .value = 77});
    ASSERT_TRUE(f.p(r.sender).send(303, b));
    if (r.failed == ~0u) {
      EXPECT_TRUE(f.p(r.sender).sync());
    } else {
      std::vector<uint8_t> reply = f.p(r.sender).packet_of(303);
      ASSERT_EQ(reply.size(), 672u);
      kv::tag_club_updated_fields got;
      ASSERT_TRUE(kv::read_club_update_reply(reply.data(), reply.size(), got));
      EXPECT_EQ(got.failed ? 1u : 0u, r.failed);
      // The value sent with the request comes back unchanged, in the refused reply as in the
      // accepted one.
      EXPECT_EQ(got.value, 77u);
    }
    uint32_t other = r.sender == 31 ? 32 : 31;
    if (r.members_hear) {
      std::vector<uint8_t> heard = f.p(other).packet_of(303);
      kv::tag_club_updated_fields got;
      ASSERT_TRUE(kv::read_club_update_reply(heard.data(), heard.size(), got));
      EXPECT_FALSE(got.failed);
      // the requester, a member too, hears the notice as well as its reply
      EXPECT_FALSE(f.p(r.sender).packet_of(303).empty());
    } else {
      EXPECT_TRUE(f.p(r.sender).sync());
      EXPECT_TRUE(f.p(other).idle());
    }
    // 307 reads the stored notice.
    f.p(32).send(307, club_request(kv::kCmdClubNotice, cid, 5));
    std::vector<uint8_t> n = f.p(32).packet_of(307);
    ASSERT_EQ(n.size(), 536u);
    kv::tag_club_notice_fields got;
    ASSERT_TRUE(kv::read_club_notice_reply(n.data(), n.size(), got));
    EXPECT_EQ(got.cid, cid);
    EXPECT_EQ(got.value, 5u);
    EXPECT_EQ(got.notice, r.notice);
  }
  // A 308 for a club without members sends nothing.
  f.p(31).send(308, club_request(kv::kCmdClubMemberList, cid + 1000, 31));
  EXPECT_TRUE(f.p(31).sync());
}

// Requests naming clubs nobody created leave the club cache as it was, however many there are; a
// club the database knows gets its entry when it is first named.
TEST(ClubCache, UnknownClubsLeaveNoEntry) {
  ClubFixture f;
  KV_REQUIRE_DB(f.db);
  ASSERT_TRUE(f.start({61, 62}));
  ASSERT_NE(f.create(61, "known"), 0u);
  kv::Tlst_clubcache& cache = *f.k->kernel().clubcache();
  // A whole 1002 inside a message to a club (target kind 1).
  Bytes inner_body = Bytes().u16(0).u32(0).text("to nobody");
  // The size written in the inner head counts the head as well as the body, and the body is copied
  // in right behind the head.
  std::vector<uint8_t> inner(kv::kPacketHeadSize + inner_body.size());
  kv::write_packet_head(inner.data(), kv::kCmdMessage, static_cast<uint32_t>(inner.size()));
  std::copy(inner_body.get().begin(), inner_body.get().end(), inner.begin() + kv::kPacketHeadSize);

  const struct {
    const char* what;
    uint32_t command;
    uint32_t first;  // the first club id named; each request names the next
    uint32_t count;
    std::function<Bytes(uint32_t cid)> body;
    uint32_t answer = 0;  // the command the kernel answers each with (a refusal), 0 when none
  } rows[] = {
      {"member lists", kv::kCmdClubMemberList, 100000, 2500,
       [](uint32_t cid) { return club_request(kv::kCmdClubMemberList, cid, 61); }},
      {"notices", kv::kCmdClubNotice, 200000, 500,
       [](uint32_t cid) { return club_request(kv::kCmdClubNotice, cid, 5); }},
      {"joins", kv::kCmdClubJoin, 300000, 500, [](uint32_t cid) { return join_request(cid, 61, 61, "x"); },
       kv::kCmdClubRefused},
      {"leaves", kv::kCmdClubLeave, 400000, 500, [](uint32_t cid) { return leave_request(cid, 61, 1); }},
      {"member changes", kv::kCmdClubMembers, 500000, 500,
       [](uint32_t cid) { return member_request(cid, 61, 61, {62}, {}); }, kv::kCmdClubRefused},
      {"club messages", kv::kCmdMessage, 600000, 500,
       [&inner](uint32_t cid) {
         // The inner packet's length goes in as a u16 just before its bytes, so a packet carried
         // this way has to stay below 65536 bytes. The club id is the only part that changes from
         // one request to the next.
         return Bytes()
             .u16(1)
             .u32(61)
             .u16(1)
             .u16(0)
             .u32(cid)
             .u16(0)
             .u16(static_cast<uint16_t>(inner.size()))
             .bytes(inner);
       }},
      {"ids past the table", kv::kCmdClubMemberList, kv::Tlst_clubcache::kSlots, 200,
       [](uint32_t cid) { return club_request(kv::kCmdClubMemberList, cid, 61); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The number is taken anew for each row and only compared with itself, because the club
    // created above may already have an entry.
    const size_t entries = cache.entry_count();
    // In rounds that the kernel answers, each within the peer's wait; a refusal answers each
    // request of its own.
    for (uint32_t i = 0; i < r.count; ++i) {
      ASSERT_TRUE(f.p(61).send(r.command, r.body(r.first + i)));
      // Where the kernel answers with a refusal, each one is read before the next request is sent,
      // and none is left over for the idle check. Elsewhere a sync follows every 100th request and
      // the last one: 2500 member lists make 25 rounds.
      if (r.answer != 0)
        ASSERT_FALSE(f.p(61).packet_of(r.answer).empty()) << i;
      else if (i % 100 == 99 || i + 1 == r.count)
        ASSERT_TRUE(f.p(61).sync()) << i;
    }
    EXPECT_EQ(cache.entry_count(), entries);
    EXPECT_TRUE(f.p(61).idle()) << "an unknown club answered";
  }

  // A club the database has, not cached yet: found, answered and cached once.
  ASSERT_TRUE(f.db.run("insert into t_imclub (cid,name,rootuid,jointype) values (777,'direct',62,2)"));
  ASSERT_TRUE(f.db.run("insert into t_imclubuser (cid,uid,type) values (777,62,2),(777,61,0)"));
  // The count is taken before the first request. The first pass must add the entry and the second
  // must find it there, so two requests raise the count by one, with the same members in both
  // answers.
  const size_t entries = cache.entry_count();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(f.p(61).send(308, club_request(kv::kCmdClubMemberList, 777, 61)));
    EXPECT_EQ(member_list(*f.k, f.p(61).packet_of(308)), (std::map<uint32_t, uint16_t>{{61, 0}, {62, 2}}));
  }
  EXPECT_EQ(cache.entry_count(), entries + 1);
}

TEST(ClubCache, SlotsAndRecipients) {
  kv::Tlst_clubcache cache(nullptr, nullptr);
  const struct {
    const char* name;
    uint32_t cid;
    bool has_slot;
  } rows[] = {{"first id", 0, true}, {"last id", 999999, true}, {"one million", 1000000, false}, {"largest", 0xFFFFFFFFu, false}};
  // The ids with a slot run from 0 to 999999. For any above, get gives null even when asked to
  // make an entry, so callers have to allow for null.
  for (const auto& r : rows) {
    EXPECT_EQ(cache.get(r.cid, true) != nullptr, r.has_slot) << r.name;
  }
  // The members are added out of order, 30, 10, 20, to show that the recipients come out sorted.
  // For a message from 20 the list is 10 and 30, as the sender is left out.
  cache.add_member(7, 30);
  cache.add_member(7, 10);
  cache.add_member(7, 20);
  std::vector<uint32_t> out;
  ASSERT_TRUE(cache.message_recipients(7, 20, out));
  EXPECT_EQ(out, (std::vector<uint32_t>{10, 30}));
  cache.remove_member(7, 10);
  EXPECT_FALSE(cache.is_member(7, 10));
  EXPECT_TRUE(cache.is_member(7, 30));
  // An id without a slot gives false, not an empty list reported as a success.
  EXPECT_FALSE(cache.message_recipients(1000000, 0, out));
  EXPECT_EQ(cache.get(7, true), cache.get(7, false));  // entries stay
}

}  // namespace
