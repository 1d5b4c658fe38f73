// The build both phrase dialogs share, the quick-reply dialog (fast_reply_form) and the auto-reply
// editor (people/autore_form): a caption label over a list of phrases, a font button ("A") and an
// emoticon button under the list, and the rich editor below them; the list reads two points larger
// than the texts around it; a default emoticon chosen in the picker (KVM_EMOTICON_CHOSEN) goes
// into the editor.
//
// Ownership: the controls are children of the dialog, made with its make<>; tag_phrase_controls
// only names them. User interface thread only.
#pragma once
#include <QListWidget>

#include <functional>

#include "client/conversation/rich/rhv_edit.h"
#include "client/skin/skinparent.h"

namespace kv {

// Where the controls stand, in the dialog's client coordinates (12 pixels in from either side).
struct tag_phrase_layout {
  int width = 0;  // the dialog's client width
  int label_top = 0;
  int list_top = 0;
  int list_height = 0;
  int buttons_top = 0;
  int editor_top = 0;
  int editor_height = 0;
};

struct tag_phrase_controls {
  TLabel* label = nullptr;
  QListWidget* list = nullptr;
  TSpeedButton* font = nullptr;
  TSpeedButton* emotions = nullptr;
  Tgui_richedit* edit = nullptr;
};

// What the controls call: the chosen row changed, a button was clicked, the editor changed.
struct tag_phrase_events {
  std::function<void()> row_changed;
  TNotifyEvent font_click;
  TNotifyEvent emotions_click;
  TNotifyEvent edit_change;
};

// Makes the controls in `form` (the list named `list_name`); the editor shows the emoticons of
// g_emotions from the installation's folder.
tag_phrase_controls build_phrase_controls(TFormSkinParent* form, const char* list_name, const tag_phrase_layout& at,
                                          const tag_phrase_events& events);

// Gives the list the dialog's font two points larger (call after the dialog's font is set).
void set_phrase_list_font(const TFormSkinParent* form, QListWidget* list);

// True when the point (client coordinates) is on the font or the emoticon button: the dialog's
// client hit test, so that the buttons are not taken for the caption.
bool on_phrase_buttons(const QWidget* font, const QWidget* emotions, int x, int y);

// Puts default emoticon `number` into the editor and gives it the focus.
void insert_default_emoticon(const Trhv_edit& ops, Tgui_richedit* edit, int number);

}  // namespace kv
