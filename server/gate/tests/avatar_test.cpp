// The avatar library bin/libkvpic.so as the login server binds it: a photo is scaled to the asked
// size; a picture larger than 4096 pixels either way is refused before anything is decoded, so
// that a small, highly compressed upload cannot make the server allocate gigabytes.
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/binder.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "server/kernel/tests/kernel_harness.h"
#include "testkit/temp_dir.h"

namespace {

// Writes a grey RGB picture of w x h pixels.
bool write_picture(const std::string& path, uint32_t w, uint32_t h) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(static_cast<size_t>(w) * 3, 0x80);
  for (uint32_t y = 0; y < h; ++y) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

// The size of a PNG file's picture; 0 x 0 when it is none.
std::pair<uint32_t, uint32_t> picture_size(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {0, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::pair<uint32_t, uint32_t> size{0, 0};
  if (!setjmp(png_jmpbuf(png))) {
    png_init_io(png, f);
    png_read_info(png, info);
    size = {png_get_image_width(png, info), png_get_image_height(png, info)};
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return size;
}

TEST(Avatar, ScalesPhotosAndRefusesHugePictures) {
  static const char* const names[3] = {"initAvatar", "uninitAvatar", "makeAvatarImage"};
  void* entries[3] = {};
  kv::Library lib;
  ASSERT_TRUE(lib.bind(kvtest::build_dir() + "/bin/libkvpic.so", names, entries, 3)) << lib.error();
  auto make = reinterpret_cast<int (*)(const char16_t*, const char16_t*, int, int)>(entries[2]);
  const kvtest::TempDir folder("kvavatar");
  const std::string dir = folder.path();
  const struct {
    const char* what;
    uint32_t w, h;
    bool made;
  } rows[] = {
      {"an ordinary photo", 100, 80, true},
      {"as wide as allowed", 4096, 1, true},
      {"one pixel too wide", 4097, 1, false},
      {"too tall", 1, 5000, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::string source = dir + "/source.png", target = dir + "/target.png";
    ::unlink(target.c_str());
    ASSERT_TRUE(write_picture(source, r.w, r.h));
    std::u16string s = kv::utf8_to_utf16(source), t = kv::utf8_to_utf16(target);
    EXPECT_EQ(make(s.c_str(), t.c_str(), 64, 64), r.made ? 1 : 0);
    EXPECT_EQ(kv::file_exists(target), r.made);
    if (r.made) {
      EXPECT_EQ(picture_size(target), (std::pair<uint32_t, uint32_t>{64, 64}));
    }
  }
  std::string cmd = "rm -rf '" + dir + "'";
  (void)std::system(cmd.c_str());
}

}  // namespace
