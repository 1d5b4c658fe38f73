// Tgui_photoview: a picture control that shows one picture file scaled to its size, in colour or
// grey. A photo of the round frame kind is cut to a circle by its window shape and shows as a
// rounded square while the pointer is over it; the form hosting it draws a matching light-grey
// anti-aliased ring on its own background (paint_frame). Entering and leaving the control send
// KVM_PHOTO_HOVER_IN / KVM_PHOTO_HOVER_OUT (wParam the control's Tag) to the notify window when
// hover notices are on. A click on a clickable control (one with the hand cursor) sends
// KVM_PHOTO_CLICKED (the control's left, its bottom) and then, on every control,
// KVM_PHOTO_CLICK_NOTICE.
//
// Ownership: a child of its host (Qt parent). User interface thread only.
#pragma once
#include <QImage>
#include <QString>
#include <QWidget>

#include <cstdint>

#include "client/platform/controls.h"
#include "client/platform/messages.h"

namespace kv {

class TkvPaintBox;

class Tgui_photoview : public QWidget, public TControlProps {
 public:
  static constexpr int32_t kRoundFrame = 1;

  Tgui_photoview(QWidget* parent, bool hand_cursor, HWND notify_window);

  // Loads the picture (colour or grey) and fits it to the control; a missing or unreadable file
  // leaves the control empty (white). An empty path does nothing.
  void load_picture(const QString& path, bool colour);
  // The file last given to load_picture.
  const QString& file() const { return file_; }
  void set_position(int left, int top) { SetBounds(left, top, width(), height()); }
  void set_frame_kind(int32_t kind);
  // A picture laid over the photo, stretched to the control (a null picture: none).
  void set_frame_picture(const QImage& frame);
  const QImage& frame_picture() const { return frame_; }
  int32_t frame_kind() const { return frame_kind_; }

  void on_click();
  void set_notify_hover(bool on) { notify_hover_ = on; }
  // Records whether the pointer is over the control; a change gives the control its new shape.
  void set_hovered(bool hovered);
  bool hovered() const { return hovered_; }
  // The pointer is over the control now (as its enter and leave events said).
  bool pointer_inside() const { return pointer_inside_; }
  // The shape for the frame kind and hover state (see corner_size).
  void update_region();
  // Round frames: the control's width while not hovered (a circle), 40 for a 128-pixel control
  // and 20 for any other while hovered; other kinds 0 (a plain rectangle).
  int corner_size() const;
  // With `on`, the photo-shape option the host last gave paint_frame decides the shape instead of
  // the pointer: a rounded square (corner as while hovered) when the option is on, a circle when
  // it is off.
  void set_follows_shape(bool on);
  bool shape_option() const { return shape_flag_; }
  // The corner diameter of the hovered ring: 41 for a 128-pixel control, else 21.
  int ring_corner() const { return width() == 128 ? 41 : 21; }
  // Draws the ring around the control on the host's background box (the host's coordinates).
  void paint_frame(TkvPaintBox* box, bool hovered, bool shape_option);
  // How many times the shape was set (for tests).
  int region_updates() const { return region_updates_; }
  const QImage& picture() const { return image_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  HWND notify_window_;
  bool hand_cursor_;
  bool notify_hover_ = false;
  bool hovered_ = false;
  bool pointer_inside_ = false;
  bool shape_flag_ = false;
  bool follows_shape_ = false;
  int32_t frame_kind_ = 0;
  int region_updates_ = 0;
  QString file_;
  QImage image_;
  QImage frame_;
};

}  // namespace kv
