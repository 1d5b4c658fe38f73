/*
 * Stateless text helpers for the HTTP code: they split and resolve URLs, check and search header
 * text, parse the proxy setting, convert dates and escape URLs. Parsers return false on bad input
 * rather than guessing. Dates pass through Unix seconds in both directions, with day counts worked
 * out arithmetically, so neither the time zone nor the C library's calendar plays a part.
 * Redirects combine several helpers: a Location value is joined to the UrlParts that split_url()
 * produced, giving an absolute URL again.
 */
#include "server/web/http_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/text_cut.h"

namespace kvweb {
namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: tolower() is undefined for negative values, which bytes from 0x80 up would
    // be where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// At most five digits keep n at 99999 or less, so it cannot overflow before the range test. Port 0
// passes here and is dealt with by the callers.
bool parse_port(std::string_view s, uint16_t& port) {
  if (s.empty() || s.size() > 5) return false;
  uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > 65535) return false;
  port = static_cast<uint16_t>(n);
  return true;
}

uint16_t default_port(const std::string& scheme) { return scheme == "https" ? 443 : 80; }

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last. For 1970-01-01 this gives year
  // 1969, era 4, year of era 369, day of year 306 and day of era 135080; 4 * 146097 + 135080 -
  // 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of days_from_civil(). Day 0 gives day of era 135080, year of era 369 and day of year
// 306, hence month index 10, which is January, and the year moves from 1969 to 1970.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

const char* const kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                 "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDayNames[7] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // from 1970-01-01

}  // namespace

// Refuses blanks and control characters, line breaks among them, which would otherwise split a
// request line. Characters above 0x7F pass in both overloads.
bool url_text_clean(std::u16string_view url) {
  for (char16_t c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool url_text_clean(std::string_view url) {
  for (char c : url) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

// Takes absolute http and https URLs only. out is written after the last check, so a refused URL
// leaves the previous parts in place.
bool split_url(std::string_view url, UrlParts& out) {
  if (url.empty() || !url_text_clean(url)) return false;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Credentials in the authority are not used; the host follows the last '@'.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  uint16_t port = default_port(scheme);
  // Brackets enclose an IPv6 address, whose own colons must not be taken for the port separator:
  // "[::1]:8080" gives host "::1" and port 8080.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':' || (after.size() > 1 && !parse_port(after.substr(1), port))) return false;
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      std::string_view p = authority.substr(colon + 1);
      // A colon with nothing behind it keeps the scheme's default port.
      if (!p.empty() && !parse_port(p, port)) return false;
    }
  }
  if (port == 0) port = 80;
  if (host.empty() || host.size() > kMaxHostChars) return false;
  // A fragment is meaningful to the client alone and is not part of the request target.
  size_t hash = tail.find('#');
  if (hash != std::string_view::npos) tail = tail.substr(0, hash);
  std::string target(tail);
  if (target.empty() || target.front() == '?') target.insert(0, "/");
  if (target.size() > kMaxTargetBytes) return false;
  out.scheme = scheme;
  out.host = std::string(host);
  out.port = port;
  out.target = target;
  return true;
}

// Puts back the brackets that split_url() removed and leaves out a default port: host "::1" with
// port 8443 gives "[::1]:8443".
std::string host_with_port(const UrlParts& url) {
  std::string h = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != default_port(url.scheme)) h += ":" + std::to_string(url.port);
  return h;
}

bool resolve_location(const UrlParts& base, std::string_view loc, std::string& out) {
  if (loc.empty() || !url_text_clean(loc)) return false;
  size_t sep = loc.find("://");
  size_t first_special = loc.find_first_of("/?#");
  if (sep != std::string_view::npos && (first_special == std::string_view::npos || sep < first_special)) {
    out = std::string(loc);
    return true;
  }
  std::string scheme_host = base.scheme + "://" + host_with_port(base);
  // "//host/path" takes over nothing but the scheme, and so must be tested before the single
  // slash.
  if (loc.size() >= 2 && loc[0] == '/' && loc[1] == '/') {
    out = base.scheme + ":" + std::string(loc);
  } else if (loc[0] == '/') {
    out = scheme_host + std::string(loc);
  } else if (loc[0] == '?') {
    std::string path = base.target.substr(0, base.target.find('?'));
    out = scheme_host + path + std::string(loc);
  } else {
    std::string path = base.target.substr(0, base.target.find('?'));
    size_t slash = path.rfind('/');
    // Everything behind the last slash of the base path is replaced: base "/a/b?x=1" with "c"
    // gives "/a/c". Segments such as ".." are not folded.
    std::string folder = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
    out = scheme_host + folder + std::string(loc);
  }
  return true;
}

// Checks each line and ends it with CRLF, adding the one a last line may lack: "A:1\r\nB:2"
// becomes "A:1\r\nB:2\r\n". On false, out may hold the lines accepted so far and must not be used.
bool normalise_header_lines(std::string_view text, std::string& out) {
  out.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find("\r\n", pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 2;
    // An empty line would end the header block early and turn the rest into body.
    if (line.empty()) return false;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (size_t i = 0; i < line.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      // A lone CR or LF survives the split at CRLF and could be read as a line end by the
      // receiver.
      if (c == '\r' || c == '\n' || c == 0) return false;
      if (i < colon && (c <= 0x20 || c == 0x7F)) return false;
      // A value may contain tabs but no other control character below 0x20; the name before the
      // colon allows no blank either.
      if (i > colon && c < 0x20 && c != '\t') return false;
    }
    out.append(line);
    out.append("\r\n");
  }
  return true;
}

// Accepts "host:port" or a list by scheme: "http=proxy:8080;https=other:8443" gives "proxy" and
// 8080. lower() keeps the length, so a position found in the lowered copy is valid in text too.
bool parse_proxy_text(std::string_view text, std::string& host, uint16_t& port) {
  std::string_view entry = text;
  size_t http = lower(text).find("http=");
  if (http != std::string::npos) {
    entry = text.substr(http + 5);
    size_t semi = entry.find(';');
    if (semi != std::string_view::npos) entry = entry.substr(0, semi);
  }
  size_t colon = entry.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = entry.substr(0, colon);
  std::string_view p = entry.substr(colon + 1);
  size_t semi = p.find(';');
  if (semi != std::string_view::npos) p = p.substr(0, semi);
  if (h.empty() || h.size() > 255 || !url_text_clean(h) || !parse_port(p, port) || port == 0) return false;
  host = std::string(h);
  return true;
}

// Returns the first field of that name, compared without regard to case and trimmed of blanks and
// tabs. value stays untouched when there is none. Lines may end in LF alone, and the last one
// needs no line end.
bool header_field(std::string_view head, std::string_view name, std::string& value) {
  size_t pos = head.find("\n");  // skip the status line
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    size_t start = pos + 1;
    size_t eol = head.find('\n', start);
    std::string_view line = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The size test comes first, because it makes the index of the expected colon valid.
    if (line.size() > name.size() && line[name.size()] == ':' && iequal(line.substr(0, name.size()), name)) {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      value = std::string(v);
      return true;
    }
    pos = eol;
  }
  return false;
}

uint32_t header_status(std::string_view head) {
  // "%*s %d": the number behind the first blank of the status line.
  size_t sp = head.find(' ');
  if (sp == std::string_view::npos) return 0;
  uint32_t n = 0;
  size_t i = sp + 1;
  int digits = 0;
  // Exactly three digits are needed: "HTTP/1.1 206 Partial Content" gives 206, while "HTTP/1.1 20"
  // gives 0.
  for (; i < head.size() && head[i] >= '0' && head[i] <= '9' && digits < 3; ++i, ++digits) {
    n = n * 10 + static_cast<uint32_t>(head[i] - '0');
  }
  return digits == 3 ? n : 0;
}

bool header_is_chunked(std::string_view head) {
  std::string v;
  if (!header_field(head, "Transfer-Encoding", v)) return false;
  // A search rather than a comparison, since the field may list several codings, as in "gzip,
  // chunked".
  return lower(v).find("chunked") != std::string::npos;
}

bool header_content_length(std::string_view head, uint64_t& length) {
  std::string v;
  // Nineteen digits stay below 10^19 and so fit into 64 bits; the loop therefore needs no overflow
  // test.
  if (!header_field(head, "Content-Length", v) || v.empty() || v.size() > 19) return false;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  length = n;
  return true;
}

bool parse_http_date(std::string_view text, int64_t& unix_seconds) {
  // Tokens: an optional day name, day, month name, year, hh:mm:ss, zone; in any of the three forms.
  std::string s(text);
  // With commas and dashes turned into blanks, "Sun, 06 Nov 1994", "Sunday, 06-Nov-94" and "Sun
  // Nov  6" all fall into the same kind of tokens, whose order hardly matters.
  for (char& c : s) {
    if (c == ',' || c == '-') c = ' ';
  }
  int day = -1, month = -1, hour = -1, minute = -1, second = -1;
  long year = -1;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    std::string tok = s.substr(i, j - i);
    i = j;
    if (tok.empty()) continue;
    if (tok.find(':') != std::string::npos) {
      int h, m, sec;
      if (std::sscanf(tok.c_str(), "%2d:%2d:%2d", &h, &m, &sec) != 3) return false;
      hour = h, minute = m, second = sec;
    } else if (std::isdigit(static_cast<unsigned char>(tok[0]))) {
      for (char c : tok) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      }
      if (tok.size() > 4) return false;
      long n = std::stol(tok);
      // The first number of one or two digits is the day, the next number the year; a third one is
      // refused.
      if (day < 0 && tok.size() <= 2) {
        day = static_cast<int>(n);
      } else if (year < 0) {
        // Two-digit years turn at 70: 94 becomes 1994 and 25 becomes 2025.
        year = tok.size() <= 2 ? (n < 70 ? 2000 + n : 1900 + n) : n;
      } else {
        return false;
      }
    } else {
      std::string l = lower(tok);
      for (int m = 0; m < 12; ++m) {
        if (l.size() >= 3 && l.compare(0, 3, kMonths[m]) == 0 && month < 0 &&
            (l.size() == 3 || l == lower(kMonthNames[m]))) {
          month = m + 1;
        }
      }
      // Day names and the zone ("GMT", "UTC") carry nothing further.
    }
  }
  // A part that never appeared is still -1 and fails here. Second 60 is let through for leap
  // seconds and counts as the first second of the next minute.
  if (day < 1 || day > 31 || month < 1 || year < 1601 || year > 30827 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60) {
    return false;
  }
  unix_seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 hour * 3600 + minute * 60 + second;
  return true;
}

std::string format_http_date(int64_t t) {
  // Rounds down for times before 1970 as well: t = -1 gives day -1 and 86399 remaining seconds,
  // that is 23:59:59 on 31 December 1969.
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t rem = t - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  // The double modulo keeps the index between 0 and 6: day -1 gives 6, "Wed".
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT", kDayNames[((days % 7) + 7) % 7], d,
                kMonthNames[m - 1], static_cast<long long>(y), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  return buf;
}

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;

// Scales seconds to 100-ns units, moves the origin to 1601 and splits the result into two 32-bit
// halves.
KvFileTime filetime_from_unix(int64_t unix_seconds) {
  uint64_t v = static_cast<uint64_t>(unix_seconds * 10000000LL + kFileTimeUnixEpoch);
  return KvFileTime{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
}

// The fraction below a second is dropped, which suits the comparison with whole seconds in
// resume_probe().
int64_t unix_from_filetime(const KvFileTime& ft) {
  int64_t v = static_cast<int64_t>((static_cast<uint64_t>(ft.high) << 32) | ft.low);
  return (v - kFileTimeUnixEpoch) / 10000000LL;
}

// Returns the number of characters written, without the terminating zero. Output that does not fit
// is cut between characters, never inside an escape: "ab cd" with size 5 gives "ab", because "%20"
// would need one place more.
int32_t url_encode(const char16_t* src, char16_t* dest, int32_t size) {
  if (!dest || size <= 0) return 0;
  const int32_t room = size - 1;  // the terminating zero always fits
  int32_t count = 0;
  static const char16_t kSpecial[] = u"^'{}|[]\"<>\\ ";
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; src && src[i] && count < room; ++i) {
    char32_t c = src[i];
    // Holds the longest case, four UTF-8 bytes of three characters each.
    char16_t out[12];
    int n = 0;
    bool special = false;
    for (const char16_t* p = kSpecial; *p; ++p) special = special || c == *p;
    // '%' goes through unchanged, so escapes already in the text are not escaped twice; '/', ':'
    // and '?' stay as well.
    if (c <= 122 && !special) {
      out[n++] = static_cast<char16_t>(c);
    } else if (c <= 0xFF) {
      // Characters from 123 to 255 become one escape of their code and not UTF-8: U+00E9 gives
      // "%E9", whereas U+20AC below gives "%E2%82%AC".
      out[n++] = u'%';
      out[n++] = static_cast<char16_t>(kHex[c >> 4]);
      out[n++] = static_cast<char16_t>(kHex[c & 15]);
    } else {
      // Above 255: the UTF-8 bytes of the character, each escaped.
      size_t used = 1;
      // Reading src[i + 1] stays in bounds, since src[i] is not the terminator. The pair D83D DE00
      // joins to U+1F600; a surrogate without its partner becomes U+FFFD.
      if (kv::is_high_surrogate(c) && kv::is_low_surrogate(src[i + 1])) {
        c = 0x10000 + ((c - 0xD800) << 10) + (src[i + 1] - 0xDC00);
        used = 2;
      } else if (kv::is_surrogate(c)) {
        c = 0xFFFD;
      }
      unsigned char b[4];
      int nb;
      if (c < 0x800) {
        b[0] = static_cast<unsigned char>(0xC0 | (c >> 6)), b[1] = static_cast<unsigned char>(0x80 | (c & 0x3F)), nb = 2;
      } else if (c < 0x10000) {
        b[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        b[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        nb = 3;
      } else {
        b[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
        b[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        b[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        nb = 4;
      }
      for (int k = 0; k < nb; ++k) {
        out[n++] = u'%';
        out[n++] = static_cast<char16_t>(kHex[b[k] >> 4]);
        out[n++] = static_cast<char16_t>(kHex[b[k] & 15]);
      }
      if (count + n > room) break;
      // Skips the low surrogate already used; the loop's own step covers the first unit.
      i += used - 1;
    }
    if (count + n > room) break;
    for (int k = 0; k < n; ++k) dest[count++] = out[k];
  }
  dest[count] = 0;
  return count;
}

// Cuts the text to the buffer and terminates it, so at most size - 1 characters are kept.
void copy_wide(std::u16string_view text, char16_t* dest, size_t size) {
  if (!dest || size == 0) return;
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(dest, text.data(), n * sizeof(char16_t));
  dest[n] = 0;
}

// A null pointer becomes an empty string, which CHttpDownload::attempt() refuses as a URL and
// reads as "no file" for a path.
std::u16string wide_of(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }

}  // namespace kvweb
