// The chat message text format: the font spec read and written, the emoticon table of small
// emoticon folders, the content scanner's tokens and the URL finder, and the shipped set.
#include <gtest/gtest.h>

#include <QImageReader>

#include <cstring>
#include <string>
#include <vector>

#include "client/conversation/rich/emotions.h"
#include "client/conversation/rich/font_spec.h"
#include "client/conversation/rich/message_scan.h"
#include "client/conversation/rich/picture_file.h"
#include "client/conversation/rich/tests/rich_test_support.h"
#include "client/platform/tests/test_app.h"
#include "platform/paths.h"
#include "testkit/allocation_watch.h"
#include "testkit/image_bytes.h"

namespace kv {
namespace {

std::u16string u16(const std::string& utf8) { return QString::fromStdString(utf8).toStdU16String(); }
std::string u8(std::u16string_view s) { return QString::fromStdU16String(std::u16string(s)).toStdString(); }
// Reads up to the first zero, so the face must be terminated within its array. parse_font_spec and
// set_font_face are relied on for that, also when a long face has been cut.
std::string face_of(const tag_font_data& f) {
  size_t n = 0;
  while (f.name[n] != 0) ++n;
  return u8(std::u16string_view(f.name, n));
}

// ---- font spec ---------------------------------------------------------------------------------

TEST(FontSpec, TextsSplitIntoSpecAndContent) {
  // Longer than the search for ^| reaches, so the spec behind this face is not recognised and the
  // whole text counts as content.
  const std::string face300(300, 'F');
  struct Row {
    const char* what;
    std::string text;
    bool has_spec;
    std::string content;
  } rows[] = {
      {"the default spec with strikeout and bold", "微软雅黑^-17^0^134^0^0^1^1^|word", true, "word"},
      {"only the first ^| ends the spec", "Arial^9^0^0^0^0^0^0^|a^|b", true, "a^|b"},
      {"a ^| at character 128 ends no spec", std::string(128, 'x') + "^|tail", false, std::string(128, 'x') + "^|tail"},
      {"a ^| at character 127 does", std::string(127, 'x') + "^|tail", true, "tail"},
      {"a 300-character face is no spec", face300 + "^9^0^0^0^0^0^0^|hi", false, face300 + "^9^0^0^0^0^0^0^|hi"},
      {"no ^| at all", "plain ^ text |", false, "plain ^ text |"},
      {"a one-piece spec", "Arial^|hi", true, "hi"},
  };
  for (const Row& r : rows) {
    // Kept in a named string because spec and content are views, which hold no characters of their
    // own and need this text to live on.
    const std::u16string text = u16(r.text);
    std::u16string_view spec, content;
    // The mark has to start before index 128: after 127 letters it still ends a spec, after 128 it
    // is plain text. When there is no spec, content must be the whole text, with nothing cut off.
    EXPECT_EQ(split_font_prefix(text, spec, content), r.has_spec) << r.what;
    EXPECT_EQ(u8(content), r.content) << r.what;
  }
}

// Fields are separated by ^ and read by position, so an empty one still takes its place. In
// "F^abc^12x^^2^0^7^" the size reads 0, the colour 12, the empty charset 0, and the flags 2 and 7
// count as set.
TEST(FontSpec, FieldsAreReadByPlaceMissingOnesAsZero) {
  struct Row {
    const char* what;
    std::string spec;
    bool used;
    std::string face;
    int32_t size;
    uint32_t colour;
    int charset;
    bool underline, italic, strikeout, bold;
  } rows[] = {
      {"default spec, strikeout and bold set", "微软雅黑^-17^0^134^0^0^1^1", true, "微软雅黑", -17, 0, 134, false, false, true, true},
      {"with its ^| still on", "Arial^12^255^0^1^1^0^0^|", true, "Arial", 12, 255, 0, true, true, false, false},
      {"one piece: every other field 0", "Arial", true, "Arial", 0, 0, 0, false, false, false, false},
      {"an empty face keeps the fields in place", "^-17^16711680^134^0^0^0^1", true, "", -17, 0xFF0000, 134, false, false, false, true},
      {"charset keeps its low 8 bits", "F^1^2^300^0^0^0^0", true, "F", 1, 2, 44, false, false, false, false},
      {"no digits read 0, digits stop at a non-digit", "F^abc^12x^^2^0^7^", true, "F", 0, 12, 0, true, false, true, false},
      {"a colour written unsigned", "F^0^4294967295^0^0^0^0^0", true, "F", 0, 0xFFFFFFFFu, 0, false, false, false, false},
      {"nothing but carets", "^^^", false, "", 0, 0, 0, false, false, false, false},
      {"empty", "", false, "", 0, 0, 0, false, false, false, false},
  };
  for (const Row& r : rows) {
    tag_font_data f;
    // The record is filled with a pattern first, so a field the spec lacks must really be written
    // as zero to pass; with a zeroed record a skipped field would go unnoticed.
    std::memset(&f, 0x5A, sizeof f);
    const tag_font_data before = f;
    ASSERT_EQ(parse_font_spec(r.spec, f), r.used) << r.what;
    // A spec without any content is refused before the record is touched, so a caller can keep its
    // current font in the record.
    if (!r.used) {
      EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0) << r.what << ": an unused spec leaves the record";
      continue;
    }
    EXPECT_EQ(face_of(f), r.face) << r.what;
    EXPECT_EQ(f.size, r.size) << r.what;
    // The colour uses all 32 bits: 4294967295 must not be clipped to the largest signed value.
    EXPECT_EQ(f.color, r.colour) << r.what;
    // 300 is 256 + 44, so its low 8 bits give 44.
    EXPECT_EQ(f.charset, r.charset) << r.what;
    EXPECT_EQ(f.underline, r.underline) << r.what;
    EXPECT_EQ(f.italic, r.italic) << r.what;
    EXPECT_EQ(f.strikeout, r.strikeout) << r.what;
    EXPECT_EQ(f.bold, r.bold) << r.what;
  }
}

TEST(FontSpec, LongFacesAreCutAt63WithoutSplittingACharacter) {
  tag_font_data f;
  // The cut applies to the stored face alone; reading goes on at the next ^, so the size 9 behind
  // 300 letters is still found.
  ASSERT_TRUE(parse_font_spec(std::string(300, 'F') + "^9", f));
  EXPECT_EQ(face_of(f), std::string(63, 'F'));
  EXPECT_EQ(f.size, 9);
  // 62 letters then a character outside the basic plane: its two halves would not fit.
  ASSERT_TRUE(parse_font_spec(std::string(62, 'a') + "\xF0\x9F\x98\x80" + "^9", f));
  // The character outside the basic plane needs two UTF-16 units. One would fit at place 63, but
  // half a pair is no character, so both are left out and 62 letters remain.
  EXPECT_EQ(face_of(f), std::string(62, 'a'));
  // Two such characters are four units, well within the limit, and pass through the wide reader
  // whole.
  std::u16string wide = u"\U0001F600\U0001F600";
  ASSERT_TRUE(parse_font_spec_wide(wide + u"^5", f));
  EXPECT_EQ(face_of(f), u8(wide));
}

TEST(FontSpec, WrittenSpecsReadBackTheSameRecord) {
  struct Row {
    const char16_t* face;
    int32_t size;
    uint32_t colour;
    uint8_t charset;
    bool u, i, s, b;
    const char* expected;
  } rows[] = {
      {u"\u5FAE\u8F6F\u96C5\u9ED1", -17, 0, 134, false, false, false, false, "微软雅黑^-17^0^134^0^0^0^0^|"},
      {u"Arial", -14, 0xFF, 0, true, false, true, false, "Arial^-14^255^0^1^0^1^0^|"},
      {u"", 10, 0xFFFFFF, 1, false, true, false, true, "^10^16777215^1^0^1^0^1^|"},
  };
  for (const Row& r : rows) {
    // Starts from zeros because the comparison at the end covers the whole record, including the
    // part of the name behind the face and any padding.
    tag_font_data f{};
    set_font_face(f, r.face);
    f.size = r.size;
    f.color = r.colour;
    f.charset = r.charset;
    f.underline = r.u;
    f.italic = r.i;
    f.strikeout = r.s;
    f.bold = r.b;
    std::string spec;
    // The result is the length in units of the output: bytes here, UTF-16 units in the wide form.
    // A Chinese character of the first row counts three here and one there.
    const int written = format_font_spec(&f, spec);
    EXPECT_EQ(written, static_cast<int>(spec.size()));
    EXPECT_EQ(spec, r.expected);
    std::u16string wide;
    const int written_wide = format_font_spec_wide(&f, wide);
    EXPECT_EQ(written_wide, static_cast<int>(wide.size()));
    EXPECT_EQ(u8(wide), r.expected);
    // The prefix is taken as a spec by the reader, and gives the record back.
    const std::u16string text = wide + u"hello";
    std::u16string_view head, content;
    // Closes the circle: the written prefix, put before a text, must be split off and read back to
    // the same bytes.
    ASSERT_TRUE(split_font_prefix(text, head, content));
    EXPECT_EQ(u8(content), "hello");
    tag_font_data back{};
    ASSERT_TRUE(parse_font_spec_wide(head, back));
    EXPECT_EQ(std::memcmp(&back, &f, sizeof f), 0) << r.expected;
  }
  std::string spec = "x";
  // A null record gives -1 and empties the output, so an old spec left in the string cannot be
  // taken for a result.
  EXPECT_EQ(format_font_spec(nullptr, spec), -1);
  EXPECT_TRUE(spec.empty());
}

// ---- emoticon table ------------------------------------------------------------------------------

class EmoticonTable : public ::testing::Test {
 protected:
  // Brings up the test application before any folder or table is made; the scanner tests below
  // inherit it.
  void SetUp() override { kv_test::core_app(); }
};

// A text matches an entry when it continues with the code's characters after the first, and the
// lowest matching number wins, not the longest code. So /abcd finds 5 with /ab although 9 has
// /abc, and a lone / at a low number catches every code after it.
TEST_F(EmoticonTable, CodesMatchByTheirRestLowestNumberFirst) {
  struct Row {
    const char* what;
    std::vector<std::string> entries;
    std::string text;
    int expected;
  } rows[] = {
      {"a short code shadows a longer one", {"", "", "", "", "", "a /ab", "", "", "", "b /abc"}, "/abcd", 5},
      {"a text that ends before the code", {"a /ab"}, "/a", -1},
      {"a lone slash matches every slash", {"", "", "s /", "", "", "a /a"}, "/zz", 2},
      {"the first character of a code is not compared", {"x xab"}, "/ab", 0},
      {"no code matches", {"a /ab", "b /cd"}, "/ef", -1},
      {"an entry without a code never matches", {"nocode", "", "c /c"}, "/c", 2},
      {"an entry without a code never matches anything", {"nocode", ""}, "/anything", -1},
  };
  for (const Row& r : rows) {
    // A new folder and table for each row, since an entry's number is its place in the list.
    kv_test::EmoticonFolder folder(r.entries);
    Tres_emotions table(folder.ini());
    EXPECT_EQ(table.find_code(u16(r.text)), r.expected) << r.what;
  }
}

TEST_F(EmoticonTable, EntriesPicturesAndLimits) {
  kv_test::EmoticonFolder folder({"zero /a", "", "two /b"}, {}, 3);
  // Picture 2 exists as ".gif"; a ".png" of another colour beside it is not taken.
  folder.picture("misc/emotions/default/2.png", 8, 8, Qt::black);
  // Picture 0 is replaced by a text file: no picture.
  folder.write("misc/emotions/default/0.gif", "not a picture");
  // Built after the pictures were replaced, so loading already sees the text file under 0 and the
  // second file beside 2.
  Tres_emotions table(folder.ini());
  ASSERT_EQ(table.count(), 3);
  EXPECT_EQ(table.get_entry(0)->code, u"/a");
  EXPECT_EQ(table.get_entry(0)->type, -1) << "a file that is no picture";
  EXPECT_TRUE(table.get_entry(1)->name.empty());
  EXPECT_TRUE(table.get_entry(1)->code.empty());
  // Type 3 stands for PNG: the folder's pictures are PNG data in files named .gif, and the type
  // follows the data.
  EXPECT_EQ(table.get_entry(1)->type, 3) << "an entry without a key keeps its picture";
  EXPECT_EQ(table.get_entry(2)->file, folder.set_dir() + "2.gif");
  // The .png beside it is 8 x 8, so the size shows which of the two files was loaded.
  EXPECT_EQ(table.get_entry(2)->picture.size(), QSize(16, 16));
  // Numbers from 0 to count - 1 are valid; both neighbours of that range give null instead of
  // reading past the table.
  EXPECT_EQ(table.get_entry(-1), nullptr);
  EXPECT_EQ(table.get_entry(3), nullptr);
  EXPECT_EQ(table.get_folder(), folder.set_dir());

  // Names and codes are cut at 63 characters; a huge count is bounded; the file is read again.
  folder.write("misc/emotions/default/emotions.ini", "[emotions]\r\ncount=99999999999\r\n0=" + std::string(80, 'n') +
                                                     " /" + std::string(80, 'c') + "\r\n");
  // The changed file is ignored until a load with true, so the table still has its three entries.
  EXPECT_EQ(table.load(false), 3) << "without reopening the old file is used";
  // The stated count does not fit 32 bits, and it is limited rather than wrapped or refused.
  EXPECT_EQ(table.load(true), Tres_emotions::kMaxEntries);
  EXPECT_EQ(table.get_entry(0)->name.size(), 63u);
  EXPECT_EQ(table.get_entry(0)->code.size(), 63u);
  // The cut code is a slash and 62 letters. The text has 80 letters and still matches, because a
  // code needs to match just the start of the text.
  EXPECT_EQ(table.find_code(u"/" + std::u16string(80, u'c')), 0);

  Tres_emotions missing(folder.program() + "/nowhere/emotions.ini");
  // A missing ini gives an empty table that can be used as usual: nothing is found in it.
  EXPECT_EQ(missing.count(), 0);
  EXPECT_EQ(missing.find_code(u"/a"), -1);
}

// ---- the content scanner -------------------------------------------------------------------------

// Tokens as short text: "T(text)", "L", "E5", "O96:12", "M(^a001)".
std::string tokens_of(const std::u16string& content, const Tres_emotions& table, const tag_scan_options& options) {
  std::vector<tag_content_token> tokens;
  scan_message_content(content, &table, options, tokens);
  std::string out;
  for (const tag_content_token& t : tokens) {
    // Start and length are counted in UTF-16 units of the content, so the piece is cut out before
    // the conversion to UTF-8. Dropped marker parts belong to no token and leave a gap here.
    const std::string piece = u8(std::u16string_view(content).substr(static_cast<size_t>(t.start), static_cast<size_t>(t.length)));
    switch (t.kind) {
      case tag_content_token::Text: out += "T(" + piece + ")"; break;
      case tag_content_token::LineBreak: out += "L"; break;
      case tag_content_token::Emoticon: out += "E" + std::to_string(t.number); break;
      case tag_content_token::Object: out += "O" + std::to_string(t.number) + ":" + std::to_string(t.object); break;
      case tag_content_token::Mobile: out += "M(" + piece + ")"; break;
    }
  }
  return out;
}

class ContentScanner : public EmoticonTable {};

TEST_F(ContentScanner, TokensOfMessageContents) {
  // Entries: 0 "/ab", 1 "/cd", 2 "/xx", 91 animated "/hb", 96 "/tt", 97 "/au".
  std::vector<std::string> entries(98);
  entries[0] = "a /ab";
  entries[1] = "c /cd";
  entries[2] = "x /xx";
  entries[91] = "h /hb";
  entries[96] = "p /tt";
  entries[97] = "v /au";
  kv_test::EmoticonFolder folder(entries);
  Tres_emotions table(folder.ini());
  // The defaults are the view's rules, with mobile codes recognised and addresses protected. The
  // editor switches both off, so /ab within an address becomes an emoticon there.
  const tag_scan_options view;
  tag_scan_options editor;
  editor.mobile_codes = editor.protect_urls = false;
  struct Row {
    const char* what;
    std::u16string content;
    std::string view, editor;
  } rows[] = {
      {"text, codes and a line break", u"hi /ab\n/cd!", "T(hi )E0LE1T(!)", "T(hi )E0LE1T(!)"},
      {"slashes inside a URL stay text, a code after its space does not",
       u"see http://h.com/ab/cd /ab", "T(see http://h.com/ab/cd )E0", "T(see http://h.com)E0E1T( )E0"},
      {"a www. address protects its slashes", u"www.x.cn/ab", "T(www.x.cn/ab)", "T(www.x.cn)E0"},
      {"object markers", u"/tt:12:/au:7:x", "O96:12O97:7T(x)", "O96:12O97:7T(x)"},
      {"a marker without its second colon: code and colon go, the text stays", u"a/tt:12 b", "T(a)T(12 b)", "T(a)T(12 b)"},
      {"a marker without a colon", u"/ttx", "T(x)", "T(x)"},
      {"a marker at the end", u"/tt", "", ""},
      {"an object number over 9 digits drops the marker", u"/tt:12345678901:", "T(12345678901:)", "T(12345678901:)"},
      {"nine digits are a number", u"/tt:123456789:", "O96:123456789", "O96:123456789"},
      {"a number that is no number drops the marker", u"/tt:1a:z", "T(1a:z)", "T(1a:z)"},
      {"an empty number drops the marker", u"/tt::z", "T(:z)", "T(:z)"},
      {"an emoticon below 96 before colons is an emoticon and text", u"/ab:12:", "E0T(:12:)", "E0T(:12:)"},
      {"mobile codes in the view only", u"x^a001y", "T(x)M(^a001)T(y)", "T(x^a001y)"},
      {"a non-digit makes no mobile code", u"^a01x", "T(^a01x)", "T(^a01x)"},
      {"a letter outside the seven makes no mobile code", u"^b123", "T(^b123)", "T(^b123)"},
      {"a ^ before a slash is found first", u"^c123/ab", "M(^c123)E0", "T(^c123)E0"},
      {"a slash that starts no code is text", u"1/2 /zz", "T(1/2 /zz)", "T(1/2 /zz)"},
      {"CR LF and a lone CR are one break each", u"a\r\nb\rc", "T(a)LT(b)LT(c)", "T(a)LT(b)LT(c)"},
      {"animated emoticons are emoticons", u"/hb", "E91", "E91"},
  };
  // Every content is scanned under both rule sets. Object markers begin at emoticon 96: /ab:12: is
  // an emoticon followed by text. A dropped marker still splits the text, so "a/tt:12 b" gives two
  // text tokens.
  for (const Row& r : rows) {
    EXPECT_EQ(tokens_of(r.content, table, view), r.view) << r.what << " (view)";
    EXPECT_EQ(tokens_of(r.content, table, editor), r.editor) << r.what << " (editor)";
  }
}

TEST(Urls, UrlsEndAtTheFirstTerminator) {
  struct Row {
    const char* what;
    std::u16string text;
    std::vector<std::pair<int, int>> ranges;
  } rows[] = {
      {"a space", u"go http://a.b/c d", {{3, 12}}},
      {"an ideographic space", u"http://a.b\u3000x", {{0, 10}}},
      {"a CR", u"http://a.b\rx", {{0, 10}}},
      {"a LF", u"http://a.b\nx", {{0, 10}}},
      {"a character above U+00FF", u"http://a.b\u4E2Dx", {{0, 10}}},
      {"U+00FF itself does not end it", u"http://a.b\u00FFx", {{0, 12}}},
      {"to the end", u"HTTPS://A.B/x", {{0, 13}}},
      {"ftp, mailto and www", u"ftp://f mailto:a@b www.c", {{0, 7}, {8, 10}, {19, 5}}},
      {"a scheme alone is no URL", u"http:// x www.", {}},
      {"other schemes are text", u"file:///etc/passwd javascript:x", {}},
      {"two URLs", u"www.a www.b", {{0, 5}, {6, 5}}},
  };
  for (const Row& r : rows) {
    std::vector<tag_url_txt_node> out;
    find_urls(r.text, out);
    std::vector<std::pair<int, int>> got;
    for (const tag_url_txt_node& n : out) got.emplace_back(n.start, n.length);
    EXPECT_EQ(got, r.ranges) << r.what;
  }
  const std::vector<tag_url_txt_node> ranges{{3, 4}};
  EXPECT_EQ(find_url_range(ranges, 3), 0);
  // The range covers 3 to 6, but 7, the place right behind it, still counts as belonging to it; 8
  // does not.
  EXPECT_EQ(find_url_range(ranges, 7), 0);
  EXPECT_EQ(find_url_range(ranges, 8), -1);
  // Gives the index of the first wide character, or -1 when there is none.
  EXPECT_EQ(find_wide_char(u"ab\u4E2D"), 2);
  EXPECT_EQ(find_wide_char(u"ab"), -1);
}

// ---- the shipped set -------------------------------------------------------------------------------

TEST_F(EmoticonTable, TheShippedSetIsCompleteAndNoCodeShadowsAnother) {
  const std::string misc = kv_test::build_folder() + "/misc/";
  Tres_emotions table(misc + "emotions/default/emotions.ini");
  // At least 98 entries are needed, for the marker at 96 and the voice marker at some number above
  // it.
  ASSERT_GE(table.count(), 98);
  EXPECT_FALSE(table.caption().empty());
  EXPECT_EQ(table.get_entry(96)->code, u"/tt");
  int voice = -1;
  // The voice marker's number is not fixed, so it is searched by code from 97 upwards.
  for (int n = 97; n < table.count(); ++n)
    if (table.get_entry(n)->code == u"/au") voice = n;
  EXPECT_GT(voice, 96) << "the voice-clip marker stands above 96";
  for (const char16_t* code : {u"/ln", u"/xx", u"/cw"}) {
    // The search must land on a still emoticon: a hit at a marker or an animated number would mean
    // the code is missing from the still range.
    const int n = table.find_code(code);
    EXPECT_TRUE(n >= 0 && n <= Tres_emotions::kLastStill) << u8(code) << " is a still emoticon";
  }
  for (int n = 0; n < table.count(); ++n) {
    const tag_emotions_data* e = table.get_entry(n);
    SCOPED_TRACE("emoticon " + std::to_string(n) + " " + u8(e->code));
    EXPECT_EQ(e->type, 1) << "every picture of the default set is a GIF";
    EXPECT_FALSE(e->picture.isNull());
    EXPECT_FALSE(e->name.empty());
    // An assertion that stops the test, because the next lines read the first character and the
    // rest behind it.
    ASSERT_GE(e->code.size(), 2u);
    EXPECT_EQ(e->code[0], u'/');
    for (char16_t c : e->code.substr(1)) EXPECT_TRUE(c >= u'a' && c <= u'z');
    // No code is shadowed: its own text finds its own entry, and no other code starts another.
    EXPECT_EQ(table.find_code(e->code), n);
    EXPECT_EQ(e->animated, n > Tres_emotions::kLastStill && n <= Tres_emotions::kLastAnimated);
    // The path worked out from the number and the path the table stored must be the same string,
    // as both are used to name an emoticon's picture.
    EXPECT_EQ(default_emoticon_file(kv_test::build_folder(), n), e->file);
  }
  // One picture for each of the seven letters that can start a mobile code.
  for (const char* m : {"a001", "c001", "f001", "n001", "o001", "p001", "t001"}) {
    tag_picture_file picture;
    const std::u16string code = u16(std::string("^") + m);
    EXPECT_TRUE(load_picture_file(mobile_emoticon_file(kv_test::build_folder(), code), picture)) << m;
  }
  tag_picture_file icon, record;
  EXPECT_TRUE(load_picture_file(misc + "default/em_icon.bmp", icon));
  EXPECT_EQ(icon.type, 0);
  ASSERT_TRUE(load_picture_file(misc + "default/record.gif", record));
  // The recording picture has to move, so a still image in its place would be wrong even if it
  // loads.
  EXPECT_TRUE(record.animated);
  Tres_emotions favourites(misc + "default/em_config.ini");
  EXPECT_EQ(favourites.count(), 0);
}

TEST_F(EmoticonTable, PictureFilesAreTakenByContentOnly) {
  kv_test::EmoticonFolder folder({});
  struct Row {
    // The name's ending plays no part: the type comes from the data, 0 for BMP, 2 for JPEG, 3 for
    // PNG. A correct GIF signature without a picture behind it is refused as well.
    const char* what;
    std::string path;
    int type;
  } rows[] = {
      {"a PNG named .gif", folder.picture("a.gif", 4, 4, Qt::red), 3},
      {"a BMP named .png", folder.picture("b.png", 4, 4, Qt::red, "BMP"), 0},
      {"a JPEG", folder.picture("c.jpg", 4, 4, Qt::red, "JPEG"), 2},
      {"a text file", folder.write("d.gif", "GIF? no, text"), -1},
      {"a GIF header and nothing else", folder.write("e.gif", "GIF89a"), -1},
      {"an empty file", folder.write("f.png", ""), -1},
      {"a missing file", folder.program() + "/none.gif", -1},
  };
  for (const Row& r : rows) {
    tag_picture_file p;
    // The return value must agree with the expected type; for refused files the type field itself
    // is not looked at.
    EXPECT_EQ(load_picture_file(r.path, p), r.type >= 0) << r.what;
    if (r.type >= 0) {
      EXPECT_EQ(p.type, r.type) << r.what;
    }
  }
}

// A picture of a message or an emoticon set that does not decode (nothing, cut short, a header
// stating more pixels than the bound, no picture) is no picture: the view keeps its placeholder.
// Its header's size costs nothing.
TEST_F(EmoticonTable, APictureThatDoesNotDecodeIsNoPictureAndCostsNothing) {
  kv_test::EmoticonFolder folder({});
  for (const kvtest::BadPicture& bad : kvtest::undecodable_pictures()) {
    SCOPED_TRACE(bad.what);
    // Each bad picture overwrites the same file, so every load has to read the disk again.
    const std::string path = folder.write("bad.gif", bad.bytes);
    tag_picture_file p;
    bool loaded = false;
    size_t largest = 0;
    bool watched = false;
    {
      // The watch lives in a block of its own and its readings are copied out, so that the
      // allocations of the checks below are not counted.
      kvtest::AllocationWatch watch;
      loaded = load_picture_file(path, p);
      largest = watch.largest();
      watched = watch.available();
    }
    EXPECT_FALSE(loaded);
    // A refused file must also leave no partly decoded frame behind.
    EXPECT_TRUE(p.first_frame.isNull());
    // Where the watch is not available its reading means nothing, so the size check is left out
    // and the refusal alone is tested.
    if (watched) {
      EXPECT_LE(largest, kvtest::kBadPictureAllocationBound);
    }
  }
}

}  // namespace
}  // namespace kv
