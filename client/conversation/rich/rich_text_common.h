// What the message view and the message editor share when they turn items back into message
// text: the writer with its capacity, line and length rules, picture names read as numbers, the
// one selected item and the copy of a selection to the clipboard.
//
// Line rule: an item that starts a line is written behind one LF, except the first line-starting
// item of the text when nothing has been written yet; so a selection that begins inside a line
// still breaks the lines that follow it.
//
// Stateless helpers and a writer object owned by its caller; user interface thread only.
#pragma once
#include <QString>

#include <cstdint>
#include <vector>
#include <string>
#include <string_view>

#include "client/conversation/rich/rich_content.h"

class QTextCursor;

namespace kv {

class Tres_emotions;

// The longest text a copy puts on the clipboard.
inline constexpr int kMaxCopiedText = 8192;

class tag_message_writer {
 public:
  // Writes into out (cleared), never more than capacity - 1 characters; with a limit, writing
  // ends once that many characters are written.
  tag_message_writer(std::u16string& out, int capacity, const Tres_emotions* table, int limit = -1);

  // True when a piece of length n (and the LF the line rule puts in front of it) fits.
  bool fits(bool starts_line, size_t n) const;
  // Writes the line rule's LF and the piece; false when it did not fit or the limit ended the
  // writing (nothing more may be written then).
  bool put(bool starts_line, std::u16string_view piece);
  // Entry min(number, 96)'s code, followed by ":number:" when number is above 96; true without
  // writing when there is no such entry.
  bool put_object(bool starts_line, uint32_t number);
  bool ended() const { return ended_; }
  int written() const { return static_cast<int>(out_.size()); }

 private:
  bool line(bool starts_line);
  bool append(std::u16string_view piece);

  std::u16string& out_;
  size_t room_;
  const Tres_emotions* table_;
  int limit_;
  bool met_line_ = false;
  bool ended_ = false;
};

// The number of a picture name made of a prefix ("view:", "recv:" or none) and decimal digits.
bool picture_number(std::u16string_view name, std::u16string_view prefix, uint32_t& number);
// True for the name of a message object picture: "view:N" or "recv:N" (or "N" with
// bare_numbers) with N above the emoticons (96).
bool is_object_picture(const QString& name, bool bare_numbers);
// The items of the cursor's selection, text items cut to the part that is selected; none without
// a selection.
std::vector<tag_rich_item> selected_items(const Trich_content& content, const QTextCursor& cursor);
// The one item a selection covers when it spans exactly one character that is a picture or a
// control item.
bool single_selected_item(const Trich_content& content, const QTextCursor& cursor, tag_rich_item& out);
// Puts a copied selection on the clipboard: an object picture whose file exists as that file,
// anything else as the text.
void copy_selection_to_clipboard(const tag_rich_item* single, const QString& text);

}  // namespace kv
