/*
 * Turns text into pinyin in three steps: to_pinyin encodes UTF-16 as code page 936 bytes,
 * convert_ansi splits the bytes into characters and applies the options, and lookup_syllable finds
 * one character's syllable in the table. Nothing is kept between calls except the option fields,
 * which the conversion reads as it goes.
 */
#include "client/foundation/pinyin_conv.h"

#include "client/foundation/pinyin_table.h"
#include "platform/codepage.h"

namespace kv {

void TkvPinYinConv::lookup_syllable(int number, std::string& syllable) {
  int zone = number / 100;
  int pos = number % 100;
  syllable = "?";
  if (zone < kPinyinFirstZone || zone >= kPinyinFirstZone + kPinyinZones || pos < 1 || pos > 94) return;
  // Each zone has 94 positions: bytes B0 A1 give number 1601 and index 0, and number 8794 gives 71
  // * 94 + 93 = 6767, the last entry.
  uint16_t idx = kPinyinIndex[(zone - kPinyinFirstZone) * 94 + (pos - 1)];
  if (idx != 0) syllable = kPinyinSyllables[idx];
}

void TkvPinYinConv::convert_ansi(std::string_view input, std::string& output) const {
  std::string syl;
  for (size_t i = 0; i < input.size();) {
    unsigned char b1 = static_cast<unsigned char>(input[i]);
    if (b1 == 0) break;
    if (b1 < 0x80) {
      output += static_cast<char>(b1);
      if (separator) output += '\'';
      ++i;
      continue;
    }
    // A lead byte without its second byte is dropped, and no separator is written for it.
    if (b1 == 0x80 || b1 == 0xFF || i + 1 >= input.size() || input[i + 1] == '\0') {  // single byte
      ++i;
      continue;
    }
    unsigned char b2 = static_cast<unsigned char>(input[i + 1]);
    i += 2;
    if (b1 < 0xA1 || b2 < 0xA1) continue;  // outside the GB2312 area: nothing
    lookup_syllable((b1 - 0xA0) * 100 + (b2 - 0xA0), syl);
    if (initials_only) syl.resize(1);
    for (size_t k = 0; k < syl.size(); ++k) {
      char c = syl[k];
      if (c >= 'A' && c <= 'Z') {
        bool upper = k == 0 ? first_letter_upper != 0 : other_letters_upper != 0;
        if (!upper) c = static_cast<char>(c - 'A' + 'a');
      }
      output += c;
    }
    if (separator) output += '\'';
  }
}

void TkvPinYinConv::to_pinyin(std::u16string_view text, std::u16string& output) const {
  std::string ansi = utf16_to_codepage(text, kCodePageGbk);
  std::string result;
  convert_ansi(ansi, result);
  output = codepage_to_utf16(result, kCodePageGbk);
}

}  // namespace kv
