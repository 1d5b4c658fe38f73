/*
 * Builds message text from the items of a rich document and handles what is selected in it. The
 * writer appends text pieces and picture codes to a caller's string until the room or the limit
 * runs out, then stays ended. The selection helpers read items through Trich_content, cut them to
 * the selected range and put either a picture file or text on the clipboard.
 */
#include "client/conversation/rich/rich_text_common.h"

#include <QTextCursor>

#include <algorithm>

#include "client/conversation/rich/emotions.h"
#include "client/platform/services.h"
#include "platform/paths.h"

namespace kv {

// One unit of the capacity is held back, so 10 leaves room for 9 and anything below 2 for none. A
// negative limit means no limit.
tag_message_writer::tag_message_writer(std::u16string& out, int capacity, const Tres_emotions* table, int limit)
    : out_(out), room_(capacity > 0 ? static_cast<size_t>(capacity - 1) : 0), table_(table), limit_(limit) {
  out_.clear();
}

// Must count the same line break that line() will add, or put() could overrun the room.
bool tag_message_writer::fits(bool starts_line, size_t n) const {
  const bool lf = starts_line && (met_line_ || !out_.empty());
  return out_.size() + n + (lf ? 1 : 0) <= room_;
}

// The piece that reaches the limit is still written whole; false only tells the caller to stop.
bool tag_message_writer::append(std::u16string_view piece) {
  out_ += piece;
  if (limit_ >= 0 && static_cast<int>(out_.size()) >= limit_) ended_ = true;
  return !ended_;
}

// The first line gets no break. met_line_ remembers it even when it was empty, so an empty line
// followed by "a" gives "\na".
bool tag_message_writer::line(bool starts_line) {
  if (!starts_line) return true;
  const bool lf = met_line_ || !out_.empty();
  met_line_ = true;
  return lf ? append(u"\n") : true;
}

// A piece that does not fit is dropped whole, with its break. A break that itself reaches the
// limit stays, without its piece.
bool tag_message_writer::put(bool starts_line, std::u16string_view piece) {
  if (ended_ || !fits(starts_line, piece.size())) {
    ended_ = true;
    return false;
  }
  return line(starts_line) && append(piece);
}

// Numbers above kObjectMarker share the marker's code and follow it as ":number:". An entry
// missing from the table writes nothing and does not end the writer.
bool tag_message_writer::put_object(bool starts_line, uint32_t number) {
  const int entry = number > static_cast<uint32_t>(Tres_emotions::kObjectMarker) ? Tres_emotions::kObjectMarker
                                                                                 : static_cast<int>(number);
  const tag_emotions_data* e = table_ != nullptr ? table_->get_entry(entry) : nullptr;
  if (e == nullptr) return !ended_;
  if (!put(starts_line, e->code)) return false;
  if (number <= static_cast<uint32_t>(Tres_emotions::kObjectMarker)) return true;
  const std::string digits = ":" + std::to_string(number) + ":";
  const std::u16string wide(digits.begin(), digits.end());
  return put(false, wide);
}

bool picture_number(std::u16string_view name, std::u16string_view prefix, uint32_t& number) {
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  const std::u16string_view digits = name.substr(prefix.size());
  // Ten digits cannot overflow the 64-bit sum, so the range check after the loop is reliable.
  if (digits.size() > 10) return false;
  uint64_t n = 0;
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') return false;
    n = n * 10 + static_cast<uint64_t>(c - u'0');
  }
  if (n > UINT32_MAX) return false;
  number = static_cast<uint32_t>(n);
  return true;
}

bool is_object_picture(const QString& name, bool bare_numbers) {
  const std::u16string n = name.toStdU16String();
  uint32_t number = 0;
  const bool numbered = picture_number(n, u"view:", number) || picture_number(n, u"recv:", number) ||
                        (bare_numbers && picture_number(n, u"", number));
  return numbered && number > static_cast<uint32_t>(Tres_emotions::kObjectMarker);
}

std::vector<tag_rich_item> selected_items(const Trich_content& content, const QTextCursor& cursor) {
  if (!cursor.hasSelection()) return {};
  const int start = cursor.selectionStart(), end = cursor.selectionEnd();
  std::vector<tag_rich_item> items = content.items_between(start, end);
  for (tag_rich_item& item : items) {
    if (item.kind != tag_rich_item::Text) continue;
    // An item at 10 of length 5 under selection 12 to 20 gives from 2 and to 5, keeping three
    // characters.
    const int from = std::max(start, item.position) - item.position;
    const int to = std::min(end, item.position + item.length) - item.position;
    item.text = item.text.mid(from, to - from);
  }
  return items;
}

// Pictures and controls are one character each, so any other selection length is refused; out is
// untouched on false.
bool single_selected_item(const Trich_content& content, const QTextCursor& cursor, tag_rich_item& out) {
  if (!cursor.hasSelection() || cursor.selectionEnd() - cursor.selectionStart() != 1) return false;
  const std::vector<tag_rich_item> items = content.items_between(cursor.selectionStart(), cursor.selectionEnd());
  for (const tag_rich_item& item : items) {
    if (item.length != 1 || item.kind == tag_rich_item::Text) continue;
    out = item;
    return true;
  }
  return false;
}

void copy_selection_to_clipboard(const tag_rich_item* single, const QString& text) {
  if (single != nullptr && single->kind == tag_rich_item::Picture && is_object_picture(single->name, true) &&
      file_exists(single->file)) {
    services().clipboard->set_files({QString::fromStdString(single->file)}, true);
    return;
  }
  services().clipboard->set_text(text);
}

}  // namespace kv
