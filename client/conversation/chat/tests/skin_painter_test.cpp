// The chat window's skin painter over a small picture of coloured cells: which cell each part
// takes, the transparent colours, the notice line and the look without a skin.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QWidget>

#include <memory>

#include "client/conversation/chat/skin_painter.h"
#include "client/platform/tests/test_app.h"

namespace kv {
namespace {

// A pixel that still has this colour was left alone by the painter. It differs from every colour
// put into the test picture, so a stray copy can't pass for an untouched pixel.
constexpr QRgb kErase = 0xFF102030;  // the boxes' own colour

// Members are destroyed in reverse order: the host goes first and takes its boxes with it, then
// the canvas, then the picture that the canvas points to. Keep skin_ declared before canvas_.
class SkinPainter : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    // Grey everywhere; the sub-button cells coloured by state, each with a magenta corner pixel.
    skin_ = QImage(180, 110, QImage::Format_RGB32);
    skin_.fill(QColor(100, 100, 100));
    QPainter p(&skin_);
    // Cells are 45 x 24. The three states are stacked downwards from y 32 in steps of 24 (32, 56,
    // 80), and the current page's column starts at 78 + 45 = 123.
    p.fillRect(78, 32, 45, 24, QColor(200, 0, 0));   // normal
    p.fillRect(78, 56, 45, 24, QColor(0, 200, 0));   // hot
    p.fillRect(78, 80, 45, 24, QColor(0, 0, 200));   // pressed
    p.fillRect(123, 32, 45, 24, QColor(200, 200, 0));  // current page, normal
    for (int y : {32, 56, 80}) skin_.setPixel(78, y, qRgb(255, 0, 255));
    p.fillRect(159, 1, 10, 25, QColor(0, 150, 150));  // history frame, top left
    skin_.setPixel(159, 1, qRgb(200, 0, 200));
    // The painter has to finish before the canvas is built, because Qt allows one active painter
    // on an image at a time.
    p.end();
    canvas_ = std::make_unique<TCanvas>(&skin_);
    host_ = std::make_unique<QWidget>();
    host_->resize(400, 200);
  }
  TkvPaintBox* box(int w, int h) {
    auto* b = new TkvPaintBox(host_.get());
    b->Color = from_qcolor(QColor(kErase));
    b->SetBounds(0, 0, w, h);
    return b;
  }
  QImage skin_;
  std::unique_ptr<TCanvas> canvas_;
  std::unique_ptr<QWidget> host_;
  Tgui_draw_messageform painter_;
};

// The box has Tag 2. Painting it for page 1 must take the column at x 78, and painting it for page
// 2 the column at x 123.
TEST_F(SkinPainter, SubButtonCellsByStateAndPage) {
  painter_.set_skin_dc(canvas_.get());
  TkvPaintBox* b = box(45, 24);
  b->Tag = 2;
  b->OnPaint = [&](TObject*) { painter_.paint_record_button(b, 1); };
  struct Row {
    const char* what;
    std::function<void()> act;
    QRgb centre;
  } rows[] = {
      {"normal", [] {}, qRgb(200, 0, 0)},
      {"hot", [&] { painter_.record_button_mouse_enter(b); }, qRgb(0, 200, 0)},
      {"pressed", [&] { painter_.record_button_mouse_down(b); }, qRgb(0, 0, 200)},
      {"released", [&] { painter_.record_button_mouse_up(b); }, qRgb(200, 0, 0)},
  };
  // The rows build on each other: one painter and one box carry the mouse state from row to row,
  // so "released" shows that the pressed state is dropped.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    r.act();
    const QImage& shown = b->paint_now();
    EXPECT_EQ(shown.pixel(40, 3), r.centre);
    EXPECT_EQ(shown.pixel(0, 0), kErase) << "the magenta key is transparent";
  }
  // The button was released last, so the normal state applies and the expected cell is the one at
  // (123, 32).
  b->OnPaint = [&](TObject*) { painter_.paint_record_button(b, 2); };
  EXPECT_EQ(b->paint_now().pixel(40, 3), qRgb(200, 200, 0)) << "the current page's cell";
}

TEST_F(SkinPainter, WithoutSkinNothingIsPainted) {
  TkvPaintBox* b = box(120, 80);
  b->OnPaint = [&](TObject*) {
    painter_.paint_talk_background(b, 30, true);
    painter_.paint_history_background(b);
    painter_.paint_bottom_splitter(b);
    painter_.paint_record_button(b, 0);
  };
  const QImage& shown = b->paint_now();
  // The first pixel, the middle and the last pixel of the 120 x 80 box.
  for (QPoint at : {QPoint(0, 0), QPoint(60, 40), QPoint(119, 79)}) EXPECT_EQ(shown.pixel(at), kErase);
  painter_.set_skin_dc(canvas_.get());
  painter_.set_skin_dc(nullptr);
  EXPECT_EQ(b->paint_now().pixel(60, 40), kErase) << "a skin taken away paints nothing either";
}

TEST_F(SkinPainter, HistoryFrameKeysItsCornerAndFillsWhite) {
  painter_.set_skin_dc(canvas_.get());
  TkvPaintBox* b = box(120, 80);
  b->OnPaint = [&](TObject*) { painter_.paint_history_background(b); };
  const QImage& shown = b->paint_now();
  EXPECT_EQ(shown.pixel(0, 0), kErase) << "0xC800C8 is transparent";
  // The frame piece starts at (159, 1) in the picture, so box pixel (5, 5) comes from (164, 6),
  // inside the coloured block.
  EXPECT_EQ(shown.pixel(5, 5), qRgb(0, 150, 150));
  EXPECT_EQ(shown.pixel(60, 40), qRgb(255, 255, 255));
}

TEST_F(SkinPainter, NoticeLine) {
  painter_.set_skin_dc(canvas_.get());
  TkvPaintBox* b = box(300, 120);
  b->OnPaint = [&](TObject*) { painter_.paint_talk_background(b, 30, true); };
  auto grey_in = [&](int x0, int x1) {
    const QImage& shown = b->paint_now();
    int n = 0;
    // Counts the pixels that are not the background grey, over rows 93 to 111 of the bottom strip,
    // which starts at 120 - 30 = 90.
    for (int y = 120 - 30 + 3; y < 120 - 30 + 22; ++y)
      for (int x = x0; x < x1; ++x) n += shown.pixel(x, y) != qRgb(100, 100, 100);
    return n;
  };
  EXPECT_EQ(grey_in(0, 300), 0) << "no notice";
  painter_.set_notice_text(std::u16string(400, u'W').c_str());
  EXPECT_GT(grey_in(8, 240), 0);
  EXPECT_EQ(grey_in(240, 300), 0) << "a long notice ends before the last 60 pixels";
  painter_.set_notice_text(u"");
  EXPECT_TRUE(painter_.notice().isEmpty());
  // A real text is set first so that the null pointer has something to clear.
  painter_.set_notice_text(u"offline");
  painter_.set_notice_text(nullptr);
  EXPECT_TRUE(painter_.notice().isEmpty());
  EXPECT_EQ(grey_in(0, 300), 0);
}

}  // namespace
}  // namespace kv
