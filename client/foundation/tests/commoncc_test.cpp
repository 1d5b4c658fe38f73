// Tfun_commoncc: folders, time and size texts, text operations, identifiers, files and folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/tests/test_support.h"
#include "platform/crc32.h"
#include "platform/paths.h"
#include "testkit/eventually.h"

using kv::Tfun_commoncc;
using namespace kvtest;

namespace {

// ---- program and per-user folders ----

TEST(CommonccFolders, AppPathRows) {
  struct Row {
    const char16_t* program;
    const char16_t* sub;
    bool flag;
    const char16_t* want;
  } rows[] = {
      {u"/apps/korvu/korvu", u"\\misc\\photo\\", false, u"/apps/korvu/misc/photo/"},
      {u"/apps/korvu/korvu", nullptr, true, u"/apps/korvu/"},
      {u"/apps/korvu/korvu", u"/bin/kvupdater", false, u"/apps/korvu/bin/kvupdater"},
      {u"/apps/korvu/bin/korvu", u"/misc/photo/", false, u"/apps/korvu/misc/photo/"},
      {u"/apps/korvu/bin/korvu", nullptr, false, u"/apps/korvu"},
  };
  // The rows cover three rules. Backslashes in the sub path become slashes, a program in a bin
  // folder gives the folder above it, and without a sub path the flag decides whether the result
  // ends in a slash.
  for (const Row& r : rows) {
    Tfun_commoncc cc(r.program);
    std::u16string out;
    cc.get_app_path(out, r.sub, r.flag);
    EXPECT_EQ(u8(out), u8(r.want)) << u8(r.program);
  }
}

TEST(CommonccFolders, EmptyProgramPathStartsFromTheCurrentDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  Tfun_commoncc cc(u"");
  std::u16string out;
  cc.get_app_path(out, u"/i18n/", false);
  // With no program path there is no file name to take off, so the sub path follows the current
  // directory directly.
  EXPECT_EQ(u8(out), std::string(cwd) + "/i18n/");
}

TEST(CommonccFolders, AppDataPathFollowsXdgDataHome) {
  TempDir dir;
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", dir.sub("config").c_str(), 1);
  // The config folder is set to a different place than the data folder, so a path built from the
  // wrong variable would not match the rows.
  Tfun_commoncc cc(u"/apps/korvu/korvu");
  struct Row {
    const char16_t* sub;
    std::string want;
  } rows[] = {
      {u"", dir.path() + "/Korvu"},
      {u"\\korvu.ini", dir.path() + "/Korvu/korvu.ini"},
      {u"/users/", dir.path() + "/Korvu/users/"},
  };
  for (const Row& r : rows) {
    std::u16string out;
    cc.get_appdata_path(out, r.sub);
    EXPECT_EQ(u8(out), r.want);
  }
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", dir.path().c_str(), 1);
  // The object made before the change is used again and gives the new folder, so the variables are
  // looked up at the call and not just at construction.
  std::u16string out;
  cc.get_appdata_path(out, u"/users/");
  EXPECT_EQ(u8(out), dir.path() + "/.local/share/Korvu/users/");
}

// ---- time texts ----

class CommonccTime : public ::testing::Test {
 protected:
  // The formatted texts depend on the time zone and on the clock, so both are fixed before a test
  // body runs.
  void SetUp() override {
    use_utc();
    kv::set_clock_for_test(&clock_);
  }
  // The library holds a plain pointer to clock_, a member of this fixture. It must be taken back
  // here, before the fixture is destroyed, or later tests would read a dead object.
  void TearDown() override { kv::set_clock_for_test(nullptr); }
  FixedClock clock_{utc(2024, 3, 5, 9, 7, 2)};
  Tfun_commoncc cc_{u"/apps/korvu/korvu"};
};

TEST_F(CommonccTime, FormatNowUsesTheClockAndTheStampLayout) {
  std::string out;
  // The result is the length of the text: 10 for the date, 1 for the space and 8 for the time make
  // 19.
  EXPECT_EQ(cc_.format_now(out), 19);
  EXPECT_EQ(out, "2024-03-05 09:07:02");
  std::u16string wide;
  cc_.format_now_wide(wide);
  EXPECT_EQ(u8(wide), "2024-03-05 09:07:02");
  // The same string is passed again, so the new stamp must replace the old one and not follow it.
  cc_.format_file_time(utc(1999, 12, 31, 23, 59, 58), out);
  EXPECT_EQ(out, "1999-12-31 23:59:58");
}

TEST_F(CommonccTime, ParseTimeTextRows) {
  struct Row {
    const char* text;
    int f[6];
  } rows[] = {
      {"2024-03-05 09:07:02", {2024, 3, 5, 9, 7, 2}},
      {"2024-03-05", {2024, 3, 5, 0, 0, 0}},
      {"2024-0", {2024, 0, 0, 0, 0, 0}},
      {"abcd-ef-gh ij:kl:mn", {0, 0, 0, 0, 0, 0}},
      {"", {0, 0, 0, 0, 0, 0}},
  };
  for (const Row& r : rows) {
    // The fields start at -1, a value no row expects, so a field the parser leaves unwritten is
    // noticed. Missing and unreadable fields must come out as 0: "2024-0" gives the year 2024 and
    // five zeros.
    int f[6] = {-1, -1, -1, -1, -1, -1};
    Tfun_commoncc::parse_time_text(r.text, f[0], f[1], f[2], f[3], f[4], f[5]);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(f[k], r.f[k]) << r.text << " field " << k;
  }
}

// Days count from 0 for Monday to 6 for Sunday. The rule changes between 2 and 3 September 1752,
// hence the step from 2 to 6 for neighbouring dates. From there the later rule runs on: 14
// September is 11 days after the 3rd, and (6 + 11) % 7 is 3.
TEST_F(CommonccTime, DayOfWeekRows) {
  struct Row {
    int y, m, d, want;
  } rows[] = {
      {2024, 1, 1, 0},   // Monday
      {2024, 3, 1, 4},   // Friday
      {2000, 2, 29, 1},  // Tuesday, leap day
      {2024, 12, 29, 6},
      {1752, 9, 2, 2},   // the earlier rule (Wednesday)
      {1752, 9, 3, 6},   // the later rule
      {1752, 9, 14, 3},  // Thursday
  };
  for (const Row& r : rows) EXPECT_EQ(Tfun_commoncc::day_of_week(r.y, r.m, r.d), r.want) << r.y << "-" << r.m << "-" << r.d;
}

// The form depends on the difference in calendar days, not in hours. Seen from 6 March 2024, the
// same day or a later one gives the time alone, one to four days back give a day word, five and
// six the weekday, and seven or more the full stamp. So 29 February, six days back, is still a
// weekday, and 28 February is written out.
TEST_F(CommonccTime, RelativeTimeRows) {
  struct Row {
    int64_t now;
    const char* stamp;
    const char16_t* want;
  } rows[] = {
      {utc(2024, 3, 6, 12), "2024-03-06 09:07:02", u"09:07"},
      {utc(2024, 3, 6, 12), "2024-03-05 23:59:00", u"昨天 23:59"},
      {utc(2024, 3, 6, 12), "2024-03-04 08:00:00", u"一天前 08:00"},
      {utc(2024, 3, 6, 12), "2024-03-03 08:00:00", u"两天前 08:00"},
      {utc(2024, 3, 6, 12), "2024-03-02 08:00:00", u"三天前 08:00"},
      {utc(2024, 3, 6, 12), "2024-03-01 10:30:00", u"星期五 10:30"},
      {utc(2024, 3, 6, 12), "2024-02-29 10:30:00", u"星期四 10:30"},
      {utc(2024, 3, 6, 12), "2024-02-28 10:30:05", u"2024-02-28 10:30:05"},
      {utc(2024, 3, 6, 12), "2024-03-07 10:30:00", u"10:30"},  // a later date: the time only
      // Across a month end the calendar days count, not the day numbers.
      {utc(2024, 4, 2, 12), "2024-03-30 08:15:00", u"两天前 08:15"},
      {utc(2024, 1, 1, 12), "2023-12-31 08:15:00", u"昨天 08:15"},
      {utc(2024, 4, 6, 12), "2024-03-06 08:15:00", u"2024-03-06 08:15:00"},
      {utc(2025, 3, 6, 12), "2024-03-06 08:15:00", u"2024-03-06 08:15:00"},
  };
  for (const Row& r : rows) {
    // Rows differ in their idea of today, so the clock is moved before each call; the formatter
    // itself stays the same object.
    clock_.set(r.now);
    std::u16string out;
    cc_.format_relative_time(r.stamp, out);
    EXPECT_EQ(u8(out), u8(r.want)) << r.stamp;
  }
}

// The day words are the interface language's: English with the English texts.
TEST_F(CommonccTime, RelativeTimeInTheInterfacesLanguage) {
  kv::Tres_langres table;
  table.set_lang_dir(std::string(KV_SOURCE_LANG_DIR) + "/1033");
  // This stops the test before the global pointer is set, so a failed load leaves nothing behind
  // for other tests.
  ASSERT_TRUE(table.load_language_file());
  kv::g_langres = &table;
  const struct {
    const char* stamp;
    const char16_t* want;
  } rows[] = {
      {"2024-03-06 09:07:02", u"09:07"},
      {"2024-03-05 23:59:00", u"Yesterday 23:59"},
      {"2024-03-03 08:00:00", u"3 days ago 08:00"},
      {"2024-03-01 10:30:00", u"Friday 10:30"},
  };
  clock_.set(utc(2024, 3, 6, 12));
  for (const auto& r : rows) {
    std::u16string out;
    cc_.format_relative_time(r.stamp, out);
    EXPECT_EQ(u8(out), u8(r.want)) << r.stamp;
  }
  // The table is a local of this test. Without the reset the global would point at a destroyed
  // object, and later tests would no longer get the default texts.
  kv::g_langres = nullptr;
}

// The unit is chosen from the exact byte count and the number is rounded afterwards, which is why
// 1048575 reads 1024.00 KB and not 1.00 MB. Negative sizes are shown as zero. The result is true
// just for sizes given in GB, from 1073741824 bytes up.
TEST(CommonccTexts, SizeRows) {
  struct Row {
    int64_t n;
    const char16_t* want;
    bool gb;
  } rows[] = {
      {0, u" 0 Byte", false},
      {-5, u" 0 Byte", false},
      {1, u"1 Byte", false},
      {1023, u"1023 Byte", false},
      {1024, u"1.00 KB", false},
      {1536, u"1.50 KB", false},
      {1048575, u"1024.00 KB", false},
      {1048576, u"1.00 MB", false},
      {1073741823, u"1024.00 MB", false},
      {1073741824, u"1.00 GB", true},
      {5LL * 1073741824 + 536870912, u"5.50 GB", true},
  };
  for (const Row& r : rows) {
    std::u16string out;
    EXPECT_EQ(Tfun_commoncc::format_size(r.n, out), r.gb) << r.n;
    EXPECT_EQ(u8(out), u8(r.want)) << r.n;
  }
}

// With the English texts a size under a kilobyte takes the English word forms.
TEST(CommonccTexts, SizeRowsInEnglish) {
  kv::Tres_langres table;
  table.set_lang_dir(std::string(KV_SOURCE_LANG_DIR) + "/1033");
  ASSERT_TRUE(table.load_language_file());
  kv::g_langres = &table;
  const struct {
    // One byte takes the singular and the other counts the plural, zero included with its leading
    // space. From a kilobyte up the text is the same as without a language table.
    int64_t n;
    const char16_t* want;
  } rows[] = {
      {0, u" 0 bytes"}, {1, u"1 byte"}, {31, u"31 bytes"}, {1023, u"1023 bytes"}, {1536, u"1.50 KB"},
  };
  for (const auto& r : rows) {
    std::u16string out;
    Tfun_commoncc::format_size(r.n, out);
    EXPECT_EQ(u8(out), u8(r.want)) << r.n;
  }
  // Set back before the local table goes out of scope, since the global does not own it.
  kv::g_langres = nullptr;
}

// Zero seconds leave the clock text as it was, yet the three parts are still cleared. A part that
// is zero becomes an empty text: 3605 gives "1", "" and "5". Hours are not folded into days, so
// 86400 reads 24:00:00.
TEST(CommonccTexts, DurationRows) {
  struct Row {
    uint32_t s;
    const char16_t* clock;
    const char16_t* h;
    const char16_t* m;
    const char16_t* sec;
  } rows[] = {
      {0, u"untouched", u"", u"", u""},
      {1, u"00:00:01", u"", u"", u"1"},
      {59, u"00:00:59", u"", u"", u"59"},
      {60, u"00:01:00", u"", u"1", u""},
      {61, u"00:01:01", u"", u"1", u"1"},
      {3599, u"00:59:59", u"", u"59", u"59"},
      {3600, u"01:00:00", u"1", u"", u""},
      {3605, u"01:00:05", u"1", u"", u"5"},
      {3660, u"01:01:00", u"1", u"1", u""},
      {3661, u"01:01:01", u"1", u"1", u"1"},
      {86400, u"24:00:00", u"24", u"", u""},
  };
  for (const Row& r : rows) {
    std::u16string clock = u"untouched", h, m, s;
    Tfun_commoncc::format_duration(r.s, clock, &h, &m, &s);
    EXPECT_EQ(u8(clock), u8(r.clock)) << r.s;
    EXPECT_EQ(u8(h), u8(r.h)) << r.s;
    EXPECT_EQ(u8(m), u8(r.m)) << r.s;
    EXPECT_EQ(u8(s), u8(r.sec)) << r.s;
    // The three parts are optional and may be null. The zero row is left out of the comparison
    // below because the clock text is not written for it.
    std::u16string clock_only;
    Tfun_commoncc::format_duration(r.s, clock_only, nullptr, nullptr, nullptr);
    if (r.s) {
      EXPECT_EQ(u8(clock_only), u8(r.clock));
    }
  }
}

// A full unit is carried over only once it is exceeded. So 60 stays "60 s" while 61 becomes "1 m 1
// s", 3600 stays "60 m 0 s", and 7260, which is two hours and 60 seconds, reads "2 h 0 m 60 s".
// Once a larger unit is shown, the smaller ones follow even when they are zero.
TEST(CommonccTexts, DurationWithWordsRows) {
  struct Row {
    uint32_t s;
    const char* want;
  } rows[] = {
      {0, "0 s"},          {59, "59 s"},          {60, "60 s"},
      {61, "1 m 1 s"},     {3599, "59 m 59 s"},   {3600, "60 m 0 s"},
      {3601, "1 h 0 m 1 s"}, {3661, "1 h 1 m 1 s"}, {7260, "2 h 0 m 60 s"},
  };
  for (const Row& r : rows) {
    std::u16string wide;
    std::string bytes;
    Tfun_commoncc::format_duration_text(r.s, u"h", u"m", u"s", &wide, &bytes);
    EXPECT_EQ(u8(wide), r.want) << r.s;
    EXPECT_EQ(bytes, r.want) << r.s;
  }
  std::u16string wide = u"keep";
  // Both outputs are optional, and passing null for the two of them is allowed.
  Tfun_commoncc::format_duration_text(5, u"时", u"分", u"秒", nullptr, nullptr);
  Tfun_commoncc::format_duration_text(5, u"时", u"分", u"秒", &wide, nullptr);
  // The earlier content "keep" is replaced, not extended.
  EXPECT_EQ(u8(wide), "5 秒");
}

TEST(CommonccTexts, NewerVersionRows) {
  struct Row {
    const char* a;
    const char* b;
    bool want;
  } rows[] = {
      {"5.11.4.17", "5.11.4.9", true}, {"5.11.4.9", "5.11.4.17", false}, {"5.11.4.17", "5.11.4.17", false},
      {"ER", "0.0.0.0", false},        {"ER", "", false},                 {"6", "5.99.99.99", true},
      {"5.99.99.99", "6", false},      {"1.0", "1.0.0.0", false},         {"1.0.0.1", "1.0", true},
      {"", "", false},
  };
  for (const Row& r : rows) EXPECT_EQ(Tfun_commoncc::is_newer_version(r.a, r.b), r.want) << r.a << " vs " << r.b;
}

// ---- text operations ----

TEST(CommonccTexts, CodePageConversions) {
  std::string gbk;
  // The returned counts include the terminating zero: two Chinese characters of two bytes each and
  // one letter make 5, plus 1. The same holds below, where the empty text gives 1.
  EXPECT_EQ(Tfun_commoncc::wide_to_ansi(u"中文a", gbk), 6);
  // The literal is split before the a because that letter is a hex digit and would otherwise be
  // read as part of the escape in front of it.
  EXPECT_EQ(gbk, std::string("\xD6\xD0\xCE\xC4" "a"));
  std::u16string wide;
  EXPECT_EQ(Tfun_commoncc::ansi_to_wide(gbk, wide), 4);
  EXPECT_EQ(u8(wide), "中文a");
  std::string utf8;
  EXPECT_EQ(Tfun_commoncc::wide_to_utf8(u"中", utf8), 4);
  EXPECT_EQ(utf8, "\xE4\xB8\xAD");
  EXPECT_EQ(Tfun_commoncc::utf8_to_wide("", wide), 1);
  EXPECT_TRUE(wide.empty());
}

// Each match overwrites one character, the first of the match, and the length stays the same. In
// "aaa" with "aa" to "b", the match at 0 gives "baa", the next at 1 gives "bba", and then no match
// is left. An empty search text changes nothing.
TEST(CommonccTexts, ReplaceRows) {
  struct Row {
    const char16_t* text;
    const char16_t* search;
    const char16_t* repl;
    const char16_t* want;
  } rows[] = {
      {u"a\\b\\c", u"\\", u"/", u"a/b/c"},
      {u"x#y#", u"#", u" ", u"x y "},
      {u"", u"#", u" ", u""},
      {u"abab", u"ab", u"x", u"xbxb"},
      {u"aaa", u"aa", u"b", u"bba"},
      {u"abc", u"", u"x", u"abc"},
  };
  for (const Row& r : rows) {
    std::u16string t = r.text;
    Tfun_commoncc::replace_char(t, r.search, r.repl);
    EXPECT_EQ(u8(t), u8(r.want));
    std::string b = u8(r.text);
    // The byte version has to follow the same rules, so it runs on the same rows converted to
    // UTF-8.
    Tfun_commoncc::replace_char_ansi(b, u8(r.search), u8(r.repl));
    EXPECT_EQ(b, u8(r.want));
  }
  std::string b = "a-b-c";
  Tfun_commoncc::replace_byte(b, '-', '+');
  EXPECT_EQ(b, "a+b+c");
}

TEST(CommonccTexts, SwapQuoteCharsRoundTrips) {
  const char* rows[] = {"it's \"quoted\"", "none", "", "''\"\""};
  for (const char* text : rows) {
    std::string t = text;
    Tfun_commoncc::swap_quote_chars(t, true);
    EXPECT_EQ(t.find('\''), std::string::npos);
    EXPECT_EQ(t.find('"'), std::string::npos);
    Tfun_commoncc::swap_quote_chars(t, false);
    EXPECT_EQ(t, text);
  }
  std::string t = "'\"";
  Tfun_commoncc::swap_quote_chars(t, true);
  // This pins the exact mapping, which the round trip alone would not notice if both directions
  // changed together.
  EXPECT_EQ(t, std::string("\x16\x17"));
}

// Only a line feed without a carriage return before it gets one, so existing CRLF pairs are not
// doubled. A line feed as the very first character is dropped and not converted.
TEST(CommonccTexts, LfToCrlfRows) {
  struct Row {
    const char16_t* text;
    const char16_t* want;
  } rows[] = {
      {u"a\nb\r\nc", u"a\r\nb\r\nc"},
      {u"\nabc", u"abc"},
      {u"abc\n", u"abc\r\n"},
      {u"\r\n", u"\r\n"},
      {u"", u""},
      {u"x\n\n", u"x\r\n\r\n"},
  };
  for (const Row& r : rows) {
    std::u16string out;
    Tfun_commoncc::lf_to_crlf(r.text, out);
    EXPECT_EQ(out, r.want);
  }
  std::u16string out = u"pre:";
  // The result is appended, so a caller that reuses a string has to empty it first.
  Tfun_commoncc::lf_to_crlf(u"a\nb", out);
  EXPECT_EQ(out, u"pre:a\r\nb");
}

// The prefix is four fields of one character, each led by a caret, and then "^|". Three fields are
// not enough. It need not stand at the start: in the row with "xx" everything up to and including
// the bar is skipped. Without a match the whole text comes back.
TEST(CommonccTexts, SkipFontPrefixRows) {
  struct Row {
    const char16_t* text;
    const char16_t* want;
  } rows[] = {
      {u"^F^1^0^0^|hello", u"hello"},
      {u"^Arial^1^0^0^|hi", u"^Arial^1^0^0^|hi"},  // fields of one character only
      {u"^A^1^0^0^|hi", u"hi"},
      {u"^1^0^0^|hello", u"^1^0^0^|hello"},
      {u"1^0^0^|x", u"1^0^0^|x"},
      {u"no prefix", u"no prefix"},
      {u"xx^a^b^c^d^|t", u"t"},
      {u"", u""},
  };
  for (const Row& r : rows) EXPECT_EQ(std::u16string(Tfun_commoncc::skip_font_prefix(r.text)), r.want) << u8(r.text);
}

// The results are zero-based positions of the last match, -1 for none. In "C:\dir\file.txt" the
// backslashes are at 2 and 6, so 6 is returned. An empty search text counts as not found, not as a
// match at the end.
TEST(CommonccTexts, SearchRows) {
  EXPECT_EQ(Tfun_commoncc::find_last_char(u"C:\\dir\\file.txt", u"\\"), 6);
  EXPECT_EQ(Tfun_commoncc::find_last_char(u"/dir/file.txt", u"/"), 4);
  EXPECT_EQ(Tfun_commoncc::find_last_char(u"abc", u"x"), -1);
  EXPECT_EQ(Tfun_commoncc::find_last_char(u"", u"x"), -1);
  EXPECT_EQ(Tfun_commoncc::find_last_char_ansi("a.b.c", "."), 3);
  EXPECT_EQ(Tfun_commoncc::find_last_char_ansi("", "."), -1);
  EXPECT_EQ(Tfun_commoncc::find_last_text(u"abcabc", u"bc"), 4);
  EXPECT_EQ(Tfun_commoncc::find_last_text(u"abcabc", u""), -1);
  EXPECT_EQ(Tfun_commoncc::find_last_text(u"", u"a"), -1);
  EXPECT_EQ(Tfun_commoncc::find_last_text(u"ab", u"abc"), -1);
}

std::vector<std::string> pieces(std::vector<char*>& list) {
  std::vector<std::string> out;
  for (char* p : list) out.push_back(p);
  // The list owns its pieces, so they are copied above before being freed. Freeing sets the
  // entries to null but keeps their number; the list must be cleared before it is filled again.
  Tfun_commoncc::free_text_list_ansi(list);
  for (char* p : list) EXPECT_EQ(p, nullptr);
  list.clear();
  return out;
}

// A separator right at the start of the remaining text is not taken as one but stays as the first
// character of the next piece. "a,b,,c" gives "a", then "b", and then ",c" from the rest. A
// separator at the very end adds no empty piece.
TEST(CommonccTexts, SplitTextRows) {
  struct Row {
    const char16_t* text;
    const char16_t* sep;
    std::vector<std::string> want;
  } rows[] = {
      {u"a,b,,c", u",", {"a", "b", ",c"}},
      {u"a,b,", u",", {"a", "b"}},
      {u"a", u",", {"a"}},
      {u"", u",", {}},
      {u",a", u",", {",a"}},
      {u"a::b", u"::", {"a", "b"}},
  };
  for (const Row& r : rows) {
    std::vector<char16_t*> list;
    Tfun_commoncc::split_text(r.text, r.sep, list);
    std::vector<std::string> got;
    for (char16_t* p : list) got.push_back(u8(p));
    // The pieces must be copied before this call, as the pointers are null afterwards.
    Tfun_commoncc::free_text_list(list);
    EXPECT_EQ(got, r.want) << u8(r.text);
    for (char16_t* p : list) EXPECT_EQ(p, nullptr);
  }
}

// Two flags decide what happens to empty pieces. With rest set, the second of two separators stays
// in front of the next piece, giving ",b". Otherwise keep turns an empty piece into a single
// space, and without keep it is dropped. The space also stands for an empty end, as in "a,b,", and
// for an empty text.
TEST(CommonccTexts, SplitTextAnsiRows) {
  struct Row {
    const char* text;
    bool rest, keep;
    std::vector<std::string> want;
  } rows[] = {
      {"a,,b", false, true, {"a", " ", "b"}},
      {"a,,b", true, false, {"a", ",b"}},
      {"a,,b", false, false, {"a", "b"}},
      {"a,b,", false, true, {"a", "b", " "}},
      {"a,b,", false, false, {"a", "b"}},
      {"", false, true, {" "}},
      {"", false, false, {}},
      {"a,b", false, true, {"a", "b"}},
  };
  for (const Row& r : rows) {
    std::vector<char*> list;
    Tfun_commoncc::split_text_ansi(r.text, ",", list, r.rest, r.keep);
    EXPECT_EQ(pieces(list), r.want) << r.text << " rest=" << r.rest << " keep=" << r.keep;
  }
  std::vector<char*> list;
  Tfun_commoncc::split_text_by_char_ansi("x|y||z", '|', list, false);
  EXPECT_EQ(pieces(list), (std::vector<std::string>{"x", "y", "z"}));
  // With the last argument true, the second bar stays with the following piece, as with rest
  // above. The same list can be used again because pieces() has cleared it.
  Tfun_commoncc::split_text_by_char_ansi("x|y||z", '|', list, true);
  EXPECT_EQ(pieces(list), (std::vector<std::string>{"x", "y", "|z"}));
}

TEST(CommonccTexts, Identifiers) {
  std::u16string g;
  Tfun_commoncc::new_guid_text(g, true);
  // True gives the bare form of 32 hex digits and 4 hyphens. False adds the two braces, which
  // makes 38.
  EXPECT_EQ(g.size(), 36u);
  Tfun_commoncc::new_guid_text(g, false);
  ASSERT_EQ(g.size(), 38u);
  EXPECT_EQ(g.front(), u'{');
  EXPECT_EQ(g.back(), u'}');
  // The 36 characters between the braces are checked, and the hex letters must be capitals.
  for (char16_t c : g.substr(1, 36)) EXPECT_TRUE(c == u'-' || (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'));
  std::string g8;
  Tfun_commoncc::new_guid_text_utf8(g8, true);
  EXPECT_EQ(g8.size(), 36u);
  std::u16string name;
  int n = Tfun_commoncc::new_unique_name(name);
  // The name looks like a 32-bit number in lower-case hex without leading zeros: one to eight
  // digits, with the length as the return value.
  EXPECT_EQ(n, static_cast<int>(name.size()));
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 8);
  EXPECT_NE(name[0], u'0');
  for (char16_t c : name) EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'));
}

TEST(CommonccTexts, Crc32OfBufferRows) {
  struct Row {
    std::string data;
    uint32_t want;
  } rows[] = {
      {"", 0x00000000u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const Row& r : rows) EXPECT_EQ(kv::buffer_crc32(r.data.data(), r.data.size()), r.want) << r.data.size();
  // Longer than a 16-bit index could count: the whole buffer counts.
  std::string big(70000, 'a');
  // The only different byte is the last one. A length cut to 16 bits would be 70000 - 65536 =
  // 4464, and the checksum would never reach it.
  big[69999] = 'b';
  EXPECT_EQ(kv::buffer_crc32(big.data(), big.size()), kv::crc32_of(big.data(), big.size()));
  EXPECT_NE(kv::buffer_crc32(big.data(), big.size()), kv::crc32_of(big.data(), big.size() - 65536));
}

// ---- path parts ----

TEST(CommonccFiles, ExtractRows) {
  struct Row {
    const char16_t* path;
    int dir_index;
    const char16_t* dir;
    const char16_t* dir_slash;
    const char16_t* name;
    const char16_t* stem;
    const char16_t* ext_dot;
    const char16_t* ext;
  } rows[] = {
      {u"/dir/file.txt", 4, u"/dir", u"/dir/", u"file.txt", u"file", u".txt", u"txt"},
      {u"C:\\dir\\file.txt", 6, u"C:\\dir", u"C:\\dir/", u"file.txt", u"file", u".txt", u"txt"},
      {u"/d/file.tar.gz", 2, u"/d", u"/d/", u"file.tar.gz", u"file.tar", u".gz", u"gz"},
      {u"file.txt", -1, u"-", u"-", u"file.txt", u"file", u".txt", u"txt"},
      {u"/a.b/file", 4, u"/a.b", u"/a.b/", u"file", u"file", u".b/file", u"b/file"},
      {u".hidden", -1, u"-", u"-", u".hidden", u"", u"-", u"-"},
  };
  for (const Row& r : rows) {
    // The dash marks an output that was not written. It is put back before the folder and
    // extension calls, as these may leave it; the name calls write their output for all the rows.
    std::u16string out = u"-";
    EXPECT_EQ(Tfun_commoncc::extract_file_dir(r.path, out, false), r.dir_index) << u8(r.path);
    EXPECT_EQ(out, r.dir) << u8(r.path);
    out = u"-";
    Tfun_commoncc::extract_file_dir(r.path, out, true);
    EXPECT_EQ(out, r.dir_slash) << u8(r.path);
    Tfun_commoncc::extract_file_name(r.path, out, false);
    EXPECT_EQ(out, r.name) << u8(r.path);
    Tfun_commoncc::extract_file_name(r.path, out, true);
    EXPECT_EQ(out, r.stem) << u8(r.path);
    out = u"-";
    Tfun_commoncc::extract_file_ext(r.path, out, true);
    EXPECT_EQ(out, r.ext_dot) << u8(r.path);
    out = u"-";
    Tfun_commoncc::extract_file_ext(r.path, out, false);
    EXPECT_EQ(out, r.ext) << u8(r.path);
  }
}

TEST(CommonccFiles, FoldersAreCreatedTestedAndDeleted) {
  TempDir t;
  ASSERT_FALSE(t.path().empty());
  std::u16string deep = t.wsub("a/b/c");
  EXPECT_TRUE(Tfun_commoncc::create_directory_path(deep));
  for (const char* rel : {"a", "a/b", "a/b/c"}) EXPECT_TRUE(Tfun_commoncc::directory_exists(t.wsub(rel))) << rel;
  EXPECT_TRUE(Tfun_commoncc::directory_exists(t.wsub("a/b/c/")));
  // Repeating the call has to succeed, so callers need not test for the folder first.
  EXPECT_TRUE(Tfun_commoncc::create_directory_path(deep));  // existing folders are no error
  EXPECT_FALSE(Tfun_commoncc::directory_exists(u""));
  EXPECT_FALSE(Tfun_commoncc::directory_exists(t.wsub("missing")));
  // The last part is taken as a file name: the folders x and x/y are made, the file is not. A bare
  // file name has no folder to make and gives false.
  EXPECT_TRUE(Tfun_commoncc::create_file_dir(t.wsub("x/y/file.txt")));
  EXPECT_TRUE(Tfun_commoncc::directory_exists(t.wsub("x/y")));
  EXPECT_FALSE(Tfun_commoncc::create_file_dir(u"file.txt"));

  ASSERT_TRUE(write_bytes(t.sub("a/b/c/f1"), "12345"));
  ASSERT_TRUE(write_bytes(t.sub("a/f2"), "123"));
  EXPECT_TRUE(Tfun_commoncc::file_exists(t.wsub("a/f2")));
  // A folder counts as existing here too; directory_exists is the call that tells the two apart.
  EXPECT_TRUE(Tfun_commoncc::file_exists(t.wsub("a")));
  EXPECT_FALSE(Tfun_commoncc::file_exists(t.wsub("a/none")));
  uint64_t total = 7;
  EXPECT_EQ(Tfun_commoncc::get_folder_size(t.wsub("a"), total), 2);
  // The size is added to what the caller passes in: 7 + 5 + 3 = 15. Start from zero to get the
  // size of one folder alone.
  EXPECT_EQ(total, 15u);
  uint64_t empty_total = 9;
  EXPECT_EQ(Tfun_commoncc::get_folder_size(t.wsub("x/y"), empty_total), 0);
  EXPECT_EQ(empty_total, 9u);

  // A folder whose name begins with a dot stays, and so does its parent.
  ASSERT_TRUE(Tfun_commoncc::create_directory_path(t.wsub("a/.keep")));
  ASSERT_TRUE(write_bytes(t.sub("a/.keep/k"), "k"));
  // False tells that something was left. The rest of the tree is deleted all the same, so a false
  // result does not mean that nothing changed.
  EXPECT_FALSE(Tfun_commoncc::delete_directory(t.wsub("a"), 0));
  EXPECT_TRUE(Tfun_commoncc::file_exists(t.wsub("a/.keep/k")));
  EXPECT_FALSE(Tfun_commoncc::file_exists(t.wsub("a/f2")));
  EXPECT_FALSE(Tfun_commoncc::file_exists(t.wsub("a/b")));

  // A symbolic link to a folder outside is removed, never followed.
  TempDir outside;
  ASSERT_TRUE(write_bytes(outside.sub("precious"), "p"));
  ASSERT_TRUE(Tfun_commoncc::create_directory_path(t.wsub("z")));
  ASSERT_EQ(::symlink(outside.path().c_str(), t.sub("z/link").c_str()), 0);
  EXPECT_TRUE(Tfun_commoncc::delete_directory(t.wsub("z"), 0));
  // Once the link is gone the folder is empty and can be removed itself, which is why the call
  // succeeds.
  EXPECT_FALSE(Tfun_commoncc::file_exists(t.wsub("z")));
  EXPECT_TRUE(Tfun_commoncc::file_exists(outside.wsub("precious")));

  // Entries whose full path is not longer than the minimum length stay.
  ASSERT_TRUE(write_bytes(t.sub("x/y/f"), "f"));
  // This is the exact limit, the length of the file's own path. Equal is not longer, so the file
  // stays, and so do the folders above it.
  size_t min = t.sub("x/y/f").size();
  EXPECT_FALSE(Tfun_commoncc::delete_directory(t.wsub("x"), min));
  EXPECT_TRUE(Tfun_commoncc::file_exists(t.wsub("x/y/f")));
  // A folder that does not exist counts as removed.
  EXPECT_TRUE(Tfun_commoncc::delete_directory(t.wsub("never"), 0));
}

TEST(CommonccFiles, FileSizeAndFreeSpace) {
  TempDir t;
  // 513 is no multiple of a 512-byte block, so a size counted in blocks would not match.
  ASSERT_TRUE(write_bytes(t.sub("f513"), std::string(513, 'x')));
  struct Row {
    std::string rel;
    uint64_t size;
    bool failed;
  } rows[] = {{"f513", 513, false}, {"missing", 0, true}};
  for (const Row& r : rows) {
    // The flag starts as the opposite of what is expected, which proves that the call writes it on
    // success as well as on failure.
    bool failed = !r.failed;
    EXPECT_EQ(Tfun_commoncc::get_file_size(t.wsub(r.rel), failed), r.size) << r.rel;
    EXPECT_EQ(failed, r.failed) << r.rel;
  }
  EXPECT_GT(Tfun_commoncc::get_disk_free_space(t.wide()), 0u);
  // A path that does not exist reports no free space, so zero can also mean that the query failed.
  EXPECT_EQ(Tfun_commoncc::get_disk_free_space(t.wsub("missing/deeper")), 0u);
  errno = ENOENT;
  std::u16string text;
  Tfun_commoncc::get_last_error_text(text);
  EXPECT_FALSE(text.empty());
}

// The type comes from the first bytes and not from the file's name, as the test files have no
// extension. Types 0 to 4 are recognised formats and 5 is the answer for anything else, a missing
// or empty file included. Two bytes are enough for a bitmap, while "GIF7" is not enough for a GIF.
TEST(CommonccFiles, ImageTypeRows) {
  TempDir t;
  struct Row {
    std::string bytes;
    int type;
    const char16_t* ext;
  } rows[] = {
      {"BM", 0, u".bmp"},
      {"BMxxxx", 0, u".bmp"},
      {"GIF89a", 1, u".gif"},
      {"GIF7", 5, u"none"},
      {std::string("\xFF\xD8\xFF\xE0", 4), 2, u".jpg"},
      {std::string("\x89PNG\r\n", 6), 3, u".png"},
      {std::string("II*\0", 4), 4, u".tif"},
      {std::string("MM\0*", 4), 5, u"none"},
      {"", 5, u"none"},
  };
  int i = 0;
  for (const Row& r : rows) {
    // The counter moves on here, so the numbers in the messages below are one higher than the
    // number in the file's name.
    std::string path = t.sub("img" + std::to_string(i++));
    ASSERT_TRUE(write_bytes(path, r.bytes));
    // For type 5 the extension is not written, so the seed has to come back unchanged. The pointer
    // may also be null.
    std::u16string ext = u"none";
    EXPECT_EQ(Tfun_commoncc::get_image_type(u16(path), &ext), r.type) << i;
    EXPECT_EQ(ext, r.ext) << i;
    EXPECT_EQ(Tfun_commoncc::get_image_type(u16(path), nullptr), r.type);
  }
  EXPECT_EQ(Tfun_commoncc::get_image_type(t.wsub("missing"), nullptr), 5);
}

TEST(CommonccFiles, UniqueFileNameRows) {
  TempDir t;
  ASSERT_TRUE(Tfun_commoncc::create_directory_path(t.wsub("Tools (x86)")));
  ASSERT_TRUE(Tfun_commoncc::create_directory_path(t.wsub("v1.2")));
  for (const char* f : {"file.txt", "file(1).txt", "report(x).txt", "Tools (x86)/a.txt", "README", "n(9).txt",
                        "v1.2/noext"}) {
    ASSERT_TRUE(write_bytes(t.sub(f), "x"));
  }
  // A name that is free is returned as it is. Otherwise a number in parentheses at the end of the
  // stem is counted up, or "(1)" is added before the extension, until no such file exists. So
  // file.txt goes past file(1).txt to file(2).txt. Parentheses without a number are part of the
  // name, and those or dots in a folder's name are not touched.
  struct Row {
    std::string in;
    std::string want;
  } rows[] = {
      {"new.txt", "new.txt"},
      {"file.txt", "file(2).txt"},  // file(1).txt is found to exist first
      {"file(1).txt", "file(2).txt"},
      {"n(9).txt", "n(10).txt"},
      {"report(x).txt", "report(x)(1).txt"},
      {"Tools (x86)/a.txt", "Tools (x86)/a(1).txt"},
      {"README", "README(1)"},
      {"v1.2/noext", "v1.2/noext(1)"},
  };
  for (const Row& r : rows) {
    std::u16string out;
    EXPECT_TRUE(Tfun_commoncc::get_unique_file_name(t.wsub(r.in), out)) << r.in;
    EXPECT_EQ(u8(out), t.sub(r.want)) << r.in;
  }
}

TEST(CommonccFiles, RunAndWait) {
  TempDir t;
  std::string marker = t.sub("ran");
  // The arguments are one text, and the inner quotes keep the shell command together as a single
  // argument. The marker is looked for right after the call, which works only because the call
  // waits for the program to end.
  EXPECT_TRUE(Tfun_commoncc::run_and_wait(u"/bin/sh", u16("-c \"echo x > " + marker + "\""), 5000, 0));
  EXPECT_TRUE(Tfun_commoncc::file_exists(u16(marker)));
  EXPECT_FALSE(Tfun_commoncc::run_and_wait(t.wsub("no-such-program"), u"", 0, 0));
  EXPECT_TRUE(Tfun_commoncc::run_elevated_and_wait(u"/bin/true", u"", 0, 0));
}

// Exploring opens a folder with the desktop's opener, started in the working folder (or the folder
// itself); a file or a missing path starts nothing. The opener here is a script on PATH that
// writes its argument and its folder.
TEST(CommonccFiles, ExploreOpensOnlyFoldersInTheWorkingFolder) {
  TempDir t;
  ASSERT_TRUE(Tfun_commoncc::create_directory_path(t.wsub("bin")));
  ASSERT_TRUE(Tfun_commoncc::create_directory_path(t.wsub("shared/photos")));
  ASSERT_TRUE(Tfun_commoncc::create_directory_path(t.wsub("work")));
  const std::string opener = t.sub("bin/xdg-open");
  FILE* f = std::fopen(opener.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The script appends, so the two starts leave one line each, made of the argument and the
  // working folder with a bar between them.
  std::fprintf(f, "#!/bin/sh\necho \"$1|$(pwd)\" >> %s\n", t.sub("opened").c_str());
  std::fclose(f);
  // Without the execute permission the script could not be started from PATH.
  ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  FILE* doc = std::fopen(t.sub("shared/report.sh").c_str(), "w");
  ASSERT_NE(doc, nullptr);
  std::fclose(doc);
  const char* old_path = std::getenv("PATH");
  // The value is copied because the pointer from getenv may no longer be valid once PATH is set
  // again.
  const std::string saved = old_path != nullptr ? old_path : "";
  ::setenv("PATH", (t.sub("bin") + ":" + saved).c_str(), 1);
  // The file has a script's name on purpose: it must be turned down for not being a folder, before
  // anything is started.
  EXPECT_FALSE(Tfun_commoncc::shell_explore(t.wsub("shared/report.sh"), u"")) << "a file is no folder";
  EXPECT_FALSE(Tfun_commoncc::shell_explore(t.wsub("shared/missing"), u""));
  EXPECT_TRUE(Tfun_commoncc::shell_explore(t.wsub("shared/photos"), t.wsub("work")));
  EXPECT_TRUE(Tfun_commoncc::shell_explore(t.wsub("shared"), u""));
  ::setenv("PATH", saved.c_str(), 1);
  std::string opened;
  // The opener runs on its own after the call returns, so the test polls. Two line ends mean that
  // both lines are complete.
  ASSERT_TRUE(kvtest::eventually([&] {
    opened.clear();
    return kv::read_file(t.sub("opened"), opened, 4096) && std::count(opened.begin(), opened.end(), '\n') == 2;
  })) << opened;
  // The two openers may finish in either order, so each line is searched for and the file is not
  // compared as a whole. The second call gave no working folder and so ran in the opened one.
  EXPECT_NE(opened.find(t.sub("shared/photos") + "|" + t.sub("work") + "\n"), std::string::npos) << opened;
  EXPECT_NE(opened.find(t.sub("shared") + "|" + t.sub("shared") + "\n"), std::string::npos) << opened;
}

// ---- system queries ----

TEST(CommonccSystem, ProxyTextRows) {
  struct Row {
    const char* text;
    const char16_t* host;
    int port;
  } rows[] = {
      {"10.0.0.1:8080", u"10.0.0.1", 8080},
      {"http://proxy.example:3128/", u"proxy.example", 3128},
      {"noport", u"untouched", -1},
      {"http=a:1;https=b:2", u"http=a", 1},
      {"", u"untouched", -1},
  };
  for (const Row& r : rows) {
    std::u16string host = u"untouched";
    int port = -1;
    Tfun_commoncc::parse_proxy_text(r.text, host, port);
    EXPECT_EQ(host, r.host) << r.text;
    EXPECT_EQ(port, r.port) << r.text;
  }
  ::setenv("http_proxy", "http://10.1.2.3:8888", 1);
  std::string host;
  int port = 0;
  // The proxy comes from the http_proxy variable and goes through the same trimming of the scheme;
  // 0 is the result when one is found.
  EXPECT_EQ(Tfun_commoncc::get_ie_proxy(host, port), 0);
  EXPECT_EQ(host, "10.1.2.3");
  EXPECT_EQ(port, 8888);
  ::unsetenv("http_proxy");
}

TEST(CommonccSystem, PointInRectRows) {
  // The four values are left, top, width and height. The far edges still belong to the rectangle:
  // 10 + 100 = 110 and 20 + 50 = 70 are inside, 111 and 71 are not.
  kv::tag_rect_record rect{10, 20, 100, 50};
  struct Row {
    int x, y;
    bool in;
  } rows[] = {
      {10, 20, true}, {110, 70, true}, {111, 70, false}, {110, 71, false},
      {9, 20, false}, {50, 19, false}, {60, 40, true},
  };
  for (const Row& r : rows) EXPECT_EQ(Tfun_commoncc::point_in_rect({r.x, r.y}, rect), r.in) << r.x << "," << r.y;
}

TEST(CommonccSystem, LocalAddressIsDottedWhenFound) {
  std::string ip = "untouched";
  // A machine without a network may have no address, so both outcomes pass. What is fixed is the
  // form of the address when found, and the untouched text when not.
  if (Tfun_commoncc::get_local_ip(ip)) {
    int dots = 0;
    for (char c : ip) dots += c == '.';
    EXPECT_EQ(dots, 3);
  } else {
    EXPECT_EQ(ip, "untouched");
  }
  EXPECT_TRUE(Tfun_commoncc::is_vista_or_later());
}

}  // namespace
