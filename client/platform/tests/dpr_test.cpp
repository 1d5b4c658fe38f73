// Painting on a scaled screen: a paint box draws at the screen's resolution (its backing image
// has the device pixels), so text and shapes stay sharp; pixel operations of the canvas cover the
// device pixels of their logical pixel. The program runs at a scale factor of 2.
#include <gtest/gtest.h>

#include <QPixmap>
#include <QRect>

#include <memory>

#include "client/platform/forms.h"
#include "client/platform/tests/test_app.h"

namespace kv {
namespace {

// Set before the application object exists, for the whole program.
const bool g_scaled = [] {
  qputenv("QT_SCALE_FACTOR", "2");
  return true;
}();

TEST(ScaledPainting, PaintBoxDrawsAtDeviceResolution) {
  ASSERT_TRUE(g_scaled);
  kv_test::core_app();
  class Tfrm_box : public TForm {
   public:
    TPaintBox* pbx = nullptr;
    Tfrm_box() {
      resize(120, 60);
      pbx = make<TPaintBox>("pbx_text");
      pbx->SetBounds(0, 0, 100, 40);
      pbx->Color = clWhite;
      pbx->OnPaint = [this](TObject*) {
        TCanvas* c = pbx->Canvas();
        c->Font->Height = -14;
        c->Brush->Style = bsClear;
        c->TextOut(4, 4, QStringLiteral("Ag\u4E2D"));
        c->Pen->Color = clBlue;
        c->Brush->Style = bsClear;
        c->Ellipse(60, 4, 96, 36);
      };
    }
  };
  std::unique_ptr<Tfrm_box> form(create_form<Tfrm_box>());
  form->Show();
  ASSERT_EQ(form->devicePixelRatioF(), 2.0);
  const QImage& backing = form->pbx->paint_now();
  EXPECT_EQ(backing.size(), QSize(200, 80));
  EXPECT_EQ(backing.devicePixelRatio(), 2.0);
  QImage shown = form->pbx->grab().toImage();
  EXPECT_EQ(shown.size(), QSize(200, 80));
  // Drawn at the device's resolution: edges fall inside 2 x 2 blocks, which an enlarged
  // 100 x 40 picture never shows.
  EXPECT_GT(kv_test::mixed_blocks(shown, {}), 20);

  // The canvas still speaks in logical pixels.
  TCanvas* c = form->pbx->Canvas();
  c->SetPixel(3, 3, clRed);
  EXPECT_EQ(c->Pixel(3, 3), clRed);
  for (int y = 6; y < 8; ++y)
    for (int x = 6; x < 8; ++x) EXPECT_EQ(qRed(backing.pixel(x, y)), 255) << x << "," << y;
  EXPECT_NE(backing.pixel(8, 6), backing.pixel(7, 6));
  c->Brush->Color = clLime;
  c->FloodFill(1, 30, clWhite, fsSurface);
  EXPECT_EQ(c->Pixel(1, 30), clLime);
  EXPECT_EQ(c->Pixel(3, 3), clRed);
}

// A part of a box repainted alone shows what the whole box shows there, in device pixels.
TEST(ScaledPainting, PartOfAPaintBoxRepaintsAsTheWhole) {
  kv_test::core_app();
  class Tfrm_box : public TForm {
   public:
    TPaintBox* pbx = nullptr;
    Tfrm_box() {
      resize(120, 60);
      pbx = make<TPaintBox>("pbx_parts");
      pbx->SetBounds(0, 0, 100, 40);
      pbx->OnPaint = [this](TObject*) {
        TCanvas* c = pbx->Canvas();
        c->Brush->Style = bsSolid;
        struct Part {
          TColor colour;
          TRect r;
        } parts[] = {{clRed, TRect(0, 0, 50, 20)}, {clLime, TRect(50, 0, 100, 20)}, {clBlue, TRect(0, 20, 100, 40)}};
        for (const Part& p : parts) {
          c->Brush->Color = p.colour;
          c->FillRect(p.r);
        }
      };
    }
  };
  std::unique_ptr<Tfrm_box> form(create_form<Tfrm_box>());
  form->Show();
  ASSERT_EQ(form->devicePixelRatioF(), 2.0);
  // The colour the box shows at a logical point.
  auto colour_at = [](QPointF p) {
    return p.y() < 20 ? (p.x() < 50 ? qRgb(255, 0, 0) : qRgb(0, 255, 0)) : qRgb(0, 0, 255);
  };
  struct Row {
    const char* what;
    QRect part;
  } rows[] = {{"the whole box", QRect(0, 0, 100, 40)},
              {"across all three colours", QRect(40, 10, 20, 20)},
              {"the right edge", QRect(90, 0, 10, 40)},
              {"one corner pixel", QRect(99, 39, 1, 1)}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const QImage part = form->pbx->grab(r.part).toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(part.size(), r.part.size() * 2);
    int wrong = 0;
    for (int y = 0; y < part.height(); ++y)
      for (int x = 0; x < part.width(); ++x)
        if ((part.pixel(x, y) & 0xFFFFFF) != (colour_at(r.part.topLeft() + QPointF(x + 0.5, y + 0.5) / 2) & 0xFFFFFF))
          ++wrong;
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace kv
