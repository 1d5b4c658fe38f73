// The advert banners.
//
// Tad_gui_imagelink shows the image adverts (g_ad_imgres) in a 142 x 42 picture of a chat window,
// each for its show time; successive banners start at successive adverts. GIF adverts animate.
// While the pointer rests on the picture the rotation pauses, the picture shows the advert's
// hint and a hand cursor; a click opens the advert's address by the client's link rule.
//
// Tad_gui_textlink shows the text adverts (g_ad_txtres) of one slot, one after the other, each
// for its show time, scrolling the next one in from below in 2-pixel steps of 41 ms. Banners of
// one slot continue one rotation (g_ad_showindex). Hovering the text (not the empty part of the
// box right of it) underlines it in its hover colour, shows its hint and a hand cursor and pauses
// the rotation; a click opens its address by the client's link rule.
//
// The hand cursor is set on the banner's own widget only. Timers are form timers of the user
// interface thread. Ownership: the window that shows a banner owns it; the banner's widgets are
// children of the parent it was given. User interface thread only.
#pragma once
#include <QPoint>

#include <cstdint>
#include <memory>

#include "client/platform/canvas.h"

class QMovie;
class QWidget;

namespace kv {

class TImage;
class TTimer;
class TkvPaintBox;
struct tag_img_ad_item;
struct tag_txt_ad_item;

class Tad_gui_imagelink {
 public:
  Tad_gui_imagelink(QWidget* parent, uint32_t slot);
  virtual ~Tad_gui_imagelink();
  Tad_gui_imagelink(const Tad_gui_imagelink&) = delete;
  Tad_gui_imagelink& operator=(const Tad_gui_imagelink&) = delete;

  // Takes this banner's start position from the list and shows its advert; false (hidden) when
  // there is none.
  bool refresh();
  void close();
  TRect get_rect() const;
  void set_bounds(int left, int top, int width, int height);

  // The handlers (the picture's events call them; tests call them directly).
  void on_timer();
  void mouse_enter();
  void mouse_leave();
  void click();

  TImage* image() const { return image_; }
  TTimer* timer() const { return timer_; }
  // The advert shown (looked up in the list each time: a reload never leaves a stale record).
  const tag_img_ad_item* current() const;
  uint32_t position() const { return position_; }
  bool hovering() const { return hovering_; }
  bool closed() const { return closed_; }
  QMovie* movie() const { return movie_.get(); }

 private:
  void show_next();

  TImage* image_ = nullptr;
  TTimer* timer_ = nullptr;
  int shown_ = -1;  // list index of the advert shown
  std::unique_ptr<QMovie> movie_;
  bool closed_ = false;
  uint32_t slot_;
  uint32_t position_ = 0;
  bool hovering_ = false;
};

class Tad_gui_textlink {
 public:
  static constexpr uint32_t kScrollStepMs = 41;

  Tad_gui_textlink(QWidget* parent, uint32_t slot);
  virtual ~Tad_gui_textlink();
  Tad_gui_textlink(const Tad_gui_textlink&) = delete;
  Tad_gui_textlink& operator=(const Tad_gui_textlink&) = delete;

  void set_bounds(int left, int top, int width, int height);
  // Measures the adverts and shows the next one of this slot; the box hides when there is none.
  void refresh();
  void close();
  TRect get_rect() const;
  int count() const;

  // The handlers (the box's events call them; tests call them directly).
  void on_timer();
  void on_paint();
  void click();
  // The pointer at (x, y) of the box: hovering only over the text.
  void hover_test(int x, int y);
  void mouse_leave();

  TkvPaintBox* box() const { return box_; }
  TTimer* timer() const { return timer_; }
  // The advert shown (looked up in the list each time: a reload never leaves a stale record).
  const tag_txt_ad_item* current() const { return item_at(current_index_); }
  int current_index() const { return current_index_; }
  bool scrolling() const { return scrolling_; }
  bool hovered() const { return hovered_; }
  const TRect& upper() const { return upper_; }

 private:
  void reset();
  void pick_next();
  void scroll_step();
  void set_hover(bool on);
  void draw_item(TCanvas* c, const tag_txt_ad_item* item, const TRect& r);
  tag_txt_ad_item* item_at(int index) const;

  TkvPaintBox* box_ = nullptr;
  TTimer* timer_ = nullptr;
  bool closed_ = false;
  uint32_t slot_;
  TRect upper_, lower_;
  int previous_index_ = -1;
  int current_index_ = -1;
  bool scrolling_ = false;
  bool hovered_ = false;
};

}  // namespace kv
