// Text rules of the HTTP library: URL splitting and checks, redirect targets, extra header lines,
// the proxy server text, HTTP dates and file times, response header fields and the URL escaper.
//
// Pure functions; thread-safe.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "server/web/kvweb.h"

namespace kvweb {

constexpr size_t kMaxHostChars = 256;
constexpr size_t kMaxTargetBytes = 2047;

struct UrlParts {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets for IPv6 literals
  uint16_t port = 80;
  std::string target;  // path and query, "/" when empty
};

// True when the URL holds no blank, no control character (CR, LF, tab...) and no DEL.
bool url_text_clean(std::u16string_view url);
bool url_text_clean(std::string_view url);

// Splits "scheme://host[:port]/path?query#fragment". False for a missing or unknown scheme, an
// empty or too long host, a bad port, a target above kMaxTargetBytes or unclean text.
bool split_url(std::string_view url, UrlParts& out);

// "host" or "host:port" (port shown when it is not the scheme's default), for the Host header and
// for absolute redirect targets.
std::string host_with_port(const UrlParts& url);

// Resolves a Location value against the URL that answered: absolute URLs stay, "//host/x" takes
// the scheme, "/x" takes scheme and host, other references are relative to the current folder.
// False for an empty or unclean value.
bool resolve_location(const UrlParts& base, std::string_view location, std::string& out);

// Checks the extra header text of a request: one or more "Name: value" lines, each ended by CR LF
// (a missing final CR LF is added). Refused: a CR or LF anywhere else, an empty line, a name that
// is empty or holds a blank, a colon or a control character. The normalised text goes to out.
bool normalise_header_lines(std::string_view text, std::string& out);

// The proxy server text: "http=host:port;https=..." (the http= entry) or "host:port".
bool parse_proxy_text(std::string_view text, std::string& host, uint16_t& port);

// Response header fields. The header text runs from the status line to the blank line. Names are
// matched at the start of a line without regard to case.
bool header_field(std::string_view head, std::string_view name, std::string& value);
uint32_t header_status(std::string_view head);
bool header_is_chunked(std::string_view head);
// Content-Length as a number; false when absent or malformed.
bool header_content_length(std::string_view head, uint64_t& length);

// HTTP dates (RFC 1123, RFC 850 and asctime forms). Dates are UTC.
bool parse_http_date(std::string_view text, int64_t& unix_seconds);
std::string format_http_date(int64_t unix_seconds);
KvFileTime filetime_from_unix(int64_t unix_seconds);
int64_t unix_from_filetime(const KvFileTime& ft);

// The escaper of HttpUrlEncode. Never writes more than `size` characters including the
// terminating zero, and never splits an escape.
int32_t url_encode(const char16_t* src, char16_t* dest, int32_t size);

// UTF-16 text of at most `limit` units to a zero-terminated buffer of `size` units.
void copy_wide(std::u16string_view text, char16_t* dest, size_t size);
std::u16string wide_of(const char16_t* text);

}  // namespace kvweb
