// TkvPaintBox: a paint box with a caption string that it only stores; whoever handles OnPaint
// draws (the skinned form's background and title buttons, the client's paint-box buttons).
//
// TkvFlatButton: a push button drawn from a skin bitmap of four faces stacked vertically (normal,
// hot, pressed, disabled), each cut into left cap, stretched middle and right cap, with magenta as
// the transparent colour; the glyph and the caption are laid out on top by the bitmap-button
// rules. With an empty background bitmap it is an ordinary push button.
//
// Ownership: children of their form (Qt parent). User interface thread only.
#pragma once
#include <QImage>
#include <QString>

#include <cstdint>

#include "client/platform/controls.h"

namespace kv {

class TkvPaintBox : public TPaintBox {
 public:
  explicit TkvPaintBox(QWidget* parent);
  void SetCaption(const QString& text) { caption_ = text; }
  TProperty<QString> Caption;

 private:
  QString caption_;
};

enum TButtonLayout { blGlyphLeft, blGlyphRight, blGlyphTop, blGlyphBottom };
enum TButtonState { bsUp, bsDisabled, bsDown, bsExclusive };

// The glyph holder of a bitmap button: NumGlyphs images side by side (normal, disabled, pressed,
// latched); the transparent colour is the bitmap's bottom-left pixel.
class TButtonGlyph {
 public:
  void set_glyph(const QImage& image);
  const TBitmap& glyph() const { return bitmap_; }
  TBitmap& glyph() { return bitmap_; }
  int num_glyphs() const { return num_; }
  // 0 is ignored; values are expected in 1..4.
  void set_num_glyphs(int n) {
    if (n > 0) num_ = n;
  }
  int image_width() const { return bitmap_.Width() > 0 ? bitmap_.Width() / num_ : 0; }
  // The image for a state (a disabled image the bitmap lacks is embossed from the normal one),
  // ARGB with the transparent colour cleared.
  QImage image_for(TButtonState state) const;
  // Lays out and draws glyph and caption into `canvas` within `client`.
  void draw(TCanvas* canvas, const TRect& client, const QString& caption, TButtonLayout layout, int margin, int spacing,
            TButtonState state, bool right_to_left) const;

 private:
  TBitmap bitmap_;
  int num_ = 1;
};

class TkvFlatButton : public TButton {
 public:
  explicit TkvFlatButton(QWidget* parent);

  // Background bitmap: copied in; repaints.
  void SetBKBmp(const TBitmap& bitmap);
  const TBitmap& BKBmp() const { return bk_bmp_; }
  void SetGlyph(const TBitmap& bitmap);
  const TBitmap& GetGlyph() const { return glyph_.glyph(); }
  int GetNumGlyphs() const { return glyph_.num_glyphs(); }
  void SetNumGlyphs(int value);

  TButtonLayout Layout = blGlyphLeft;
  int Margin = -1;
  int Spacing = 4;
  int ModalResult = 0;

  // The mouse-enter and mouse-leave notifications (called by the widget's enter and leave events).
  void CMMouseEnter();
  void CMMouseLeave();
  // WM_ERASEBKGND is answered 1 without erasing; other messages go to the button.
  LRESULT Dispatch(UINT msg);

  // Draws the button as a draw request with the given item state would: an ARGB image of the
  // button's size, transparent where the skin is magenta. Only with a non-empty background.
  QImage DrawItem(bool selected, bool focused);
  bool mouse_inside() const { return mouse_inside_; }
  int face() const { return face_; }
  int face_height() const { return face_height_; }
  int paint_count() const { return paint_count_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  bool event(QEvent* e) override;

 private:
  void drawBMPBK(TCanvas* target, TButtonState state);

  TBitmap bk_bmp_;
  bool mouse_inside_ = false;
  int32_t bk_width_ = 0;
  int32_t face_height_ = 0;
  int32_t face_ = 0;
  TButtonGlyph glyph_;
  int paint_count_ = 0;
};

}  // namespace kv
