// TkvPinYinConv: turns a text into Hanyu Pinyin without tone marks (for finding users by the
// pinyin of their names or its initials). Works on code page 936 and looks each GB2312 character
// up by its zone/position number in a generated constant table (pinyin_table.cpp).
//
// Owner: the user list makes one. Not thread-safe: the option fields are set between conversions
// by the one caller.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

class TkvPinYinConv {
 public:
  TkvPinYinConv() = default;
  virtual ~TkvPinYinConv() = default;

  // Options (non-zero = on).
  int32_t separator = 0;            // "'" after every character of the input
  int32_t first_letter_upper = 1;   // first letter of a syllable upper case
  int32_t other_letters_upper = 1;  // other letters upper case
  int32_t initials_only = 0;        // only the first letter of each syllable

  // UTF-16 text -> pinyin (UTF-16); characters outside code page 936 count as "?".
  void to_pinyin(std::u16string_view text, std::u16string& output) const;
  // Appends the pinyin of a code page 936 byte text to output.
  void convert_ansi(std::string_view input, std::string& output) const;
  // The syllable of a zone/position number ((b1 - 0xA0) * 100 + (b2 - 0xA0)), or "?".
  static void lookup_syllable(int number, std::string& syllable);
};

}  // namespace kv
