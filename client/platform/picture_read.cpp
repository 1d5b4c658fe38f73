#include "client/platform/picture_read.h"

#include <QBuffer>
#include <QFile>
#include <QIODevice>
#include <QImageReader>

#include <algorithm>
#include <cstdlib>

#include "platform/log.h"

namespace kv {
namespace {

uint32_t le32(const QByteArray& b, int at) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.constData()) + at;
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const QByteArray& b, int at) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.constData()) + at;
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// A BMP holds the bytes its file head says it has and, uncompressed, every row of its pixels. A
// head stating more than max_pixels is refused before its size is computed with.
bool bmp_whole(QIODevice* device, int64_t max_pixels) {
  const QByteArray head = device->peek(54);
  if (head.size() < 14) return false;
  const qint64 size = device->size();
  const uint32_t declared = le32(head, 2);
  if (declared != 0 && size < declared) return false;
  if (head.size() < 54 || le32(head, 14) < 40 || le32(head, 30) != 0) return true;  // not plain rows
  const int64_t width = static_cast<int32_t>(le32(head, 18));
  const int64_t height = std::llabs(static_cast<int32_t>(le32(head, 22)));
  const int64_t bits = le16(head, 28);
  if (width <= 0 || bits <= 0) return true;  // the decoder refuses these itself
  // Each below 2^31, so their product fits; the stride and the rows of a size within the bound do.
  if (width * height > max_pixels) return false;
  const int64_t stride = (width * bits + 31) / 32 * 4;
  return size >= static_cast<int64_t>(le32(head, 10)) + stride * height;
}

// A JPEG's scan ends with the image's end marker (FF D9); its decoder fills a cut scan with grey
// and reports success. The segments before the first scan are walked by their lengths, so that a
// thumbnail inside them cannot stand in for the picture's own end; inside a scan every FF byte of
// the data is followed by 00 or a restart marker, so the first FF D9 there is the end. Read in
// pieces: nothing is allocated by the file's size.
bool jpeg_whole(QIODevice* device) {
  char head[4];
  if (device->read(head, 2) != 2) return false;
  for (;;) {
    if (device->read(head, 2) != 2 || static_cast<uint8_t>(head[0]) != 0xFF) return false;
    const auto marker = static_cast<uint8_t>(head[1]);
    if (marker == 0xFF) {  // a fill byte: the marker follows
      device->seek(device->pos() - 1);
      continue;
    }
    if (marker == 0xDA) break;
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // no length
    if (device->read(head, 2) != 2) return false;
    const int length = static_cast<uint8_t>(head[0]) << 8 | static_cast<uint8_t>(head[1]);
    if (length < 2 || !device->seek(device->pos() + length - 2)) return false;
  }
  bool after_ff = false;
  char piece[16384];
  for (;;) {
    const qint64 n = device->read(piece, sizeof piece);
    if (n <= 0) return false;
    for (qint64 i = 0; i < n; ++i) {
      const auto b = static_cast<uint8_t>(piece[i]);
      if (after_ff && b == 0xD9) return true;
      after_ff = b == 0xFF;
    }
  }
}

bool whole(QIODevice* device, const QByteArray& format, int64_t max_pixels) {
  if (device->isSequential()) return true;  // nothing to measure; the decoder alone judges
  const qint64 start = device->pos();
  bool ok = true;
  if (format == "bmp" || format == "dib")
    ok = bmp_whole(device, max_pixels);
  else if (format == "jpeg" || format == "jpg")
    ok = jpeg_whole(device);
  device->seek(start);
  return ok;
}

}  // namespace

namespace {

// The screen a GIF's frames are composed on, as its head states it (0 for other formats). Its
// frames may each state less.
int64_t gif_screen_pixels(QIODevice* device, const QByteArray& format) {
  if (format != "gif") return 0;
  const QByteArray head = device->peek(10);
  if (head.size() < 10) return 0;
  return static_cast<int64_t>(le16(head, 6)) * le16(head, 8);
}

// The checks before a decode: a format, a stated size within the bound, the bytes whole. The
// reader is left on the device, ready to decode.
bool fits(QIODevice* device, const QByteArray& format, int64_t max_pixels, QImageReader& reader,
          tag_picture_info& seen) {
  if (device == nullptr || !device->isOpen()) return false;
  seen.format = format.isEmpty() ? QImageReader::imageFormat(device) : format;
  if (seen.format.isEmpty()) return false;
  // Measured before a decoder holds the device.
  if (!whole(device, seen.format, max_pixels)) return false;
  const int64_t screen_pixels = gif_screen_pixels(device, seen.format);
  reader.setDevice(device);
  reader.setFormat(seen.format);
  reader.setDecideFormatFromContent(false);
  seen.stated = reader.size();
  if (!seen.stated.isValid() || seen.stated.isEmpty()) return false;
  if (static_cast<int64_t>(seen.stated.width()) * seen.stated.height() > max_pixels) {
    log_warn("a picture states %dx%d, more than %lld pixels; not decoded", seen.stated.width(), seen.stated.height(),
             static_cast<long long>(max_pixels));
    return false;
  }
  if (!reader.supportsAnimation()) return true;
  // A player composes every frame at the picture's full size: an animation costs its frames
  // together. Counting GIF frames walks the file's blocks without decoding them.
  const int frames = reader.imageCount();
  if (frames < 1) return false;  // no frame to show, or a count nobody can bound
  seen.animated = frames > 1;
  const int64_t frame_pixels =
      std::max(static_cast<int64_t>(seen.stated.width()) * seen.stated.height(), screen_pixels);
  if (frame_pixels * frames > max_pixels) {
    log_warn("an animation states %d frames of %lld pixels, more than %lld together; not decoded", frames,
             static_cast<long long>(frame_pixels), static_cast<long long>(max_pixels));
    return false;
  }
  return true;
}

}  // namespace

QImage read_picture(QIODevice* device, const QByteArray& format, int64_t max_pixels, tag_picture_info* info) {
  tag_picture_info seen;
  QImageReader reader;
  const bool ok = fits(device, format, max_pixels, reader, seen);
  if (info != nullptr) *info = seen;
  if (!ok) return {};
  QImage image;
  // A decoder that fails part-way leaves what it had in the image: only a whole decode counts.
  if (!reader.read(&image) || image.isNull()) return {};
  if (static_cast<int64_t>(image.width()) * image.height() > max_pixels) return {};
  return image;
}

bool picture_file_fits(const QString& path, int64_t max_pixels, tag_picture_info* info) {
  tag_picture_info seen;
  QFile file(path);
  QImageReader reader;
  const bool ok = file.open(QIODevice::ReadOnly) && fits(&file, QImageReader(path).format(), max_pixels, reader, seen);
  if (info != nullptr) *info = seen;
  return ok;
}

QImage read_picture_file(const QString& path, const QByteArray& format, int64_t max_pixels, tag_picture_info* info) {
  if (info != nullptr) *info = tag_picture_info();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  // A file's format from its content, or from its name where the content shows none.
  return read_picture(&file, format.isEmpty() ? QImageReader(path).format() : format, max_pixels, info);
}

QImage read_picture_bytes(const QByteArray& bytes, const QByteArray& format, int64_t max_pixels,
                          tag_picture_info* info) {
  QByteArray copy(bytes);
  QBuffer buffer(&copy);
  buffer.open(QIODevice::ReadOnly);
  return read_picture(&buffer, format, max_pixels, info);
}

}  // namespace kv
