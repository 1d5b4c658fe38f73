#include "client/foundation/gui/picture_scaler.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "client/foundation/fun_commoncc.h"
#include "client/platform/picture_read.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

namespace {

enum { kBitmap = 0, kGif = 1, kJpeg = 2, kPng = 3, kTiff = 4 };

uint32_t u32_at(const std::string& d, size_t at) {
  if (at + 4 > d.size()) return 0;
  return static_cast<uint32_t>(static_cast<uint8_t>(d[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(d[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d[at + 3])) << 24;
}

uint16_t u16_at(const std::string& d, size_t at) {
  if (at + 2 > d.size()) return 0;
  return static_cast<uint16_t>(static_cast<uint8_t>(d[at]) | static_cast<uint8_t>(d[at + 1]) << 8);
}

// A bitmap whose pixel rows reach past the end of the file was cut short (the reader would fill
// the missing rows and report success).
bool bitmap_complete(const std::string& d) {
  const uint32_t offset = u32_at(d, 10);
  const uint32_t header = u32_at(d, 14);
  int64_t width = 0, height = 0;
  uint32_t bits = 0, compression = 0, image_size = 0;
  if (header == 12) {
    width = u16_at(d, 18);
    height = u16_at(d, 20);
    bits = u16_at(d, 24);
  } else if (header >= 40) {
    width = static_cast<int32_t>(u32_at(d, 18));
    height = static_cast<int32_t>(u32_at(d, 22));
    bits = u16_at(d, 28);
    compression = u32_at(d, 30);
    image_size = u32_at(d, 34);
  } else {
    return false;
  }
  if (width <= 0 || height == 0 || offset < 14 + header) return false;
  const int64_t rows = height < 0 ? -height : height;
  int64_t pixel_bytes = image_size;
  if (compression == 0 || compression == 3 || compression == 6)  // plain rows, bit fields
    pixel_bytes = (width * bits + 31) / 32 * 4 * rows;
  return static_cast<int64_t>(offset) + pixel_bytes <= static_cast<int64_t>(d.size());
}

// A JPEG ends its scan data with the end-of-image marker; the reader fills a cut scan with grey
// and reports success. The segments before the first scan are walked by their lengths, so a
// thumbnail inside them cannot stand in for the picture's own end.
bool jpeg_complete(const std::string& d) {
  size_t at = 2;
  while (at + 4 <= d.size()) {
    if (static_cast<uint8_t>(d[at]) != 0xFF) return false;
    const uint8_t marker = static_cast<uint8_t>(d[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xDA) return d.find("\xFF\xD9", at + 2) != std::string::npos;
    const size_t length = static_cast<uint8_t>(d[at + 2]) << 8 | static_cast<uint8_t>(d[at + 3]);
    at += 2 + length;
  }
  return false;
}

bool complete(int type, const std::string& d) {
  switch (type) {
    case kBitmap: return bitmap_complete(d);
    case kGif: return !d.empty() && d.back() == '\x3B';  // the trailer
    case kJpeg: return jpeg_complete(d);
    default: return true;  // the PNG and TIFF readers fail on cut data themselves
  }
}

// Decodes the file's bytes as the type says into a 32-bit picture without alpha; a GIF is drawn
// over white. False for bytes the reader refuses or that were cut short.
bool decode(int type, const std::string& data, QImage& out) {
  static const char* const kFormat[] = {"bmp", "gif", "jpeg", "png", "tiff"};
  if (!complete(type, data)) return false;
  QByteArray bytes = QByteArray::fromRawData(data.data(), static_cast<qsizetype>(data.size()));
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return false;
  QImageReader reader(&buffer, kFormat[type]);
  reader.setDecideFormatFromContent(false);
  reader.setAutoTransform(false);
  // The size the header states is held to the picture bound before the pixels are allocated.
  const QSize stated = reader.size();
  if (!stated.isValid() || static_cast<int64_t>(stated.width()) * stated.height() > kMaxPicturePixels) return false;
  QImage image;
  if (!reader.read(&image) || image.isNull()) return false;
  if (type == kGif) {
    out = QImage(image.size(), QImage::Format_RGB32);
    out.fill(Qt::white);
    QPainter painter(&out);
    painter.drawImage(0, 0, image);
    return true;
  }
  out = image.convertToFormat(QImage::Format_RGB32);
  return !out.isNull();
}

}  // namespace

bool Tfun_imagezoom::zoom_file(std::u16string_view source, std::u16string_view target, int width,
                               int height) {
  if (width <= 0 || height <= 0) return false;
  if (!Tfun_commoncc::file_exists(source)) return false;
  const int type = Tfun_commoncc::get_image_type(source, nullptr);
  if (type < kBitmap || type > kTiff) return false;
  const std::string path = to_system_path(source);
  std::string data;
  if (!read_file(path, data, kMaxSourceBytes + 1)) return false;
  if (data.size() > kMaxSourceBytes) {
    log_error("picture %s is larger than %zu bytes; not scaled", path.c_str(), kMaxSourceBytes);
    return false;
  }
  image_ = QImage();
  if (!decode(type, data, image_)) return false;

  const float w = static_cast<float>(image_.width());
  const float h = static_cast<float>(image_.height());
  if (static_cast<float>(width) == w && static_cast<float>(height) == h) {
    picture_ = image_;
    return save_png(target, width, height);
  }
  if (!(w > 0 && h > 0)) return false;
  // The covering size. In 32-bit floats w * (W / w) can fall just short of W (41 * (64 / 41) is
  // 63.99999); the scaled size never drops below the target, or the block would get a black edge.
  const float k = std::max(static_cast<float>(width) / w, static_cast<float>(height) / h);
  const int scaled_w = std::max(static_cast<int>(w * k), width);
  const int scaled_h = std::max(static_cast<int>(h * k), height);
  if (static_cast<float>(width) > w || static_cast<float>(height) > h) {
    picture_ = image_.scaled(scaled_w, scaled_h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  } else {
    resample_bilinear(image_, picture_, scaled_w, scaled_h);
  }
  return save_png(target, width, height);
}

void Tfun_imagezoom::resample_bilinear(const QImage& source, QImage& dest, int width, int height) {
  if (width == source.width() && height == source.height()) {
    dest = source;
    return;
  }
  if (source.isNull() || width <= 0 || height <= 0) {
    dest = QImage();
    return;
  }
  QImage src = source;
  int bpp = 4;
  switch (src.format()) {
    case QImage::Format_RGB888:
    case QImage::Format_BGR888: bpp = 3; break;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32: break;
    default: src = src.convertToFormat(QImage::Format_RGB32); break;
  }
  QImage out(width, height, bpp == 3 ? src.format() : QImage::Format_RGB32);
  if (out.isNull()) {
    dest = QImage();
    return;
  }
  out.fill(0xFF000000u);
  const int sw = src.width(), sh = src.height();
  const double step_x = static_cast<double>(sw) / width;
  const double step_y = static_cast<double>(sh) / height;
  auto clamp_to = [](double f, int size) {
    if (f < 0) return 0.0;
    if (f >= size) return static_cast<double>(size - 1);
    return f;
  };
  for (int y = 0; y < height; ++y) {
    const double fy = clamp_to(y * step_y, sh);
    const int y0 = static_cast<int>(std::floor(fy));
    const bool last_row = y0 >= sh - 1;
    const double ty = last_row ? 0.0 : fy - y0;
    const uchar* row0 = src.constScanLine(y0);
    const uchar* row1 = last_row ? nullptr : src.constScanLine(y0 + 1);
    uchar* to = out.scanLine(y);
    for (int x = 0; x < width; ++x) {
      const double fx = clamp_to(x * step_x, sw);
      const int x0 = static_cast<int>(std::floor(fx));
      const bool last_col = x0 >= sw - 1;
      const double tx = last_col ? 0.0 : fx - x0;
      for (int c = 0; c < 3; ++c) {
        const double p00 = row0[x0 * bpp + c];
        const double p10 = last_col ? 0.0 : row0[(x0 + 1) * bpp + c];
        const double p01 = last_row ? 0.0 : row1[x0 * bpp + c];
        const double p11 = last_col || last_row ? 0.0 : row1[(x0 + 1) * bpp + c];
        const double v = p00 + (p10 - p00) * tx + (p01 - p00) * ty + (p11 + p00 - p01 - p10) * tx * ty + 0.5;
        to[x * bpp + c] = static_cast<uchar>(std::clamp(std::floor(v), 0.0, 255.0));
      }
    }
  }
  dest = out;
}

bool Tfun_imagezoom::save_png(std::u16string_view target, int width, int height) {
  if (picture_.isNull() || width <= 0 || height <= 0) return false;
  const QImage block = picture_.copy((picture_.width() - width) / 2, (picture_.height() - height) / 2, width, height)
                           .convertToFormat(QImage::Format_RGB888);
  if (block.isNull()) return false;
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  if (!writer.write(block)) {
    log_error("PNG encoding failed: %s", writer.errorString().toUtf8().constData());
    return false;
  }
  return write_file_atomic(to_system_path(target), std::string_view(png.constData(), static_cast<size_t>(png.size())));
}

}  // namespace kv
