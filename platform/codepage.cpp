/*
 * Converts text between UTF-8, UTF-16 and numbered code pages. UTF-8 and UTF-16 are decoded and
 * encoded here by hand, one code point at a time; the other code pages go through run_iconv with
 * UTF-16LE as the common form. The GBK helpers at the end chain two conversions, with UTF-16 in
 * the middle. A code page without an iconv name is handled as UTF-8. The state kept between calls
 * is each thread's set of open descriptors.
 */
#include "platform/codepage.h"

#include <algorithm>
#include <cerrno>
#include <iconv.h>

#include <vector>

#include "platform/log.h"
#include "platform/text_cut.h"

namespace kv {
namespace {

// The range of the code point picks the length, and each following byte carries six bits. U+4E2D
// takes the three-byte branch and gives E4 B8 AD. Surrogates are not checked here, so the caller
// replaces them first.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; advances i; returns U+FFFD for a malformed sequence.
char32_t decode_utf8(std::string_view s, size_t& i) {
  // The caller guarantees i < s.size().
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut short by the end of the text uses up one byte, not all that is left, so the
  // bytes after it are decoded on their own: E4 B8 at the end gives two U+FFFD.
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The smallest code point that needs each length, indexed by length. It rejects overlong forms:
  // C0 80 decodes to 0, which is below 0x80.
  static const char32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || is_surrogate(cp)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// Null tells both callers that the code page has no iconv conversion here.
const char* iconv_name(int code_page) {
  switch (code_page) {
    case kCodePageAnsi:
    case kCodePageGbk: return "GBK";
    case 950: return "BIG5";
    case 932: return "SHIFT_JIS";
    case 949: return "CP949";
    case 1250: return "CP1250";
    case 1251: return "CP1251";
    case 1252: return "CP1252";
    case 54936: return "GB18030";
    case 28591: return "ISO-8859-1";
    default: return nullptr;
  }
}

// True when the code page writes the ASCII characters as the same single bytes (all of ours but
// Shift JIS, whose 0x5C and 0x7E are the yen sign and the overline).
bool ascii_as_is(int code_page) { return code_page != 932; }

bool all_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool all_ascii(std::u16string_view s) {
  for (char16_t c : s)
    if (c >= 0x80) return false;
  return true;
}

// This thread's conversion descriptors, opened on first use and closed when the thread ends:
// opening one loads the system's tables, and a sign-in converts every name of a company.
class IconvCache {
 public:
  IconvCache() = default;
  IconvCache(const IconvCache&) = delete;
  IconvCache& operator=(const IconvCache&) = delete;
  ~IconvCache() {
    for (const Entry& e : entries_) ::iconv_close(e.cd);
  }
  // A descriptor in its initial state; (iconv_t)-1 when the conversion is not available.
  iconv_t get(const char* to, const char* from) {
    for (const Entry& e : entries_) {
      // A reused descriptor may still hold shift state from an earlier text, so it is reset before
      // it is handed out.
      if (e.to == to && e.from == from) {
        ::iconv(e.cd, nullptr, nullptr, nullptr, nullptr);
        return e.cd;
      }
    }
    iconv_t cd = ::iconv_open(to, from);
    // A failed open is not cached, so the next call tries again.
    if (cd == reinterpret_cast<iconv_t>(-1)) return cd;
    entries_.push_back({to, from, cd});
    return cd;
  }

 private:
  struct Entry {
    std::string to, from;
    iconv_t cd;
  };
  std::vector<Entry> entries_;
};

// Runs iconv over the whole input; unconvertible input is replaced (one unit at a time).
std::string run_iconv(const char* to, const char* from, std::string_view in, std::string_view replacement,
                      size_t unit) {
  // A descriptor carries conversion state, so threads must not share one.
  thread_local IconvCache cache;
  iconv_t cd = cache.get(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    log_syscall_error("iconv_open", errno, std::string(from) + " -> " + to);
    return {};
  }
  std::string out;
  // A first guess at the size; the E2BIG branch enlarges it when it is too small.
  out.resize(in.size() * 4 + 16);
  char* inp = const_cast<char*>(in.data());
  size_t inleft = in.size();
  size_t used = 0;
  while (inleft > 0) {
    // Taken afresh on each pass, because a resize may have moved the buffer.
    char* outp = out.data() + used;
    size_t outleft = out.size() - used;
    size_t r = ::iconv(cd, &inp, &inleft, &outp, &outleft);
    used = out.size() - outleft;
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      // iconv has already moved inp past what it converted, so the next pass goes on from there.
      out.resize(out.size() * 2);
    } else {  // EILSEQ or EINVAL: skip one unit and write the replacement
      // The unit is 1 byte for code page input and 2 for UTF-16LE, so that skipping never leaves
      // the input in the middle of a code unit. The minimum covers a shorter tail.
      size_t skip = std::min(unit, inleft);
      inp += skip;
      inleft -= skip;
      // The replacement overwrites bytes already inside the buffer, so there must be room for all
      // of it at used.
      if (out.size() - used < replacement.size()) out.resize(out.size() * 2 + replacement.size());
      out.replace(used, replacement.size(), replacement);
      used += replacement.size();
    }
  }
  out.resize(used);
  return out;
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = decode_utf8(s, i);
    if (c >= 0x10000) {
      // Splits the code point into a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper
      // bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  // Enough for any input: one unit takes at most 3 bytes, and a pair of units takes 4.
  out.reserve(s.size() * 3);
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (utf16_char_units(s, i) == 2) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (is_surrogate(c)) {
      // A surrogate without its partner has no UTF-8 form.
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t before = i;
    char32_t c = decode_utf8(s, i);
    // U+FFFD may also stand in the text itself, as EF BF BD. That one advances three bytes from an
    // EF lead, while a malformed sequence advances one, which tells them apart.
    if (c == 0xFFFD && !(i - before == 3 && static_cast<unsigned char>(s[before]) == 0xEF)) return false;
  }
  return true;
}

std::u16string codepage_to_utf16(std::string_view bytes, int code_page) {
  if (code_page == kCodePageUtf8) return utf8_to_utf16(bytes);
  const char* name = iconv_name(code_page);
  if (!name) return utf8_to_utf16(bytes);
  // Pure ASCII needs no iconv: each byte widens to one unit. Shift JIS is kept out of this
  // shortcut.
  if (ascii_as_is(code_page) && all_ascii(bytes)) return std::u16string(bytes.begin(), bytes.end());
  // The replacement is U+FFFD with its low byte first, to match the UTF-16LE output.
  std::string u = run_iconv("UTF-16LE", name, bytes, std::string("\xFD\xFF", 2), 1);
  std::u16string out(u.size() / 2, u'\0');
  for (size_t k = 0; k < out.size(); ++k) {
    // Joining the bytes by hand makes the result independent of the machine's byte order.
    out[k] = static_cast<char16_t>(static_cast<unsigned char>(u[2 * k]) |
                                   (static_cast<unsigned char>(u[2 * k + 1]) << 8));
  }
  return out;
}

std::string utf16_to_codepage(std::u16string_view text, int code_page) {
  if (code_page == kCodePageUtf8) return utf16_to_utf8(text);
  const char* name = iconv_name(code_page);
  if (!name) return utf16_to_utf8(text);
  if (ascii_as_is(code_page) && all_ascii(text)) return std::string(text.begin(), text.end());
  std::string le;
  le.reserve(text.size() * 2);
  for (char16_t c : text) {
    // Low byte first, as the UTF-16LE name passed below requires on any machine.
    le += static_cast<char>(c & 0xFF);
    le += static_cast<char>(c >> 8);
  }
  return run_iconv(name, "UTF-16LE", le, "?", 2);
}

std::string utf8_to_ansi(std::string_view s) { return utf16_to_codepage(utf8_to_utf16(s), kCodePageGbk); }

std::string ansi_to_utf8(std::string_view s) { return utf16_to_utf8(codepage_to_utf16(s, kCodePageGbk)); }

}  // namespace kv
