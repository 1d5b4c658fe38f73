// IRichTextControl: what the client's rich-text controls (the message view and the message
// editor of the conversation windows, history and notice pop-ups) offer to the shared edit menu
// (Tgui_editmenu). The menu tells an editor from a view by rich_kind(), never by a class name.
//
// The view is read-only: it never undoes, cuts, pastes or deletes. Texts are wide (UTF-16) in
// message form: line feeds between lines, emoticons as their codes.
//
// Ownership: implemented by the controls themselves; the menu holds one only while it pops up
// for it and checks that its widget() is still alive before every use. User interface thread only.
#pragma once
#include <QString>

class QWidget;

namespace kv {

class IRichTextControl {
 public:
  enum Kind {
    Editor,  // the message editor
    View,    // a read-only message view
    Other,   // another rich-text control: treated as an editor, without pictures
  };

  virtual ~IRichTextControl() = default;

  virtual Kind rich_kind() const = 0;
  // The control as a widget: the owner of dialogs opened for it, and the liveness check.
  virtual QWidget* widget() = 0;
  // True when the control sits in a system notice pop-up (whose view has no "delete all").
  virtual bool in_notice_popup() const = 0;

  // The selection as message text, at most max_chars characters.
  virtual QString selected_text(int max_chars) = 0;
  // Editor: the selection is a picture. View: exactly one picture is selected.
  virtual bool picture_selected() = 0;
  // The file of the selected picture (empty when there is none or it has no file). The answer to
  // 2127 (editor) and 2126 (view).
  virtual QString selected_picture_file() = 0;
  // Copies a selection that holds a picture; the text is the selection's message text with CR LF
  // line ends. The answer to 2124.
  virtual void copy_with_picture(const QString& text) = 0;

  // Editor operations (a view ignores them).
  virtual bool can_paste() = 0;
  // Pastes what the control takes itself; false when it did not paste.
  virtual bool paste() = 0;
  // The paste the control did not take itself (pictures and files of the clipboard). The answer
  // to 2125.
  virtual void paste_other() = 0;
  // True when the control has a step to undo (a view never has).
  virtual bool can_undo() = 0;
  virtual void undo() = 0;
  virtual void delete_selection() = 0;

  // Both kinds.
  virtual void select_all() = 0;  // selects everything and repaints
  virtual void clear_all() = 0;   // empties the control, repaints and reformats it
};

}  // namespace kv
