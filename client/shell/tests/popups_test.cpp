// The corner pop-ups and their queue, the system notice window, the floating message picture and
// the hover hint, offscreen on a fake work area, clipboard and clock.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMouseEvent>
#include <QPointer>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "client/conversation/rich/rhv_view.h"
#include "client/foundation/tests/kvview_fake.h"
#include "client/people/sysmsg_form.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "client/shell/getmessage_form.h"
#include "client/shell/hint_form.h"
#include "client/shell/tooltip_form.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace kv {
namespace {

// A window that records the messages it gets.
class Recorder : public TMsgWindow {
 public:
  std::vector<std::pair<WPARAM, LPARAM>> clicks;
  int ends = 0;

 protected:
  // Nothing is passed on to the base class, so the recorder gives no message a default treatment.
  // Tests read the two fields directly.
  void WndProc(TMessage& m) override {
    if (m.Msg == KVM_TOOLTIP_CLICK) clicks.emplace_back(m.WParam, m.LParam);
    if (m.Msg == KVM_END_SESSION) ++ends;
  }
};

// A one-colour PNG in the test's folder.
std::string temp_picture(const char* name, Qt::GlobalColor colour) {
  QImage img(64, 64, QImage::Format_RGB32);
  img.fill(colour);
  // The process id keeps two test programs that run at the same time from overwriting each other's
  // pictures.
  const std::string path = QDir::tempPath().toStdString() + "/kv_popups_" + std::to_string(::getpid()) + "_" + name;
  img.save(QString::fromStdString(path), "PNG");
  return path;
}

// Installs the fakes by address, so an instance must outlive whatever uses the services. Each test
// therefore declares it first, and it is destroyed last. The destructor body runs before the
// members are destroyed, so the real services are back before the fakes go.
struct Screens {
  FakeScreen screen;
  FakeClipboard clipboard;
  Screens() {
    kv_test::core_app();
    screen.screen = RECT{0, 0, 1600, 1000};
    screen.work = RECT{100, 50, 1500, 950};  // a work area whose origin is not (0, 0)
    // Only the screen and the clipboard are supplied; the other three services are null here.
    set_services_for_test(SystemServices{&screen, nullptr, &clipboard, nullptr, nullptr});
  }
  ~Screens() { restore_real_services(); }
};

// A queue of manual ticks that knows users 1 to 99 as "user N".
std::unique_ptr<Tfun_tooltipform_queue> make_queue(HWND owner) {
  // With manual ticks a pop-up ages only when the test calls tick(), which makes its life exact to
  // count. A rejected id leaves the output record untouched, and add_popup() then returns null.
  auto q = std::make_unique<Tfun_tooltipform_queue>(owner);
  q->set_manual_ticks(true);
  q->find_user = [](uint32_t uid, tag_tooltip_user* out) {
    if (uid == 0 || uid > 99) return false;
    out->name = QStringLiteral("user %1").arg(uid);
    return true;
  };
  return q;
}

// Asks every pop-up window to close, then runs the event loop until none is left, because the
// windows are freed later and not inside close_now(). The queue's own entries are not cleared
// here, so callers also call clear() where they need it empty.
void close_all_popups() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* p = dynamic_cast<Tfrm_tooltipform*>(w)) p->close_now();
  kv_test::pump_until([] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (dynamic_cast<Tfrm_tooltipform*>(w) != nullptr) return false;
    return true;
  });
}

TEST(PopupQueue, PlacesSixToAColumnAndDropsTheTwelfth) {
  Screens s;
  Recorder owner;
  auto q = make_queue(owner.Handle());
  const RECT& work = s.screen.work;
  std::vector<Tfrm_tooltipform*> shown;
  // The arguments are the user, the kind, the life in ticks, the text and a value the pop-up
  // carries. Eleven pop-ups fill one column of six and five places of a second.
  for (uint32_t i = 1; i <= 11; ++i) shown.push_back(q->add_popup(i, 2, 5, QStringLiteral("hello"), 0));
  for (auto* p : shown) ASSERT_NE(p, nullptr);
  EXPECT_EQ(q->add_popup(12, 2, 5, QStringLiteral("hello"), 0), nullptr) << "the twelfth is dropped";
  EXPECT_EQ(q->count(), 11u);

  // Place n lies in column n / 6 and row n % 6, counted from the bottom right corner of the work
  // area in steps of 264 by 84. For n = 10 that is column 1, row 4: left 1500 - 528 = 972, top 950
  // - 336 = 614.
  struct Row {
    size_t n;
    int left, top;
  } rows[] = {
      {0, work.right - 264, work.bottom},
      {5, work.right - 264, work.bottom - 5 * 84},
      {6, work.right - 528, work.bottom},  // the seventh: bottom of the second column
      {10, work.right - 528, work.bottom - 4 * 84},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n);
    EXPECT_EQ(Tfun_tooltipform_queue::place(work, r.n), QPoint(r.left, r.top));
    // With no height yet, the top equals the bottom edge of the pop-up's place, which is why the
    // first row expects the bottom of the work area itself.
    EXPECT_EQ(shown[r.n]->slide_top(), r.top);
    EXPECT_EQ(shown[r.n]->x(), r.left);
    EXPECT_EQ(shown[r.n]->width(), 264);
    EXPECT_EQ(shown[r.n]->slide_height(), 0) << "a pop-up opens with no height and grows";
  }
  // It grows to 84 with its bottom edge kept.
  ASSERT_TRUE(kv_test::pump_until([&] { return shown[6]->slide_height() == 84; }));
  // The seventh pop-up opened at 950 and now spans 866 to 950: the top moved up while the bottom
  // stayed.
  EXPECT_EQ(shown[6]->slide_top(), work.bottom - 84);
  EXPECT_TRUE(shown[6]->windowFlags().testFlag(Qt::Tool));
  // Together with the tool window flag this lets a pop-up appear without taking the keyboard from
  // the window the user is typing in.
  EXPECT_TRUE(shown[6]->testAttribute(Qt::WA_ShowWithoutActivating));

  // Five ticks of life, the sixth asks to close, the seventh frees the closing entries.
  for (int t = 0; t < 6; ++t) q->tick();
  // Entries that are closing still count, so the queue stays full until the next tick.
  EXPECT_EQ(q->count(), 11u);
  for (const auto& e : q->snapshot()) EXPECT_TRUE(e.closing);
  q->tick();
  EXPECT_EQ(q->count(), 0u);
  // No events have run since the ticks, and requests to close are posted, so room in the queue
  // depends on its entries and not on whether the old windows are gone.
  EXPECT_NE(q->add_popup(12, 2, 5, QStringLiteral("again"), 0), nullptr) << "pop-ups show again after expiry";
  close_all_popups();
  q->clear();
}

TEST(PopupQueue, SameValueIsDroppedOnlyForKindsZeroAndOne) {
  Screens s;
  Recorder owner;
  auto q = make_queue(owner.Handle());
  struct Row {
    uint32_t kind;
    bool dropped;
  } rows[] = {{0, true}, {1, true}, {2, false}, {212, false}, {213, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    ASSERT_NE(q->add_popup(7, r.kind, 5, QStringLiteral("first"), 0), nullptr);
    // is_shown() takes the kind first and the user second. It answers false for kinds 2, 212 and
    // 213 even with such a pop-up up, which is what lets a second one through.
    EXPECT_EQ(q->is_shown(r.kind, 7), r.kind <= 1);
    EXPECT_EQ(q->add_popup(7, r.kind, 5, QStringLiteral("second"), 0) == nullptr, r.dropped);
    // Both the window and the entry must go before the next row, or a leftover pop-up could
    // influence its result.
    close_all_popups();
    q->clear();
  }
  // 100 is just past the range that make_queue's find_user accepts.
  EXPECT_EQ(q->add_popup(100, 2, 5, QStringLiteral("unknown"), 0), nullptr) << "an unknown user gets none";
}

TEST(PopupQueue, TheCloseButtonRemovesAtOnceAndTheEntryGoesAfterItsLife) {
  Screens s;
  Recorder owner;
  auto q = make_queue(owner.Handle());
  // A QPointer becomes null when its widget is destroyed, so the test can see the moment of
  // freeing without touching freed memory.
  QPointer<Tfrm_tooltipform> p = q->add_popup(3, 0, 5, QStringLiteral("hi"), 0);
  ASSERT_NE(p, nullptr);
  p->close_now();
  EXPECT_FALSE(p->isVisible()) << "hidden at once";
  ASSERT_TRUE(kv_test::pump_until([&] { return p.isNull(); })) << "and freed";
  ASSERT_EQ(q->count(), 1u) << "its entry stays until its life has passed";
  EXPECT_FALSE(q->is_shown(0, 3)) << "a closed pop-up blocks no other";
  // This pop-up needs six ticks where an open one needs seven: with the window gone there is
  // nobody to ask on the sixth, so the entry is removed in that same tick.
  for (int t = 0; t < 5; ++t) q->tick();
  EXPECT_EQ(q->count(), 1u);
  q->tick();  // the sixth tick: no pop-up to ask, the entry goes
  EXPECT_EQ(q->count(), 0u);
}

TEST(PopupQueue, AClickPostsToTheOwnerAndTheRequestToCloseIsPosted) {
  Screens s;
  Recorder owner;
  auto q = make_queue(owner.Handle());
  QPointer<Tfrm_tooltipform> p = q->add_popup(4, 1, 5, QStringLiteral("club"), 55);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->value(), 55u);
  for (int t = 0; t < 6; ++t) q->tick();
  EXPECT_FALSE(p->tmr_close->Enabled) << "the request is posted, not run inside the tick";
  // The null check comes first because one round of events may carry the pop-up all the way to its
  // deletion before the condition is looked at.
  ASSERT_TRUE(kv_test::pump_until([&] { return p.isNull() || p->tmr_close->Enabled.get(); }));
  ASSERT_TRUE(kv_test::pump_until([&] { return p.isNull(); })) << "it slides out and frees itself";

  QPointer<Tfrm_tooltipform> c = q->add_popup(5, 2, 5, QStringLiteral("msg"), 0);
  ASSERT_NE(c, nullptr);
  c->click_text();
  // Waits for both effects of a click, the message to the owner and the end of the pop-up, without
  // relying on which comes first.
  ASSERT_TRUE(kv_test::pump_until([&] { return !owner.clicks.empty() && c.isNull(); }));
  // WParam carries the user and LParam the kind.
  EXPECT_EQ(owner.clicks[0], (std::pair<WPARAM, LPARAM>(5, 2)));
  q->clear();
}

// The name and the text open the conversation on a click: a press and a release on the same text.
// A press carried off the text (or off the pop-up) before the release opens nothing and leaves
// the pop-up up.
TEST(PopupQueue, OnlyAReleaseOnThePressedTextOpensTheConversation) {
  struct Row {
    const char* what;
    const char* box;
    QPoint release;  // where the button comes up, in the pressed text's own coordinates
    bool opens;
  };
  const Row rows[] = {
      {"pressed and released on the text", "pbx_info", QPoint(5, 5), true},
      {"pressed and released on the name", "pbx_name", QPoint(5, 5), true},
      {"released right of the pop-up", "pbx_info", QPoint(400, 5), false},
      {"released above the pop-up", "pbx_name", QPoint(5, -200), false},
      {"released left of the text, on the photo", "pbx_info", QPoint(-40, 5), false},
  };
  Screens s;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh recorder per row makes clicks[0] belong to this row. It is declared before the
    // queue, so it outlives it.
    Recorder owner;
    auto q = make_queue(owner.Handle());
    QPointer<Tfrm_tooltipform> p = q->add_popup(5, 2, 5, QStringLiteral("msg"), 0);
    ASSERT_NE(p, nullptr);
    // The text boxes are looked up by object name, so renaming one in the form breaks this test at
    // the next assertion.
    QWidget* box = p->findChild<QWidget*>(QString::fromLatin1(row.box));
    ASSERT_NE(box, nullptr);
    const QPoint at(5, 5);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), QPointF(box->mapToGlobal(at)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(box, &press);
    // Qt delivers a release to the widget that took the press, even when the pointer has left it.
    // Sending the event straight to the same box imitates that, so the position may be negative or
    // lie beyond the box. The held buttons are empty because the left one has just come up.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(row.release), QPointF(box->mapToGlobal(row.release)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(box, &release);
    if (row.opens) {
      ASSERT_TRUE(kv_test::pump_until([&] { return !owner.clicks.empty() && p.isNull(); }));
      EXPECT_EQ(owner.clicks[0], (std::pair<WPARAM, LPARAM>(5, 2)));
    } else {
      // A click message would arrive through the event loop, so it gets a chance to do so before
      // the test claims there was none.
      QApplication::processEvents();
      EXPECT_TRUE(owner.clicks.empty());
      ASSERT_FALSE(p.isNull());
      EXPECT_TRUE(p->isVisible()) << "the pop-up stays up";
    }
    q->clear();
    close_all_popups();
  }
}

// Pop-ups close on the interface thread while the timer thread expires and frees their entries,
// and while the queue is cleared and deleted: no write into a freed entry (AddressSanitizer), no
// unguarded access (ThreadSanitizer).
TEST(PopupQueue, PopupsCloseWhileTicksFreeTheirEntries) {
  Screens s;
  Recorder owner;
  for (int round = 0; round < 3; ++round) {
    // Built without make_queue(), because this test needs the real timer thread and not manual
    // ticks.
    auto q = std::make_unique<Tfun_tooltipform_queue>(owner.Handle());
    q->find_user = [](uint32_t uid, tag_tooltip_user* out) {
      out->name = QStringLiteral("u%1").arg(uid);
      return true;
    };
    q->set_interval(2);  // fast ticks on the timer thread
    std::vector<QPointer<Tfrm_tooltipform>> shown;
    for (uint32_t i = 1; i <= 11; ++i) shown.emplace_back(q->add_popup(i, 2, 5, QStringLiteral("x"), 0));
    // Closes the pop-ups at even indices, six of the eleven, and leaves the others to expire. The
    // pointer is checked first because a pop-up may already have been freed.
    for (size_t i = 0; i < shown.size(); i += 2)
      if (shown[i]) shown[i]->close_now();
    // The result is deliberately not asserted: the steps below must cope with an empty queue as
    // well as with one that still holds entries.
    kv_test::pump_until([&] { return q->count() == 0; }, 400);
    // The first two rounds keep the queue while the windows close and clear it afterwards; the
    // last deletes it first, so pop-ups must survive losing their queue.
    if (round == 2) q.reset();  // the queue goes while pop-ups may still close
    close_all_popups();
    if (q) q->clear();
  }
}

// ---- the system notice --------------------------------------------------------------------------

TEST(SystemNotice, NinePlacesAndTheWholeScreen) {
  Screens s;
  const RECT w = s.screen.work;  // (100, 50) - (1500, 950)
  const int fw = 300, fh = 200;
  // Placements run left to right and then top to bottom. Outer ones keep two pixels from the work
  // area's edge, middle ones are centred. For 300 by 200, placement 5 gives 100 + 1100 / 2 = 650
  // and 50 + 700 / 2 = 400, and placement 9 gives 1500 - 300 - 2 = 1198 and 950 - 200 - 2 = 748.
  struct Row {
    int placement, left, top;
  } rows[] = {
      {1, 102, 52},
      {2, 100 + (1400 - 300) / 2, 52},
      {3, 1500 - 300 - 2, 52},
      {4, 102, 50 + (900 - 200) / 2},
      {5, 650, 400},
      {6, 1198, 400},
      {7, 102, 748},
      {8, 650, 748},
      {9, 1198, 748},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.placement);
    auto* f = create_form<Tfrm_showsystemmsgform>();
    f->set_placement(fw, fh, r.placement);
    EXPECT_EQ(f->get_position(), QPoint(r.left, r.top));
    EXPECT_EQ(f->size(), QSize(fw, fh));
    delete f;
  }
  // Odd remainders: 1099 / 2 is 549 and 699 / 2 is 349, so the window lands at (649, 399).
  EXPECT_EQ(Tfrm_showsystemmsgform::position_for(w, 301, 201, 5), QPoint(100 + 1099 / 2, 50 + 699 / 2))
      << "halves rounded toward zero";
  auto* f = create_form<Tfrm_showsystemmsgform>();
  f->set_placement(0, -3, 9);
  EXPECT_EQ(f->size(), QSize(50, 50)) << "a size below 1 becomes 50";
  // The given size is ignored, and the result is the full 1600 by 1000 screen, not the 1400 by 900
  // work area.
  f->set_placement(300, 200, 0);
  EXPECT_EQ(f->size(), QSize(1600, 1000)) << "placement 0 takes the whole screen";
  delete f;
}

TEST(SystemNotice, TextNoticeTimeCtrlCAndShake) {
  Screens s;
  auto* f = create_form<Tfrm_showsystemmsgform>();
  f->set_placement(400, 300, 5);
  f->move(f->get_position());
  f->show();
  f->show_text_notice(0, u"Title", u"2026-12-14 10:00", u"first line\nsecond line");
  EXPECT_FALSE(f->tmr_closeform->Enabled) << "a display time of 0 stays";
  EXPECT_EQ(f->lbl_title->Caption.get(), QStringLiteral("Title"));
  EXPECT_TRUE(f->lbl_title->font().bold());
  EXPECT_TRUE(f->rhv_view->toPlainText().contains(QStringLiteral("second line")));

  // Ctrl+C with nothing selected falls through to the view's own handling.
  s.clipboard.text_value = QStringLiteral("before");
  TMessage key;
  key.Msg = WM_KEYDOWN;
  key.WParam = 'C';
  // The modifier state travels in the high word of LParam, so Ctrl has to be shifted there for the
  // view to see it.
  key.LParam = static_cast<LPARAM>(ssCtrl << 16);
  EXPECT_TRUE(f->rhv_view->run_window_proc(key)) << "the key reaches the view's own procedure";
  // The text put there beforehand would be lost if an empty selection were copied.
  EXPECT_EQ(s.clipboard.text_value, QStringLiteral("before"));
  // With a selection the copied text has CR LF line ends.
  f->rhv_view->selectAll();
  TMessage key2 = key;
  // False means the key was dealt with on the way and does not reach the view's own procedure,
  // which could otherwise copy again with plain line ends.
  EXPECT_FALSE(f->rhv_view->run_window_proc(key2));
  EXPECT_TRUE(s.clipboard.text_value.contains(QStringLiteral("first line\r\nsecond line")))
      << s.clipboard.text_value.toStdString();

  // The shake moves the window from the event loop, so the position is taken before it starts and
  // compared once shaking() turns false.
  const QPoint before = f->pos();
  f->shake();
  EXPECT_TRUE(f->shaking());
  ASSERT_TRUE(kv_test::pump_until([&] { return !f->shaking(); }));
  EXPECT_EQ(f->pos(), before) << "the shake ends where it began";
  delete f;

  auto* timed = create_form<Tfrm_showsystemmsgform>();
  timed->show_text_notice(7, u"T", u"", u"x");
  EXPECT_TRUE(timed->tmr_closeform->Enabled);
  // The display time is in seconds and the timer's interval in milliseconds: 7 becomes 7000.
  EXPECT_EQ(timed->tmr_closeform->Interval.get(), 7000u);
  delete timed;
}

TEST(SystemNotice, FontPartBeforeTheSeparatorOnlyWhenShort) {
  Screens s;
  auto* f = create_form<Tfrm_showsystemmsgform>();
  // 130 characters before the separator are too many for a font part, so the field is treated as
  // plain text, separator included.
  const std::u16string long_spec(130, u'a');
  f->show_text_notice(0, u"T", u"", long_spec + u"^|body");
  EXPECT_TRUE(f->rhv_view->toPlainText().contains(QStringLiteral("^|body"))) << "shown whole";
  delete f;
}

TEST(SystemNotice, WebNoticeOpensThePartAfterTheSeparator) {
  Screens s;
  struct Row {
    std::u16string field;
    std::string address;
  } rows[] = {
      {u"font spec^|http://127.0.0.1/notice.html", "http://127.0.0.1/notice.html"},
      {u"https://example.invalid/a", "https://example.invalid/a"},
  };
  for (const Row& r : rows) {
    // A new fake for each row starts with an empty call record, so the view created in that row is
    // number 1 again.
    kv_test::FakeKvview fake;
    auto* f = create_form<Tfrm_showsystemmsgform>();
    f->set_placement(400, 300, 5);
    f->show_web_notice(30, u"Web", u"now", r.field);
    ASSERT_NE(f->web_view, nullptr);
    // isVisibleTo() asks whether the text view would show if the form did, so the check means
    // something even when the form itself is not on screen.
    EXPECT_FALSE(f->rhv_view->isVisibleTo(f));
    EXPECT_TRUE(f->tmr_closeform->Enabled);
    EXPECT_FALSE(f->lbl_title->font().bold());
    const auto calls = fake.calls_of(1);
    // Guards the fixed indices below, which would otherwise read past the end of a short record.
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[0], "created");
    EXPECT_EQ(calls[1], "initialise 0 (null)");
    EXPECT_EQ(calls[2], "allow_context_menu 0");
    EXPECT_EQ(calls[3], "navigate " + r.address);
    // In a 400 by 300 form the view leaves 10 pixels at the left, right and bottom and 70 at the
    // top: 10 + 380 = 390 and 70 + 220 = 290.
    EXPECT_EQ(calls.back(), "set_bounds 10 70 380 220") << "inside the frame, two pixels in";
    f->Close();
    EXPECT_EQ(fake.live, 0) << "closing deletes the view";
  }
  // Without the library: no view, no labels, no close timer.
  Tdll_kvview* before = g_dll_kvview;
  Tdll_kvview none;
  // The global points at a local object from here on, so it must be put back before the test
  // returns, and after the form that may use it is deleted.
  g_dll_kvview = &none;
  auto* f = create_form<Tfrm_showsystemmsgform>();
  f->show_web_notice(30, u"Web", u"now", u"http://127.0.0.1/");
  EXPECT_EQ(f->web_view, nullptr);
  EXPECT_FALSE(f->tmr_closeform->Enabled);
  EXPECT_TRUE(f->lbl_title->Caption.get().isEmpty());
  delete f;
  g_dll_kvview = before;
}

// ---- the floating message picture ----------------------------------------------------------------

TEST(MessagePicture, ClosesOnlyWhenAllowedAndKeepsItsPicture) {
  Screens s;
  Recorder main_window;
  const std::string own = temp_picture("own.png", Qt::blue);
  const std::string sender = temp_picture("sender.png", Qt::red);
  QPointer<Tfrm_getmessageform> f = create_form<Tfrm_getmessageform>();
  g_getmessageform = f;
  f->main_window = main_window.Handle();
  // The lambda holds both paths by reference, which works because they are declared before the
  // form and live until the test ends.
  f->photo_of = [&](uint32_t uid) { return uid == 0 ? own : sender; };
  f->name_of = [](uint32_t uid, QString* name) {
    *name = QStringLiteral("Ann");
    return uid == 9;
  };
  f->show();
  // User 0 stands for the own photo and does not blink; a sender's id does.
  f->show_sender(0);
  EXPECT_FALSE(f->blinking());
  f->show_sender(9);
  EXPECT_TRUE(f->blinking());
  const int loads = f->picture_loads();
  f->show_sender(9);
  EXPECT_EQ(f->picture_loads(), loads) << "the same unchanged file is not loaded again";

  f->close();  // Alt+F4 or the window's close
  EXPECT_TRUE(f->isVisible()) << "closing is not allowed yet";
  // The system menu's command takes another route than close() and must be refused as well.
  f->Perform(WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_FALSE(f.isNull());
  EXPECT_TRUE(f->isVisible());

  // The desktop session ends: the main window is told and the answer lets it end.
  EXPECT_EQ(f->Perform(WM_QUERYENDSESSION, 0, 0), 1);
  // Counted without running the event loop, so the main window has to be told before the query
  // returns. The same query also grants the permission to close that the next lines use.
  EXPECT_EQ(main_window.ends, 1);
  EXPECT_TRUE(f->closing_allowed());
  f->Close();
  // Deferred deletions are sent explicitly because processEvents() without a running event loop
  // leaves them in the queue.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(kv_test::pump_until([&] { return f.isNull(); }));
  EXPECT_EQ(g_getmessageform, nullptr);
}

// ---- the hint -------------------------------------------------------------------------------------

TEST(Hint, OnlyTheLastOfTwoQuickHintsAndItStaysOnScreen) {
  Screens s;  // screen 1600 x 1000
  struct Row {
    QPoint cursor;
    bool left_of, above;
  } rows[] = {{{200, 200}, false, false}, {{1590, 200}, true, false}, {{200, 990}, false, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cursor.x() * 10000 + r.cursor.y());
    QPointer<Tfrm_korvu_hint_form> h = create_form<Tfrm_korvu_hint_form>();
    // The position is read through the row, which stays valid because the hint is gone before the
    // loop moves on.
    h->cursor_pos = [&] { return r.cursor; };
    h->show_hint(QStringLiteral("first"));
    h->show_hint(QStringLiteral("second hint"));
    EXPECT_FALSE(h->isVisible()) << "nothing shows before 350 ms";
    ASSERT_TRUE(kv_test::pump_until([&] { return h->isVisible(); }));
    EXPECT_EQ(h->lbl_hintctrl->Caption.get(), QStringLiteral("second hint"));
    // A hint starts at the cursor's x and 22 pixels below it. At x = 1590 it would cross the right
    // edge at 1600, so it ends at the cursor instead; at y = 990 the offset gives 1012, beyond
    // 1000, so it sits above the cursor. The size depends on the text and is read from the form.
    EXPECT_EQ(h->x(), r.left_of ? r.cursor.x() - h->width() : r.cursor.x());
    EXPECT_EQ(h->y(), r.above ? r.cursor.y() - h->height() : r.cursor.y() + 22);
    h->show_hint(QString());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(kv_test::pump_until([&] { return h.isNull(); })) << "an empty hint closes it";
  }
}

class ManualClock : public Clock {
 public:
  uint64_t now = 0;
  uint64_t tick_ms() override { return now; }
  int64_t unix_time() override { return 0; }
};

TEST(Hint, StopwatchLapsOnAFakeClock) {
  ManualClock clock;
  clock.now = 0xFFFFFF00ull;  // 256 ms before the 32-bit tick count wraps
  // Must precede the stopwatch, which takes its starting time when it is constructed.
  set_clock_for_test(&clock);
  std::vector<std::string> lines;
  DebugSink old = set_debug_sink([&](std::string_view l) { lines.emplace_back(l); });
  Tdbg_runtimer t;
  clock.now += 40;
  EXPECT_EQ(t.mark(QStringLiteral("first")), 40u) << "the time since construction";
  // The count goes from 216 ms before the wrap to 784 ms after it, and an unsigned 32-bit
  // difference still gives 1000. The fake clock itself is 64 bits wide and does not wrap.
  clock.now += 1000;  // across the wrap
  EXPECT_EQ(t.mark(QStringLiteral("second")), 1000u) << "the time since the previous mark";
  // The sink writes into a local vector and the clock is a local object, so both globals are
  // restored before the test ends.
  set_debug_sink(old);
  set_clock_for_test(nullptr);
  // The line is searched for letter by letter, spelling and double space included, so a change to
  // the log format has to be made here too.
  bool found = false;
  for (const auto& l : lines)
    if (l.find("$$$$$$$ Current Time: 1000  Postion : second") != std::string::npos) found = true;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kv
