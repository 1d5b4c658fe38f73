// Tgui_scrollbar: the skinned vertical scroll bar of the transfer list. Three paint boxes (Tags 0
// up arrow, 1 track with thumb, 2 down arrow), inside a host panel of its own or placed loose on
// the parent, painted from a small sprite (Tgui_scrollbar_res). Arrows step by one and repeat while
// held, the track pages by five above or below the thumb, the thumb drags. Every position change
// the user makes is posted to the notify window as KVM_SCROLL_POSITION (1690, wParam the position).
//
// Sprite layout (x, y, width, height): track (1, 58, 17, 2), its second row the paged track;
// thumb (1, 1, 51, 22); up arrow (1, 24, 51, 16); down arrow (1, 41, 51, 16). Faces lie 17 pixels
// apart by state: 0 normal, 1 hover, 2 pressed, 3 disabled. The thumb has a 6-pixel top cap, a
// 10-pixel grip (its first row the stretched middle) and a 6-pixel bottom cap.
//
// The arrow repeat runs on the client timer base (100 ms): a tick, on the timer thread, only posts
// KVM_SCROLL_REPEAT with the repeat's generation to the bar's own message window; the steps, the
// position, the thumb and the boxes are touched on the user interface thread alone. Ticks of a
// repeat that has ended are dropped by their generation.
//
// Ownership: the owner (the transfer list) holds the bar; the boxes and the host panel are
// children of the parent and are deleted with the bar. The destructor stops the timer before any
// member goes. Threads: user interface thread, except tick() on the timer thread.
#pragma once
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

#include "client/platform/canvas.h"
#include "client/platform/controls.h"
#include "client/platform/messages.h"
#include "client/skin/gui_timer.h"

namespace kv {

class Tgui_scrollbar_res {
 public:
  struct Source {
    int x, y, width, height;
  };
  static constexpr int kFacePitch = 17;

  // Loads the sprite from the file; bitmap() is empty when it cannot be read.
  explicit Tgui_scrollbar_res(const QString& path);
  bool loaded() const { return bitmap_.Width() > 0; }
  TBitmap& bitmap() { return bitmap_; }
  HDC dc() { return loaded() ? bitmap_.dc() : nullptr; }

  const Source track{1, 58, 17, 2};
  const Source thumb{1, 1, 51, 22};
  const Source up{1, 24, 51, 16};
  const Source down{1, 41, 51, 16};

 private:
  TBitmap bitmap_;
};

class Tgui_scrollbar : public client::Tgui_timer {
 public:
  enum Part { kUp = 0, kTrack = 1, kDown = 2 };
  enum Face { kNormal = 0, kHover = 1, kPressed = 2, kDisabled = 3 };
  using TrackPainter = std::function<void(TPaintBox* track, void* context)>;
  static constexpr int kArrowHeight = 16;
  static constexpr int kThumbWidth = 17;
  static constexpr uint32_t kRepeatMs = 100;

  Tgui_scrollbar(QWidget* parent, const QString& sprite_file, bool in_panel, TrackPainter track_painter, void* context);
  ~Tgui_scrollbar() override;

  // Receives KVM_SCROLL_POSITION; the owner sets it right after construction.
  HWND notify_window = 0;

  void set_visible(bool flag);
  void set_bounds(int left, int top, int width, int height);
  void set_range(int count, int visible);
  // p = -1 steps by one (or a page of five) backwards or forwards and posts the position; any
  // other p places the position there (kept within 0..maximum) without a notice. True when a
  // step met a limit.
  bool scroll_step(int p, bool backwards, bool page);
  void set_position_value(float position) { position_ = position; }
  void set_enabled(bool enabled);

  // The timer thread's tick: posts the repeat tick to the bar's own window.
  void tick() override;

  // State (user interface thread).
  bool bar_enabled() const { return enabled_; }
  float position() const { return position_; }
  float maximum() const { return maximum_; }
  float thumb_length() const { return thumb_length_; }
  float thumb_offset() const { return thumb_offset_; }
  float travel() const { return travel_; }
  float step_pixels() const { return step_pixels_; }
  int face(int part) const { return faces_[part]; }
  int paging() const { return paging_; }
  bool dragging() const { return dragging_; }
  bool repeating() const { return repeating_; }
  int tick_count() const { return tick_count_; }
  TPaintBox* box(int part) const { return boxes_[part]; }
  TPanel* host_panel() const { return panel_; }
  Tgui_scrollbar_res& sprite() { return sprite_; }

  // The boxes' event handlers (Sender is the box).
  void box_mouse_enter(TObject* Sender);
  void box_mouse_leave(TObject* Sender);
  void box_mouse_down(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
  void box_mouse_up(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
  void box_mouse_move(TObject* Sender, TShiftState Shift, int X, int Y);
  void box_paint(TObject* Sender);
  // One repeat tick on the user interface thread (what a posted tick runs).
  void repeat_tick();

 private:
  class RepeatWindow;

  int part_of(TObject* sender) const;
  void start_repeat(bool backwards);
  void stop_repeat();
  void post_position();
  void repaint_all();
  int track_height() const;

  QPointer<QWidget> parent_;
  bool in_panel_;
  QPointer<TPanel> panel_;
  QPointer<TPaintBox> boxes_[3];
  Tgui_scrollbar_res sprite_;
  TrackPainter track_painter_;
  void* context_;
  std::unique_ptr<RepeatWindow> window_;
  HWND window_handle_ = 0;  // fixed after construction; read by the timer thread
  std::atomic<uint32_t> generation_{0};

  int height_ = 0;
  int faces_[3] = {kNormal, kNormal, kNormal};
  bool enabled_ = false;
  bool repeating_ = false;
  bool repeat_backwards_ = false;
  int tick_count_ = 0;
  float thumb_offset_ = 0;
  int grab_offset_ = 0;
  float travel_ = 0;
  float step_pixels_ = 0;
  float maximum_ = 0;
  float position_ = 0;
  float thumb_length_ = 22;
  bool dragging_ = false;
  bool thumb_hovered_ = false;
  int paging_ = 0;
  int press_y_ = 0;
};

}  // namespace kv
