/*
 * Draws onto a QImage held by pointer: filled shapes, wide lines and text go through a short-lived
 * QPainter, while thin lines, single pixels, flood fills and keyed copies write the pixels
 * directly. The pen, brush and font are read at the moment of a call, so they are set before it.
 * MoveTo, LineTo and TextOut share the pen position. Block transfers copy the source block into an
 * image of its own before they touch the target; Draw and StretchDraw choose between the plain and
 * the keyed transfer by the bitmap's Transparent flag. A TBitmap replaces the contents of its
 * image in place, so its canvas keeps a good pointer.
 */
#include "client/platform/canvas.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "client/platform/picture_read.h"

namespace kv {
namespace {

// TColor has red in the low byte and QRgb has blue there, so the channels are taken apart and
// repacked: clRed, 0x0000FF, becomes 0xFFFF0000. qRgb also sets the alpha byte to 255.
QRgb to_rgb(TColor c) { return qRgb(GetRValue(c), GetGValue(c), GetBValue(c)); }
TColor from_rgb(QRgb p) { return RGB(qRed(p), qGreen(p), qBlue(p)); }

bool usable(const QImage* img) { return img != nullptr && !img->isNull(); }

// A canvas works in the logical coordinates of its image; an image with a device pixel ratio
// above 1 (a paint box on a scaled screen) has more device pixels than logical ones.
qreal ratio_of(const QImage& img) { return img.devicePixelRatio() > 0 ? img.devicePixelRatio() : 1.0; }
// Rounds down rather than toward zero, so coordinates left of or above the image keep even steps:
// at ratio 1.5, -1 maps to -2.
int to_device(int v, qreal ratio) { return static_cast<int>(std::floor(v * ratio)); }
// Rounds down: 101 device pixels at ratio 2 count as 50 logical ones, so a logical pixel that
// passes this rectangle lies wholly inside the image.
QRect logical_rect(const QImage& img) {
  const qreal r = ratio_of(img);
  return QRect(0, 0, static_cast<int>(img.width() / r), static_cast<int>(img.height() / r));
}
// The device pixels of the logical pixel (x, y).
QRect device_block(int x, int y, qreal ratio) {
  // The size is the distance to the next pixel's start, so neighbours meet without gap or overlap.
  // At ratio 1.5, pixel 0 covers device column 0 and pixel 1 covers columns 1 and 2. The minimum
  // of 1 matters for ratios below 1.
  const int l = to_device(x, ratio), t = to_device(y, ratio);
  return QRect(l, t, std::max(1, to_device(x + 1, ratio) - l), std::max(1, to_device(y + 1, ratio) - t));
}
// Callers test the point against logical_rect first; the branch for ratio 1 writes without a
// bounds check of its own.
void set_logical_pixel(QImage& img, int x, int y, QRgb c) {
  const qreal r = ratio_of(img);
  if (r == 1.0) {
    img.setPixel(x, y, c);
    return;
  }
  const QRect b = device_block(x, y, r).intersected(img.rect());
  for (int py = b.top(); py <= b.bottom(); ++py)
    for (int px = b.left(); px <= b.right(); ++px) img.setPixel(px, py, c);
}

// Source overwrites the target, alpha included, instead of blending; the three raster modes
// combine the bits of both. An unknown code is reported through ok, as the returned mode alone
// could not tell it from SRCCOPY.
QPainter::CompositionMode mode_of(uint32_t rop, bool* ok) {
  *ok = true;
  switch (rop) {
    case SRCCOPY: return QPainter::CompositionMode_Source;
    case SRCAND: return QPainter::RasterOp_SourceAndDestination;
    case SRCPAINT: return QPainter::RasterOp_SourceOrDestination;
    case SRCINVERT: return QPainter::RasterOp_SourceXorDestination;
    default: *ok = false; return QPainter::CompositionMode_Source;
  }
}

// The part of the source image inside the logical block (sx, sy, sw, sh), at the source's device
// resolution; pixels outside the image read as black.
QImage source_block(const QImage& src, int sx, int sy, int sw, int sh) {
  const qreal r = ratio_of(src);
  // At least one pixel each way: a QImage without area is null, and no painter can open on it.
  QImage block(std::max(1, to_device(sw, r)), std::max(1, to_device(sh, r)), QImage::Format_RGB32);
  // Set before the painter opens, so that the painter counts in logical units as the caller does.
  block.setDevicePixelRatio(r);
  block.fill(Qt::black);
  QPainter p(&block);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  // The whole source is drawn shifted, which brings (sx, sy) to the block's origin; the painter
  // clips the rest. With sx = -3 the first three logical columns stay black.
  p.drawImage(QPoint(-sx, -sy), src);
  return block;
}

}  // namespace

QColor to_qcolor(TColor c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }
TColor from_qcolor(const QColor& c) { return RGB(c.red(), c.green(), c.blue()); }

QFont TFont::to_qfont() const {
  // Starting from the application font lets fields left at their defaults keep its family and
  // size.
  QFont f = QGuiApplication::font();
  if (!Name.isEmpty()) f.setFamily(Name);
  // Height wins over Size and its sign makes no difference here: -12 and 12 both give 12 pixels.
  // Size counts only when Height is 0, and with neither the application's size stays.
  if (Height < 0)
    f.setPixelSize(-Height);
  else if (Height > 0)
    f.setPixelSize(Height);
  else if (Size > 0)
    f.setPointSize(Size);
  // The four attributes are set both ways, so a bold application font turns regular when fsBold is
  // absent.
  f.setBold((Style & fsBold) != 0);
  f.setItalic((Style & fsItalic) != 0);
  f.setUnderline((Style & fsUnderline) != 0);
  f.setStrikeOut((Style & fsStrikeOut) != 0);
  return f;
}

// The public pointers aim at this object's own members, so a member-wise copy would still change
// the old canvas; that is why copying is deleted. The target is not owned and may be null.
TCanvas::TCanvas(QImage* target) : Pen(&pen_), Brush(&brush_), Font(&font_), image_(target) {}

void TCanvas::MoveTo(int x, int y) {
  pen_x_ = x;
  pen_y_ = y;
}

void TCanvas::LineTo(int x, int y) {
  if (usable(image_) && pen_.Style != psClear) {
    if (pen_.Width <= 1) {
      // One-pixel line from the pen position, leaving out its end point.
      int x0 = pen_x_, y0 = pen_y_;
      // Bresenham's line with dy held negative, so one error term serves all eight directions.
      // From (0,0) to (3,1): dx = 3, dy = -1 and err = 2, and the loop sets (0,0), (1,0) and
      // (2,1), then stops on reaching (3,1).
      int dx = std::abs(x - x0), dy = -std::abs(y - y0);
      int stepx = x0 < x ? 1 : -1, stepy = y0 < y ? 1 : -1;
      int err = dx + dy;
      QRgb c = to_rgb(pen_.Color);
      const QRect area = logical_rect(*image_);
      while (!(x0 == x && y0 == y)) {
        // Tested per pixel because a line may start outside the image, cross it and leave again.
        if (area.contains(x0, y0)) set_logical_pixel(*image_, x0, y0, c);
        int e2 = 2 * err;
        if (e2 >= dy) {
          err += dy;
          x0 += stepx;
        }
        if (e2 <= dx) {
          err += dx;
          y0 += stepy;
        }
      }
    } else {
      QPainter p(image_);
      p.setPen(QPen(to_qcolor(pen_.Color), pen_.Width));
      p.drawLine(pen_x_, pen_y_, x, y);
    }
  }
  // The pen moves even when nothing was drawn, so a chain of LineTo calls keeps its shape with a
  // clear pen or without an image.
  MoveTo(x, y);
}

void TCanvas::Rectangle(int left, int top, int right, int bottom) {
  if (!usable(image_) || right <= left || bottom <= top) return;
  QPainter p(image_);
  // The fill covers the full block first and the outline goes over its edge; the other order would
  // hide the outline.
  if (brush_.Style == bsSolid) p.fillRect(QRect(left, top, right - left, bottom - top), to_qcolor(brush_.Color));
  if (pen_.Style != psClear) {
    p.setPen(QPen(to_qcolor(pen_.Color), pen_.Width));
    p.setBrush(Qt::NoBrush);
    // A one-pixel pen in drawRect covers one pixel more than the given width and height, hence the
    // -1: Rectangle(0, 0, 10, 10) puts its edges on columns 0 and 9.
    p.drawRect(QRect(left, top, right - left - 1, bottom - top - 1));
  }
}

// Takes the brush colour whatever the brush style, unlike the shapes that also have an outline.
void TCanvas::FillRect(const TRect& r) {
  if (!usable(image_) || r.Width() <= 0 || r.Height() <= 0) return;
  QPainter p(image_);
  p.fillRect(QRect(r.Left, r.Top, r.Width(), r.Height()), to_qcolor(brush_.Color));
}

void TCanvas::FrameRect(const TRect& r) {
  if (!usable(image_) || r.Width() <= 0 || r.Height() <= 0) return;
  QPainter p(image_);
  p.setPen(QPen(to_qcolor(brush_.Color), 1));
  p.drawRect(QRect(r.Left, r.Top, r.Width() - 1, r.Height() - 1));
}

void TCanvas::Ellipse(int left, int top, int right, int bottom) {
  if (!usable(image_) || right <= left || bottom <= top) return;
  QPainter p(image_);
  // NoPen has to be set explicitly, because a new painter starts with a thin black pen.
  p.setPen(pen_.Style == psClear ? QPen(Qt::NoPen) : QPen(to_qcolor(pen_.Color), pen_.Width));
  p.setBrush(brush_.Style == bsSolid ? QBrush(to_qcolor(brush_.Color)) : QBrush(Qt::NoBrush));
  p.drawEllipse(QRect(left, top, right - left - 1, bottom - top - 1));
}

void TCanvas::RoundRect(int left, int top, int right, int bottom, int corner_w, int corner_h) {
  if (!usable(image_) || right <= left || bottom <= top) return;
  QPainter p(image_);
  p.setPen(pen_.Style == psClear ? QPen(Qt::NoPen) : QPen(to_qcolor(pen_.Color), pen_.Width));
  p.setBrush(brush_.Style == bsSolid ? QBrush(to_qcolor(brush_.Color)) : QBrush(Qt::NoBrush));
  // The corner sizes are the full width and height of the corner ellipse while Qt takes radii, so
  // they are halved; dividing by 2.0 keeps the half of an odd size, 5 giving 2.5.
  p.drawRoundedRect(QRect(left, top, right - left - 1, bottom - top - 1), corner_w / 2.0,
                    corner_h / 2.0);
}

void TCanvas::FloodFill(int x, int y, TColor color, TFillStyle style) {
  if (!usable(image_) || !logical_rect(*image_).contains(x, y)) return;
  // The fill below reads rows as 32-bit QRgb values, so an image of another depth is converted in
  // place first.
  if (image_->depth() != 32) *image_ = image_->convertToFormat(QImage::Format_RGB32);
  // The fill runs on device pixels from the seed's first device pixel.
  x = to_device(x, ratio_of(*image_));
  y = to_device(y, ratio_of(*image_));
  // The top byte carries no colour in RGB32, so it is masked off on both sides of each comparison.
  const QRgb fill = to_rgb(brush_.Color) & 0xFFFFFF;
  const QRgb key = to_rgb(color) & 0xFFFFFF;
  auto qualifies = [&](QRgb px) {
    px &= 0xFFFFFF;
    // With fsBorder, pixels already in the fill colour must not qualify either; otherwise finished
    // runs would be seeded again without end. With fsSurface a filled pixel stops matching the
    // key, which the early return on equal colours relies on.
    return style == fsSurface ? px == key : (px != key && px != fill);
  };
  if (style == fsSurface && key == fill) return;  // nothing would change
  const int w = image_->width(), h = image_->height();
  auto row = [&](int ry) { return reinterpret_cast<QRgb*>(image_->scanLine(ry)); };
  if (!qualifies(row(y)[x])) return;
  // Scan-line fill: each seed grows into the whole run of its row, then the rows above and below
  // get one seed per run of qualifying pixels under that span.
  std::vector<QPoint> seeds;
  seeds.push_back(QPoint(x, y));
  while (!seeds.empty()) {
    const QPoint seed = seeds.back();
    seeds.pop_back();
    QRgb* line = row(seed.y());
    // An earlier run may have filled this pixel after its seed was pushed.
    if (!qualifies(line[seed.x()])) continue;
    int left = seed.x(), right = seed.x();
    while (left > 0 && qualifies(line[left - 1])) --left;
    while (right + 1 < w && qualifies(line[right + 1])) ++right;
    for (int i = left; i <= right; ++i) line[i] = fill | 0xFF000000u;
    for (int ny : {seed.y() - 1, seed.y() + 1}) {
      if (ny < 0 || ny >= h) continue;
      const QRgb* next = row(ny);
      // in_run limits the seeds to the first pixel of each run. Below a span of columns 2 to 8,
      // qualifying pixels at 2, 3 and 6 give seeds at 2 and 6; each later widens to its full run,
      // also beyond the span.
      bool in_run = false;
      for (int i = left; i <= right; ++i) {
        const bool q = qualifies(next[i]);
        if (q && !in_run) seeds.push_back(QPoint(i, ny));
        in_run = q;
      }
    }
  }
}

void TCanvas::TextOut(int x, int y, const QString& text) {
  if (!usable(image_)) return;
  QPainter p(image_);
  QFont f = font_.to_qfont();
  p.setFont(f);
  QFontMetrics fm(f);
  QRect box(x, y, fm.horizontalAdvance(text), fm.height());
  // The background covers only the text's own box, and a clear brush leaves the picture visible
  // behind the letters.
  if (brush_.Style == bsSolid) p.fillRect(box, to_qcolor(brush_.Color));
  p.setPen(to_qcolor(font_.Color));
  p.drawText(box, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
  // Leaves the pen at the right end of the text; its row does not change.
  pen_x_ = x + box.width();
}

int TCanvas::TextWidth(const QString& text) {
  return QFontMetrics(font_.to_qfont()).horizontalAdvance(text);
}

// The height is the font's line height and is the same for any text, line breaks included.
int TCanvas::TextHeight(const QString& text) {
  (void)text;
  return QFontMetrics(font_.to_qfont()).height();
}

int TCanvas::DrawText(const QString& text, TRect& rect, uint32_t format) {
  QFont f = font_.to_qfont();
  QFontMetrics fm(f);
  const bool single = (format & DT_SINGLELINE) != 0;
  // DT_SINGLELINE overrides DT_WORDBREAK.
  const bool wrap = !single && (format & DT_WORDBREAK) != 0;
  QString shown = text;
  if (!(format & DT_NOPREFIX)) {
    // "&x" underlines x and "&&" is one ampersand: the ampersands themselves are not drawn.
    shown.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    // Doubled ampersands are parked as \x01 so that removing the single ones spares them: "A&&B
    // &C" ends as "A&B C".
    shown.remove(QLatin1Char('&'));
    shown.replace(QLatin1Char('\x01'), QLatin1Char('&'));
  }
  // Comes before the image check, so text can be measured on a canvas without an image. Left and
  // Top stay; only Right and Bottom change.
  if (format & DT_CALCRECT) {
    if (wrap) {
      QRect b = fm.boundingRect(QRect(rect.Left, rect.Top, std::max(1, rect.Width()), 100000),
                                Qt::TextWordWrap, shown);
      rect.Right = rect.Left + std::max(b.width(), 0);
      rect.Bottom = rect.Top + b.height();
    } else {
      // Counts line breaks plus one, so "a\nb" measures two lines and an empty text one.
      int lines = single ? 1 : static_cast<int>(shown.count(QLatin1Char('\n'))) + 1;
      int width = 0;
      for (const QString& line : single ? QStringList{shown} : shown.split(QLatin1Char('\n')))
        width = std::max(width, fm.horizontalAdvance(line));
      rect.Right = rect.Left + width;
      rect.Bottom = rect.Top + lines * fm.height();
    }
    return rect.Height();
  }
  // Drawing needs an image.
  if (!usable(image_)) return 0;
  int align = 0;
  align |= (format & DT_CENTER) ? Qt::AlignHCenter : (format & DT_RIGHT) ? Qt::AlignRight : Qt::AlignLeft;
  if (single)
    align |= (format & DT_VCENTER) ? Qt::AlignVCenter : (format & DT_BOTTOM) ? Qt::AlignBottom : Qt::AlignTop;
  else
    align |= Qt::AlignTop;
  if (single) align |= Qt::TextSingleLine;
  if (wrap) align |= Qt::TextWordWrap;
  // Shortening comes before the bounding box is taken, so alignment and background fit the text
  // really drawn. Wrapped text is not shortened.
  if ((format & DT_END_ELLIPSIS) && !wrap)
    shown = fm.elidedText(shown, Qt::ElideRight, std::max(0, rect.Width()));
  QRect box(rect.Left, rect.Top, rect.Width(), rect.Height());
  QPainter p(image_);
  if (!(format & DT_NOCLIP)) p.setClipRect(box);
  p.setFont(f);
  // Needs the font set on the painter first, as it measures with that font. The fill below covers
  // this box, not the whole rectangle.
  QRect used = p.boundingRect(box, align, shown);
  if (brush_.Style == bsSolid) p.fillRect(used, to_qcolor(brush_.Color));
  p.setPen(to_qcolor(font_.Color));
  p.drawText(box, align, shown);
  return used.height();
}

void TCanvas::Draw(int x, int y, const TBitmap* bitmap) {
  if (bitmap == nullptr || bitmap->image().isNull()) return;
  // Canvas() is not const; the cast is for reading only, since the transfers just copy from their
  // source.
  TCanvas* src = const_cast<TBitmap*>(bitmap)->Canvas();
  if (bitmap->Transparent)
    TransparentBlt(this, x, y, bitmap->Width(), bitmap->Height(), src, 0, 0, bitmap->Width(),
                   bitmap->Height(), bitmap->TransparentColor);
  else
    BitBlt(this, x, y, bitmap->Width(), bitmap->Height(), src, 0, 0, SRCCOPY);
}

void TCanvas::StretchDraw(const TRect& r, const TBitmap* bitmap) {
  if (bitmap == nullptr || bitmap->image().isNull()) return;
  TCanvas* src = const_cast<TBitmap*>(bitmap)->Canvas();
  if (bitmap->Transparent)
    TransparentBlt(this, r.Left, r.Top, r.Width(), r.Height(), src, 0, 0, bitmap->Width(),
                   bitmap->Height(), bitmap->TransparentColor);
  else
    StretchBlt(this, r.Left, r.Top, r.Width(), r.Height(), src, 0, 0, bitmap->Width(),
               bitmap->Height(), SRCCOPY);
}

TColor TCanvas::Pixel(int x, int y) const {
  if (!usable(image_) || !logical_rect(*image_).contains(x, y)) return clBlack;
  const qreal r = ratio_of(*image_);
  // Reads the first device pixel of the logical one; SetPixel writes the whole block, so a value
  // set there reads back.
  return from_rgb(image_->pixel(to_device(x, r), to_device(y, r)));
}

void TCanvas::SetPixel(int x, int y, TColor c) {
  if (!usable(image_) || !logical_rect(*image_).contains(x, y)) return;
  set_logical_pixel(*image_, x, y, to_rgb(c));
}

int DrawText(HDC dc, const QString& text, TRect* rect, uint32_t format) {
  if (dc == nullptr || rect == nullptr) return 0;
  return dc->DrawText(text, *rect, format);
}

bool BitBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, uint32_t rop) {
  return StretchBlt(dst, x, y, w, h, src, sx, sy, w, h, rop);
}

bool StretchBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, int sw, int sh,
                uint32_t rop) {
  if (dst == nullptr || src == nullptr || !usable(dst->image()) || !usable(src->image())) return false;
  if (w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return false;
  bool ok = false;
  QPainter::CompositionMode mode = mode_of(rop, &ok);
  if (!ok) return false;
  // The block is copied first, so a canvas may be its own source.
  QImage block = source_block(*src->image(), sx, sy, sw, sh);
  // scaled() counts device pixels, so the target size is multiplied by the block's ratio: 10
  // logical pixels at ratio 2 become 20. The ratio is then set on the result, so it draws as w x
  // h.
  if (sw != w || sh != h) {
    const qreal r = block.devicePixelRatio();
    block = block.scaled(std::max(1, to_device(w, r)), std::max(1, to_device(h, r)), Qt::IgnoreAspectRatio,
                         Qt::FastTransformation);
    block.setDevicePixelRatio(r);
  }
  // The target's painter opens after the source was copied; it maps the block to the target's own
  // ratio.
  QPainter p(dst->image());
  p.setCompositionMode(mode);
  p.drawImage(QPoint(x, y), block);
  return true;
}

bool TransparentBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, int sw, int sh,
                    TColor key) {
  if (dst == nullptr || src == nullptr || !usable(dst->image()) || !usable(src->image())) return false;
  if (w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return false;
  QImage block = source_block(*src->image(), sx, sy, sw, sh);
  QImage* out = dst->image();
  const QRgb k = to_rgb(key) & 0xFFFFFF;
  // Device pixels of the target block, each taking the source pixel it falls on.
  const qreal rd = ratio_of(*out);
  const int dx0 = to_device(x, rd), dy0 = to_device(y, rd);
  // Taken as the distance between both edges, not from w alone, so blocks drawn side by side meet
  // exactly on a scaled screen.
  const int dw = std::max(1, to_device(x + w, rd) - dx0), dh = std::max(1, to_device(y + h, rd) - dy0);
  for (int dy = 0; dy < dh; ++dy) {
    int ty = dy0 + dy;
    if (ty < 0 || ty >= out->height()) continue;
    // Nearest row by proportion: a block of 10 rows drawn on 20 takes row 2 for dy = 5. As dy
    // stays below dh, the result stays inside the block; 64 bits hold the product.
    int srow = static_cast<int>((static_cast<int64_t>(dy) * block.height()) / dh);
    for (int dx = 0; dx < dw; ++dx) {
      int tx = dx0 + dx;
      if (tx < 0 || tx >= out->width()) continue;
      int scol = static_cast<int>((static_cast<int64_t>(dx) * block.width()) / dw);
      QRgb px = block.pixel(scol, srow);
      // Compared without alpha. The black that stands for areas outside the source is copied like
      // other pixels, unless the key is black.
      if ((px & 0xFFFFFF) == k) continue;
      out->setPixel(tx, ty, px | 0xFF000000u);
    }
  }
  return true;
}

TBitmap::TBitmap() : canvas_(&image_) {}

TBitmap::TBitmap(int width, int height) : canvas_(&image_) { SetSize(width, height); }

void TBitmap::SetSize(int width, int height) {
  QImage next(std::max(0, width), std::max(0, height), QImage::Format_RGB32);
  // White goes in first and the old picture over it at the top left, so growing adds white and
  // shrinking crops.
  next.fill(Qt::white);
  if (!image_.isNull()) {
    QPainter p(&next);
    p.drawImage(0, 0, image_);
  }
  image_ = next;
}

bool TBitmap::LoadFromFile(const QString& path) {
  // Within the picture bound: a file here may be a colleague's photo or a received picture.
  const QImage loaded = read_picture_file(path);
  // A failed load leaves the current picture as it was.
  if (loaded.isNull()) return false;
  Assign(loaded);
  return true;
}

bool TBitmap::SaveToFile(const QString& path) const { return image_.save(path); }

// The conversion drops any alpha channel, which keeps the bitmap at 32 bits per pixel with the top
// byte free of meaning.
void TBitmap::Assign(const QImage& image) { image_ = image.convertToFormat(QImage::Format_RGB32); }

}  // namespace kv
