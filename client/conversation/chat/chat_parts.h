// What the chat library's source files share: the texts, the signed-in user's uid and rights, the
// information box, the current time's text and the chat window's layout sizes and paragraph
// styles. Private to the chat library; defined in message_form.cpp. GUI thread only, as the
// windows.
#pragma once
#include <QString>
#include <cstdint>
#include <string>
#include <string_view>

class QWidget;

namespace kv {

class Tdirectory;

namespace chat_form {

// The chat window's text for `key` (its own language section), else the program's.
QString text_of(std::string_view key);
// The program's text for `key` (the language file's).
QString lang_text(std::string_view key);
// The directory (null before it is loaded).
Tdirectory* dir();
// Whether the signed-in user holds the right `flag` (Trun_permission).
bool has_right(int flag);
// The signed-in user's uid (0 before sign-in).
uint32_t own_uid();
// An information box over `owner` with the window's text for `key`.
void info_box(QWidget* owner, std::string_view key);
// The same with a text already made.
void info_box_text(QWidget* owner, const QString& text);
// The local time now, "YYYY-MM-DD hh:mm:ss" (local_time_text) in UTF-16.
std::u16string now_text_wide();

// Paragraph styles of the conversation view.
constexpr int kPlainStyle = 3;
constexpr int kNoticeStyle = 4;
// The layout's splitter width and its small buttons' size.
constexpr int kSplitter = 4;
constexpr int kSubButtonWidth = 45, kSubButtonHeight = 24;

}  // namespace chat_form
}  // namespace kv
