// The capture window on an injected 1920 x 1080 screen picture: selecting and normalising, the
// handles and keys, shapes and their arrow heads, undo by the right button, text, the picture it
// hands over or saves, and giving up.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/conversation/capture/capture_form.h"
#include "client/conversation/capture/snapshot_source.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "platform/codepage.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// Each pixel tells where it is: red = x mod 256, green = y mod 256, blue 128.
QImage screen_picture() {
  QImage image(1920, 1080, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    // The colours repeat every 256 pixels: (300, 300) gives (44, 44, 128). The expected values in
    // the tests below are worked out this way.
    for (int x = 0; x < image.width(); ++x) line[x] = qRgb(x % 256, y % 256, 128);
  }
  return image;
}

// The owner window: keeps the path of each hand-over (copied during a sent message) and the
// messages it gets.
class Owner : public TMsgWindow {
 public:
  std::vector<std::u16string> paths;
  std::vector<uint32_t> messages;
  bool take = true;  // takes a posted path over (else the message frees it)

 protected:
  void WndProc(TMessage& m) override {
    // Records each message before looking at it, so a test can compare the whole list and notice
    // one too many.
    messages.push_back(m.Msg);
    if (m.Msg == KVM_CLIPBOARD_FILE) {
      if (!take) return;
      // The posted path belongs to the message until it is taken here; the sent one below is only
      // borrowed for the call and has to be copied.
      auto path = KVM_CLIPBOARD_FILE.take_wparam(m);
      if (path) paths.push_back(*path);
    } else if (m.Msg == KVM_CAPTURE_DONE) {
      if (const char16_t* path = KVM_CAPTURE_DONE.wparam(m)) paths.emplace_back(path);
    }
  }
};

// The PNG a hand-over wrote, loaded.
QImage load_png(const std::u16string& path) {
  QFile file(QString::fromStdU16String(path));
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.readAll();
  // The signature is checked on the raw bytes, so a file in another format under the same name
  // gives a null picture, as does one that cannot be opened.
  if (!bytes.startsWith("\x89PNG\r\n\x1a\n")) return {};
  return QImage::fromData(bytes, "PNG");
}

// Puts a fixed screen picture, a fake screen and fake dialogs in place before each test, so no
// real desktop is needed. The tests call the window's event methods directly and read its public
// state. TearDown destroys a window left open before it restores the real source and services.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    set_snapshot_source_for_test(&source_);
    set_services_for_test({&screen_, nullptr, nullptr, &dialogs_, nullptr});
  }
  void TearDown() override {
    if (g_captureform != nullptr) {
      delete g_captureform;
      g_captureform = nullptr;
    }
    // A closed window is freed by a deferred delete, which waits for the event loop. Running those
    // deletes here lets the window go while the fakes are still in place.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    set_snapshot_source_for_test(nullptr);
    restore_real_services();
  }

  // Reports a failed start but still returns null, so callers check the pointer before using it.
  Tfrm_captureform* open(uint8_t mode = 0) {
    Tfrm_captureform* f = Tfrm_captureform::start(owner_.Handle(), mode);
    EXPECT_NE(f, nullptr);
    return f;
  }
  // The move before the press matters: the window picks the active handle from the pointer's
  // position, so a press without it would act on the handle of an earlier move. The midpoint step
  // makes the drag pass through more than one move.
  static void drag(Tfrm_captureform* f, QPoint from, QPoint to, TMouseButton button = mbLeft) {
    f->pbx_mouse_move(0, from.x(), from.y());
    f->pbx_mouse_down(button, 0, from.x(), from.y());
    f->pbx_mouse_move(0, (from.x() + to.x()) / 2, (from.y() + to.y()) / 2);
    f->pbx_mouse_move(0, to.x(), to.y());
    f->pbx_mouse_up(button, 0, to.x(), to.y());
  }
  // Goes straight to the shortcut handler, so neither focus nor an event loop is needed. Whether
  // the key was handled is not reported.
  static void key(Tfrm_captureform* f, uint32_t code, uint32_t flags = 0) {
    TWMKey k{code, flags};
    bool handled = false;
    f->FormShortCut(k, handled);
  }
  // Selects (100, 100)-(500, 400) by a drag from bottom-right to top-left.
  Tfrm_captureform* open_with_selection(uint8_t mode = 0) {
    Tfrm_captureform* f = open(mode);
    if (f != nullptr) drag(f, {500, 400}, {100, 100});
    return f;
  }

  // These outlive each test body and are destroyed after TearDown has unhooked the source and the
  // services.
  TFixedSnapshotSource source_{screen_picture()};
  FakeScreen screen_;
  FakeDialogs dialogs_;
  Owner owner_;
  kvtest::TempDir dir_{"korvu-capture"};
};

// The box must show the reason given by the source itself, which is why the text here differs from
// the general refusal text.
TEST_F(CaptureTest, ADesktopThatRefusesGetsAMessageAndNoWindow) {
  TFixedSnapshotSource refusing(QImage(), QStringLiteral("The screen cannot be captured here."));
  set_snapshot_source_for_test(&refusing);
  EXPECT_EQ(Tfrm_captureform::start(owner_.Handle(), 0), nullptr);
  EXPECT_EQ(g_captureform, nullptr);
  ASSERT_EQ(dialogs_.boxes.size(), 1u);
  EXPECT_EQ(dialogs_.boxes[0].text, QStringLiteral("The screen cannot be captured here."));
}

// The second start returns null although a picture is available, and leaves the first window as it
// was. The window covers the whole 1920 x 1080 screen.
TEST_F(CaptureTest, OneCaptureWindowAtATime) {
  Tfrm_captureform* f = open();
  ASSERT_EQ(g_captureform, f);
  EXPECT_EQ(Tfrm_captureform::start(owner_.Handle(), 0), nullptr);
  EXPECT_EQ(f->geometry(), QRect(0, 0, 1920, 1080));
  EXPECT_TRUE(f->windowFlags() & Qt::WindowStaysOnTopHint);
}

// The four diagonal directions must give the same rectangle. A drag without width or height must
// leave no selection and keep the tool bar hidden.
TEST_F(CaptureTest, ASelectionIsNormalisedAndOneWithoutAreaDoesNotExist) {
  struct Row {
    const char* what;
    QPoint from, to;
    bool exists;
    TCaptureRect rect;
  };
  const std::vector<Row> rows = {
      {"top-left to bottom-right", {10, 20}, {300, 200}, true, {10, 20, 300, 200}},
      {"bottom-right to top-left", {300, 200}, {10, 20}, true, {10, 20, 300, 200}},
      {"bottom-left to top-right", {10, 200}, {300, 20}, true, {10, 20, 300, 200}},
      {"top-right to bottom-left", {300, 20}, {10, 200}, true, {10, 20, 300, 200}},
      {"no width", {50, 20}, {50, 200}, false, {}},
      {"no height", {10, 80}, {300, 80}, false, {}},
  };
  for (const Row& row : rows) {
    Tfrm_captureform* f = open();
    ASSERT_NE(f, nullptr);
    drag(f, row.from, row.to);
    EXPECT_EQ(f->has_selection, row.exists) << row.what;
    EXPECT_EQ(f->pnl_toolbar->isVisibleTo(f), row.exists) << row.what << ": the tool bar";
    if (row.exists) {
      EXPECT_EQ(f->selection, row.rect) << row.what;
      // Handle 4 is the bottom-right one, a 6 px square centred on the corner: for (300, 200) it
      // runs from (297, 197) to (303, 203).
      EXPECT_EQ(f->handles[4],
                (TCaptureRect{row.rect.right - 3, row.rect.bottom - 3, row.rect.right + 3, row.rect.bottom + 3}))
          << row.what;
      // The frame is drawn at the selection's corner, never beside it.
      QImage picture(1920, 1080, QImage::Format_RGB32);
      f->paint_into(picture);
      // Ten pixels along the top edge is clear of the corner handle, which reaches only 3 px, so
      // the colour read is the frame's own.
      EXPECT_EQ(picture.pixelColor(row.rect.left + 10, row.rect.top), QColor(0, 175, 255)) << row.what;
    }
    // Only one capture window may exist, so this one has to go before the next row can open its
    // own.
    delete f;
  }
}

TEST_F(CaptureTest, AnEdgeDraggedPastTheOtherLeavesANormalisedSelection) {
  Tfrm_captureform* f = open_with_selection();
  ASSERT_NE(f, nullptr);
  // The left-middle handle dragged 500 px right, past the right edge.
  drag(f, {100, 250}, {600, 250});
  // The left edge goes from 100 to 600 while the right one stays at 500; the drag then puts the
  // two in order.
  EXPECT_EQ(f->selection, (TCaptureRect{500, 100, 600, 400}));
  // Shift+Left with the right edge active moves it by 5.
  ASSERT_EQ(f->active_handle, Tfrm_captureform::kLeftMiddle) << "the dragged handle stays active";
  // The walk starts from the active left edge, so two steps reach the right one.
  key(f, VK_TAB);  // top
  key(f, VK_TAB);  // right
  ASSERT_EQ(f->active_handle, Tfrm_captureform::kRightMiddle);
  for (int i = 0; i < 30; ++i) key(f, VK_LEFT, KF_SHIFT);  // 150 px: past the left edge
  // 600 less 30 steps of 5 is 450, left of the other edge at 500. Unlike a drag, the keys leave
  // the corners crossed, so code that reads the selection after a key must not assume left <=
  // right.
  EXPECT_EQ(f->selection, (TCaptureRect{500, 100, 450, 400})) << "the keys move the edge on, through the other";
  EXPECT_TRUE(f->has_selection);
  // The crossed selection is painted and handed over as the rectangle it covers.
  QImage picture(1920, 1080, QImage::Format_RGB32);
  f->paint_into(picture);
  // Column 475 lies between 450 and 500, so it must show the undimmed screen, with red 475 - 256 =
  // 219.
  EXPECT_EQ(picture.pixelColor(475, 250), QColor(475 % 256, 250, 128)) << "at full strength";
  EXPECT_EQ(picture.pixelColor(475, 100), QColor(0, 175, 255)) << "the frame's top edge";
  f->run_command(Tgui_capture_toolbar::kTagOk);
  ASSERT_EQ(owner_.paths.size(), 1u);
  // From 450 to 500 and from 100 to 400: a width taken straight from the crossed corners would be
  // -50.
  EXPECT_EQ(load_png(owner_.paths[0]).size(), QSize(50, 300));
}

// Tab goes left, top, right, bottom, move and back to left. Shift+Tab from the left edge goes to
// the bottom edge and passes over the move state. An active edge follows only the arrow keys
// across it; with no handle, a corner or the move state, the arrows shift the whole selection.
// Shift makes a step 5 px instead of 1.
TEST_F(CaptureTest, TabWalksTheEdgesAndArrowsMoveAnEdgeOrTheWhole) {
  struct Row {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> keys;
    int handle;
    TCaptureRect rect;
  };
  const TCaptureRect start{100, 100, 500, 400};
  const std::vector<Row> rows = {
      {"Tab from no handle", {{VK_TAB, 0}}, Tfrm_captureform::kLeftMiddle, start},
      {"Tab four times", {{VK_TAB, 0}, {VK_TAB, 0}, {VK_TAB, 0}, {VK_TAB, 0}}, Tfrm_captureform::kBottomMiddle, start},
      {"Tab to the move state and on to the left edge",
       {{VK_TAB, 0}, {VK_TAB, 0}, {VK_TAB, 0}, {VK_TAB, 0}, {VK_TAB, 0}, {VK_TAB, 0}},
       Tfrm_captureform::kLeftMiddle,
       start},
      {"Shift+Tab goes the other way", {{VK_TAB, 0}, {VK_TAB, KF_SHIFT}}, Tfrm_captureform::kBottomMiddle, start},
      {"left edge: Left moves it", {{VK_TAB, 0}, {VK_LEFT, 0}}, Tfrm_captureform::kLeftMiddle, {99, 100, 500, 400}},
      {"left edge: Up changes nothing", {{VK_TAB, 0}, {VK_UP, 0}}, Tfrm_captureform::kLeftMiddle, start},
      {"top edge: Shift+Up moves it by 5",
       {{VK_TAB, 0}, {VK_TAB, 0}, {VK_UP, KF_SHIFT}},
       Tfrm_captureform::kTopMiddle,
       {100, 95, 500, 400}},
      {"top edge: Right changes nothing",
       {{VK_TAB, 0}, {VK_TAB, 0}, {VK_RIGHT, 0}},
       Tfrm_captureform::kTopMiddle,
       start},
      {"move state: Right moves the whole",
       {{VK_TAB, 0}, {VK_TAB, 0}, {VK_TAB, 0}, {VK_TAB, 0}, {VK_TAB, 0}, {VK_RIGHT, 0}},
       Tfrm_captureform::kMove,
       {101, 100, 501, 400}},
      {"no handle: Down moves the whole", {{VK_DOWN, KF_SHIFT}}, Tfrm_captureform::kNoHandle, {100, 105, 500, 405}},
  };
  for (const Row& row : rows) {
    // Each row needs a fresh window, since the active handle and the selection carry over from key
    // to key.
    Tfrm_captureform* f = open_with_selection();
    ASSERT_NE(f, nullptr);
    for (const auto& [code, flags] : row.keys) key(f, code, flags);
    EXPECT_EQ(f->active_handle, row.handle) << row.what;
    EXPECT_EQ(f->selection, row.rect) << row.what;
    delete f;
  }
  // A corner handle active: the arrows move the whole selection.
  Tfrm_captureform* f = open_with_selection();
  // Moving the pointer over a corner is enough to make its handle active; no press is needed.
  f->pbx_mouse_move(0, 100, 100);
  ASSERT_EQ(f->active_handle, Tfrm_captureform::kTopLeft);
  key(f, VK_LEFT);
  // Both vertical edges move by one, so the width stays 400. A corner is not resized by the keys.
  EXPECT_EQ(f->selection, (TCaptureRect{99, 100, 499, 400}));
}

TEST_F(CaptureTest, ArrowHeadsSitAtTheEndPointingAlongTheLine) {
  struct Row {
    const char* what;
    QPoint a, b;
    int behind_x, behind_y;  // the sign of (corner - end) along each axis: the head points at b
  };
  const std::vector<Row> rows = {
      {"right", {100, 100}, {200, 100}, -1, 0},           {"left", {200, 100}, {100, 100}, 1, 0},
      {"straight down", {100, 100}, {100, 200}, 0, -1},   {"straight up", {100, 200}, {100, 100}, 0, 1},
      {"down and right", {100, 100}, {200, 200}, -1, -1},
  };
  for (const Row& row : rows) {
    const auto head = arrow_head(row.a.x(), row.a.y(), row.b.x(), row.b.y());
    EXPECT_EQ(head[0], row.b) << row.what;
    for (int i = 1; i < 3; ++i) {
      const QPoint d = head[i] - row.b;
      // Zero skips the axis: for a level or upright arrow the two rear corners lie on either side
      // of the line and have opposite signs there.
      if (row.behind_x != 0) {
        EXPECT_EQ(d.x() > 0 ? 1 : -1, row.behind_x) << row.what << " corner " << i;
      }
      if (row.behind_y != 0) {
        EXPECT_EQ(d.y() > 0 ? 1 : -1, row.behind_y) << row.what << " corner " << i;
      }
      // A rear corner is 20 px back and 5 px to the side, and the root of 400 + 25 is about 20.6.
      // The tolerance allows for rounding to whole pixels.
      const double length = std::hypot(d.x(), d.y());
      EXPECT_NEAR(length, 20.6, 1.5) << row.what << " corner " << i;
    }
    EXPECT_NEAR(std::hypot((head[1] - head[2]).x(), (head[1] - head[2]).y()), 10, 1.5) << row.what;
  }
}

// The rows run on one window, so the counts add up: a shape released inside raises the count and
// one released outside leaves it alone. The right clicks afterwards take the shapes off one by
// one, and then the selection.
TEST_F(CaptureTest, ShapesReleasedOutsideTheSelectionAreNotKeptAndRightClickUndoesThenResets) {
  Tfrm_captureform* f = open_with_selection();
  ASSERT_NE(f, nullptr);
  struct Row {
    const char* what;
    int tag;
    QPoint from, to;
    size_t shapes_after;
  };
  const std::vector<Row> rows = {
      {"rectangle inside", Tgui_capture_toolbar::kTagRect, {150, 150}, {250, 250}, 1},
      {"ellipse released outside", Tgui_capture_toolbar::kTagEllipse, {150, 150}, {700, 250}, 1},
      {"arrow inside", Tgui_capture_toolbar::kTagArrow, {300, 300}, {200, 150}, 2},
      {"arrow released outside", Tgui_capture_toolbar::kTagArrow, {300, 300}, {300, 900}, 2},
      {"rectangle released outside", Tgui_capture_toolbar::kTagRect, {150, 150}, {50, 50}, 2},
  };
  for (const Row& row : rows) {
    // A tool's command toggles it, so sending it while the tool is already held would switch the
    // tool off. This matters for the second arrow row, which follows another arrow.
    if (f->tool != (row.tag == Tgui_capture_toolbar::kTagRect      ? 4
                    : row.tag == Tgui_capture_toolbar::kTagEllipse ? 5
                                                                   : 7))
      f->run_command(row.tag);
    drag(f, row.from, row.to);
    EXPECT_EQ(f->shapes.size(), row.shapes_after) << row.what;
    EXPECT_EQ(f->backing, nullptr) << row.what << ": the band's copy is freed";
  }
  // The arrow keeps its direction; the rectangle is kept normalised.
  EXPECT_EQ(f->shapes.front()->type, 4);
  EXPECT_EQ(f->shapes.back()->type, 7);
  // The arrow ran from (300, 300) to (200, 150), so left holds the start's x and bottom the end's
  // y. Sorting the corners would swap these and turn the arrow round.
  EXPECT_EQ(f->shapes.back()->left, 300);
  EXPECT_EQ(f->shapes.back()->bottom, 150);

  // Sets a width other than the default, so that the return to 5 at the end proves a reset.
  f->run_command(Tgui_capture_toolbar::kTagWidth8);
  // The click lies outside the selection and still removes the newest shape, here the arrow.
  f->pbx_mouse_down(mbRight, 0, 10, 10);
  EXPECT_EQ(f->shapes.size(), 1u);
  EXPECT_TRUE(f->has_selection);
  f->pbx_mouse_down(mbRight, 0, 10, 10);
  EXPECT_TRUE(f->shapes.empty());
  EXPECT_TRUE(f->has_selection);
  // With no shapes left, the third click drops the selection and resets tool, width and colour
  // together.
  f->pbx_mouse_down(mbRight, 0, 10, 10);
  EXPECT_FALSE(f->has_selection);
  EXPECT_EQ(f->selection, TCaptureRect{});
  EXPECT_EQ(f->tool, Tfrm_captureform::kToolNone);
  EXPECT_EQ(f->line_width, 5);
  EXPECT_EQ(f->colour, Tfrm_captureform::kRed);
  EXPECT_FALSE(f->toolbar->any_tool_down());
  EXPECT_FALSE(f->pnl_toolbarex->isVisibleTo(f));
}

TEST_F(CaptureTest, TheHeldDownWidthButtonRisesButItsWidthHolds) {
  Tfrm_captureform* f = open_with_selection();
  // The button held at the start has to match the window's initial line width of 5.
  ASSERT_TRUE(f->toolbar->is_down(Tgui_capture_toolbar::kWidth5));
  f->run_command(Tgui_capture_toolbar::kTagWidth8);
  EXPECT_EQ(f->line_width, 8);
  EXPECT_TRUE(f->toolbar->is_down(Tgui_capture_toolbar::kWidth8));
  EXPECT_FALSE(f->toolbar->is_down(Tgui_capture_toolbar::kWidth5));
  // The second click only raises the button. The width is kept by the window and not read from the
  // buttons, so it stays 8 with none held.
  f->run_command(Tgui_capture_toolbar::kTagWidth8);
  EXPECT_EQ(f->line_width, 8);
  EXPECT_FALSE(f->toolbar->is_down(Tgui_capture_toolbar::kWidth8));
  // A tool's button clicked twice puts it up and leaves no tool.
  f->run_command(Tgui_capture_toolbar::kTagEllipse);
  EXPECT_EQ(f->tool, 5);
  EXPECT_TRUE(f->pnl_toolbarex->isVisibleTo(f));
  f->run_command(Tgui_capture_toolbar::kTagEllipse);
  EXPECT_EQ(f->tool, Tfrm_captureform::kToolNone);
  EXPECT_FALSE(f->pnl_toolbarex->isVisibleTo(f));
}

TEST_F(CaptureTest, ARubberBandStepDrawsOverTheSelectionOnly) {
  Tfrm_captureform* f = open_with_selection();
  f->show();
  f->run_command(Tgui_capture_toolbar::kTagRect);
  f->pbx_mouse_move(0, 150, 150);
  f->pbx_mouse_down(mbLeft, 0, 150, 150);
  ASSERT_NE(f->backing, nullptr);
  // One more than the selection's 400 x 300 each way, so the pixels on its right and bottom bounds
  // are put back too.
  EXPECT_EQ(f->backing->size(), QSize(401, 301));
  // Refers to the paint box's own picture, which the band step draws into. No events run between
  // the steps, so what is read below comes from rubber_band alone.
  QImage& picture = *f->pbx_caputrebg->Canvas()->image();
  picture.setPixelColor(50, 50, QColor(1, 2, 3));  // a mark outside the selection
  f->rubber_band(300, 300);
  EXPECT_EQ(picture.pixelColor(50, 50), QColor(1, 2, 3)) << "the screen outside the selection was not repainted";
  // The band runs from (150, 150) to (300, 300), so (300, 225) is the middle of its right edge.
  EXPECT_EQ(picture.pixelColor(300, 225), QColor(255, 0, 0)) << "the band's right edge";
  f->rubber_band(200, 200);
  // The band now ends at x = 200. The old edge at 300 disappears only because the backing copy is
  // put back before the new shape is drawn.
  EXPECT_NE(picture.pixelColor(300, 225), QColor(255, 0, 0)) << "the last step's shape is gone";
  EXPECT_EQ(picture.pixelColor(200, 175), QColor(255, 0, 0));
  f->pbx_mouse_up(mbLeft, 0, 200, 200);
}

// Mode 0 delivers during the call, so the path can be checked right after the command without
// running the event loop. The picture must hold what was drawn, but not the frame or handles that
// the window shows.
TEST_F(CaptureTest, OkHandsOverAPngOfTheSelectionWithShapesAndTextButNoFrame) {
  Tfrm_captureform* f = open_with_selection(0);
  f->run_command(Tgui_capture_toolbar::kTagRect);
  drag(f, {150, 150}, {250, 250});
  f->run_command(Tgui_capture_toolbar::kTagText);
  f->pbx_mouse_move(0, 300, 300);
  f->pbx_mouse_down(mbLeft, 0, 300, 300);
  f->pbx_mouse_up(mbLeft, 0, 300, 300);
  ASSERT_TRUE(f->edt_text->isVisibleTo(f));
  f->edt_text->setPlainText(QStringLiteral("WWWW"));
  f->run_command(Tgui_capture_toolbar::kTagOk);  // commits the open text first
  ASSERT_EQ(owner_.paths.size(), 1u) << "mode 0 sends the path during the call";
  const QImage png = load_png(owner_.paths[0]);
  ASSERT_FALSE(png.isNull()) << "a true PNG file";
  EXPECT_EQ(png.size(), QSize(400, 300));
  // The screen at full strength, where the frame and a handle would be too.
  EXPECT_EQ(png.pixelColor(0, 0), QColor(100, 100, 128));
  // Picture pixel (200, 0) is screen pixel (300, 100), under the top-middle handle; its red is 300
  // - 256 = 44. The next check, at screen (100, 250), lies under the left-middle handle.
  EXPECT_EQ(png.pixelColor(200, 0), QColor(44, 100, 128));
  EXPECT_EQ(png.pixelColor(0, 150), QColor(100, 250, 128));
  // The rectangle, red, from (150, 150): at (50, 100) of the picture.
  EXPECT_EQ(png.pixelColor(50, 100), QColor(255, 0, 0));
  // The text: some red pixels in its box at (200, 200).
  int red = 0;
  for (int y = 200; y < 230; ++y)
    for (int x = 200; x < 260; ++x) red += png.pixelColor(x, y) == QColor(255, 0, 0);
  // Only pure red is counted, so blended edge pixels do not add to it. The low limit leaves room
  // for different fonts.
  EXPECT_GT(red, 10) << "the text was drawn";
  // The window is freed by a deferred delete, which has to be run by hand since no event loop is
  // turning.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(g_captureform, nullptr) << "the window closed";
}

// Mode 1 posts the path, so nothing arrives until events are pumped. One round takes the path from
// the message and the other leaves it there.
TEST_F(CaptureTest, ModeOnePostsThePathWhichIsFreedOnceTakenOrNot) {
  for (bool take : {true, false}) {
    owner_.take = take;
    owner_.paths.clear();
    Tfrm_captureform* f = open_with_selection(1);
    ASSERT_NE(f, nullptr);
    // A double-click follows an ordinary press and release, so the test sends those first, at a
    // point inside the selection.
    f->pbx_mouse_move(0, 200, 200);
    f->pbx_mouse_down(mbLeft, 0, 200, 200);
    f->pbx_mouse_up(mbLeft, 0, 200, 200);
    f->pbx_dbl_click();
    EXPECT_TRUE(owner_.paths.empty()) << "posted, not sent";
    ASSERT_TRUE(kv_test::pump_until([&] { return g_captureform == nullptr; }));
    // The window may be gone before the owner has had its message, so the message is waited for
    // separately.
    kv_test::pump_until([&] { return !owner_.messages.empty(); });
    if (take) {
      ASSERT_EQ(owner_.paths.size(), 1u);
      EXPECT_FALSE(load_png(owner_.paths[0]).isNull());
    }
  }
  // A post to a window that is gone frees the path too.
  Tfrm_captureform* f = open_with_selection(1);
  f->owner_window = 0xFFFFFF;
  // The result tells whether the picture was written, not whether anyone received it, so it is
  // true even with no such window.
  EXPECT_TRUE(f->finish(""));
}

TEST_F(CaptureTest, EscCancelAndADoubleClickWithoutSelectionGiveUp) {
  struct Row {
    const char* what;
    std::function<void(CaptureTest*, Tfrm_captureform*)> act;
  };
  const std::vector<Row> rows = {
      {"Esc", [](CaptureTest*, Tfrm_captureform* f) { key(f, VK_ESCAPE); }},
      {"cancel", [](CaptureTest*, Tfrm_captureform* f) { f->run_command(Tgui_capture_toolbar::kTagCancel); }},
      {"double-click without a selection", [](CaptureTest*, Tfrm_captureform* f) { f->pbx_dbl_click(); }},
  };
  for (const Row& row : rows) {
    // Drops the previous row's messages, as the owner is shared by all rows.
    owner_.messages.clear();
    Tfrm_captureform* f = open();
    ASSERT_NE(f, nullptr);
    row.act(this, f);
    // Waits for both the message and the end of the window, so the order in which they come does
    // not matter.
    ASSERT_TRUE(kv_test::pump_until([&] { return !owner_.messages.empty() && g_captureform == nullptr; })) << row.what;
    // Comparing the whole list shows that exactly one message came and that no picture was handed
    // over.
    EXPECT_EQ(owner_.messages, std::vector<uint32_t>{KVM_CAPTURE_CANCELLED}) << row.what;
  }
}

TEST_F(CaptureTest, SaveWritesThePngWhereChosenAndTellsNoOne) {
  const std::string target = dir_.file("saved.png");
  // The fake save dialog answers with this path.
  dialogs_.next_path = QString::fromStdString(target);
  Tfrm_captureform* f = open_with_selection();
  key(f, 'S', KF_CONTROL);
  ASSERT_TRUE(kv_test::pump_until([&] { return g_captureform == nullptr; }));
  EXPECT_FALSE(load_png(utf8_to_utf16(target)).isNull());
  EXPECT_TRUE(dialogs_.last_suggested.endsWith(QStringLiteral(".png")));
  // The condition never holds, so this only lets events run for a while; a message posted late
  // would then be seen by the next check.
  kv_test::pump_until([] { return false; }, 3);
  EXPECT_TRUE(owner_.messages.empty());
  // Cancelling the dialog still closes the window, with no message.
  dialogs_.next_path.clear();
  f = open_with_selection();
  f->run_command(Tgui_capture_toolbar::kTagSave);
  ASSERT_TRUE(kv_test::pump_until([&] { return g_captureform == nullptr; }));
  EXPECT_TRUE(owner_.messages.empty());
}

}  // namespace
}  // namespace kv
