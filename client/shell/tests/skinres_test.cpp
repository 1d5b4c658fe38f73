// The skin table: which ini sections and values give entries, colours by their low bytes, the
// message box for a missing bitmap, reloads, the first of two equal names, and the default skin.
#include <gtest/gtest.h>

#include <QImage>

#include <string>
#include <utility>
#include <vector>

#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "client/shell/tests/shell_test_support.h"
#include "client/skin/skinres.h"
#include "platform/codepage.h"
#include "platform/paths.h"

namespace kv {
namespace {

// Two bitmaps of known sizes in a skin folder of the case's own.
std::string make_skin_folder(const std::string& name, const std::string& ini) {
  // The folder name comes from the caller, so two tests using the same name would share a folder.
  // The returned path keeps its trailing '/', which lets callers append a file name directly.
  std::string folder = kv::join_path(kv_test::temp_dir(), "skins/" + name) + "/";
  kv::make_dirs(folder);
  // The two pictures differ in both width and height, 4 by 3 against 2 by 5, so a returned size
  // alone tells which file an entry points to.
  QImage a(4, 3, QImage::Format_RGB32);
  a.fill(Qt::red);
  a.save(QString::fromStdString(folder + "a.png"));
  QImage b(2, 5, QImage::Format_RGB32);
  b.fill(Qt::blue);
  b.save(QString::fromStdString(folder + "b.png"));
  // An EXPECT, because an ASSERT cannot be used in a function that returns a value. After a failed
  // write the test goes on and reports further failures.
  EXPECT_TRUE(kv::write_file_atomic(folder + "skin.ini", ini));
  return folder;
}

struct ImageCheck {
  const char* name;
  int width;  // -1: no entry
  int height;
};
struct ColorCheck {
  const char* name;
  // get_color gives 0 for a name without an entry, so an expected 0 stands for "absent" in this
  // table and could not be told from a black entry.
  TColor color;
};
struct SkinCase {
  // Serves as the skin folder's name and as the generated test name, so it must be unique and hold
  // nothing but letters, digits and underscores.
  const char* label;
  const char* ini;
  std::vector<ImageCheck> images;
  std::vector<ColorCheck> colors;
  std::vector<std::string> boxes;  // texts of "Load file error!" boxes, relative to the folder
};

class SkinResTest : public ::testing::TestWithParam<SkinCase> {
 protected:
  void SetUp() override {
    kv_test::core_app();
    // The dialogs slot is the one filled: a message box ends up in the fixture's list, where the
    // test can count it, instead of on the screen.
    SystemServices fakes{nullptr, nullptr, nullptr, &dialogs, nullptr};
    set_services_for_test(fakes);
  }
  // Runs before the fixture's members are destroyed, so the services stop pointing at dialogs
  // while it still exists.
  void TearDown() override { restore_real_services(); }
  FakeDialogs dialogs;
};

TEST_P(SkinResTest, EntriesOfTheIni) {
  const SkinCase& c = GetParam();
  std::string folder = make_skin_folder(c.label, c.ini);
  Tres_skinres skin;
  skin.set_folder(folder.substr(0, folder.size() - 1));  // the trailing '/' is added
  // A missing bitmap does not make the load fail. The "missing_file" case gets past this line too
  // and shows its problem through the recorded box.
  ASSERT_TRUE(skin.load_skin());
  for (const ImageCheck& i : c.images) {
    SCOPED_TRACE(i.name);
    // No bitmap has a size of -7, so finding it again later proves that the lookup did not write
    // to the outputs.
    int32_t w = -7, h = -7;
    HDC dc = skin.get_image_dc(std::string_view(i.name), &w, &h);
    std::string path;
    if (i.width < 0) {
      EXPECT_EQ(dc, nullptr);
      EXPECT_EQ(w, -7);  // sizes untouched
      EXPECT_FALSE(skin.get_image_file(std::string_view(i.name), path));
    } else {
      ASSERT_NE(dc, nullptr);
      EXPECT_EQ(w, i.width);
      EXPECT_EQ(h, i.height);
      EXPECT_TRUE(skin.get_image_file(std::string_view(i.name), path));
      // rfind with start position 0 can match at the very beginning and nowhere else, which makes
      // this a "starts with the folder" check.
      EXPECT_EQ(path.rfind(folder, 0), 0u);
    }
  }
  for (const ColorCheck& col : c.colors) {
    SCOPED_TRACE(col.name);
    EXPECT_EQ(skin.get_color(std::string_view(col.name)), col.color);
  }
  // Stops the test on a different count, since the loop below indexes the recorded boxes by the
  // expected ones. An empty list in the table therefore demands that no box came up.
  ASSERT_EQ(dialogs.boxes.size(), c.boxes.size());
  for (size_t i = 0; i < c.boxes.size(); ++i) {
    EXPECT_EQ(dialogs.boxes[i].text.toStdString(), folder + c.boxes[i]);
    EXPECT_EQ(dialogs.boxes[i].caption, QStringLiteral("Load file error!"));
    EXPECT_EQ(dialogs.boxes[i].flags, MB_ICONEXCLAMATION);
  }
}

// An entry's name is the section, an underscore and the key, case kept: formbg under [image]
// becomes image_formbg. Sections count by their lower-case beginning, so [image2] gives entries
// and [Image] none. In a colour, 300 is 256 + 44 and leaves 44, the fourth number has no effect on
// the result, and numbers left out count as 0, so 10,20 is RGB(10, 20, 0).
INSTANTIATE_TEST_SUITE_P(
    Cases, SkinResTest,
    ::testing::Values(
        SkinCase{"plain", "[image]\nformbg=a.png\nbutimage=b.png\n",
                 {{"image_formbg", 4, 3}, {"image_butimage", 2, 5}, {"image_none", -1, 0}},
                 {},
                 {}},
        SkinCase{"null_value", "[image]\nlisticon=NULL\nother=null\n",
                 {{"image_listicon", -1, 0}, {"image_other", -1, 0}},
                 {},
                 {"null"}},  // "null" in other case is a file name, and missing
        SkinCase{"section_names", "[images]\nx=a.png\n[image2]\ny=b.png\n[Image]\nz=a.png\n[pic]\nw=a.png\n",
                 {{"images_x", 4, 3}, {"image2_y", 2, 5}, {"Image_z", -1, 0}, {"pic_w", -1, 0}},
                 {},
                 {}},
        SkinCase{"missing_file", "[image]\ngone=gone.png\nformbg=a.png\n",
                 {{"image_gone", -1, 0}, {"image_formbg", 4, 3}},
                 {},
                 {"gone.png"}},
        SkinCase{"colours",
                 "[color]\nred=255,0,0,0\nlow=300,0,0,0\nmix=1,2,3,4\nshort=10,20\nblank=\n[colors2]\nc=0,0,255,0\n"
                 "[Color]\nd=255,255,255,0\n",
                 {},
                 {{"color_red", RGB(255, 0, 0)}, {"color_low", RGB(44, 0, 0)}, {"color_mix", RGB(1, 2, 3)},
                  {"color_short", RGB(10, 20, 0)}, {"colors2_c", RGB(0, 0, 255)}, {"Color_d", 0},
                  {"color_none", 0}},
                 {}},
        SkinCase{"first_of_two", "[image]\nformbg=a.png\n[image]\nformbg=b.png\n[color]\nc=1,0,0,0\n[color]\nc=2,0,0,0\n",
                 {{"image_formbg", 4, 3}},
                 {{"color_c", RGB(1, 0, 0)}},
                 {}},
        SkinCase{"case_sensitive_lookup", "[image]\nFormBg=a.png\n",
                 {{"image_FormBg", 4, 3}, {"image_formbg", -1, 0}},
                 {},
                 {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SkinResReload, SameFolderTwiceKeepsOneEntryPerName) {
  kv_test::core_app();
  std::string folder = make_skin_folder("reload", "[image]\nformbg=a.png\nbutimage=b.png\n[color]\nbackground=1,2,3,0\n");
  Tres_skinres skin;
  skin.set_folder(folder);
  ASSERT_TRUE(skin.load_skin());
  ASSERT_TRUE(skin.load_skin());
  // Had the second load added to the table instead of replacing it, these counts would be 4 and 2.
  EXPECT_EQ(skin.image_count(), 2u);
  EXPECT_EQ(skin.color_count(), 1u);
  // A switch to another folder replaces everything.
  std::string other = make_skin_folder("reload_other", "[image]\nformbg=b.png\n");
  skin.set_folder(other);
  ASSERT_TRUE(skin.load_skin());
  EXPECT_EQ(skin.image_count(), 1u);
  int32_t w = 0, h = 0;
  EXPECT_NE(skin.get_image_dc(std::string_view("image_formbg"), &w, &h), nullptr);
  // Width 2 is b.png, so the name now leads to the new folder's picture and not to the 4 wide one
  // loaded before.
  EXPECT_EQ(w, 2);
  EXPECT_EQ(skin.get_color(std::string_view("color_background")), 0u);
}

TEST(SkinResReload, PosOfAMissingNameLeavesTheOutput) {
  kv_test::core_app();
  Tres_skinres skin;
  // Nothing was loaded, so no name can be found. The nines show whether a failed lookup still
  // writes to its output.
  int32_t out[4] = {9, 9, 9, 9};
  EXPECT_FALSE(skin.get_pos(u"color_none", out));
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(out[3], 9);
}

// The default skin of the source tree: every entry its skin.ini names loads, with the sizes the
// frame, title-button and flat-button layouts need.
TEST(DefaultSkin, LoadsWithTheLayoutsSizes) {
  kv_test::core_app();
  FakeDialogs dialogs;
  SystemServices fakes{nullptr, nullptr, nullptr, &dialogs, nullptr};
  set_services_for_test(fakes);
  Tres_skinres skin;
  skin.set_folder(KV_SOURCE_SKIN_DIR);
  ASSERT_TRUE(skin.load_skin());
  // The boxes stay readable after this, because the fake is a local of the test and not owned by
  // the services.
  restore_real_services();
  EXPECT_TRUE(dialogs.boxes.empty());
  struct Need {
    const char* name;
    int min_w, min_h;
  };
  // These are lower bounds, so a larger bitmap passes. image_mainformbg appears twice, and its
  // second height, 136 + 34 = 170, is the stricter one.
  const Need needs[] = {{"image_formbg", 50, 29 + 34},     {"image_mainformbg", 50, 63},
                        {"image_formtitlebut", 88 + 39, 57}, {"image_butimage", 3, 4 * 26},
                        {"image_butimagedo", 3, 4 * 26},   {"image_stateicon", 11, 55},
                        {"image_userstate", 80, 16},  // the marks side by side
                        // the main window's sign-in view and menus
                        {"image_mainformbg", 50, 136 + 34}, {"image_newbutl", 3, 4 * 30},
                        {"image_newbut", 3, 4 * 30},        {"image_newbutr", 3, 4 * 30},
                        {"image_loginstate_1", 5, 5},       {"image_loginedit", 60, 25},
                        {"image_formbase", 52 + 144, 5 * 15 + 1}, {"image_mmu_icon", 4 * 16, 16},
                        {"image_mmu_icon_mask", 4 * 16, 16}, {"image_64_mask", 64, 64}};
  for (const Need& n : needs) {
    SCOPED_TRACE(n.name);
    int32_t w = 0, h = 0;
    // Stops at a missing bitmap, whose sizes would stay 0 and add two misleading failures.
    ASSERT_NE(skin.get_image_dc(std::string_view(n.name), &w, &h), nullptr);
    EXPECT_GE(w, n.min_w);
    EXPECT_GE(h, n.min_h);
  }
  EXPECT_EQ(skin.get_image_dc(std::string_view("image_listicon")), nullptr);  // NULL in the ini
  for (const char* c : {"color_background", "color_infoformbg", "color_infonamenclr", "color_infonameoclr",
                        "color_infoshownclr", "color_infoshowoclr", "color_loginanibg", "color_mainchannelbg",
                        "color_mainlistbgcolr", "color_messageformbg", "color_msgfrmshowclr",
                        "color_selectphotoformbg", "color_textwindow"}) {
    // The numbers are not compared; it is enough that each colour has an entry. get_color could
    // not show this, as its 0 also means "absent".
    int32_t v[4];
    EXPECT_TRUE(skin.get_pos(utf8_to_utf16(c), v)) << c;
  }
  // The frame's grips are keyed on magenta.
  HDC frame = skin.get_image_dc(std::string_view("image_formbg"));
  // Reads the pixel at x 4, y 48. Redrawing the form background without magenta at this spot
  // breaks the test even when its size is right.
  EXPECT_EQ(frame->Pixel(4, 29 + 19), clFuchsia);
}

}  // namespace
}  // namespace kv
