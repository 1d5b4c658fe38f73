// The profile card's packets: 19 and 24 in their fixed layouts, 21 with its parts and flags, and
// every text cut to its field at a character boundary, never past it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/people/profile_wire.h"
#include "framework/commands.h"
#include "framework/packet.h"
#include "framework/profile_packets.h"

namespace kv {
namespace {

// True when the bytes are whole UTF-8 characters.
bool whole_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the character: 0xC3 shifted by 5 is 6, so two bytes; 0xE4
    // shifted by 4 is 14, so three. A continuation byte (0x80 to 0xBF) in the lead position
    // matches no case and gives 0, which fails the text.
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // This catches a text cut inside its last character, and it keeps the loop below from indexing
    // past the end.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

TEST(ProfileWire, QueryAndRemarkHaveTheirFixedLayouts) {
  const auto q = make_profile_query(7, 8, 3);
  ASSERT_EQ(q.size(), kProfileQuerySize);
  EXPECT_EQ(load_u32(q.data()), 28u);
  EXPECT_EQ(packet_command(q.data()), kCmdProfileRead);
  EXPECT_TRUE(packet_marker_ok(q.data()));
  tag_profile_query_fields asked;
  ASSERT_TRUE(read_profile_query(q.data(), q.size(), asked));
  EXPECT_EQ(asked.asker, 7u);
  EXPECT_EQ(asked.uid, 8u);
  EXPECT_EQ(asked.version, 3u);
  uint8_t again[kProfileQuerySize];
  // Writing the fields just read must give the same bytes again, so reader and writer have to
  // agree on the place of each field.
  write_profile_query(again, asked);
  EXPECT_EQ(std::vector<uint8_t>(again, again + sizeof again), q);

  const auto empty = make_remark(7, 8, u"");
  ASSERT_EQ(empty.size(), kRemarkRequestSize);
  EXPECT_EQ(packet_command(empty.data()), kCmdRemarkSet);
  uint8_t blank[kRemarkRequestSize];
  write_remark(blank, {7, 8, ""});
  EXPECT_EQ(std::vector<uint8_t>(blank, blank + sizeof blank), empty) << "an empty remark leaves its field zero";
  // 100 two-byte characters: 63 fit with the terminator in 128 bytes.
  const auto long_remark = make_remark(7, 8, std::u16string(100, u'é'));
  tag_remark_fields sent;
  ASSERT_TRUE(read_remark(long_remark.data(), long_remark.size(), sent));
  EXPECT_EQ(sent.owner, 7u);
  EXPECT_EQ(sent.uid, 8u);
  // 63 characters of two bytes make 126; a 64th would reach 128 and leave no room for the
  // terminator.
  EXPECT_EQ(sent.text.size(), 126u);
  EXPECT_TRUE(whole_utf8(sent.text));
  EXPECT_EQ(long_remark.back(), 0);
}

TEST(ProfileWire, SaveCarriesTheFlaggedPartsWithEveryTextInItsField) {
  // Texts longer than every field, of three-byte characters: each must end on a whole character
  // within its field (the terminator counted).
  const std::u16string huge(700, u'中');
  tag_profile_basic b;
  b.sex = 0;
  b.name = b.show = b.tel = b.jobs = b.mobile = huge;
  tag_profile_extended e;
  e.age = 44;
  e.tel = e.jobs = e.fax = e.email = e.mobile = e.birthday = e.province = e.city = e.website = e.others = huge;
  // The sizes stand in the order in which the strings follow each other in the packet, because the
  // loops below read them in sequence. A field added to or moved in the layout has to change here
  // too.
  const size_t basic_fields[] = {128, 512, 32, 64, 32};
  const size_t extended_fields[] = {32, 64, 32, 255, 32, 32, 64, 64, 255, 512};
  const struct {
    const char* what;
    const tag_profile_basic* basic;
    const tag_profile_extended* ext;
  } rows[] = {
      {"basic only", &b, nullptr}, {"extended only", nullptr, &e}, {"both", &b, &e}, {"none", nullptr, nullptr}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto p = make_profile_save(7, r.basic, r.ext);
    ASSERT_LE(p.size(), kProfileSaveLimit);
    EXPECT_EQ(load_u32(p.data()), p.size());
    EXPECT_EQ(packet_command(p.data()), kCmdProfileUpdate);
    tag_profile_save_fields sent;
    ASSERT_TRUE(read_profile_save(p.data(), p.size(), sent));
    EXPECT_EQ(sent.uid, 7u);
    EXPECT_EQ(sent.has_basic, r.basic != nullptr);
    EXPECT_EQ(sent.has_extended, r.ext != nullptr);
    // Reading starts behind the fixed head. The basic part comes first when it is there, then the
    // extended one, each led by its number and followed by its strings.
    TMemGet in(p.data(), static_cast<uint32_t>(p.size()), kProfileSaveHead);
    uint32_t v = 0;
    if (r.basic) {
      ASSERT_TRUE(in.get_u32(v));
      EXPECT_EQ(v, 0u);
      for (size_t field : basic_fields) {
        std::string t;
        ASSERT_TRUE(in.get_string(t));
        EXPECT_LE(t.size() + 1, field);
        // For a field of 32, ten characters give 30 bytes and 31 with the terminator; one more
        // would need 34. For 255, 84 characters give 253, and one more would need 256.
        EXPECT_GT(t.size() + 1 + 3, field);  // as much as fits
        EXPECT_TRUE(whole_utf8(t));
      }
    }
    if (r.ext) {
      ASSERT_TRUE(in.get_u32(v));
      EXPECT_EQ(v, 44u);
      for (size_t field : extended_fields) {
        std::string t;
        ASSERT_TRUE(in.get_string(t));
        EXPECT_LE(t.size() + 1, field);
        EXPECT_GT(t.size() + 1 + 3, field);
        EXPECT_TRUE(whole_utf8(t));
      }
    }
    uint8_t extra = 0;
    // A failed read here shows that the parts consumed the whole packet. In the row without parts
    // it shows that the head stands alone.
    EXPECT_FALSE(in.get_u8(extra)) << "bytes after the last part";
  }
}

}  // namespace
}  // namespace kv
