// Encoded pictures for tests: the file bytes of a picture in a format Qt writes, and a PNG of one
// colour. Header only: the program that includes it links Qt6::Gui. Free functions; any thread.
#pragma once
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

// The file bytes of `image` in `format` ("PNG", "JPG", "BMP", ...); empty when Qt cannot write it.
inline std::string image_bytes(const QImage& image, const char* format = "PNG") {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, format)) return {};
  return bytes.toStdString();
}

// A PNG of w x h pixels, all of one colour.
inline std::string png_bytes(QColor colour, int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(colour);
  return image_bytes(image);
}

namespace picture_detail {
inline uint32_t crc32(const std::string& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}
inline void put_be32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
inline void put_le(std::string& s, size_t at, uint32_t v, int width) {
  for (int i = 0; i < width; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
// A picture of w x h pixels of changing colours, so that its encoded bytes are long.
inline QImage noise(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  uint32_t x = 2463534242u;
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < w; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      image.setPixel(i, y, x | 0xFF000000u);
    }
  return image;
}
}  // namespace picture_detail

// A 1 x 1 GIF whose screen and image state w x h.
inline std::string gif_stating(uint16_t w, uint16_t h) {
  std::string g("GIF89a", 6);
  g += std::string(7, '\0');
  picture_detail::put_le(g, 6, w, 2);
  picture_detail::put_le(g, 8, h, 2);
  g[10] = static_cast<char>(0x80);  // a global table of two colours
  g += std::string("\xFF\x00\x00\x00\x00\x00", 6);
  g += std::string("\x2C\0\0\0\0", 5);
  g += std::string(5, '\0');
  picture_detail::put_le(g, g.size() - 5, w, 2);
  picture_detail::put_le(g, g.size() - 3, h, 2);
  g += std::string("\x02\x02\x44\x01\x00\x3B", 6);
  return g;
}

// A GIF of `frames` frames of 1 x 1, each shown for a tenth of a second, on a screen of w x h:
// a few bytes a frame, each frame composed at the whole screen's size.
inline std::string gif_frames(uint16_t w, uint16_t h, int frames) {
  std::string g("GIF89a", 6);
  g += std::string(7, '\0');
  picture_detail::put_le(g, 6, w, 2);
  picture_detail::put_le(g, 8, h, 2);
  g[10] = static_cast<char>(0x80);  // a global table of two colours
  g += std::string("\xFF\x00\x00\x00\x00\xFF", 6);
  for (int n = 0; n < frames; ++n) {
    g += std::string("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8);  // a tenth of a second
    g += std::string("\x2C\0\0\0\0\x01\0\x01\0\0", 10);       // 1 x 1 at the corner
    g += std::string(n % 2 == 0 ? "\x02\x02\x44\x01\x00" : "\x02\x02\x4C\x01\x00", 5);
  }
  g += '\x3B';
  return g;
}

// A PNG whose header states w x h pixels (its one pixel of data is all it carries).
inline std::string png_stating(uint32_t w, uint32_t h) {
  std::string p = png_bytes(QColor(255, 0, 0), 1, 1);
  // The header chunk: its length at 8, "IHDR" at 12, width and height at 16 and 20, its CRC at 29.
  picture_detail::put_be32(p, 16, w);
  picture_detail::put_be32(p, 20, h);
  picture_detail::put_be32(p, 29, picture_detail::crc32(p.substr(12, 17)));
  return p;
}

// A JPEG whose frame header states w x h pixels (its 16 x 16 pixels of data are all it carries).
inline std::string jpeg_stating(uint16_t w, uint16_t h) {
  std::string j = image_bytes(picture_detail::noise(16, 16), "JPG");
  const size_t sof = j.find("\xFF\xC0");
  if (sof == std::string::npos || sof + 9 > j.size()) return {};
  j[sof + 5] = static_cast<char>(h >> 8);
  j[sof + 6] = static_cast<char>(h);
  j[sof + 7] = static_cast<char>(w >> 8);
  j[sof + 8] = static_cast<char>(w);
  return j;
}

// A BMP head of 24-bit pixels stating w x h (and the file size that needs), with one row of data.
inline std::string bmp_stating(uint32_t w, uint32_t h) {
  std::string b = image_bytes(QImage(1, 1, QImage::Format_RGB32), "BMP");
  picture_detail::put_le(b, 18, w, 4);
  picture_detail::put_le(b, 22, h, 4);
  const uint64_t stride = (uint64_t{w} * 24 + 31) / 32 * 4;
  const uint64_t size = 54 + stride * h;
  picture_detail::put_le(b, 2, size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size), 4);
  return b;
}

// Pictures that must not decode, each with what it is: nothing at all, each format cut short,
// headers that state 30,000 x 30,000 pixels, and 7,000 x 7,000 (past the client's 40 megapixels,
// within what the decoders would allocate unasked), a BMP head whose size overflows 64 bits when
// multiplied out, an animation whose frames together pass the bound, and bytes that are no picture.
struct BadPicture {
  const char* what;
  std::string bytes;
};
inline std::vector<BadPicture> undecodable_pictures() {
  const QImage noise = picture_detail::noise(300, 200);
  const std::string png = image_bytes(noise, "PNG"), jpeg = image_bytes(noise, "JPG"), bmp = image_bytes(noise, "BMP"),
                    gif = gif_stating(1, 1);
  // A head that gives no file size: only the stated width and height measure the file.
  std::string huge_bmp = bmp_stating(0x7FFFFFFF, 0x7FFFFFFF);
  picture_detail::put_le(huge_bmp, 2, 0, 4);
  return {
      {"zero bytes", std::string()},
      {"a PNG cut short", png.substr(0, png.size() / 2)},
      {"a JPEG cut short", jpeg.substr(0, jpeg.size() / 2)},
      {"a GIF cut short", gif.substr(0, gif.size() / 2)},
      {"a BMP cut short", bmp.substr(0, bmp.size() / 2)},
      {"a PNG stating 30000 x 30000", png_stating(30000, 30000)},
      {"a JPEG stating 30000 x 30000", jpeg_stating(30000, 30000)},
      {"a GIF stating 30000 x 30000", gif_stating(30000, 30000)},
      {"a BMP stating 30000 x 30000", bmp_stating(30000, 30000)},
      {"a PNG stating 7000 x 7000", png_stating(7000, 7000)},
      {"a JPEG stating 7000 x 7000", jpeg_stating(7000, 7000)},
      {"a GIF stating 7000 x 7000", gif_stating(7000, 7000)},
      {"a BMP stating 7000 x 7000", bmp_stating(7000, 7000)},
      {"a BMP stating 2147483647 x 2147483647 and no file size", huge_bmp},
      {"a GIF of 60 frames stating 1500 x 1500 each", gif_frames(1500, 1500, 60)},
      {"no picture", std::string("GIF89a, or so it says")},
  };
}

// The largest single allocation a refused picture may cost: its bytes and a decoder's tables,
// never its stated pixels.
constexpr size_t kBadPictureAllocationBound = 16u * 1024u * 1024u;

}  // namespace kvtest
