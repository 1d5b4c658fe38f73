// bin/libkvpic.so: makes the avatar image of a user photo. The source is a JPEG or PNG file; the
// avatar is the picture scaled to the asked width and height (each pixel the average of the
// source pixels it covers) and written as an 8-bit RGB PNG file.
//
// Entries (C names): initAvatar() -> 1; uninitAvatar(); makeAvatarImage(source, target, width,
// height) with UTF-16 paths -> 1 when the target was written, 0 otherwise (unreadable or
// undecodable source, a source larger than 4096 x 4096 pixels, a size outside 1..1024, an
// unwritable target).
// Threads: any thread; no state is shared between calls.
#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/codepage.h"

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <png.h>

namespace {

// The largest picture decoded, in pixels each way: a small, highly compressed file must not make
// the server allocate gigabytes (4096 x 4096 RGB is 48 MiB).
constexpr unsigned kMaxSide = 4096;

struct tag_image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3
};

struct tag_jpeg_error {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void on_jpeg_error(j_common_ptr info) { longjmp(reinterpret_cast<tag_jpeg_error*>(info->err)->jump, 1); }

bool decode_jpeg(FILE* file, tag_image& out) {
  jpeg_decompress_struct info;
  tag_jpeg_error err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_jpeg_error;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  if (info.output_width == 0 || info.output_height == 0 || info.output_width > kMaxSide || info.output_height > kMaxSide ||
      info.output_components != 3) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  out.width = static_cast<int>(info.output_width);
  out.height = static_cast<int>(info.output_height);
  out.rgb.assign(static_cast<size_t>(out.width) * out.height * 3, 0);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.rgb.data() + static_cast<size_t>(info.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

bool decode_png(FILE* file, tag_image& out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != w * 3) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  out.width = static_cast<int>(w);
  out.height = static_cast<int>(h);
  out.rgb.assign(static_cast<size_t>(w) * h * 3, 0);
  std::vector<png_bytep> rows(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = out.rgb.data() + static_cast<size_t>(y) * w * 3;
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

tag_image scale(const tag_image& src, int width, int height) {
  tag_image out;
  out.width = width;
  out.height = height;
  out.rgb.assign(static_cast<size_t>(width) * height * 3, 0);
  for (int y = 0; y < height; ++y) {
    int y0 = static_cast<int>(static_cast<int64_t>(y) * src.height / height);
    int y1 = std::max(y0 + 1, static_cast<int>(static_cast<int64_t>(y + 1) * src.height / height));
    for (int x = 0; x < width; ++x) {
      int x0 = static_cast<int>(static_cast<int64_t>(x) * src.width / width);
      int x1 = std::max(x0 + 1, static_cast<int>(static_cast<int64_t>(x + 1) * src.width / width));
      uint64_t sum[3] = {0, 0, 0};
      uint64_t n = 0;
      for (int sy = y0; sy < y1 && sy < src.height; ++sy) {
        for (int sx = x0; sx < x1 && sx < src.width; ++sx) {
          const uint8_t* p = &src.rgb[(static_cast<size_t>(sy) * src.width + sx) * 3];
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
          ++n;
        }
      }
      uint8_t* q = &out.rgb[(static_cast<size_t>(y) * width + x) * 3];
      for (int c = 0; c < 3; ++c) q[c] = static_cast<uint8_t>(n ? sum[c] / n : 0);
    }
  }
  return out;
}

bool write_png(const std::string& path, const tag_image& img) {
  std::string temp = path + ".part";
  FILE* file = std::fopen(temp.c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    std::fclose(file);
    std::remove(temp.c_str());
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < img.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(img.rgb.data() + static_cast<size_t>(y) * img.width * 3));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  bool ok = std::fclose(file) == 0;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int initAvatar() { return 1; }

__attribute__((visibility("default"))) void uninitAvatar() {}

__attribute__((visibility("default"))) int makeAvatarImage(const char16_t* source, const char16_t* target, int width,
                                                           int height) {
  if (!source || !target || width < 1 || height < 1 || width > 1024 || height > 1024) return 0;
  std::string src = kv::utf16_to_utf8(std::u16string_view(source));
  std::string dst = kv::utf16_to_utf8(std::u16string_view(target));
  FILE* file = std::fopen(src.c_str(), "rb");
  if (!file) return 0;
  uint8_t magic[8] = {};
  size_t got = std::fread(magic, 1, sizeof magic, file);
  std::rewind(file);
  tag_image img;
  bool ok = false;
  if (got >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF) {
    ok = decode_jpeg(file, img);
  } else if (got == 8 && png_sig_cmp(magic, 0, 8) == 0) {
    ok = decode_png(file, img);
  }
  std::fclose(file);
  if (!ok) return 0;
  return write_png(dst, scale(img, width, height)) ? 1 : 0;
}

}  // extern "C"
