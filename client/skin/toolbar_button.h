// Tgui_toolbar_button: the skinned tool-bar button of the chat, capture and notice tool bars. A
// paint box that draws its faces from a tool-bar skin picture: a background column stretched over
// the button, hover and pressed faces of three pieces (left edge, stretched middle, right edge)
// and an optional 13-pixel drop-down arrow part, a 16 x 16 icon keyed on RGB(200, 0, 200), a
// caption, a latched (always pressed) look and a separator variant. A click on a button that is
// not a separator sends KVM_TOOLBAR_CLICK (4030) to the notify window: wParam the Tag, lParam 1
// when the press fell on the arrow part.
//
// Tool-bar skin picture (faces start at row 1 and are as high as the button): background column
// x 0; face cells at x 1 (hover), 37 (pressed), 73 (pressed arrow part); within a cell at c: left
// edge c..c+2, middle c+3..c+4, right edge c+19..c+21, arrow part c+22..c+34; the small arrow 5 x 3
// at (27, 10); the separator 2 x 16 at (109, 1).
//
// The button keeps the face it shows (state()): a repaint of the box draws that face again, so a
// hover or pressed look survives a repaint until the next mouse event changes it.
//
// Ownership: a child of its owner widget. The skin canvas is borrowed (the skin table or the
// owner keeps it). User interface thread only.
#pragma once
#include <QString>

#include "client/platform/canvas.h"
#include "client/platform/messages.h"
#include "client/skin/kvpaintbox.h"

namespace kv {

class Tgui_toolbar_button : public TkvPaintBox {
 public:
  enum State { kNormal = 0, kHover = 1, kPressed = 2 };
  // Width of the drop-down arrow part at the right edge.
  static constexpr int kArrowWidth = 13;
  // Colour key of the icons.
  static constexpr TColor kIconKey = RGB(200, 0, 200);

  Tgui_toolbar_button(QWidget* owner, bool separator, HWND notify_window);

  void set_skin(HDC skin) { skin_ = skin; }
  void set_colors(TColor hot, TColor normal);
  void set_show_caption(bool flag) { show_caption_ = flag; }
  bool shows_caption() const { return show_caption_; }
  // Sets the size and the arrow rectangle (width - 13, 0)-(width, height).
  void set_size(int width, int height);
  // Stores each icon source value above 0, then places the icon (icon_x).
  void layout(int icon_source_x, int icon_source_y);
  // Draws a face (kNormal, kHover, kPressed) now and keeps it as the face a repaint draws.
  void paint(int state);

  // Owners set these directly.
  bool has_arrow = false;
  bool latched = false;
  int icon_x = -1;

  bool separator() const { return separator_; }
  int state() const { return state_; }
  bool pressed_on_arrow() const { return pressed_on_arrow_; }
  bool released() const { return released_; }
  const TRect& arrow_rect() const { return arrow_rect_; }
  int icon_source_x() const { return icon_src_x_; }
  int icon_source_y() const { return icon_src_y_; }
  HWND notify_window() const { return notify_; }

  // The handlers of the box's events (public so that owners may chain to them).
  void on_paint(TObject* Sender);
  void on_mouse_enter(TObject* Sender);
  void on_mouse_leave(TObject* Sender);
  void on_mouse_down(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
  void on_mouse_up(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
  void on_click(TObject* Sender);

 private:
  void draw(int state);
  void draw_face(int state, int w, int h);

  HDC skin_ = nullptr;
  HWND notify_;
  TRect arrow_rect_;
  bool show_caption_ = true;
  bool pressed_on_arrow_ = false;
  bool released_ = true;
  bool separator_;
  int icon_src_x_ = -1;
  int icon_src_y_ = -1;
  TColor hot_color_ = clBlue;
  TColor normal_color_ = clBlack;
  int state_ = kNormal;
};

}  // namespace kv
