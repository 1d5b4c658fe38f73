// What the main window puts on the wire or into an address: the own-signature request (command
// 16) byte for byte, and channel addresses with the account and web password in them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/shell/main_window.h"

namespace kv {
namespace {

TEST(SignatureRequest, GoldenBytes) {
  const std::vector<uint8_t> p = Tfrm_korvu_mainform::make_signature_packet(0x01020304, u"签名 ok", 2);
  std::vector<uint8_t> expected(668, 0);
  const uint8_t head[] = {0x9C, 0x02, 0, 0, 16, 0, 0, 0, 0x1C, 0x1F, 0x1E, 0x1D, 0x9C, 0x02, 0, 0, 4, 3, 2, 1};
  std::copy(std::begin(head), std::end(head), expected.begin());
  const uint8_t text[] = {0xE7, 0xAD, 0xBE, 0xE5, 0x90, 0x8D, 0x20, 0x6F, 0x6B};
  std::copy(std::begin(text), std::end(text), expected.begin() + 148);
  expected[660] = 2;
  EXPECT_EQ(p, expected);
}

// The text field holds 512 bytes with its terminator: a long text is cut before the character
// that would not fit whole, and the bytes after it stay zero.
TEST(SignatureRequest, LongTextIsCutOnACharacterBoundary) {
  struct Row {
    const char* what;
    std::u16string text;
    size_t kept;
  };
  const Row rows[] = {
      {"ASCII", std::u16string(600, u'a'), 511},
      {"three-byte characters", std::u16string(600, u'字'), 510},
      {"exactly 511 bytes", std::u16string(511, u'b'), 511},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<uint8_t> p = Tfrm_korvu_mainform::make_signature_packet(1, row.text, 0);
    ASSERT_EQ(p.size(), 668u);
    size_t n = 0;
    while (n < 512 && p[148 + n] != 0) ++n;
    EXPECT_EQ(n, row.kept);
    for (size_t i = 148 + n; i < 660; ++i) ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(p[660], 0);
  }
}

TEST(ChannelUrl, AccountAndPasswordArePercentEncodedIntoTheirPlaces) {
  struct Row {
    const char* what;
    const char* url;
    const char* account;
    const char* password;
    const char* expected;
  };
  const Row rows[] = {
      {"plain", "http://h/c?u=%1&p=%2", "anna", "t0k", "http://h/c?u=anna&p=t0k"},
      {"%20 in the account", "http://h/c?u=%1&p=%2", "a%20b", "t", "http://h/c?u=a%2520b&p=t"},
      {"%n in the account", "http://h/c?u=%1&p=%2", "%n%s", "t", "http://h/c?u=%25n%25s&p=t"},
      {"& and = in the account", "http://h/c?u=%1&p=%2", "a&p=x", "t", "http://h/c?u=a%26p%3Dx&p=t"},
      {"%2 in the account stays the account's", "http://h/c?u=%1&p=%2", "x%2", "pw", "http://h/c?u=x%252&p=pw"},
      {"password before account", "http://h/c?p=%2&u=%1", "anna", "t", "http://h/c?p=t&u=anna"},
      {"only the first of each", "http://h/c?u=%1&v=%1&p=%2", "a", "b", "http://h/c?u=a&v=%1&p=b"},
      {"no places: unchanged", "http://h/c?x=%s%n%d", "a", "b", "http://h/c?x=%s%n%d"},
      {"non-ASCII account", "http://h/c?u=%1", "安娜", "", "http://h/c?u=%E5%AE%89%E5%A8%9C"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Tfrm_korvu_mainform::make_channel_url(row.url, row.account, row.password), row.expected);
  }
}

}  // namespace
}  // namespace kv
