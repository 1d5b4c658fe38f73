// Code-page conversions: GBK, UTF-8 and UTF-16 (with surrogate pairs).
#include <gtest/gtest.h>

#include "platform/codepage.h"
#include "platform/text_cut.h"

namespace kv {
namespace {

struct GbkRow {
  const char* name;
  const char* utf8;
  const char* gbk;  // the GBK bytes of the same text
};

const GbkRow kGbkRows[] = {
    {"ascii", "korvu 123", "korvu 123"},
    {"empty", "", ""},
    {"chinese", "\xE4\xB8\xAD\xE6\x96\x87", "\xD6\xD0\xCE\xC4"},             // zhong wen
    {"mixed", "a\xE4\xB8\xAD" "b", "a\xD6\xD0" "b"},
    {"full-width comma", "\xEF\xBC\x8C", "\xA3\xAC"},
};

TEST(PlatformCodepage, GbkRoundTrips) {
  for (const GbkRow& r : kGbkRows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(utf8_to_ansi(r.utf8), r.gbk);
    EXPECT_EQ(ansi_to_utf8(r.gbk), r.utf8);
    EXPECT_EQ(utf16_to_codepage(codepage_to_utf16(r.gbk, kCodePageGbk), kCodePageGbk), r.gbk);
    EXPECT_EQ(codepage_to_utf16(r.gbk, kCodePageAnsi), utf8_to_utf16(r.utf8));
  }
}

struct Utf16Row {
  const char* name;
  const char* utf8;
  std::u16string utf16;
};

const Utf16Row kUtf16Rows[] = {
    {"ascii", "abc", u"abc"},
    {"two-byte", "\xC3\xA9", u"\u00E9"},
    {"three-byte", "\xE4\xB8\xAD", u"\u4E2D"},
    {"surrogate pair", "\xF0\x9F\x98\x80", std::u16string{char16_t(0xD83D), char16_t(0xDE00)}},
    {"highest code point", "\xF4\x8F\xBF\xBF", std::u16string{char16_t(0xDBFF), char16_t(0xDFFF)}},
    {"pair between text", "a\xF0\x9D\x84\x9E" "b", std::u16string{u'a', char16_t(0xD834), char16_t(0xDD1E), u'b'}},
};

TEST(PlatformCodepage, Utf8Utf16RoundTrips) {
  for (const Utf16Row& r : kUtf16Rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(utf8_to_utf16(r.utf8), r.utf16);
    EXPECT_EQ(utf16_to_utf8(r.utf16), r.utf8);
    EXPECT_EQ(codepage_to_utf16(r.utf8, kCodePageUtf8), r.utf16);
    EXPECT_EQ(utf16_to_codepage(r.utf16, kCodePageUtf8), r.utf8);
    EXPECT_TRUE(is_valid_utf8(r.utf8));
  }
}

struct BadRow {
  const char* name;
  std::string in;
  std::u16string expected;
};

TEST(PlatformCodepage, MalformedInputIsReplaced) {
  const BadRow rows[] = {
      {"lone continuation", "\x80", u"\uFFFD"},
      {"cut sequence", "\xE4\xB8", u"\uFFFD\uFFFD"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const BadRow& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(utf8_to_utf16(r.in), r.expected);
    EXPECT_FALSE(is_valid_utf8(r.in));
  }
  // A lone surrogate in UTF-16 becomes U+FFFD in UTF-8.
  EXPECT_EQ(utf16_to_utf8(std::u16string{char16_t(0xD800), u'x'}), "\xEF\xBF\xBD" "x");
  EXPECT_EQ(utf16_to_utf8(std::u16string{char16_t(0xDC00)}), "\xEF\xBF\xBD");
  // A character GBK cannot hold becomes '?'; the text around it survives.
  std::string gbk = utf8_to_ansi("a\xF0\x9F\x98\x80" "b");
  ASSERT_GE(gbk.size(), 3u);
  EXPECT_EQ(gbk.front(), 'a');
  EXPECT_EQ(gbk.back(), 'b');
  EXPECT_EQ(gbk.find_first_not_of("?", 1), gbk.size() - 1);
  // A cut GBK double-byte character at the end does not swallow the text before it.
  EXPECT_EQ(codepage_to_utf16("ab\xD6", kCodePageGbk).substr(0, 2), u"ab");
}

// Cuts to a field: whole characters only, and all of a text that fits.
struct Utf16CutRow {
  const char* what;
  std::u16string text;
  size_t limit;
  size_t cut;
};

TEST(PlatformCodepage, Utf16CutKeepsSurrogatePairsWhole) {
  const char16_t hi = 0xD83D, lo = 0xDE00;  // one character outside the basic plane
  const Utf16CutRow rows[] = {
      {"fits", u"abc", 3, 3},
      {"shorter than the limit", u"ab", 5, 2},
      {"cut between characters", u"abcd", 2, 2},
      {"cut inside a pair drops its first half", std::u16string{u'a', hi, lo}, 2, 1},
      {"cut after a whole pair", std::u16string{hi, lo, u'b'}, 2, 2},
      {"a pair that fits exactly", std::u16string{u'a', hi, lo}, 3, 3},
      {"the pair alone, limit one", std::u16string{hi, lo}, 1, 0},
      {"limit zero", u"abc", 0, 0},
      {"empty", u"", 0, 0},
      {"a lone second half is cut like a character", std::u16string{u'a', lo, u'b'}, 2, 2},
  };
  for (const Utf16CutRow& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(utf16_cut(r.text, r.limit), r.cut);
  }
  EXPECT_EQ(utf16_char_units(std::u16string{hi, lo}, 0), 2u);
  EXPECT_EQ(utf16_char_units(std::u16string{hi, lo}, 1), 1u);
  EXPECT_EQ(utf16_char_units(std::u16string{hi}, 0), 1u);        // a first half at the end
  EXPECT_EQ(utf16_char_units(std::u16string{hi, u'x'}, 0), 1u);  // a first half alone
  EXPECT_EQ(utf16_char_units(std::u16string{lo, hi}, 0), 1u);    // halves the wrong way round
}

struct Utf8CutRow {
  const char* what;
  std::string text;
  size_t limit;
  size_t cut;
};

TEST(PlatformCodepage, Utf8CutNeverSplitsACharacter) {
  const Utf8CutRow rows[] = {
      {"fits", "abc", 3, 3},
      {"ascii cut", "abcdef", 4, 4},
      {"two-byte character cut in its middle", "a\xC3\xA9", 2, 1},
      {"three-byte character cut after its first byte", "ab\xE4\xB8\xAD", 3, 2},
      {"three-byte character cut after its second byte", "ab\xE4\xB8\xAD", 4, 2},
      {"three-byte character that fits exactly",
       "ab\xE4\xB8\xAD"
       "c",
       5, 5},
      {"four-byte character cut inside",
       "\xF0\x9F\x98\x80"
       "x",
       3, 0},
      {"four-byte character then a cut",
       "\xF0\x9F\x98\x80"
       "xy",
       5, 5},
      {"limit zero", "\xE4\xB8\xAD", 0, 0},
      {"empty", "", 4, 0},
  };
  for (const Utf8CutRow& r : rows) {
    SCOPED_TRACE(r.what);
    const size_t cut = utf8_cut(r.text, r.limit);
    EXPECT_EQ(cut, r.cut);
    EXPECT_TRUE(is_valid_utf8(std::string_view(r.text).substr(0, cut)));
  }
}

// The conversions keep their descriptors per thread: a conversion that stopped inside a
// double-byte character leaves no state behind for the next one, and plain ASCII text is the
// same in every code page but Shift JIS, where the backslash byte is the yen sign.
TEST(PlatformCodepage, ConversionsInARowStartClean) {
  const std::string zhong = "\xD6\xD0";  // U+4E2D in GBK
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    (void)codepage_to_utf16("x\xD6", kCodePageGbk);
    EXPECT_EQ(codepage_to_utf16(zhong + "a", kCodePageGbk), u"\u4E2Da");
    EXPECT_EQ(utf16_to_codepage(u"\u4E2Da", kCodePageGbk), zhong + "a");
    EXPECT_EQ(utf16_to_codepage(u"Load 26000", kCodePageGbk), "Load 26000");
    EXPECT_EQ(codepage_to_utf16("Load 26000", kCodePageAnsi), u"Load 26000");
    EXPECT_EQ(codepage_to_utf16("a\\b", 932), u"a\u00A5b");
    EXPECT_EQ(codepage_to_utf16("a\\b", 1252), u"a\\b");
  }
}

}  // namespace
}  // namespace kv
