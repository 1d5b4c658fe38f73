// Tfun_hide_form: edge docking of the main window. A window dragged against the left, top or
// right edge of the screen snaps there; with auto-hide on it slides out of view when the pointer
// leaves it, leaving a 4-pixel strip, and slides back when the pointer comes over the strip or
// over one of its companion windows (the main window itself and windows registered with
// add_companion, such as open channel pages).
//
// The docked window and the pointer sit behind a small seam (IDockWindow) so the rules can be
// driven with a fake screen, a fake window and ticks called by hand; QtDockWindow is the real one.
// Sliding is paced by a timer of its own (one step every 5 ms), never by sleeping.
//
// Ownership: the main window makes the one instance (g_hide_form) with its services and deletes
// it at clean-up. User interface thread only; not thread-safe.
#pragma once
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "client/platform/timer.h"

namespace kv {

class Tfun_hide_form {
 public:
  static constexpr int kStrip = 4;  // pixels left on screen by a slid-out window
  static constexpr int kSnap = 8;   // an edge within fewer pixels than this catches the window
  static constexpr uint32_t kTickMs = 120;
  static constexpr uint32_t kStepMs = 5;
  static constexpr uint32_t kTopmostTicks = 300;

  // The docked window, the screen and the pointer as the docking sees them.
  class IDockWindow {
   public:
    virtual ~IDockWindow() = default;
    virtual QRect frame() const = 0;  // the window's frame in screen coordinates
    virtual void move_to(const QPoint& top_left) = 0;
    virtual bool minimized_or_maximized() const = 0;
    virtual void set_topmost(bool on) = 0;
    // Shows the window in its normal state and brings it to the front.
    virtual void bring_back() = 0;
    virtual QSize screen_size() const = 0;
    // The room the desktop's panels take at each edge of the screen.
    virtual QRect work_area() const = 0;
    virtual QPoint pointer() const = 0;
    // The window under the pointer and its ancestors, innermost first.
    virtual std::vector<const QWidget*> windows_under_pointer() const = 0;
  };

  // The real window: `form` on the primary screen (its work area from the screen service).
  static std::unique_ptr<IDockWindow> qt_window(QWidget* form);

  Tfun_hide_form(std::unique_ptr<IDockWindow> window, const QWidget* form);
  ~Tfun_hide_form();
  Tfun_hide_form(const Tfun_hide_form&) = delete;
  Tfun_hide_form& operator=(const Tfun_hide_form&) = delete;

  void set_hiding_switch(bool on) { hiding_switch_ = on; }
  void set_auto_hide(bool on);
  void set_stay_on_top(bool on);
  void add_companion(const QWidget* window);
  bool is_companion(const QWidget* window) const;

  // The window is being dragged: its frame as it would be.
  void on_moving(const QRect& frame);
  // The window is about to move to `pos` (its size `size`): snaps the position to a near edge.
  void on_window_pos_changing(QPoint& pos, const QSize& size) const;
  void on_timer();
  // The window has moved (the user dragged it): catches and snaps as a drag does.
  void window_moved();
  // Slides the window out at an edge (0 top, 1 left, 2 right), in steps on the step timer.
  void slide_out(int edge);
  void show_main_form();
  void read_taskbar_insets();
  // Runs the queued slide steps at once (the step timer's work, for callers that cannot wait).
  void finish_slide();

  bool timer_running() const { return timer_->Enabled.get(); }
  bool at_edge() const { return at_edge_; }
  bool auto_hide() const { return auto_hide_; }
  bool shown() const { return shown_ != 0; }
  bool topmost_by_docking() const { return topmost_by_docking_; }
  uint32_t leave_delay() const { return leave_delay_; }
  bool sliding() const { return !steps_.empty(); }
  int top_inset() const { return top_inset_; }
  int left_inset() const { return left_inset_; }
  int right_inset() const { return right_inset_; }
  int bottom_inset() const { return bottom_inset_; }
  TTimer* timer() const { return timer_; }

 private:
  // Where the window stands once the queued steps have run.
  QRect planned() const;
  void step();
  void move(const QPoint& p);
  void cancel_slide();

  std::unique_ptr<IDockWindow> window_;
  QObject timer_owner_;
  TTimer* timer_;
  TTimer* step_timer_;
  std::vector<QPointer<const QWidget>> companions_;
  std::deque<QPoint> steps_;
  QPoint last_set_{INT32_MIN, INT32_MIN};
  bool hiding_switch_ = true;
  bool at_edge_ = false;
  bool auto_hide_ = false;
  bool stay_on_top_ = false;
  bool topmost_by_docking_ = true;
  uint32_t shown_ = 0;
  uint32_t topmost_counter_ = 0;
  int top_inset_ = 0, left_inset_ = 0, right_inset_ = 0, bottom_inset_ = 0;
  uint32_t leave_count_ = 0;
  uint32_t leave_delay_ = 2;
};

}  // namespace kv
