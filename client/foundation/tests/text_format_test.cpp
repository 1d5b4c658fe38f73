// Texts filled from a pattern: each conversion takes the next value in its own form; what cannot
// be filled stays as written, and nothing is read beyond the values given.
#include <gtest/gtest.h>

#include <string>

#include "client/foundation/text_format.h"

namespace kv {
namespace {

TEST(FormatText, FillsConversionsInOrderAndLeavesTheRestAsWritten) {
  // The value list differs in length and types from row to row, so each row brings its own call.
  // The lambdas capture nothing, which is what lets them convert to the plain function pointer.
  struct Row {
    const char* what;
    std::u16string pattern;
    std::u16string (*fill)(const std::u16string&);
    std::u16string expected;
  };
  // Unknown conversions take no value: in "%n %p %f %s" the single "x" goes to %s. "%%" still
  // becomes "%" when there are no values. Inserted text is not scanned again, so a name such as
  // "%s%n%d" comes out unchanged. The padding rows give 42 in five places as "   42" and 7 with
  // %03u as "007".
  const Row rows[] = {
      {"tray tip", u"%s - %s : %d", [](const std::u16string& p) { return format_text(p, {u"Korvu", u"Anna", 3}); },
       u"Korvu - Anna : 3"},
      {"a name holding conversions is printed as it is", u"Left %s.",
       [](const std::u16string& p) { return format_text(p, {u"%s%n%d"}); }, u"Left %s%n%d."},
      {"too few values", u"%s and %s", [](const std::u16string& p) { return format_text(p, {u"one"}); },
       u"one and %s"},
      {"no values", u"%d%%", [](const std::u16string& p) { return format_text(p, {}); }, u"%d%"},
      {"unknown conversions stay", u"%n %p %f %s", [](const std::u16string& p) { return format_text(p, {u"x"}); },
       u"%n %p %f x"},
      {"width and zero padding", u"[%5d][%-4s][%03u][%lu]",
       [](const std::u16string& p) { return format_text(p, {42, u"ab", 7u, 9ul}); }, u"[   42][ab  ][007][9]"},
      {"negative and hexadecimal", u"%d %x", [](const std::u16string& p) { return format_text(p, {-12, 255}); },
       u"-12 ff"},
      {"text for a number, number for a text", u"%d %s",
       [](const std::u16string& p) { return format_text(p, {u"name", 5}); }, u"name 5"},
      {"a lone % at the end", u"100%", [](const std::u16string& p) { return format_text(p, {1}); }, u"100%"},
      {"extra values are ignored", u"%s", [](const std::u16string& p) { return format_text(p, {u"a", u"b"}); },
       u"a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The pattern passes through the row's own function, so the expected text is the result of a
    // complete format_text call.
    EXPECT_EQ(row.fill(row.pattern), row.expected);
  }
}

}  // namespace
}  // namespace kv
