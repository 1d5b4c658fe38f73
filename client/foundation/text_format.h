// format_text: fills a text pattern with values, for every text the client builds from a pattern
// of the language files ("%s - %s : %d") and values that come from outside (names, club names,
// counts sent by the server). The pattern is data, so it is never handed to printf: each
// conversion takes the next value in order and prints it in its own form; nothing is read that
// was not given.
//
// Conversions: %s, %d, %i, %u, %x with optional flags ('-', '0'), a width and the length letters
// l, ll, h (which change nothing). "%%" is one '%'. A conversion of another kind (%n, %p, %f ...)
// or one without a value left is written as it stands; values beyond the conversions are ignored.
// A number printed by %s is decimal; a text printed by %d is the text.
//
// Stateless; any thread.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kv {

class FormatValue {
 public:
  FormatValue(std::u16string_view text) : text_(text), is_text_(true) {}  // NOLINT: implicit on purpose
  FormatValue(const std::u16string& text) : text_(text), is_text_(true) {}  // NOLINT
  FormatValue(const char16_t* text) : text_(text != nullptr ? text : u""), is_text_(true) {}  // NOLINT
  FormatValue(int value) : number_(value) {}                     // NOLINT
  FormatValue(long value) : number_(value) {}                    // NOLINT
  FormatValue(long long value) : number_(value) {}               // NOLINT
  FormatValue(unsigned value) : number_(static_cast<long long>(value)) {}  // NOLINT
  FormatValue(unsigned long value) : number_(static_cast<long long>(value)) {}  // NOLINT

  bool is_text() const { return is_text_; }
  std::u16string_view text() const { return text_; }
  long long number() const { return number_; }

 private:
  std::u16string_view text_;
  long long number_ = 0;
  bool is_text_ = false;
};

std::u16string format_text(std::u16string_view pattern, std::initializer_list<FormatValue> values);

}  // namespace kv
