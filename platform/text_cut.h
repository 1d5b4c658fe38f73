// Cutting text to a field on a character boundary: UTF-16 never between the two halves of a
// surrogate pair, UTF-8 never inside a character's bytes; and the surrogate halves themselves.
//
// Pure functions; thread-safe.
#pragma once
#include <cstddef>
#include <string_view>

namespace kv {

// The halves of a UTF-16 surrogate pair.
constexpr bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
constexpr bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// UTF-16 units of the character that starts at text[at]: 2 for a whole surrogate pair, else 1.
constexpr size_t utf16_char_units(std::u16string_view text, size_t at) {
  return at + 1 < text.size() && is_high_surrogate(text[at]) && is_low_surrogate(text[at + 1]) ? 2 : 1;
}

// Where to cut text to at most `limit` units: all of it when it fits, else `limit`, or one less so
// that the cut never ends on the first half of a surrogate pair.
constexpr size_t utf16_cut(std::u16string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  return limit > 0 && is_high_surrogate(text[limit - 1]) ? limit - 1 : limit;
}

// Where to cut UTF-8 text to at most `limit` bytes: all of it when it fits, else at the last
// character start at or before `limit`, so that no character is split.
constexpr size_t utf8_cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace kv
