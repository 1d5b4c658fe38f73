// The web service's request rules as tables: which download names reach a file, how user ids and
// tokens are read, and what of a request a log line may show.
#include <gtest/gtest.h>

#include <string>

#include "server/websvc/web_rules.h"

namespace {

using namespace kv::websvc;

// Each row goes through split_data_name. An accepted name is a known folder, one slash and a plain
// name; the folder match is case-sensitive, so "Photo/12" is refused. Backslashes, control
// characters and bytes that are not UTF-8 are refused too, while spaces and valid UTF-8 pass.
TEST(WebRules, DownloadNamesStayInsideTheDataFolders) {
  const struct {
    const char* filename;
    const char* folder;  // null: refused
    const char* name;
  } rows[] = {
      {"photo/12s", "photo", "12s"},
      {"transfer/report 2016.pdf", "transfer", "report 2016.pdf"},
      {"object/\xE5\x9B\xBE.png", "object", "\xE5\x9B\xBE.png"},
      {"channel/channel.velz", "channel", "channel.velz"},
      {"ad/focus.ini", "ad", "focus.ini"},
      {"../x", nullptr, nullptr},
      {"/etc/passwd", nullptr, nullptr},
      {"a/b", nullptr, nullptr},
      {"photo/../../etc/passwd", nullptr, nullptr},
      {"photo/..", nullptr, nullptr},
      {"photo/.", nullptr, nullptr},
      {"photo/", nullptr, nullptr},
      {"photo", nullptr, nullptr},
      {"temp/x.bdms", nullptr, nullptr},  // the replay folder is written, never read, over HTTP
      {"photo/a\\b", nullptr, nullptr},
      {"photo/a\nb", nullptr, nullptr},
      {"photo/\xFF\xFE", nullptr, nullptr},
      {"Photo/12", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.filename);
    // Starting from a marker value shows whether a refused call wrote to its output.
    std::string folder = "unchanged", name = "unchanged";
    bool ok = split_data_name(r.filename, folder, name);
    EXPECT_EQ(ok, r.folder != nullptr);
    if (r.folder) {
      EXPECT_EQ(folder, r.folder);
      EXPECT_EQ(name, r.name);
    } else {
      EXPECT_EQ(folder, "unchanged");
    }
  }
  // The bound is inclusive: a name of exactly kMaxNameBytes passes and one byte more fails.
  EXPECT_TRUE(plain_name_ok(std::string(kMaxNameBytes, 'a')));
  EXPECT_FALSE(plain_name_ok(std::string(kMaxNameBytes + 1, 'a')));
  // The explicit length 3 keeps the NUL and the "b" in the string; built from the bare literal it
  // would be just "a" and the check would prove nothing.
  EXPECT_FALSE(plain_name_ok(std::string("a\0b", 3)));
}

// Leading zeros are accepted up to ten characters, the width of 4294967295: "0000000012" reads as
// 12, but the eleven characters of "00000000012" are refused although the value would fit.
// 4294967296 is one past what uint32_t holds.
TEST(WebRules, UserIdsAreDecimalAndInRange) {
  const struct {
    const char* text;
    // Zero can stand for a refusal because the id 0 is itself refused.
    uint32_t uid;  // 0: refused
  } rows[] = {
      {"1", 1},           {"4294967295", 4294967295u}, {"0", 0},     {"4294967296", 0}, {"-1", 0},
      {"12a", 0},         {" 12", 0},                  {"", 0},      {"0x10", 0},       {"00000000012", 0},
      {"0000000012", 12},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // No accepted row yields 7, so finding it afterwards means a refused text left the output
    // alone.
    uint32_t uid = 7;
    EXPECT_EQ(parse_uid(r.text, uid), r.uid != 0);
    EXPECT_EQ(uid, r.uid != 0 ? r.uid : 7u);
  }
}

// The comparison is case-sensitive and covers the full length, so neither a prefix nor an
// extension matches. An empty stored token matches nothing, not even an empty presented one.
TEST(WebRules, TokensMatchOnlyWhole) {
  const struct {
    const char* stored;
    const char* presented;
    bool match;
  } rows[] = {
      {"6f1c2e0a-aaaa-bbbb-cccc-0123456789ab", "6f1c2e0a-aaaa-bbbb-cccc-0123456789ab", true},
      {"6f1c2e0a-aaaa-bbbb-cccc-0123456789ab", "6f1c2e0a-aaaa-bbbb-cccc-0123456789aB", false},
      {"6f1c2e0a-aaaa-bbbb-cccc-0123456789ab", "6f1c2e0a", false},
      {"abc", "abcd", false},
      {"", "", false},  // signed out: the kernel cleared the token
      {"", "x", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.stored) + " / " + r.presented);
    EXPECT_EQ(token_matches(r.stored, r.presented), r.match);
  }
}

// The cut is at the first question mark, which keeps userpw out of the log. CR and LF each become
// one "?", so a target cannot start a log line of its own.
TEST(WebRules, LogLinesShowThePathWithoutTheQuery) {
  const struct {
    const char* target;
    const char* logged;
  } rows[] = {
      {"/data/fun_data_download.php?userid=1&userpw=secret&filename=photo/1s", "/data/fun_data_download.php"},
      {"/files/korvu_update.exe", "/files/korvu_update.exe"},
      {"/files/a\r\nb?x", "/files/a??b"},
      {"?userpw=secret", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(loggable_path(r.target), r.logged);
  }
}

TEST(WebRules, ARangeIsOnePartOfTheFileOrRefused) {
  const struct {
    const char* what;
    const char* header;
    uint64_t size;
    // 1 is a range to serve, 0 means the header is ignored and the whole file goes out, -1 is a
    // range that is refused.
    int result;
    uint64_t first, count;
  } rows[] = {
      {"a closed range", "bytes=1000-1999", 300000, 1, 1000, 1000},
      {"an open range", "bytes=299990-", 300000, 1, 299990, 10},
      {"the last bytes", "bytes=-10", 300000, 1, 299990, 10},
      {"more last bytes than the file has", "bytes=-500", 100, 1, 0, 100},
      {"an end past the file", "bytes=50-1000", 100, 1, 50, 50},
      {"a start past the file", "bytes=100-", 100, -1, 0, 0},
      {"an end before the start", "bytes=20-10", 100, -1, 0, 0},
      {"another unit", "items=0-10", 100, -1, 0, 0},
      {"no number", "bytes=a-b", 100, -1, 0, 0},
      {"no bytes at all", "bytes=-0", 100, -1, 0, 0},
      {"several ranges: the whole file", "bytes=0-1,5-6", 100, 0, 0, 0},
      {"an end past what 64 bits hold", "bytes=50-99999999999999999999999", 100, 1, 50, 50},
      {"more last bytes than 64 bits hold", "bytes=-99999999999999999999999", 100, 1, 0, 100},
      {"a start past what 64 bits hold", "bytes=99999999999999999999999-", 100, -1, 0, 0},
      {"the largest end there is", "bytes=0-18446744073709551615", 100, 1, 0, 100},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    uint64_t first = 0, count = 0;
    // Both ends are inclusive: 1000-1999 gives 1999 - 1000 + 1 = 1000 bytes. An end past the file
    // is cut to its last byte, so 50-1000 of 100 bytes becomes 50-99, count 50; numbers too big
    // for 64 bits are cut likewise instead of wrapping.
    EXPECT_EQ(parse_range(r.header, r.size, first, count), r.result);
    // For 0 and -1 the outputs are left unchecked, so callers should not rely on them.
    if (r.result == 1) {
      EXPECT_EQ(first, r.first);
      EXPECT_EQ(count, r.count);
    }
  }
}

}  // namespace
