// Tgdi_filethumb: draws the small card that stands for a file in a conversation (its icon, its
// name in blue, a green line of details) into an off-screen 400 x 40 picture of 24 bits and writes
// the card's used width as a BMP file (54-byte headers, rows bottom-up, each padded to 4 bytes).
//
// Ownership: made and deleted by its caller (the chat window's file operations). User interface
// thread only (it paints with the platform's text layout).
#pragma once
#include <QImage>
#include <QString>

#include <cstdint>
#include <string>

#include "client/platform/canvas.h"

namespace kv {

class Tgdi_filethumb {
 public:
  static constexpr int kSurfaceWidth = 400;
  static constexpr int kHeight = 40;

  // background: 0x00BBGGRR.
  explicit Tgdi_filethumb(TColor background);

  // Fills the surface with the background again.
  void make_bitmap();
  // Draws the card; with an empty detail 3 the second line is detail 1 alone.
  void draw_file_card(const QImage& icon, const QString& name, const QString& detail1, const QString& detail2,
                      const QString& detail3);
  // Writes the used width of the card as a 24-bit BMP; false when the file cannot be written.
  bool save_as_bmp(const std::string& path) const;

  int width() const { return width_; }
  const QImage& surface() const { return surface_; }
  // For tests: the card's used width set directly.
  void set_width(int width) { width_ = width < 1 ? 1 : (width > kSurfaceWidth ? kSurfaceWidth : width); }

 private:
  QImage surface_;
  int width_ = kSurfaceWidth;
  TColor background_;
};

}  // namespace kv
