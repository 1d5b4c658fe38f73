/*
 * Turns equally sized images into one GIF byte string in memory and writes it to disk in a single
 * call at the end. The frames are walked twice: the first pass counts colours to build the
 * palette, the second maps each pixel to a palette index and compresses the indices. Both passes
 * read pixels through shown_colour, so the colours looked up are the same ones that were counted.
 * lzw packs its codes through BitWriter, which appends to the same output string.
 */
#include "client/conversation/rich/tools/gif_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <unordered_map>

namespace kv {

namespace {

constexpr int kTransparent = 255;  // palette index of transparent pixels

// The pixel as the file shows it: transparent (-1) or an opaque colour laid over white.
int64_t shown_colour(QRgb p) {
  const int a = qAlpha(p);
  if (a < 128) return -1;
  // Integer blend: black at alpha 128 gives (0 * 128 + 255 * 127) / 255 = 127, a mid grey. The
  // 64-bit return type keeps -1 apart from every 24-bit colour.
  auto over_white = [a](int c) { return (c * a + 255 * (255 - a)) / 255; };
  return (over_white(qRed(p)) << 16) | (over_white(qGreen(p)) << 8) | over_white(qBlue(p));
}

// Squared difference weighted 3:4:2 for red, green and blue, meant for comparing. The largest
// value, 9 * 255 * 255 = 585225, fits an int.
int distance(uint32_t a, uint32_t b) {
  const int dr = static_cast<int>((a >> 16) & 0xFF) - static_cast<int>((b >> 16) & 0xFF);
  const int dg = static_cast<int>((a >> 8) & 0xFF) - static_cast<int>((b >> 8) & 0xFF);
  const int db = static_cast<int>(a & 0xFF) - static_cast<int>(b & 0xFF);
  return dr * dr * 3 + dg * dg * 4 + db * db * 2;
}

// Packs codes of varying width into bytes, lowest bit first, and cuts the bytes into blocks of at
// most 255, each behind its length. finish() must come last: it writes the leftover bits, the last
// block and the terminator.
class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}
  void put(int code, int size) {
    // At most 7 bits are left from the previous call, so a 12-bit code needs no more than 19 bits
    // here.
    acc_ |= static_cast<uint32_t>(code) << bits_;
    bits_ += size;
    while (bits_ >= 8) {
      byte(static_cast<char>(acc_ & 0xFF));
      acc_ >>= 8;
      bits_ -= 8;
    }
  }
  void finish() {
    if (bits_ > 0) byte(static_cast<char>(acc_ & 0xFF));
    flush_block();
    out_ += '\0';  // block terminator
  }

 private:
  void byte(char b) {
    block_ += b;
    if (block_.size() == 255) flush_block();
  }
  void flush_block() {
    // A block of length zero would read as the terminator, so an empty one is not written.
    if (block_.empty()) return;
    out_ += static_cast<char>(block_.size());
    out_ += block_;
    block_.clear();
  }
  std::string& out_;
  std::string block_;
  uint32_t acc_ = 0;
  int bits_ = 0;
};

// LZW with 8-bit roots: codes grow from 9 to 12 bits; a full table starts again with a clear code.
void lzw(const std::vector<uint8_t>& pixels, std::string& out) {
  out += '\x08';  // minimum code size
  BitWriter w(out);
  const int clear = 256, end = 257;
  std::unordered_map<uint32_t, int> table;
  int next = 258, size = 9;
  w.put(clear, size);
  if (pixels.empty()) {
    w.put(end, size);
    w.finish();
    return;
  }
  int prefix = pixels[0];
  for (size_t i = 1; i < pixels.size(); ++i) {
    const uint32_t key = (static_cast<uint32_t>(prefix) << 8) | pixels[i];
    auto it = table.find(key);
    if (it != table.end()) {
      prefix = it->second;
      continue;
    }
    w.put(prefix, size);
    table.emplace(key, next++);
    // The reader's table is one entry behind, so codes widen to 10 bits once entry 512 is added
    // (next is 513), not at 511.
    if (next > (1 << size) && size < 12) ++size;
    if (next == 4096) {
      w.put(clear, size);
      table.clear();
      next = 258;
      size = 9;
    }
    prefix = pixels[i];
  }
  w.put(prefix, size);
  // The reader adds one more table entry for the last code before it reads the end code.
  if (next >= (1 << size) && size < 12) ++size;
  w.put(end, size);
  w.finish();
}

void u16(std::string& out, int v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

}  // namespace

bool write_gif(const std::string& path, const std::vector<gif_frame>& frames) {
  if (frames.empty() || frames[0].image.isNull()) {
    std::fprintf(stderr, "gif %s: no frames\n", path.c_str());
    return false;
  }
  const int width = frames[0].image.width(), height = frames[0].image.height();
  std::vector<QImage> images;
  std::map<uint32_t, int> counts;
  for (const gif_frame& f : frames) {
    if (f.image.size() != frames[0].image.size()) {
      std::fprintf(stderr, "gif %s: frames differ in size\n", path.c_str());
      return false;
    }
    images.push_back(f.image.convertToFormat(QImage::Format_ARGB32));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if (const int64_t c = shown_colour(images.back().pixel(x, y)); c >= 0) ++counts[static_cast<uint32_t>(c)];
  }
  // The palette: every colour when they fit, else the most frequent ones.
  std::vector<std::pair<int, uint32_t>> by_count;
  // Negated counts sort the most frequent colour first; equal counts go by colour value, so the
  // same input gives the same palette.
  for (const auto& [colour, n] : counts) by_count.emplace_back(-n, colour);
  std::sort(by_count.begin(), by_count.end());
  std::vector<uint32_t> palette;
  for (const auto& [n, colour] : by_count) {
    if (palette.size() == kTransparent) break;
    palette.push_back(colour);
  }
  std::unordered_map<uint32_t, uint8_t> index_of;
  auto index = [&](uint32_t colour) {
    auto it = index_of.find(colour);
    if (it != index_of.end()) return it->second;
    // A palette colour finds itself at distance 0, and a tie keeps the lower index. The palette is
    // not empty here, because the first pass counted every opaque colour.
    size_t best = 0;
    for (size_t i = 1; i < palette.size(); ++i)
      if (distance(palette[i], colour) < distance(palette[best], colour)) best = i;
    return index_of.emplace(colour, static_cast<uint8_t>(best)).first->second;
  };

  std::string out = "GIF89a";
  u16(out, width);
  u16(out, height);
  out += '\xF7';  // global palette of 256 entries, 8 bits per primary
  out += static_cast<char>(kTransparent);
  out += '\0';
  for (int i = 0; i < 256; ++i) {
    const uint32_t c = i < static_cast<int>(palette.size()) ? palette[static_cast<size_t>(i)] : 0xFFFFFF;
    out += static_cast<char>((c >> 16) & 0xFF);
    out += static_cast<char>((c >> 8) & 0xFF);
    out += static_cast<char>(c & 0xFF);
  }
  if (frames.size() > 1) {
    out += "\x21\xFF\x0BNETSCAPE2.0\x03\x01";
    u16(out, 0);  // loop for ever
    out += '\0';
  }
  for (size_t f = 0; f < images.size(); ++f) {
    out += "\x21\xF9\x04";
    out += '\x09';  // restore to background after the frame; transparent entry present
    u16(out, frames.size() > 1 ? frames[f].delay_cs : 0);
    out += static_cast<char>(kTransparent);
    out += '\0';
    out += '\x2C';
    u16(out, 0);
    u16(out, 0);
    u16(out, width);
    u16(out, height);
    out += '\0';
    std::vector<uint8_t> pixels;
    pixels.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const int64_t c = shown_colour(images[f].pixel(x, y));
        pixels.push_back(c < 0 ? static_cast<uint8_t>(kTransparent) : index(static_cast<uint32_t>(c)));
      }
    lzw(pixels, out);
  }
  out += '\x3B';
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "gif %s: cannot write\n", path.c_str());
    return false;
  }
  // The result is held until after fclose, so a short write still closes the file and a failed
  // final flush is reported too.
  const bool ok = std::fwrite(out.data(), 1, out.size(), file) == out.size();
  return std::fclose(file) == 0 && ok;
}

}  // namespace kv
