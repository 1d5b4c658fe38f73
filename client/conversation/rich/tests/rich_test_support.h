// Helpers of the message text, view and editor tests: a program folder of the test's own with a
// small emoticon set, the build's shipped set, and the items of a control as short text.
#pragma once
#include <QColor>
#include <QString>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/conversation/rich/rich_content.h"

namespace kv_test {

// A program folder under a fresh temporary folder (removed with the object), holding
// misc/emotions/default/ with an emotions.ini of the given entries ("name code" values in number
// order; an empty value writes no key) and a picture per number: a 16 x 16 PNG of one colour
// (files named N.gif: pictures are read by content). Entries listed in `animated` get the
// build's animated emoticon 91 instead.
class EmoticonFolder {
 public:
  explicit EmoticonFolder(const std::vector<std::string>& entries, const std::vector<int>& animated = {},
                          int count = -1);
  ~EmoticonFolder();
  const std::string& program() const { return program_; }
  std::string set_dir() const { return program_ + "/misc/emotions/default/"; }
  std::string ini() const { return set_dir() + "emotions.ini"; }
  // Writes a mobile emoticon picture (misc/emotions/ios/x/xNNN.png).
  void add_mobile(const std::string& letter_digits);
  // Writes a file below the folder; returns its path.
  std::string write(const std::string& relative, const std::string& data) const;
  // A picture file of the given size and colour below the folder; returns its path.
  std::string picture(const std::string& relative, int width, int height, QColor colour, const char* format = "PNG") const;

 private:
  std::string root_;
  std::string program_;
};

// The entries of the view and editor tests: 0 "/ab", 1 "/cd", 5 "/xx" (the notice mark), 91 "/hb"
// (animated), 93 "/sn", 96 "/tt", 97 "/au".
std::vector<std::string> view_test_entries();

// The build's program folder (KORVU_BUILD_DIR), where the shipped misc/ is copied.
std::string build_folder();
// The colour of picture number n of an EmoticonFolder.
QColor emoticon_colour(int n);

// The items as short text: "T:text" (text items with their style as "T3:text" when style_too),
// "P:name", "C:number"; items that start a line begin with "|".
std::string describe(const std::vector<kv::tag_rich_item>& items, bool style_too = false);

}  // namespace kv_test
