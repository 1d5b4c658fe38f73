/*
 * Expands a pattern in one pass from left to right: plain characters are copied, and a recognised
 * conversion takes the next value from args, pads it and appends it. number_text supplies the
 * digits for values that hold a number. Inserted text is never scanned again, so a '%' inside a
 * value stays plain.
 */
#include "client/foundation/text_format.h"

#include <vector>

namespace kv {
namespace {

std::u16string number_text(long long v, bool hex) {
  std::u16string out;
  const bool negative = !hex && v < 0;
  // Negating in unsigned arithmetic also works for the lowest long long, where -v would overflow.
  unsigned long long u = negative ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  // Hex shows the low 32 bits only, so -1 becomes ffffffff.
  if (hex) u &= 0xFFFFFFFFull;
  do {
    const unsigned d = static_cast<unsigned>(u % (hex ? 16 : 10));
    out.insert(out.begin(), static_cast<char16_t>(d < 10 ? u'0' + d : u'a' + d - 10));
    u /= hex ? 16 : 10;
  } while (u != 0);
  if (negative) out.insert(out.begin(), u'-');
  return out;
}

}  // namespace

std::u16string format_text(std::u16string_view pattern, std::initializer_list<FormatValue> values) {
  const std::vector<FormatValue> args(values);
  size_t next = 0;
  std::u16string out;
  size_t i = 0;
  while (i < pattern.size()) {
    const char16_t c = pattern[i];
    if (c != u'%') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == u'%') {
      out += u'%';
      i += 2;
      continue;
    }
    // %[-0]*[width][h|l|ll]conversion
    size_t j = i + 1;
    bool left = false, zero = false;
    while (j < pattern.size() && (pattern[j] == u'-' || pattern[j] == u'0')) {
      if (pattern[j] == u'-') left = true;
      else zero = true;
      ++j;
    }
    size_t width = 0;
    // Stops once width has reached 1000, so it is at most 9999; a digit left over is then taken as
    // the conversion and is not known.
    while (j < pattern.size() && pattern[j] >= u'0' && pattern[j] <= u'9' && width < 1000) {
      width = width * 10 + static_cast<size_t>(pattern[j] - u'0');
      ++j;
    }
    while (j < pattern.size() && (pattern[j] == u'l' || pattern[j] == u'h')) ++j;
    const char16_t conv = j < pattern.size() ? pattern[j] : u'\0';
    const bool known = conv == u's' || conv == u'd' || conv == u'i' || conv == u'u' || conv == u'x';
    if (!known || next >= args.size()) {
      // Written as it stands: the '%' alone, the rest follows as plain text.
      out += u'%';
      ++i;
      continue;
    }
    const FormatValue& v = args[next++];
    std::u16string piece = v.is_text() ? std::u16string(v.text()) : number_text(v.number(), conv == u'x');
    if (piece.size() < width) {
      const size_t pad = width - piece.size();
      // '-' wins over '0'. Zeros go behind a minus sign: -5 under %05d gives -0005.
      if (left) piece.append(pad, u' ');
      else if (zero && !v.is_text() && !piece.empty() && piece[0] == u'-') piece.insert(1, pad, u'0');
      else piece.insert(0, pad, zero && !v.is_text() ? u'0' : u' ');
    }
    out += piece;
    i = j + 1;
  }
  return out;
}

}  // namespace kv
