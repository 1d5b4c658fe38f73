/*
 * Cuts a message's content into tokens in one pass from left to right. The scanner jumps from mark
 * to mark, asks the emoticon table or is_mobile_code what stands there, and hands the text skipped
 * since the last token to emit_text, which splits it at line breaks. URLs are found beforehand and
 * serve to rule out emoticon codes at a "/" inside them. Tokens hold positions, not text, so the
 * caller needs the same content to read them.
 */
#include "client/conversation/rich/message_scan.h"

#include "client/conversation/rich/emotions.h"

namespace kv {

namespace {

constexpr std::u16string_view kUrlStarts[] = {u"http://", u"https://", u"ftp://", u"mailto:", u"www."};
constexpr size_t kMaxObjectDigits = 9;

char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool is_url_terminator(char16_t c) { return c == u' ' || c == 0x3000 || c == u'\r' || c == u'\n' || c > 0xFF; }

// Only the text is folded, so the prefix must be given in lower case.
bool starts_with_nocase(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != prefix[i]) return false;
  return true;
}

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

bool is_line_break(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x2029; }

// Appends the text [begin, end) as text tokens split at line breaks.
void emit_text(std::u16string_view content, size_t begin, size_t end, std::vector<tag_content_token>& out) {
  size_t run = begin;
  for (size_t i = begin; i < end; ++i) {
    if (!is_line_break(content[i])) continue;
    if (i > run) out.push_back({tag_content_token::Text, static_cast<int>(run), static_cast<int>(i - run)});
    size_t width = 1;
    // For "ab", CR, LF, "cd" this gives a text of length 2 at 0, one break of length 2 at 2 and a
    // text of length 2 at 4.
    if (content[i] == u'\r' && i + 1 < end && content[i + 1] == u'\n') width = 2;
    out.push_back({tag_content_token::LineBreak, static_cast<int>(i), static_cast<int>(width)});
    i += width - 1;
    run = i + 1;
  }
  if (end > run) out.push_back({tag_content_token::Text, static_cast<int>(run), static_cast<int>(end - run)});
}

// The object number between the colons: 1 to 9 digits; false for anything else.
bool object_number(std::u16string_view digits, uint32_t& out) {
  // Nine digits reach at most 999999999, which fits 32 bits, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > kMaxObjectDigits) return false;
  uint32_t n = 0;
  for (char16_t c : digits) {
    if (!is_digit(c)) return false;
    n = n * 10 + static_cast<uint32_t>(c - u'0');
  }
  out = n;
  return true;
}

}  // namespace

bool is_url_start(std::u16string_view text) {
  for (std::u16string_view start : kUrlStarts) {
    if (starts_with_nocase(text, start)) return text.size() > start.size() && !is_url_terminator(text[start.size()]);
  }
  return false;
}

int find_url_end(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (is_url_terminator(text[i])) return static_cast<int>(i);
  return -1;
}

int find_wide_char(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] > 0xFF) return static_cast<int>(i);
  return -1;
}

void find_urls(std::u16string_view text, std::vector<tag_url_txt_node>& out) {
  out.clear();
  size_t i = 0;
  while (i < text.size()) {
    const std::u16string_view rest = text.substr(i);
    if (!is_url_start(rest)) {
      ++i;
      continue;
    }
    const int end = find_url_end(rest);
    const size_t length = end < 0 ? rest.size() : static_cast<size_t>(end);
    out.push_back({static_cast<int32_t>(i), static_cast<int32_t>(length)});
    i += length;
  }
}

int find_url_range(const std::vector<tag_url_txt_node>& ranges, int position) {
  // The end is included, so a position just behind the URL counts too. For the scanner this
  // changes nothing: the character there is a terminator or the end of the text, so it is no "/".
  for (size_t i = 0; i < ranges.size(); ++i)
    if (ranges[i].start <= position && position <= ranges[i].start + ranges[i].length) return static_cast<int>(i);
  return -1;
}

bool is_mobile_code(std::u16string_view text) {
  if (text.size() < 5 || text[0] != u'^') return false;
  if (std::u16string_view(u"acfnopt").find(text[1]) == std::u16string_view::npos) return false;
  return is_digit(text[2]) && is_digit(text[3]) && is_digit(text[4]);
}

void scan_message_content(std::u16string_view content, const Tres_emotions* table, const tag_scan_options& options,
                          std::vector<tag_content_token>& out) {
  out.clear();
  std::vector<tag_url_txt_node> urls;
  if (options.protect_urls && table != nullptr) find_urls(content, urls);
  const std::u16string_view marks = options.mobile_codes ? u"/^" : u"/";
  // Text from pending on has not been emitted yet; search is where the next mark is looked for. A
  // mark that turns out to be text moves search alone, so it stays part of the pending run.
  size_t pending = 0;
  size_t search = 0;
  while (search < content.size()) {
    const size_t at = content.find_first_of(marks, search);
    if (at == std::u16string_view::npos) break;
    if (content[at] == u'^') {
      if (is_mobile_code(content.substr(at, 5))) {
        emit_text(content, pending, at, out);
        out.push_back({tag_content_token::Mobile, static_cast<int>(at), 5});
        pending = search = at + 5;
      } else {
        search = at + 1;
      }
      continue;
    }
    const int n = table != nullptr ? table->find_code(content.substr(at)) : -1;
    if (n < 0 || find_url_range(urls, static_cast<int>(at)) >= 0) {
      search = at + 1;
      continue;
    }
    emit_text(content, pending, at, out);
    const size_t after = at + table->get_entry(n)->code.size();
    if (n >= Tres_emotions::kObjectMarker && options.read_objects) {
      const bool colon = after < content.size() && content[after] == u':';
      const size_t close = colon ? content.find(u':', after + 1) : std::u16string_view::npos;
      uint32_t object = 0;
      // For "/tt:12:" at 0, after is 3 and close is 6, the digits are the two characters from 4,
      // and the token covers 7.
      if (close != std::u16string_view::npos && object_number(content.substr(after + 1, close - after - 1), object)) {
        tag_content_token t{tag_content_token::Object, static_cast<int>(at), static_cast<int>(close + 1 - at), n};
        t.object = object;
        out.push_back(t);
        pending = search = close + 1;
      } else {
        // For "/tt:abc" the scan resumes at "abc". A colon further on does not help, since the
        // whole stretch up to it has to be digits.
        pending = search = after + (colon ? 1 : 0);  // the marker is dropped
      }
      continue;
    }
    out.push_back({tag_content_token::Emoticon, static_cast<int>(at), static_cast<int>(after - at), n});
    pending = search = after;
  }
  emit_text(content, pending, content.size(), out);
}

}  // namespace kv
