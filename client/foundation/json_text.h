// The JSON text rule of the client: the bytes that the JSON reader appends to a decoded string
// for one code point of a "\u" escape. Characters of the common CJK blocks (U+2E80-U+A4CF,
// U+F900-U+FAFF, U+FE30-U+FE4F, U+FF00-U+FFEF) become bytes of code page 936 ("?" when the code
// page lacks them); everything else becomes UTF-8; above U+10FFFF nothing.
//
// Pure function; thread-safe (no locale is switched).
#pragma once
#include <cstdint>
#include <string>

namespace kv {

std::string code_point_to_bytes(uint32_t code_point);

}  // namespace kv
