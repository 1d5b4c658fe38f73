// The client's ini classes: line rules of Tfun_config_file and the profile wrapper.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/foundation/config_file.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// A failed write is recorded with EXPECT, so the path is still returned and the caller carries on.
// The table loops pass one name for every row, so the new text has to replace the previous row's
// file.
std::string write_text(const std::string& dir, const std::string& name, const std::string& text) {
  std::string path = join_path(dir, name);
  EXPECT_TRUE(write_file_atomic(path, text));
  return path;
}

// Presence and content are reported apart: for an empty value read_value returns true but leaves
// the buffer alone, while read_string falls back to its default. The row therefore holds a
// separate expectation for each reader.
struct ReadCase {
  const char* file_text;
  const char16_t* section;
  const char16_t* key;
  bool found;
  const char16_t* value;  // what read_value leaves in a buffer that held "untouched"
  const char16_t* read_string;  // with default "def"
  bool read_bool;
};

// Key names and values follow different blank rules. A key name loses all its spaces, so "  a b  "
// is found as "ab". A value loses its leading blanks and keeps the trailing ones, so "k= 1" is
// true, but "k=1 " reads as "1 " and is false.
const ReadCase kReadCases[] = {
    {"[s]\r\nmy key=v\r\n", u"s", u"mykey", true, u"v", u"v", false},          // inner space
    {"[s]\r\n  a b  =x\r\n", u"s", u"ab", true, u"x", u"x", false},            // spaces all removed
    {"[s]\r\nk=  lead and trail  \r\n", u"s", u"k", true, u"lead and trail  ", u"lead and trail  ", false},
    {"[s]\r\nk=\r\n", u"s", u"k", true, u"untouched", u"def", false},            // empty value
    {"[s]\r\nk=   \r\n", u"s", u"k", true, u"untouched", u"def", false},         // blanks only
    {"[S]\r\nk=v\r\n", u"s", u"k", false, u"untouched", u"def", false},          // case-sensitive section
    {"[s]\r\nK=v\r\n", u"s", u"k", false, u"untouched", u"def", false},          // case-sensitive key
    {"[s]\r\nk= 1\r\n", u"s", u"k", true, u"1", u"1", true},                     // " 1" is true
    {"[s]\r\nk=1 \r\n", u"s", u"k", true, u"1 ", u"1 ", false},
    {"[s]\r\nk=01\r\n", u"s", u"k", true, u"01", u"01", false},
    {"[s]\r\nk=true\r\n", u"s", u"k", true, u"true", u"true", false},
    {"[s]\r\nk=a=b\r\n", u"s", u"k", true, u"a=b", u"a=b", false},               // first '=' splits
    {"[s]\r\n[t]\r\nk=v\r\n", u"s", u"k", false, u"untouched", u"def", false},   // other section
    {"[s]\nother\nk=v\n", u"s", u"k", true, u"v", u"v", false},                  // LF ends, plain line
    {"\xEF\xBB\xBF[s]\r\nk=\xE4\xB8\xAD\r\n", u"s", u"k", true, u"\u4E2D", u"\u4E2D", false},  // BOM
    {"[s]\r\n", u"s", u"k", false, u"untouched", u"def", false},                 // header is last line
    {"[ s ]\r\nk=v\r\n", u"s", u"k", false, u"untouched", u"def", false},        // names not trimmed
};

TEST(ConfigFile, ReadRules) {
  const kvtest::TempDir scratch("cfgfile");
  const std::string& dir = scratch.path();
  int i = 0;
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(i++);
    std::string path = write_text(dir, "r.ini", c.file_text);
    Tfun_config_file f(path, true);
    // Refilled for each row, so that a read_value which stores nothing can be told from one which
    // stores an empty string.
    std::u16string out = u"untouched";
    EXPECT_EQ(f.read_value(c.section, c.key, out), c.found);
    EXPECT_EQ(out, c.value);
    EXPECT_EQ(f.read_string(c.section, c.key, u"def"), c.read_string);
    EXPECT_EQ(f.read_bool(c.section, c.key), c.read_bool);
  }
}

struct IntCase {
  const char* value;
  long expected;
};

// Parsing stops at the first character that does not fit, so "12ab" gives 12 and "abc" gives 0.
// The default 99 comes back for the empty value, not for bad text.
const IntCase kIntCases[] = {{"12", 12}, {" -7", -7}, {"+3", 3}, {"12ab", 12}, {"abc", 0}, {"", 99}};

TEST(ConfigFile, ReadInt) {
  const kvtest::TempDir scratch("cfgfile");
  const std::string& dir = scratch.path();
  for (const IntCase& c : kIntCases) {
    SCOPED_TRACE(c.value);
    std::string path = write_text(dir, "i.ini", std::string("[s]\r\nk=") + c.value + "\r\n");
    Tfun_config_file f(path, true);
    EXPECT_EQ(f.read_int(u"s", u"k", 99), c.expected);
  }
  // Nothing writes this file: a missing file can be loaded, and its lookups give the default.
  Tfun_config_file f(join_path(dir, "none.ini"), true);
  EXPECT_EQ(f.read_int(u"s", u"k", 42), 42);
}

// A false result does not mean that nothing changed: a key that brings a new section with it
// returns false, although both lines appear in the expected text.
struct WriteCase {
  const char* before;
  const char16_t* section;
  const char16_t* key;
  const char16_t* value;  // nullptr: null value
  bool result;
  const char* after;  // file body after the save, without the byte-order mark
};

const WriteCase kWriteCases[] = {
    // replacing a key in place
    {"[a]\r\nx=1\r\ny=2\r\n", u"a", u"y", u"9", true, "[a]\r\nx=1\r\ny=9\r\n"},
    // a new key goes right under the header
    {"[a]\r\nx=1\r\n[b]\r\nz=3\r\n", u"b", u"n", u"v", true, "[a]\r\nx=1\r\n[b]\r\nn=v\r\nz=3\r\n"},
    // a new section is appended with its key, result false
    {"[a]\r\nx=1\r\n", u"c", u"k", u"v", false, "[a]\r\nx=1\r\n[c]\r\nk=v\r\n"},
    // into an empty file
    {"", u"c", u"k", u"v", false, "[c]\r\nk=v\r\n"},
    // an empty value deletes the key
    {"[a]\r\nx=1\r\ny=2\r\n", u"a", u"x", u"", true, "[a]\r\ny=2\r\n"},
    // an empty value of an absent key: false, file unchanged
    {"[a]\r\nx=1\r\n", u"a", u"q", u"", false, "[a]\r\nx=1\r\n"},
    // a key found through its inner spaces is replaced by the written form
    {"[a]\r\nmy key=1\r\n", u"a", u"mykey", u"2", true, "[a]\r\nmykey=2\r\n"},
};

TEST(ConfigFile, WriteRules) {
  const kvtest::TempDir scratch("cfgfile");
  const std::string& dir = scratch.path();
  int i = 0;
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(i++);
    std::string path = write_text(dir, "w.ini", c.before);
    Tfun_config_file f(path, true);
    // The last argument asks for the file to be saved as part of the write.
    EXPECT_EQ(f.write_value(c.section, c.key, c.value, true), c.result);
    f.save();  // a write that deleted nothing saved nothing; save now to compare
    std::string bytes;
    ASSERT_TRUE(read_file(path, bytes));
    // This has to end the test on failure, because substr(3) below throws when the string is
    // shorter than three bytes.
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF") << "UTF-8 files start with a byte-order mark";
    EXPECT_EQ(bytes.substr(3), c.after);
  }
}

TEST(ConfigFile, NullValueAndDeletes) {
  const kvtest::TempDir scratch("cfgfile");
  const std::string& dir = scratch.path();
  std::string path = write_text(dir, "d.ini", "[a]\r\nx=1\r\n\r\ny=2\r\n[b]\r\nz=3\r\n");
  Tfun_config_file f(path, true);
  // Null is not handled like an empty string: an empty value deletes an existing key and returns
  // true, while null returns false.
  EXPECT_FALSE(f.write_value(u"a", u"x", static_cast<const char16_t*>(nullptr), true));
  EXPECT_FALSE(f.delete_key(u"a", u"nope"));
  EXPECT_FALSE(f.delete_section(u"nope"));
  EXPECT_TRUE(f.delete_section(u"a"));
  // Deleting [a] takes its header, x=1 and y=2 out of the six loaded lines and stops at the next
  // header, which leaves three.
  std::vector<std::u16string> expect = {u"", u"[b]", u"z=3"};  // the blank line stays
  EXPECT_EQ(f.lines(), expect);
  // No save call comes before this second load, so it shows that delete_section writes the file
  // itself.
  Tfun_config_file again(path, true);
  EXPECT_EQ(again.lines(), expect);
}

TEST(ConfigFile, SectionNamesAndItems) {
  const kvtest::TempDir scratch("cfgfile");
  const std::string& dir = scratch.path();
  // Lines that count are mixed with lines that are skipped: "noequals" and the blank line give no
  // item, and "[]" gives no section name. The item "a b = x " comes back as "ab=x ", with its
  // trailing blank.
  std::string path = write_text(dir, "n.ini", "[one]\r\na b = x \r\nnoequals\r\n\r\n[]\r\n[two]\r\nc=\r\n");
  Tfun_config_file f(path, true);
  std::vector<std::u16string> names;
  EXPECT_TRUE(f.get_section_names(names));
  EXPECT_EQ(names, (std::vector<std::u16string>{u"one", u"two"}));
  std::vector<std::u16string> items;
  EXPECT_TRUE(f.get_section_items(u"one", items));
  EXPECT_EQ(items, (std::vector<std::u16string>{u"ab=x "}));
  EXPECT_FALSE(f.get_section_items(u"three", items));
  Tfun_config_file empty(join_path(dir, "missing.ini"), true);
  EXPECT_FALSE(empty.get_section_names(names));
}

TEST(ConfigFile, MissingFileIsCreatedBySave) {
  const kvtest::TempDir scratch("cfgfile");
  const std::string& dir = scratch.path();
  std::string path = join_path(dir, "new.ini");
  Tfun_config_file f(path, true);
  EXPECT_TRUE(f.lines().empty());
  EXPECT_FALSE(f.write_int(u"n", u"v", -5));  // a new section: false
  // The write above has already created section n, so this one adds a key to an existing section
  // and returns true.
  EXPECT_TRUE(f.write_bool(u"n", u"b", true));
  // A second object sees only what reached the disk, so both writes must have saved without being
  // asked.
  Tfun_config_file g(path, true);
  EXPECT_EQ(g.read_int(u"n", u"v", 0), -5);
  EXPECT_TRUE(g.read_bool(u"n", u"b"));
  EXPECT_EQ(g.get_file_name(), path);
}

// A write whose save fails (the file's folder is gone) says so, for a value and for a number.
TEST(ConfigFile, AFailedSaveIsReported) {
  const kvtest::TempDir scratch("cfgfile");
  const std::string folder = join_path(scratch.path(), "gone");
  ASSERT_TRUE(make_dirs(folder));
  const std::string path = write_text(folder, "f.ini", "[s]\r\nk=1\r\n");
  // Loaded while the file still exists, so that the lines are in memory before the folder goes.
  Tfun_config_file f(path, true);
  ASSERT_EQ(std::remove(path.c_str()), 0);
  // rmdir removes only an empty folder, so the file has to be removed first.
  ASSERT_EQ(::rmdir(folder.c_str()), 0);
  // Section s exists, so this write and the next would return true if saving worked; the false
  // comes from the failed save.
  EXPECT_FALSE(f.write_value(u"s", u"k", u"2", true));
  EXPECT_FALSE(f.write_int(u"s", u"n", 3));
  EXPECT_EQ(f.read_int(u"s", u"k", 0), 2) << "the change stays in memory";
  EXPECT_TRUE(f.write_value(u"s", u"k", u"4", false)) << "nothing asked to be saved";
}

TEST(ConfigFile, AnsiModeKeepsEncoding) {
  const kvtest::TempDir scratch("cfgfile");
  const std::string& dir = scratch.path();
  // GBK bytes of U+4E2D without a byte-order mark.
  std::string path = write_text(dir, "g.ini", "[s]\r\nk=\xD6\xD0\r\n");
  // With false the file is read and saved in its own encoding: U+6587 goes out as the bytes CE C4,
  // with no byte-order mark in front. The new key j lands right under the header, ahead of k.
  Tfun_config_file f(path, false);
  EXPECT_EQ(f.read_string(u"s", u"k", u""), u"\u4E2D");
  f.write_value(u"s", u"j", u"\u6587", true);
  std::string bytes;
  ASSERT_TRUE(read_file(path, bytes));
  EXPECT_EQ(bytes, "[s]\r\nj=\xCE\xC4\r\nk=\xD6\xD0\r\n");
}

TEST(ConfigFile, TrimModes) {
  // With keep_inner false every blank goes, as in key names; with true only the leading ones go,
  // as in values, so "  a b  " becomes "a b  ".
  struct Case {
    const char16_t* in;
    bool keep_inner;
    const char16_t* out;
  } cases[] = {{u"  a b  ", false, u"ab"}, {u"  a b  ", true, u"a b  "}, {u"   ", true, u""}, {u"", false, u""}};
  for (const Case& c : cases) {
    std::u16string t = c.in;
    Tfun_config_file::trim(t, c.keep_inner);
    EXPECT_EQ(t, c.out);
  }
}

TEST(ConfigFileSdk, ProfileWrapper) {
  const kvtest::TempDir scratch("cfgfile");
  const std::string& dir = scratch.path();
  Tfun_config_file_sdk f(join_path(dir, "p.ini"));
  std::u16string out = u"x";
  // A failed read clears the output here, whereas Tfun_config_file::read_value leaves it as it
  // was.
  EXPECT_FALSE(f.read_string(u"s", u"k", out, 260));
  EXPECT_TRUE(out.empty());
  // This creates both the file and the section and still returns true, unlike a new section in
  // Tfun_config_file.
  EXPECT_TRUE(f.write_string(u"s", u"k", u"hello"));
  EXPECT_TRUE(f.write_int(u"s", u"n", 42));
  EXPECT_TRUE(f.read_string(u"S", u"K", out, 260));  // profile rules: case-insensitive
  EXPECT_EQ(out, u"hello");
  // The size counts the terminator: 3 leaves room for two characters, so "hello" is cut to "he",
  // and the read still succeeds.
  EXPECT_TRUE(f.read_string(u"s", u"k", out, 3));
  EXPECT_EQ(out, u"he");
  EXPECT_TRUE(f.read_string(u"s", u"n", out, 260));
  EXPECT_EQ(out, u"42");
  // Null deletes the key in this class, as the failed read below shows.
  EXPECT_TRUE(f.write_string(u"s", u"k", nullptr));
  EXPECT_FALSE(f.read_string(u"s", u"k", out, 260));
}

TEST(IniRead, WholeNumbersOnly) {
  // The whole value has to be a number, otherwise the default 77 is returned: "12ab" gives 77 here
  // but 12 from Tfun_config_file::read_int. Hexadecimal with 0x is accepted, and 70000 shows that
  // results are not cut to 16 bits.
  struct Case {
    const char* value;
    int expected;
  } cases[] = {{"6800", 6800}, {"0", 0}, {"-5", -5}, {"abc", 77}, {"12ab", 77}, {"", 77}, {"0x658", 0x658},
               {"70000", 70000}};
  const kvtest::TempDir scratch("cfgfile");
  const std::string& dir = scratch.path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string path = write_text(dir, "w.ini", std::string("[s]\nk=") + c.value + "\n");
    EXPECT_EQ(inifile_read_int(path, "s", "k", 77), c.expected);
  }
}

}  // namespace
}  // namespace kv
