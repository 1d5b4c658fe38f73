/*
 * Two timers drive the docking. A drag reaches window_moved, where on_moving starts or stops the
 * 120 ms tick depending on whether an edge is near, and on_window_pos_changing then snaps the
 * position. A tick runs on_timer, which either brings the window back or, after some ticks with
 * the pointer away, lets slide_out queue positions in steps_; the step timer plays these one by
 * one. The docking's own moves go through move, whose last_set_ keeps window_moved from taking
 * them for drags.
 */
#include "client/shell/hide_form.h"

#include <QApplication>
#include <QCursor>

#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/services.h"

namespace kv {

namespace {

class QtDockWindow : public Tfun_hide_form::IDockWindow {
 public:
  explicit QtDockWindow(QWidget* form) : form_(form) {}
  QRect frame() const override { return form_ ? form_->frameGeometry() : QRect(); }
  void move_to(const QPoint& p) override {
    if (form_) form_->move(p);
  }
  bool minimized_or_maximized() const override { return form_ && (form_->isMinimized() || form_->isMaximized()); }
  void set_topmost(bool on) override {
    if (form_ && g_vclcommon != nullptr) g_vclcommon->set_stay_on_top(form_, on);
  }
  void bring_back() override {
    if (!form_) return;
    if (form_->isMinimized()) form_->showNormal();
    form_->show();
    form_->raise();
    form_->activateWindow();
  }
  QSize screen_size() const override {
    const RECT r = services().screen->screen_rect();
    return QSize(r.right - r.left, r.bottom - r.top);
  }
  QRect work_area() const override {
    const RECT r = services().screen->work_area();
    return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
  }
  QPoint pointer() const override { return QCursor::pos(); }
  std::vector<const QWidget*> windows_under_pointer() const override {
    std::vector<const QWidget*> out;
    // Climbing through the parents lets a pointer over a child control, or over a dialog owned by
    // a companion, count as over that companion.
    for (const QWidget* w = QApplication::widgetAt(QCursor::pos()); w != nullptr; w = w->parentWidget())
      out.push_back(w);
    return out;
  }

 private:
  // Turns null when the form is deleted, so a later tick gets an empty frame and its moves do
  // nothing.
  QPointer<QWidget> form_;
};

// Rounds up, so 96 pixels in steps of 25 take 4 steps; a window no larger than the strip gives 0.
int ceil_div(int a, int b) { return a <= 0 ? 0 : (a + b - 1) / b; }

}  // namespace

std::unique_ptr<Tfun_hide_form::IDockWindow> Tfun_hide_form::qt_window(QWidget* form) {
  return std::make_unique<QtDockWindow>(form);
}

Tfun_hide_form::Tfun_hide_form(std::unique_ptr<IDockWindow> window, const QWidget* form)
    : window_(std::move(window)),
      timer_(new TTimer(&timer_owner_, "hide_form_timer")),
      step_timer_(new TTimer(&timer_owner_, "hide_form_step")) {
  timer_->Enabled = false;
  timer_->Interval = kTickMs;
  timer_->OnTimer = [this](TObject*) { on_timer(); };
  step_timer_->Enabled = false;
  step_timer_->Interval = kStepMs;
  step_timer_->OnTimer = [this](TObject*) { step(); };
  read_taskbar_insets();
  companions_.clear();
  add_companion(form);
}

Tfun_hide_form::~Tfun_hide_form() = default;

// Does not start the tick: a window already lying at an edge hides only once a move there has made
// on_moving start it.
void Tfun_hide_form::set_auto_hide(bool on) {
  auto_hide_ = on;
  at_edge_ = on;
}

void Tfun_hide_form::set_stay_on_top(bool on) {
  stay_on_top_ = on;
  window_->set_topmost(on);
}

void Tfun_hide_form::add_companion(const QWidget* window) {
  if (window == nullptr || is_companion(window)) return;
  companions_.emplace_back(window);
}

bool Tfun_hide_form::is_companion(const QWidget* window) const {
  // Entries of deleted windows stay in the list as null pointers, which a null argument would
  // match.
  if (window == nullptr) return false;
  for (const auto& c : companions_)
    if (c.data() == window) return true;
  return false;
}

// On a 1920 x 1080 screen with a work area of 1920 x 1040 at the origin, bottom_panel is 40 and
// bottom_inset_ 36. An empty work area leaves the insets at 0.
void Tfun_hide_form::read_taskbar_insets() {
  top_inset_ = left_inset_ = right_inset_ = bottom_inset_ = 0;
  const QSize screen = window_->screen_size();
  const QRect work = window_->work_area();
  if (work.isEmpty()) return;
  // A panel at an edge takes the room between the screen's edge and the work area.
  left_inset_ = std::max(0, work.left());
  top_inset_ = std::max(0, work.top());
  const int right_panel = screen.width() - (work.left() + work.width());
  const int bottom_panel = screen.height() - (work.top() + work.height());
  if (right_panel > 0) right_inset_ = right_panel - kStrip;
  if (bottom_panel > 0) bottom_inset_ = bottom_panel - kStrip;
}

void Tfun_hide_form::on_moving(const QRect& frame) {
  if (window_->minimized_or_maximized()) return;
  const QSize screen = window_->screen_size();
  const int left = frame.left(), top = frame.top();
  const int right = frame.left() + frame.width(), bottom = frame.top() + frame.height();
  const int right_edge = screen.width() - right_inset_, bottom_edge = screen.height() - bottom_inset_;
  // The limits are exclusive: without a panel, a left of 7 is near and 8 is not. The top has no
  // lower limit, so a window pushed above the screen counts too.
  const bool near = (left_inset_ - kSnap < left && left < left_inset_ + kSnap) || top < top_inset_ + kSnap ||
                    (right_edge - kSnap < right && right < right_edge + kSnap) ||
                    (bottom_edge - kSnap < bottom && bottom < bottom_edge + kSnap);
  at_edge_ = near;
  timer_->Enabled = near;
}

// x and y are tested apart, so a corner catches both. On a 1920-pixel screen without a panel, a
// 300-pixel window snaps to x = 1620 from 1613 to 1627.
void Tfun_hide_form::on_window_pos_changing(QPoint& pos, const QSize& size) const {
  if (!timer_->Enabled.get() || !at_edge_ || !auto_hide_ || window_->minimized_or_maximized()) return;
  const QSize screen = window_->screen_size();
  int x = pos.x(), y = pos.y();
  if (left_inset_ - kSnap < x && x < left_inset_ + kSnap) x = left_inset_;
  if (y < top_inset_ + kSnap) y = top_inset_;
  const int w = size.width(), h = size.height();
  if (screen.width() - w - kSnap - right_inset_ < x && x < screen.width() - w + right_inset_ + kSnap)
    x = screen.width() - w - right_inset_;
  if (screen.height() - h - kSnap - bottom_inset_ < y && y < screen.height() - h + bottom_inset_ + kSnap)
    y = screen.height() - h - bottom_inset_;
  pos = QPoint(x, y);
}

// Lets a second slide start where the first will end: a 200 x 100 window in the top left corner
// goes up to y = -96, then left to x = -196 at that height.
QRect Tfun_hide_form::planned() const {
  QRect f = window_->frame();
  if (!steps_.empty()) f.moveTopLeft(steps_.back());
  return f;
}

void Tfun_hide_form::on_timer() {
  if (!auto_hide_) return;
  bool over_companion = false;
  for (const QWidget* w : window_->windows_under_pointer())
    if (is_companion(w)) over_companion = true;
  const QSize screen = window_->screen_size();
  if (!over_companion) {
    if (!hiding_switch_) return;
    if (shown_ == 0 && !window_->frame().contains(window_->pointer())) {
      // Each test sees where the previous slide leaves the window.
      if (planned().top() == 0) slide_out(0);
      if (planned().left() == 0) slide_out(1);
      const QRect f = planned();
      if (f.left() == screen.width() - f.width()) slide_out(2);
      return;
    }
    // Normally two ticks away from the window clear shown_ and the third slides it, about 360 ms
    // in all.
    if (++leave_count_ >= leave_delay_) {
      leave_count_ = 0;
      shown_ = 0;
    }
    return;
  }
  // The pointer is over the window (its strip) or a companion: the window comes out whole.
  cancel_slide();
  const QRect f = window_->frame();
  QPoint p = f.topLeft();
  if (p.y() < 0) p.setY(0);
  if (p.x() < 0) p.setX(0);
  // A window slid out to the right stands at exactly the screen width less 4, so the test must
  // include equality.
  if (p.x() >= screen.width() - kStrip) p.setX(screen.width() - f.width());
  if (p != f.topLeft()) move(p);
  if (stay_on_top_) {
    // Only ticks over a companion count, so topmost is set again after about 36 seconds of them.
    if (++topmost_counter_ >= kTopmostTicks) {
      topmost_counter_ = 0;
      window_->set_topmost(true);
    }
  } else if (topmost_by_docking_) {
    topmost_by_docking_ = false;
    window_->set_topmost(false);
  }
  leave_count_ = 0;
  leave_delay_ = 2;
  shown_ = 1;
}

// A 100-pixel-high window at the top gets y = 0, -25, -50, -75 and -96, the last leaving the
// strip. A position equal to the one before it is dropped, here the 0.
void Tfun_hide_form::slide_out(int edge) {
  if (window_->minimized_or_maximized()) return;
  at_edge_ = false;
  const QRect f = planned();
  const QSize screen = window_->screen_size();
  std::vector<QPoint> add;
  if (edge == 0) {
    const int n = ceil_div(f.height() - kStrip, 25);
    for (int i = 0; i < n; ++i) add.emplace_back(f.left(), -25 * i);
    add.emplace_back(f.left(), kStrip - f.height());
  } else if (edge == 1) {
    const int n = ceil_div(f.width() - kStrip, 10);
    for (int i = 0; i < n; ++i) add.emplace_back(-10 * i, f.top());
    add.emplace_back(kStrip - f.width(), f.top());
  } else if (edge == 2) {
    const int n = ceil_div(f.width() - kStrip, 10);
    const int last = screen.width() - kStrip;
    for (int i = 0; i < n; ++i) {
      const int x = f.left() + 10 * i;
      if (x > last) break;
      add.emplace_back(x, f.top());
    }
    add.emplace_back(last, f.top());
  } else {
    return;
  }
  for (const QPoint& p : add)
    if (steps_.empty() ? p != window_->frame().topLeft() : p != steps_.back()) steps_.push_back(p);
  if (!steps_.empty()) step_timer_->Enabled = true;
  // Topmost keeps the strip above other windows; on_timer takes it back when the pointer returns,
  // unless stay_on_top_ is set.
  if (!stay_on_top_ && !topmost_by_docking_) {
    topmost_by_docking_ = true;
    window_->set_topmost(true);
  }
}

void Tfun_hide_form::step() {
  if (steps_.empty()) {
    step_timer_->Enabled = false;
    return;
  }
  const QPoint p = steps_.front();
  steps_.pop_front();
  move(p);
  if (steps_.empty()) step_timer_->Enabled = false;
}

void Tfun_hide_form::move(const QPoint& p) {
  // Must be set before the move, which can come back through window_moved before move_to returns.
  last_set_ = p;
  window_->move_to(p);
}

// on_moving goes first because the snap tests the timer and at_edge_, which it sets.
void Tfun_hide_form::window_moved() {
  const QRect f = window_->frame();
  // The docking's own moves come back here too: they neither catch nor snap.
  if (f.topLeft() == last_set_) return;
  on_moving(f);
  QPoint p = f.topLeft();
  on_window_pos_changing(p, f.size());
  if (p != f.topLeft()) move(p);
}

void Tfun_hide_form::finish_slide() {
  while (!steps_.empty()) step();
}

void Tfun_hide_form::cancel_slide() {
  steps_.clear();
  step_timer_->Enabled = false;
}

void Tfun_hide_form::show_main_form() {
  cancel_slide();
  window_->bring_back();
  // Keeps the window out for 12 ticks, about 1.4 seconds, with the pointer elsewhere; the first
  // tick over a companion sets the delay back to 2.
  leave_delay_ = 12;
  leave_count_ = 0;
  shown_ = 1;
  const QRect f = window_->frame();
  const QSize screen = window_->screen_size();
  QPoint p = f.topLeft();
  if (p.y() < 0) p.setY(0);
  if (p.x() < 0) p.setX(0);
  if (screen.width() - f.width() + kStrip <= p.x()) p.setX(screen.width() - f.width());
  if (p != f.topLeft()) move(p);
}

}  // namespace kv
