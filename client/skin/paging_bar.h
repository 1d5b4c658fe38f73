// Tgui_pageturning_control: the paging bar of the history window. Four tool-bar buttons (first,
// previous, next, last page; Tags 0 to 3), right-aligned, and a caption on the left with the
// current page and the page count from the language text "pageturning_caption" (two numbers, page
// then count), filled by format_text (the pattern never reaches printf) and cut to 127
// characters. A button click sends KVM_PAGE_FIRST .. KVM_PAGE_LAST (8874-8877, 0, 0) to the
// notify window.
//
// The buttons paint from the skin picture "image_pageturning" of g_skinres (none: they draw
// nothing but their captions' room); their icons lie at (1, 50), (18, 50), (35, 50), (52, 50).
//
// Ownership: a panel child of its owner; it owns its buttons and background box. User interface
// thread only.
#pragma once
#include <QString>

#include "client/platform/controls.h"
#include "client/skin/kvpaintbox.h"
#include "client/skin/toolbar_button.h"

namespace kv {

class Tgui_pageturning_control : public TPanel {
 public:
  // The caption buffer: 127 characters and a terminator.
  static constexpr size_t kCaptionCapacity = 128;
  static constexpr int kButtonWidth = 65;
  static constexpr int kButtonHeight = 20;

  Tgui_pageturning_control(QWidget* owner, HWND notify_window);

  // Creates the background box and the four buttons (the constructor runs it).
  void init_control();
  void set_page(int page, int count);
  // Places the buttons from the right edge, 2 pixels apart: last, next, previous, first. The
  // owner runs it after a width change.
  void layout_buttons();

  Tgui_toolbar_button* button(int tag) const { return buttons_[tag]; }
  TkvPaintBox* background() const { return background_; }
  const QString& caption() const { return caption_; }
  int page() const { return page_; }
  int page_count() const { return count_; }

 private:
  void paint_caption(TObject* Sender);
  void button_click(TObject* Sender);

  Tgui_toolbar_button* buttons_[4] = {};
  TkvPaintBox* background_ = nullptr;
  QString caption_;
  int page_ = 0;
  int count_ = 0;
  HWND notify_;
};

}  // namespace kv
