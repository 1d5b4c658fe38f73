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

std::string field(const std::vector<uint8_t>& p, size_t at, size_t size) { return fixed_text(p.data() + at, size); }

TEST(ClubWire, JoinRequestLayout) {
  const std::vector<uint8_t> p = make_club_join(70, 5, 7, 3, 1, u"Chess \"club\"");
  ASSERT_EQ(p.size(), 160u);
  EXPECT_EQ(load_u32(p.data()), 160u);
  EXPECT_EQ(load_u32(p.data() + 4), kCmdClubJoin);
  EXPECT_EQ(std::memcmp(p.data() + 8, "\x1C\x1F\x1E\x1D", 4), 0);
  EXPECT_EQ(load_u32(p.data() + 12), 160u);
  EXPECT_EQ(load_u32(p.data() + 16), 70u);
  EXPECT_EQ(load_u32(p.data() + 20), 5u);
  EXPECT_EQ(load_u32(p.data() + 24), 7u);
  EXPECT_EQ(load_u16(p.data() + 28), 3u);
  EXPECT_EQ(load_u16(p.data() + 30), 1u);
  EXPECT_EQ(field(p, 32, 128), "Chess \"club\"");  // UTF-8 as it is: only the club change swaps quotes
}

TEST(ClubWire, ClubChangeSwapsQuotesAndKeepsTheWindow) {
  const std::vector<uint8_t> p = make_club_change(70, 7, u"Bob's \"club\"", u"Say \"hi\"", 1, 0xABCD1234u, 937);
  ASSERT_EQ(p.size(), 672u);
  EXPECT_EQ(load_u32(p.data() + 4), kCmdClubUpdate);
  EXPECT_EQ(load_u32(p.data() + 12), 672u);
  EXPECT_EQ(load_u32(p.data() + 16), 70u);
  EXPECT_EQ(load_u32(p.data() + 20), 7u);
  EXPECT_EQ(field(p, 24, 128),
            "Bob\x16s \x17"
            "club\x17");
  EXPECT_EQ(field(p, 152, 512), "Say \x17hi\x17");
  EXPECT_EQ(load_u32(p.data() + 664), 1u);
  EXPECT_EQ(load_u32(p.data() + 668), 0xABCD1234u);
  // An empty notice leaves its field all zero.
  const std::vector<uint8_t> q = make_club_change(70, 7, u"x", u"", 0, 1, 937);
  EXPECT_TRUE(std::all_of(q.begin() + 152, q.begin() + 664, [](uint8_t b) { return b == 0; }));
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
  EXPECT_EQ(field(p, 24, 128).size(), 126u);
  EXPECT_EQ(p[24 + 127], 0);
}

TEST(ClubWire, MemberChangeLayoutAndLimit) {
  const std::vector<uint8_t> p = make_club_member_change(70, 7, 7, u"Chess", u"Notice", {3, 4}, {5});
  ASSERT_EQ(p.size(), 668u + 8 + 12);
  EXPECT_EQ(load_u32(p.data()), p.size());
  EXPECT_EQ(load_u32(p.data() + 4), kCmdClubMembers);
  EXPECT_EQ(load_u32(p.data() + 12), 668u);
  EXPECT_EQ(load_u32(p.data() + 16), 70u);
  EXPECT_EQ(load_u32(p.data() + 20), 7u);
  EXPECT_EQ(load_u32(p.data() + 24), 7u);
  EXPECT_EQ(field(p, 28, 128), "Chess");
  EXPECT_EQ(field(p, 156, 512), "Notice");
  EXPECT_EQ(load_u32(p.data() + 668), 2u);
  EXPECT_EQ(load_u32(p.data() + 672), 3u);
  EXPECT_EQ(load_u32(p.data() + 676), 4u);
  EXPECT_EQ(load_u32(p.data() + 680), 1u);
  EXPECT_EQ(load_u32(p.data() + 684), 5u);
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
