// The drawing board: clearing, the fill tool and the right button, shapes dragged either way,
// rubber-banding, growing with the host, the PNG round trip and the pointer notices.
#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "client/platform/messages.h"
#include "client/platform/tests/test_app.h"
#include "client/skin/drawing_board.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// Drives a Tgui_velpaint by calling its mouse handlers directly and reads the outcome back from
// the pixels of its board image. Every test starts from a 120 by 90 host panel and a pen of width
// 1 in kInk on kPaper. A stroke is replayed as press, moves and release in that order, and
// set_style doubles as the reset between strokes, because it repaints the whole picture in the
// background colour. The board's notices go to a window that stores their codes.
constexpr TColor kInk = RGB(200, 30, 30);
constexpr TColor kPaper = RGB(250, 250, 210);

class Recorder : public TMsgWindow {
 public:
  std::vector<UINT> got;

 protected:
  // Keeps the code and does not call the base class, so a notice has no effect beyond its entry in
  // got.
  void WndProc(TMessage& m) override { got.push_back(m.Msg); }
};

class BoardTest : public ::testing::Test {
 protected:
  // The host gets its size before the board is made: the tests rely on a picture of exactly 120 by
  // 90 without calling grow_canvas() first.
  void SetUp() override {
    kv_test::core_app();
    host_ = std::make_unique<TPanel>(nullptr);
    host_->resize(120, 90);
    host_->show();
    board_ = std::make_unique<Tgui_velpaint>(host_.get(), recorder_.Handle());
    board_->set_style(Tgui_velpaint::kPen, 1, kInk, kPaper);
  }
  // Refers to the live picture, so a test that needs an earlier state must take copy() before it
  // draws again.
  const QImage& picture() { return board_->board()->Picture.image(); }
  TColor at(int x, int y) { return from_qcolor(picture().pixelColor(x, y)); }
  int count(TColor c) {
    int n = 0;
    for (int y = 0; y < picture().height(); ++y)
      for (int x = 0; x < picture().width(); ++x) n += at(x, y) == c;
    return n;
  }
  // Passes through the midpoint in whole numbers: (20, 15) to (90, 70) goes by (55, 42), and so
  // does the reverse drag. The release passes no ssLeft, since the button is already up by then.
  void drag(int tool, int x0, int y0, int x1, int y1) {
    board_->set_tool(tool);
    board_->board_mouse_down(nullptr, mbLeft, ssLeft, x0, y0);
    board_->board_mouse_move(nullptr, ssLeft, (x0 + x1) / 2, (y0 + y1) / 2);
    board_->board_mouse_move(nullptr, ssLeft, x1, y1);
    board_->board_mouse_up(nullptr, mbLeft, 0, x1, y1);
  }

  // Declared first and so destroyed last: the board was given this window's handle and the host's
  // pointer, and both outlive it.
  Recorder recorder_;
  std::unique_ptr<TPanel> host_;
  std::unique_ptr<Tgui_velpaint> board_;
};

TEST_F(BoardTest, SetStyleClearsToTheBackground) {
  EXPECT_EQ(picture().size(), QSize(120, 90));
  drag(Tgui_velpaint::kPen, 5, 5, 100, 80);
  // The line spans 95 columns, so more than 50 ink pixels shows that something was drawn for
  // set_style to clear.
  EXPECT_GT(count(kInk), 50);
  board_->set_style(Tgui_velpaint::kRectangle, 3, kInk, clWhite);
  EXPECT_EQ(count(clWhite), 120 * 90);
  EXPECT_EQ(board_->tool(), Tgui_velpaint::kRectangle);
}

TEST_F(BoardTest, RightButtonFillsOnlyWithTheFillTool) {
  struct Row {
    const char* name;
    int tool;
    TMouseButton button;
    TColor inside_after;  // the pixel inside the framed square
  } rows[] = {
      {"fill tool, left button: the drawing colour", Tgui_velpaint::kFill, mbLeft, kInk},
      {"fill tool, right button: the background colour", Tgui_velpaint::kFill, mbRight, kPaper},
      {"pen, right button: nothing", Tgui_velpaint::kPen, mbRight, clBlue},
      {"eraser, right button: nothing", Tgui_velpaint::kEraser, mbRight, clBlue},
      {"rectangle, right button: nothing", Tgui_velpaint::kFilledRectangle, mbRight, clBlue},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Wipes the square and fill of the previous row.
    board_->set_style(Tgui_velpaint::kPen, 1, kInk, kPaper);
    TCanvas* c = board_->canvas();
    c->Brush->Color = clBlue;
    c->Pen->Color = clBlack;
    c->Rectangle(10, 10, 40, 40);  // a blue square framed in black
    board_->set_tool(r.tool);
    // The shift state is 0 in each row, so the button argument alone tells left from right.
    board_->board_mouse_down(nullptr, r.button, 0, 20, 20);
    board_->board_mouse_up(nullptr, r.button, 0, 20, 20);
    EXPECT_EQ(at(20, 20), r.inside_after);
    EXPECT_EQ(at(10, 10), clBlack);  // the frame stops the fill
    EXPECT_EQ(at(60, 60), kPaper);   // outside untouched
  }
}

TEST_F(BoardTest, ShapesDraggedEitherWayAreEqual) {
  for (int tool : {Tgui_velpaint::kEllipse, Tgui_velpaint::kRectangle, Tgui_velpaint::kFilledEllipse,
                   Tgui_velpaint::kFilledRectangle}) {
    SCOPED_TRACE(tool);
    board_->set_style(tool, 2, kInk, kPaper);
    drag(tool, 20, 15, 90, 70);
    const QImage down_right = picture().copy();
    // Clears the first shape; otherwise the second would be drawn over it and the comparison would
    // prove nothing.
    board_->set_style(tool, 2, kInk, kPaper);
    drag(tool, 90, 70, 20, 15);
    EXPECT_EQ(picture(), down_right);
    // Two blank pictures would also be equal, so ink must be present.
    EXPECT_GT(count(kInk), 0);
    EXPECT_FALSE(board_->dragging_shape());
  }
}

TEST_F(BoardTest, ShapesRubberBandOverThePictureAtThePress) {
  board_->set_tool(Tgui_velpaint::kFilledRectangle);
  board_->board_mouse_down(nullptr, mbLeft, ssLeft, 10, 10);
  board_->board_mouse_move(nullptr, ssLeft, 110, 80);  // large first
  board_->board_mouse_move(nullptr, ssLeft, 30, 30);   // then small: the large one is gone
  board_->board_mouse_up(nullptr, mbLeft, 0, 30, 30);
  EXPECT_EQ(at(20, 20), kInk);
  // Inside the large rectangle, which reached (110, 80), but outside the final one, which ends at
  // (30, 30).
  EXPECT_EQ(at(100, 70), kPaper);
  // A move without the left button draws nothing.
  board_->board_mouse_down(nullptr, mbLeft, ssLeft, 50, 50);
  board_->board_mouse_move(nullptr, 0, 100, 85);
  board_->board_mouse_up(nullptr, mbLeft, 0, 50, 50);
  // Lies between the press at (50, 50) and the move to (100, 85), so a rectangle that followed
  // that move would have covered it.
  EXPECT_EQ(at(80, 70), kPaper);
}

TEST_F(BoardTest, GrowingKeepsThePicture) {
  drag(Tgui_velpaint::kFilledRectangle, 5, 5, 60, 50);
  const QImage before = picture().copy();
  host_->resize(100, 80);  // smaller: nothing changes
  board_->grow_canvas();
  EXPECT_EQ(picture().size(), QSize(120, 90));
  host_->resize(200, 150);
  board_->grow_canvas();
  EXPECT_EQ(picture().size(), QSize(200, 150));
  // The old picture stays at the top left, unscaled; growth adds space to the right and below.
  EXPECT_EQ(picture().copy(0, 0, 120, 90), before);
  EXPECT_EQ(at(180, 140), kPaper);  // the new area takes the background colour
  drag(Tgui_velpaint::kPen, 150, 120, 190, 140);  // the grown area takes drawing
  EXPECT_EQ(at(150, 120), kInk);
}

TEST_F(BoardTest, SavedPngReadsBackEqual) {
  drag(Tgui_velpaint::kFilledEllipse, 10, 10, 100, 70);
  // Runs from corner to corner, so the outermost pixels take part in the round trip too.
  drag(Tgui_velpaint::kPen, 0, 89, 119, 0);
  const kvtest::TempDir folder_dir("velpaint");
  const std::string& folder = folder_dir.path();
  ASSERT_FALSE(folder.empty());
  const char* dir = folder.c_str();
  const QString path = QString::fromUtf8(dir) + QStringLiteral("/board.png");
  ASSERT_TRUE(board_->save_png(path));
  QImage back(path);
  ASSERT_FALSE(back.isNull());
  // Both sides go to one pixel format, so the format chosen by the PNG reader does not matter.
  EXPECT_EQ(back.convertToFormat(QImage::Format_RGB32), picture().convertToFormat(QImage::Format_RGB32));
  EXPECT_FALSE(board_->save_png(QString::fromUtf8(dir) + QStringLiteral("/missing/board.png")));
  std::filesystem::remove_all(dir);
}

TEST_F(BoardTest, PointerNotices) {
  TImage* b = board_->board();
  b->OnMouseEnter(b);
  b->OnMouseLeave(b);
  // Compares the whole list, so a notice sent while the board was being set up would fail the test
  // as well.
  EXPECT_EQ(recorder_.got, (std::vector<UINT>{KVM_BOARD_ENTER, KVM_BOARD_LEAVE}));
}

}  // namespace
}  // namespace kv
