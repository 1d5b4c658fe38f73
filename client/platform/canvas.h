// The canvas of the client's windows: drawing calls over a QImage (rectangles, ellipses, lines,
// flood fill, text with DT_ flags) and the block transfers BitBlt, StretchBlt and TransparentBlt
// between canvases. Every canvas draws into an image: a bitmap's own, or a paint box's backing
// image that the box shows when it repaints, so drawing outside a paint handler is kept too.
//
// Colours are 0x00BBGGRR values (TColor). A canvas stands in for a device context: HDC is a
// canvas pointer. Coordinates are logical: on an image with a device pixel ratio above 1 (a paint
// box on a scaled screen) lines, shapes and text are drawn at the device resolution, a pixel
// operation covers the device pixels of its logical pixel, and a flood fill runs on device pixels.
//
// Ownership: a TCanvas belongs to its bitmap or control. Not thread-safe: a canvas and its image
// are used on one thread at a time (bitmaps may be drawn on a worker, controls only on the user
// interface thread).
#pragma once
#include <QFont>
#include <QImage>
#include <QString>

#include <cstdint>

namespace kv {

using TColor = uint32_t;  // 0x00BBGGRR

inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clWhite = 0xFFFFFF;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clLime = 0x00FF00;
inline constexpr TColor clBlue = 0xFF0000;
inline constexpr TColor clYellow = 0x00FFFF;
inline constexpr TColor clFuchsia = 0xFF00FF;  // the skins' transparent colour
inline constexpr TColor clGray = 0x808080;
inline constexpr TColor clSilver = 0xC0C0C0;
inline constexpr TColor clBtnFace = 0xF0F0F0;

constexpr TColor RGB(int r, int g, int b) {
  return static_cast<TColor>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr int GetRValue(TColor c) { return static_cast<int>(c & 0xFF); }
constexpr int GetGValue(TColor c) { return static_cast<int>((c >> 8) & 0xFF); }
constexpr int GetBValue(TColor c) { return static_cast<int>((c >> 16) & 0xFF); }
QColor to_qcolor(TColor c);
TColor from_qcolor(const QColor& c);

struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  TRect() = default;
  TRect(int l, int t, int r, int b) : Left(l), Top(t), Right(r), Bottom(b) {}
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  bool Contains(int x, int y) const { return x >= Left && x < Right && y >= Top && y < Bottom; }
};

// DrawText format flags.
inline constexpr uint32_t DT_TOP = 0x0000;
inline constexpr uint32_t DT_LEFT = 0x0000;
inline constexpr uint32_t DT_CENTER = 0x0001;
inline constexpr uint32_t DT_RIGHT = 0x0002;
inline constexpr uint32_t DT_VCENTER = 0x0004;
inline constexpr uint32_t DT_BOTTOM = 0x0008;
inline constexpr uint32_t DT_WORDBREAK = 0x0010;
inline constexpr uint32_t DT_SINGLELINE = 0x0020;
inline constexpr uint32_t DT_CALCRECT = 0x0040;
inline constexpr uint32_t DT_NOPREFIX = 0x0080;
inline constexpr uint32_t DT_END_ELLIPSIS = 0x0100;
inline constexpr uint32_t DT_NOCLIP = 0x0200;

// Raster operations of BitBlt and StretchBlt.
inline constexpr uint32_t SRCCOPY = 1;
inline constexpr uint32_t SRCAND = 2;
inline constexpr uint32_t SRCPAINT = 3;
inline constexpr uint32_t SRCINVERT = 4;

enum TPenStyle { psSolid, psDash, psDot, psClear };
enum TBrushStyle { bsSolid, bsClear };
enum TFillStyle { fsSurface, fsBorder };
enum TFontStyle : uint32_t { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };

struct TPen {
  TColor Color = clBlack;
  int Width = 1;
  TPenStyle Style = psSolid;
};
struct TBrush {
  TColor Color = clWhite;
  TBrushStyle Style = bsSolid;
};
struct TFont {
  QString Name;     // empty: the application font's family
  int Size = 0;     // points; used when Height is 0
  int Height = 0;   // negative: character height in pixels
  TColor Color = clBlack;
  uint32_t Style = 0;  // TFontStyle bits
  QFont to_qfont() const;
};

class TBitmap;

class TCanvas {
 public:
  explicit TCanvas(QImage* target = nullptr);
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;

  TPen* const Pen;
  TBrush* const Brush;
  TFont* const Font;

  void set_target(QImage* target) { image_ = target; }
  QImage* image() const { return image_; }

  void MoveTo(int x, int y);
  void LineTo(int x, int y);  // the end point is not drawn
  // Outlines with the pen and fills with the brush; right and bottom are exclusive.
  void Rectangle(int left, int top, int right, int bottom);
  void Rectangle(const TRect& r) { Rectangle(r.Left, r.Top, r.Right, r.Bottom); }
  void FillRect(const TRect& r);   // brush only
  void FrameRect(const TRect& r);  // one-pixel frame in the brush colour
  void Ellipse(int left, int top, int right, int bottom);
  void RoundRect(int left, int top, int right, int bottom, int corner_w, int corner_h);
  // fsSurface: fills the area of colour `color` around (x, y); fsBorder: fills up to `color`.
  void FloodFill(int x, int y, TColor color, TFillStyle style);
  void TextOut(int x, int y, const QString& text);
  int TextWidth(const QString& text);
  int TextHeight(const QString& text);
  // Draws text into the rectangle; with DT_CALCRECT only measures and stores the needed size in
  // the rectangle. Returns the text height.
  int DrawText(const QString& text, TRect& rect, uint32_t format);
  void Draw(int x, int y, const TBitmap* bitmap);
  void StretchDraw(const TRect& r, const TBitmap* bitmap);
  TColor Pixel(int x, int y) const;  // clBlack outside the image
  void SetPixel(int x, int y, TColor c);

 private:
  QImage* image_;
  TPen pen_;
  TBrush brush_;
  TFont font_;
  int pen_x_ = 0, pen_y_ = 0;
};

using HDC = TCanvas*;

int DrawText(HDC dc, const QString& text, TRect* rect, uint32_t format);
// Copies a w x h block; false for a null canvas or an unknown raster operation.
bool BitBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, uint32_t rop);
// Copies and scales a block with nearest-pixel sampling.
bool StretchBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, int sw, int sh,
                uint32_t rop);
// As StretchBlt with SRCCOPY, leaving out every source pixel of colour `key`.
bool TransparentBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, int sw, int sh,
                    TColor key);

// A bitmap with its own canvas (RGB, 32 bits per pixel).
class TBitmap {
 public:
  TBitmap();
  TBitmap(int width, int height);
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  int Width() const { return image_.width(); }
  int Height() const { return image_.height(); }
  void SetSize(int width, int height);  // new pixels are white
  TCanvas* Canvas() { return &canvas_; }
  HDC dc() { return &canvas_; }
  bool Transparent = false;
  TColor TransparentColor = clFuchsia;
  // PNG, BMP or JPEG by the file's contents; false when it cannot be read.
  bool LoadFromFile(const QString& path);
  // Format by the file name's ending (.png, .bmp, .jpg); false on failure.
  bool SaveToFile(const QString& path) const;
  void Assign(const QImage& image);
  QImage& image() { return image_; }
  const QImage& image() const { return image_; }

 private:
  QImage image_;
  TCanvas canvas_;
};

}  // namespace kv
