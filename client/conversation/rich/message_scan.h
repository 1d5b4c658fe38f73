// The content of a chat message text (the text behind its font spec) read as tokens: plain text,
// line breaks, emoticon codes, object markers and mobile emoticon codes, and the URLs of plain
// text. The message view (Trhv_view::add_message_text) and the editor
// (Trhv_edit::insert_text_with_emoticons) both write what this scanner reads, so a text shows the
// same in both; the view also looks for mobile codes and keeps "/" inside URLs as text.
//
// Content tokens:
//   emoticon code   "/" and the rest of a code of the emoticon table (Tres_emotions::find_code);
//                   entries 0-95 are emoticons
//   object marker   the code of an entry numbered 96 or above, ":", 1 to 9 decimal digits, ":"
//                   (object N of the message's package; "/tt" pictures, "/au" voice clips). A
//                   marker without its number (no ":" after the code, no second ":", no digits,
//                   a non-digit or more than 9 digits between the colons) is dropped: the code
//                   and a first ":" disappear, the text behind them stays.
//   mobile code     "^", one of a c f n o p t, three decimal digits
//   line break      LF (a CR LF pair or a lone CR counts as one)
//   text            everything else
//
// A URL starts with "http://", "https://", "ftp://", "mailto:" or "www." (any case) and ends at
// the first space, ideographic space U+3000, CR, LF or character above U+00FF.
//
// Stateless; any thread (the table is only read).
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace kv {

class Tres_emotions;

// One URL of a text: index of its first character and its length.
struct tag_url_txt_node {
  int32_t start = 0;
  int32_t length = 0;
};

// True when a URL starts at the beginning of the text.
bool is_url_start(std::u16string_view text);
// The index of the character that ends a URL starting at the beginning of the text, or -1 when
// it runs to the end.
int find_url_end(std::u16string_view text);
// The index of the first character above U+00FF, or -1.
int find_wide_char(std::u16string_view text);
// Every URL of the text, in order.
void find_urls(std::u16string_view text, std::vector<tag_url_txt_node>& out);
// The index of the first range with start <= position <= start + length, or -1.
int find_url_range(const std::vector<tag_url_txt_node>& ranges, int position);

// True when the five characters are a mobile emoticon code.
bool is_mobile_code(std::u16string_view text);

struct tag_content_token {
  enum Kind { Text, LineBreak, Emoticon, Object, Mobile };
  Kind kind = Text;
  int start = 0;     // index in the content
  int length = 0;    // characters the token covers (an object marker: code, colons and digits)
  int number = -1;   // Emoticon and Object: the table entry
  uint32_t object = 0;  // Object: the object number N
};

struct tag_scan_options {
  bool mobile_codes = true;  // read "^x000" codes (the view), or leave them as text (the editor)
  bool protect_urls = true;  // a "/" inside a URL is text (the view)
  bool read_objects = true;  // read object markers (clear: entries 96 and above are plain codes)
};

// Reads the content into tokens (out is cleared first). Text tokens never hold a line break.
// Without a table every "/" is text.
void scan_message_content(std::u16string_view content, const Tres_emotions* table, const tag_scan_options& options,
                          std::vector<tag_content_token>& out);

}  // namespace kv
