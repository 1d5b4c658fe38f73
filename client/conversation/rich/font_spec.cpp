/*
 * Converts between the caret-separated font text in front of a message and the font record.
 * Splitting comes first: split_font_prefix separates spec and content without judging the fields,
 * and the spec then goes to a parser. The UTF-8 reader and writer go through the UTF-16 ones, so
 * the field order is fixed in parse_font_spec_wide and format_font_spec_wide, and these two must
 * change together.
 */
#include "client/conversation/rich/font_spec.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/codepage.h"
#include "platform/text_cut.h"

namespace kv {

namespace {

// Decimal with an optional sign, stopping at the first non-digit; no digits give 0. Values
// beyond 32 bits keep their low 32 bits, so a colour written unsigned reads back.
int64_t decimal_of(std::u16string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
  uint64_t v = 0;
  // Masking to 40 bits at each step keeps the multiplication far from overflow and leaves the low
  // 32 bits exact: 4294967297 ends as 1.
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) v = (v * 10 + (s[i] - u'0')) & 0xFFFFFFFFFFull;
  const int64_t r = static_cast<int64_t>(v & 0xFFFFFFFFull);
  return negative ? -r : r;
}

}  // namespace

bool split_font_prefix(std::u16string_view text, std::u16string_view& spec, std::u16string_view& content) {
  const size_t pos = text.find(u"^|");
  if (pos == std::u16string_view::npos || pos >= kMaxFontSpecChars) {
    spec = {};
    content = text;
    return false;
  }
  spec = text.substr(0, pos);
  content = text.substr(pos + 2);
  return true;
}

void set_font_face(tag_font_data& font, std::u16string_view face) {
  const size_t n = utf16_cut(face, kMaxFontFaceChars);  // no half pair
  std::memcpy(font.name, face.data(), n * sizeof(char16_t));
  font.name[n] = 0;
}

bool parse_font_spec_wide(std::u16string_view spec, tag_font_data& out) {
  // Without this, the "|" of a trailing "^|" would be read as a field of its own, and a spec of
  // nothing but carets would count as having text.
  if (spec.size() >= 2 && spec.substr(spec.size() - 2) == u"^|") spec.remove_suffix(2);
  else if (!spec.empty() && spec.back() == u'^') spec.remove_suffix(1);
  std::vector<std::u16string_view> fields;
  bool any = false;
  for (size_t start = 0;;) {
    const size_t caret = spec.find(u'^', start);
    const std::u16string_view field = spec.substr(start, caret == std::u16string_view::npos ? spec.npos : caret - start);
    if (!field.empty()) any = true;
    fields.push_back(field);
    if (caret == std::u16string_view::npos) break;
    start = caret + 1;
  }
  if (!any) return false;
  // Fields beyond the eighth are dropped here, so the fixed indexes below hold for long specs as
  // well as short ones.
  fields.resize(8);  // missing fields read as empty, which is 0
  std::memset(&out, 0, sizeof out);
  set_font_face(out, fields[0]);
  out.size = static_cast<int32_t>(decimal_of(fields[1]));
  // A colour written as -1 becomes 0xFFFFFFFF here, the same value as 4294967295.
  out.color = static_cast<uint32_t>(decimal_of(fields[2]));
  out.charset = static_cast<uint8_t>(decimal_of(fields[3]) & 0xFF);
  out.underline = decimal_of(fields[4]) != 0;
  out.italic = decimal_of(fields[5]) != 0;
  out.strikeout = decimal_of(fields[6]) != 0;
  out.bold = decimal_of(fields[7]) != 0;
  return true;
}

bool parse_font_spec(std::string_view utf8_spec, tag_font_data& out) {
  return parse_font_spec_wide(utf8_to_utf16(utf8_spec), out);
}

int format_font_spec_wide(const tag_font_data* font, std::u16string& out) {
  out.clear();
  if (font == nullptr) return -1;
  // The bound is tested before the character is read, so a name without a terminator ends the loop
  // after 64 characters.
  size_t n = 0;
  while (n < kMaxFontFaceChars + 1 && font->name[n] != 0) ++n;
  out.assign(font->name, n);
  const std::string rest = "^" + std::to_string(font->size) + "^" + std::to_string(font->color) + "^" +
                           std::to_string(static_cast<unsigned>(font->charset)) + "^" +
                           (font->underline ? "1" : "0") + "^" + (font->italic ? "1" : "0") + "^" +
                           (font->strikeout ? "1" : "0") + "^" + (font->bold ? "1" : "0") + "^|";
  // The rest is digits, signs, carets and a bar, all ASCII, so widening each char is a correct
  // conversion.
  for (char c : rest) out += static_cast<char16_t>(c);
  return static_cast<int>(out.size());
}

int format_font_spec(const tag_font_data* font, std::string& out) {
  std::u16string wide;
  if (format_font_spec_wide(font, wide) < 0) {
    out.clear();
    return -1;
  }
  out = utf16_to_utf8(wide);
  return static_cast<int>(out.size());
}

}  // namespace kv
