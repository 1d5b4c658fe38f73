// The picture scaler: the covering geometry (shrink, keep, stretch, and sizes whose float product
// falls short of the target), the bilinear resampler's values at the last row and column, every
// source type to a 24-bit PNG, a GIF over white, and sources that must leave no file.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/foundation/gui/picture_scaler.h"
#include "client/foundation/tests/test_support.h"
#include "client/platform/tests/test_app.h"
#include "platform/paths.h"
#include "testkit/image_bytes.h"

namespace kv {
namespace {

using kvtest::TempDir;

std::string encode(const QImage& image, const char* format) {
  std::string bytes = kvtest::image_bytes(image, format);
  EXPECT_FALSE(bytes.empty()) << format;
  return bytes;
}

// A picture whose pixel (x, y) tells where it came from: red x, green y, blue 90.
QImage coordinates(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgb(x % 256, y % 256, 90));
  return image;
}

// A GIF of 2-bit indices over a four-colour table; `transparent` is an index or -1. Codes are
// 3 bits wide and a clear code follows every second pixel, so the code width never grows.
std::string make_gif(int w, int h, const std::vector<uint8_t>& pixels, const uint8_t table[4][3], int transparent) {
  std::string g = "GIF89a";
  auto u16le = [&g](int v) {
    g += static_cast<char>(v & 0xFF);
    g += static_cast<char>((v >> 8) & 0xFF);
  };
  u16le(w);
  u16le(h);
  g += '\x81';  // a global table of 4 entries
  g += '\0';
  g += '\0';
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 3; ++c) g += static_cast<char>(table[i][c]);
  if (transparent >= 0) {
    g += std::string("\x21\xF9\x04\x01\x00\x00", 6);
    g += static_cast<char>(transparent);
    g += '\0';
  }
  g += '\x2C';
  u16le(0);
  u16le(0);
  u16le(w);
  u16le(h);
  g += '\0';
  g += '\x02';  // minimum code size
  std::vector<int> codes;
  for (size_t i = 0; i < pixels.size(); ++i) {
    if (i % 2 == 0) codes.push_back(4);  // clear
    codes.push_back(pixels[i]);
  }
  codes.push_back(5);  // end
  std::string data;
  uint32_t acc = 0;
  int bits = 0;
  for (int code : codes) {
    acc |= static_cast<uint32_t>(code) << bits;
    bits += 3;
    while (bits >= 8) {
      data += static_cast<char>(acc & 0xFF);
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) data += static_cast<char>(acc & 0xFF);
  for (size_t at = 0; at < data.size(); at += 255) {
    const std::string block = data.substr(at, 255);
    g += static_cast<char>(block.size());
    g += block;
  }
  g += '\0';
  g += '\x3B';
  return g;
}

const uint8_t kGifTable[4][3] = {{0, 0, 0}, {255, 0, 0}, {0, 0, 255}, {0, 200, 0}};

// Reads a PNG's IHDR: width, height, bit depth and colour type (2 = 8-bit RGB).
struct PngHeader {
  int width = 0, height = 0, depth = 0, colour = -1;
};
PngHeader png_header(const std::string& path) {
  const std::string d = kvtest::read_bytes(path);
  PngHeader h;
  if (d.size() < 26 || d.compare(0, 8, "\x89PNG\r\n\x1A\n") != 0 || d.compare(12, 4, "IHDR") != 0) return h;
  auto be32 = [&d](size_t at) {
    return static_cast<int>(static_cast<uint8_t>(d[at]) << 24 | static_cast<uint8_t>(d[at + 1]) << 16 |
                            static_cast<uint8_t>(d[at + 2]) << 8 | static_cast<uint8_t>(d[at + 3]));
  };
  h.width = be32(16);
  h.height = be32(20);
  h.depth = static_cast<uint8_t>(d[24]);
  h.colour = static_cast<uint8_t>(d[25]);
  return h;
}

size_t entries_in(const std::string& folder) {
  QDir dir(QString::fromStdString(folder));
  return dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size();
}

TEST(PictureScaler, CoveringGeometry) {
  kv_test::core_app();
  struct Row {
    const char* what;
    int w, h;              // source (a bitmap whose pixels name their coordinates)
    int tw, th;            // target
    int pw, ph;            // the scaled picture before its centred block is cut
    int ox, oy;            // where that block starts
    bool source_as_is;     // the picture is the source itself (no resampling)
  } rows[] = {
      {"128x64: k = 1, the picture is the source, block at column 32", 128, 64, 64, 64, 128, 64, 32, 0, true},
      {"32x32: stretched by 2, offsets 0", 32, 32, 64, 64, 64, 64, 0, 0, false},
      {"200x100: k = 0.64, 128x64, block at column 32", 200, 100, 64, 64, 128, 64, 32, 0, false},
      {"same size: a straight copy", 64, 64, 64, 64, 64, 64, 0, 0, true},
      {"41x41: 41 * (64/41) is 63.99999 in floats, still 64", 41, 41, 64, 64, 64, 64, 0, 0, false},
      {"82x82: shrinking to 63.99999 is still 64", 82, 82, 64, 64, 64, 64, 0, 0, false},
      {"tall 64x200: block at row 68", 64, 200, 64, 64, 64, 200, 0, 68, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    const std::string src = dir.sub("photo.bmp"), dst = dir.sub("photo.png");
    const QImage source = coordinates(r.w, r.h);
    ASSERT_TRUE(kvtest::write_bytes(src, encode(source, "BMP")));
    Tfun_imagezoom zoom;
    ASSERT_TRUE(zoom.zoom_file(kvtest::u16(src), kvtest::u16(dst), r.tw, r.th));
    EXPECT_EQ(zoom.picture().size(), QSize(r.pw, r.ph));
    const PngHeader png = png_header(dst);
    EXPECT_EQ(png.width, r.tw);
    EXPECT_EQ(png.height, r.th);
    EXPECT_EQ(png.depth, 8);
    EXPECT_EQ(png.colour, 2) << "a 24-bit PNG has colour type 2";
    const QImage out(QString::fromStdString(dst));
    ASSERT_EQ(out.size(), QSize(r.tw, r.th));
    const QImage expect = zoom.picture().copy(r.ox, r.oy, r.tw, r.th);
    for (int y = 0; y < r.th; ++y)
      for (int x = 0; x < r.tw; ++x) {
        ASSERT_EQ(out.pixel(x, y) & 0xFFFFFF, expect.pixel(x, y) & 0xFFFFFF) << x << "," << y;
        if (r.source_as_is) {
          ASSERT_EQ(out.pixel(x, y) & 0xFFFFFF, source.pixel(x + r.ox, y + r.oy) & 0xFFFFFF);
        }
      }
    // Every pixel of the source's blue 90 survives scaling: no black column or row.
    EXPECT_EQ(qBlue(out.pixel(r.tw - 1, r.th - 1)), 90);
    EXPECT_EQ(entries_in(dir.path()), 2u) << "nothing but the source and the target";
  }
}

TEST(PictureScaler, BilinearValuesAtTheLastRowAndColumn) {
  kv_test::core_app();
  // Blue 10x + 40y (linear), green 10xy (bent), red 100, or 200 on the last row.
  QImage source(4, 4, QImage::Format_RGB32);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) source.setPixel(x, y, qRgb(y == 3 ? 200 : 100, 10 * x * y, 10 * x + 40 * y));
  QImage out;
  // 4 -> 5: sources at 0, 0.8, 1.6, 2.4 and 3.2 (the last column or row: its neighbour and
  // weight count as 0).
  Tfun_imagezoom::resample_bilinear(source, out, 5, 5);
  ASSERT_EQ(out.size(), QSize(5, 5));
  struct Row {
    int x, y;
    int r, g, b;
  } rows[] = {
      {0, 0, 100, 0, 0},
      {1, 1, 100, 6, 40},    // g: 10 * 0.8 * 0.8 = 6.4; b: 8 + 32
      {3, 3, 140, 58, 120},  // r: 100 + 100 * 0.4; g: 40 + 20 * .4 + 20 * .4 + 10 * .16 = 57.6
      {4, 1, 100, 24, 62},   // last column: 30 + 40 * 0.8 and 0 + 30 * 0.8, no right neighbour
      {1, 4, 200, 24, 128},  // last row: 120 + 10 * 0.8 and 0 + 30 * 0.8, no lower neighbour
      {2, 4, 200, 48, 136},  // last row at 1.6: 130 + 10 * 0.6 and 30 + 30 * 0.6
      {4, 3, 140, 72, 126},  // last column at row 2.4: 110 + 40 * 0.4 and 60 + 30 * 0.4
      {4, 4, 200, 90, 150},  // the corner: the source's own last pixel
  };
  for (const Row& r : rows) {
    const QRgb p = out.pixel(r.x, r.y);
    EXPECT_EQ(qRed(p), r.r) << r.x << "," << r.y;
    EXPECT_EQ(qGreen(p), r.g) << r.x << "," << r.y;
    EXPECT_EQ(qBlue(p), r.b) << r.x << "," << r.y;
  }
  // The same size gives the source itself.
  Tfun_imagezoom::resample_bilinear(source, out, 4, 4);
  EXPECT_EQ(out, source);
}

TEST(PictureScaler, EveryTypeBecomesA24BitPngOfTheTarget) {
  kv_test::core_app();
  const QImage picture = coordinates(100, 80);
  std::vector<uint8_t> indices(100 * 80);
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<uint8_t>(1 + i % 3);
  struct Row {
    const char* type;
    std::function<std::string()> bytes;
  } rows[] = {
      {"bitmap", [&] { return encode(picture, "BMP"); }},
      {"GIF", [&] { return make_gif(100, 80, indices, kGifTable, -1); }},
      {"JPEG", [&] { return encode(picture, "JPEG"); }},
      {"PNG", [&] { return encode(picture, "PNG"); }},
      {"TIFF", [&] { return encode(picture, "TIFF"); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    TempDir dir;
    const std::string src = dir.sub("in.dat"), dst = dir.sub("out.png");
    ASSERT_TRUE(kvtest::write_bytes(src, r.bytes()));
    Tfun_imagezoom zoom;
    ASSERT_TRUE(zoom.zoom_file(kvtest::u16(src), kvtest::u16(dst), 64, 64));
    const PngHeader png = png_header(dst);
    EXPECT_EQ(png.width, 64);
    EXPECT_EQ(png.height, 64);
    EXPECT_EQ(png.depth, 8);
    EXPECT_EQ(png.colour, 2);
    EXPECT_EQ(entries_in(dir.path()), 2u);
  }
}

TEST(PictureScaler, GifIsDrawnOverWhite) {
  kv_test::core_app();
  TempDir dir;
  // 4 x 2: red, transparent, blue, green / transparent, red, red, blue; index 0 (black in the
  // table) is the transparent one.
  const std::vector<uint8_t> pixels = {1, 0, 2, 3, 0, 1, 1, 2};
  const std::string src = dir.sub("face.gif"), dst = dir.sub("face.png");
  ASSERT_TRUE(kvtest::write_bytes(src, make_gif(4, 2, pixels, kGifTable, 0)));
  Tfun_imagezoom zoom;
  ASSERT_TRUE(zoom.zoom_file(kvtest::u16(src), kvtest::u16(dst), 4, 2));
  const QImage out(QString::fromStdString(dst));
  ASSERT_EQ(out.size(), QSize(4, 2));
  const QRgb expect[8] = {qRgb(255, 0, 0), qRgb(255, 255, 255), qRgb(0, 0, 255), qRgb(0, 200, 0),
                          qRgb(255, 255, 255), qRgb(255, 0, 0), qRgb(255, 0, 0), qRgb(0, 0, 255)};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out.pixel(i % 4, i / 4) & 0xFFFFFF, expect[i] & 0xFFFFFF) << i;
  EXPECT_EQ(entries_in(dir.path()), 2u) << "no bitmap left beside the GIF";
}

TEST(PictureScaler, UnusableSourcesLeaveNoFile) {
  kv_test::core_app();
  const QImage picture = coordinates(120, 90);
  const std::string jpeg = encode(picture, "JPEG");
  const std::string bmp = encode(picture, "BMP");
  const std::string png = encode(picture, "PNG");
  const std::string gif = make_gif(40, 40, std::vector<uint8_t>(1600, 1), kGifTable, -1);
  // A JPEG whose cut comes after a segment that happens to hold an end-of-image marker.
  std::string jpeg_with_marker = jpeg;
  jpeg_with_marker.insert(2, std::string("\xFF\xEF\x00\x06xx\xFF\xD9", 8));
  std::string oversized = bmp;
  oversized.resize(Tfun_imagezoom::kMaxSourceBytes + 1, '\0');
  struct Row {
    const char* what;
    std::optional<std::string> bytes;  // none: no source file at all
    int width = 64;
  } rows[] = {
      {"missing source", std::nullopt},
      {"unknown type", "just some text, no picture"},
      {"empty file", ""},
      {"JPEG cut in its scan", jpeg.substr(0, jpeg.size() / 2)},
      {"JPEG cut after an end marker inside a segment", jpeg_with_marker.substr(0, jpeg_with_marker.size() * 2 / 3)},
      {"bitmap cut in its rows", bmp.substr(0, bmp.size() / 2)},
      {"bitmap cut in its header", bmp.substr(0, 20)},
      {"PNG cut", png.substr(0, png.size() / 2)},
      {"GIF cut", gif.substr(0, gif.size() / 2)},
      {"larger than the limit", oversized},
      {"a good picture to a zero-wide target", png, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    const std::string src = dir.sub("in.pic"), dst = dir.sub("out.png");
    if (r.bytes) {
      ASSERT_TRUE(kvtest::write_bytes(src, *r.bytes));
    }
    Tfun_imagezoom zoom;
    EXPECT_FALSE(zoom.zoom_file(kvtest::u16(src), kvtest::u16(dst), r.width, 64));
    EXPECT_FALSE(file_exists(dst));
    EXPECT_EQ(entries_in(dir.path()), r.bytes ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kv
