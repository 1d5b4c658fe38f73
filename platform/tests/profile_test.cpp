// The ini layer: reading, integer parsing, writing, deleting and line ends.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/profile.h"
#include "platform/tests/test_support.h"

namespace kv {
namespace {

// Checks the ini functions by feeding them small texts and comparing values or whole file
// contents. Read rows go through both the file reader and the in-memory reader, which must agree;
// write rows compare the file byte for byte after one edit. The remaining tests chain several
// writes, look at the file mode, and tell a missing key from an empty one. Files live in a
// TempDir.
struct ReadRow {
  const char* name;
  const char* text;
  const char* section;
  const char* key;
  const char* def;
  const char* expected;
};

// Section and key names match without regard to case, and blanks around names and values are
// dropped. One pair of matching outer quotes is removed, while a lone or inner quote stays. Only
// the first equals sign splits a line, so the url value keeps "?a=b". The default stands in for a
// missing key, not for an empty value.
const ReadRow kReadRows[] = {
    {"plain", "[base]\r\nport=6800\r\n", "base", "port", "d", "6800"},
    {"section case", "[Base]\r\nport=1\r\n", "BASE", "port", "d", "1"},
    {"key case", "[base]\r\nKernelPort=2\r\n", "base", "kernelport", "d", "2"},
    {"blanks trimmed", "[ base ]\n  key  =   spaced value   \n", "base", "key", "d", "spaced value"},
    {"double quotes", "[s]\nk=\"quoted text\"\n", "s", "k", "d", "quoted text"},
    {"single quotes", "[s]\nk='single'\n", "s", "k", "d", "single"},
    {"unbalanced quote kept", "[s]\nk=\"open\n", "s", "k", "d", "\"open"},
    {"inner quotes kept", "[s]\nk=a\"b\"c\n", "s", "k", "d", "a\"b\"c"},
    {"missing key", "[s]\nk=1\n", "s", "other", "dflt", "dflt"},
    {"missing section", "[s]\nk=1\n", "t", "k", "dflt", "dflt"},
    {"key of another section", "[s]\nk=1\n[t]\nj=2\n", "t", "k", "dflt", "dflt"},
    {"empty value is empty", "[s]\nk=\n", "s", "k", "dflt", ""},
    {"first match wins", "[s]\nk=first\nk=second\n", "s", "k", "d", "first"},
    {"byte-order mark", "\xEF\xBB\xBF[s]\nk=v\n", "s", "k", "d", "v"},
    {"value with equals", "[s]\nurl=http://h/?a=b\n", "s", "url", "d", "http://h/?a=b"},
    {"utf-8 value", "[config]\ncompanyname=\xE4\xB8\xAD\xE6\x96\x87\n", "config", "companyname", "d",
     "\xE4\xB8\xAD\xE6\x96\x87"},
    {"no line end at the end", "[s]\nk=last", "s", "k", "d", "last"},
    {"line without equals ignored", "[s]\njunk\nk=v\n", "s", "k", "d", "v"},
};

TEST(PlatformProfile, ReadTable) {
  test::TempDir dir;
  for (const ReadRow& r : kReadRows) {
    SCOPED_TRACE(r.name);
    // Each row overwrites the same file, so a reader that held on to an earlier row's text would
    // fail here.
    std::string f = dir.write("p.ini", r.text);
    EXPECT_EQ(profile_get_string(f, r.section, r.key, r.def), r.expected);
    EXPECT_EQ(profile_text_get(r.text, r.section, r.key, r.def), r.expected);
  }
}

TEST(PlatformProfile, MissingFileGivesDefaults) {
  test::TempDir dir;
  std::string f = dir.file("absent.ini");
  EXPECT_EQ(profile_get_string(f, "s", "k", "d"), "d");
  EXPECT_EQ(profile_get_int(f, "s", "k", 7), 7);
  EXPECT_TRUE(profile_section_names(f).empty());
}

struct IntRow {
  const char* value;  // nullptr: key missing
  int def;
  int expected;
};

// Parsing stops at the first character that does not fit: "12ab" gives 12 and "1.5" gives 1. Text
// without usable digits, such as "abc" or "0x", gives 0, whereas an empty or missing value gives
// the default. A sign may precede the hex prefix, so "-0x10" is -16, and quotes are gone before
// the number is read.
const IntRow kIntRows[] = {
    {"12", 5, 12},     {"12ab", 5, 12},    {"0x1F", 5, 31},  {"0X10", 5, 16},  {"0x", 5, 0},
    {"-3", 5, -3},     {"+4", 5, 4},       {"  42  ", 5, 42}, {"abc", 5, 0},  {"", 5, 5},
    {nullptr, 5, 5},   {"\"7\"", 5, 7},    {"-0x10", 5, -16}, {"2147483647", 0, 2147483647},
    {"1.5", 5, 1},
};

TEST(PlatformProfile, IntegerTable) {
  test::TempDir dir;
  for (const IntRow& r : kIntRows) {
    SCOPED_TRACE(r.value ? r.value : "(missing)");
    std::string text = "[s]\n";
    // A null value leaves the section in place without the key, so that row tests a missing key
    // and not a missing section.
    if (r.value) text += std::string("k=") + r.value + "\n";
    std::string f = dir.write("i.ini", text);
    EXPECT_EQ(profile_get_int(f, "s", "k", r.def), r.expected);
  }
}

// Null and empty differ for value: nullptr removes the key's line, while "" leaves "x=" behind.
struct WriteRow {
  const char* name;
  const char* before;  // nullptr: no file
  const char* section;
  const char* key;    // nullptr deletes the section
  const char* value;  // nullptr deletes the key
  const char* after;  // nullptr: no file afterwards
};

// An added key goes after the last key of its section, ahead of the blank lines that follow, and
// takes the line end the file already uses; a new file gets plain LF. Replacing a value keeps the
// key as it was spelled in the file. Deleting something absent succeeds and changes nothing, and
// does not create a file.
const WriteRow kWriteRows[] = {
    {"new file", nullptr, "base", "kernelport_run", "6866", "[base]\nkernelport_run=6866\n"},
    {"add key, CR LF kept", "[a]\r\nx=1\r\n", "a", "y", "2", "[a]\r\nx=1\r\ny=2\r\n"},
    {"replace value, key keeps its spelling", "[A]\r\nKey=1\r\n", "a", "KEY", "5", "[A]\r\nKey=5\r\n"},
    {"add before blank lines", "[a]\r\nx=1\r\n\r\n[b]\r\nz=3\r\n", "a", "y", "2",
     "[a]\r\nx=1\r\ny=2\r\n\r\n[b]\r\nz=3\r\n"},
    {"new section at the end", "[a]\nx=1\n", "b", "z", "3", "[a]\nx=1\n[b]\nz=3\n"},
    {"delete key", "[a]\r\nx=1\r\ny=2\r\n", "a", "x", nullptr, "[a]\r\ny=2\r\n"},
    {"delete key case-insensitively", "[a]\nX=1\ny=2\n", "A", "x", nullptr, "[a]\ny=2\n"},
    {"delete missing key", "[a]\nx=1\n", "a", "nope", nullptr, "[a]\nx=1\n"},
    {"delete section", "[a]\r\nx=1\r\n[b]\r\ny=2\r\n", "A", nullptr, nullptr, "[b]\r\ny=2\r\n"},
    {"delete missing section", "[a]\nx=1\n", "c", nullptr, nullptr, "[a]\nx=1\n"},
    {"delete in missing file", nullptr, "a", "x", nullptr, nullptr},
    {"byte-order mark kept", "\xEF\xBB\xBF[a]\nx=1\n", "a", "x", "2", "\xEF\xBB\xBF[a]\nx=2\n"},
    {"other sections untouched", "; note\n[a]\nx=1\n[b]\nx=1\n", "b", "x", "9", "; note\n[a]\nx=1\n[b]\nx=9\n"},
    {"empty value written", "[a]\nx=1\n", "a", "x", "", "[a]\nx=\n"},
};

TEST(PlatformProfile, WriteTable) {
  for (const WriteRow& r : kWriteRows) {
    SCOPED_TRACE(r.name);
    // Made anew for each row, because rows with a null before need a folder where no w.ini is left
    // from the previous row.
    test::TempDir dir;
    std::string f = r.before ? dir.write("w.ini", r.before) : dir.file("w.ini");
    EXPECT_TRUE(profile_write_string(f, r.section, r.key, r.value));
    if (r.after) {
      EXPECT_EQ(dir.read("w.ini"), r.after);
    } else {
      EXPECT_FALSE(file_exists(f));
    }
  }
}

TEST(PlatformProfile, WrittenValuesReadBack) {
  test::TempDir dir;
  std::string f = dir.file("rw.ini");
  EXPECT_TRUE(profile_write_int(f, "base", "p2pport_run", 6801));
  // "Base" must find the [base] section written just before; a second section would show up in the
  // list of names below.
  EXPECT_TRUE(profile_write_int(f, "Base", "KernelPort_Run", 6867));
  EXPECT_TRUE(profile_write_int(f, "regdisplayindex", "reguser", -12));
  EXPECT_EQ(profile_get_int(f, "BASE", "p2pport_run", 0), 6801);
  EXPECT_EQ(profile_get_int(f, "base", "kernelport_run", 0), 6867);
  EXPECT_EQ(profile_get_int(f, "regdisplayindex", "reguser", 0), -12);
  EXPECT_EQ(profile_section_names(f), (std::vector<std::string>{"base", "regdisplayindex"}));
  auto pairs = profile_section(f, "BASE");
  // Guards the indexing that follows; pairs come in file order with the key spelled as it was
  // written.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "p2pport_run");
  EXPECT_EQ(pairs[1].first, "KernelPort_Run");
  EXPECT_EQ(pairs[1].second, "6867");
  // A folder that does not exist cannot be written: false, nothing made.
  EXPECT_FALSE(profile_write_string(dir.file("no/such/folder/x.ini"), "a", "b", "c"));
  // A null section is refused, unlike a null key or value, which ask for a deletion.
  EXPECT_FALSE(profile_write_string(f, nullptr, "b", "c"));
}

TEST(PlatformProfile, RewrittenFileKeepsItsPermissions) {
  test::TempDir dir;
  std::string f = dir.write("secret.ini", "[db]\npswd=x\n");
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  // The file has no [base] section yet, so this call has to change the content. If the rewrite
  // puts a new file in place of the old one, the 0600 mode must be carried over, or the password
  // line could become readable to other users.
  EXPECT_TRUE(profile_write_int(f, "base", "kernelport_run", 6866));
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(profile_get_string(f, "db", "pswd"), "x");
}

TEST(PlatformProfile, ParseIntOfMemoryText) {
  EXPECT_EQ(profile_parse_int("0x1f", 3), 31);
  // Blanks alone count as empty and give the default, not the 0 that "abc" gives.
  EXPECT_EQ(profile_parse_int("   ", 3), 3);
  // Starts as true so that the false below proves the call stored it; the flag is what separates a
  // default from a key that is present but empty.
  bool found = true;
  EXPECT_EQ(profile_text_get("[a]\nb=1\n", "a", "c", "z", &found), "z");
  EXPECT_FALSE(found);
  EXPECT_EQ(profile_text_get("[a]\nb=\n", "a", "b", "z", &found), "");
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kv
