// The skinned base form: the hit-test table (every zone, hidden buttons, maximised, not sizeable),
// the window commands it inspects, the work-area limit, the rounded window mask, the caption box,
// the title-button clicks, the creation style, the frame cursors, a screenshot, and repaints after
// the skin table the pictures come from clears.
#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QMouseEvent>
#include <QPixmap>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "client/shell/tests/shell_test_support.h"
#include "client/skin/dialog_skin.h"
#include "client/skin/kvpaintbox.h"
#include "client/skin/skinparent.h"
#include "client/skin/skinres.h"

namespace kv {
namespace {

// Records which virtual hooks the base form calls, so the tests can check the effect of a message
// or click by counting.
class Tfrm_probe : public TFormSkinParent {
 public:
  int minimize_calls = 0, restore_calls = 0, icon_clicks = 0, icon_dblclicks = 0, title_clicks = 0;
  int mouse_downs = 0, close_queries = 0;
  // Empty unless a test sets it, and an empty rectangle contains no point, so by default the hook
  // claims nothing and the form's own zones decide.
  QRect client_zone;  // points inside answer HTCLIENT through the hook
  bool hit_test_client(int x, int y) override { return client_zone.contains(x, y); }
  void on_minimize() override { ++minimize_calls; }
  void on_restore() override { ++restore_calls; }
  void on_icon_click(TObject*) override { ++icon_clicks; }
  void on_icon_dblclick(TObject*) override { ++icon_dblclicks; }
  void on_title_click(TObject*) override { ++title_clicks; }
  void on_form_mouse_down(TObject*) override { ++mouse_downs; }
  void FormCloseQuery(TObject*, bool& CanClose) override {
    ++close_queries;
    // Closing is refused, so the form survives a click on its close button and the test can go on
    // using it and delete it itself.
    CanClose = false;
  }
};

// The state the form is put into before the point is tested; kNormal needs no step and falls to
// the default branch.
enum Config { kNormal, kMiniHidden, kBothHidden, kCloseHidden, kMaximised, kNotSizeable, kLinkShown, kHook };

struct HitCase {
  const char* label;
  Config config;
  int x, y;  // client point; negative counts from the right / bottom edge (-1 is the last pixel)
  int code;
  // The expected grip flag after the message. Only the bottom-left corner of a normal window
  // lights it, so the other rows leave it false.
  bool grip_lit = false;
};

class HitTest : public ::testing::TestWithParam<HitCase> {};

// Each row gets a fresh form, brings it into the row's state, lays out the caption and sends one
// WM_NCHITTEST. Both the returned code and the grip flag, a side effect of the same message, are
// checked.
TEST_P(HitTest, ZoneGivesCode) {
  kv_test::core_app();
  const HitCase& c = GetParam();
  auto* f = create_form<Tfrm_probe>();
  f->setGeometry(100, 100, 300, 200);
  f->show();
  switch (c.config) {
    case kMiniHidden: f->pbx_mini->Hide(); break;
    case kBothHidden:
      f->pbx_mini->Hide();
      f->pbx_max->Hide();
      break;
    case kCloseHidden: f->pbx_close->Hide(); break;
    case kMaximised:
      f->showMaximized();
      // Maximising may take effect only after events have run, and the layout and the
      // edge-relative points below depend on the new size.
      ASSERT_TRUE(kv_test::pump_until([&] { return f->isMaximized(); }, 200));
      break;
    case kNotSizeable: f->set_sizeable(false); break;
    case kLinkShown: f->show_title_link(QStringLiteral("Notice"), 60, 6); break;
    case kHook: f->client_zone = QRect(100, 10, 20, 10); break;
    default: break;
  }
  // The title button places depend on which buttons apply and on the width, so they are laid out
  // again after the state changes. In a window that isn't sizeable the minimise box moves from
  // around x 210 to around x 240.
  f->layout_caption();
  // Resolved only now, because maximising changes the size. At a width of 300, -2 means x = 298,
  // and at a height of 200, -5 means y = 195.
  const int x = c.x < 0 ? f->width() + c.x : c.x;
  const int y = c.y < 0 ? f->height() + c.y : c.y;
  // WM_NCHITTEST carries screen coordinates, so the client point is mapped first: with the form at
  // 100,100 the point 270,5 is sent as 370,105.
  QPoint g = f->mapToGlobal(QPoint(x, y));
  EXPECT_EQ(f->Perform(WM_NCHITTEST, 0, MAKELPARAM(g.x(), g.y())), c.code) << "at " << x << "," << y;
  EXPECT_EQ(f->grip_lit, c.grip_lit);
  delete f;
}

// The rows also fix which zone wins where zones overlap. The close box beats the top right corner,
// so 298,1 is HTCLIENT. A hidden minimise box gives its place back to the caption or the top edge,
// while a hidden close box still answers HTCLIENT. At the very left column, 0,195 is HTLEFT
// although 5,195 is the corner. Points in no other zone answer HTCAPTION, so the surface drags the
// window, and the edges of a maximised or fixed window do the same.
INSTANTIATE_TEST_SUITE_P(
    Zones, HitTest,
    ::testing::Values(
        HitCase{"close_box", kNormal, 270, 5, HTCLIENT}, HitCase{"max_box", kNormal, 240, 5, HTCLIENT},
        HitCase{"mini_box", kNormal, 210, 5, HTCLIENT}, HitCase{"icon_box", kNormal, 10, 10, HTCLIENT},
        HitCase{"caption_band", kNormal, 100, 10, HTCAPTION}, HitCase{"caption_band_edge", kNormal, 4, 24, HTCAPTION},
        HitCase{"top_left", kNormal, 1, 1, HTTOPLEFT}, HitCase{"top", kNormal, 100, 1, HTTOP},
        HitCase{"top_right_is_close_box", kNormal, -2, 1, HTCLIENT},
        HitCase{"left", kNormal, 1, 100, HTLEFT}, HitCase{"left_low", kNormal, 0, -5, HTLEFT},
        HitCase{"bottom_left", kNormal, 5, -5, HTBOTTOMLEFT, true},
        HitCase{"bottom_left_edge", kNormal, 1, -1, HTBOTTOMLEFT, true},
        HitCase{"bottom_right", kNormal, -5, -5, HTBOTTOMRIGHT}, HitCase{"bottom", kNormal, 100, -2, HTBOTTOM},
        HitCase{"right", kNormal, -2, 100, HTRIGHT}, HitCase{"right_near_corner", kNormal, -2, -16, HTRIGHT},
        HitCase{"surface", kNormal, 150, 100, HTCAPTION}, HitCase{"inside_right_band", kNormal, -10, 50, HTCAPTION},
        HitCase{"hidden_mini_falls_through", kMiniHidden, 210, 5, HTCAPTION},
        HitCase{"hidden_mini_top_edge", kMiniHidden, 210, 1, HTTOP},
        HitCase{"max_still_client", kMiniHidden, 240, 5, HTCLIENT},
        HitCase{"both_hidden_max_zone", kBothHidden, 240, 5, HTCAPTION},
        HitCase{"hidden_close_still_client", kCloseHidden, 270, 5, HTCLIENT},
        HitCase{"maximised_left", kMaximised, 1, 100, HTCAPTION},
        HitCase{"maximised_bottom_left", kMaximised, 5, -5, HTCAPTION},
        HitCase{"maximised_bottom_right", kMaximised, -5, -5, HTCAPTION},
        HitCase{"maximised_top", kMaximised, 100, 1, HTCAPTION},
        HitCase{"maximised_close", kMaximised, -20, 5, HTCLIENT},
        HitCase{"fixed_left", kNotSizeable, 1, 100, HTCAPTION},
        HitCase{"fixed_bottom", kNotSizeable, 100, -2, HTCAPTION},
        HitCase{"fixed_bottom_left", kNotSizeable, 5, -5, HTCAPTION},
        HitCase{"fixed_top_left", kNotSizeable, 1, 1, HTCAPTION},
        HitCase{"fixed_mini_moves_right", kNotSizeable, 240, 5, HTCLIENT},
        HitCase{"fixed_old_mini_place", kNotSizeable, 210, 5, HTCAPTION},
        HitCase{"link_label", kLinkShown, 62, 9, HTCLIENT}, HitCase{"no_link_label", kNormal, 62, 9, HTCAPTION},
        HitCase{"hook_client", kHook, 110, 15, HTCLIENT}, HitCase{"hook_outside", kHook, 130, 15, HTCAPTION}),
    [](const auto& info) { return std::string(info.param.label); });

// The grip flag stays on the form between messages, so one form gets two hit tests in a row: the
// corner sets the flag and the next hit elsewhere must clear it.
TEST(SkinParent, GripLightsAndGoesOut) {
  kv_test::core_app();
  auto* f = create_form<Tfrm_probe>();
  f->setGeometry(100, 100, 300, 200);
  auto hit = [&](int x, int y) {
    QPoint g = f->mapToGlobal(QPoint(x, y));
    return f->Perform(WM_NCHITTEST, 0, MAKELPARAM(g.x(), g.y()));
  };
  EXPECT_EQ(hit(5, 195), HTBOTTOMLEFT);
  EXPECT_TRUE(f->grip_lit);
  EXPECT_EQ(hit(100, 198), HTBOTTOM);
  EXPECT_FALSE(f->grip_lit);
  delete f;
}

struct CommandCase {
  const char* label;
  // With both title buttons hidden the form swallows the commands it inspects, and the window
  // keeps its state.
  bool hide_both;
  bool start_maximised;
  uint32_t command;
  bool maximised_after;
  // The Tag of the maximise button after the command: 2 once a maximise was seen, 1 once a restore
  // was seen. It follows the command, even when that command is swallowed.
  int tag_after;
  // Calls of on_restore. SC_RESTORE makes one even when swallowed, while the double-click form of
  // restore makes none.
  int restores;
};

class SysCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(SysCommand, InspectedCommands) {
  kv_test::core_app();
  const CommandCase& c = GetParam();
  auto* f = create_form<Tfrm_probe>();
  f->setGeometry(100, 100, 300, 200);
  f->show();
  if (c.hide_both) {
    f->pbx_mini->Hide();
    f->pbx_max->Hide();
  }
  if (c.start_maximised) {
    // Maximised directly and not by a command, so the form's command handler first runs for the
    // command under test.
    f->showMaximized();
    ASSERT_TRUE(kv_test::pump_until([&] { return f->isMaximized(); }, 200));
  }
  f->Perform(WM_SYSCOMMAND, c.command, 0);
  // The result is ignored on purpose: this only gives the window time to change, and the checks
  // below decide. In swallowed rows the condition holds from the start, so the wait proves nothing
  // there.
  kv_test::pump_until([&] { return f->isMaximized() == c.maximised_after; }, 50);
  EXPECT_EQ(f->isMaximized(), c.maximised_after);
  EXPECT_EQ(f->pbx_max->Tag, c.tag_after);
  EXPECT_EQ(f->restore_calls, c.restores);
  delete f;
}

// The swallowed double-click shows the split between state and Tag: the window stays normal, yet
// Tag becomes 2. Plain SC_MAXIMIZE is the counterpart: it isn't inspected, so the window maximises
// even with both buttons hidden and Tag stays 1.
INSTANTIATE_TEST_SUITE_P(
    Commands, SysCommand,
    ::testing::Values(CommandCase{"dblclick_maximise", false, false, SC_MAXIMIZE_DBLCLK, true, 2, 0},
                      CommandCase{"dblclick_maximise_swallowed", true, false, SC_MAXIMIZE_DBLCLK, false, 2, 0},
                      CommandCase{"dblclick_restore", false, true, SC_RESTORE_DBLCLK, false, 1, 0},
                      CommandCase{"dblclick_restore_swallowed", true, true, SC_RESTORE_DBLCLK, true, 1, 0},
                      CommandCase{"restore", false, true, SC_RESTORE, false, 1, 1},
                      CommandCase{"restore_swallowed", true, true, SC_RESTORE, true, 1, 1},
                      CommandCase{"maximise_not_inspected", true, false, SC_MAXIMIZE, true, 1, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SkinParent, MaximisedSizeIsTheWorkArea) {
  kv_test::core_app();
  FakeScreen screen;
  // The work area starts away from 0,0 so that position and size can't be confused: the width is
  // 1610 - 10 = 1600 and the height 920 - 20 = 900.
  screen.work = RECT{10, 20, 1610, 920};
  SystemServices fakes{&screen, nullptr, nullptr, nullptr, nullptr};
  set_services_for_test(fakes);
  auto* f = create_form<Tfrm_probe>();
  MINMAXINFO mmi;
  // The handler is called directly with the structure, so no window manager has to ask for the
  // limits.
  WM_GETMINMAXINFO.perform(f, TNoArg{}, &mmi);
  EXPECT_EQ(mmi.ptMaxPosition.x, 10);
  EXPECT_EQ(mmi.ptMaxPosition.y, 20);
  EXPECT_EQ(mmi.ptMaxSize.x, 1600);
  EXPECT_EQ(mmi.ptMaxSize.y, 900);
  EXPECT_EQ(WM_GETMINMAXINFO.perform(f, TNoArg{}, nullptr), 0);  // null: swallowed without change
  // The fake screen lives on this stack frame, so the real services must be back before the test
  // returns.
  restore_real_services();
  delete f;
}

TEST(SkinParent, RoundedTopCornersAndMinimisedSizeKeepsTheMask) {
  kv_test::core_app();
  auto* f = create_form<Tfrm_probe>();
  f->resize(300, 200);
  // The mask is built in answer to WM_SIZE, so the message is sent by hand with the size just set.
  f->Perform(WM_SIZE, SIZE_RESTORED, MAKELPARAM(300, 200));
  const QRegion mask = f->mask();
  struct P {
    int x, y;
    bool in;
  };
  // Only the top corners are cut, and by very little: 0,1 and 1,0 are outside but 4,4 is already
  // inside. Both bottom corners stay square.
  const P points[] = {{0, 0, false}, {299, 0, false}, {0, 1, false}, {1, 0, false}, {150, 0, true}, {0, 100, true},
                      {0, 199, true}, {299, 199, true}, {150, 100, true}, {4, 4, true}};
  for (const P& p : points) EXPECT_EQ(mask.contains(QPoint(p.x, p.y)), p.in) << p.x << "," << p.y;
  // With the mask removed first, a mask rebuilt for the minimised size would show up as not empty.
  // Staying empty proves that SIZE_MINIMIZED leaves the mask alone.
  f->clearMask();
  f->Perform(WM_SIZE, SIZE_MINIMIZED, 0);
  EXPECT_TRUE(f->mask().isEmpty());
  delete f;
}

TEST(SkinParent, CreationStyleDropsCaptionAndFrame) {
  kv_test::core_app();
  auto* f = create_form<Tfrm_probe>();
  // The whole value is compared, so a style bit added or lost makes the test fail. The Qt window
  // must be frameless as well, since the form draws its own caption.
  EXPECT_EQ(f->applied_params().Style, 0x800B0000u);
  EXPECT_TRUE(f->windowFlags() & Qt::FramelessWindowHint);
  delete f;
}

TEST(SkinParent, TitleButtonClicks) {
  kv_test::core_app();
  auto* f = create_form<Tfrm_probe>();
  f->setGeometry(100, 100, 300, 200);
  f->show();
  // All three title buttons share this one handler, which tells them apart by the sender.
  f->pbx_closeClick(f->pbx_mini);
  EXPECT_EQ(f->minimize_calls, 1);
  f->pbx_closeClick(f->pbx_max);
  EXPECT_EQ(f->pbx_max->Tag, 2);
  // The next click on the same button is meant to restore, so the test first waits until the
  // window really is maximised.
  EXPECT_TRUE(kv_test::pump_until([&] { return f->isMaximized(); }, 200));
  f->pbx_closeClick(f->pbx_max);
  EXPECT_EQ(f->pbx_max->Tag, 1);
  EXPECT_EQ(f->restore_calls, 1);
  f->pbx_closeClick(f->pbx_close);
  // The close button goes through the close query, and the probe's refusal keeps the form alive
  // for the rest of the test.
  EXPECT_EQ(f->close_queries, 1);
  // Icon hooks only while the icon is shown.
  f->img_formiconClick(f->img_formicon);
  f->img_formiconDblClick(f->img_formicon);
  // Hides the icon. The click that follows must not be counted, so the total stays at the one made
  // while the icon was shown.
  f->set_title_options(false, true);
  f->img_formiconClick(f->img_formicon);
  EXPECT_EQ(f->icon_clicks, 1);
  EXPECT_EQ(f->icon_dblclicks, 1);
  // Hover and press faces of a title button.
  f->pbx_menuMouseEnter(f->pbx_close);
  EXPECT_EQ(f->title_button_state(f->pbx_close), 1);
  f->pbx_menuMouseDown(f->pbx_close, mbLeft, 0, 1, 1);
  EXPECT_EQ(f->title_button_state(f->pbx_close), 2);
  f->pbx_menuMouseUp(f->pbx_close, mbLeft, 0, 1, 1);
  EXPECT_EQ(f->title_button_state(f->pbx_close), 0);
  // Mouse presses reach the hook whether client or frame.
  f->Perform(WM_LBUTTONDOWN, 0, MAKELPARAM(150, 100));
  EXPECT_EQ(f->mouse_downs, 1);
  delete f;
}

// The icon belongs to the caption: pressed and dragged it moves the window (the caption's own
// WM_NCLBUTTONDOWN with HTCAPTION) and its release is no click; pressed and let go in place it is a
// click, as before.
class Tfrm_moves : public Tfrm_probe {
 public:
  int caption_moves = 0;
  void WndProc(TMessage& m) override {
    // Counted before the message is passed on, so the base form still handles it as usual.
    if (m.Msg == WM_NCLBUTTONDOWN && static_cast<int>(m.WParam) == HTCAPTION) ++caption_moves;
    Tfrm_probe::WndProc(m);
  }
};

TEST(SkinParent, TheIconDragsTheWindowAndAPressInPlaceIsAClick) {
  kv_test::core_app();
  auto* f = create_form<Tfrm_moves>();
  f->setGeometry(100, 100, 300, 200);
  f->show();
  QWidget* icon = f->img_formicon;
  // Sends the event straight to the icon, with no real pointer involved. By Qt's convention a move
  // names no button of its own, and the held button appears only in the buttons argument.
  auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
    const QPointF local(at), global(icon->mapToGlobal(at));
    QMouseEvent e(type, local, global, type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                  Qt::NoModifier);
    QCoreApplication::sendEvent(icon, &e);
  };
  // Safely past Qt's drag threshold: with a start distance of 10 this is 14 pixels, while the
  // one-pixel wobble in the rows stays below it.
  const int far = QApplication::startDragDistance() + 4;
  struct Row {
    const char* what;
    int move_by;  // how far the pointer moves with the button down
    // Running totals over all rows and not counts per row, because the same form is used
    // throughout. The drag row therefore expects 1 move and still 2 clicks.
    int moves, clicks;
  } rows[] = {
      {"a press let go in place is a click", 0, 0, 1},
      {"a small wobble is still a click", 1, 0, 2},
      {"a drag moves the window, no click", far, 1, 2},
      {"the next press in place clicks again", 0, 1, 3},
  };
  // The order matters: the row after the drag checks that the drag state was cleared on release
  // and the next press clicks again.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    send(QEvent::MouseButtonPress, QPoint(4, 4), Qt::LeftButton);
    if (r.move_by > 0) send(QEvent::MouseMove, QPoint(4 + r.move_by, 4), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, QPoint(4 + r.move_by, 4), Qt::NoButton);
    EXPECT_EQ(f->caption_moves, r.moves);
    EXPECT_EQ(f->icon_clicks, r.clicks);
  }
  delete f;
}

// The caption bar is drawn from the window's title: a new title is drawn at once (a window that
// changes its title after it shows, as the cloud disk does when another disk is chosen).
TEST(SkinParent, ANewTitleIsDrawnAtOnce) {
  kv_test::core_app();
  // Counts the calls of the paint hook, which is how the test sees that the caption was drawn
  // again without comparing pixels.
  class Tfrm_paints : public Tfrm_probe {
   public:
    int paints = 0;
    void on_skin_paint(TkvPaintBox*) override { ++paints; }
  };
  FakeDialogs dialogs;
  SystemServices fakes{nullptr, nullptr, nullptr, &dialogs, nullptr};
  // Loading a skin can show a message box for a missing picture, so the dialogs are faked while it
  // loads.
  set_services_for_test(fakes);
  Tres_skinres skin;
  skin.set_folder(KV_SOURCE_SKIN_DIR);
  ASSERT_TRUE(skin.load_skin());
  restore_real_services();
  auto* f = create_form<Tfrm_paints>();
  // The form only borrows this canvas from the skin table, so the form is deleted before the skin
  // goes out of scope.
  f->frame_dc = skin.get_image_dc(std::string_view("image_formbg"));
  f->setGeometry(100, 100, 300, 200);
  f->Caption = QStringLiteral("Cloud disk - Personal disk");
  f->show();
  ASSERT_TRUE(kv_test::pump_until([&] { return f->paints > 0; }));
  (void)kv_test::pump_until([] { return false; }, 20);  // the showing's paints are over
  // Taken after the first paints have settled, so a later increase can come only from the title
  // change.
  const int before = f->paints;
  f->Caption = QStringLiteral("Cloud disk - Shared disk");
  EXPECT_TRUE(kv_test::pump_until([&] { return f->paints > before; })) << "the caption bar is drawn again";
  delete f;
}

// A dialog centred on an owner that stands at an edge of the screen stays inside the screen's work
// area; one centred on an owner in the middle stays centred on it.
TEST(SkinParent, ADialogCentredOnItsOwnerStaysOnTheScreen) {
  kv_test::core_app();
  const QRect area = work_area_of(nullptr);
  // The rows need room to tell an edge position from a centred one with a dialog 400 pixels wide.
  ASSERT_GE(area.width(), 600);
  auto* owner = create_form<Tfrm_probe>();
  auto* dialog = create_form<Tfrm_probe>();
  dialog->resize(400, 300);
  // At the left edge the owner's centre is 130 pixels in, so a dialog 400 wide would start at 130
  // - 200 = -70 and must be moved to the edge. For the corner owner the centre is 50,50, which
  // gives -150 and -100, so both directions are corrected. The right edge row adds 1 because
  // QRect::right() is the last pixel inside the rectangle.
  struct Row {
    const char* what;
    QRect owner;
    std::function<bool(const QRect&)> placed;
  } rows[] = {
      {"owner at the left edge", QRect(area.left(), area.top() + 20, 260, 560),
       [&](const QRect& d) { return d.left() == area.left(); }},
      {"owner at the right edge", QRect(area.right() + 1 - 260, area.top() + 20, 260, 560),
       [&](const QRect& d) { return d.right() == area.right(); }},
      {"owner at the top-left corner", QRect(area.left(), area.top(), 100, 100),
       [&](const QRect& d) { return d.topLeft() == area.topLeft(); }},
      {"owner in the middle: centred on it", QRect(area.center().x() - 130, area.top() + 20, 260, 560),
       [&](const QRect& d) { return std::abs(d.center().x() - area.center().x()) <= 1; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    owner->setGeometry(r.owner);
    owner->show();
    centre_form(dialog, owner);
    // The dialog is never shown, so its place is read from the position and size that centre_form
    // left on it.
    const QRect d(dialog->pos(), dialog->size());
    EXPECT_TRUE(area.contains(d)) << d.x() << "," << d.y();
    // The middle row allows one pixel of difference, since halving odd sizes rounds.
    EXPECT_TRUE(r.placed(d)) << d.x() << "," << d.y();
  }
  delete dialog;
  delete owner;
}

TEST(SkinParent, FrameCursors) {
  kv_test::core_app();
  auto* f = create_form<Tfrm_probe>();
  struct Row {
    int hit;
    bool handled;
    Qt::CursorShape shape;
  };
  const Row rows[] = {{HTCAPTION, true, Qt::ArrowCursor},        {HTSYSMENU, true, Qt::ArrowCursor},
                      {HTMENU, true, Qt::ArrowCursor},           {HTTOP, true, Qt::SizeVerCursor},
                      {HTBOTTOM, true, Qt::SizeVerCursor},       {HTLEFT, true, Qt::SizeHorCursor},
                      {HTRIGHT, true, Qt::SizeHorCursor},        {HTTOPLEFT, true, Qt::SizeFDiagCursor},
                      {HTBOTTOMRIGHT, true, Qt::SizeFDiagCursor}, {HTTOPRIGHT, true, Qt::SizeBDiagCursor},
                      {HTBOTTOMLEFT, true, Qt::SizeBDiagCursor}, {HTCLIENT, false, Qt::ArrowCursor}};
  for (const Row& r : rows) {
    // HTCLIENT is the one row not handled: the form leaves the cursor over the client area alone,
    // so the shape isn't checked there.
    EXPECT_EQ(f->set_sys_cursor(r.hit), r.handled) << r.hit;
    if (r.handled) {
      EXPECT_EQ(f->cursor().shape(), r.shape) << r.hit;
    }
  }
  delete f;
}

// The caption box ends 65 pixels from the right, 56 further right when both title buttons are
// hidden; a long caption ends in an ellipsis inside it.
TEST(SkinParent, CaptionBoxGrowsWithHiddenButtons) {
  kv_test::core_app();
  FakeDialogs dialogs;
  SystemServices fakes{nullptr, nullptr, nullptr, &dialogs, nullptr};
  set_services_for_test(fakes);
  Tres_skinres skin;
  skin.set_folder(KV_SOURCE_SKIN_DIR);
  ASSERT_TRUE(skin.load_skin());
  restore_real_services();
  auto* f = create_form<Tfrm_probe>();
  f->resize(300, 200);
  f->show();
  f->frame_dc = skin.get_image_dc(std::string_view("image_formbg"));
  // 80 wide letters can't fit the box in either state, so the drawn text runs up to the box's
  // right end and its last pixel shows where that end is.
  f->Caption = QString(80, QLatin1Char('W'));
  f->show_icon = false;
  // Paints the background box and returns the rightmost nearly white pixel in rows 7 to 20, which
  // is where the caption text ends. The result is -1 when no such pixel exists, and the lower
  // bounds below would then fail.
  auto rightmost_white = [&] {
    const QImage& img = f->pbx_skinbg->paint_now();
    int right = -1;
    for (int y = 7; y < 21; ++y)
      for (int x = 0; x < img.width(); ++x)
        if (qRed(img.pixel(x, y)) > 200 && qGreen(img.pixel(x, y)) > 200 && qBlue(img.pixel(x, y)) > 200)
          right = std::max(right, x);
    return right;
  };
  int with_buttons = rightmost_white();
  // The box ends at 300 - 65 = 235, so the text has to end between 216 and 234. The gap of up to
  // 20 pixels is left because the ellipsis rarely fills the box exactly.
  EXPECT_LT(with_buttons, 300 - 65);
  EXPECT_GT(with_buttons, 300 - 65 - 20);
  f->pbx_mini->Hide();
  f->pbx_max->Hide();
  // No new layout is asked for: the paint itself looks at the hidden buttons. The end moves to 235
  // + 56 = 291, so the text must end between 272 and 290.
  int without = rightmost_white();
  EXPECT_LT(without, 300 - 65 + 56);
  EXPECT_GT(without, 300 - 65 + 56 - 20);
  delete f;
}

TEST(SkinParent, DialogScreenshot) {
  kv_test::core_app();
  FakeDialogs dialogs;
  SystemServices fakes{nullptr, nullptr, nullptr, &dialogs, nullptr};
  set_services_for_test(fakes);
  Tres_skinres skin;
  skin.set_folder(KV_SOURCE_SKIN_DIR);
  ASSERT_TRUE(skin.load_skin());
  // The pictures are loaded by now, so the fake dialogs are no longer needed, and they must not
  // stay installed beyond this function.
  restore_real_services();
  auto* f = create_form<Tfrm_probe>();
  f->frame_dc = skin.get_image_dc(std::string_view("image_formbg"));
  f->button_dc = skin.get_image_dc(std::string_view("image_formtitlebut"));
  f->Caption = QStringLiteral("Korvu - Settings");
  QPixmap icon(16, 16);
  icon.fill(QColor(255, 200, 40));
  f->setWindowIcon(QIcon(icon));
  f->setGeometry(100, 100, 360, 220);
  f->show_title_link(QStringLiteral("Help"), 200, 6);
  auto* ok = f->make<TkvFlatButton>("but_ok");
  ok->setText(QStringLiteral("OK"));
  // The lookup result is dereferenced at once, so the skin must contain this picture.
  ok->SetBKBmp(*skin.get_image("image_butimage"));
  ok->SetBounds(190, 180, 75, 26);
  auto* cancel = f->make<TkvFlatButton>("but_cancel");
  cancel->setText(QStringLiteral("Cancel"));
  cancel->SetBKBmp(*skin.get_image("image_butimage"));
  cancel->SetBounds(272, 180, 75, 26);
  f->show();
  // Run after the form is shown and its link and buttons exist, so the grab below sees final
  // places.
  f->layout_caption();
  f->pbx_menuMouseEnter(f->pbx_close);  // the close button in its hover face
  QCoreApplication::processEvents();
  QImage shot = f->grab().toImage();
  kv_test::save_image(shot, "skinned_dialog");
  // The caption band comes from the frame image, the close button from the hover row.
  EXPECT_EQ(shot.pixelColor(100, 28).blue() > shot.pixelColor(100, 28).red(), true);
  // Three pixels inside the close button the hover face is strongly red, which shows that the
  // enter event above reached the painted picture. The rest of the look is left to whoever views
  // the saved file.
  EXPECT_GT(shot.pixelColor(f->pbx_close->x() + 3, 3).red(), 150);
  delete f;
}

// A skinned window repainted after its skin table clears (a skin change, the table's end) never
// reads a freed picture: it gives back the table's canvases, takes the entries of the same names
// from a reloaded skin, and keeps a canvas of another owner.
TEST(SkinParent, RepaintAfterTheSkinTableClears) {
  kv_test::core_app();
  FakeDialogs dialogs;
  SystemServices fakes{nullptr, nullptr, nullptr, &dialogs, nullptr};
  set_services_for_test(fakes);
  // A valid skin with one colour and no pictures, so it loads successfully but has no entry for
  // the names the form was using.
  const std::string bare = kv_test::write_temp_file("skins/bare/skin.ini", "[color]\r\nbackground=1,2,3\r\n");
  enum Step { kReloadSame, kReloadBare, kEnd };
  struct Row {
    const char* label;
    Step step;
    bool frame_after;  // the frame and title buttons are painted from the table again
    bool own_buttons;  // the title buttons come from a bitmap of the form's own
  };
  const Row rows[] = {
      {"the same skin loaded again", kReloadSame, true, false},
      {"a skin without those pictures", kReloadBare, false, false},
      {"the table's end", kEnd, false, false},
      {"the table's end, buttons of the form's own", kEnd, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // Held by pointer so that one row can end the table while the form is still alive.
    auto skin = std::make_unique<Tres_skinres>();
    skin->set_folder(KV_SOURCE_SKIN_DIR);
    ASSERT_TRUE(skin->load_skin());
    // Declared before the form and alive until the end of the row, so the canvas the form borrows
    // from it stays valid whatever happens to the skin.
    TBitmap own(120, 60);
    auto* f = create_form<Tfrm_probe>();
    f->frame_dc = skin->get_image_dc(std::string_view("image_formbg"));
    f->button_dc = r.own_buttons ? own.dc() : skin->get_image_dc(std::string_view("image_formtitlebut"));
    ASSERT_NE(f->frame_dc, nullptr);
    f->setGeometry(100, 100, 300, 160);
    f->show();
    // Grabbed while the first table is intact, as the picture to compare with after the same skin
    // is loaded again.
    const QImage before = f->grab().toImage();
    switch (r.step) {
      case kReloadSame:
        // Loading again clears the table first, which takes away the canvases the form was
        // painting from.
        ASSERT_TRUE(skin->load_skin());
        break;
      case kReloadBare:
        // The file name is cut off the returned path, which leaves the folder with its trailing
        // slash, the form set_folder gets elsewhere too.
        skin->set_folder(bare.substr(0, bare.size() - std::string("skin.ini").size()));
        EXPECT_TRUE(skin->load_skin());
        break;
      case kEnd:
        skin.reset();
        break;
    }
    // Painted again at once: with a freed picture this read would fault.
    const QImage after = f->grab().toImage();
    if (r.frame_after) {
      // Compared with a new lookup and not with the old pointer, because the reload replaces the
      // table's canvases and the form must have taken the new ones.
      EXPECT_EQ(f->frame_dc, skin->get_image_dc(std::string_view("image_formbg")));
      EXPECT_EQ(f->button_dc, skin->get_image_dc(std::string_view("image_formtitlebut")));
      EXPECT_TRUE(after == before) << "the same skin paints the same window";
    } else {
      // With no entry of that name, or no table at all, the form must have dropped its pointer
      // instead of keeping the old one.
      EXPECT_EQ(f->frame_dc, nullptr);
      // The clearing concerns only canvases of the table: one that came from the form's own bitmap
      // must still be set.
      EXPECT_EQ(f->button_dc, r.own_buttons ? own.dc() : nullptr);
    }
    // Deleted inside the loop, before the row's skin and bitmap go, and so that each row starts
    // with a fresh form.
    delete f;
  }
  // Kept until here because every row loads a skin again, and the fake dialogs must cover all of
  // those loads.
  restore_real_services();
}

}  // namespace
}  // namespace kv
