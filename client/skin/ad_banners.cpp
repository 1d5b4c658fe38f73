/*
 * Runs two kinds of rotating advert display over the shared advert lists, each banner driven by
 * one form timer. The image banner keeps a list position and swaps its picture on a tick; the text
 * banner alternates between one long rest and a run of short scrolling ticks. Both hold list
 * indices instead of record pointers and look the advert up when they need it, so a missing or
 * shortened list gives no advert rather than a dead pointer. refresh starts a banner and undoes an
 * earlier close; close hides it and stops its timer.
 */
#include "client/skin/ad_banners.h"

#include <QFontMetrics>
#include <QMovie>

#include <algorithm>

#include "client/platform/controls.h"
#include "client/platform/picture_read.h"
#include "client/platform/services.h"
#include "client/platform/timer.h"
#include "client/skin/adverts.h"
#include "client/skin/kvpaintbox.h"

namespace kv {

namespace {

// Icon pixels of this magenta are left out when the icon is drawn. The value reads the same in
// red-first and blue-first order.
constexpr TColor kIconKey = 0xFF00FF;

void set_hand(QWidget* w, bool hand) {
  if (hand)
    w->setCursor(Qt::PointingHandCursor);
  else
    w->unsetCursor();
}

}  // namespace

// ---- the image banner ------------------------------------------------------------------------------

Tad_gui_imagelink::Tad_gui_imagelink(QWidget* parent, uint32_t slot) : slot_(slot) {
  image_ = new TImage(parent);
  image_->setObjectName(QStringLiteral("ad_image"));
  image_->ShowHint = true;
  image_->Width = 142;
  image_->Height = 42;
  image_->Visible = true;
  image_->OnClick = [this](TObject*) { click(); };
  image_->OnMouseEnter = [this](TObject*) { mouse_enter(); };
  image_->OnMouseLeave = [this](TObject*) { mouse_leave(); };
  timer_ = new TTimer(image_, "tmr_ad_image");
  timer_->Enabled = false;
  timer_->OnTimer = [this](TObject*) { on_timer(); };
}

Tad_gui_imagelink::~Tad_gui_imagelink() {
  // The frame handler writes to image_, so the movie goes before the picture is deleted.
  movie_.reset();
  timer_->Enabled = false;
  delete image_;  // the timer goes with it
}

const tag_img_ad_item* Tad_gui_imagelink::current() const {
  if (g_ad_imgres == nullptr || shown_ < 0 || static_cast<size_t>(shown_) >= g_ad_imgres->items().size())
    return nullptr;
  return g_ad_imgres->items()[static_cast<size_t>(shown_)].get();
}

bool Tad_gui_imagelink::refresh() {
  closed_ = false;
  if (g_ad_imgres != nullptr) {
    // With 3 adverts and a stored index of 2, this banner starts at advert 2; the 3 written back
    // becomes 0 in the list, so the next banner starts at advert 0.
    position_ = g_ad_imgres->get_next_index();
    g_ad_imgres->set_next_index(position_ + 1);
  }
  show_next();
  if (const tag_img_ad_item* item = current()) {
    timer_->Interval = item->showtime * 1000;
    timer_->Enabled = true;
    image_->Visible = true;
    image_->update();
    return true;
  }
  timer_->Enabled = false;
  image_->Visible = false;
  return false;
}

void Tad_gui_imagelink::show_next() {
  movie_.reset();
  tag_img_ad_item* item = g_ad_imgres != nullptr ? g_ad_imgres->next_for(position_) : nullptr;
  if (item == nullptr) {
    shown_ = -1;
    return;
  }
  // next_for leaves the position one past the advert it returned, after a wrap too: position 3 in
  // a list of 3 returns advert 0 and leaves 1, so shown_ becomes 0.
  shown_ = static_cast<int>(position_) - 1;
  timer_->Interval = item->showtime * 1000;
  // A GIF that fails these tests still shows as the still picture assigned below. The handler is
  // connected before start so that the first frame is not missed.
  if (item->picture_kind == kAdPictureGif && !item->picture_path.empty() &&
      picture_file_fits(QString::fromStdString(item->picture_path))) {
    movie_ = std::make_unique<QMovie>(QString::fromStdString(item->picture_path));
    QObject::connect(movie_.get(), &QMovie::frameChanged, image_, [this](int) {
      if (movie_) {
        image_->Picture.Assign(movie_->currentImage());
        image_->update();
      }
    });
    movie_->start();
  }
  if (item->picture)
    image_->Picture.Assign(*item->picture);
  else
    image_->Picture.Assign(QImage());
  image_->Hint = QString::fromStdU16String(item->hint);
  image_->update();
}

void Tad_gui_imagelink::close() {
  image_->Visible = false;
  closed_ = true;
  timer_->Enabled = false;
}

TRect Tad_gui_imagelink::get_rect() const {
  const QRect g = image_->geometry();
  return TRect(g.x(), g.y(), g.x() + g.width(), g.y() + g.height());
}

void Tad_gui_imagelink::set_bounds(int left, int top, int width, int height) {
  image_->SetBounds(left, top, width, height);
}

void Tad_gui_imagelink::on_timer() {
  if (closed_) return;
  show_next();
}

void Tad_gui_imagelink::mouse_enter() {
  if (hovering_) return;
  timer_->Enabled = false;
  hovering_ = true;
  image_->update();
  set_hand(image_, true);
  const tag_img_ad_item* item = current();
  image_->Hint = item != nullptr ? QString::fromStdU16String(item->hint) : QString();
}

void Tad_gui_imagelink::mouse_leave() {
  if (!hovering_) return;
  // A closed banner stays stopped even when the pointer leaves it after the close.
  if (!closed_) timer_->Enabled = true;
  hovering_ = false;
  image_->update();
  set_hand(image_, false);
  image_->Hint = QString();
}

void Tad_gui_imagelink::click() {
  const tag_img_ad_item* item = current();
  if (item != nullptr && !item->url.empty()) open_link(QString::fromStdU16String(item->url));
}

// ---- the text banner -------------------------------------------------------------------------------

Tad_gui_textlink::Tad_gui_textlink(QWidget* parent, uint32_t slot) : slot_(slot) {
  box_ = new TkvPaintBox(parent);
  box_->setObjectName(QStringLiteral("ad_text"));
  box_->SetTransparent(true);
  box_->ShowHint = true;
  box_->Visible = false;
  box_->setMouseTracking(true);
  box_->OnPaint = [this](TObject*) { on_paint(); };
  box_->OnClick = [this](TObject*) { click(); };
  box_->OnMouseMove = [this](TObject*, TShiftState, int x, int y) { hover_test(x, y); };
  box_->OnMouseLeave = [this](TObject*) { mouse_leave(); };
  timer_ = new TTimer(box_, "tmr_ad_text");
  timer_->Enabled = false;
  timer_->OnTimer = [this](TObject*) { on_timer(); };
  // reset touches timer_, so it can only run once the timer exists.
  reset();
}

Tad_gui_textlink::~Tad_gui_textlink() {
  timer_->Enabled = false;
  delete box_;  // the timer goes with it
}

tag_txt_ad_item* Tad_gui_textlink::item_at(int index) const {
  if (g_ad_txtres == nullptr || index < 0 || static_cast<size_t>(index) >= g_ad_txtres->items().size()) return nullptr;
  return g_ad_txtres->items()[static_cast<size_t>(index)].get();
}

int Tad_gui_textlink::count() const {
  return g_ad_txtres != nullptr ? static_cast<int>(g_ad_txtres->items().size()) : 0;
}

void Tad_gui_textlink::reset() {
  timer_->Enabled = false;
  closed_ = false;
  previous_index_ = current_index_ = -1;
  scrolling_ = hovered_ = false;
}

void Tad_gui_textlink::set_bounds(int left, int top, int width, int height) {
  box_->SetBounds(left, top, width, height);
  // During a scroll only the widths follow the new size; the vertical positions stay, so the
  // movement goes on from where it was.
  upper_.Right = upper_.Left + width;
  lower_.Right = lower_.Left + width;
  if (!scrolling_) upper_ = TRect(0, 0, width, height);
  box_->Invalidate();
}

void Tad_gui_textlink::refresh() {
  reset();
  if (g_ad_txtres != nullptr) {
    const QFontMetrics metrics(box_->font());
    for (auto& item : g_ad_txtres->items()) {
      uint32_t w = static_cast<uint32_t>(metrics.horizontalAdvance(QString::fromStdU16String(item->txt)));
      // The 3 pixels are the gap draw_item leaves between icon and text: a text of 100 pixels with
      // a 16-pixel icon gives 119. Hover tests and get_rect rely on this width, so both places
      // must change together.
      if (item->icon && item->icon_width >= 1) w += item->icon_width + 3;
      item->display_width = w;
    }
  }
  // 0xFFFFFFFF means that nothing is stored for the slot and becomes -1, so the search starts at
  // advert 0. Only refresh writes the index back; the ticks of a running banner do not move the
  // shared rotation.
  const uint32_t stored = g_ad_showindex != nullptr ? g_ad_showindex->get(slot_) : 0xFFFFFFFFu;
  current_index_ = stored == 0xFFFFFFFFu ? -1 : static_cast<int>(stored);
  pick_next();
  if (g_ad_showindex != nullptr) g_ad_showindex->set(slot_, static_cast<uint32_t>(current_index_));
  upper_ = TRect(0, 0, box_->width(), box_->height());
  if (const tag_txt_ad_item* item = current()) {
    box_->Visible = true;
    timer_->Interval = item->showtime * 1000;
    timer_->Enabled = true;
    box_->Invalidate();
  } else {
    timer_->Enabled = false;
    box_->Visible = false;
  }
}

// Searches behind the current advert first, then from the front, for one whose pid is this slot.
// With pids 5, 7, 5, slot 5 and current index 2, the first loop finds nothing and the second finds
// 0. A slot with a single advert finds the same one again. An empty list leaves the index alone,
// which is harmless because item_at refuses it.
void Tad_gui_textlink::pick_next() {
  const int n = count();
  if (n < 1) return;
  previous_index_ = current_index_;
  int found = -1;
  for (int i = std::max(current_index_ + 1, 0); i < n && found < 0; ++i)
    if (item_at(i)->pid == slot_) found = i;
  for (int i = 0; i < n && found < 0; ++i)
    if (item_at(i)->pid == slot_) found = i;
  // A slot without adverts shows nothing, whatever index was stored for it before.
  current_index_ = found;
}

void Tad_gui_textlink::close() {
  box_->Visible = false;
  closed_ = true;
  timer_->Enabled = false;
}

TRect Tad_gui_textlink::get_rect() const {
  const QRect g = box_->geometry();
  TRect r(g.x(), g.y(), g.x() + g.width(), g.y() + g.height());
  // The box may be wider than its advert: at x 10 with width 300 and an advert of 120 pixels, the
  // right edge returned is 130.
  if (const tag_txt_ad_item* item = current())
    r.Right = std::min(r.Right, r.Left + static_cast<int>(item->display_width));
  return r;
}

// A tick at rest only starts the scroll: it picks the next advert and shortens the interval. The
// ticks after it each move one step, and the one that ends the scroll sets the show time of the
// new advert. While hovered the timer keeps running, so the rotation resumes on the first tick
// after the pointer has left.
void Tad_gui_textlink::on_timer() {
  if (closed_) return;
  if (!scrolling_ && !hovered_) {
    scrolling_ = true;
    pick_next();
    timer_->Interval = kScrollStepMs;
    return;
  }
  if (!scrolling_) return;  // hovered: the rotation waits
  scroll_step();
  box_->Invalidate();
  const tag_txt_ad_item* item = current();
  timer_->Interval = scrolling_ || item == nullptr ? kScrollStepMs : item->showtime * 1000;
}

// Moves both rectangles up by 2 pixels, the lower one joined to the bottom of the upper. In a box
// 20 pixels high lower_.Top goes 18, 16 and so on to 0, so the scroll ends after 10 steps. upper_
// then takes the whole box again and from there on holds the new advert.
void Tad_gui_textlink::scroll_step() {
  const int w = box_->width(), h = box_->height();
  upper_ = TRect(upper_.Left, upper_.Top - 2, upper_.Left + w, upper_.Top - 2 + h);
  lower_ = TRect(upper_.Left, upper_.Bottom, upper_.Left + w, upper_.Bottom + h);
  if (lower_.Top > 0) return;
  scrolling_ = false;
  upper_ = TRect(0, 0, w, h);
  box_->Invalidate();
  // Hover tests are ignored during a scroll, and a resting pointer sends no move, so the pointer
  // is looked up here once the new advert stands still.
  const QPoint at = box_->mapFromGlobal(QCursor::pos());
  if (box_->rect().contains(at)) hover_test(at.x(), at.y());
}

void Tad_gui_textlink::hover_test(int x, int y) {
  const tag_txt_ad_item* item = current();
  if (item == nullptr || scrolling_) return;
  set_hover(x >= 0 && y >= 0 && x < static_cast<int>(item->display_width) && y < box_->height());
}

void Tad_gui_textlink::mouse_leave() { set_hover(false); }

// Pointer moves arrive here again and again; the early return keeps them from repainting the box
// when nothing changed.
void Tad_gui_textlink::set_hover(bool on) {
  if (hovered_ == on) return;
  hovered_ = on;
  box_->Invalidate();
  set_hand(box_, on);
  const tag_txt_ad_item* item = current();
  box_->Hint = on && item != nullptr ? QString::fromStdU16String(item->hint) : QString();
}

void Tad_gui_textlink::click() {
  const tag_txt_ad_item* item = current();
  if (item != nullptr && !item->url.empty()) open_link(QString::fromStdU16String(item->url));
}

void Tad_gui_textlink::on_paint() {
  const tag_txt_ad_item* item = current();
  if (item == nullptr) return;
  TCanvas* c = box_->Canvas();
  c->Brush->Style = bsClear;
  c->Font->Color = hovered_ ? item->htcolor : item->color;
  if (scrolling_) {
    if (count() <= 1) return;
    c->Font->Style &= ~static_cast<uint32_t>(fsUnderline);
    // current_index_ already moved on when the scroll began, so the departing advert is found
    // through previous_index_ and drawn above the arriving one.
    if (const tag_txt_ad_item* previous = item_at(previous_index_)) {
      c->Font->Color = hovered_ ? previous->htcolor : previous->color;
      draw_item(c, previous, upper_);
    }
    c->Font->Color = hovered_ ? item->htcolor : item->color;
    draw_item(c, item, lower_);
    return;
  }
  if (hovered_)
    c->Font->Style |= fsUnderline;
  else
    c->Font->Style &= ~static_cast<uint32_t>(fsUnderline);
  draw_item(c, item, upper_);
}

// The icon is centred in the height: 16 pixels in a row of 20 start 2 below the top. With the icon
// on the right the text is cut off at the icon's left edge; on the left the text starts 3 pixels
// after the icon.
void Tad_gui_textlink::draw_item(TCanvas* c, const tag_txt_ad_item* item, const TRect& r) {
  const QString text = QString::fromStdU16String(item->txt);
  TRect text_rect = r;
  if (item->icon && item->icon_width >= 1) {
    const int iw = static_cast<int>(item->icon_width), ih = static_cast<int>(item->icon_height);
    const int top = r.Top + (r.Height() - ih) / 2;
    if (item->iconinright) {
      const int left = r.Left + c->TextWidth(text) + 3;
      TransparentBlt(c, left, top, iw, ih, item->icon->dc(), 0, 0, iw, ih, kIconKey);
      text_rect.Right = std::min(text_rect.Right, left);
    } else {
      TransparentBlt(c, r.Left, top, iw, ih, item->icon->dc(), 0, 0, iw, ih, kIconKey);
      text_rect.Left = r.Left + iw + 3;
    }
  }
  c->DrawText(text, text_rect, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
}

}  // namespace kv
