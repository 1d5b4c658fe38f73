// Text rules of the HTTP library: URL escaper, URL splitting, redirect targets, header lines,
// proxy server texts and HTTP dates.
#include <gtest/gtest.h>

#include "platform/codepage.h"
#include "server/web/http_text.h"

using namespace kvweb;

namespace {

// One case for url_encode: size is the room the call is told it has, in char16_t units with the
// terminator included, and want is the text that must stand in the buffer afterwards.
struct EncodeRow {
  std::u16string src;
  int32_t size;
  std::u16string want;
};

// The rows shrink the room for the same text. "a%20b" is five units, so with its terminator it
// fits exactly in 6. At 4 only "a" is left, because the escape would need 1 + 3 units plus the
// terminator, and an escape is written whole or not at all.
TEST(HttpUrlEncode, EscapesAndNeverWritesPastTheDestination) {
  const EncodeRow rows[] = {
      {u"a b", 64, u"a%20b"},
      {u"a b", 6, u"a%20b"},
      {u"a b", 5, u"a%20"},          // "a%20" and the terminator fill five units
      {u"a b", 4, u"a"},             // the escape does not fit whole
      {u"a b", 2, u"a"},
      {u"a b", 1, u""},
      {u"^'{}|[]\"<>\\", 64, u"%5E%27%7B%7D%7C%5B%5D%22%3C%3E%5C"},
      {u"http://h/x?a=1&b=2", 64, u"http://h/x?a=1&b=2"},
      {u"\u00e9", 64, u"%E9"},       // up to 255: the code itself
      {u"\u4e2d", 64, u"%E4%B8%AD"}, // above 255: the UTF-8 bytes
      {u"\U0001F600", 64, u"%F0%9F%98%80"},
      {u"~", 64, u"%7E"},
  };
  for (const auto& r : rows) {
    // Must stay larger than the biggest size in the rows (64), because out[r.size] is read below.
    char16_t out[70];
    // Fills the buffer with a mark that no expected text contains, so a write at index size or a
    // missing terminator shows up in the comparisons.
    for (auto& c : out) c = u'#';
    int32_t n = url_encode(r.src.c_str(), out, r.size);
    EXPECT_EQ(std::u16string(out), r.want) << kv::utf16_to_utf8(r.src) << " size " << r.size;
    // The return value counts the units written without the terminator, for a shortened result
    // too: 4 for "a%20" in a room of 5.
    EXPECT_EQ(n, static_cast<int32_t>(r.want.size()));
    EXPECT_EQ(out[r.size], u'#') << "wrote past the destination";
  }
  // A null destination yields 0 even though the size given is positive.
  EXPECT_EQ(url_encode(u"abc", nullptr, 10), 0);
}

// One URL and the parts it must split into; host, port and target mean nothing when ok is false.
struct SplitRow {
  const char* url;
  bool ok;
  const char* host;
  uint16_t port;
  const char* target;
};

// Accepted rows fix the defaults: port 80 or 443 by scheme, also for a written port of 0, and "/"
// put before a bare query. User info, the brackets of an IPv6 host and the fragment are dropped.
// Refused rows include a port above 65535, an empty host, and blanks or control characters that
// could break the request line.
TEST(SplitUrl, Rows) {
  const SplitRow rows[] = {
      {"http://example.test/a/b?x=1#frag", true, "example.test", 80, "/a/b?x=1"},
      {"HTTP://h:8080", true, "h", 8080, "/"},
      {"http://h?q=1", true, "h", 80, "/?q=1"},
      {"https://h/x", true, "h", 443, "/x"},
      {"http://user:pw@h:81/x", true, "h", 81, "/x"},
      {"http://[::1]:99/x", true, "::1", 99, "/x"},
      {"http://h:0/x", true, "h", 80, "/x"},
      {"ftp://h/x", false, "", 0, ""},
      {"h/x", false, "", 0, ""},
      {"http://h:70000/", false, "", 0, ""},
      {"http://h:12ab/", false, "", 0, ""},
      {"http:///x", false, "", 0, ""},
      {"http://h/a b", false, "", 0, ""},
      {"http://h/a\r\nX-Evil: 1", false, "", 0, ""},
      {"http://h/\tx", false, "", 0, ""},
  };
  for (const auto& r : rows) {
    UrlParts p;
    // A wrong verdict ends the test here, so the parts are compared only after a split that
    // succeeded as expected.
    ASSERT_EQ(split_url(r.url, p), r.ok) << r.url;
    if (!r.ok) continue;
    EXPECT_EQ(p.host, r.host) << r.url;
    EXPECT_EQ(p.port, r.port) << r.url;
    EXPECT_EQ(p.target, r.target) << r.url;
  }
  UrlParts p;
  // Every character of this URL is acceptable by itself; its length of 9 + 2100 is what gets it
  // refused.
  EXPECT_FALSE(split_url("http://h/" + std::string(2100, 'a'), p));
}

struct LocationRow {
  const char* base;
  const char* location;
  bool ok;
  const char* want;
};

// The location is resolved against the split base. With base /a/b, "c" replaces the last segment
// and gives /a/c, "?z" keeps the path and swaps the query, and "//other:9/p" takes only the scheme
// from the base. A port appears in the result when it is not the default one.
TEST(ResolveLocation, Rows) {
  const LocationRow rows[] = {
      {"http://h/a/b", "/x", true, "http://h/x"},
      {"http://h:8080/a/b", "/x?y=1", true, "http://h:8080/x?y=1"},
      {"http://h:8080/a/b", "c", true, "http://h:8080/a/c"},
      {"http://h/a/b?q", "?z", true, "http://h/a/b?z"},
      {"http://h/a", "//other:9/p", true, "http://other:9/p"},
      {"http://h/a", "https://s/p", true, "https://s/p"},
      {"http://h/a", "", false, ""},
      {"http://h/a", "/x y", false, ""},
      {"http://h/a", "/x\r\nSet-Cookie: a", false, ""},
  };
  for (const auto& r : rows) {
    UrlParts base;
    ASSERT_TRUE(split_url(r.base, base));
    std::string out;
    ASSERT_EQ(resolve_location(base, r.location, out), r.ok) << r.location;
    if (r.ok) {
      EXPECT_EQ(out, r.want) << r.location;
    }
  }
}

struct HeaderRow {
  const char* text;
  bool ok;
  const char* want;
};

// A missing final line end is added, so both Range rows give the same text. A lone CR or LF is
// refused because a receiver might take it for a line end, and an empty line because it would
// close the header block and let the rest pass as a second request.
TEST(HeaderLines, RefusesInjectedLines) {
  const HeaderRow rows[] = {
      {"Range:bytes=100-\r\n", true, "Range:bytes=100-\r\n"},
      {"Range:bytes=100-", true, "Range:bytes=100-\r\n"},
      {"A: 1\r\nB: two words\r\n", true, "A: 1\r\nB: two words\r\n"},
      {"A: 1\nB: 2\r\n", false, ""},
      {"A: 1\rB: 2\r\n", false, ""},
      {"A: 1\r\n\r\nGET / HTTP/1.1\r\n", false, ""},
      {"Bad Name: 1\r\n", false, ""},
      {": 1\r\n", false, ""},
      {"NoColon\r\n", false, ""},
  };
  for (const auto& r : rows) {
    std::string out;
    ASSERT_EQ(normalise_header_lines(r.text, out), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(out, r.want);
    }
  }
}

struct ProxyRow {
  const char* text;
  bool ok;
  const char* host;
  uint16_t port;
};

// In a list with one entry per scheme the http entry is taken wherever it stands, and its key is
// matched without regard to case. A bare host:port also counts, but a host without a numeric port
// is refused.
TEST(ProxyText, Rows) {
  const ProxyRow rows[] = {
      {"http=P:8080;https=S:443", true, "P", 8080},
      {"ftp=F:21;http=P:8080", true, "P", 8080},
      {"HTTP=P:8080", true, "P", 8080},
      {"proxy.test:8080", true, "proxy.test", 8080},
      {"proxy.test", false, "", 0},
      {"proxy.test:x", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& r : rows) {
    std::string host;
    uint16_t port = 0;
    ASSERT_EQ(parse_proxy_text(r.text, host, port), r.ok) << r.text;
    if (!r.ok) continue;
    EXPECT_EQ(host, r.host);
    EXPECT_EQ(port, r.port);
  }
}

struct DateRow {
  const char* text;
  bool ok;
  int64_t unix_time;
};

// The first three rows write the same instant in the three forms HTTP knows, so they share one
// number; the two-digit year 94 must come out as 1994.
TEST(HttpDate, ThreeFormsAreUtc) {
  const DateRow rows[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
      {"Sun Nov  6 08:49:37 1994", true, 784111777},
      {"Fri, 13 May 2016 08:07:09 GMT", true, 1463126829},
      {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
      {"Sun, 06 Nov 1994", false, 0},
      {"Sun, 32 Nov 1994 08:49:37 GMT", false, 0},
      {"garbage", false, 0},
      {"", false, 0},
  };
  for (const auto& r : rows) {
    // Starts at -1 so that the 1970 row, whose right answer is 0, proves the parser stored a
    // value.
    int64_t t = -1;
    ASSERT_EQ(parse_http_date(r.text, t), r.ok) << r.text;
    if (!r.ok) continue;
    EXPECT_EQ(t, r.unix_time) << r.text;
    EXPECT_EQ(unix_from_filetime(filetime_from_unix(t)), t);
  }
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  KvFileTime ft = filetime_from_unix(0);
  // The high half is widened before the shift so that its bits survive. Unix time 0 must be the
  // span from 1601 to 1970 in 100 ns steps.
  EXPECT_EQ((static_cast<uint64_t>(ft.high) << 32) | ft.low, 116444736000000000ull);
}

}  // namespace
