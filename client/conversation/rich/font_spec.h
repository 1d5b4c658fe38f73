// The font spec of a chat message text: an optional prefix that gives the text's font, eight
// fields each followed by "^", the last "^" followed by "|":
//
//   name ^ size ^ colour ^ charset ^ underline ^ italic ^ strikeout ^ bold ^|
//
// The name is the face (UTF-8 in a message record); size is the editor's text-style size
// (negative: a pixel height); colour is the decimal of a 0x00BBGGRR value; charset 0-255; the
// four flags are written as single digits "0" or "1". "微软雅黑^-17^0^134^0^0^0^0^|" is the
// default spec of the client and of the SDK server.
//
// Reading: a text has a spec when its first "^|" starts before character 128; then the spec is
// the part in front of it and the content follows "^|". Fields are positional ("^^" is an empty
// field, so an empty face keeps the other fields in place); a field that is missing or holds no
// digits reads 0, a face longer than 63 characters is cut at 63. A spec whose fields are all
// empty is not used.
//
// This is the one reader and writer of the format; the views, the editor, the chat windows, the
// history and the reply dialogs all go through it. Stateless; any thread.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "client/foundation/optiondata.h"

namespace kv {

// One font in memory (the same record as the chat font of the options): name (63 characters and
// a terminator), size, colour, charset and the four style flags.
using tag_font_data = tag_font_info;

// A "^|" at or after this character index ends no spec.
inline constexpr size_t kMaxFontSpecChars = 128;
// The face name a font record holds.
inline constexpr size_t kMaxFontFaceChars = 63;
// The default spec (UTF-16), its face and size.
inline constexpr std::u16string_view kDefaultFontSpec = u"\u5FAE\u8F6F\u96C5\u9ED1^-17^0^134^0^0^0^0^|";

// Splits a message text into its spec and its content. False when the text has no spec: then
// spec is empty and content is the whole text.
bool split_font_prefix(std::u16string_view text, std::u16string_view& spec, std::u16string_view& content);

// Reads a spec (the part in front of "^|"; a trailing "^|" or "^" is allowed) into out, which is
// cleared first. False, out untouched, when the spec has no field with any text.
bool parse_font_spec(std::string_view utf8_spec, tag_font_data& out);
bool parse_font_spec_wide(std::u16string_view spec, tag_font_data& out);

// Writes the spec of a font, ending with "^|"; returns its length in bytes (UTF-8) or units
// (UTF-16), -1 (out cleared) without a record.
int format_font_spec(const tag_font_data* font, std::string& out);
int format_font_spec_wide(const tag_font_data* font, std::u16string& out);

// Copies a face name into the record, cut at 63 characters (never between the halves of a
// surrogate pair) and terminated.
void set_font_face(tag_font_data& font, std::u16string_view face);

}  // namespace kv
