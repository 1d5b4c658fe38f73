/*
 * Fits a picture to the control once, at load, and paints it through a shape that depends on frame
 * kind, hover state and the host's shape option. corner_size is the one place that decides the
 * shape: update_region applies it to the widget and paintEvent smooths the picture to it. The host
 * passes hover state and option in through paint_frame, which updates the shape before drawing the
 * matching ring on the host's box.
 */
#include "client/skin/photoview.h"

#include <QMouseEvent>
#include <QPainter>

#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/message_numbers.h"
#include "client/platform/picture_read.h"
#include "client/skin/kvpaintbox.h"

namespace kv {

Tgui_photoview::Tgui_photoview(QWidget* parent, bool hand_cursor, HWND notify_window)
    : QWidget(parent), TControlProps(this), notify_window_(notify_window), hand_cursor_(hand_cursor) {
  resize(64, 64);
  hide();
  setAttribute(Qt::WA_Hover, true);
}

// The crop is computed from the control's size at this moment, so the size should be set before
// loading. The old picture is dropped even when the new file cannot be read.
void Tgui_photoview::load_picture(const QString& path, bool colour) {
  if (path.isEmpty()) return;
  file_ = path;
  // A photo that does not decode within the bound shows nothing of itself (the white ground).
  const QImage loaded = read_picture_file(path);
  image_ = QImage();
  if (!loaded.isNull()) {
    // The picture covers the control: scaled to fill it and cut to its middle, never stretched.
    const QSize target = size() * devicePixelRatioF();
    const QImage cover = loaded.scaled(target, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    // At ratio 1, a 200 x 100 picture for a 64 x 64 control is scaled to 128 x 64 and cut from x =
    // 32.
    image_ = cover
                 .copy((cover.width() - target.width()) / 2, (cover.height() - target.height()) / 2, target.width(),
                       target.height())
                 .convertToFormat(QImage::Format_RGB32);
    image_.setDevicePixelRatio(devicePixelRatioF());
    // The loop writes pixels as QRgb, which relies on the RGB32 conversion above. Fractions are
    // dropped: pure red gives 76.5, stored as 76.
    if (!colour) {
      for (int y = 0; y < image_.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image_.scanLine(y));
        for (int x = 0; x < image_.width(); ++x) {
          const int g = static_cast<int>(0.3 * qRed(line[x]) + 0.59 * qGreen(line[x]) + 0.11 * qBlue(line[x]));
          line[x] = qRgb(g, g, g);
        }
      }
    }
  }
  update_region();
  update();
}

void Tgui_photoview::set_frame_kind(int32_t kind) {
  frame_kind_ = kind;
  update_region();
}

void Tgui_photoview::on_click() { SendMessage(notify_window_, KVM_PHOTO_CLICK_NOTICE, 0, 0); }

void Tgui_photoview::set_hovered(bool hovered) {
  if (hovered == hovered_) return;
  hovered_ = hovered;
  update_region();
}

void Tgui_photoview::set_follows_shape(bool on) {
  if (follows_shape_ == on) return;
  follows_shape_ = on;
  update_region();
}

int Tgui_photoview::corner_size() const {
  if (frame_kind_ != kRoundFrame) return 0;
  // When following the option, shape_flag_ takes the place of hovered_, so pointer movement no
  // longer alters the corner.
  if (!(follows_shape_ ? shape_flag_ : hovered_)) return width();
  return width() == 128 ? 40 : 20;
}

void Tgui_photoview::update_region() {
  ++region_updates_;
  set_widget_round_region(this, corner_size());
}

void Tgui_photoview::paint_frame(TkvPaintBox* box, bool hovered, bool shape_option) {
  const bool reshape = follows_shape_ && shape_flag_ != shape_option;
  // Stored before update_region runs, because corner_size reads it.
  shape_flag_ = shape_option;
  if (reshape) update_region();
  set_hovered(hovered);
  // From here the parameter only selects the ring's form; the real hover state has already been
  // recorded.
  if (follows_shape_) hovered = shape_option;
  if (frame_kind_ != kRoundFrame || box == nullptr || box->Canvas()->image() == nullptr ||
      box->Canvas()->image()->isNull())
    return;
  QPainter p(box->Canvas()->image());
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(QPen(QColor(240, 240, 240, 255), 4));
  p.setBrush(Qt::NoBrush);
  // Mapping both widgets to their window gives the offset whatever their parents: a photo at (30,
  // 20) and a box at (10, 0) put the ring at (20, 20).
  const QPoint at = mapTo(window(), QPoint(0, 0)) - box->mapTo(window(), QPoint(0, 0));
  const QRectF r(at.x(), at.y(), width() - 2, height() - 2);
  if (hovered) {
    const double d = ring_corner();
    p.drawRoundedRect(r.toRect(), d / 2, d / 2);
  } else {
    p.drawEllipse(r);
  }
}

void Tgui_photoview::set_frame_picture(const QImage& frame) {
  frame_ = frame;
  update();
}

void Tgui_photoview::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int corner = corner_size();
  if (corner <= 0) {
    p.fillRect(rect(), Qt::white);
    if (!image_.isNull()) p.drawImage(rect(), image_);
    if (!image_.isNull() && !frame_.isNull()) p.drawImage(rect(), frame_);
    return;
  }
  // The window shape cuts in whole logical pixels; the picture's own edge is smoothed at the
  // screen's resolution half a pixel inside it, over the host's background and ring.
  const qreal ratio = devicePixelRatioF() > 0 ? devicePixelRatioF() : 1.0;
  QImage shaped(size() * ratio, QImage::Format_ARGB32_Premultiplied);
  shaped.setDevicePixelRatio(ratio);
  shaped.fill(Qt::transparent);
  {
    QPainter s(&shaped);
    s.setRenderHint(QPainter::Antialiasing, true);
    s.setPen(Qt::NoPen);
    s.setBrush(Qt::white);
    const QRectF inside = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // For a 64-pixel circle the radius is 31.5, exactly half of the 63-pixel inset rectangle.
    const qreal r = (corner - 1) / 2.0;
    s.drawRoundedRect(inside, r, r);
    if (!image_.isNull()) {
      // SourceAtop keeps the alpha of the white shape already drawn, so the picture and the
      // overlay take on its smoothed edge.
      s.setCompositionMode(QPainter::CompositionMode_SourceAtop);
      s.drawImage(QRectF(rect()), image_);
      if (!frame_.isNull()) s.drawImage(QRectF(rect()), frame_);
    }
  }
  p.drawImage(0, 0, shaped);
}

void Tgui_photoview::enterEvent(QEnterEvent* e) {
  QWidget::enterEvent(e);
  // Only the pointer flag changes here; hovered_, which shapes the control, changes through
  // set_hovered.
  pointer_inside_ = true;
  if (hand_cursor_) setCursor(Qt::PointingHandCursor);
  if (notify_hover_) KVM_PHOTO_HOVER_IN.send(notify_window_, Tag);
}

void Tgui_photoview::leaveEvent(QEvent* e) {
  QWidget::leaveEvent(e);
  pointer_inside_ = false;
  unsetCursor();
  if (notify_hover_) KVM_PHOTO_HOVER_OUT.send(notify_window_, Tag);
}

void Tgui_photoview::mouseReleaseEvent(QMouseEvent* e) {
  QWidget::mouseReleaseEvent(e);
  // Releasing the button outside the control cancels the click.
  if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
  // A clickable control's picture tells its owner where the control ends, for a menu below it.
  if (hand_cursor_) SendMessage(notify_window_, KVM_PHOTO_CLICKED, static_cast<WPARAM>(x()), y() + height());
  on_click();
}

void Tgui_photoview::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // An unhovered round frame uses the width as its corner, so a new size needs a new region.
  update_region();
}

}  // namespace kv
