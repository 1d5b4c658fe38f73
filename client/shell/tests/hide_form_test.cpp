// Edge docking on a fake screen: a fake window whose frame, pointer and panels the test sets, and
// timer ticks called by hand.
#include <gtest/gtest.h>

#include <QWidget>

#include "client/platform/tests/test_app.h"
#include "client/shell/hide_form.h"

namespace kv {
namespace {

// Drives the edge docking logic without a real desktop: the fake window answers questions about
// frame, screen, work area and pointer from plain fields, and records the moves it is told to
// make. Dock joins that fake to the object under test and offers the steps a user would cause,
// namely dragging, moving the pointer and letting the timer tick. Tests drag the 250 by 500 window
// to an edge, place the pointer, tick by hand and compare the resulting frame. A drag must come
// before the ticks, since it is what docks the window.
struct FakeDock : Tfun_hide_form::IDockWindow {
  QRect rect{300, 200, 250, 500};
  QSize screen{1920, 1080};
  QRect work{0, 0, 1920, 1080};
  QPoint mouse{1000, 1000};
  std::vector<const QWidget*> under;
  bool min_max = false;
  int topmost_calls = 0;
  bool topmost = false;
  int brought_back = 0;
  std::vector<QPoint> moves;

  QRect frame() const override { return rect; }
  // Only moves made by the code under test land in `moves`; drag_to writes rect directly and
  // leaves no entry.
  void move_to(const QPoint& p) override {
    rect.moveTopLeft(p);
    moves.push_back(p);
  }
  bool minimized_or_maximized() const override { return min_max; }
  void set_topmost(bool on) override {
    ++topmost_calls;
    topmost = on;
  }
  void bring_back() override { ++brought_back; }
  QSize screen_size() const override { return screen; }
  QRect work_area() const override { return work; }
  QPoint pointer() const override { return mouse; }
  std::vector<const QWidget*> windows_under_pointer() const override { return under; }
};

// The application object comes before any widget of the test.
struct AppFirst {
  AppFirst() { kv_test::core_app(); }
};

// AppFirst is a base class because bases are built before members, so the application exists
// before the three widgets. `child` is declared after `form` and so is destroyed first, which
// takes it off its parent before the parent would delete it.
struct Dock : AppFirst {
  QWidget form, child, other;
  FakeDock* fake;
  std::unique_ptr<Tfun_hide_form> hide;
  explicit Dock(QRect work = QRect(0, 0, 1920, 1080)) {
    child.setParent(&form);
    auto f = std::make_unique<FakeDock>();
    f->work = work;
    // The raw pointer is taken before the move and stays usable only as long as `hide` keeps the
    // fake alive, so a test must not reset `hide` and then use `fake`.
    fake = f.get();
    hide = std::make_unique<Tfun_hide_form>(std::move(f), &form);
    hide->set_auto_hide(true);
  }
  // The user drags the window to `p` and lets it go there.
  void drag_to(QPoint p) {
    fake->rect.moveTopLeft(p);
    hide->window_moved();
  }
  void pointer_away() {
    fake->under = {&other};
    fake->mouse = QPoint(1900, 1000);
  }
  void pointer_on_window() {
    fake->under = {&child, &form};
    fake->mouse = fake->rect.topLeft() + QPoint(1, 1);
  }
  // on_timer may only begin a slide; finish_slide runs it to the end, so the frame can be checked
  // right after each tick.
  void tick() {
    hide->on_timer();
    hide->finish_slide();
  }
};

TEST(HideForm, SnapsWithinSevenPixelsOfAnEdgeAndNotAtEight) {
  struct Row {
    QPoint to;
    QPoint expect;
  } rows[] = {
      {{7, 200}, {0, 200}},                  // left
      {{-7, 200}, {0, 200}},                 // left, past the edge
      {{8, 200}, {8, 200}},                  // too far: free
      {{300, 7}, {300, 0}},                  // top
      {{300, 8}, {300, 8}},                  // too far
      {{1920 - 250 - 7, 200}, {1670, 200}},  // right
      {{1920 - 250 - 8, 200}, {1662, 200}},  // too far
  };
  for (const Row& r : rows) {
    Dock d;
    d.drag_to(r.to);
    EXPECT_EQ(d.fake->rect.topLeft(), r.expect) << r.to.x() << "," << r.to.y();
    EXPECT_EQ(d.hide->timer_running(), r.expect != r.to || r.to.x() < 0) << r.to.x() << "," << r.to.y();
  }
}

TEST(HideForm, NoSnapWithoutAutoHideAndDraggingAwayFreesTheWindow) {
  Dock d;
  d.hide->set_auto_hide(false);
  d.drag_to({5, 200});
  EXPECT_EQ(d.fake->rect.topLeft(), QPoint(5, 200));
  EXPECT_TRUE(d.hide->timer_running()) << "the edge is still noticed";
  d.drag_to({400, 300});
  EXPECT_FALSE(d.hide->timer_running());
  EXPECT_FALSE(d.hide->at_edge());
}

TEST(HideForm, TopPanelSnapsBelowItAndNeverSlidesUp) {
  // The work area starts at y = 32, so dropping the window at 36 is 4 pixels from the panel's
  // lower edge and within the snap range.
  Dock d(QRect(0, 32, 1920, 1048));
  EXPECT_EQ(d.hide->top_inset(), 32);
  d.drag_to({600, 36});
  EXPECT_EQ(d.fake->rect.topLeft(), QPoint(600, 32));
  d.pointer_away();
  for (int i = 0; i < 20; ++i) d.tick();
  EXPECT_EQ(d.fake->rect.topLeft(), QPoint(600, 32));
}

TEST(HideForm, PanelInsetsKeepTheStripRule) {
  Dock right(QRect(0, 0, 1872, 1080));  // a 48-pixel panel at the right
  // The panel takes 1920 - 1872 = 48 pixels and the inset is 4 less, the width of the strip that
  // stays visible. At the bottom 1080 - 1040 = 40 gives 36, while the top inset above is the full
  // 32.
  EXPECT_EQ(right.hide->right_inset(), 44);
  EXPECT_EQ(right.hide->left_inset(), 0);
  Dock bottom(QRect(0, 0, 1920, 1040));
  EXPECT_EQ(bottom.hide->bottom_inset(), 36);
}

TEST(HideForm, RightEdgeKeepsFourPixelsAndComesBackWhole) {
  Dock d;
  d.drag_to({1665, 200});
  ASSERT_EQ(d.fake->rect.left(), 1670);
  d.pointer_away();
  // One tick is enough here because no earlier tick saw the pointer on the window; once it has
  // been seen there, a delay runs first.
  d.tick();
  EXPECT_EQ(d.fake->rect.left(), 1920 - 4);
  EXPECT_FALSE(d.hide->shown());
  // The strip covers x 1916 to 1919, so this pointer is on it.
  d.fake->mouse = QPoint(1918, 300);
  d.fake->under = {&d.form};
  d.tick();
  EXPECT_EQ(d.fake->rect.left(), 1670);
  EXPECT_TRUE(d.hide->shown());
}

TEST(HideForm, TopLeftCornerLeavesFourByFour) {
  Dock d;
  d.drag_to({3, 2});
  ASSERT_EQ(d.fake->rect.topLeft(), QPoint(0, 0));
  // Drops the move made by the snap, so moves[0] is the first step of the slide.
  d.fake->moves.clear();
  d.pointer_away();
  // Calls on_timer alone, as tick() would finish the slide before sliding() could be checked.
  d.hide->on_timer();
  EXPECT_TRUE(d.hide->sliding()) << "the slide runs on its step timer";
  d.hide->finish_slide();
  EXPECT_EQ(d.fake->rect.topLeft(), QPoint(4 - 250, 4 - 500));
  // Steps of 25 upward first, then of 10 to the left.
  ASSERT_GE(d.fake->moves.size(), 3u);
  EXPECT_EQ(d.fake->moves[0], QPoint(0, -25));
  EXPECT_EQ(d.fake->moves[1], QPoint(0, -50));
  const QRect visible = d.fake->rect.intersected(QRect(QPoint(0, 0), d.fake->screen));
  EXPECT_EQ(visible.size(), QSize(4, 4));
}

TEST(HideForm, StaysOutTwelveTicksAfterShowMainFormElseTwo) {
  for (const bool from_menu : {false, true}) {
    Dock d;
    d.drag_to({0, 300});
    d.pointer_on_window();
    d.tick();
    ASSERT_TRUE(d.hide->shown());
    if (from_menu) d.hide->show_main_form();
    d.pointer_away();
    // With the pointer gone, the last tick of the delay only clears shown(), and the one after it
    // moves the window. From the plain case that makes 2 + 1 = 3 ticks until the left edge is at 4
    // - 250 = -246, and after show_main_form 12 + 1 = 13.
    const int delay = from_menu ? 12 : 2;
    for (int i = 0; i < delay - 1; ++i) d.tick();
    EXPECT_TRUE(d.hide->shown()) << delay;
    EXPECT_EQ(d.fake->rect.left(), 0);
    d.tick();
    EXPECT_FALSE(d.hide->shown()) << delay;
    EXPECT_EQ(d.fake->rect.left(), 0) << "the next tick hides it";
    d.tick();
    EXPECT_EQ(d.fake->rect.left(), 4 - 250);
  }
}

TEST(HideForm, HidingSwitchOffNeverSlides) {
  Dock d;
  d.hide->set_hiding_switch(false);
  d.drag_to({0, 300});
  d.pointer_away();
  for (int i = 0; i < 30; ++i) d.tick();
  EXPECT_EQ(d.fake->rect.topLeft(), QPoint(0, 300));
  d.hide->set_hiding_switch(true);
  // The window stayed docked while the switch was off, so a single tick hides it without another
  // drag.
  d.tick();
  EXPECT_EQ(d.fake->rect.left(), 4 - 250);
}

TEST(HideForm, CompanionKeepsTheWindowShownAndShowMainFormBringsItBack) {
  Dock d;
  QWidget page;
  d.hide->add_companion(&page);
  // Adding the same page twice must be harmless.
  d.hide->add_companion(&page);
  d.drag_to({0, 300});
  d.fake->under = {&page};
  for (int i = 0; i < 10; ++i) d.tick();
  EXPECT_EQ(d.fake->rect.left(), 0);
  d.pointer_away();
  // Three ticks again: two of delay, since the companion counted as the pointer being on the
  // window, and one to hide.
  for (int i = 0; i < 3; ++i) d.tick();
  ASSERT_EQ(d.fake->rect.left(), 4 - 250);
  d.hide->show_main_form();
  EXPECT_EQ(d.fake->brought_back, 1);
  EXPECT_EQ(d.fake->rect.left(), 0);
}

TEST(HideForm, MaximisedOrMinimisedWindowNeitherCatchesNorSlides) {
  Dock d;
  d.fake->min_max = true;
  d.drag_to({2, 300});
  EXPECT_EQ(d.fake->rect.topLeft(), QPoint(2, 300));
  EXPECT_FALSE(d.hide->timer_running());
  // Even a direct request to slide must be refused in this state, not just the one from the timer.
  d.hide->slide_out(1);
  EXPECT_FALSE(d.hide->sliding());
}

}  // namespace
}  // namespace kv
