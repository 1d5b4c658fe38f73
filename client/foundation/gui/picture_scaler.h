// Tfun_imagezoom: turns a picture file (bitmap, GIF, JPEG, PNG or little-endian TIFF, told apart
// by its first bytes) into a PNG of exactly W x H that the picture covers: it is scaled by the
// larger of W / w and H / h and the centred W x H block is kept. Shrinking uses the scaler's own
// bilinear resampler, enlarging a smooth stretch; a GIF is drawn over white. The result is a
// 24-bit PNG. The main window scales user photos to 64 x 64 with it.
//
// Everything happens in memory: the source is read once, nothing is written beside it, and the
// target is written whole (a temporary name in its folder renamed over it), so a failure never
// leaves a part-written target. A source that is missing, of an unknown type, cut short, larger
// than kMaxSourceBytes or that would decode to more than Qt's reader allocation limit (128 MB)
// is refused with nothing written.
//
// Ownership: the creator owns the scaler (the main window makes one per photo and deletes it).
// Threads: any one thread at a time per scaler (QImage only, no widgets); one call at a time.
#pragma once
#include <QImage>

#include <cstddef>
#include <string_view>

namespace kv {

class Tfun_imagezoom {
 public:
  // Pictures come from other users; larger files are refused.
  static constexpr size_t kMaxSourceBytes = 16u << 20;

  Tfun_imagezoom() = default;
  Tfun_imagezoom(const Tfun_imagezoom&) = delete;
  Tfun_imagezoom& operator=(const Tfun_imagezoom&) = delete;

  // Writes the covering W x H picture of `source` as PNG to `target`; false (nothing written)
  // when the source cannot be used, W or H is not positive, or the target cannot be written.
  bool zoom_file(std::u16string_view source, std::u16string_view target, int width, int height);

  // The resampler: `dest` becomes `source` resampled to width x height (the source itself when
  // the sizes are equal). Each destination pixel (x, y) reads the source at
  // (x * sw / width, y * sh / height), clamped to the last column and row, and blends its four
  // neighbours by the fractions; at the last column (row) only the pixel and its lower (right)
  // neighbour count. Each of blue, green and red is rounded half up.
  static void resample_bilinear(const QImage& source, QImage& dest, int width, int height);

  // Writes the centred W x H block of picture() as a 24-bit PNG to `target`; false when it
  // cannot be written.
  bool save_png(std::u16string_view target, int width, int height);

  // The scaled picture of the last zoom_file, before its centred block was cut (for tests).
  const QImage& picture() const { return picture_; }

 private:
  QImage picture_;
  QImage image_;  // the decoded source
};

}  // namespace kv
