// The main window's message hub as its area files see it: the record of a row and the small
// operations rows of several areas share. Each area file (main_window_*.cpp) defines its rows'
// handlers and gives its rows through its `*_rows` function; main_window_hub.cpp joins them into
// one table and runs the window procedure over it.
//
// Steps, in the order the window procedure runs them for every message:
//   A     directory, presence, groups, clubs, chats, options
//   B     sign-in and session, list downloads, live directory changes
//   hook  the custom-object package hook (2075, 2076)
//   own   the window procedure's own rows (windows, chats, contacts, updates, uploads and
//         downloads, adverts, and the system and shell messages); a message without an own row
//         gets the skinned base form's default handling, so rows of A and B never stop the chain
//
// Payloads: a heap record marked "freed here" in a row's text belongs to the window from the
// moment it was posted; the row frees it on every path (also when the window it would be handed
// to is not open). Records of the directory lists are never freed here: their rows get ids.
//
// To add a row: a handler declared with its area's rows in main_window.h, its body in the area's
// file and one line in that file's `*_rows` list. A number has one row in the whole hub.
//
// Private to client/shell's main window files. Threads: the user interface thread only.
#pragma once
#include <QPoint>
#include <QString>

#include <cstdint>
#include <string>

#include "client/shell/main_window.h"

class QWidget;

namespace kv {

enum class HubStep : uint8_t { kA, kB, kHook, kOwn };

struct Tfrm_korvu_mainform::HubRow {
  UINT msg;
  HubStep step;
  void (Tfrm_korvu_mainform::*handler)(TMessage&);
  const char* what;
};

namespace hub {

// The UI text of a key, empty when the language has none.
QString text_of(const char* key);
// An information box over the owner with the program's name as its caption.
void info_box(QWidget* owner, const QString& text);
// The screen point below a control's left edge, where its menu opens.
QPoint bottom_left_on_screen(QWidget* w);
// Removes a file the window no longer needs; a failure other than a missing file is logged.
void remove_file_logged(const std::string& path);

}  // namespace hub
}  // namespace kv
