// The account dialogs' packets: the department list as reply 1010 (plain and compressed) and as
// the downloaded blob, cut at every length and with a false compressed length; the accounts a
// registration sends; texts that do not fit their fields; the digests over the UTF-8 bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "client/people/account_wire.h"
#include "framework/account_packets.h"
#include "framework/commands.h"
#include "framework/group_packets.h"
#include "framework/packet.h"
#include "platform/md5.h"
#include "platform/zlib_binder.h"

namespace kv {
namespace {

// Gives three departments, one for each registration type: 0 takes the account as typed, 1 has the
// prefix abc, 2 has the number range 8000 to 8999. They are not in display order, which the
// sorting test relies on, and their names hold German and Chinese letters so that an encoding that
// loses non-ASCII text is noticed.
std::vector<tag_signup_dept> sample() {
  std::vector<tag_signup_dept> list(3);
  list[0] = {1, 0, 0, u"Zentrale", 2, 0, 0, u"", 0, 0};
  list[1] = {2, 1, 1, u"Vertrieb Süd", 1, 1, 1, u"abc", 0, 0};
  list[2] = {3, 1, 1, u"支持", 0, 1, 2, u"", 8000, 8999};
  return list;
}

// Binds zlib at the first call and keeps it for the later ones. The check is an EXPECT because the
// ASSERT forms return from a void function and cannot stand in one that returns a value; after a
// failed bind the next call tries again.
const ZlibApi& zlib() {
  static ZlibBinding binding;
  if (!binding.bound()) {
    EXPECT_TRUE(binding.bind(""));
  }
  return binding.api();
}

// A plain function, so that the parsers can take it as a pointer; a null pointer stands for a
// client without zlib.
int inflate_fn(unsigned char* dest, unsigned long* dest_len, const unsigned char* src, unsigned long src_len) {
  return zlib().uncompress(dest, dest_len, src, src_len);
}

std::vector<uint8_t> packed(const std::vector<uint8_t>& raw) {
  // Compressed data can come out larger than its input, so the buffer gets one hundredth and 64
  // bytes more: 1000 bytes get 1074. len holds the room on the way in and the true length on the
  // way out.
  std::vector<uint8_t> out(raw.size() + raw.size() / 100 + 64);
  unsigned long len = out.size();
  EXPECT_EQ(zlib().compress(out.data(), &len, raw.data(), raw.size()), 0);
  out.resize(len);
  return out;
}

// Builds the server's answer from a body that is already plain or compressed; the flag only marks
// it and compresses nothing. packed_length and head let a test write false values into an
// otherwise good packet.
std::vector<uint8_t> reply_1010(const std::vector<uint8_t>& body, uint32_t count, bool compressed, uint32_t on = 1,
                                uint32_t packed_length = 0, uint32_t head = kSignupListHead) {
  tag_register_info_fields f;
  f.head = head;
  f.open = on != 0;
  f.count = count;
  f.compressed = compressed;
  // 0 means the body's true length, so a false length of 0 cannot be asked for here. Plain replies
  // carry the body's length too.
  f.packed_length = packed_length != 0 ? packed_length : static_cast<uint32_t>(body.size());
  return write_register_info(f, body.data(), body.size());
}

void expect_sample(const std::vector<tag_signup_dept>& got) {
  // ASSERT leaves only this helper, not the calling test; it keeps the lines below from indexing a
  // list that is too short.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].name, u"Vertrieb Süd");
  EXPECT_EQ(got[1].regprefix, u"abc");
  EXPECT_EQ(got[1].regswitch, 1);
  EXPECT_EQ(got[2].name, u"支持");
  EXPECT_EQ(got[2].regbegin, 8000u);
  EXPECT_EQ(got[2].regend, 8999u);
}

TEST(SignupListTest, PlainCompressedAndDownloadedListsReadAlike) {
  const std::vector<uint8_t> raw = encode_signup_departments(sample());
  // The same list receives the three results, so each parse must replace what it holds: appending
  // would give 6 entries after the second.
  std::vector<tag_signup_dept> got;
  auto plain = reply_1010(raw, 3, false);
  ASSERT_EQ(parse_signup_list_reply(plain.data(), plain.size(), inflate_fn, got), SignupList::kOk);
  expect_sample(got);
  const auto z = packed(raw);
  auto compressed = reply_1010(z, 3, true);
  ASSERT_EQ(parse_signup_list_reply(compressed.data(), compressed.size(), inflate_fn, got), SignupList::kOk);
  expect_sample(got);
  // A download has no packet header: four bytes with the inflated size, then the zlib stream.
  std::vector<uint8_t> blob(4);
  store_u32(blob.data(), static_cast<uint32_t>(raw.size()));
  blob.insert(blob.end(), z.begin(), z.end());
  ASSERT_EQ(parse_signup_download(blob.data(), blob.size(), inflate_fn, got), SignupList::kOk);
  expect_sample(got);
}

TEST(SignupListTest, ALargeCompressedListIsNotCutAtEightKilobytes) {
  std::vector<tag_signup_dept> many;
  for (uint32_t i = 1; i <= 2000; ++i)
    many.push_back({i, 0, 0, u"Abteilung Nummer " + std::u16string(20, u'x'), i, 1, 0, u"", 0, 0});
  const std::vector<uint8_t> raw = encode_signup_departments(many);
  // Guards the test data itself: the inflated list must exceed 32 KB, four times the 8 KB named in
  // the title, or the test would pass without trying a large list.
  ASSERT_GT(raw.size(), 8192u * 4);
  std::vector<tag_signup_dept> got;
  auto reply = reply_1010(packed(raw), 2000, true);
  ASSERT_EQ(parse_signup_list_reply(reply.data(), reply.size(), inflate_fn, got), SignupList::kOk);
  EXPECT_EQ(got.size(), 2000u);
}

TEST(SignupListTest, SwitchAndCountSayClosedAndEmpty) {
  std::vector<tag_signup_dept> got;
  // The count is 0 here as well, so the switch must be looked at before the count: closed wins
  // over empty.
  auto off = reply_1010({}, 0, false, 0);
  EXPECT_EQ(parse_signup_list_reply(off.data(), off.size(), inflate_fn, got), SignupList::kClosed);
  auto none = reply_1010({}, 0, false, 1);
  EXPECT_EQ(parse_signup_list_reply(none.data(), none.size(), inflate_fn, got), SignupList::kEmpty);
}

// Every shorter form of a good answer is refused as broken and read nothing.
TEST(SignupListTest, RepliesCutAtEveryLengthAreBroken) {
  const std::vector<uint8_t> raw = encode_signup_departments(sample());
  for (bool compressed : {false, true}) {
    const auto full = reply_1010(compressed ? packed(raw) : raw, 3, compressed);
    // Runs from an empty packet to one byte short; the full length is left out because it is a
    // good answer.
    for (size_t n = 0; n < full.size(); ++n) {
      // Copied to its own vector, so the bytes after the cut are really gone and a memory checker
      // can notice a read beyond them.
      std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(n));
      std::vector<tag_signup_dept> got;
      EXPECT_EQ(parse_signup_list_reply(cut.data(), cut.size(), inflate_fn, got), SignupList::kBroken)
          << "cut at " << n << (compressed ? " compressed" : " plain");
      EXPECT_TRUE(got.empty());
    }
  }
  std::vector<uint8_t> blob(4);
  const auto z = packed(raw);
  store_u32(blob.data(), static_cast<uint32_t>(raw.size()));
  blob.insert(blob.end(), z.begin(), z.end());
  // Here the whole blob stays in memory and only the stated length shrinks, so the parser must
  // keep to n and not find the rest of the stream by luck.
  for (size_t n = 0; n < blob.size(); ++n) {
    std::vector<tag_signup_dept> got;
    EXPECT_EQ(parse_signup_download(blob.data(), n, inflate_fn, got), SignupList::kBroken) << "cut at " << n;
  }
}

TEST(SignupListTest, FalseLengthsAreBroken) {
  const std::vector<uint8_t> raw = encode_signup_departments(sample());
  const auto z = packed(raw);
  struct Row {
    const char* what;
    uint32_t packed_length;
    uint32_t head;
  } rows[] = {
      {"compressed length beyond the packet", static_cast<uint32_t>(z.size()) + 1, kSignupListHead},
      {"compressed length far beyond the packet", 0xFFFFFFF0u, kSignupListHead},
      {"compressed length short of the stream", static_cast<uint32_t>(z.size()) - 3, kSignupListHead},
      {"fixed part beyond the packet", static_cast<uint32_t>(z.size()), 0x7FFFFFFFu},
      {"fixed part shorter than its fields", static_cast<uint32_t>(z.size()), 16},
  };
  // The body is the same good stream in each row and one length is false at a time. 0xFFFFFFF0
  // tries a sum that wraps in 32 bits: with 32 added it becomes 16, which would pass a careless
  // comparison with the packet's size.
  for (const Row& r : rows) {
    auto p = reply_1010(z, 3, true, 1, r.packed_length, r.head);
    std::vector<tag_signup_dept> got;
    EXPECT_EQ(parse_signup_list_reply(p.data(), p.size(), inflate_fn, got), SignupList::kBroken) << r.what;
  }
  // A body whose count promises more records than it holds.
  std::vector<uint8_t> lying = raw;
  // An encoded list begins with its record count; this one says 4 but holds 3.
  store_u32(lying.data(), 4);
  std::vector<tag_signup_dept> got;
  EXPECT_FALSE(parse_signup_departments(lying.data(), lying.size(), got));
  // The largest count: multiplied by a record size in 32 bits it would overflow, so it must be
  // refused by what the buffer holds.
  store_u32(lying.data(), 0xFFFFFFFFu);
  EXPECT_FALSE(parse_signup_departments(lying.data(), lying.size(), got));
  // A download whose stated size differs from what inflates.
  std::vector<uint8_t> blob(4);
  // The stream itself is intact and inflates fully, to one byte less than stated; inflating
  // without an error is not enough, the sizes must agree.
  store_u32(blob.data(), static_cast<uint32_t>(raw.size()) + 1);
  blob.insert(blob.end(), z.begin(), z.end());
  EXPECT_EQ(parse_signup_download(blob.data(), blob.size(), inflate_fn, got), SignupList::kBroken);
  // Compressed without a zlib to inflate it.
  auto p = reply_1010(z, 3, true);
  EXPECT_EQ(parse_signup_list_reply(p.data(), p.size(), nullptr, got), SignupList::kBroken);
}

TEST(SignupListTest, OrderIsLevelThenDisplayOrder) {
  auto list = sample();
  list.push_back({9, 0, 0, u"Erste", 1, 1, 0, u"", 0, 0});
  sort_signup_departments(list);
  std::vector<uint32_t> dids;
  for (const auto& d : list) dids.push_back(d.did);
  // Level 0 comes first: 9 with display order 1, then 1 with order 2. In level 1, 3 has order 0
  // and 2 has order 1. Neither the ids nor the order of insertion decide.
  EXPECT_EQ(dids, (std::vector<uint32_t>{9, 1, 3, 2}));
}

// Type 0 sends what was typed and ignores the prefix. Type 1 puts the prefix in front unless the
// text already begins with it in the same letter case: abc12 stays, ABC12 becomes abcABC12, and
// ab, shorter than the prefix, becomes abcab. Type 2 sends an empty account.
TEST(SignupRequestTest, AccountByRegistrationType) {
  struct Row {
    uint32_t type;
    std::u16string prefix, typed, sent;
  } rows[] = {
      {0, u"", u"zoë", u"zoë"},     {0, u"abc", u"12", u"12"},    {1, u"abc", u"abc12", u"abc12"},
      {1, u"abc", u"12", u"abc12"}, {1, u"abc", u"ab", u"abcab"}, {1, u"abc", u"ABC12", u"abcABC12"},
      {2, u"abc", u"12", u""},
  };
  for (const Row& r : rows) {
    tag_signup_dept d;
    d.regtype = r.type;
    d.regprefix = r.prefix;
    EXPECT_EQ(signup_account(d, r.typed), r.sent) << "type " << r.type;
  }
}

TEST(SignupRequestTest, FieldsAndLimits) {
  // A department of type 2 with the range 100 to 200: the request carries an empty account and the
  // range's two ends.
  tag_signup_dept d{7, 1, 1, u"x", 0, 1, 2, u"", 100, 200};
  uint8_t p[kSignupRequestSize];
  const std::string digest = password_digest(u"pässwort");
  EXPECT_EQ(digest, md5_hex(std::string("p\xC3\xA4sswort")));
  ASSERT_TRUE(build_signup_request(d, "", "Zoë", true, digest, p));
  EXPECT_EQ(packet_length(p), kSignupRequestSize);
  EXPECT_EQ(packet_command(p), kCmdRegisterAccount);
  tag_register_request_fields sent;
  ASSERT_TRUE(read_register_request(p, sizeof p, sent));
  EXPECT_EQ(sent.mode, 2u);
  EXPECT_EQ(sent.did, 7u);
  EXPECT_EQ(sent.account, "");
  EXPECT_EQ(sent.name, "Zo\xC3\xAB");
  EXPECT_TRUE(sent.first_sex);
  EXPECT_EQ(sent.password, digest);
  EXPECT_EQ(sent.first, 100u);
  EXPECT_EQ(sent.last, 200u);
  // Writing the fields just read must give the same packet byte for byte, which also covers bytes
  // the reader does not return, such as the unused rest of a text field.
  uint8_t again[kSignupRequestSize];
  write_register_request(again, sent);
  EXPECT_EQ(std::memcmp(p, again, sizeof p), 0);
  // 63 bytes fit the account field with its terminator, 64 do not; never cut.
  EXPECT_TRUE(build_signup_request(d, std::string(63, 'a'), "n", false, digest, p));
  EXPECT_FALSE(build_signup_request(d, std::string(64, 'a'), "n", false, digest, p));
  std::string name;
  for (int i = 0; i < 64; ++i) name += "\xC3\xA9";  // 64 characters, 128 bytes
  EXPECT_FALSE(build_signup_request(d, "a", name, false, digest, p));
  // The name's limit is in bytes: 126 of them are 63 whole characters, so the cut does not split
  // an é.
  EXPECT_TRUE(build_signup_request(d, "a", name.substr(0, 126), false, digest, p));
}

TEST(SignupRequestTest, ResultCutAtEveryLengthIsRefused) {
  uint8_t r[kSignupReplySize];
  write_register_reply(r, {false, 0, 55, "8001"});
  tag_signup_result got;
  ASSERT_TRUE(parse_signup_result(r, sizeof r, got));
  EXPECT_FALSE(got.failed);
  EXPECT_EQ(got.uid, 55u);
  EXPECT_EQ(got.account, "8001");
  // Lengths from 0 to one byte short are refused, so a partial reply never passes for a result.
  for (size_t n = 0; n < sizeof r; ++n) EXPECT_FALSE(parse_signup_result(r, n, got)) << n;
  // An account field without a terminator is read within its 64 bytes.
  std::memset(r + kSignupReplySize - kSignupAccountField, 'x', kSignupAccountField);
  // The account is the reply's last field, so a search for its terminator that is not limited to
  // the field would run out of r; the 64 letters come back whole.
  ASSERT_TRUE(parse_signup_result(r, sizeof r, got));
  EXPECT_EQ(got.account.size(), 64u);
}

TEST(AccountRequestTest, PasswordAndGroupPackets) {
  uint8_t p[kPasswordRequestSize];
  build_password_request(42, password_digest(u"alt"), password_digest(u"neü"), p);
  EXPECT_EQ(packet_length(p), 276u);
  EXPECT_EQ(packet_command(p), kCmdPasswordChange);
  tag_password_change_fields sent;
  ASSERT_TRUE(read_password_change(p, sizeof p, sent));
  EXPECT_EQ(sent.uid, 42u);
  EXPECT_EQ(sent.old_digest, md5_hex(std::string("alt")));
  EXPECT_EQ(sent.new_digest, md5_hex(std::string("ne\xC3\xBC")));
  uint8_t g[kGroupRequestSize];
  tag_group_name_fields asked;
  // Group id 0 chooses the create command. The type 9 passed in does not reach the packet: a new
  // group is written as kGroupKindOwn.
  ASSERT_TRUE(build_group_request(42, 0, 9, "Freunde", g));
  EXPECT_EQ(packet_command(g), kCmdGroupCreate);
  ASSERT_TRUE(read_group_name_request(g, sizeof g, asked));
  EXPECT_EQ(asked, (tag_group_name_fields{.owner = 42, .gid = 0, .value = kGroupKindOwn, .name = "Freunde"}));
  // An id other than 0 makes it a rename, and here the type passed in is the one sent.
  ASSERT_TRUE(build_group_request(42, 17, 3, "Kollegen", g));
  EXPECT_EQ(packet_command(g), kCmdGroupRename);
  ASSERT_TRUE(read_group_name_request(g, sizeof g, asked));
  EXPECT_EQ(asked, (tag_group_name_fields{.owner = 42, .gid = 17, .value = 3, .name = "Kollegen"}));
  // 127 bytes fit the name field and 128 do not; a name too long is refused, not cut.
  EXPECT_TRUE(build_group_request(42, 0, 3, std::string(127, 'g'), g));
  EXPECT_FALSE(build_group_request(42, 0, 3, std::string(128, 'g'), g));
}

}  // namespace
}  // namespace kv
