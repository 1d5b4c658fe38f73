// What the client's small skinned dialogs share: a text of the language table, the table's font
// for a form, and the dialog skin pattern (frame and title-button images of the skin table,
// button faces from "image_butimage" 26 pixels high, a fixed size with only the close button in
// the title bar).
//
// Plain functions over the form given; user interface thread only.
#pragma once
#include <QString>

#include <initializer_list>
#include <string_view>

#include "client/skin/skinparent.h"

namespace kv {

// The language table's text of the key; empty when there is none (or no table).
QString dialog_text(std::string_view key);
// Sets the form's font from the language table (face and size); nothing without a table.
void use_language_font(TForm* form);
// Frame and title-button images from the skin table, the buttons' faces, 26 pixels high, and
// the given controls in the skin's background colour.
void skin_dialog(TFormSkinParent* form, std::initializer_list<TkvFlatButton*> buttons,
                 std::initializer_list<TControlProps*> on_background = {});
// Hides the minimise and maximise buttons, lays the caption out and fixes the size.
void fix_dialog_frame(TFormSkinParent* form);
// Places the form in the middle of the owner (of the screen without one), kept inside the work
// area of the owner's screen (of the primary screen without one).
void centre_form(TForm* form, const QWidget* owner);

}  // namespace kv
