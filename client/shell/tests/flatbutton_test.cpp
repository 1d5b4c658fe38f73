// The flat skinned button: which face each state draws, the glyph count rules, the pressed shift,
// face heights that round down, the plain look without a background, and screenshots of the four
// faces. The paint box with caption only stores its caption.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>

#include "client/platform/tests/test_app.h"
#include "client/shell/tests/shell_test_support.h"
#include "client/skin/kvpaintbox.h"

namespace kv {
namespace {

#ifndef KV_SOURCE_SKIN_DIR
#define KV_SOURCE_SKIN_DIR ""
#endif

// A background of four solid faces (26 high, 3 columns of 8) with a magenta corner pixel.
TBitmap* face_bitmap(int face_h = 26) {
  static TBitmap bmp;
  QImage img(24, 4 * face_h, QImage::Format_RGB32);
  const QColor faces[4] = {QColor(10, 10, 200), QColor(10, 200, 10), QColor(200, 10, 10), QColor(120, 120, 120)};
  for (int f = 0; f < 4; ++f)
    for (int y = 0; y < face_h; ++y)
      for (int x = 0; x < 24; ++x) img.setPixelColor(x, f * face_h + y, faces[f]);
  for (int f = 0; f < 4; ++f) img.setPixelColor(0, f * face_h, QColor(255, 0, 255));
  bmp.Assign(img);
  return &bmp;
}

struct FaceCase {
  const char* label;
  bool enabled;
  bool mouse_inside;
  bool selected;
  bool focused;
  int face;
  QRgb middle;  // the pixel in the middle of the drawn button
};

class FlatButtonFaces : public ::testing::TestWithParam<FaceCase> {};

TEST_P(FlatButtonFaces, StateGivesFace) {
  kv_test::core_app();
  const FaceCase& c = GetParam();
  QWidget host;
  host.resize(200, 60);
  TkvFlatButton button(&host);
  button.SetBounds(10, 10, 90, 26);
  button.SetBKBmp(*face_bitmap());
  host.show();
  if (c.mouse_inside) button.CMMouseEnter();
  if (c.focused) {
    host.activateWindow();
    button.setFocus();
  }
  button.Enabled = c.enabled;
  QImage drawn = button.DrawItem(c.selected, c.focused);
  EXPECT_EQ(button.face(), c.face);
  EXPECT_EQ(drawn.pixel(45, 13) & 0xFFFFFF, c.middle & 0xFFFFFF);
  EXPECT_EQ(qAlpha(drawn.pixel(0, 0)), 0);  // magenta is transparent
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlatButtonFaces,
    ::testing::Values(FaceCase{"normal", true, false, false, false, 0, qRgb(10, 10, 200)},
                      FaceCase{"hot", true, true, false, false, 1, qRgb(10, 200, 10)},
                      FaceCase{"pressed", true, false, true, false, 2, qRgb(200, 10, 10)},
                      FaceCase{"pressed_inside", true, true, true, false, 2, qRgb(200, 10, 10)},
                      FaceCase{"disabled", false, false, false, false, 3, qRgb(120, 120, 120)},
                      // disabled while the pointer was inside: the flag stays and the hot face shows
                      FaceCase{"disabled_inside", false, true, false, false, 1, qRgb(10, 200, 10)}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(FlatButton, MouseFlagFollowsEnterAndLeaveOnlyWhileEnabled) {
  kv_test::core_app();
  TkvFlatButton b(nullptr);
  b.CMMouseEnter();
  EXPECT_TRUE(b.mouse_inside());
  b.Enabled = false;
  b.CMMouseLeave();
  EXPECT_TRUE(b.mouse_inside());  // kept while disabled
  b.Enabled = true;
  b.CMMouseLeave();
  EXPECT_FALSE(b.mouse_inside());
  b.Enabled = false;
  b.CMMouseEnter();
  EXPECT_FALSE(b.mouse_inside());  // not set while disabled
  EXPECT_EQ(b.Dispatch(WM_ERASEBKGND), 1);
}

TEST(FlatButton, NumGlyphsRules) {
  kv_test::core_app();
  struct Row {
    int set;
    int expect;
  };
  TkvFlatButton b(nullptr);
  const Row rows[] = {{7, 4}, {-1, 1}, {3, 3}, {0, 3}, {2, 2}, {4, 4}};
  for (const Row& r : rows) {
    b.SetNumGlyphs(r.set);
    EXPECT_EQ(b.GetNumGlyphs(), r.expect) << "set " << r.set;
  }
  // A glyph whose width is a multiple of its height sets the count; above 4 it becomes 1.
  struct GlyphRow {
    int w, h, expect;
  };
  const GlyphRow glyphs[] = {{32, 16, 2}, {64, 16, 4}, {80, 16, 1}, {16, 16, 1}, {20, 16, 1}};
  for (const GlyphRow& g : glyphs) {
    TkvFlatButton fresh(nullptr);
    TBitmap bmp(g.w, g.h);
    fresh.SetGlyph(bmp);
    EXPECT_EQ(fresh.GetNumGlyphs(), g.expect) << g.w << "x" << g.h;
  }
}

TEST(FlatButton, FaceHeightRoundsDownAndSourceIsButtonHigh) {
  kv_test::core_app();
  TkvFlatButton b(nullptr);
  b.resize(60, 20);
  QImage img(24, 105, QImage::Format_RGB32);  // 105 / 4 = 26
  img.fill(Qt::white);
  TBitmap bmp;
  bmp.Assign(img);
  b.SetBKBmp(bmp);
  b.DrawItem(false, false);
  EXPECT_EQ(b.face_height(), 26);
}

// A pressed button moves glyph and caption one pixel right and down; the background stays.
TEST(FlatButton, PressedShiftsGlyphNotBackground) {
  kv_test::core_app();
  TkvFlatButton b(nullptr);
  b.resize(60, 26);
  // Every face the same colour, so only the glyph differs.
  QImage bg(24, 104, QImage::Format_RGB32);
  bg.fill(QColor(200, 200, 200));
  TBitmap bgb;
  bgb.Assign(bg);
  b.SetBKBmp(bgb);
  QImage glyph(8, 8, QImage::Format_RGB32);
  glyph.fill(QColor(255, 0, 255));
  glyph.setPixelColor(3, 3, QColor(0, 0, 0));  // one dark pixel; bottom-left is the key
  TBitmap gb;
  gb.Assign(glyph);
  b.SetGlyph(gb);
  auto dark_at = [](const QImage& img) {
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x)
        if ((img.pixel(x, y) & 0xFFFFFF) == 0) return QPoint(x, y);
    return QPoint(-1, -1);
  };
  QPoint up = dark_at(b.DrawItem(false, false));
  QImage down_img = b.DrawItem(true, false);
  QPoint down = dark_at(down_img);
  ASSERT_NE(up, QPoint(-1, -1));
  EXPECT_EQ(down, up + QPoint(1, 1));
  EXPECT_EQ(down_img.pixel(0, 0) & 0xFFFFFF, qRgb(200, 200, 200) & 0xFFFFFF);
}

TEST(FlatButton, DisabledImageIsEmbossedWhenTheGlyphLacksIt) {
  kv_test::core_app();
  QImage glyph(4, 4, QImage::Format_RGB32);
  glyph.fill(QColor(255, 0, 255));
  glyph.setPixelColor(1, 1, QColor(0, 0, 255));
  TButtonGlyph g;
  g.set_glyph(glyph);
  QImage dis = g.image_for(bsDisabled);
  EXPECT_EQ(dis.pixel(1, 1) & 0xFFFFFF, qRgb(128, 128, 128) & 0xFFFFFF);
  EXPECT_EQ(dis.pixel(2, 2) & 0xFFFFFF, qRgb(255, 255, 255) & 0xFFFFFF);
  EXPECT_EQ(qAlpha(dis.pixel(0, 0)), 0);
}

TEST(FlatButton, EmptyBackgroundPaintsThePlatformButton) {
  kv_test::core_app();
  TkvFlatButton b(nullptr);
  b.resize(80, 26);
  b.setText(QStringLiteral("OK"));
  QImage shot = b.grab().toImage();
  EXPECT_FALSE(shot.isNull());
  EXPECT_GE(b.paint_count(), 1);
  EXPECT_EQ(b.face(), 0);  // the skinned drawing never ran
}

TEST(FlatButton, FourFacesScreenshot) {
  kv_test::core_app();
  TBitmap skin;
  ASSERT_TRUE(skin.LoadFromFile(QStringLiteral(KV_SOURCE_SKIN_DIR "butimage.png")));
  QImage sheet(4 * 100, 40, QImage::Format_ARGB32);
  sheet.fill(QColor(236, 242, 250));
  QPainter p(&sheet);
  const char* names[] = {"normal", "hot", "pressed", "disabled"};
  for (int f = 0; f < 4; ++f) {
    QWidget host;
    host.resize(100, 40);
    TkvFlatButton b(&host);
    b.SetBounds(5, 7, 90, 26);
    b.setText(QStringLiteral("Send"));
    b.SetBKBmp(skin);
    if (f == 1) b.CMMouseEnter();
    if (f == 3) b.Enabled = false;
    QImage face = b.DrawItem(f == 2, false);
    EXPECT_EQ(b.face(), f) << names[f];
    p.drawImage(f * 100 + 5, 7, face);
    kv_test::save_image(face, std::string("flat_button_") + names[f]);
  }
  p.end();
  kv_test::save_image(sheet, "flat_button_faces");
}

TEST(PaintBox, CaptionIsOnlyStored) {
  kv_test::core_app();
  TkvPaintBox box(nullptr);
  EXPECT_TRUE(box.Caption.get().isEmpty());
  box.SetCaption(QStringLiteral("Files"));
  EXPECT_EQ(box.Caption.get(), QStringLiteral("Files"));
  box.Caption = QStringLiteral("Disk");
  EXPECT_EQ(box.Caption.get(), QStringLiteral("Disk"));
}

}  // namespace
}  // namespace kv
