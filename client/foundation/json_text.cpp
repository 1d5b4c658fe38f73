/*
 * Picks an encoding for one code point by testing ranges from low to high, so a decoded string can
 * hold code page 936 bytes beside UTF-8 ones.
 */
#include "client/foundation/json_text.h"

#include "platform/codepage.h"

namespace kv {
namespace {

bool in_cjk_blocks(uint32_t c) {
  return (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}

}  // namespace

std::string code_point_to_bytes(uint32_t c) {
  std::string out;
  if (c <= 0x7F) {
    out += static_cast<char>(c);
  } else if (c <= 0x7FF) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (in_cjk_blocks(c)) {
    // Each of the CJK blocks ends below U+10000, so one UTF-16 unit holds the whole code point.
    std::u16string one(1, static_cast<char16_t>(c));
    out = utf16_to_codepage(one, kCodePageGbk);
    size_t zero = out.find('\0');
    if (zero != std::string::npos) out.resize(zero);
  } else if (c <= 0xFFFF) {
    // U+20AC, for example, lies below the CJK blocks and becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace kv
