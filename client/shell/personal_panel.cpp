/*
 * Turns mouse events on the attached boxes into a face number per Tag, and paints each box from
 * that number. The enter, leave, press and release handlers store the face in state_ and ask for a
 * repaint; the paint handler reads it back through state_of. Clicks go to the owning window as a
 * message, so the menu itself is not handled here. The handlers keep a pointer to this object, so
 * it must live as long as the boxes can raise events.
 */
#include "client/shell/personal_panel.h"

#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/platform/message_numbers.h"
#include "client/skin/kvpaintbox.h"
#include "client/skin/skinres.h"

namespace kv {

void Tgui_draw_mainform_personal::attach(TkvPaintBox* box, bool read_only) {
  if (box == nullptr) return;
  box->OnPaint = [this](TObject* s) {
    auto* b = dynamic_cast<TkvPaintBox*>(s);
    paint(b, state_of(b));
  };
  box->OnClick = [this](TObject* s) { on_click(s); };
  box->OnMouseEnter = [this](TObject* s) { on_enter(s); };
  box->OnMouseLeave = [this](TObject* s) { on_leave(s); };
  box->OnMouseMove = [](TObject*, TShiftState, int, int) {};
  // Clearing both handlers also removes the pressed face from a box that was attached as writable
  // before. Hover and click work either way.
  if (read_only) {
    box->OnMouseDown = nullptr;
    box->OnMouseUp = nullptr;
  } else {
    box->OnMouseDown = [this](TObject* s, TMouseButton, TShiftState, int, int) { set_state(s, 2); };
    box->OnMouseUp = [this](TObject* s, TMouseButton, TShiftState, int, int) { set_state(s, 0); };
  }
}

// Only the stored text changes; the box shows it at its next paint.
void Tgui_draw_mainform_personal::set_show_text(const std::u16string& text) {
  text_ = text.substr(0, kMaxText);
  if (text_.empty() || text_ == u" ") text_ = get_text_or_empty("informationform_nullshow");
}

// Tags outside 0 to 3 have no slot in state_ and count as normal.
int Tgui_draw_mainform_personal::state_of(const TkvPaintBox* box) const {
  return box != nullptr && box->Tag >= 0 && box->Tag < 4 ? state_[box->Tag] : 0;
}

void Tgui_draw_mainform_personal::paint(TkvPaintBox* box, int state) {
  if (g_optiondata == nullptr || box == nullptr) return;
  TCanvas* c = box->Canvas();
  const TRect r(0, 0, box->width(), box->height());
  c->Brush->Style = bsClear;
  if (box->Tag == 1) {
    c->Font->Color = state == 1 || state == 2 ? hover_color_ : normal_color_;
    if (!text_.empty()) {
      TRect t = r;
      c->DrawText(QString::fromStdU16String(text_), t, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
    }
  } else if (state_icons_ != nullptr) {
    // The icons are stacked in cells of 11 pixels, so status 2 is read from y = 22. Without
    // g_run_base, status 4 is drawn. Fuchsia pixels are left out.
    const uint32_t status = g_run_base != nullptr ? g_run_base->get_my_status() : 4;
    TransparentBlt(c, r.Left + 2, r.Bottom - 12, 11, 11, state_icons_, 0, static_cast<int>(status) * 11, 11, 11,
                   clFuchsia);
  }
}

void Tgui_draw_mainform_personal::set_state(TObject* sender, int state) {
  auto* box = dynamic_cast<TkvPaintBox*>(sender);
  // The Tag indexes a four-entry array, so other values must be stopped before the write.
  if (box == nullptr || box->Tag < 0 || box->Tag > 3) return;
  state_[box->Tag] = state;
  box->update();
}

void Tgui_draw_mainform_personal::on_enter(TObject* sender) {
  auto* box = dynamic_cast<TkvPaintBox*>(sender);
  if (box == nullptr || box->Tag < 0 || box->Tag > 3) return;
  hover_[box->Tag] = 1;
  set_state(sender, 1);
  Tres_skinres::set_hand_cursor(notify_window_);
}

void Tgui_draw_mainform_personal::on_leave(TObject* sender) {
  auto* box = dynamic_cast<TkvPaintBox*>(sender);
  if (g_skinres == nullptr || box == nullptr || box->Tag < 0 || box->Tag > 3) return;
  hover_[box->Tag] = 0;
  if (box->isVisible()) set_state(sender, 0);
  Tres_skinres::set_arrow_cursor(notify_window_);
}

void Tgui_draw_mainform_personal::on_click(TObject* sender) {
  auto* box = dynamic_cast<TkvPaintBox*>(sender);
  if (box == nullptr || box->Tag == 1) return;
  // The position is relative to the box's parent: a box at x 10, y 40 with height 16 sends 10 and
  // 56.
  SendMessage(notify_window_, KVM_STATE_MENU, static_cast<WPARAM>(box->x()),
              static_cast<LPARAM>(box->y() + box->height()));
}

}  // namespace kv
