// Tgui_capture_toolbar: the capture window's two tool bars. The main bar (rectangle, ellipse,
// arrow, brush, text, separator, undo, save, separator, cancel, ok) stands on the main panel; the
// extended bar (line widths 2, 5 and 8, bold) on the extended panel. Every button but the
// separators sends KVM_TOOLBAR_CLICK (its Tag) to the capture window. The tool buttons and the
// width and bold buttons stay held down (latched) as the capture window chooses.
//
// Ownership: the capture window owns the tool bar; the buttons are children of the panels and are
// freed with the tool bar. User interface thread only.
#pragma once
#include <array>

#include "client/skin/toolbar_button.h"

namespace kv {

class Tgui_capture_toolbar {
 public:
  enum Index {
    kRect,
    kEllipse,
    kArrow,
    kBrush,
    kText,
    kSep1,
    kUndo,
    kSave,
    kSep2,
    kCancel,
    kOk,
    kWidth2,
    kWidth5,
    kWidth8,
    kBold,
    kCount
  };
  // Tags of the buttons (KVM_TOOLBAR_CLICK's wParam).
  enum Tag {
    kTagRect = 14,
    kTagEllipse = 15,
    kTagArrow = 16,
    kTagBrush = 17,
    kTagText = 18,
    kTagUndo = 19,
    kTagSave = 20,
    kTagCancel = 21,
    kTagOk = 22,
    kTagWidth2 = 23,
    kTagWidth5 = 24,
    kTagWidth8 = 25,
    kTagBold = 26
  };

  Tgui_capture_toolbar(HWND notify, QWidget* main_panel, QWidget* extended_panel);
  ~Tgui_capture_toolbar();
  Tgui_capture_toolbar(const Tgui_capture_toolbar&) = delete;
  Tgui_capture_toolbar& operator=(const Tgui_capture_toolbar&) = delete;

  // The main bar's faces from "image_captoolbar", the extended bar's from "image_captoolbarex"
  // (the chat tool bar's picture where the skin has neither).
  void set_skin();
  void set_captions();
  // Captions off but on ok; the main bar's visible buttons from (x + 2, y), 1 px apart; the width
  // buttons from (7, 7), 3 px apart; the bold button at (7, 7).
  void arrange(int x, int y);
  void set_visible(bool flag);
  void clear_tools();
  void show_width_buttons(bool flag);
  void show_bold(bool flag);
  bool any_tool_down() const;
  // All five tool buttons up, then the given one (Tag 14-18) the opposite of its former state.
  bool toggle_tool(int tag);
  // The three width buttons up, then the given one (Tag 23-25) the opposite of its former state.
  void select_width(int tag);
  bool toggle_bold();
  bool is_bold() const;
  bool is_down(int index) const;

  Tgui_toolbar_button* button(int index) const { return buttons_[index]; }
  // The main bar's width as laid out by the last arrange (its right end less its left).
  int main_width() const { return main_width_; }

 private:
  void set_down(int index, bool down);

  std::array<Tgui_toolbar_button*, kCount> buttons_{};
  int main_width_ = 0;
};

}  // namespace kv
