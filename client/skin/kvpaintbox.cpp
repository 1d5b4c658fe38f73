/*
 * Paints buttons from strip pictures: a glyph strip with its states side by side and a background
 * with four faces stacked downwards. For a flat button, paintEvent calls DrawItem, which chooses
 * the state and stores the face in face_, and drawBMPBK then builds that face in a temporary
 * bitmap, has TButtonGlyph::draw place glyph and caption on it, and copies the result without its
 * fuchsia pixels. face_ must therefore be set before drawBMPBK runs.
 */
#include "client/skin/kvpaintbox.h"

#include <QEnterEvent>
#include <QPainter>

namespace kv {

TkvPaintBox::TkvPaintBox(QWidget* parent)
    : TPaintBox(parent), Caption([this] { return caption_; }, [this](const QString& v) { SetCaption(v); }) {}

// ---- glyph ---------------------------------------------------------------------------------

void TButtonGlyph::set_glyph(const QImage& image) {
  bitmap_.Assign(image);
  int w = bitmap_.Width(), h = bitmap_.Height();
  // The number of images is guessed from square cells: 64 x 16 gives 4, while 80 x 16 would give 5
  // and is taken as one image. When the width is no multiple of the height, the earlier count
  // stays.
  if (w > 0 && h > 0 && w % h == 0) {
    int n = w / h;
    num_ = n > 4 ? 1 : n;
  }
}

QImage TButtonGlyph::image_for(TButtonState state) const {
  if (bitmap_.Width() <= 0 || bitmap_.Height() <= 0) return {};
  const int iw = image_width();
  const int h = bitmap_.Height();
  const QImage& src = bitmap_.image();
  // The bottom-left pixel of the strip names the transparent colour for all its cells; alpha is
  // masked off so that only the colour is compared.
  const QRgb key = src.pixel(0, h - 1) & 0xFFFFFF;
  int index = 0;
  switch (state) {
    case bsDisabled:
      index = 1;
      break;
    case bsDown:
      index = 2;
      break;
    case bsExclusive:
      index = 3;
      break;
    default:
      index = 0;
      break;
  }
  auto keyed = [&](int i) {
    // Conversion to ARGB32 lets each row be read as QRgb values, and writing 0 makes a pixel fully
    // transparent.
    QImage cell = src.copy(i * iw, 0, iw, h).convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < cell.height(); ++y) {
      auto* row = reinterpret_cast<QRgb*>(cell.scanLine(y));
      for (int x = 0; x < cell.width(); ++x)
        if ((row[x] & 0xFFFFFF) == key) row[x] = 0;
    }
    return cell;
  };
  // A strip without a cell for the state falls back to the normal image, except for the disabled
  // state, which is made from it below.
  if (index < num_) return keyed(index);
  if (state != bsDisabled) return keyed(0);
  // Embossed monochrome copy of the normal image: every opaque pixel drawn in the highlight
  // colour one pixel right and down, then in the shadow colour in place.
  QImage normal = keyed(0);
  QImage out(iw, h, QImage::Format_ARGB32);
  out.fill(Qt::transparent);
  const QRgb highlight = qRgb(255, 255, 255), shadow = qRgb(128, 128, 128);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < iw; ++x)
      if (qAlpha(normal.pixel(x, y)) != 0 && x + 1 < iw && y + 1 < h) out.setPixel(x + 1, y + 1, highlight);
  // This pass runs second so that the shadow covers the highlight where the two overlap.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < iw; ++x)
      if (qAlpha(normal.pixel(x, y)) != 0) out.setPixel(x, y, shadow);
  return out;
}

// Works out positions relative to client and adds its Left and Top only when drawing. A margin or
// spacing of -1 means that it is computed from the free room.
void TButtonGlyph::draw(TCanvas* canvas, const TRect& client, const QString& caption, TButtonLayout layout, int margin,
                        int spacing, TButtonState state, bool right_to_left) const {
  if (canvas == nullptr || canvas->image() == nullptr) return;
  if (right_to_left) {
    if (layout == blGlyphLeft)
      layout = blGlyphRight;
    else if (layout == blGlyphRight)
      layout = blGlyphLeft;
  }
  const int cw = client.Width(), ch = client.Height();
  int gw = image_width(), gh = gw > 0 ? bitmap_.Height() : 0;
  TRect text_rect(0, 0, cw, 0);
  int tw = 0, th = 0;
  if (!caption.isEmpty()) {
    // DT_CALCRECT only measures the caption into text_rect; nothing is drawn yet.
    canvas->DrawText(caption, text_rect, DT_CALCRECT | DT_SINGLELINE);
    tw = text_rect.Width();
    th = text_rect.Height();
  }
  const bool horizontal = layout == blGlyphLeft || layout == blGlyphRight;
  int gx = 0, gy = 0, tx = 0, ty = 0;
  if (horizontal) {
    gy = (ch - gh + 1) / 2;
    ty = (ch - th + 1) / 2;
  } else {
    gx = (cw - gw + 1) / 2;
    tx = (cw - tw + 1) / 2;
  }
  // With only a glyph or only a caption there is no gap to keep. This also turns a spacing of -1
  // into 0, so a lone item is centred below instead of being placed at a third.
  if (caption.isEmpty() || gw == 0) spacing = 0;
  const int space = horizontal ? cw : ch;
  const int gsize = horizontal ? gw : gh;
  const int tsize = horizontal ? tw : th;
  // With 100 pixels of room, a glyph of 16 and a text of 40, both values at -1 give 44 / 3 = 14
  // for each. A fixed spacing of 4 gives a margin of (100 - 16 - 4 - 40 + 1) / 2 = 20, and a fixed
  // margin of 10 gives a spacing of 34 / 2 = 17.
  if (margin == -1) {
    if (spacing == -1) {
      margin = (space - gsize - tsize) / 3;
      spacing = margin;
    } else {
      margin = (space - gsize - spacing - tsize + 1) / 2;
    }
  } else if (spacing == -1) {
    spacing = (space - margin - gsize - tsize) / 2;
  }
  switch (layout) {
    case blGlyphLeft:
      gx = margin;
      tx = gx + gw + spacing;
      break;
    // For right and bottom the margin counts from the far edge, and the text is placed back from
    // the glyph.
    case blGlyphRight:
      gx = cw - margin - gw;
      tx = gx - spacing - tw;
      break;
    case blGlyphTop:
      gy = margin;
      ty = gy + gh + spacing;
      break;
    case blGlyphBottom:
      gy = ch - margin - gh;
      ty = gy - spacing - th;
      break;
  }
  if (gw > 0) {
    // The painter ends with this block, before the caption is drawn into the same image.
    QPainter p(canvas->image());
    p.drawImage(client.Left + gx, client.Top + gy, image_for(state));
  }
  if (!caption.isEmpty()) {
    TRect r(client.Left + tx, client.Top + ty, client.Left + tx + tw, client.Top + ty + th);
    // The caller's brush style and font colour are changed for the caption and put back
    // afterwards.
    TBrushStyle old_brush = canvas->Brush->Style;
    TColor old_color = canvas->Font->Color;
    canvas->Brush->Style = bsClear;
    const uint32_t fmt = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
    // A disabled caption looks engraved: white one pixel right and down, then grey over it.
    if (state == bsDisabled) {
      TRect lit(r.Left + 1, r.Top + 1, r.Right + 1, r.Bottom + 1);
      canvas->Font->Color = clWhite;
      canvas->DrawText(caption, lit, fmt);
      canvas->Font->Color = clGray;
      canvas->DrawText(caption, r, fmt);
    } else {
      canvas->DrawText(caption, r, fmt);
    }
    canvas->Font->Color = old_color;
    canvas->Brush->Style = old_brush;
  }
}

// ---- flat button ---------------------------------------------------------------------------

TkvFlatButton::TkvFlatButton(QWidget* parent) : TButton(parent) { setAttribute(Qt::WA_Hover, true); }

void TkvFlatButton::SetBKBmp(const TBitmap& bitmap) {
  bk_bmp_.Assign(bitmap.image());
  update();
}

void TkvFlatButton::SetGlyph(const TBitmap& bitmap) {
  glyph_.set_glyph(bitmap.image());
  update();
}

void TkvFlatButton::SetNumGlyphs(int value) {
  if (value < 0) value = 1;
  if (value > 4) value = 4;
  if (value == glyph_.num_glyphs()) return;
  glyph_.set_num_glyphs(value);
  update();
}

void TkvFlatButton::CMMouseEnter() {
  if (!mouse_inside_ && isEnabled()) {
    mouse_inside_ = true;
    update();
  }
}

void TkvFlatButton::CMMouseLeave() {
  if (mouse_inside_ && isEnabled()) {
    mouse_inside_ = false;
    update();
  }
}

LRESULT TkvFlatButton::Dispatch(UINT msg) {
  // Answering 1 reports the background as already erased, so the message is not passed on.
  if (msg == WM_ERASEBKGND) return 1;
  return Perform(msg);
}

void TkvFlatButton::enterEvent(QEnterEvent* e) {
  CMMouseEnter();
  TButton::enterEvent(e);
}

void TkvFlatButton::leaveEvent(QEvent* e) {
  CMMouseLeave();
  TButton::leaveEvent(e);
}

bool TkvFlatButton::event(QEvent* e) {
  // A disabled widget still hears the pointer come and go.
  if (!isEnabled()) {
    if (e->type() == QEvent::Enter) CMMouseEnter();
    if (e->type() == QEvent::Leave) CMMouseLeave();
  }
  return TButton::event(e);
}

QImage TkvFlatButton::DrawItem(bool selected, bool focused) {
  // A QImage with a zero side is null and could not be painted on, hence at least one pixel each
  // way.
  QImage out(std::max(1, width()), std::max(1, height()), QImage::Format_ARGB32);
  out.fill(Qt::transparent);
  TCanvas draw_canvas(&out);
  // The rows of the background are 0 for normal, 1 for hover or focus, 2 for pressed and 3 for
  // disabled. Focus only replaces row 0, so it never hides the pressed or disabled face.
  TButtonState state;
  if (!isEnabled()) {
    state = bsDisabled;
    face_ = 3;
  } else if (selected) {
    state = bsDown;
    face_ = 2;
  } else {
    state = bsUp;
    face_ = 0;
  }
  if (!selected && mouse_inside_) {
    face_ = 1;
  } else if (face_ == 0 && focused && hasFocus()) {
    face_ = 1;
  }
  drawBMPBK(&draw_canvas, state);
  return out;
}

void TkvFlatButton::drawBMPBK(TCanvas* target, TButtonState state) {
  const int w = width(), h = height();
  TBitmap temp(w, h);
  bk_width_ = bk_bmp_.Width();
  face_height_ = bk_bmp_.Height() / 4;
  // The outer thirds keep their width and only the middle is stretched across. A 30 x 80
  // background has faces 20 high and t = 10; on a button 100 wide the caps take columns 0-9 and
  // 90-99, the middle is widened from 10 to 80, and face 2 is read from row 40.
  const int t = bk_width_ / 3;
  const int sy = face_ * face_height_;
  TBitmap& bk = bk_bmp_;
  // A button taller or lower than one face stretches the face: rows of the next face never show.
  const int fh = face_height_ > 0 ? face_height_ : h;
  if (h == fh) {
    BitBlt(temp.dc(), 0, 0, t, h, bk.dc(), 0, sy, SRCCOPY);
    BitBlt(temp.dc(), w - t, 0, t, h, bk.dc(), 2 * t, sy, SRCCOPY);
  } else {
    StretchBlt(temp.dc(), 0, 0, t, h, bk.dc(), 0, sy, t, fh, SRCCOPY);
    StretchBlt(temp.dc(), w - t, 0, t, h, bk.dc(), 2 * t, sy, t, fh, SRCCOPY);
  }
  StretchBlt(temp.dc(), t, 0, w - 2 * t, h, bk.dc(), t, sy, t, fh, SRCCOPY);
  TRect client(0, 0, w, h);
  // Glyph and caption move one pixel right and down while the button is pressed.
  if (face_ == 2) client = TRect(1, 1, w + 1, h + 1);
  TFont f;
  QFont qf = font();
  f.Name = qf.family();
  // QFont reports -1 for the pixel size when the font was set in points, so the size is taken from
  // whichever unit is in use; pixels go in as a negative Height.
  f.Height = qf.pixelSize() > 0 ? -qf.pixelSize() : 0;
  f.Size = qf.pixelSize() > 0 ? 0 : qf.pointSize();
  f.Style = qf.bold() ? static_cast<uint32_t>(fsBold) : 0u;
  f.Color = clBlack;
  *temp.Canvas()->Font = f;
  glyph_.draw(temp.Canvas(), client, text(), Layout, Margin, Spacing, state, layoutDirection() == Qt::RightToLeft);
  target->Brush->Style = bsClear;
  // Fuchsia pixels are skipped, leaving the transparent fill of DrawItem there. The same colour in
  // a glyph would disappear as well.
  TransparentBlt(target, 0, 0, w, h, temp.dc(), 0, 0, w, h, clFuchsia);
}

void TkvFlatButton::paintEvent(QPaintEvent* e) {
  ++paint_count_;
  // Without a background picture there are no faces to cut, so the base button paints itself.
  if (bk_bmp_.Width() == 0 || bk_bmp_.Height() == 0) {
    TButton::paintEvent(e);
    return;
  }
  QImage face_image = DrawItem(isDown(), hasFocus());
  QPainter p(this);
  p.drawImage(0, 0, face_image);
}

}  // namespace kv
