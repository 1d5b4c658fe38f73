// Pinyin converter, the JSON text rule, the protocol code page and the MAC address list.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>

#include "client/foundation/json_text.h"
#include "client/foundation/pinyin_conv.h"
#include "client/foundation/run_charset.h"
#include "client/foundation/tests/test_support.h"

using namespace kvtest;

namespace {

TEST(Pinyin, ConversionRows) {
  // With a separator, an apostrophe follows each unit, the last one included: ZHANG'SAN'. Latin
  // letters are units of their own, hence L'i'MING'. The two case settings apply to converted
  // syllables and leave the letters of "Li" as typed.
  struct Row {
    const char16_t* text;
    int sep, first_up, other_up, initials;
    const char16_t* want;
  } rows[] = {
      {u"张三", 0, 1, 1, 0, u"ZHANGSAN"},
      {u"张三", 0, 1, 1, 1, u"ZS"},
      {u"张三", 1, 1, 1, 0, u"ZHANG'SAN'"},
      {u"张三", 0, 1, 0, 0, u"ZhangSan"},
      {u"张三", 0, 0, 0, 0, u"zhangsan"},
      {u"张三", 0, 0, 1, 0, u"zHANGsAN"},
      {u"Li明", 0, 1, 1, 0, u"LiMING"},
      {u"Li明", 1, 1, 1, 0, u"L'i'MING'"},
      {u"a，b", 0, 1, 1, 0, u"a?b"},      // full-width comma: zone 3, no entry
      {u"亻", 0, 0, 0, 0, u"?"},          // a radical form has no entry
      {u"喆明", 0, 1, 1, 0, u"MING"},     // outside GB2312: nothing, the rest converts
      {u"", 0, 1, 1, 0, u""},
      {u"😀x", 0, 1, 1, 0, u"??x"},       // not in the code page: "?" per UTF-16 unit
      {u"程年", 0, 1, 0, 1, u"CN"},
      {u"驴女略虐", 0, 1, 1, 0, u"LUNULUENUE"},
  };
  // One converter serves all rows, so each row sets all four options; an option left out would
  // carry over from the row before.
  kv::TkvPinYinConv conv;
  for (const Row& r : rows) {
    conv.separator = r.sep;
    conv.first_letter_upper = r.first_up;
    conv.other_letters_upper = r.other_up;
    conv.initials_only = r.initials;
    // The old text must be gone afterwards: to_pinyin replaces its output, while convert_ansi
    // appends.
    std::u16string out = u"old";
    conv.to_pinyin(r.text, out);
    EXPECT_EQ(u8(out), u8(r.want)) << u8(r.text);
  }
}

TEST(Pinyin, DefaultsAndTheUserListKeys) {
  kv::TkvPinYinConv conv;
  EXPECT_EQ(conv.separator, 0);
  EXPECT_EQ(conv.first_letter_upper, 1);
  EXPECT_EQ(conv.other_letters_upper, 1);
  EXPECT_EQ(conv.initials_only, 0);
  std::u16string full, initials;
  conv.to_pinyin(u"张三", full);
  // Turning on initials_only is the one change between the two conversions, so both keys come from
  // the same letter case settings and are lowered afterwards.
  conv.initials_only = 1;
  conv.to_pinyin(u"张三", initials);
  // The output for these characters is plain A to Z, which keeps the values within what tolower
  // accepts.
  for (char16_t& c : full) c = static_cast<char16_t>(std::tolower(c));
  for (char16_t& c : initials) c = static_cast<char16_t>(std::tolower(c));
  EXPECT_EQ(full, u"zhangsan");
  EXPECT_EQ(initials, u"zs");
}

TEST(Pinyin, TableRows) {
  // A number is zone times 100 plus position: 1601 is zone 16, position 1. Positions run from 1 to
  // 94, so 1600 and 1695 have no entry, and neither have zones outside the character range. 6328
  // and 6437 are syllables without a vowel.
  struct Row {
    int number;
    const char* want;
  } rows[] = {
      {1601, "A"},     {1602, "A"},    {1603, "AI"},   {1615, "AI"},   {1616, "AN"},   {1624, "AN"},
      {3674, "NIAN"},  {1944, "CHENG"}, {5605, "NIAN"}, {5609, "CHENG"}, {6328, "M"},   {6437, "N"},
      {3431, "LU"},    {3714, "NU"},   {3452, "LUE"},  {3716, "NUE"},  {101, "?"},     {1500, "?"},
      {8795, "?"},     {8801, "?"},    {0, "?"},       {-5, "?"},      {1600, "?"},    {1695, "?"},
  };
  for (const Row& r : rows) {
    std::string s = "old";
    kv::TkvPinYinConv::lookup_syllable(r.number, s);
    EXPECT_EQ(s, r.want) << r.number;
  }
  // Every syllable is one to six upper-case letters; level 1 has an entry at every character.
  int with_entry = 0;
  // Zones 16 to 87 with 94 positions make 72 * 94 = 6768 cells. GB2312 leaves the last five of
  // zone 55 empty, which gives the upper limit of 6763 checked below. The lower limit leaves room
  // for a few characters without a reading.
  for (int zone = 16; zone <= 87; ++zone) {
    for (int pos = 1; pos <= 94; ++pos) {
      std::string s;
      kv::TkvPinYinConv::lookup_syllable(zone * 100 + pos, s);
      if (s == "?") continue;
      ++with_entry;
      EXPECT_GE(s.size(), 1u);
      EXPECT_LE(s.size(), 6u);
      for (char c : s) EXPECT_TRUE(c >= 'A' && c <= 'Z') << zone * 100 + pos;
    }
  }
  EXPECT_GT(with_entry, 6700);
  EXPECT_LE(with_entry, 6763);
  std::string zhuang;
  kv::TkvPinYinConv::lookup_syllable(5518, zhuang);  // 撞
  EXPECT_EQ(zhuang, "ZHUANG");
}

TEST(Pinyin, ConvertAnsiAppendsAndSkipsStrayBytes) {
  kv::TkvPinYinConv conv;
  std::string out = "x:";
  // The length is given explicitly, and the literal is split so that the "a" is not read as a
  // further hex digit of \xC5. The stray bytes 0x80 and 0xFF vanish without a "?", and "x:" stays
  // in front because the call appends.
  conv.convert_ansi(std::string("\xD5\xC5" "a\x80\xFF" "\xC8\xFD", 7), out);  // 张 a 0x80 0xFF 三
  EXPECT_EQ(out, "x:ZHANGaSAN");
  out.clear();
  // A lead byte needs a second byte. Here the text ends after the first, so the call must stop
  // without output.
  conv.convert_ansi(std::string("\xD5", 1), out);  // a lead byte alone at the end
  EXPECT_EQ(out, "");
}

TEST(JsonText, CodePointRows) {
  // The rows sit on both sides of each border. 0x2E7F is still UTF-8 and 0x2E80 goes through the
  // code page; 0xA4CF and 0xA4D0, and 0xFFEF and 0xFFF0, mark the way back. Inside the ranges a
  // character the code page lacks becomes "?". Past 0x10FFFF, the end of Unicode, the result is
  // empty.
  struct Row {
    uint32_t c;
    std::string want;
  } rows[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x4E2D, "\xD6\xD0"},           // CJK: code page 936
      {0x2E80, "?"},                  // in the range, not in the code page
      {0x2E7F, "\xE2\xB9\xBF"},       // just below: UTF-8
      {0xA4CF, "?"},
      {0xA4D0, "\xEA\x93\x90"},
      {0xA000, "?"},
      {0xFF01, "\xA3\xA1"},
      {0xFFEF, "?"},
      {0xFFF0, "\xEF\xBF\xB0"},
      {0xF900, std::string()},        // filled below from the code page
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, ""},
  };
  // Index 13 is the 0xF900 row, counted from 0. A row inserted above it has to move this index
  // along.
  rows[13].want = kv::utf16_to_codepage(std::u16string(1, u'\uF900'), kv::kCodePageGbk);
  char* before = std::setlocale(LC_ALL, nullptr);
  // Passing null to setlocale only asks for the current name, and a later call may overwrite the
  // returned text. It is copied so that the comparison can show the conversion left the process
  // locale alone.
  std::string saved = before ? before : "";
  for (const Row& r : rows) EXPECT_EQ(kv::code_point_to_bytes(r.c), r.want) << std::hex << r.c;
  char* after = std::setlocale(LC_ALL, nullptr);
  EXPECT_EQ(saved, after ? after : "");
}

TEST(Charset, ModeRows) {
  // The count includes the closing zero: in mode 937 the text takes 3 + 1 bytes plus 1, so 5, and
  // in mode 936 it takes 2 + 1 plus 1, so 4. An empty text gives 1, which sets it apart from the 0
  // of an unknown mode.
  struct Row {
    uint32_t mode;
    const char16_t* text;
    std::string bytes;
    int count;
  } rows[] = {
      {937, u"中a", "\xE4\xB8\xAD" "a", 5},
      {936, u"中a", "\xD6\xD0" "a", 4},
      {937, u"", "", 1},
      {936, u"", "", 1},
      {1252, u"x", "unchanged", 0},
  };
  for (const Row& r : rows) {
    // A new object per row, so the default mode can be checked before the row changes it.
    kv::Trun_charset cs;
    EXPECT_EQ(cs.mode, 937u);
    cs.mode = r.mode;
    std::string bytes = "unchanged";
    EXPECT_EQ(cs.to_multibyte(r.text, bytes), r.count) << r.mode;
    EXPECT_EQ(bytes, r.bytes) << r.mode;
    std::u16string wide = u"unchanged";
    // The expected bytes are converted back, which makes each row a round trip. An unknown mode
    // must leave the output untouched in both directions.
    int n = cs.to_wide(r.bytes, wide);
    if (r.count) {
      EXPECT_EQ(wide, r.text);
      EXPECT_EQ(n, static_cast<int>(wide.size()) + 1);
    } else {
      EXPECT_EQ(n, 0);
      EXPECT_EQ(wide, u"unchanged");
    }
  }
}

TEST(MacAddress, AdapterRows) {
  struct Adapter {
    std::string name, type, address;
  };
  // The rows imitate the kernel's network folder: one folder per adapter with a type and an
  // address file. Type 1 is Ethernet and 772 is loopback. start is what the output already holds
  // before the call.
  struct Row {
    const char* what;
    std::vector<Adapter> adapters;
    std::string start;
    std::string want;
  } rows[] = {
      {"two Ethernet adapters", {{"eth0", "1", "00:1a:2b:3c:4d:5e"}, {"eth1", "1", "aa:bb:cc:dd:ee:ff"}}, "",
       "001A2B3C4D5E AABBCCDDEEFF"},
      {"the same address twice", {{"eth0", "1", "00:1a:2b:3c:4d:5e"}, {"eth1", "1", "00:1A:2B:3C:4D:5E"}}, "",
       "001A2B3C4D5E"},
      {"loopback and others add nothing", {{"lo", "772", "00:00:00:00:00:00"}, {"tun0", "65534", ""}}, "", ""},
      {"an empty address adds nothing", {{"eth0", "1", "00:00:00:00:00:00"}}, "", ""},
      {"already listed", {{"eth0", "1", "00:1a:2b:3c:4d:5e"}}, "001A2B3C4D5E", "001A2B3C4D5E"},
  };
  for (const Row& r : rows) {
    TempDir net;
    for (const Adapter& a : r.adapters) {
      ASSERT_TRUE(kv::Tfun_commoncc::create_directory_path(net.wsub(a.name)));
      // The files end in a line feed, as the kernel's own do, so the reader has to cut it off
      // before comparing or formatting.
      ASSERT_TRUE(write_bytes(net.sub(a.name + "/type"), a.type + "\n"));
      ASSERT_TRUE(write_bytes(net.sub(a.name + "/address"), a.address + "\n"));
    }
    std::string out = r.start;
    // The call succeeds even if no address was found; the rows with an empty result expect true as
    // well.
    EXPECT_TRUE(kv::get_mac_address_from(net.path(), out));
    EXPECT_EQ(out, r.want) << r.what;
  }
  // Never longer than the caller's 192-byte field.
  TempDir many;
  for (int i = 0; i < 30; ++i) {
    std::string name = "eth" + std::to_string(i);
    char addr[32];
    // i + 1 keeps the thirty addresses different from one another, so none is dropped as a
    // duplicate.
    std::snprintf(addr, sizeof addr, "02:00:00:00:00:%02x", i + 1);
    ASSERT_TRUE(kv::Tfun_commoncc::create_directory_path(many.wsub(name)));
    ASSERT_TRUE(write_bytes(many.sub(name + "/type"), "1\n"));
    ASSERT_TRUE(write_bytes(many.sub(name + "/address"), std::string(addr) + "\n"));
  }
  std::string out;
  EXPECT_TRUE(kv::get_mac_address_from(many.path(), out));
  EXPECT_LE(out.size(), 191u);
  // An address takes 12 digits and a separator 1. Fourteen of them need 14 * 13 - 1 = 181
  // characters; a fifteenth would make 194 and pass the limit of 191, so the list stops at a whole
  // address.
  EXPECT_EQ(out.size(), 14u * 13 - 1);
  std::string real;
  // The machine's real adapters are unknown, so only success is checked and not the text.
  EXPECT_TRUE(kv::get_mac_address(real));
}

}  // namespace
