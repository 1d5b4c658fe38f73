// Table tests of the directory change (20, 1013, 4006, 4007, 4010), club (300-311) and
// contact-group (601-606) handlers: each row is a packet laid out the way the kernel sends it,
// handed to the protocol object's dispatch, and the lists, the store and the posted messages
// checked afterwards. Cut packets of every command are dropped.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/foundation/dll_zlib.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/tests/session_test_support.h"
#include "client/store/imdb.h"
#include "framework/club_packets.h"
#include "framework/group_packets.h"
#include "framework/profile_packets.h"

namespace kv {
namespace {

using kvtest::Bytes;
using sesstest::ClientContext;
using sesstest::Recorded;

// Lays out kernel packets byte by byte or with the framework's writers, delivers them to a
// protocol object wired to small in-memory lists and a temporary store, and compares lists, store
// and posted messages with a table row. Every table row gets its own fixture, so rows do not
// depend on each other's list changes. The cut test calls the handlers directly instead of going
// through dispatch, and shares a fixture between the cuts of one command. User 99 is in no list:
// it stands for a user the client does not know.
constexpr uint32_t kMe = 7, kPeer = 8, kOther = 9, kStranger = 99;

// A fixed-layout packet as the kernel builds it: zeroed, the fixed head written (its size again).
struct Fixed {
  std::vector<uint8_t> b;
  // The size must cover at least the fixed head, which is written at once; the fields a row does
  // not set stay zero.
  Fixed(uint32_t command, uint32_t size) : b(size, 0) { write_fixed_head(b.data(), command, size); }
  // Returning the object lets a row chain its fields. The offset counts from the start of the
  // packet, head included, and the four bytes must lie inside the size given to the constructor,
  // as nothing here checks it.
  Fixed& u32(uint32_t at, uint32_t v) {
    store_u32(b.data() + at, v);
    return *this;
  }
  Fixed& u16(uint32_t at, uint16_t v) {
    store_u16(b.data() + at, v);
    return *this;
  }
  Fixed& u8(uint32_t at, uint8_t v) {
    b[at] = v;
    return *this;
  }
  // The size is the width of the field on the wire, not the length of the text, so the next field
  // starts at offset plus size however short the text is.
  Fixed& text(uint32_t at, uint32_t size, const std::string& s) {
    set_fixed_text(b.data() + at, size, s);
    return *this;
  }
};

// One instance is built on first use and kept for the whole run, shared by the packet builders and
// the protocol objects. The folder named in the load does not exist, so nothing can come from
// there; the compress entry must be set all the same, which the club table asserts before it
// builds a packet.
Tdll_zlib* zlib() {
  static Tdll_zlib* z = [] {
    auto* b = new Tdll_zlib();
    b->load(u"/nonexistent-program-folder");
    return b;
  }();
  return z;
}

// A 308/309 packet: the 32-byte head, then the body, compressed when asked.
std::vector<uint8_t> member_packet(uint32_t command, uint32_t cid, uint32_t value, const std::vector<uint8_t>& body,
                                   bool compress) {
  // An uncompressed body goes out as it is. For a compressed one the buffer gets 64 spare bytes,
  // because zlib's output can be longer than a very short input. The length variable goes in as
  // the room available and comes back as the bytes used, and the buffer is cut to that.
  std::vector<uint8_t> data = body;
  if (compress) {
    data.assign(body.size() + 64, 0);
    unsigned long n = data.size();
    EXPECT_EQ(zlib()->compress(data.data(), &n, body.data(), body.size()), 0);
    data.resize(n);
  }
  std::vector<uint8_t> p(kClubMemberHeadSize);
  // The total length covers the head and the body as sent, and the packed length covers the body
  // alone. Both are taken after compression, so they describe the bytes really in the packet.
  write_club_member_head(
      p.data(), command, static_cast<uint32_t>(kClubMemberHeadSize + data.size()),
      {.cid = cid, .value = value, .compressed = compress, .packed_length = static_cast<uint32_t>(data.size())});
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

std::vector<uint8_t> members(std::vector<uint32_t> uids) {
  std::vector<tag_club_member_record> records;
  for (uint32_t uid : uids) records.push_back({.uid = uid, .type = 0});
  std::vector<uint8_t> out;
  append_club_member_list(out, records);
  return out;
}

// The body of a 309 is the creator, name and notice followed by the same member list that a 308
// carries alone, so both commands share the list builder.
std::vector<uint8_t> details(uint32_t creator, const std::string& name, const std::string& notice,
                             std::vector<uint32_t> uids) {
  std::vector<uint8_t> out;
  append_club_details_start(out, creator, name, notice);
  std::vector<uint8_t> m = members(uids);
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

// The kernel's club and contact-group answers, written by their pairs.
template <uint32_t Size, class Fields, class Write>
std::vector<uint8_t> written(Write write, const Fields& fields) {
  // The buffer has exactly the size of the command's packet and starts zeroed. The size is given
  // by hand at each use, while the types of the writer and the fields are deduced.
  std::vector<uint8_t> p(Size);
  write(p.data(), fields);
  return p;
}
std::vector<uint8_t> club_created(const tag_club_created_fields& f) {
  return written<kClubCreateSize>(write_club_create_reply, f);
}
std::vector<uint8_t> club_leave(const tag_club_leave_fields& f) { return written<kClubLeaveSize>(write_club_leave, f); }
std::vector<uint8_t> club_updated(const tag_club_updated_fields& f) {
  return written<kClubUpdateSize>(write_club_update_reply, f);
}
std::vector<uint8_t> club_deleted(const tag_club_deleted_fields& f) {
  return written<kClubDeleteReplySize>(write_club_delete_reply, f);
}
std::vector<uint8_t> club_notice(const tag_club_notice_fields& f) {
  return written<kClubNoticeReplySize>(write_club_notice_reply, f);
}
std::vector<uint8_t> club_join(const tag_club_join_fields& f) { return written<kClubJoinSize>(write_club_join, f); }
// Commands 601, 602 and 603 share this layout, so the writer needs the command as an argument and
// does not fit the helper above, which passes only the buffer and the fields.
std::vector<uint8_t> group_member(uint32_t command, const tag_group_member_reply_fields& f) {
  std::vector<uint8_t> p(kGroupMemberReplySize);
  write_group_member_reply(p.data(), command, f);
  return p;
}
// The shared layout of 604 and 606, with the command passed in for the same reason.
std::vector<uint8_t> group_name(uint32_t command, const tag_group_name_reply_fields& f) {
  std::vector<uint8_t> p(kGroupNameReplySize);
  write_group_name_reply(p.data(), command, f);
  return p;
}
std::vector<uint8_t> group_deleted(const tag_group_delete_reply_fields& f) {
  return written<kGroupDeleteReplySize>(write_group_delete_reply, f);
}

// The fixture passes the new record straight to the user list and keeps no pointer to it; later
// checks look the user up again by id.
tag_user_data* make_user(uint32_t uid) {
  auto* u = new tag_user_data;
  u->uid = uid;
  u->name = u"user";
  return u;
}

tag_dept_data* make_dept(uint32_t did, uint32_t parent) {
  auto* d = new tag_dept_data;
  d->did = did;
  d->pdid = parent;
  d->name = u"dept";
  d->present = 1;
  return d;
}

struct Fixture {
  ClientContext c;
  Tdirectory dir;
  Tdbx_imdb store;
  std::vector<Recorded> chat;  // what the club's chat window got

  // Wires the client by hand. The own user id is set in two places, the base object here and the
  // club list further down, since each keeps its own.
  Fixture() {
    c.base->my_uid = kMe;
    // Replaces the context's protocol object with one that is given zlib, which the compressed
    // member lists and display orders need. The assignment destroys the earlier object, so the
    // connection has to be pointed at the new one before anything is delivered.
    c.protocol = std::make_unique<Tptl_protocol>(c.receiver.Handle(), c.net.get(), c.base.get(), zlib());
    c.net->set_protocol(c.protocol.get());
    c.protocol->set_directory(&dir);
    // The store lies in the context's own folder, so profiles saved by one fixture are not found
    // by another. The profile rows read their result back from it.
    store.open_utf8(c.dir.path() + "/msg.db");
    c.protocol->set_store(&store);
    for (uint32_t uid : {kMe, kPeer, kOther}) dir.users.add_or_update(make_user(uid));
    // Departments 10 and 11 (a child of 10); the peer is in 10 at position 3 and online.
    dir.depts.update_dept(make_dept(10, 0));
    dir.depts.update_dept(make_dept(11, 10));
    // Position 3 is no default: the 4010 row expects it to move along to department 11, and rows
    // that must leave the membership alone look for it unchanged.
    dir.depts.add_membership(10, kPeer, 3);
    // Status 0 differs from the 4 that a user newly made by a 1013 gets, so a handler that resets
    // the presence of a listed user is noticed.
    dir.users.set_status(kPeer, 0, true, 0, {}, 0, 0, 0);
    dir.clubs.set_own_uid(kMe);
    // Club 50 made by the peer, with the peer and the own user as members; group 5 with the peer.
    dir.clubs.add_or_update_club(50, kPeer, "Old", "old notice", 0, 0);
    dir.clubs.add_member_id(50, kPeer);
    dir.clubs.add_member_id(50, kMe);
    dir.groups.add_group(5, 1, "Friends", 0);
    dir.groups.add_member(5, kPeer);
  }
  // Takes the way a received packet takes, through dispatch, with the whole vector as its length.
  // The pump then runs with a condition that never holds, so that messages posted to the receivers
  // are recorded before the checks.
  void deliver(const std::vector<uint8_t>& p) {
    c.protocol->dispatch_command(p.data(), static_cast<uint32_t>(p.size()), kv::kNetAttached);
    kv_test::pump_until([] { return false; }, 3);
  }
  // The expected lists are in ascending id order, not in the order of adding: the fixture adds the
  // peer, 8, before the own user, 7, and gets them back as 7, 8.
  std::vector<uint32_t> club_members(uint32_t cid) {
    std::vector<uint32_t> out;
    dir.clubs.get_member_ids(cid, out, 0);
    return out;
  }
  // A missing group gives the single id 99999 instead of an empty list, so a group that vanished
  // cannot pass for one that lost its last member, as the 602 row expects.
  std::vector<uint32_t> group_members(uint32_t gid) {
    tag_group_data* g = dir.groups.find_group(gid);
    return g ? g->uids : std::vector<uint32_t>{99999};
  }
  // The (msg, wparam, lparam) posted, in order.
  std::vector<std::vector<uint64_t>> posts() const {
    // Flattens each message to three numbers so that a whole row compares with one equality. Only
    // the main window's receiver is read here; the chat window and the asking form have receivers
    // of their own.
    std::vector<std::vector<uint64_t>> out;
    for (const Recorded& r : c.receiver.got) out.push_back({r.msg, r.wparam, static_cast<uint64_t>(r.lparam)});
    return out;
  }
};

using Posts = std::vector<std::vector<uint64_t>>;

TEST(ClubGroupHandlers, ClubCommandsTable) {
  // The packets of the table are built before any row runs, and some are compressed while being
  // built, so a missing compress entry has to end the test here.
  ASSERT_TRUE(zlib()->compress != nullptr);
  struct Row {
    const char* what;
    std::vector<uint8_t> packet;
    // Runs after the packet was delivered and its messages pumped, on the fixture of that row
    // alone.
    std::function<void(Fixture&)> check;
    // The complete list in order: a message too many fails the row just as a missing one does.
    Posts posts;
  };
  sesstest::HeadlessReceiver asking_form;  // the form whose handle the owner's 303 request carried
  // The wire carries 0x16 for an apostrophe and 0x17 for a double quote, so this text must arrive
  // in the lists as Bob's "club". The pieces are joined at run time because in a single literal
  // the escape \x17 would swallow the c of club as another hex digit.
  std::string quoted = std::string("Bob") + char(0x16) + "s " + char(0x17) + "club" + char(0x17);
  std::vector<Row> rows = {
      {"300 ok adds the club with the own user as creator and member",
       club_created({.cid = 60, .jointype = 2, .name = quoted, .notice = "hello"}),
       [](Fixture& f) {
         tag_ui_clubdata* club = f.dir.clubs.find_club(60);
         // A failed assertion leaves only this lambda, which protects the lines below from a null
         // club; the loop still goes on to compare the row's posts.
         ASSERT_NE(club, nullptr);
         EXPECT_EQ(club->name, u"Bob's \"club\"");
         EXPECT_EQ(club->notice, u"hello");
         // The reply as built here names no creator: the client takes its own user for it.
         EXPECT_EQ(club->creator, kMe);
         EXPECT_EQ(club->jointype, 2u);
         EXPECT_EQ(f.club_members(60), std::vector<uint32_t>{kMe});
       },
       {{KVM_CLUB_CREATED, 60, 0}}},
      {"300 for a listed club changes nothing but adds the own user",
       club_created({.cid = 50, .name = "New"}),
       [](Fixture& f) {
         // Club 50 is listed already, so the name New in the reply is not taken over, and the peer
         // stays its creator.
         EXPECT_EQ(f.dir.clubs.find_club(50)->name, u"Old");
         EXPECT_EQ(f.dir.clubs.find_club(50)->creator, kPeer);
         EXPECT_TRUE(f.dir.clubs.is_member(50, kMe));
       },
       {{KVM_CLUB_CREATED, 50, 0}}},
      {"300 failure passes the failure value on",
       club_created({.failed = true, .reason = 3}),
       [](Fixture& f) { EXPECT_EQ(f.dir.clubs.count(), 1u); },
       {{KVM_CLUB_CREATE_FAILED, 3, 0}}},
      {"302 for another member removes it and tells the chat window",
       club_leave({.cid = 50, .uid = kPeer}),
       [](Fixture& f) {
         // Two windows hear of this: the club's chat window gets the id of the user who left,
         // while the main window gets a bare list change without ids.
         EXPECT_EQ(f.club_members(50), std::vector<uint32_t>{kMe});
         ASSERT_EQ(f.chat.size(), 1u);
         EXPECT_EQ(f.chat[0].msg, KVM_CLUB_MEMBER_GONE);
         EXPECT_EQ(f.chat[0].wparam, kPeer);
       },
       {{KVM_CLUB_LIST_CHANGED, 0, 0}}},
      {"302 for the own user leaves the members alone",
       club_leave({.cid = 50, .uid = kMe}),
       [](Fixture& f) {
         // For the own user the removal is left to the main window. The message number is the one
         // the chat window gets in the row before, but its parameters differ: here wParam is the
         // club and lParam the user, there wParam is the user.
         EXPECT_EQ(f.club_members(50), (std::vector<uint32_t>{kMe, kPeer}));
       },
       {{KVM_CLUB_MEMBER_GONE, 50, kMe}}},
      {"303 ok sets name and notice with quotes restored; another user's form handle is not used",
       club_updated({.cid = 50,
                     .owner = kPeer,
                     .name = quoted,
                     .notice = "n" + std::string(1, 0x16),
                     .value = static_cast<uint32_t>(asking_form.Handle())}),
       [&asking_form](Fixture& f) {
         EXPECT_EQ(f.dir.clubs.find_club(50)->name, u"Bob's \"club\"");
         // A quote mark at the very end of a text is restored too, with nothing following it.
         EXPECT_EQ(f.dir.clubs.find_club(50)->notice, u"n'");
         // The asking form is shared by all rows and is never cleared, so this row must come
         // before the one that answers the own request; after that one the form holds a message.
         EXPECT_TRUE(asking_form.got.empty());
       },
       {{KVM_CLUB_INFO, 50, 1}}},
      {"303 answering the own request also tells the asking form",
       club_updated({.cid = 50, .owner = kMe, .name = "Mine", .value = static_cast<uint32_t>(asking_form.Handle())}),
       [&asking_form](Fixture& f) {
         EXPECT_EQ(f.dir.clubs.find_club(50)->name, u"Mine");
         // Exactly one message counts over all rows run so far. The form gets it besides the main
         // window, because the owner in the reply is the own user and the value carries the form's
         // handle.
         ASSERT_EQ(asking_form.got.size(), 1u);
         EXPECT_EQ(asking_form.got[0].msg, KVM_CLUB_INFO);
         EXPECT_EQ(asking_form.got[0].wparam, 50u);
         EXPECT_EQ(asking_form.got[0].lparam, 1);
       },
       {{KVM_CLUB_INFO, 50, 1}}},
      {"303 failure keeps the club",
       club_updated({.failed = true, .cid = 50, .owner = kPeer, .name = "X"}),
       [](Fixture& f) { EXPECT_EQ(f.dir.clubs.find_club(50)->name, u"Old"); },
       {{KVM_CLUB_INFO, 50, 0}}},
      {"306 ok and failure", club_deleted({.cid = 50}), [](Fixture&) {}, {{KVM_CLUB_LEFT, 1, 50}}},
      {"306 failure", club_deleted({.failed = true, .cid = 50}), [](Fixture&) {}, {{KVM_CLUB_LEFT, 0, 50}}},
      {"307 sets the notice text",
       club_notice({.cid = 50, .notice = "it" + std::string(1, 0x16) + "s new"}),
       [](Fixture& f) {
         EXPECT_EQ(f.dir.clubs.find_club(50)->notice, u"it's new");
         // The new text also marks the club's notice as changed.
         EXPECT_EQ(f.dir.clubs.find_club(50)->notice_changed, 1);
       },
       {{KVM_CLUB_TEXT, 50, 0}}},
      {"307 with an over-long text is clipped to the list's notice",
       club_notice({.cid = 50, .notice = std::string(500, 'x')}),
       [](Fixture& f) { EXPECT_EQ(f.dir.clubs.find_club(50)->notice, std::u16string(tag_ui_clubdata::kNotice, u'x')); },
       {{KVM_CLUB_TEXT, 50, 0}}},
      {"307 with an empty text does nothing",
       club_notice({.cid = 50}),
       [](Fixture& f) { EXPECT_EQ(f.dir.clubs.find_club(50)->notice, u"old notice"); },
       {}},
      {"308 plain replaces the members, skipping unknown users, and counts them all",
       member_packet(308, 50, kMe, members({kOther, kStranger}), false),
       [](Fixture& f) { EXPECT_EQ(f.club_members(50), std::vector<uint32_t>{kOther}); },
       {{KVM_CLUB_MEMBERS, 50, 2}, {KVM_OWN_CLUB_MEMBERS, 50, 0}}},
      {"308 compressed for another user's request",
       member_packet(308, 50, kPeer, members({kPeer, kOther, kMe, kPeer, kOther, kMe}), true),
       [](Fixture& f) {
         // Six records name three users twice each. The list keeps each user once, while the
         // posted count is 6, the number of records. The request was the peer's, so the message
         // for own requests is not posted.
         EXPECT_EQ(f.club_members(50), (std::vector<uint32_t>{kMe, kPeer, kOther}));
       },
       {{KVM_CLUB_MEMBERS, 50, 6}}},
      {"308 with count 0 keeps the members",
       member_packet(308, 50, kMe, members({}), false),
       [](Fixture& f) {
         // An empty list does not clear the club: both members stay, although the count of 0 is
         // still posted, and the own request is still answered.
         EXPECT_EQ(f.club_members(50), (std::vector<uint32_t>{kMe, kPeer}));
       },
       {{KVM_CLUB_MEMBERS, 50, 0}, {KVM_OWN_CLUB_MEMBERS, 50, 0}}},
      {"309 for an unknown club adds it with its members",
       member_packet(309, 70, kPeer, details(kPeer, quoted, "note", {kPeer, kMe}), true),
       [](Fixture& f) {
         // Club 70 is not in the fixture, so the details are used in full: text, creator and
         // members. The main window is told of the changed list before it is told of the members.
         tag_ui_clubdata* club = f.dir.clubs.find_club(70);
         ASSERT_NE(club, nullptr);
         EXPECT_EQ(club->name, u"Bob's \"club\"");
         EXPECT_EQ(club->notice, u"note");
         EXPECT_EQ(club->creator, kPeer);
         EXPECT_EQ(f.club_members(70), (std::vector<uint32_t>{kMe, kPeer}));
       },
       {{KVM_CLUB_LIST_CHANGED, 0, 0}, {KVM_CLUB_MEMBERS, 70, 2}}},
      {"309 for a listed club replaces only the members",
       member_packet(309, 50, kMe, details(kPeer, "Other", "", {kOther}), false),
       [](Fixture& f) {
         // The packet says Other, but for a listed club the text part of the details is passed
         // over and only the member list replaces the old one.
         EXPECT_EQ(f.dir.clubs.find_club(50)->name, u"Old");
         EXPECT_EQ(f.club_members(50), std::vector<uint32_t>{kOther});
       },
       {{KVM_CLUB_MEMBERS, 50, 1}, {KVM_OWN_CLUB_MEMBERS, 50, 0}}},
      {"310 for a listed club adds the known user",
       club_join({.cid = 50, .owner = kPeer, .uid = kOther, .name = "Old"}),
       [](Fixture& f) { EXPECT_TRUE(f.dir.clubs.is_member(50, kOther)); },
       {{KVM_CLUB_MEMBER_JOINED, 50, 0}, {KVM_CLUBS_CHANGED, 0, 0}}},
      {"310 for a listed club and an unknown user",
       club_join({.cid = 50, .owner = kPeer, .uid = kStranger}),
       [](Fixture& f) { EXPECT_FALSE(f.dir.clubs.is_member(50, kStranger)); },
       {{KVM_CLUBS_CHANGED, 0, 0}}},
      {"310 for an unknown club adds it with the attribute and an empty notice",
       club_join({.cid = 80, .owner = kPeer, .uid = kMe, .jointype = 4, .name = quoted}),
       [](Fixture& f) {
         // Club 80 is new to the client, so it is added from the join packet itself, whose owner
         // becomes the creator. Such a packet brings no notice in this row, hence the empty one.
         tag_ui_clubdata* club = f.dir.clubs.find_club(80);
         ASSERT_NE(club, nullptr);
         EXPECT_EQ(club->name, u"Bob's \"club\"");
         EXPECT_TRUE(club->notice.empty());
         EXPECT_EQ(club->jointype, 4u);
         EXPECT_EQ(club->creator, kPeer);
       },
       {{KVM_CLUB_JOINED_NEW, 80, 0}, {KVM_CLUBS_CHANGED, 0, 0}}},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    // Made anew for each row, unlike the asking form, so the messages counted in a check come from
    // that row's packet alone.
    sesstest::HeadlessReceiver chat;
    // Only club 50 has an open chat window; for any other club the handler gets a null handle.
    f.c.protocol->club_window = [&](uint32_t cid) { return cid == 50 ? chat.Handle() : HWND(0); };
    f.deliver(row.packet);
    // The checks are given only the fixture, so the chat window's messages are copied into it
    // before they run.
    f.chat = chat.got;
    row.check(f);
    Posts got = f.posts();
    // 2151 names the user by id (never by the list's record, which may be gone when it is read).
    for (auto& p : got) {
      if (p[0] == KVM_CLUB_MEMBER_JOINED) {
        // The user id is checked here and then set to 0, because the rows write 0 in that place. A
        // row that expects this message must therefore be about user 9.
        EXPECT_EQ(p[2], kOther);
        p[2] = 0;
      }
    }
    EXPECT_EQ(got, row.posts);
  }
}

// The same scheme for contact groups, without a chat window. Group 5 exists with the peer in it,
// and group 6 is unknown until a 604 adds it. The success and failure of a command post the same
// message and differ in the wParam, 1 or 0.
TEST(ClubGroupHandlers, GroupCommandsTable) {
  struct Row {
    const char* what;
    std::vector<uint8_t> packet;
    std::function<void(Fixture&)> check;
    Posts posts;
  };
  // Any result but 0 becomes the failed flag; the owner is the own user in all of these rows.
  auto member = [](uint32_t command, uint32_t result, uint32_t uid, uint32_t gid) {
    return group_member(command, {.failed = result != 0, .owner = kMe, .uid = uid, .gid = gid});
  };
  std::vector<Row> rows = {
      {"601 ok adds the contact",
       member(601, 0, kOther, 5),
       [](Fixture& f) {
         // The new contact goes behind the one already there.
         EXPECT_EQ(f.group_members(5), (std::vector<uint32_t>{kPeer, kOther}));
       },
       {{KVM_GROUP_MEMBER_ADDED, 1, 0}}},
      {"601 failure changes nothing",
       member(601, 1, kOther, 5),
       [](Fixture& f) { EXPECT_EQ(f.group_members(5), std::vector<uint32_t>{kPeer}); },
       {{KVM_GROUP_MEMBER_ADDED, 0, 0}}},
      {"602 ok removes the contact",
       member(602, 0, kPeer, 5),
       [](Fixture& f) { EXPECT_TRUE(f.group_members(5).empty()); },
       {{KVM_GROUP_MEMBER_REMOVED, 1, kPeer}}},
      {"602 failure",
       member(602, 1, kPeer, 5),
       [](Fixture& f) { EXPECT_EQ(f.group_members(5), std::vector<uint32_t>{kPeer}); },
       {{KVM_GROUP_MEMBER_REMOVED, 0, kPeer}}},
      {"603 ok leaves the lists",
       member(603, 0, kPeer, 6),
       [](Fixture& f) { EXPECT_EQ(f.group_members(5), std::vector<uint32_t>{kPeer}); },
       {{KVM_GROUP_MEMBER_MOVED, 1, 0}}},
      {"604 ok adds the group",
       group_name(604, {.gid = 6, .value = 3, .name = "Work 工作"}),
       [](Fixture& f) {
         tag_group_data* g = f.dir.groups.find_group(6);
         ASSERT_NE(g, nullptr);
         // The name travels as bytes and is kept as UTF-16, so the characters outside ASCII show
         // whether it was decoded as UTF-8.
         EXPECT_EQ(g->gname, u"Work 工作");
         EXPECT_EQ(g->gtype, 3);  // the kind the kernel echoes: a group of the user's own
         EXPECT_EQ(g->gsort, 0);
       },
       {{KVM_GROUP_CREATED, 1, 6}}},
      {"604 failure adds nothing",
       group_name(604, {.failed = true, .gid = 6, .name = "Work"}),
       [](Fixture& f) { EXPECT_EQ(f.dir.groups.find_group(6), nullptr); },
       {{KVM_GROUP_CREATED, 0, 6}}},
      {"605 ok leaves removal to the main window",
       group_deleted({.gid = 5}),
       [](Fixture& f) { EXPECT_NE(f.dir.groups.find_group(5), nullptr); },
       {{KVM_GROUP_DELETED, 1, 5}}},
      {"605 failure", group_deleted({.failed = true, .gid = 5}), [](Fixture&) {}, {{KVM_GROUP_DELETED, 0, 5}}},
      {"606 ok renames",
       group_name(606, {.gid = 5, .name = "Best 朋友"}),
       [](Fixture& f) { EXPECT_EQ(f.dir.groups.find_group(5)->gname, u"Best 朋友"); },
       {{KVM_GROUP_RENAMED, 1, 5}}},
      {"606 failure keeps the name",
       group_name(606, {.failed = true, .gid = 5, .name = "Best"}),
       [](Fixture& f) { EXPECT_EQ(f.dir.groups.find_group(5)->gname, u"Friends"); },
       {{KVM_GROUP_RENAMED, 0, 5}}},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.deliver(row.packet);
    row.check(f);
    // The posts need no adjusting here, so they are compared as recorded.
    EXPECT_EQ(f.posts(), row.posts);
  }
}

// The compressed display order of 4007 and kind 12: u32 unpacked size, then the zlib stream.
std::vector<uint8_t> order_blob(uint32_t did, uint16_t dept_order, uint32_t uid, uint16_t position) {
  // One department (count, id, parent, order) and one user (count, id, department, order).
  std::vector<uint8_t> raw(2 + 2 + 12 + 2 + 10, 0);
  // The writes below fill the buffer exactly: 2 bytes at the start, 2 for the department count, 12
  // for the department (4 + 4 + 2 + 2), 2 for the user count and 10 for the user (4 + 4 + 2), 28
  // in all. A field added to either record needs the size above changed with it.
  TMemPut put(raw.data(), static_cast<uint32_t>(raw.size()));
  put.put_u16(0);
  put.put_u16(1);
  put.put_u32(did);
  put.put_u32(0);
  put.put_u16(1);
  put.put_u16(dept_order);
  put.put_u16(1);
  put.put_u32(uid);
  put.put_u32(did);
  put.put_u16(position);
  // The writer notes an overrun instead of writing past the end, so it is asked once after the
  // last field.
  EXPECT_FALSE(put.failed());
  // Room for the 4-byte size in front, and 64 spare bytes because so short an input may grow when
  // compressed.
  std::vector<uint8_t> out(4 + raw.size() + 64, 0);
  // The room told to zlib leaves out the 4 bytes in front, since its output starts behind them.
  unsigned long n = out.size() - 4;
  EXPECT_EQ(zlib()->compress(out.data() + 4, &n, raw.data(), raw.size()), 0);
  // The size stored is the unpacked one, 28, not the length of the stream.
  store_u32(out.data(), static_cast<uint32_t>(raw.size()));
  out.resize(4 + n);
  return out;
}

// The default offset 32 is where the fixed part ends and the blob is appended. A caller can give
// another: with 40 the blob would start 8 bytes later and so end 8 bytes past the packet.
std::vector<uint8_t> org_order_packet(bool inline_bytes, const std::vector<uint8_t>& blob, uint32_t offset = 32) {
  Fixed p(4007, 32);
  // The blob's length is stated even when its bytes are left out; the flag at 24 tells whether
  // they follow.
  p.u32(12, offset).u32(16, static_cast<uint32_t>(blob.size())).u32(24, inline_bytes ? 1 : 0);
  if (inline_bytes) p.b.insert(p.b.end(), blob.begin(), blob.end());
  // The constructor wrote 32 as the length, which is too small once the blob is appended, so the
  // first field is written again.
  store_u32(p.b.data(), static_cast<uint32_t>(p.b.size()));
  return p.b;
}

// 20: the fixed part (+20 the user, +24 the profile version the asker has stored, +28 the
// server's), then the profile at +32, never compressed.
std::vector<uint8_t> profile_packet(uint32_t uid, uint32_t stored_version = 0) {
  tag_profile_reply_fields f;
  f.uid = uid;
  f.asked_version = stored_version;
  // Differs from both stored versions used in the rows, 0 and 11, so the version found in the
  // store must be the server's.
  f.version = 12;
  f.profile.age = 33;
  // The position decides the meaning. The checks find the first text as the telephone, the second
  // as the job, the fifth as the mobile number, the ninth as the website and the tenth as the
  // other text. The array must hold at least as many entries as the loop counts.
  const char* texts[] = {"5551", "engineer", "fax", "a@b.c", "139", "1990-01-01", "GD", "SZ", "http://w", "other"};
  for (size_t i = 0; i < kProfileTextCount; ++i) f.profile.texts[i] = texts[i];
  return write_profile_reply(f, 4096);
}

TEST(DirectoryChangeHandlers, ChangesTable) {
  struct Row {
    const char* what;
    std::vector<uint8_t> packet;
    std::function<void(Fixture&)> check;
    Posts posts;
  };
  auto user_record = [](uint32_t did, uint32_t uid) {
    // The fields join without gaps: account at 24 for 64 bytes, name at 88 for 128, sex at 216,
    // which is the last of the 217 bytes. The name ends in the three UTF-8 bytes of U+8D75, which
    // the check expects back as one character.
    return Fixed(1013, 217).u32(16, did).u32(20, uid).text(24, 64, "zhao").text(88, 128, "Zhao \xe8\xb5\xb5").u8(216, 1).b;
  };
  auto user_added = [](uint16_t change, uint32_t uid, uint32_t did) {
    // The name comes before the account here, the other way round from a 1013. The offsets run 28
    // + 128 = 156, 156 + 64 = 220, 220 + 256 = 476, then the order and one byte at 480. The fields
    // thus end at 481, and the packet is filled up to 484.
    return Fixed(4006, 484).u16(16, change).u32(20, uid).u32(24, did).text(28, 128, "Qian").text(156, 64, "qian")
        .text(220, 256, "busy").u32(476, 7).u8(480, 0).b;
  };
  auto moved = [](uint32_t uid, uint32_t from, uint32_t to) {
    // The user, the old department and the new one follow the 12-byte head, 24 bytes together.
    return Bytes::packet(4010).u32(uid).u32(from).u32(to).done();
  };
  // Answers -2 for an unknown department and -1 for a user who is not in it, so the two cases stay
  // apart from each other and from position 0. The wider signed result leaves room for them beside
  // the positions.
  auto position_in = [](Fixture& f, uint32_t did, uint32_t uid) -> int64_t {
    tag_dept_data* d = f.dir.depts.find_dept(did);
    if (!d) return -2;
    for (tag_deptuser_sub_node* n : d->members) {
      if (n->uid == uid) return n->position;
    }
    return -1;
  };
  std::vector<Row> rows = {
      {"1013 in a known department makes the user and the membership",
       user_record(10, 20),
       [&](Fixture& f) {
         tag_user_data* u = f.dir.users.find_user(20);
         ASSERT_NE(u, nullptr);
         EXPECT_EQ(u->account, u"zhao");
         EXPECT_EQ(u->name, u"Zhao \u8D75");
         EXPECT_EQ(u->sex, 1);
         // A user the client did not have starts with status 4 rather than the peer's 0.
         EXPECT_EQ(u->status, 4);
         EXPECT_EQ(position_in(f, 10, 20), 0);
         // The peer was the only member, so the count goes from 1 to 2: the handler must bring the
         // counts up to date as well as add the membership.
         EXPECT_EQ(f.dir.depts.find_dept(10)->member_count, 2u);
       },
       {{KVM_USER_RECORD, 20, 0}}},
      {"1013 for a department the client does not know creates nothing",
       user_record(99, 20),
       [](Fixture& f) { EXPECT_EQ(f.dir.users.find_user(20), nullptr); },
       {}},
      {"1013 for a listed user keeps its presence",
       user_record(11, kPeer),
       [&](Fixture& f) {
         EXPECT_EQ(f.dir.users.find_user(kPeer)->status, 0);
         EXPECT_EQ(f.dir.users.find_user(kPeer)->account, u"zhao");
         EXPECT_EQ(position_in(f, 11, kPeer), 0);
         // A 1013 adds a membership and takes none away: the peer is now in both departments, in
         // contrast to a 4010, which moves the user.
         EXPECT_EQ(position_in(f, 10, kPeer), 3);
       },
       {{KVM_USER_RECORD, kPeer, 0}}},
      {"4006 joining a known department",
       user_added(0, 21, 11),
       [&](Fixture& f) {
         tag_user_data* u = f.dir.users.find_user(21);
         ASSERT_NE(u, nullptr);
         EXPECT_EQ(u->show, u"busy");
         EXPECT_EQ(u->order, 7u);
         EXPECT_EQ(position_in(f, 11, 21), 0);
       },
       {{KVM_USER_JOINED, 21, 0}}},
      {"4006 removal is the main window's",
       user_added(1, kPeer, 10),
       [&](Fixture& f) { EXPECT_EQ(position_in(f, 10, kPeer), 3); },
       {{KVM_USER_REMOVED, kPeer, 0}}},
      {"4006 for an unknown department",
       user_added(0, 21, 98),
       [](Fixture& f) { EXPECT_EQ(f.dir.users.find_user(21), nullptr); },
       {}},
      {"4007 inline order applied at once",
       org_order_packet(true, order_blob(10, 5, kPeer, 8)),
       [&](Fixture& f) {
         // The blob holds order 5 for department 10 and position 8 for the peer, and both are in
         // place when the handler is done.
         EXPECT_EQ(f.dir.depts.find_dept(10)->displayorder, 5u);
         EXPECT_EQ(position_in(f, 10, kPeer), 8);
         // With the order in the packet itself, no list download may be queued besides.
         EXPECT_EQ(f.c.protocol->queue()->count(), 0u);
       },
       {{KVM_ORDER_APPLIED, 0, 0}}},
      {"4007 without the inline byte downloads kind 12",
       org_order_packet(false, order_blob(10, 5, kPeer, 8)),
       [&](Fixture& f) {
         // Nothing moves yet: the new order is only known once the download is in, so the old
         // position stays.
         EXPECT_EQ(position_in(f, 10, kPeer), 3);
         std::vector<uint32_t> kinds;
         for (const Tmem_download& d : f.c.protocol->queue()->items()) kinds.push_back(d.kind);
         // One download, and of that kind only.
         EXPECT_EQ(kinds, std::vector<uint32_t>{12});
       },
       {}},
      {"4007 whose blob lies past the packet is dropped",
       org_order_packet(true, order_blob(10, 5, kPeer, 8), 40),
       [&](Fixture& f) { EXPECT_EQ(position_in(f, 10, kPeer), 3); },
       {}},
      {"4010 keeps the old position in the new department",
       moved(kPeer, 10, 11),
       [&](Fixture& f) {
         EXPECT_EQ(position_in(f, 10, kPeer), -1);
         EXPECT_EQ(position_in(f, 11, kPeer), 3);
         // The membership is kept on the user as well as in the department, and both sides must
         // change together; a count of 2 would mean the old one was left behind on the user.
         EXPECT_EQ(f.dir.users.find_user(kPeer)->memberships.size(), 1u);
       },
       {{KVM_USER_LEFT_DEPT, kPeer, 10}, {KVM_USER_ENTERED_DEPT, kPeer, 11}}},
      {"4010 without a membership of the old department: position 999",
       moved(kOther, 10, 11),
       [&](Fixture& f) { EXPECT_EQ(position_in(f, 11, kOther), 999); },
       {{KVM_USER_LEFT_DEPT, kOther, 10}, {KVM_USER_ENTERED_DEPT, kOther, 11}}},
      {"4010 for an unknown user",
       moved(kStranger, 10, 11),
       [&](Fixture& f) { EXPECT_EQ(position_in(f, 11, kStranger), -1); },
       {}},
      {"20 stores the profile and sets the contact texts",
       profile_packet(kPeer),
       [](Fixture& f) {
         // Starts zeroed with only the id filled in, which is the key for the lookup, so the
         // values checked below can only come from the store.
         tag_user_exte e{};
         e.uid = kPeer;
         ASSERT_EQ(f.store.select_by_id(&e, kPartExte), 1);
         EXPECT_EQ(e.age, 33);
         // The version saved is the server's 12, not the one the asker named in the packet.
         EXPECT_EQ(e.extver, 12u);
         EXPECT_EQ(std::u16string(e.website), u"http://w");
         EXPECT_EQ(std::u16string(e.others), u"other");
         // Three of the texts are also copied to the user in the list, besides the profile saved
         // in the store.
         EXPECT_EQ(f.dir.users.find_user(kPeer)->jobs, u"engineer");
         EXPECT_EQ(f.dir.users.find_user(kPeer)->tel, u"5551");
         EXPECT_EQ(f.dir.users.find_user(kPeer)->mobile, u"139");
       },
       {{KVM_PROFILE, kPeer, 0}}},
      {"20 over a stored profile (+24 the asker's version)",
       profile_packet(kOther, 11),
       [](Fixture& f) {
         tag_user_exte e{};
         e.uid = kOther;
         ASSERT_EQ(f.store.select_by_id(&e, kPartExte), 1);
         // The asker named version 11; the reply's own version is the one that is saved.
         EXPECT_EQ(e.extver, 12u);
         EXPECT_EQ(std::u16string(e.others), u"other");
       },
       {{KVM_PROFILE, kOther, 0}}},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.deliver(row.packet);
    // The row's check looks at the download queue as well as the lists, so it has to run on this
    // fixture before it is gone.
    row.check(f);
    Posts got = f.posts();
    // A download that cannot connect here reports its own failure: not the handler's post.
    std::erase_if(got, [](const std::vector<uint64_t>& p) { return p[0] == KVM_WORK_FAILED; });
    // Compared after the filter above, so order and number still count for the handler's own
    // messages.
    EXPECT_EQ(got, row.posts);
  }
}

// A department change (4005, change 0) carries its name and place: the department's display-filter
// flag, colour and counts stay as they were.
TEST(DirectoryChangeHandlers, ADepartmentChangeKeepsWhatItDoesNotCarry) {
  Fixture f;
  f.dir.depts.set_dept_flag(10);
  f.dir.depts.find_dept(10)->tcolor = 0x336699;
  // Works out the counts first, so that the number compared at the end is a computed one.
  f.dir.depts.update_counts();
  // Taken as a plain number, not through a pointer, because the change may alter or replace the
  // record.
  const uint32_t members = f.dir.depts.find_dept(10)->member_count;
  // The flag has to be set before the packet arrives; otherwise finding it afterwards would not
  // show that it was kept.
  ASSERT_EQ(f.dir.depts.find_dept(10)->filter_flag, 1);
  // Department 10 with parent 0 as before, and a new name and place. The name fills 30 to 157, the
  // two bytes behind it stay zero, and the order 4 sits at 160, the end of the 162 bytes.
  f.deliver(Fixed(4005, 162).u16(16, 0).u32(20, 10).u32(24, 0).u16(28, 0).text(30, 128, "Renamed").u16(160, 4).b);
  // Looked up again instead of using a pointer from before the delivery.
  const tag_dept_data* d = f.dir.depts.find_dept(10);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->name, u"Renamed");
  EXPECT_EQ(d->displayorder, 4u);
  EXPECT_EQ(d->filter_flag, 1);
  EXPECT_EQ(d->tcolor, 0x336699u);
  EXPECT_EQ(d->member_count, members);
}

// Every command cut at every length below the fields it reads is dropped: no change, no post,
// no read past the packet (the sanitizers watch).
TEST(ClubGroupHandlers, CutPacketsAreDropped) {
  struct Row {
    uint32_t command;
    std::vector<uint8_t> packet;
    // A 0 stands for the full size of the packet and is filled in below, for packets whose length
    // depends on compression or on their texts. For a 4006 it is 481, not 484: the last three
    // bytes carry no field.
    uint32_t needed;  // the shortest length the handler acts on
  };
  std::vector<Row> rows = {
      {300, club_created({.cid = 60, .name = "A"}), kClubCreateSize},
      {302, club_leave({.cid = 50, .uid = kPeer}), kClubLeaveNeeded},
      {303, club_updated({.cid = 50, .owner = kMe, .name = "A"}), kClubUpdateSize},
      {306, club_deleted({.cid = 50}), kClubDeleteReplySize},
      {307, club_notice({.cid = 50, .notice = "t"}), kClubNoticeReplySize},
      {308, member_packet(308, 50, kMe, members({kOther}), false), 40},
      {309, member_packet(309, 70, kMe, details(kPeer, "N", "", {kPeer}), false), 47},
      {310, club_join({.cid = 50, .owner = kPeer, .uid = kOther}), kClubJoinNeeded},
      {311,
       write_club_refusal(
           {.cid = 50, .command = kCmdClubJoin, .limit = 2, .members = 2, .refused = {{kOther, kClubRefusedFull}}}),
       kClubRefusedFixed + kClubRefusedRecordSize},
      {601, group_member(601, {.uid = kOther, .gid = 5}), kGroupMemberReplySize},
      {602, group_member(602, {.uid = kPeer, .gid = 5}), kGroupMemberReplySize},
      {603, group_member(603, {.uid = kPeer, .gid = 5}), kGroupMemberReplySize},
      {604, group_name(604, {.gid = 6, .name = "G"}), kGroupNameReplySize},
      {605, group_deleted({.gid = 5}), kGroupDeleteReplySize},
      {606, group_name(606, {.gid = 5, .name = "G"}), kGroupNameReplySize},
      {1013, Fixed(1013, 217).u32(16, 10).u32(20, 20).text(24, 64, "a").b, 217},
      {4006, Fixed(4006, 484).u32(20, 21).u32(24, 10).b, 481},
      {4007, org_order_packet(true, order_blob(10, 5, kPeer, 8)), 0},
      {4010, Bytes::packet(4010).u32(kPeer).u32(10).u32(11).done(), 24},
      {20, profile_packet(kPeer), 0},
  };
  for (Row& row : rows) {
    if (row.needed == 0) row.needed = static_cast<uint32_t>(row.packet.size());
  }
  for (const Row& row : rows) {
    // A dropped packet changes nothing, so one fixture serves every cut of a command.
    Fixture cuts;
    // Starts at the bare 12-byte head and stops one byte short of what is needed; for a 4010 that
    // is 12 to 23.
    for (uint32_t cut = 12; cut < row.needed; ++cut) {
      SCOPED_TRACE(std::to_string(row.command) + " cut at " + std::to_string(cut));
      Fixture& f = cuts;
      // The copy is exactly as long as the cut so that a read past it is caught.
      std::vector<uint8_t> p(row.packet.begin(), row.packet.begin() + cut);
      // The head must state the cut length too, so that it agrees with the length passed and the
      // handler has only the shortness to go by.
      store_u32(p.data(), cut);
      // Calls the handler itself, so a packet is dropped by the handler's own length check and not
      // by something dispatch does before it.
      f.c.protocol->handler_of(row.command)(f.c.protocol.get(), p.data(), cut);
      kv_test::pump_until([] { return false; }, 1);
      // The messages pile up in the shared fixture, so one wrong post also fails the later cuts of
      // that command. The first cut reported is the one to look at.
      EXPECT_TRUE(f.posts().empty());
      // The counts catch a half-read packet that adds something: a club from a 300, 309 or 310, a
      // group from a 604, a user from a 1013 or 4006.
      EXPECT_EQ(f.dir.clubs.count(), 1u);
      EXPECT_EQ(f.club_members(50), (std::vector<uint32_t>{kMe, kPeer}));
      EXPECT_EQ(f.group_members(5), std::vector<uint32_t>{kPeer});
      EXPECT_EQ(f.dir.groups.count(), 1u);
      EXPECT_EQ(f.dir.users.count(), 3u);
      EXPECT_EQ(f.dir.users.find_user(kPeer)->memberships.size(), 1u);
    }
    // And the whole packet is acted on.
    Fixture f;
    // Shows that the packet was good, so the cuts above were dropped for their length and not for
    // some other fault in it. It gets a fresh fixture, so a post left over from a cut cannot
    // satisfy the check.
    f.c.protocol->handler_of(row.command)(f.c.protocol.get(), row.packet.data(),
                                          static_cast<uint32_t>(row.packet.size()));
    kv_test::pump_until([] { return false; }, 2);
    EXPECT_FALSE(f.posts().empty()) << row.command;
  }
}

}  // namespace
}  // namespace kv
