// Conversions between UTF-16 and UTF-8 into fixed buffers, without allocation or locks, so that
// the crash handler may use them (async-signal-safe). Pure functions; thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kvtrap_text {

// UTF-16 -> UTF-8, zero-terminated, cut at a character boundary; bytes written.
inline size_t to_utf8(const char16_t* in, char* out, size_t size) {
  if (!out || size == 0) return 0;
  size_t n = 0;
  for (size_t i = 0; in && in[i]; ++i) {
    uint32_t c = in[i];
    // Reading in[i + 1] stays inside the string: in[i] is not zero, so the next unit is at worst
    // the terminator, which fails the low-surrogate test. D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600; a lone surrogate falls to the next branch.
    if (c >= 0xD800 && c <= 0xDBFF && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    char b[4];
    size_t k;
    if (c < 0x80) {
      b[0] = static_cast<char>(c), k = 1;
    } else if (c < 0x800) {
      b[0] = static_cast<char>(0xC0 | (c >> 6)), b[1] = static_cast<char>(0x80 | (c & 0x3F)), k = 2;
    } else if (c < 0x10000) {
      b[0] = static_cast<char>(0xE0 | (c >> 12)), b[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      b[2] = static_cast<char>(0x80 | (c & 0x3F)), k = 3;
    } else {
      b[0] = static_cast<char>(0xF0 | (c >> 18)), b[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      b[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F)), b[3] = static_cast<char>(0x80 | (c & 0x3F)), k = 4;
    }
    // The >= keeps one byte back for the terminator and drops a character that does not fit whole.
    // With size 4, "a" and then a three-byte character gives 1 + 3 >= 4, so the result is "a".
    if (n + k >= size) break;
    for (size_t j = 0; j < k; ++j) out[n++] = b[j];
  }
  out[n] = 0;
  return n;
}

// UTF-8 -> UTF-16, zero-terminated; invalid bytes become U+FFFD. Units written.
inline size_t to_utf16(const char* in, char16_t* out, size_t size) {
  if (!out || size == 0) return 0;
  size_t n = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
  while (p && *p) {
    uint32_t c = *p;
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0) {
      c = 0xFFFD, ++p;
    } else {
      c = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
      ++p;
      for (int j = 0; j < extra; ++j) {
        // The byte that breaks the sequence is not consumed and is decoded next on its own: E2 41
        // gives U+FFFD and then "A". The terminator fails this test too, so a cut-off sequence
        // cannot carry p past the end.
        if ((*p & 0xC0) != 0x80) {
          c = 0xFFFD;
          break;
        }
        c = (c << 6) | (*p++ & 0x3F);
      }
    }
    if (c >= 0x10000) {
      // Both halves of a surrogate pair must fit along with the terminator, or neither is written.
      if (n + 2 >= size) break;
      c -= 0x10000;
      out[n++] = static_cast<char16_t>(0xD800 + (c >> 10));
      out[n++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      if (n + 1 >= size) break;
      out[n++] = static_cast<char16_t>(c);
    }
  }
  out[n] = 0;
  return n;
}

}  // namespace kvtrap_text
