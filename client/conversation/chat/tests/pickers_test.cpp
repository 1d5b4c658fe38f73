// The drop-down pickers (placement against the screen, closing without an answer, one answer
// each) and the progress window (refuses to close, the count centred, dragged by all but its bar).
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>

#include <vector>

#include "client/conversation/chat/pickers.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"

namespace kv {
namespace {

struct Received {
  UINT msg;
  WPARAM wparam;
};

// Stands in for the window a picker reports to. It keeps each message in arrival order and doesn't
// pass it to the base class, so a test can check both what arrived and how many times.
class Recorder : public TMsgWindow {
 public:
  std::vector<Received> got;

 protected:
  void WndProc(TMessage& m) override { got.push_back({m.Msg, m.WParam}); }
};

class Pickers : public ::testing::Test {
 protected:
  // The application object comes first, since the forms need it. Only the screen service is
  // supplied and the other four are null, so a form tested here must need nothing but the 1000 x
  // 800 screen.
  void SetUp() override {
    kv_test::core_app();
    screen_.screen = RECT{0, 0, 1000, 800};
    set_services_for_test(SystemServices{&screen_, nullptr, nullptr, nullptr, nullptr});
  }
  // The services must stop pointing at screen_ before the fixture destroys it. Deletes still
  // pending are then run so that no form lingers into the next test.
  void TearDown() override {
    restore_real_services();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Runs what is queued: posted answers and deferred deletes.
  void settle() {
    // Outside a running event loop, processEvents() leaves deferred deletes queued, so they are
    // sent explicitly. Repeating the pair catches work that an earlier round has queued.
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  FakeScreen screen_;
  Recorder notify_;
};

TEST(PickerPlacement, AgainstTheScreen) {
  struct Row {
    const char* what;
    POINT anchor;
    POINT expected;
  } rows[] = {
      {"room above and to the right: stays", {300, 200}, {300, 200}},
      {"off the top: below the anchor", {300, -50}, {300, -50 + 114 + 24}},
      {"past the right edge: left of the anchor, bottom-aligned", {900, 200}, {900 - 201, 224}},
      {"past the right edge and off the top", {900, -50}, {900 - 201, -50 + 114}},
      {"right edge met exactly: stays", {799, 200}, {799, 200}},
      {"right edge met exactly and off the top: stays", {799, -10}, {799, -10}},
  };
  // The picker is 201 x 114, the anchor offset 24 and the screen 1000 wide. From x = 900 the right
  // edge would be 1101, so x becomes 699. From x = 799 it is exactly 1000, which takes neither the
  // left nor the below placement, so even y = -10 is kept.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const POINT p = place_picker(r.anchor, 24, 201, 114, 1000);
    EXPECT_EQ(p.x, r.expected.x);
    EXPECT_EQ(p.y, r.expected.y);
  }
}

TEST_F(Pickers, ConstructorPlacesByTheFakeScreen) {
  // 950 + 201 passes 1000, so x becomes 749 and y 300 + 24 = 324. The second picker fits across
  // but starts above the screen, so its y becomes -100 + 114 + 24 = 38.
  auto* near_right = create_form<Tfrm_downmenuform>(nullptr, notify_.Handle(), 950, 300, 20, 24);
  EXPECT_EQ(near_right->pos(), QPoint(950 - 201, 324));
  auto* near_top = create_form<Tfrm_downmenuform>(nullptr, notify_.Handle(), 100, -100, 20, 24);
  EXPECT_EQ(near_top->pos(), QPoint(100, -100 + 114 + 24));
  delete near_right;
  delete near_top;
}

TEST_F(Pickers, EscOrDeactivationClosesWithoutAnAnswer) {
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    // QPointer turns null when the form is destroyed, which lets the test see the picker free
    // itself without touching a dangling pointer.
    QPointer<Tfrm_downmenuform> picker = create_form<Tfrm_selectshapeform>(nullptr, notify_.Handle(), 10, 10, 0, 20);
    picker->Show();
    if (way == 0) {
      QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QCoreApplication::sendEvent(picker.data(), &esc);
    } else {
      picker->Perform(WM_ACTIVATE, way == 1 ? WA_INACTIVE : 2 /* clicked active */, 0);
    }
    settle();
    EXPECT_TRUE(picker.isNull()) << "the picker frees itself";
  }
  EXPECT_TRUE(notify_.got.empty());
}

TEST_F(Pickers, ShapeItemAnswersOnceWithItsTag) {
  QPointer<Tfrm_selectshapeform> picker = create_form<Tfrm_selectshapeform>(nullptr, notify_.Handle(), 10, 10, 0, 20);
  picker->Show();
  // Both clicks come before settle(), while the picker still exists. The first must win, so the
  // second adds no message and the tag stays 2.
  picker->item_click(picker->items[2]);
  picker->item_click(picker->items[3]);
  settle();
  ASSERT_EQ(notify_.got.size(), 1u);
  EXPECT_EQ(notify_.got[0].msg, KVM_SHAPE_CHOSEN);
  EXPECT_EQ(notify_.got[0].wparam, 2u);
  EXPECT_TRUE(picker.isNull());
}

TEST_F(Pickers, PenSizeIsSentOnlyWhenTheMouseIsReleased) {
  QPointer<Tfrm_selectpensizeform> picker = create_form<Tfrm_selectpensizeform>(nullptr, notify_.Handle(), 10, 10, 0, 20);
  picker->Show();
  EXPECT_EQ(picker->width(), picker->tbr_pensize->width() + 20);
  // Starting from 7, one Right key gives 8, the value the release must later send.
  picker->set_position(7);
  QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
  QCoreApplication::sendEvent(picker->tbr_pensize, &right);
  settle();
  EXPECT_EQ(picker->tbr_pensize->value(), 8);
  EXPECT_TRUE(picker->lbl_pensize->text().contains(QStringLiteral("8")) || picker->lbl_pensize->text().isEmpty());
  EXPECT_TRUE(notify_.got.empty()) << "keys change the label and the sample alone";
  ASSERT_FALSE(picker.isNull());
  const QPoint at(picker->tbr_pensize->width() / 2, picker->tbr_pensize->height() / 2);
  QMouseEvent up(QEvent::MouseButtonRelease, at, picker->tbr_pensize->mapToGlobal(at), Qt::LeftButton,
                 Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(picker->tbr_pensize, &up);
  settle();
  ASSERT_EQ(notify_.got.size(), 1u);
  EXPECT_EQ(notify_.got[0].msg, KVM_PEN_SIZE_CHOSEN);
  EXPECT_EQ(notify_.got[0].wparam, 8u);
  EXPECT_TRUE(picker.isNull());
}

TEST_F(Pickers, ProgressRefusesToCloseAndCentresTheCount) {
  auto* form = create_form<Tfrm_progressform>(nullptr);
  form->Show();
  EXPECT_EQ(form->size(), QSize(360, 132));
  form->set_progress(3, 10);
  EXPECT_EQ(form->lbl_progress->text(), QStringLiteral("3 / 10"));
  // The label's width follows its text, so its left edge is checked against the current width. The
  // bar's is fixed: 47 / 2 gives 23 in whole pixels.
  EXPECT_EQ(form->lbl_progress->x(), (360 - form->lbl_progress->width()) / 2);
  EXPECT_EQ(form->pgb_progress->x(), (360 - 313) / 2);
  EXPECT_EQ(form->pgb_progress->position(), 3u);
  EXPECT_EQ(form->pgb_progress->maximum(), 10u);

  // Both routes must be refused: the form's own Close(), which reports false, and Qt's close(),
  // which goes through a close event.
  EXPECT_FALSE(form->Close());
  form->close();  // the window manager's close button
  EXPECT_TRUE(form->isVisible());

  // Dragged by the background, not by the bar.
  const QPoint background = form->mapToGlobal(QPoint(5, 5));
  const QPoint bar = form->mapToGlobal(form->pgb_progress->geometry().center());
  // The hit test takes screen coordinates. HTCAPTION makes the system treat the point as a title
  // bar, which is what lets the background drag the form.
  EXPECT_EQ(form->Perform(WM_NCHITTEST, 0, MAKELPARAM(background.x(), background.y())), HTCAPTION);
  EXPECT_NE(form->Perform(WM_NCHITTEST, 0, MAKELPARAM(bar.x(), bar.y())), HTCAPTION);
  MINMAXINFO mmi;
  WM_GETMINMAXINFO.perform(form, TNoArg{}, &mmi);
  EXPECT_EQ(mmi.ptMaxTrackSize.x, 360);
  EXPECT_EQ(mmi.ptMinTrackSize.y, 132);

  // Lifts the refusal, so the same Close() now succeeds. The form is still deleted by hand, so
  // closing must not free it at once.
  form->allow_close();
  EXPECT_TRUE(form->Close());
  delete form;
}

}  // namespace
}  // namespace kv
