/*
 * Checks text that comes with a request and turns it into values by hand-written scans that keep
 * no state between calls. The parsers write their output arguments only on success, so a caller
 * must look at the result before using them. Splitting a data name ends in the same name check
 * that callers can use alone.
 */
#include "server/websvc/web_rules.h"

#include <algorithm>
#include <array>

#include "platform/codepage.h"
#include "platform/paths.h"

namespace kv::websvc {
namespace {

constexpr std::array<std::string_view, 5> kDataFolders = {"photo", "transfer", "object", "channel", "ad"};

}  // namespace

bool plain_name_ok(std::string_view name) {
  if (name.size() > kMaxNameBytes || !is_plain_file_name(name)) return false;
  for (char c : name) {
    // The cast matters where char is signed: bytes of 0x80 and above would be negative and every
    // non-ASCII name refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return is_valid_utf8(name);
}

bool split_data_name(std::string_view filename, std::string& folder, std::string& name) {
  size_t slash = filename.find('/');
  if (slash == std::string_view::npos) return false;
  // Cut at the first slash, so "photo/a/b" leaves "a/b" as the name, which the plain name check
  // refuses.
  std::string_view f = filename.substr(0, slash);
  std::string_view n = filename.substr(slash + 1);
  bool known = false;
  for (std::string_view k : kDataFolders) known = known || f == k;
  if (!known || !plain_name_ok(n)) return false;
  folder.assign(f);
  name.assign(n);
  return true;
}

bool parse_uid(std::string_view text, uint32_t& uid) {
  // Ten digits at most keep the sum below 10^10, so it cannot overflow 64 bits before the range
  // check; leading zeros count too.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0 || v > 0xFFFFFFFFull) return false;
  uid = static_cast<uint32_t>(v);
  return true;
}

bool token_matches(std::string_view stored, std::string_view presented) {
  if (stored.empty() || stored.size() != presented.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < stored.size(); ++i) {
    // Differences gather without an early exit, which keeps the time even.
    diff |= static_cast<unsigned char>(stored[i] ^ presented[i]);
  }
  return diff == 0;
}

std::string loggable_path(std::string_view target) {
  std::string out(target.substr(0, target.find('?')));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

int parse_range(std::string_view header, uint64_t size, uint64_t& first, uint64_t& count) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return -1;
  std::string_view ranges = header.substr(kUnit.size());
  if (ranges.find(',') != std::string_view::npos) return 0;
  const size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return -1;
  // Digits only; a number past what 64 bits hold stands for the largest (any file ends before it).
  auto number = [](std::string_view text, uint64_t& out) {
    if (text.empty()) return false;
    out = 0;
    for (char ch : text) {
      if (ch < '0' || ch > '9') return false;
      const auto digit = static_cast<uint64_t>(ch - '0');
      out = out > (UINT64_MAX - digit) / 10 ? UINT64_MAX : out * 10 + digit;
    }
    return true;
  };
  std::string_view a = ranges.substr(0, dash), b = ranges.substr(dash + 1);
  uint64_t from = 0, to = 0;
  if (a.empty()) {
    // With size 1000, "-200" gives first 800 and count 200; "-5000" gives the whole file.
    if (!number(b, to) || to == 0 || size == 0) return -1;
    first = size - std::min(to, size);
    count = size - first;
    return 1;
  }
  // This also refuses an empty file, so size - 1 below cannot wrap.
  if (!number(a, from) || from >= size) return -1;
  if (b.empty()) {
    to = size - 1;
  } else if (!number(b, to) || to < from) {
    return -1;
  }
  // With size 1000, "900-5000" ends at 999, a count of 100.
  to = std::min(to, size - 1);
  first = from;
  count = to - from + 1;
  return 1;
}

}  // namespace kv::websvc
