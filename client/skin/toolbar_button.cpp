/*
 * Draws a tool-bar button from pieces of a skin picture and turns mouse events into faces and one
 * click message. The event handlers choose a face and hand it to paint(), which stores it in
 * state_ and draws it at once; a later repaint goes through on_paint() and draws the stored face
 * again. A press records whether it fell on the arrow, and both the drawing and the click message
 * read that record. Owners set size, caption and arrow flag before layout(), which measures with
 * them.
 */
#include "client/skin/toolbar_button.h"

namespace kv {

namespace {

constexpr int kHoverCell = 1;
constexpr int kPressedCell = 37;
constexpr int kPressedArrowCell = 73;

}  // namespace

Tgui_toolbar_button::Tgui_toolbar_button(QWidget* owner, bool separator, HWND notify_window)
    : TkvPaintBox(owner), notify_(notify_window), separator_(separator) {
  setCursor(Qt::ArrowCursor);
  Visible = true;
  OnClick = [this](TObject* s) { on_click(s); };
  OnPaint = [this](TObject* s) { on_paint(s); };
  OnMouseDown = [this](TObject* s, TMouseButton b, TShiftState sh, int x, int y) { on_mouse_down(s, b, sh, x, y); };
  OnMouseUp = [this](TObject* s, TMouseButton b, TShiftState sh, int x, int y) { on_mouse_up(s, b, sh, x, y); };
  OnMouseEnter = [this](TObject* s) { on_mouse_enter(s); };
  OnMouseLeave = [this](TObject* s) { on_mouse_leave(s); };
}

void Tgui_toolbar_button::set_colors(TColor hot, TColor normal) {
  hot_color_ = hot;
  normal_color_ = normal;
}

// The arrow rectangle is worked out here and nowhere else, so a width changed by other means
// leaves the hit area of the arrow where it was.
void Tgui_toolbar_button::set_size(int width, int height) {
  Width = width;
  Height = height;
  arrow_rect_ = TRect(width - kArrowWidth, 0, width, height);
}

// Values of 0 or less keep the stored icon source, so layout(0, 0) just places the icon again.
void Tgui_toolbar_button::layout(int icon_source_x, int icon_source_y) {
  if (icon_source_x > 0) icon_src_x_ = icon_source_x;
  if (icon_source_y > 0) icon_src_y_ = icon_source_y;
  const int w = Width;
  const int arrow = has_arrow ? kArrowWidth : 0;
  if (show_caption_) {
    TRect r(0, 0, w, Height);
    Canvas()->DrawText(Caption.get(), r, DT_CALCRECT);
    // Centres icon and caption as one block; 21 is the 16-pixel icon and a 5-pixel gap. Width 80,
    // a 30-pixel caption and an arrow give (80 - 51 - 13) / 2 = 8.
    icon_x = (w - (r.Width() + 21) - arrow) / 2;
  } else if (icon_x == -1) {
    icon_x = (w - 16 - arrow) / 2;
  }
  if (icon_x < 0) icon_x = 5;
}

void Tgui_toolbar_button::paint(int state) {
  state_ = state;
  draw(state);
  update();
}

void Tgui_toolbar_button::draw_face(int state, int w, int h) {
  TCanvas* cv = Canvas();
  const bool on_arrow = state == kPressed && pressed_on_arrow_;
  // A press on the arrow keeps the hover face on the body and shows the pressed look on the arrow
  // part alone.
  const int cell = state == kHover || on_arrow ? kHoverCell : kPressedCell;
  if (has_arrow) {
    const int arrow_cell = on_arrow ? kPressedArrowCell : cell;
    BitBlt(cv, 0, 0, 3, h, skin_, cell, 1, SRCCOPY);
    // The pieces fill the width exactly: 3 + (w - 19) + 3 + 13 = w.
    StretchBlt(cv, 3, 0, w - 19, h, skin_, cell + 3, 1, 2, h, SRCCOPY);
    BitBlt(cv, w - 16, 0, 3, h, skin_, cell + 19, 1, SRCCOPY);
    BitBlt(cv, w - kArrowWidth, 0, kArrowWidth, h, skin_, arrow_cell + 22, 1, SRCCOPY);
  } else {
    BitBlt(cv, 0, 0, 3, h, skin_, cell, 1, SRCCOPY);
    StretchBlt(cv, 3, 0, w - 6, h, skin_, cell + 3, 1, 2, h, SRCCOPY);
    BitBlt(cv, w - 3, 0, 3, h, skin_, cell + 19, 1, SRCCOPY);
  }
}

void Tgui_toolbar_button::draw(int state) {
  if (skin_ == nullptr) return;
  TCanvas* cv = Canvas();
  const int w = Width, h = Height;
  StretchBlt(cv, 0, 0, w, h, skin_, 0, 1, 1, h, SRCCOPY);
  if (separator_) {
    BitBlt(cv, (w - 2) / 2, 2, 2, 16, skin_, 109, 1, SRCCOPY);
    return;
  }
  const bool enabled = Enabled;
  if (!enabled) state = kNormal;
  // Comes after the disabled test, so a latched button keeps its pressed face even when disabled.
  // The change is local: state_ still holds the face to return to once latched is cleared.
  if (latched) state = kPressed;
  const int shift = state == kPressed && !pressed_on_arrow_ ? 1 : 0;
  if (state == kHover || state == kPressed)
    draw_face(state, w, h);
  else if (has_arrow)
    BitBlt(cv, w - 9, 9, 5, 3, skin_, 27, 10, SRCCOPY);

  const bool icon = icon_src_x_ > 0;
  if (icon)
    TransparentBlt(cv, icon_x + shift, (h - 16) / 2 + shift, 16, 16, skin_, icon_src_x_, icon_src_y_, 16, 16, kIconKey);

  const QString caption = Caption.get();
  if (!show_caption_ || caption.isEmpty()) return;
  cv->Brush->Style = bsClear;
  cv->Font->Color = !enabled ? clGray : state == kNormal ? normal_color_ : hot_color_;
  // The caption follows the icon (layout centred the two together) and ends in an ellipsis
  // where the button is too narrow for it; without an icon it is centred.
  TRect r(0, 0, w, h);
  if (icon) r.Left = icon_x + 21;
  if (has_arrow) r.Right -= kArrowWidth;
  r.Left += shift;
  r.Right += shift;
  r.Top += shift;
  r.Bottom += shift;
  cv->DrawText(caption, r, (icon ? DT_LEFT : DT_CENTER) | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
}

void Tgui_toolbar_button::on_paint(TObject*) { draw(separator_ ? kNormal : state_); }

void Tgui_toolbar_button::on_mouse_enter(TObject*) {
  if (separator_) return;
  paint(kHover);
}

void Tgui_toolbar_button::on_mouse_leave(TObject*) {
  // While the mouse button is held, leaving the button keeps the pressed face; on_mouse_up() ends
  // it.
  if (separator_ || !released_) return;
  paint(kNormal);
}

void Tgui_toolbar_button::on_mouse_down(TObject*, TMouseButton, TShiftState, int x, int y) {
  if (separator_) return;
  pressed_on_arrow_ = has_arrow && arrow_rect_.Contains(x, y);
  released_ = false;
  paint(kPressed);
}

void Tgui_toolbar_button::on_mouse_up(TObject*, TMouseButton, TShiftState, int, int) {
  if (separator_) return;
  // pressed_on_arrow_ stays as the press set it, so on_click() can read it before or after the
  // release.
  released_ = true;
  paint(kNormal);
}

void Tgui_toolbar_button::on_click(TObject*) {
  if (separator_) return;
  SendMessage(notify_, KVM_TOOLBAR_CLICK, static_cast<WPARAM>(Tag), pressed_on_arrow_ ? 1 : 0);
}

}  // namespace kv
