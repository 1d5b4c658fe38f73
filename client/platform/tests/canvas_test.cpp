// The canvas: block transfers shown on a form and grabbed as a picture, text measuring with the
// fixed test font, flood fill.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QPoint>

#include <cstdlib>
#include <vector>

#include "client/platform/forms.h"
#include "client/platform/tests/test_app.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// 20 x 20: left half red, right half blue, with a magenta 4 x 4 square at (8, 8).
void make_source(TBitmap& bmp) {
  bmp.SetSize(20, 20);
  TCanvas* c = bmp.Canvas();
  c->Brush->Color = clRed;
  c->FillRect(TRect(0, 0, 10, 20));
  c->Brush->Color = clBlue;
  c->FillRect(TRect(10, 0, 20, 20));
  // Right and bottom edges are excluded, so the square covers 8 to 11 both ways. It straddles the
  // red and blue border at x = 10 and must be filled last to lie on top.
  c->Brush->Color = clFuchsia;
  c->FillRect(TRect(8, 8, 12, 12));
}

// The form behind the screenshot test. Its paint box fills the client area, so a position in the
// box is the same position in the grabbed picture. The source bitmap is prepared in the
// constructor because the paint handler copies from it.
class Tfrm_blit : public TForm {
 public:
  TPaintBox* pbx_canvas;
  TBitmap source;
  Tfrm_blit() {
    make_source(source);
    pbx_canvas = make<TPaintBox>("pbx_canvas");
    pbx_canvas->Align = alClient;
    pbx_canvas->Color = clWhite;
    pbx_canvas->OnPaint = method(this, &Tfrm_blit::pbx_canvasPaint);
    resize(200, 100);
  }
  void pbx_canvasPaint(TObject*) {
    HDC dc = pbx_canvas->Canvas();
    // The three copies stand side by side from y = 10: unscaled at x 10 to 29, doubled at 40 to
    // 79, and doubled without the key colour at 100 to 139.
    BitBlt(dc, 10, 10, 20, 20, source.dc(), 0, 0, SRCCOPY);
    StretchBlt(dc, 40, 10, 40, 40, source.dc(), 0, 0, 20, 20, SRCCOPY);
    // Yellow is laid down before the keyed copy, so the pixels that copy leaves out can be
    // recognised by it.
    dc->Brush->Color = clYellow;
    dc->FillRect(TRect(100, 10, 140, 50));
    TransparentBlt(dc, 100, 10, 40, 40, source.dc(), 0, 0, 20, 20, clFuchsia);
    dc->Brush->Style = bsClear;
    dc->Font->Color = clBlack;
    // The text gets its own band below the copies, y 60 to 89, where the test counts dark pixels
    // without meeting the blocks above.
    TRect r(10, 60, 190, 90);
    DrawText(dc, QStringLiteral("Korvu"), &r, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
  }
};

class CanvasTest : public ::testing::Test {
 protected:
  // Qt needs its application object before a widget or pixmap is made, so this runs ahead of each
  // test body.
  void SetUp() override { kv_test::core_app(); }
};

struct PixelRow {
  const char* name;
  int x, y;
  TColor expect;
};

// The pixels are checked in the picture read back from the PNG, so saving and loading are covered
// along with the drawing.
TEST_F(CanvasTest, ScreenshotOfBitBltStretchBltAndTransparentBlt) {
  Tfrm_blit form;
  form.Show();
  QImage shot = form.grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(shot.size(), QSize(200, 100));

  const kvtest::TempDir temp_folder_dir("kvcanvas");
  const std::string& temp_folder = temp_folder_dir.path();
  ASSERT_FALSE(temp_folder.empty());
  const char* tmpl = temp_folder.c_str();
  QString png = QString::fromUtf8(tmpl) + QStringLiteral("/blit.png");
  ASSERT_TRUE(shot.save(png, "PNG"));
  QImage back(png);
  ASSERT_FALSE(back.isNull());
  back = back.convertToFormat(QImage::Format_RGB32);

  // Positions follow from the source: a doubled copy puts source column s at 40 + 2 * s. The last
  // red column, 9, lands on 58 and 59, so blue begins at 60; the key square starts at 40 + 16 = 56
  // and 10 + 16 = 26. In the keyed copy, (118, 28) is source pixel (9, 9), inside the square, so
  // yellow must show there.
  const PixelRow rows[] = {
      {"BitBlt: red half", 10, 10, clRed},
      {"BitBlt: blue half", 29, 29, clBlue},
      {"BitBlt keeps the key colour", 19, 19, clFuchsia},
      {"StretchBlt: top-left", 40, 10, clRed},
      {"StretchBlt: doubled red column", 59, 49, clRed},
      {"StretchBlt: doubled blue column", 60, 49, clBlue},
      {"StretchBlt: magenta scaled to 8 x 8", 56, 26, clFuchsia},
      {"TransparentBlt: red copied", 100, 10, clRed},
      {"TransparentBlt: blue copied", 139, 49, clBlue},
      {"TransparentBlt: key left out", 118, 28, clYellow},
      {"TransparentBlt: key left out, corner", 116, 26, clYellow},
      {"untouched background", 190, 5, clWhite},
  };
  for (const PixelRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(from_qcolor(back.pixelColor(row.x, row.y)), row.expect);
  }
  // Some text pixels are dark in the text band.
  int dark = 0;
  for (int y = 60; y < 90; ++y)
    for (int x = 10; x < 190; ++x)
      if (qGray(back.pixel(x, y)) < 100) ++dark;
  // A loose lower bound shows that text was drawn without tying the test to exact glyph shapes.
  EXPECT_GT(dark, 10);
  if (std::getenv("KV_KEEP_PNG") == nullptr) {
    QFile::remove(png);
    QDir().rmdir(QString::fromUtf8(tmpl));
  } else {
    printf("screenshot kept at %s\n", png.toUtf8().constData());
  }
}

struct TextRow {
  const char* name;
  QString text;
  uint32_t flags;
  int width;  // of the rectangle given
  bool expect_wider_than_given;
  bool expect_multi_line;
};

// The height of one measured line serves as the yardstick: a row counts as multi-line when its
// height exceeds line_h.
TEST_F(CanvasTest, DrawTextMeasuresWithCalcRect) {
  TBitmap bmp(10, 10);
  TCanvas* c = bmp.Canvas();
  TRect one(0, 0, 1000, 0);
  DrawText(c, QStringLiteral("Korvu"), &one, DT_CALCRECT | DT_SINGLELINE);
  const int line_h = one.Height();
  ASSERT_GT(line_h, 0);
  EXPECT_EQ(one.Width(), c->TextWidth(QStringLiteral("Korvu")));
  // The return value is the text height, and it is the same for another word because a line's
  // height comes from the font, not from the letters.
  EXPECT_EQ(DrawText(c, QStringLiteral("x"), &one, DT_CALCRECT | DT_SINGLELINE), line_h);

  const TextRow rows[] = {
      {"single line ignores the width", QStringLiteral("a long line of words"), DT_SINGLELINE, 10, true, false},
      {"word break wraps to the width", QStringLiteral("a long line of words"), DT_WORDBREAK, 40, false, true},
      {"two lines without word break", QStringLiteral("one\ntwo"), 0, 200, false, true},
      {"ampersand prefix is not measured", QStringLiteral("&&x"), DT_SINGLELINE, 200, false, false},
  };
  for (const TextRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts with the given width and no height, so the height found afterwards comes
    // from the measuring alone.
    TRect r(0, 0, row.width, 0);
    int h = DrawText(c, row.text, &r, row.flags | DT_CALCRECT);
    EXPECT_EQ(h, r.Height());
    EXPECT_EQ(r.Width() > row.width, row.expect_wider_than_given);
    EXPECT_EQ(h > line_h, row.expect_multi_line);
  }
  // In this text "&&" stands for one literal ampersand, so the width must equal that of "&x"
  // measured plainly.
  TRect amp(0, 0, 200, 0);
  DrawText(c, QStringLiteral("&&x"), &amp, DT_SINGLELINE | DT_CALCRECT);
  EXPECT_EQ(amp.Width(), c->TextWidth(QStringLiteral("&x")));
}

// The meaning of key depends on style: with fsSurface it is the colour being replaced, with
// fsBorder the colour that stops the fill.
struct FillRow {
  const char* name;
  TFillStyle style;
  TColor key;
  int x, y;
  TColor inside_after, outside_after;
};

TEST_F(CanvasTest, FloodFillSurfaceAndBorder) {
  // In the last row the start pixel is white while the key is red, so nothing may be filled and
  // the inside stays white.
  const FillRow rows[] = {
      {"surface fills the white area inside the frame", fsSurface, clWhite, 5, 5, clLime, clWhite},
      {"border fills up to the frame colour", fsBorder, clBlack, 5, 5, clLime, clWhite},
      {"start on another colour changes nothing", fsSurface, clRed, 5, 5, clWhite, clWhite},
  };
  for (const FillRow& row : rows) {
    SCOPED_TRACE(row.name);
    TBitmap bmp(30, 30);
    TCanvas* c = bmp.Canvas();
    c->Pen->Color = clBlack;
    c->Brush->Style = bsClear;
    // The frame's pixels run from 2 to 11, so (5, 5) and (6, 6) lie inside, (20, 20) outside and
    // (2, 2) on the frame. The clear brush leaves the inside white for the fill to find.
    c->Rectangle(2, 2, 12, 12);  // black frame, white inside
    c->Brush->Style = bsSolid;
    c->Brush->Color = clLime;
    c->FloodFill(row.x, row.y, row.key, row.style);
    EXPECT_EQ(c->Pixel(6, 6), row.inside_after);
    EXPECT_EQ(c->Pixel(20, 20), row.outside_after);
    EXPECT_EQ(c->Pixel(2, 2), clBlack);
  }
}

// The scan-line fill reaches exactly the 4-connected area a plain pixel-by-pixel search reaches,
// including pockets that open upwards and downwards from a span (noise of two colours).
TEST_F(CanvasTest, FloodFillMatchesAPixelSearchOnNoise) {
  // Unequal sides make a mix-up of x and y show. The fixed seed gives the same noise in every run,
  // so a failing round can be repeated; the unsigned arithmetic wraps by definition.
  const int w = 61, h = 47;
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    TBitmap bmp(w, h);
    TCanvas* c = bmp.Canvas();
    // About 45 in 100 pixels become black. The shift skips the low bits, which repeat after short
    // periods in a generator of this kind.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) c->SetPixel(x, y, (next() >> 16) % 100 < 45 ? clBlack : clWhite);
    const int sx = static_cast<int>((next() >> 8) % w), sy = static_cast<int>((next() >> 8) % h);
    // The key is the start pixel's own colour, so the area holds at least that pixel, whether it
    // is black or white.
    const TColor key = c->Pixel(sx, sy);
    // The reference search must finish before FloodFill changes the picture it reads. It keeps its
    // own stack; neighbours are pushed unchecked, and those outside, already reached or of another
    // colour are dropped when popped.
    std::vector<char> reach(w * h, 0);
    std::vector<QPoint> todo{QPoint(sx, sy)};
    while (!todo.empty()) {
      QPoint p = todo.back();
      todo.pop_back();
      if (p.x() < 0 || p.y() < 0 || p.x() >= w || p.y() >= h) continue;
      char& r = reach[p.y() * w + p.x()];
      if (r != 0 || c->Pixel(p.x(), p.y()) != key) continue;
      r = 1;
      // Only the four side neighbours are followed, so areas that touch at a corner stay separate.
      todo.insert(todo.end(), {QPoint(p.x() + 1, p.y()), QPoint(p.x() - 1, p.y()), QPoint(p.x(), p.y() + 1),
                               QPoint(p.x(), p.y() - 1)});
    }
    std::vector<TColor> before(w * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) before[y * w + x] = c->Pixel(x, y);
    c->Brush->Color = clRed;
    c->FloodFill(sx, sy, key, fsSurface);
    // All 61 * 47 = 2867 pixels are compared: reached ones must be red, the others unchanged.
    // Counting them gives one failure per round instead of one per pixel.
    int wrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        wrong += c->Pixel(x, y) != (reach[y * w + x] != 0 ? clRed : before[y * w + x]);
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(CanvasTest, ShapesStayInsideTheirRectangle) {
  TBitmap bmp(40, 40);
  TCanvas* c = bmp.Canvas();
  c->Pen->Color = clBlue;
  c->Brush->Color = clRed;
  // The right and bottom edges are left out: 5 to 15 draws pixels 5 to 14, so the frame is still
  // at (14, 14) and (15, 15) keeps the background.
  c->Rectangle(5, 5, 15, 15);
  EXPECT_EQ(c->Pixel(5, 5), clBlue);
  EXPECT_EQ(c->Pixel(14, 14), clBlue);
  EXPECT_EQ(c->Pixel(15, 15), clWhite);
  EXPECT_EQ(c->Pixel(10, 10), clRed);
  c->Ellipse(20, 20, 30, 30);
  EXPECT_EQ(c->Pixel(25, 25), clRed);
  // The corner of the bounding rectangle lies outside the curve, so it must stay white.
  EXPECT_EQ(c->Pixel(20, 20), clWhite);
  c->MoveTo(0, 35);
  c->LineTo(10, 35);
  EXPECT_EQ(c->Pixel(0, 35), clBlue);
  EXPECT_EQ(c->Pixel(9, 35), clBlue);
  EXPECT_EQ(c->Pixel(10, 35), clWhite);  // the end point is left out
}

// A box that draws itself shows the same picture at every paint; a large one keeps no picture
// between paints (a window's background would cost as much as the window), a small one and a box
// drawn on from outside keep theirs.
TEST_F(CanvasTest, LargeSelfDrawnBoxKeepsNoPictureBetweenPaints) {
  // A picture is expected to be dropped only when the box is both large and drawn by its own
  // handler. The sizes compare 540 * 510 = 275400 pixels with 255 * 256 = 65280.
  struct Row {
    const char* what;
    int width, height;
    bool draws_itself;
    bool kept;
  } const rows[] = {
      {"a window's background", 540, 510, true, false},
      {"just below the kept size", 255, 256, true, true},
      {"a large box drawn on from outside", 540, 510, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Declared before the form, so it outlives the box whose handler counts in it by reference.
    int paints = 0;
    TForm form;
    form.resize(r.width, r.height);
    auto* box = form.make<TPaintBox>("pbx_box");
    box->SetBounds(0, 0, r.width, r.height);
    box->Color = clWhite;
    // Both kinds of box get the same picture, red from 10 to 29 on white, so the same two pixels
    // can be checked for every row.
    auto draw = [box] {
      box->Canvas()->Brush->Color = clRed;
      box->Canvas()->FillRect(TRect(10, 10, 30, 30));
    };
    if (r.draws_itself)
      box->OnPaint = [draw, &paints](TObject*) {
        ++paints;
        draw();
      };
    form.Show();
    if (!r.draws_itself) draw();  // once the box has its size
    // The second grab is the telling one: a box that kept nothing must produce the picture again
    // through OnPaint, and the others must still show theirs.
    for (int shot = 0; shot < 2; ++shot) {
      const QImage shown = box->grab().toImage().convertToFormat(QImage::Format_RGB32);
      EXPECT_EQ(from_qcolor(shown.pixelColor(20, 20)), clRed) << "shot " << shot;
      EXPECT_EQ(from_qcolor(shown.pixelColor(5, 5)), clWhite) << "shot " << shot;
      EXPECT_EQ(!box->Canvas()->image()->isNull(), r.kept) << "shot " << shot;
    }
    if (r.draws_itself) {
      // Only a lower bound, since showing the form may cause paints beyond the two grabs.
      EXPECT_GE(paints, 2);
    }
    // Asked for now, the box's picture is drawn whole again.
    const QImage& now = box->paint_now();
    // This holds for every row: the box that keeps nothing still hands out a full-size picture,
    // and the one drawn from outside has not lost its square.
    EXPECT_EQ(now.size(), QSize(r.width, r.height));
    EXPECT_EQ(from_qcolor(now.pixelColor(20, 20)), clRed);
  }
}

}  // namespace
}  // namespace kv
