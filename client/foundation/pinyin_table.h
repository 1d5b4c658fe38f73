// The generated pinyin table of the GB2312 characters (zones 16 to 87); see pinyin_table.cpp.
#pragma once
#include <cstdint>

namespace kv {

constexpr int kPinyinFirstZone = 16;
constexpr int kPinyinZones = 72;  // zones 16 to 87
// Index 0 is "no entry".
extern const char* const kPinyinSyllables[];
extern const uint16_t kPinyinIndex[kPinyinZones * 94];

}  // namespace kv
