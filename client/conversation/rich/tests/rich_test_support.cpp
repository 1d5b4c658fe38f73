/*
 * Builds a throwaway program folder with an emoticon set for the tests and turns rich items into
 * short texts that they can compare. The constructor writes one picture for each entry and then
 * the ini file that lists them; the destructor removes the whole tree. Further files are written
 * below the same program folder, so a test's paths stay valid only while its folder object lives.
 */
#include "client/conversation/rich/tests/rich_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv_test {

EmoticonFolder::EmoticonFolder(const std::vector<std::string>& entries, const std::vector<int>& animated, int count) {
  root_ = kvtest::make_temp_dir("kv_rich");
  program_ = root_ + "/prog";
  kv::make_dirs(set_dir());
  // A negative count announces the real number of entries; any other value lets the ini file
  // announce a number that differs from what it lists.
  const size_t announced = count < 0 ? entries.size() : static_cast<size_t>(count);
  std::string text = "\xEF\xBB\xBF[emotions]\r\ncount=" + std::to_string(announced) + "\r\ncaption=Test\r\n";
  for (size_t n = 0; n < entries.size(); ++n) {
    // An empty entry gets no line in the ini file, but its picture is still made.
    if (!entries[n].empty()) text += std::to_string(n) + "=" + entries[n] + "\r\n";
    bool is_animated = false;
    for (int a : animated) is_animated |= a == static_cast<int>(n);
    const std::string relative = "misc/emotions/default/" + std::to_string(n) + ".gif";
    if (is_animated) {
      std::error_code ec;
      std::filesystem::copy_file(build_folder() + "/misc/emotions/default/91.gif", program_ + "/" + relative, ec);
    } else {
      picture(relative, 16, 16, emoticon_colour(static_cast<int>(n)));
    }
  }
  EXPECT_TRUE(kv::write_file_atomic(ini(), text));
}

EmoticonFolder::~EmoticonFolder() {
  std::error_code ec;
  // The overload with an error code is used because a destructor must not throw.
  std::filesystem::remove_all(root_, ec);
}

void EmoticonFolder::add_mobile(const std::string& letter_digits) {
  picture("misc/emotions/ios/" + letter_digits.substr(0, 1) + "/" + letter_digits + ".png", 16, 16, QColor(0, 160, 0));
}

std::string EmoticonFolder::write(const std::string& relative, const std::string& data) const {
  const std::string path = program_ + "/" + relative;
  kv::make_dirs(kv::dir_name(path));
  EXPECT_TRUE(kv::write_file_atomic(path, data));
  return path;
}

std::string EmoticonFolder::picture(const std::string& relative, int width, int height, QColor colour,
                                    const char* format) const {
  const std::string path = program_ + "/" + relative;
  kv::make_dirs(kv::dir_name(path));
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(colour);
  image.save(QString::fromStdString(path), format);
  return path;
}

std::vector<std::string> view_test_entries() {
  // The index is the emoticon's number; entries not set here stay empty.
  std::vector<std::string> e(98);
  e[0] = "a /ab";
  e[1] = "c /cd";
  e[5] = "x /xx";
  e[91] = "h /hb";
  e[93] = "s /sn";
  e[96] = "p /tt";
  e[97] = "v /au";
  return e;
}

std::string build_folder() {
  const char* build = std::getenv("KORVU_BUILD_DIR");
  return build != nullptr ? build : ".";
}

// 37 and 360 share no factor, so numbers below 360 all get different hues: 91 gives 3367 % 360 =
// 127.
QColor emoticon_colour(int n) { return QColor::fromHsv((n * 37) % 360, 200, 220); }

std::string describe(const std::vector<kv::tag_rich_item>& items, bool style_too) {
  std::string out;
  for (const kv::tag_rich_item& item : items) {
    if (!out.empty()) out += " ";
    if (item.starts_line) out += "|";
    switch (item.kind) {
      case kv::tag_rich_item::Text:
        out += "T";
        if (style_too) out += std::to_string(item.style);
        out += ":" + item.text.toStdString();
        break;
      case kv::tag_rich_item::Picture: out += "P:" + item.name.toStdString(); break;
      case kv::tag_rich_item::Control: out += "C:" + std::to_string(item.control); break;
    }
  }
  return out;
}

}  // namespace kv_test
