// The club dialogs' packets and records: the layouts of 310, 303, 307 and 301, quotes as 0x16 and
// 0x17 in the club change only, texts cut to their fields on character boundaries, a member change
// too large for one request refused, and the club id of a join record read only from a number.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/people/club_wire.h"
#include "framework/commands.h"
#include "framework/packet.h"

namespace kv {
namespace {

TEST(ClubWire, JoinRequestLayout) {
  const std::vector<uint8_t> p = make_club_join(70, 5, 7, 3, 1, u"Chess \"club\"");
  ASSERT_EQ(p.size(), kClubJoinSize);
  EXPECT_EQ(packet_length(p.data()), kClubJoinSize);
  EXPECT_EQ(packet_command(p.data()), kCmdClubJoin);
  EXPECT_TRUE(packet_marker_ok(p.data()));
  tag_club_join_fields got;
  ASSERT_TRUE(read_club_join(p.data(), p.size(), got));
  // UTF-8 as it is: only the club change swaps quotes.
  EXPECT_EQ(
      got, (tag_club_join_fields{.cid = 70, .owner = 5, .uid = 7, .type = 3, .jointype = 1, .name = "Chess \"club\""}));
}

TEST(ClubWire, NoticeRequestLayout) {
  const std::vector<uint8_t> p = make_club_notice_request(70, 7);
  ASSERT_EQ(p.size(), kClubRequestSize);
  EXPECT_EQ(packet_command(p.data()), kCmdClubNotice);
  tag_club_request_fields got;
  ASSERT_TRUE(read_club_request(p.data(), p.size(), got));
  EXPECT_EQ(got, (tag_club_request_fields{.cid = 70, .value = 7}));
}

TEST(ClubWire, ClubChangeSwapsQuotesAndKeepsTheWindow) {
  const std::vector<uint8_t> p = make_club_change(70, 7, u"Bob's \"club\"", u"Say \"hi\"", 1, 0xABCD1234u, 937);
  ASSERT_EQ(p.size(), kClubUpdateSize);
  EXPECT_EQ(packet_command(p.data()), kCmdClubUpdate);
  tag_club_update_fields got;
  ASSERT_TRUE(read_club_update_request(p.data(), p.size(), got));
  EXPECT_EQ(got, (tag_club_update_fields{.cid = 70,
                                         .owner = 7,
                                         .name = "Bob\x16s \x17"
                                                 "club\x17",
                                         .notice = "Say \x17hi\x17",
                                         .jointype = 1,
                                         .value = 0xABCD1234u}));
  // An empty notice leaves its field all zero: the packet is the pair's with an empty notice.
  const std::vector<uint8_t> q = make_club_change(70, 7, u"x", u"", 0, 1, 937);
  std::vector<uint8_t> want(kClubUpdateSize);
  write_club_update_request(want.data(), {.cid = 70, .owner = 7, .name = "x", .value = 1});
  EXPECT_EQ(q, want);
}

// Long texts are cut on character boundaries so that the terminator fits: a three-byte character
// never ends the field half written, in UTF-8 and in the ANSI code page.
TEST(ClubWire, TextsAreCutOnCharacterBoundaries) {
  const struct {
    const char* what;
    std::u16string text;
    size_t limit;
    uint32_t mode;
    size_t bytes;
  } rows[] = {
      {"ascii fits", u"abc", 127, 937, 3},
      {"64 CJK characters in UTF-8: 42 of them fit 127 bytes", std::u16string(64, u'\x4E2D'), 127, 937, 126},
      {"64 CJK characters in the ANSI code page fit exactly minus one", std::u16string(64, u'\x4E2D'), 127, 936, 126},
      {"a surrogate pair is never split", u"ab\xD83D\xDE00", 5, 937, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(club_text_cut(r.text, r.limit, r.mode).size(), r.bytes);
  }
  const std::vector<uint8_t> p = make_club_change(1, 7, std::u16string(64, u'\x4E2D'), u"", 0, 0, 937);
  tag_club_update_fields got;
  ASSERT_TRUE(read_club_update_request(p.data(), p.size(), got));
  EXPECT_EQ(got.name, club_text_cut(std::u16string(64, u'\x4E2D'), kClubNameTextField - 1, 937));
  EXPECT_EQ(got.name.size(), 126u);
}

TEST(ClubWire, MemberChangeLayoutAndLimit) {
  const std::vector<uint8_t> p = make_club_member_change(70, 7, 7, u"Chess", u"Notice", {3, 4}, {5});
  ASSERT_EQ(p.size(), kClubMembersFixed + 8 + 12);
  EXPECT_EQ(packet_length(p.data()), p.size());
  EXPECT_EQ(packet_command(p.data()), kCmdClubMembers);
  tag_club_members_fields got;
  ASSERT_TRUE(read_club_members_request(p.data(), p.size(), got));
  EXPECT_EQ(got, (tag_club_members_fields{.fixed = kClubMembersFixed,
                                          .cid = 70,
                                          .requester = 7,
                                          .passed = 7,
                                          .text1 = "Chess",
                                          .text2 = "Notice",
                                          .added = {3, 4},
                                          .removed = {5}}));
  // 1879 ids fill the 8192 bytes a session takes; one more is refused, not sent over the limit.
  std::vector<uint32_t> many(1000, 9), rest(879, 8);
  EXPECT_EQ(make_club_member_change(70, 7, 7, u"c", u"", many, rest).size(), 8192u);
  rest.push_back(8);
  EXPECT_TRUE(make_club_member_change(70, 7, 7, u"c", u"", many, rest).empty());
}

TEST(ClubWire, JoinRecords) {
  tag_db_message rec;
  make_join_request_record(rec, 70, 9, 7, u"Let me in", "2026-12-14 10:00:00");
  EXPECT_EQ(rec.type, kMsgJoinRequest);
  EXPECT_EQ(rec.sendcid, 70u);
  EXPECT_EQ(rec.sendid, 9u);
  EXPECT_EQ(rec.recvid, 7u);
  EXPECT_EQ(rec.showed, 1);
  EXPECT_STREQ(rec.customobj, "70");
  EXPECT_STREQ(rec.message, "Let me in");
  EXPECT_STREQ(rec.time, "2026-12-14 10:00:00");
  make_join_answer_record(rec, true, 70, 7, 9, u"Chess", "t");
  EXPECT_EQ(rec.type, kMsgJoinAccepted);
  EXPECT_EQ(rec.sendid, 7u);
  EXPECT_EQ(rec.recvid, 9u);
  EXPECT_STREQ(rec.customobj, "70");
  EXPECT_STREQ(rec.message, "yes");
  make_join_answer_record(rec, false, 70, 7, 9, u"Échecs", "t");
  EXPECT_EQ(rec.type, kMsgJoinRefused);
  EXPECT_STREQ(rec.customobj,
               "\xC3\x89"
               "checs");
  EXPECT_STREQ(rec.message, "no");
}

TEST(ClubWire, ClubIdOfRecordNeedsADecimalNumber) {
  const struct {
    const char* customobj;
    bool ok;
    uint32_t cid;
  } rows[] = {{"70", true, 70},    {"", false, 0},           {"7x", false, 0},          {"-1", false, 0},
              {"Chess", false, 0}, {"4294967296", false, 0}, {"4294967295", true, ~0u}, {" 70", false, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.customobj);
    tag_db_message rec{};
    std::strncpy(rec.customobj, r.customobj, sizeof rec.customobj - 1);
    uint32_t cid = 0;
    EXPECT_EQ(club_id_of_record(rec, cid), r.ok);
    if (r.ok) {
      EXPECT_EQ(cid, r.cid);
    }
  }
}

}  // namespace
}  // namespace kv
