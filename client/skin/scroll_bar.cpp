/*
 * Turns mouse input on three paint boxes into a scroll position and draws the matching thumb.
 * set_range derives the thumb length and the pixels per step from the list size, and scroll_step
 * and dragging convert between position and thumb offset with that factor. Holding an arrow starts
 * the timer, whose ticks travel through the message window back to repeat_tick on the user
 * interface thread. set_bounds has to come before set_range, because the track height enters the
 * calculation.
 */
#include "client/skin/scroll_bar.h"

#include <algorithm>
#include <cmath>

#include "platform/log.h"

namespace kv {

Tgui_scrollbar_res::Tgui_scrollbar_res(const QString& path) {
  if (!path.isEmpty() && !bitmap_.LoadFromFile(path))
    log_error("scroll bar: cannot read the sprite %s", path.toUtf8().constData());
}

// The bar's own message-only window: repeat ticks posted from the timer thread arrive here.
class Tgui_scrollbar::RepeatWindow : public TMsgWindow {
 public:
  explicit RepeatWindow(Tgui_scrollbar* bar) : bar_(bar) {}

 protected:
  void WndProc(TMessage& m) override {
    // A tick posted before the latest start or stop carries an older generation and fails this
    // comparison, so it cannot move the bar.
    if (m.Msg == KVM_SCROLL_REPEAT && KVM_SCROLL_REPEAT.wparam(m) == bar_->generation_.load()) bar_->repeat_tick();
  }

 private:
  Tgui_scrollbar* bar_;
};

Tgui_scrollbar::Tgui_scrollbar(QWidget* parent, const QString& sprite_file, bool in_panel, TrackPainter track_painter,
                               void* context)
    : parent_(parent),
      in_panel_(in_panel),
      sprite_(sprite_file),
      track_painter_(std::move(track_painter)),
      context_(context),
      window_(std::make_unique<RepeatWindow>(this)) {
  window_handle_ = window_->Handle();
  set_interval(kRepeatMs);
  QWidget* host = parent;
  if (in_panel_) {
    panel_ = new TPanel(parent);
    panel_->setObjectName(QStringLiteral("pnl_scrollbar"));
    panel_->setFrameShape(QFrame::NoFrame);
    panel_->Visible = false;
    host = panel_;
  }
  static const char* const kNames[3] = {"pbx_scrollup", "pbx_scrolltrack", "pbx_scrolldown"};
  for (int i = 0; i < 3; ++i) {
    auto* b = new TPaintBox(host);
    b->setObjectName(QString::fromUtf8(kNames[i]));
    b->Tag = i;
    // In a panel the boxes stay shown and the panel alone is switched; loose boxes start hidden
    // and are switched one by one in set_visible.
    b->Visible = in_panel_;
    b->OnClick = [b](TObject*) { b->update(); };
    b->OnMouseEnter = [this](TObject* s) { box_mouse_enter(s); };
    b->OnMouseLeave = [this](TObject* s) { box_mouse_leave(s); };
    b->OnMouseMove = [this](TObject* s, TShiftState sh, int x, int y) { box_mouse_move(s, sh, x, y); };
    b->OnMouseDown = [this](TObject* s, TMouseButton bt, TShiftState sh, int x, int y) {
      box_mouse_down(s, bt, sh, x, y);
    };
    b->OnMouseUp = [this](TObject* s, TMouseButton bt, TShiftState sh, int x, int y) { box_mouse_up(s, bt, sh, x, y); };
    b->OnPaint = [this](TObject* s) { box_paint(s); };
    boxes_[i] = b;
  }
  // The bar stays disabled until set_range finds more entries than fit.
  set_enabled(false);
}

Tgui_scrollbar::~Tgui_scrollbar() {
  stop();  // no tick runs once this returns
  for (auto& b : boxes_) {
    // The boxes are children of the parent or the panel, so Qt may have deleted them already; the
    // guarded pointer is null then.
    if (b.isNull()) continue;
    b->detach();
    delete b.data();
  }
  if (!panel_.isNull()) delete panel_.data();
}

int Tgui_scrollbar::part_of(TObject* sender) const {
  for (int i = 0; i < 3; ++i)
    if (sender != nullptr && sender == boxes_[i].data()) return i;
  return -1;
}

void Tgui_scrollbar::set_visible(bool flag) {
  if (in_panel_) {
    if (!panel_.isNull()) panel_->Visible = flag;
    return;
  }
  for (auto& b : boxes_)
    if (!b.isNull()) b->Visible = flag;
}

void Tgui_scrollbar::set_bounds(int left, int top, int width, int height) {
  // Kept for loose boxes, where track_height has no panel to measure.
  height_ = height;
  if (in_panel_) {
    if (panel_.isNull()) return;
    panel_->SetBounds(left, top, width, height);
    boxes_[kUp]->SetBounds(0, 0, width, kArrowHeight);
    boxes_[kDown]->SetBounds(0, height - kArrowHeight, width, kArrowHeight);
    boxes_[kTrack]->SetBounds(0, kArrowHeight, width, height - 2 * kArrowHeight);
    return;
  }
  boxes_[kUp]->SetBounds(left, top, width, kArrowHeight);
  boxes_[kTrack]->SetBounds(left, top + kArrowHeight, width, height - 2 * kArrowHeight);
  boxes_[kDown]->SetBounds(left, top + height - kArrowHeight, width, kArrowHeight);
}

int Tgui_scrollbar::track_height() const {
  return (in_panel_ && !panel_.isNull() ? panel_->height() : height_) - 2 * kArrowHeight;
}

// Computes the geometry for a list of count entries with visible of them in view. With a track of
// 200, count 41 and visible 10, the thumb is 200 * 10 / 50 + 1 = 41 pixels, the maximum 40, the
// travel 159 and one step 3.975 pixels.
void Tgui_scrollbar::set_range(int count, int visible) {
  const bool enabled = visible < count && count + visible - 1 >= 1;
  if (enabled) {
    const float track = static_cast<float>(track_height());
    thumb_length_ = track * static_cast<float>(visible) / static_cast<float>(count + visible - 1) + 1;
    // The two 6-pixel caps and the 10-pixel grip need 22 pixels, so a shorter thumb is raised to
    // 23.
    if (thumb_length_ < 22) thumb_length_ = 23;
    maximum_ = static_cast<float>(count - 1);
    travel_ = track - thumb_length_;
    step_pixels_ = travel_ / maximum_;
    // Puts the thumb where the new step size requires and pulls the position back into a shorter
    // list, without posting a notice.
    scroll_step(static_cast<int>(position_), false, false);
  }
  set_enabled(enabled);
  // Disabling has reset the position to 0, and the notify window has to learn that.
  if (!enabled) post_position();
}

void Tgui_scrollbar::set_enabled(bool enabled) {
  enabled_ = enabled;
  if (enabled) {
    faces_[kUp] = kNormal;
    faces_[kDown] = kNormal;
  } else {
    faces_[kUp] = kDisabled;
    faces_[kDown] = kDisabled;
    maximum_ = 0;
    position_ = 0;
    // A bar disabled while an arrow or the thumb is held must end the repeat and the drag, or
    // later ticks and moves would act on an empty range.
    stop_repeat();
    dragging_ = false;
  }
  repaint_all();
}

bool Tgui_scrollbar::scroll_step(int p, bool backwards, bool page) {
  bool limit = false;
  if (p == -1) {
    const float by = page ? 5.0f : 1.0f;
    position_ += backwards ? -by : by;
    if (position_ < 0) {
      position_ = 0;
      // Reports the limit so that a repeat can end itself. At maximum 40, a page from 38 gives 43,
      // is cut to 40 and returns true. Landing exactly on 0 does not count yet; the next step back
      // does.
      limit = true;
    } else if (position_ >= maximum_) {
      position_ = maximum_;
      limit = true;
    }
  } else {
    // A place beyond the range (the list shrank) would put the thumb outside the track.
    position_ = std::clamp(static_cast<float>(p), 0.0f, std::max(maximum_, 0.0f));
  }
  thumb_offset_ = position_ * step_pixels_;
  if (p == -1) post_position();
  repaint_all();
  return limit;
}

void Tgui_scrollbar::post_position() {
  // Only the whole part is sent: a dragged position of 21.5 is posted as 21.
  PostMessage(notify_window, KVM_SCROLL_POSITION, static_cast<WPARAM>(static_cast<int>(position_)), 0);
}

void Tgui_scrollbar::repaint_all() {
  for (auto& b : boxes_)
    if (!b.isNull()) b->update();
}

// ---- repeat ------------------------------------------------------------------------------------

void Tgui_scrollbar::start_repeat(bool backwards) {
  repeat_backwards_ = backwards;
  tick_count_ = 0;
  repeating_ = true;
  // Raised before the timer starts, so the first tick already carries the new number.
  generation_.fetch_add(1);
  faces_[kTrack] = kPressed;
  start();
}

void Tgui_scrollbar::stop_repeat() {
  // The timer stops before the generation changes; in the other order a late tick could pick up
  // the new number and pass as current.
  stop();
  generation_.fetch_add(1);  // ticks already posted are dropped
  repeating_ = false;
  faces_[kTrack] = kNormal;
}

// Runs on the timer thread, so it reads just the fixed window handle and the atomic generation.
void Tgui_scrollbar::tick() { KVM_SCROLL_REPEAT.post(window_handle_, generation_.load()); }

void Tgui_scrollbar::repeat_tick() {
  if (!repeating_) return;
  debug_output("Tgui_scrollbar");
  ++tick_count_;
  // The first two ticks only wait, so stepping begins with the third, about 300 ms after the
  // press, and a short click does not repeat.
  if (tick_count_ <= 2) return;
  // Holds the counter above the waiting limit without letting it grow for as long as the button is
  // down.
  tick_count_ = 5;
  if (scroll_step(-1, repeat_backwards_, false)) stop_repeat();
}

// ---- mouse ------------------------------------------------------------------------------------

void Tgui_scrollbar::box_mouse_enter(TObject* Sender) {
  const int part = part_of(Sender);
  // The track is left out because its hover face depends on whether the mouse is over the thumb,
  // which box_mouse_move decides.
  if (!enabled_ || part < 0 || part == kTrack) return;
  faces_[part] = kHover;
  boxes_[part]->update();
}

void Tgui_scrollbar::box_mouse_leave(TObject* Sender) {
  const int part = part_of(Sender);
  if (!enabled_ || part < 0) return;
  thumb_hovered_ = false;
  faces_[part] = kNormal;
  boxes_[part]->update();
}

void Tgui_scrollbar::box_mouse_down(TObject* Sender, TMouseButton Button, TShiftState, int, int Y) {
  const int part = part_of(Sender);
  if (!enabled_ || part < 0 || Button != mbLeft) return;
  if (part == kUp || part == kDown) {
    faces_[part] = kPressed;
    boxes_[part]->update();
    // No step happens on the press itself; box_mouse_up makes the step of a single click.
    start_repeat(part == kUp);
    return;
  }
  press_y_ = Y;
  dragging_ = true;
  if (static_cast<float>(Y) > thumb_offset_ + thumb_length_) {
    paging_ = 2;
    scroll_step(-1, false, true);
  } else if (static_cast<float>(Y) < thumb_offset_) {
    paging_ = 1;
    scroll_step(-1, true, true);
  } else {
    paging_ = 0;
  }
  // Measured after paging, which moves the thumb. With the thumb 41 long and a step of 3.975, a
  // press at 120 pages from 15 to 20, the offset becomes 79.5 and the grab offset 40.
  grab_offset_ = static_cast<int>(static_cast<float>(Y) - thumb_offset_);
  boxes_[kTrack]->update();
}

void Tgui_scrollbar::box_mouse_up(TObject* Sender, TMouseButton Button, TShiftState, int, int) {
  const int part = part_of(Sender);
  // The repeat and the drag end whatever happened to the range meanwhile.
  stop_repeat();
  dragging_ = false;
  if (!enabled_ || part < 0) {
    repaint_all();
    return;
  }
  if (Button == mbLeft) {
    faces_[part] = kNormal;
    if (part == kUp)
      scroll_step(-1, true, false);
    else if (part == kDown)
      scroll_step(-1, false, false);
  }
  // Also reports the final position when a track press or drag ends, where no step is made here.
  post_position();
  repaint_all();
}

void Tgui_scrollbar::box_mouse_move(TObject* Sender, TShiftState, int X, int Y) {
  // The step size is a divisor below, so a bar without travel ignores the move.
  if (!enabled_ || part_of(Sender) != kTrack || step_pixels_ <= 0) return;
  const bool above = Y <= press_y_;
  if (dragging_) {
    const int track = boxes_[kTrack]->height();
    // Stops the thumb from following a mouse that has left the track. Below the press point the
    // mouse must be at least the grab offset down; above it, the part of the thumb under the mouse
    // must still fit. With track 200, thumb 41 and grab 10, that means Y up to 169.
    const bool follow = (!above && Y >= grab_offset_) ||
                        (above && static_cast<float>(Y) <= static_cast<float>(track) - (thumb_length_ - grab_offset_));
    if (!follow) return;
    // The distance the thumb lags behind the mouse: offset 79.5, grab 10 and Y 95 give 6, so the
    // offset becomes 85.5 and the position about 21.5.
    const int delta = Y - (static_cast<int>(thumb_offset_) + grab_offset_);
    thumb_offset_ = std::clamp(thumb_offset_ + static_cast<float>(delta), 0.0f, std::max(travel_, 0.0f));
    const float before = position_;
    position_ = thumb_offset_ / step_pixels_;
    if (position_ != before) {
      boxes_[kTrack]->update();
      post_position();
    }
    return;
  }
  const int top = static_cast<int>(thumb_offset_);
  const int bottom = static_cast<int>(thumb_offset_ + thumb_length_);
  const bool over = X >= 0 && X <= kThumbWidth && Y >= top && Y <= bottom;
  // Repaints only when the mouse crosses the thumb's edge, not on every move.
  if (over != thumb_hovered_) {
    thumb_hovered_ = over;
    faces_[kTrack] = over ? kHover : kNormal;
    boxes_[kTrack]->update();
  }
}

// ---- painting ---------------------------------------------------------------------------------

void Tgui_scrollbar::box_paint(TObject* Sender) {
  const int part = part_of(Sender);
  HDC sprite = sprite_.dc();
  // Without a loaded sprite nothing is drawn, and a custom track painter is not called either.
  if (part < 0 || sprite == nullptr) return;
  TPaintBox* box = boxes_[part];
  TCanvas* c = box->Canvas();
  const int w = box->width(), h = box->height();
  if (part == kTrack) {
    const auto& t = sprite_.track;
    if (track_painter_) {
      // The painter replaces only the track background; the thumb is still drawn over it below.
      track_painter_(box, context_);
    } else {
      StretchBlt(c, 0, 0, w, h, sprite, t.x, t.y, t.width, 1, SRCCOPY);
      if (dragging_ && paging_ == 2) {
        const int from = static_cast<int>(thumb_offset_ + thumb_length_);
        StretchBlt(c, 0, from, w, h - from, sprite, t.x, t.y + 1, t.width, 1, SRCCOPY);
      } else if (dragging_ && paging_ == 1) {
        StretchBlt(c, 0, 0, w, static_cast<int>(thumb_offset_), sprite, t.x, t.y + 1, t.width, 1, SRCCOPY);
      }
    }
    if (!enabled_) return;
    const auto& th = sprite_.thumb;
    // The thumb looks pressed only when it was grabbed itself; during paging it keeps the stored
    // face.
    const int state = dragging_ && paging_ == 0 ? kPressed : faces_[kTrack];
    const int fx = th.x + state * Tgui_scrollbar_res::kFacePitch;
    const int top = static_cast<int>(thumb_offset_);
    const int length = static_cast<int>(thumb_length_);
    const int bottom = top + length;
    BitBlt(c, 0, top, kThumbWidth, 6, sprite, fx, th.y, SRCCOPY);
    StretchBlt(c, 0, top + 6, kThumbWidth, length - 12, sprite, fx, th.y + 6, kThumbWidth, 1, SRCCOPY);
    BitBlt(c, 0, bottom - 6, kThumbWidth, 6, sprite, fx, th.y + th.height - 6, SRCCOPY);
    // Drawn last because the stretched middle would cover the grip. A thumb of 41 has 29 middle
    // rows, and the grip starts 14 below its top.
    BitBlt(c, 0, top + (length - 12) / 2, kThumbWidth, 10, sprite, fx, th.y + 6, SRCCOPY);
    return;
  }
  const auto& a = part == kUp ? sprite_.up : sprite_.down;
  StretchBlt(c, 0, 0, w, h, sprite, a.x + faces_[part] * Tgui_scrollbar_res::kFacePitch, a.y,
             Tgui_scrollbar_res::kFacePitch, a.height, SRCCOPY);
}

}  // namespace kv
