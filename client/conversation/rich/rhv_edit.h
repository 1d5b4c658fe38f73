// The message editor of the conversation, quick-reply, auto-reply and notice windows (control
// `rhv_edit`, class Tgui_richedit) and the operations that put pictures and message texts into
// it and turn its content back into message text (Trhv_edit).
//
// The editor's style sheet belongs to its window (Trvs_styles::message_editor); text style 0 is
// the input font, which the font operations read and change. Picture items are named by a number
// ("%d": emoticon n of the default set, or an object of the message: the chat window numbers its
// own objects up to 10000 and received ones above), or "^" + letter + three digits for a mobile
// emoticon. The caret offset is the cursor's own position.
//
// Clipboard: copying puts the selection's message text (line feeds as CR LF) on the clipboard, a
// selected object picture as its file; pasting inserts text with its emoticon codes as pictures
// (while the emoticon switch of the settings is on); what the editor does not take (pictures and
// files of the clipboard) goes to OnPasteOther. Rich text from outside is never inserted as such.
//
// Ownership: an editor is a child of its window. The one Trhv_edit of the client (g_rhv_edit) is
// made by the main window after sign-in; it keeps no state. User interface thread only.
#pragma once
#include <QTextEdit>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "client/conversation/rich/font_spec.h"
#include "client/conversation/rich/rich_content.h"
#include "client/platform/controls.h"
#include "client/skin/rich_text_control.h"

namespace kv {

class Tgui_richedit : public QTextEdit, public TControlProps, public IRichTextControl {
 public:
  explicit Tgui_richedit(QWidget* parent);
  ~Tgui_richedit() override;

  Trich_content content;
  TNotifyEvent OnChange;
  std::function<void(IRichTextControl* control, QPoint global)> OnPopup;
  // The paste the editor did not take (pictures and files of the clipboard).
  TNotifyEvent OnPasteOther;
  // The longest clipboard text a paste inserts.
  int paste_limit = 4096;

  // Sets the typing format to text style 0 (the input font).
  void use_input_font();

  // IRichTextControl
  Kind rich_kind() const override { return Editor; }
  QWidget* widget() override { return this; }
  bool in_notice_popup() const override { return false; }
  QString selected_text(int max_chars) override;
  bool picture_selected() override;
  QString selected_picture_file() override;
  void copy_with_picture(const QString& text) override;
  bool can_paste() override { return !isReadOnly(); }
  bool paste() override;
  void paste_other() override;
  bool can_undo() override { return !isReadOnly() && document()->isUndoAvailable(); }
  void undo() override { QTextEdit::undo(); }
  void delete_selection() override;
  void select_all() override;
  void clear_all() override;

  // What drags and the desktop's clipboard see: the selection's message text; what they may
  // put in: text only.
  QMimeData* createMimeDataFromSelection() const override;
  bool canInsertFromMimeData(const QMimeData* source) const override;
  void insertFromMimeData(const QMimeData* source) override;

 protected:
  QVariant loadResource(int type, const QUrl& name) override;
  void keyPressEvent(QKeyEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void detach_events() override;

 private:
  void insert_clipboard_text(const QString& text);
  void copy_selection(bool cut);
};

// The object markers of an inserted text: the editor, the object number and the marker's code.
using TEditObjectCallback = std::function<void(Tgui_richedit* editor, uint32_t number, const std::u16string& code)>;
// The object pictures of the editor's content as it is written out: their numbers (above 96).
using TEditObjectSink = std::function<void(uint32_t number)>;

class Trhv_edit {
 public:
  // The chat window's room for a message text, and where its conversion ends.
  static constexpr int kMessageCapacity = 7168;
  static constexpr int kMessageLimit = 2048;

  // ---- pictures at the caret (replacing the selection); false, nothing inserted, when the file
  // is no BMP, GIF, JPEG or PNG picture -------------------------------------------------------
  bool insert_picture(Tgui_richedit* editor, const std::string& path, uint32_t number) const;
  bool insert_picture_named(Tgui_richedit* editor, const std::string& path, const QString& name) const;
  bool insert_picture_sized(Tgui_richedit* editor, const std::string& path, uint32_t number, int* width,
                            int* height) const;

  // ---- text ----------------------------------------------------------------------------------
  // Inserts a message content at the caret: emoticon codes 0-90 as pictures when `pictures` is
  // set, 91-95 always; each object marker to the callback, or without one as the default set's
  // picture of its entry named by the object number. Mobile codes and URLs stay text.
  void insert_text_with_emoticons(Tgui_richedit* editor, std::u16string_view text, bool pictures,
                                  const TEditObjectCallback& on_object = {}) const;
  // Turns a code the user has just typed into its picture: the characters that end at the caret
  // must be exactly a code of the table ("/" and the rest, picture n named n) or a mobile code
  // whose picture exists (named by its five characters). Anything else changes nothing.
  void replace_typed_emoticon(Tgui_richedit* editor) const;
  // The content as message text, never more than capacity - 1 characters; the conversion ends
  // once kMessageLimit characters are written. Object pictures (numbers above 96) are written as
  // "/tt:N:" and handed to the sink. Returns the count.
  int get_message_text(Tgui_richedit* editor, std::u16string& out, int capacity,
                       const TEditObjectSink& on_object = {}) const;
  // The selection as message text (no length limit but the capacity); a received picture
  // ("recv:N") is written as "/tt:N:" and ends the copy.
  int get_selected_text(Tgui_richedit* editor, std::u16string& out, int capacity) const;
  bool is_empty(Tgui_richedit* editor) const;
  // The length of every item's text, picture names included.
  int get_text_length(Tgui_richedit* editor) const;
  bool is_picture_selected(Tgui_richedit* editor) const;

  // ---- the input font (text style 0) ---------------------------------------------------------
  // Reads style 0 into a cleared record (flags are only set).
  void get_font(Tgui_richedit* editor, tag_font_data& font) const;
  // Gives style 0 the record's face, size, colour, charset and flags; text written in it follows.
  void set_font(Tgui_richedit* editor, const tag_font_data& font) const;
  // The font dialog, started from the record (size s shown as the height -(|s| + 2)); when the
  // user confirms, the record is rewritten whole (size = chosen height + 2) and the result is
  // true; cancelled: the record is unchanged and the result false.
  bool choose_font(Tgui_richedit* editor, tag_font_data& font) const;
  // The font dialog over the editor's own font; a confirmed choice becomes the editor's font.
  void choose_and_set_font(Tgui_richedit* editor) const;
};

// The message editor operations of the running client (made by the main window after sign-in).
extern Trhv_edit* g_rhv_edit;

}  // namespace kv
