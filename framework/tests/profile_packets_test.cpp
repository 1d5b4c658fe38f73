// The profile packets: each written packet reads back as written, every length short of what a
// reader needs is refused, and one case of each lays its fields at the offsets and widths the
// kernel and the client agree on (checked byte by byte here).
#include "framework/profile_packets.h"
#include "testkit/pair_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;

// Goes through fixed_text, so the text ends at its NUL or, with no NUL, at the field's width.
std::string at(const Bytes& p, size_t offset, size_t width) { return fixed_text(p.data() + offset, width); }

// The ten texts all differ, so two fields swapped by the writer or the reader show up in
// same_texts. The array takes its size from kProfileTextCount: a larger count would leave null
// pointers at its end, and a smaller one would not compile.
tag_profile_texts sample_texts() {
  tag_profile_texts t;
  t.age = 41;
  const char* texts[kProfileTextCount] = {"555-1",      "Engineer", "555-2",  "a@b.example",       "0170",
                                          "1985-04-01", "Bavaria",  "Munich", "https://x.example", "more"};
  for (size_t i = 0; i < kProfileTextCount; ++i) t.texts[i] = texts[i];
  return t;
}

// Compares the age and then the texts index by index, so the order of the texts counts as well as
// their content.
bool same_texts(const tag_profile_texts& a, const tag_profile_texts& b) {
  if (a.age != b.age) return false;
  for (size_t i = 0; i < kProfileTextCount; ++i) {
    if (a.texts[i] != b.texts[i]) return false;
  }
  return true;
}

// A packet, the shortest length its reader takes, a check that it reads back as written and a
// check of its bytes at their literal offsets.
using Row = kvtest::ReadBackRow;

// The rows outlive the locals of this function, so the lambdas that need a command, a least length
// or the written fields capture them by value. A reference capture would dangle by the time the
// test runs them.
std::vector<Row> rows() {
  std::vector<Row> out;

  // These four commands share one layout, so a single case runs under each and the byte check
  // captures the command to compare it at offset 4.
  for (uint32_t command : {kCmdPasswordChange, kCmdProfileResult, kCmdOwnPhotoChecked, kCmdPhotoChecked}) {
    Bytes p(kTwoWordsSize);
    write_two_words(p.data(), command, 42, 2);
    out.push_back({command, "two words", p, kTwoWordsSize,
                   [](const uint8_t* b, size_t n) {
                     tag_two_words_fields f;
                     return read_two_words(b, n, f) && f.first == 42 && f.second == 2;
                   },
                   [command](const Bytes& b) {
                     EXPECT_EQ(load_u32(b.data()), 24u);
                     EXPECT_EQ(load_u32(b.data() + 4), command);
                     // In the packets of fixed size the word at 12 repeats the total length. In
                     // the profile reply and the profile save below it is instead the offset at
                     // which the variable part starts.
                     EXPECT_EQ(load_u32(b.data() + 12), 24u);
                     EXPECT_EQ(load_u32(b.data() + 16), 42u);
                     EXPECT_EQ(load_u32(b.data() + 20), 2u);
                   }});
  }

  {
    tag_name_change_fields f{43, "Ann", "Away", 2, 1};
    Bytes p(kNameChangeSize);
    write_name_change(p.data(), f);
    // The reader takes two lengths here: the full packet of 668 bytes and a shorter request
    // without the result. The row therefore gives the request size as its least length.
    out.push_back({kCmdNameChange, "display name and signature", p, kNameChangeRequestSize,
                   [](const uint8_t* b, size_t n) {
                     tag_name_change_fields g;
                     if (!read_name_change(b, n, g)) return false;
                     // A packet shorter than kNameChangeSize does not hold the whole result word
                     // at 664, and the reader is then expected to give 0 instead of the written 1.
                     const uint32_t result = n >= kNameChangeSize ? 1u : 0u;
                     return g.uid == 43 && g.name == "Ann" && g.show == "Away" && g.status == 2 && g.result == result;
                   },
                   [](const Bytes& b) {
                     EXPECT_EQ(load_u32(b.data()), 668u);
                     EXPECT_EQ(load_u32(b.data() + 12), 668u);
                     EXPECT_EQ(load_u32(b.data() + 16), 43u);
                     EXPECT_EQ(at(b, 20, 128), "Ann");
                     EXPECT_EQ(at(b, 148, 512), "Away");
                     // The name runs from 20 to 148 and the signature from there to 660. The
                     // status takes two bytes, and two more pass before the result at 664.
                     EXPECT_EQ(load_u16(b.data() + 660), 2u);
                     EXPECT_EQ(load_u32(b.data() + 664), 1u);
                   }});
  }

  {
    Bytes p(kProfileQueryPacketSize);
    write_profile_query(p.data(), {7, 8, 3});
    out.push_back({kCmdProfileRead, "profile query", p, kProfileQueryPacketSize,
                   [](const uint8_t* b, size_t n) {
                     tag_profile_query_fields f;
                     return read_profile_query(b, n, f) && f.asker == 7 && f.uid == 8 && f.version == 3;
                   },
                   [](const Bytes& b) {
                     EXPECT_EQ(load_u32(b.data()), 28u);
                     EXPECT_EQ(load_u32(b.data() + 12), 28u);
                     EXPECT_EQ(load_u32(b.data() + 16), 7u);
                     EXPECT_EQ(load_u32(b.data() + 20), 8u);
                     EXPECT_EQ(load_u32(b.data() + 24), 3u);
                   }});
  }

  {
    tag_profile_reply_fields f;
    f.echo = 7;
    f.uid = 8;
    f.asked_version = 1;
    f.version = 4;
    f.profile = sample_texts();
    // The reply has no fixed size, so the writer builds the buffer itself and takes an upper
    // limit. The row uses the resulting size as the least length, as a reply missing even its last
    // byte must be refused.
    Bytes p = write_profile_reply(f, 4096);
    out.push_back({kCmdProfile, "profile", p, p.size(),
                   [f](const uint8_t* b, size_t n) {
                     tag_profile_reply_fields g;
                     return read_profile_reply(b, n, g) && g.echo == f.echo && g.uid == f.uid &&
                            g.asked_version == f.asked_version && g.version == f.version &&
                            same_texts(g.profile, f.profile);
                   },
                   [](const Bytes& b) {
                     EXPECT_EQ(load_u32(b.data()), b.size());
                     // The profile part begins at 32, right after the four words at 16 to 28; its
                     // first word is the age.
                     EXPECT_EQ(load_u32(b.data() + 12), 32u);
                     EXPECT_EQ(load_u32(b.data() + 16), 7u);
                     EXPECT_EQ(load_u32(b.data() + 20), 8u);
                     EXPECT_EQ(load_u32(b.data() + 24), 1u);
                     EXPECT_EQ(load_u32(b.data() + 28), 4u);
                     EXPECT_EQ(load_u32(b.data() + 32), 41u);
                     // The texts are not in fixed fields here: the first starts right after the
                     // age and is read up to its NUL, so the places of the later ones depend on
                     // the lengths before them.
                     EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 36)), "555-1");
                     EXPECT_EQ(load_u32(b.data() + b.size() - 4), 4u);
                   }});
  }

  // The two low bits of parts choose the parts: 0 writes neither, 1 the basic part, 2 the extended
  // part and 3 both.
  for (int parts = 0; parts < 4; ++parts) {
    tag_profile_save_fields f;
    f.uid = 9;
    f.has_basic = (parts & 1) != 0;
    f.sex = 1;
    const char* basic[kProfileBasicTextCount] = {"Ann", "Away", "555", "Boss", "0170"};
    for (size_t i = 0; i < kProfileBasicTextCount; ++i) f.basic[i] = basic[i];
    f.has_extended = (parts & 2) != 0;
    // Filled in even when has_extended is false, so the byte check for parts 0, which expects 28
    // bytes, also shows that the flag and not the content decides what is written.
    f.extended = sample_texts();
    Bytes p = write_profile_save(f, 8192);
    out.push_back({kCmdProfileUpdate, "profile save", p, p.size(),
                   [f](const uint8_t* b, size_t n) {
                     tag_profile_save_fields g;
                     if (!read_profile_save(b, n, g) || g.uid != f.uid || g.has_basic != f.has_basic ||
                         g.has_extended != f.has_extended)
                       return false;
                     // The loop condition includes has_basic, so without a basic part neither the
                     // texts nor the sex is compared.
                     for (size_t i = 0; f.has_basic && i < kProfileBasicTextCount; ++i) {
                       if (g.basic[i] != f.basic[i] || g.sex != f.sex) return false;
                     }
                     return !f.has_extended || same_texts(g.extended, f.extended);
                   },
                   [f](const Bytes& b) {
                     EXPECT_EQ(load_u32(b.data()), b.size());
                     EXPECT_EQ(load_u32(b.data() + 12), 28u);
                     EXPECT_EQ(load_u32(b.data() + 16), 9u);
                     EXPECT_EQ(load_u32(b.data() + 20), f.has_basic ? 1u : 0u);
                     EXPECT_EQ(load_u32(b.data() + 24), f.has_extended ? 1u : 0u);
                     // Whichever part comes first starts at 28. With both present the extended
                     // part follows the basic texts, whose lengths vary, so its place is not
                     // checked here and the read-back covers it.
                     if (f.has_basic) {
                       EXPECT_EQ(load_u32(b.data() + 28), 1u);
                       EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 32)), "Ann");
                     } else if (f.has_extended) {
                       EXPECT_EQ(load_u32(b.data() + 28), 41u);
                     } else {
                       EXPECT_EQ(b.size(), 28u);
                     }
                   }});
  }

  {
    tag_user_info_fields f{44, 1, "Ann", "Away", "555", "Boss", "0170"};
    Bytes p(kUserInfoSize);
    write_user_info(p.data(), f);
    out.push_back({kCmdUserInfo, "a user's changed profile", p, kUserInfoSize,
                   [](const uint8_t* b, size_t n) {
                     tag_user_info_fields g;
                     return read_user_info(b, n, g) && g.uid == 44 && g.sex == 1 && g.name == "Ann" &&
                            g.show == "Away" && g.tel == "555" && g.jobs == "Boss" && g.mobile == "0170";
                   },
                   [](const Bytes& b) {
                     EXPECT_EQ(load_u32(b.data()), 536u);
                     EXPECT_EQ(load_u32(b.data() + 16), 44u);
                     EXPECT_EQ(b[20], 1);
                     // The sex takes one byte, so the texts start at the odd offset 21 with no
                     // padding: 21 + 128 = 149, + 256 = 405, + 32 = 437, + 64 = 501, + 32 = 533.
                     // Three bytes then fill the packet to 536.
                     EXPECT_EQ(at(b, 21, 128), "Ann");
                     EXPECT_EQ(at(b, 149, 256), "Away");
                     EXPECT_EQ(at(b, 405, 32), "555");
                     EXPECT_EQ(at(b, 437, 64), "Boss");
                     EXPECT_EQ(at(b, 501, 32), "0170");
                     EXPECT_EQ(b[533], 0);
                     EXPECT_EQ(b[535], 0);
                   }});
  }

  {
    Bytes p(kRemarkSize);
    write_remark(p.data(), {41, 42, "boss"});
    out.push_back({kCmdRemarkSet, "remark", p, kRemarkLeast,
                   [](const uint8_t* b, size_t n) {
                     tag_remark_fields f;
                     // The text may be cut by the length received: 26 bytes give "bo", and the
                     // full 152 give "boss" because substr stops at the end. Below 24 the
                     // subtraction wraps to a huge count, and the result then rests on the
                     // reader's refusal.
                     const std::string want = std::string("boss").substr(0, n - 24);
                     return read_remark(b, n, f) && f.owner == 41 && f.uid == 42 && f.text == want;
                   },
                   [](const Bytes& b) {
                     EXPECT_EQ(load_u32(b.data()), 152u);
                     EXPECT_EQ(load_u32(b.data() + 16), 41u);
                     EXPECT_EQ(load_u32(b.data() + 20), 42u);
                     EXPECT_EQ(at(b, 24, 128), "boss");
                   }});
  }

  for (uint32_t command : {kCmdPhotoCrcUpdate, kCmdPhotoCheck}) {
    Bytes p(kPhotoCrcSize);
    write_photo_crc(p.data(), command, {45, "abc"});
    // The two commands share a layout but not a least length, so the reader is told which one
    // applies.
    const uint32_t least = command == kCmdPhotoCrcUpdate ? kPhotoCrcLeast : kPhotoCheckLeast;
    out.push_back({command, "photo checksum", p, least,
                   [least](const uint8_t* b, size_t n) {
                     tag_photo_crc_fields f;
                     // The checksum starts at 20, so a packet of 22 bytes that the reader accepts
                     // must give "ab".
                     const std::string want = std::string("abc").substr(0, n - 20);
                     return read_photo_crc(b, n, least, f) && f.uid == 45 && f.crc == want;
                   },
                   [command](const Bytes& b) {
                     EXPECT_EQ(load_u32(b.data()), 84u);
                     EXPECT_EQ(load_u32(b.data() + 4), command);
                     EXPECT_EQ(load_u32(b.data() + 16), 45u);
                     EXPECT_EQ(at(b, 20, 64), "abc");
                   }});
  }

  for (uint32_t command : {kCmdPhotoFiles, kCmdPhotoList}) {
    Bytes p = write_uid_list(command, {41, 42});
    out.push_back({command, "user list", p, p.size(),
                   [](const uint8_t* b, size_t n) {
                     std::vector<uint32_t> got;
                     return read_uid_list(b, n, got) && got == std::vector<uint32_t>{41, 42};
                   },
                   [command](const Bytes& b) {
                     EXPECT_EQ(load_u32(b.data()), 22u);
                     EXPECT_EQ(load_u32(b.data() + 4), command);
                     // The count takes two bytes right after the 12-byte head, which puts the ids
                     // at 14 and 18, off a four-byte boundary. Two ids make 12 + 2 + 2 * 4 = 22
                     // bytes.
                     EXPECT_EQ(load_u16(b.data() + 12), 2u);
                     EXPECT_EQ(load_u32(b.data() + 14), 41u);
                     EXPECT_EQ(load_u32(b.data() + 18), 42u);
                   }});
  }
  return out;
}

TEST(ProfilePackets, EachReadsBackIsRefusedShortAndLiesAtItsOffsets) { kvtest::expect_read_back_rows(rows()); }

TEST(ProfilePackets, TextsAreCutToTheirFieldAndReadWithinIt) {
  tag_name_change_fields f;
  f.name = std::string(300, 'n');
  f.show = std::string(900, 's');
  uint8_t p[kNameChangeSize];
  write_name_change(p, f);
  tag_name_change_fields g;
  ASSERT_TRUE(read_name_change(p, sizeof p, g));
  // The writer keeps the last byte of a field for the NUL, so 300 letters come back as 127 and the
  // 900 of the signature as 511.
  EXPECT_EQ(g.name.size(), kNameChangeNameField - 1);
  EXPECT_EQ(g.show.size(), kNameChangeShowField - 1);
  // A field without a terminator is read within its width.
  std::fill(p + 20, p + 148, uint8_t{'x'});
  // The 128 bytes from 20 to 147 are now all 'x'. A reader looking for a NUL alone would run on
  // into the signature at 148.
  ASSERT_TRUE(read_name_change(p, sizeof p, g));
  EXPECT_EQ(g.name, std::string(kNameChangeNameField, 'x'));
}

TEST(ProfilePackets, ListsAndStreamsThatPromiseMoreThanTheyHoldAreRefused) {
  Bytes list = write_uid_list(kCmdPhotoFiles, {1, 2, 3});
  std::vector<uint32_t> got;
  // Three ids take 26 bytes, while a count of 4 needs 30.
  store_u16(list.data() + 12, 4);
  EXPECT_FALSE(read_uid_list(list.data(), list.size(), got));
  // The largest count a 16-bit field can hold would need 14 + 65535 * 4 = 262154 bytes.
  store_u16(list.data() + 12, 0xFFFF);
  EXPECT_FALSE(read_uid_list(list.data(), list.size(), got));

  tag_profile_save_fields f;
  f.uid = 1;
  f.has_basic = true;
  Bytes save = write_profile_save(f, 8192);
  tag_profile_save_fields g;
  // The variable part may start neither inside the 28-byte head, as with 0 and 27, nor past the
  // end. With 0xFFFFFFFF a sum in 32 bits would wrap to a small number and could pass a bounds
  // check.
  for (uint32_t head : {0u, 27u, static_cast<uint32_t>(save.size()) + 1, 0xFFFFFFFFu}) {
    Bytes bad = save;
    store_u32(bad.data() + 12, head);
    EXPECT_FALSE(read_profile_save(bad.data(), bad.size(), g)) << head;
  }
  // The sex or a text cut short.
  ASSERT_TRUE(read_profile_save(save.data(), save.size(), g));
  // Lengths 29 to 31 cut the sex word at 28, and the longer ones cut the texts after it. The full
  // packet was accepted just before, so the missing bytes are what is refused.
  for (size_t n = 29; n < save.size(); ++n) EXPECT_FALSE(read_profile_save(save.data(), n, g)) << n;
  // The extended part announced but absent.
  store_u32(save.data() + 24, 1);
  EXPECT_FALSE(read_profile_save(save.data(), save.size(), g));

  tag_profile_reply_fields r;
  r.profile = sample_texts();
  // The limit of 4096 leaves ample room. With the limit of 40 used further down, the head of 32
  // and the age of 4 leave four bytes, too few for the first text, and the result is an empty
  // vector instead of a shortened reply.
  Bytes reply = write_profile_reply(r, 4096);
  tag_profile_reply_fields back;
  store_u32(reply.data() + 12, static_cast<uint32_t>(reply.size()) + 4);
  EXPECT_FALSE(read_profile_reply(reply.data(), reply.size(), back));
  // A reply that does not fit the writer's limit is not written.
  EXPECT_TRUE(write_profile_reply(r, 40).empty());
}

}  // namespace
}  // namespace kv
