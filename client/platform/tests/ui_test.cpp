// Forms and controls: the close road through WM_SYSCOMMAND SC_CLOSE, Qt events turned into
// window messages, controls found by name, the per-control window procedure, timers and
// shortcuts.
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>

#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "client/platform/forms.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"

namespace kv {
namespace {

// A form that records its events and the messages reaching its window procedure.
class Tfrm_probe : public TForm {
 public:
  // Tests set these before closing: allow_close is what the close query answers, and close_action
  // is what FormClose hands back.
  bool allow_close = true;
  TCloseAction close_action = caHide;
  bool swallow_sc_close = false;  // hide instead of closing, as a tray window does
  int create_count = 0, show_count = 0, query_count = 0, close_count = 0, resize_count = 0;
  int destroy_count = 0;
  // Message numbers in order of arrival; wparams holds the matching WParam at the same index, so
  // the two lists must grow together. Tests clear messages when they need to look at one event
  // alone.
  std::vector<UINT> messages;
  std::vector<WPARAM> wparams;
  // Zero for min_w or caption_height switches that answer off, and the message then goes on to
  // TForm::WndProc.
  int min_w = 0, min_h = 0;
  int caption_height = 0;  // points above this y answer HTCAPTION

  TEdit* edt_text = nullptr;
  TButton* but_ok = nullptr;
  int ok_clicks = 0;

  Tfrm_probe() {
    edt_text = make<TEdit>("edt_text");
    but_ok = make<TButton>("but_ok");
    but_ok->OnClick = method(this, &Tfrm_probe::but_okClick);
  }
  void but_okClick(TObject*) { ++ok_clicks; }
  void FormCreate(TObject*) override { ++create_count; }
  void FormShow(TObject*) override { ++show_count; }
  void FormCloseQuery(TObject*, bool& CanClose) override {
    ++query_count;
    CanClose = allow_close;
  }
  void FormClose(TObject*, TCloseAction& Action) override {
    ++close_count;
    Action = close_action;
  }
  void FormResize(TObject*) override { ++resize_count; }
  void FormDestroy(TObject*) override { ++destroy_count; }
  // Takes Esc for the form: setting Handled marks the key as used, and Close starts the close
  // query at once. Other keys leave Handled as it came in.
  void FormShortCut(TWMKey& Msg, bool& Handled) override {
    if (Msg.CharCode == VK_ESCAPE) {
      Handled = true;
      Close();
    }
  }
  // Records each message before deciding about it, so got() sees even those swallowed here. A case
  // that returns has answered in full; one that breaks falls through to TForm::WndProc, which does
  // the ordinary work. Dropping that last call would leave the form without its close and default
  // handling.
  void WndProc(TMessage& m) override {
    messages.push_back(m.Msg);
    wparams.push_back(m.WParam);
    switch (m.Msg) {
      case WM_SYSCOMMAND:
        // Returning without the base call cuts the close road short: the form is hidden, but
        // neither FormCloseQuery nor FormClose runs, which is why the swallowing row expects 0 and
        // 0 with the form not visible.
        if (swallow_sc_close && m.WParam == SC_CLOSE) {
          Hide();
          return;
        }
        break;
      case WM_GETMINMAXINFO:
        if (min_w > 0) {
          // LParam carries the address of the sender's MINMAXINFO, so the limit is returned by
          // writing into that structure, not through m.Result. The other fields keep the values
          // the sender gave them.
          auto* mmi = reinterpret_cast<MINMAXINFO*>(m.LParam);
          mmi->ptMinTrackSize = POINT{min_w, min_h};
          return;
        }
        break;
      case WM_NCHITTEST:
        if (caption_height > 0) {
          // LParam packs signed screen coordinates, so they are turned into form coordinates
          // before the comparison. With caption_height 25, a point at y 10 answers HTCAPTION and
          // one at y 300 answers HTCLIENT.
          QPoint p = mapFromGlobal(QPoint(GET_X_LPARAM(m.LParam), GET_Y_LPARAM(m.LParam)));
          m.Result = p.y() < caption_height ? HTCAPTION : HTCLIENT;
          return;
        }
        break;
      // A private number with a fixed answer, so that a test can tell whether SendMessage brings
      // back the result set in this procedure.
      case 2024:
        m.Result = 77;
        return;
      default: break;
    }
    TForm::WndProc(m);
  }
  bool got(UINT msg) const { return std::find(messages.begin(), messages.end(), msg) != messages.end(); }
};

class UiTest : public ::testing::Test {
 protected:
  // The application object has to exist before a test makes its first widget. The quitting flag is
  // cleared both before and after a test, so one that leaves it set cannot change how the next
  // behaves.
  void SetUp() override {
    kv_test::core_app();
    set_ui_quitting(false);
  }
  void TearDown() override { set_ui_quitting(false); }
};

// One way of closing and what must follow. The two counts and expect_visible are checked right
// after the close; expect_freed is checked once deferred deletion has run.
struct CloseRow {
  const char* name;
  bool from_worker;
  bool allow_close;
  TCloseAction action;
  bool swallow;
  int expect_query, expect_close;
  bool expect_visible, expect_freed;
};

// Each row gets a fresh form, so the counters start from zero and can be compared with exact
// numbers. A refused query stops the road before FormClose (1 and 0), while caNone gets through
// both handlers (1 and 1) and still leaves the form on the screen.
TEST_F(UiTest, SysCommandCloseRunsCloseQueryAndClose) {
  const CloseRow rows[] = {
      {"close allowed, hidden", false, true, caHide, false, 1, 1, false, false},
      {"close allowed, freed", false, true, caFree, false, 1, 1, false, true},
      {"close refused by the query", false, false, caHide, false, 1, 0, true, false},
      {"close action none keeps the form", false, true, caNone, false, 1, 1, true, false},
      {"sent from a worker thread", true, true, caHide, false, 1, 1, false, false},
      {"window procedure swallows SC_CLOSE", false, true, caHide, true, 0, 0, false, false},
  };
  for (const CloseRow& row : rows) {
    SCOPED_TRACE(row.name);
    Tfrm_probe* form = create_form<Tfrm_probe>();
    // QPointer turns null when the form is destroyed, so the test can ask whether it still exists
    // without touching freed memory.
    QPointer<Tfrm_probe> alive(form);
    form->allow_close = row.allow_close;
    form->close_action = row.action;
    form->swallow_sc_close = row.swallow;
    form->Show();
    EXPECT_EQ(form->create_count, 1);
    EXPECT_EQ(form->show_count, 1);
    if (row.from_worker) {
      HWND h = form->Handle();
      // SendMessage holds the worker until the form's own thread has handled the message. This
      // thread therefore keeps pumping events while it polls the future with a zero wait; blocking
      // on the future here would leave nobody to run the window procedure, and both threads would
      // wait for each other.
      auto fut = std::async(std::launch::async, [h] { return SendMessage(h, WM_SYSCOMMAND, SC_CLOSE, 0); });
      ASSERT_TRUE(kv_test::pump_until(
          [&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    } else {
      SendMessage(form->Handle(), WM_SYSCOMMAND, SC_CLOSE, 0);
    }
    EXPECT_EQ(form->query_count, row.expect_query);
    EXPECT_EQ(form->close_count, row.expect_close);
    EXPECT_EQ(form->isVisible(), row.expect_visible);
    // With caFree the destroy handler has already run by the time the close returns, while the
    // object itself waits for the deferred delete below. The counters can still be read for that
    // reason.
    if (row.expect_freed) {
      EXPECT_EQ(form->destroy_count, 1);
    }
    // No event loop is running here to carry out deferred deletes, so they are asked for by type.
    // Without this the freed row would still find its form alive.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(alive.isNull(), row.expect_freed);
    // Removes the form in the rows that keep it. In the freed row the pointer is null, and
    // deleting null does nothing.
    delete alive.data();
  }
}

// A form closed with caFree is out of the registry before its FormDestroy runs: what was still
// queued for it never reaches its window procedure (the payloads go with the messages), and later
// posts fail.
TEST_F(UiTest, FormClosedWithFreeStopsReceivingBeforeItsDestroyHandler) {
  // Static because a local class such as Owned cannot use the automatic variables of the function
  // around it. It counts the payloads made and not yet destroyed.
  static int payloads_alive = 0;
  struct Owned {
    Owned() { ++payloads_alive; }
    ~Owned() { --payloads_alive; }
  };
  class Tfrm_state : public Tfrm_probe {
   public:
    std::unique_ptr<int> state = std::make_unique<int>(7);
    int after_destroy = 0;
    // The base handler counts the call first; then the state goes, as it would in a form that
    // releases its data on destruction.
    void FormDestroy(TObject* s) override {
      Tfrm_probe::FormDestroy(s);
      state.reset();  // what its handlers read is gone from here on
    }
    void WndProc(TMessage& m) override {
      // Counts a message 5000 that arrives once the state is gone. In a real form such a late
      // message would read released data.
      if (m.Msg == 5000 && !state) ++after_destroy;
      Tfrm_probe::WndProc(m);
    }
  };
  Tfrm_state* form = create_form<Tfrm_state>();
  QPointer<Tfrm_state> alive(form);
  const HWND h = form->Handle();
  form->close_action = caFree;
  // Three payloads are posted from another thread and stay queued, because this thread runs no
  // events before the close. Joining the worker makes sure all three are in the queue and lets the
  // plain counter be read here without a race.
  std::thread worker([h] {
    for (int i = 0; i < 3; ++i) PostObject(h, 5000, std::make_unique<Owned>());
  });
  worker.join();
  EXPECT_EQ(payloads_alive, 3);
  // The checks after the close follow its order: the destroy handler has run once, the handle is
  // no longer a window, a new post is refused, and the three queued payloads are already destroyed
  // although no event has been processed yet.
  ASSERT_TRUE(form->Close());
  EXPECT_EQ(form->destroy_count, 1);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(PostMessage(h, 5000, 0, 0));
  EXPECT_EQ(payloads_alive, 0);
  // Gives any message still queued its chance to arrive. The form object must outlive this step,
  // since after_destroy is read from it; only the explicit deferred delete further down ends it.
  QCoreApplication::processEvents();
  ASSERT_FALSE(alive.isNull());
  EXPECT_EQ(form->after_destroy, 0);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alive.isNull());
}

// A close from the toolkit has to take the same road as SC_CLOSE. Both WM_SYSCOMMAND and WM_CLOSE
// pass through the window procedure, yet the query runs once: asking at both stages would put a
// confirmation before the user twice.
TEST_F(UiTest, WindowCloseButtonGoesThroughSysCommand) {
  std::unique_ptr<Tfrm_probe> form(create_form<Tfrm_probe>());
  form->Show();
  form->close();  // what the window manager's close button does
  EXPECT_TRUE(form->got(WM_SYSCOMMAND));
  EXPECT_TRUE(form->got(WM_CLOSE));
  EXPECT_EQ(form->query_count, 1);
  EXPECT_FALSE(form->isVisible());
}

TEST_F(UiTest, QtEventsArriveAsWindowMessages) {
  std::unique_ptr<Tfrm_probe> form(create_form<Tfrm_probe>());
  // The limits are set before Show and lie below the 300 by 600 size, so the minimum the form
  // takes from WM_GETMINMAXINFO can be checked without it forcing a resize.
  form->min_w = 225;
  form->min_h = 555;
  form->caption_height = 25;
  form->resize(300, 600);
  form->Show();
  EXPECT_TRUE(form->got(WM_CREATE));
  EXPECT_TRUE(form->got(WM_GETMINMAXINFO));
  EXPECT_EQ(form->minimumSize(), QSize(225, 555));
  form->resize(400, 650);
  EXPECT_TRUE(form->got(WM_SIZE));
  EXPECT_GE(form->resize_count, 1);

  struct PressRow {
    const char* name;
    QPoint at;
    UINT expect;
  };
  const PressRow rows[] = {
      {"press in the caption band", QPoint(200, 10), WM_NCLBUTTONDOWN},
      {"press in the client area", QPoint(200, 300), WM_LBUTTONDOWN},
  };
  for (const PressRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Clearing here makes index 0 and index 1 belong to this press. The hit test must come first,
    // because its answer chooses the message that follows: y 10 lies inside the 25 pixel band and
    // gives the non-client press, y 300 gives the client one.
    form->messages.clear();
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(row.at), QPointF(form->mapToGlobal(row.at)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(form.get(), &press);
    ASSERT_GE(form->messages.size(), 2u);
    EXPECT_EQ(form->messages[0], WM_NCHITTEST);
    EXPECT_EQ(form->messages[1], row.expect);
  }
  // A numbered message posted to the form reaches WndProc; a sent one returns its result.
  form->messages.clear();
  // A post only queues the message, so events are pumped until it shows up in the list. The send
  // below needs no pumping, as it returns with the result already in hand.
  EXPECT_TRUE(PostMessage(form->Handle(), 8049, 0, 0));
  ASSERT_TRUE(kv_test::pump_until([&] { return form->got(8049); }));
  EXPECT_EQ(SendMessage(form->Handle(), 2024, 0, 0), 77);
}

// A form that answers HTCAPTION everywhere (a skinned window is moved from any empty spot): a
// press on a control that handles the mouse stays with the control; a press on a plain picture
// (a background) is the form's and moves the window.
TEST_F(UiTest, APressOnAControlThatHandlesTheMouseNeverMovesTheWindow) {
  std::unique_ptr<Tfrm_probe> form(create_form<Tfrm_probe>());
  // Far more than the form's height of 300, so every point on it answers HTCAPTION.
  form->caption_height = 10000;
  form->resize(300, 300);
  auto* background = form->make<TPaintBox>("pbx_background");
  background->SetBounds(0, 0, 300, 300);
  int downs = 0, clicks = 0;
  // The button and the picture are both children of the background, but only the button has mouse
  // handlers. That is the one difference between them that decides who owns the press.
  auto* button = form->make<TPaintBox>("pbx_button", background);
  button->SetBounds(10, 10, 40, 20);
  button->OnMouseDown = [&](TObject*, TMouseButton, TShiftState, int, int) { ++downs; };
  button->OnClick = [&](TObject*) { ++clicks; };
  auto* picture = form->make<TPaintBox>("pbx_picture", background);
  picture->SetBounds(100, 100, 40, 20);
  form->Show();
  // downs and clicks are running totals, not counts per row: the button brings both to 1, and the
  // two rows after it must leave them there. The order of the rows matters for this reason.
  struct Row {
    const char* name;
    QWidget* target;
    bool moves;
    int downs, clicks;
  };
  const Row rows[] = {
      {"a button drawn on a picture", button, false, 1, 1},
      {"a plain picture", picture, true, 1, 1},
      {"the background", background, true, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    form->messages.clear();
    const QPointF local(5, 5);
    // The point (5, 5) lies inside all three targets, the smallest being 40 by 20. The screen
    // position is worked out for each target, since the form's hit test reads screen coordinates.
    const QPointF global = row.target->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(row.target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(row.target, &release);
    EXPECT_EQ(form->got(WM_NCLBUTTONDOWN), row.moves);
    EXPECT_EQ(downs, row.downs);
    EXPECT_EQ(clicks, row.clicks);
  }
}

TEST_F(UiTest, ControlsAreCreatedAndFoundByName) {
  // Controls come from make, while things without a window of their own, such as the timer and the
  // image list, come from make_component. The menu item is added to the menu and not to the form,
  // yet the form's look-up must reach it too.
  class Tfrm_all : public TForm {
   public:
    Tfrm_all() {
      make<TButton>("but_ok");
      make<TPaintBox>("pbx_skinbg");
      make<TTreeView>("tvw_mainlist");
      make<TListView>("lvw_files");
      make<TEdit>("edt_search");
      make<TLabel>("lbl_title");
      make<TSpeedButton>("spb_netsetting");
      make<TComboBox>("cbb_proxy");
      make<TCheckBox>("ckb_autohide");
      make<TRadioButton>("rbt_first");
      make<TMemo>("mem_edit");
      make<TPanel>("pnl_immain");
      make<TImage>("img_formicon");
      make_component<TTimer>("tmr_relogon");
      auto* menu = make<TPopupMenu>("ppm_tray");
      menu->Add("mmu_exit", "Exit");
      make_component<TImageList>("igl_menuimage", 16, 16);
    }
  } form;
  struct NameRow {
    const char* name;
    // Checks the real type by dynamic_cast, so a control that has the right name but was built as
    // another kind fails its row.
    std::function<bool(QObject*)> is_kind;
  };
  const NameRow rows[] = {
      {"but_ok", [](QObject* o) { return dynamic_cast<TButton*>(o) != nullptr; }},
      {"pbx_skinbg", [](QObject* o) { return dynamic_cast<TPaintBox*>(o) != nullptr; }},
      {"tvw_mainlist", [](QObject* o) { return dynamic_cast<TTreeView*>(o) != nullptr; }},
      {"lvw_files", [](QObject* o) { return dynamic_cast<TListView*>(o) != nullptr; }},
      {"edt_search", [](QObject* o) { return dynamic_cast<TEdit*>(o) != nullptr; }},
      {"lbl_title", [](QObject* o) { return dynamic_cast<TLabel*>(o) != nullptr; }},
      {"spb_netsetting", [](QObject* o) { return dynamic_cast<TSpeedButton*>(o) != nullptr; }},
      {"cbb_proxy", [](QObject* o) { return dynamic_cast<TComboBox*>(o) != nullptr; }},
      {"ckb_autohide", [](QObject* o) { return dynamic_cast<TCheckBox*>(o) != nullptr; }},
      {"rbt_first", [](QObject* o) { return dynamic_cast<TRadioButton*>(o) != nullptr; }},
      {"mem_edit", [](QObject* o) { return dynamic_cast<TMemo*>(o) != nullptr; }},
      {"pnl_immain", [](QObject* o) { return dynamic_cast<TPanel*>(o) != nullptr; }},
      {"img_formicon", [](QObject* o) { return dynamic_cast<TImage*>(o) != nullptr; }},
      {"tmr_relogon", [](QObject* o) { return dynamic_cast<TTimer*>(o) != nullptr; }},
      {"ppm_tray", [](QObject* o) { return dynamic_cast<TPopupMenu*>(o) != nullptr; }},
      {"mmu_exit", [](QObject* o) { return dynamic_cast<TMenuItem*>(o) != nullptr; }},
      {"igl_menuimage", [](QObject* o) { return dynamic_cast<TImageList*>(o) != nullptr; }},
  };
  for (const NameRow& row : rows) {
    SCOPED_TRACE(row.name);
    QObject* found = form.FindComponent(QString::fromUtf8(row.name));
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(row.is_kind(found));
  }
  EXPECT_EQ(form.find<TButton>("edt_search"), nullptr);  // a name of another kind
  EXPECT_EQ(form.FindComponent("but_missing"), nullptr);
}

// A look-up by name answers only with a component of the asked type that belongs to the form
// itself: kinds that share a Qt base are told apart, and a form inside the form keeps its own.
TEST_F(UiTest, LookUpByNameChecksTypeAndOwnership) {
  class Tfrm_inner : public TForm {
   public:
    explicit Tfrm_inner(QWidget* parent) : TForm(parent) {
      make<TButton>("but_ok");
      make<TButton>("but_inner_only");
    }
  };
  class Tfrm_outer : public TForm {
   public:
    Tfrm_inner* inner = nullptr;
    TButton* own_ok = nullptr;
    Tfrm_outer() {
      inner = new Tfrm_inner(this);  // made first: found first by a plain search
      auto* panel = make<TPanel>("pnl_main");
      // Placed on a panel, so its direct parent is not the form. It still counts as the form's
      // own, unlike the button of the same name inside the inner form.
      own_ok = make<TButton>("but_ok", panel);
      make<TListView>("lvw_files");
      make<TPaintBox>("pbx_skinbg");
      make<TImage>("img_formicon");
    }
  } form;
  struct Row {
    const char* name;
    std::function<bool()> found;
  };
  const Row rows[] = {
      {"a list view is no tree view", [&] { return form.find<TTreeView>("lvw_files") == nullptr; }},
      {"a paint box is no image", [&] { return form.find<TImage>("pbx_skinbg") == nullptr; }},
      {"an image is no paint box", [&] { return form.find<TPaintBox>("img_formicon") == nullptr; }},
      {"the right kind is found", [&] { return form.find<TListView>("lvw_files") != nullptr; }},
      {"the form's own button, not the inner form's", [&] { return form.find<TButton>("but_ok") == form.own_ok; }},
      {"the inner form's controls are not the form's",
       [&] { return form.find<TButton>("but_inner_only") == nullptr && form.FindComponent("but_inner_only") == nullptr; }},
      {"the inner form finds its own",
       [&] { return form.inner->find<TButton>("but_inner_only") != nullptr && form.inner->find<TButton>("but_ok") != form.own_ok; }},
  };
  for (const Row& r : rows) EXPECT_TRUE(r.found()) << r.name;
}

// Every form shares one event filter for its shortcuts; a key reaches only its own form's.
TEST_F(UiTest, OneKeyFilterServesEveryForm) {
  std::vector<std::unique_ptr<Tfrm_probe>> forms;
  for (int i = 0; i < 20; ++i) forms.emplace_back(create_form<Tfrm_probe>());
  // Twenty forms are alive at this point and the count is still 1, so a form does not add a filter
  // of its own. The same count after forms.clear() shows that the shared filter outlives the forms
  // it served.
  EXPECT_EQ(TForm::key_filters_installed(), 1);
  forms[7]->Show();
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  // The key goes to an edit on form 7. The probe's FormShortCut closes its form on Esc, so a
  // filter that offered the key to other forms would show up as a close_count of 1 on them.
  QCoreApplication::sendEvent(forms[7]->edt_text, &esc);
  for (size_t i = 0; i < forms.size(); ++i) EXPECT_EQ(forms[i]->close_count, i == 7 ? 1 : 0) << i;
  forms.clear();
  EXPECT_EQ(TForm::key_filters_installed(), 1);
}

#ifndef NDEBUG
// Debug builds stop at once when a form or control is touched from another thread.
TEST_F(UiTest, ControlsUsedFromAnotherThreadStopTheProgram) {
  // The threadsafe style runs the test program afresh for each death check instead of continuing
  // from a plain fork, which is unreliable once a process has threads. The statement runs in that
  // child process, so the form in this one is not touched by it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<Tfrm_probe> form(create_form<Tfrm_probe>());
  // Runs the given function on a new thread and waits for it, so the stop has to happen while the
  // worker is using the control.
  auto from_worker = [](std::function<void()> f) {
    std::thread t(std::move(f));
    t.join();
  };
  EXPECT_DEATH(from_worker([&] { form->but_ok->Caption = QStringLiteral("x"); form->but_ok->Left = 3; }),
               "interface thread");
  EXPECT_DEATH(from_worker([&] { form->Perform(WM_NULL); }), "interface thread");
  EXPECT_DEATH(from_worker([&] { form->edt_text->Perform(WM_SETFOCUS); }), "interface thread");
}
#endif

TEST_F(UiTest, ControlPropertiesAndEvents) {
  std::unique_ptr<Tfrm_probe> form(create_form<Tfrm_probe>());
  form->but_ok->Caption = QStringLiteral("OK");
  form->but_ok->SetBounds(10, 20, 80, 24);
  EXPECT_EQ(form->but_ok->Caption.get(), QStringLiteral("OK"));
  EXPECT_EQ(form->but_ok->Left, 10);
  EXPECT_EQ(form->but_ok->Width, 80);
  form->but_ok->Visible = false;
  EXPECT_FALSE(form->but_ok->Visible);
  // Click runs the handler although the button has just been hidden: a call from code does not
  // depend on the control being visible.
  form->but_ok->Click();
  EXPECT_EQ(form->ok_clicks, 1);
  // NumbersOnly is judged through hasAcceptableInput: the letter makes "12a" unacceptable, and
  // "123" passes.
  form->edt_text->NumbersOnly = true;
  form->edt_text->Text = QStringLiteral("12a");
  EXPECT_FALSE(form->edt_text->hasAcceptableInput());
  form->edt_text->Text = QStringLiteral("123");
  EXPECT_TRUE(form->edt_text->hasAcceptableInput());
}

// A menu item's mark is its handler's: a click (the toolkit's trigger, as a press in an open menu
// makes) flips it only when the handler does, so an item whose handler toggles it changes once per
// click; a radio item checks itself and unchecks its radio siblings.
TEST_F(UiTest, AMenuItemsMarkChangesOncePerClickAsItsHandlerSays) {
  TPopupMenu menu(nullptr);
  TMenuItem* toggles = menu.Add(QStringLiteral("mmu_toggles"), QStringLiteral("Toggles"));
  toggles->Checked = false;
  toggles->OnClick = [toggles](TObject*) { toggles->Checked = !toggles->Checked.get(); };
  TMenuItem* sets = menu.Add(QStringLiteral("mmu_sets"), QStringLiteral("Sets"));
  sets->Checked = false;
  sets->OnClick = [sets](TObject*) { sets->Checked = true; };
  TMenuItem* leaves = menu.Add(QStringLiteral("mmu_leaves"), QStringLiteral("Leaves"));
  leaves->Checked = true;
  int leaves_clicks = 0;
  // The counter proves that the click reached the handler; an unchanged mark alone would look the
  // same if the click had been lost.
  leaves->OnClick = [&leaves_clicks](TObject*) { ++leaves_clicks; };
  TMenuItem* radio[2] = {menu.Add(QStringLiteral("mmu_r1"), QStringLiteral("One")),
                         menu.Add(QStringLiteral("mmu_r2"), QStringLiteral("Two"))};
  // Both are made radio items before the first is checked, so the later click on the second has a
  // checked sibling to clear.
  for (TMenuItem* r : radio) r->RadioItem = true;
  radio[0]->Checked = true;
  struct Row {
    const char* what;
    TMenuItem* item;
    std::function<bool()> check;
  };
  // The rows share the items and run in order, one click each. The toggling item starts off and
  // goes on, off, on; if the toolkit flipped the mark as well as the handler, each click would
  // flip it twice and the first row would find it off.
  const Row rows[] = {
      {"a toggling handler: on after the first click", toggles, [&] { return toggles->Checked.get(); }},
      {"a toggling handler: off after the second", toggles, [&] { return !toggles->Checked.get(); }},
      {"a toggling handler: on again after the third", toggles, [&] { return toggles->Checked.get(); }},
      {"a handler that sets the mark", sets, [&] { return sets->Checked.get(); }},
      {"the same handler once more keeps it", sets, [&] { return sets->Checked.get(); }},
      {"a handler that leaves the mark alone", leaves, [&] { return leaves->Checked.get() && leaves_clicks == 1; }},
      {"a radio item checks itself and unchecks its sibling", radio[1],
       [&] { return radio[1]->Checked.get() && !radio[0]->Checked.get(); }},
      {"a checked radio item clicked again stays checked", radio[1],
       [&] { return radio[1]->Checked.get() && !radio[0]->Checked.get(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.item->trigger();
    EXPECT_TRUE(row.check());
  }
}

TEST_F(UiTest, ControlWindowProcedureHookCanSwallowMessages) {
  class Tfrm_tree : public TForm {
   public:
    TTreeView* tvw_mainlist;
    TWndMethod main_tree_old_proc;
    int wheel_seen = 0;
    Tfrm_tree() {
      tvw_mainlist = make<TTreeView>("tvw_mainlist");
      tvw_mainlist->SetBounds(0, 0, 120, 80);
      // Far more rows than fit into 80 pixels, so the scroll bar has room to move.
      for (int i = 0; i < 200; ++i) tvw_mainlist->ItemsAdd(nullptr, QString::number(i));
      // The old procedure is saved before the new one replaces it. Saved afterwards, it would be
      // the hook itself, and passing a message on would call it without end.
      main_tree_old_proc = tvw_mainlist->WindowProc;
      tvw_mainlist->WindowProc = [this](TMessage& m) { main_tree_window_proc(m); };
    }
    // A wheel turn of any size becomes one line step.
    void main_tree_window_proc(TMessage& m) {
      if (m.Msg == WM_MOUSEWHEEL) {
        ++wheel_seen;
        // The turn sits in the high word of WParam as a signed 16-bit number. For -360 the word
        // reads 65176, and without the cast it would count as a turn up.
        int16_t delta = static_cast<int16_t>(HIWORD(m.WParam));
        tvw_mainlist->Perform(WM_VSCROLL, delta < 1 ? SB_LINEDOWN : SB_LINEUP, 0);
        return;  // swallowed: the tree never sees the wheel
      }
      // Everything but the wheel goes on to the saved procedure; without this call the tree would
      // lose its ordinary handling, including the posted scroll checked at the end of the test.
      main_tree_old_proc(m);
    }
  } form;
  form.resize(200, 200);
  form.Show();
  QScrollBar* bar = form.tvw_mainlist->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 10);
  struct WheelRow {
    const char* name;
    int delta;
    int expect_step;
  };
  // The order gives the last row room: from the top, two turns down move the bar to two steps, and
  // the turn up brings it back to one. A turn up at the very top could not move it.
  const WheelRow rows[] = {
      {"large turn down", -360, +1},
      {"small turn down", -1, +1},
      {"turn up", 120, -1},
  };
  QCoreApplication::processEvents();
  for (const WheelRow& row : rows) {
    SCOPED_TRACE(row.name);
    QCoreApplication::processEvents();
    int before = bar->value();
    int step = bar->singleStep();
    int seen = form.wheel_seen;
    QWheelEvent wheel(QPointF(10, 10), QPointF(form.tvw_mainlist->mapToGlobal(QPoint(10, 10))), QPoint(),
                      QPoint(0, row.delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    // Qt delivers wheel events to the viewport, so the event is sent there and not to the tree. It
    // must still reach the control's window procedure, and exactly once.
    QCoreApplication::sendEvent(form.tvw_mainlist->viewport(), &wheel);
    EXPECT_EQ(form.wheel_seen, seen + 1);
    EXPECT_EQ(bar->value(), before + row.expect_step * step);
  }
  // A message posted to the control's own handle runs through its window procedure.
  int before = bar->value();
  // SB_BOTTOM is not a wheel message, so the hook hands it to the old procedure, which moves the
  // bar to its end.
  EXPECT_TRUE(PostMessage(form.tvw_mainlist->Handle(), WM_VSCROLL, SB_BOTTOM, 0));
  ASSERT_TRUE(kv_test::pump_until([&] { return bar->value() != before; }));
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(UiTest, AScrollAreaHearsEachMouseEventOnce) {
  // A drawn tree is a scroll area whose viewport leaves presses unaccepted: they go on to the area.
  class Area : public QAbstractScrollArea, public TControlProps {
   public:
    // Bases are built in the order they are listed, so the scroll area already exists when
    // TControlProps is given this object.
    explicit Area(QWidget* parent) : QAbstractScrollArea(parent), TControlProps(this) {}
  };
  TForm form;
  auto* area = new Area(&form);
  area->setGeometry(0, 0, 120, 80);
  form.resize(200, 200);
  form.Show();
  int downs = 0, ups = 0, clicks = 0, doubles = 0;
  area->OnMouseDown = [&](TObject*, TMouseButton, TShiftState, int, int) { ++downs; };
  area->OnMouseUp = [&](TObject*, TMouseButton, TShiftState, int, int) { ++ups; };
  area->OnClick = [&](TObject*) { ++clicks; };
  area->OnDblClick = [&](TObject*) { ++doubles; };
  QWidget* view = area->viewport();
  const QPointF at(10, 10);
  const QPointF global = view->mapToGlobal(at);
  QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  // The press goes to the viewport, from where it can travel on to the area. Hooking both without
  // care would count it twice, and the exact counts below rule that out.
  QCoreApplication::sendEvent(view, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(view, &release);
  // Sent alone, without another press before it. It must raise doubles and leave downs and clicks
  // at 1.
  QMouseEvent twice(QEvent::MouseButtonDblClick, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(view, &twice);
  EXPECT_EQ(downs, 1);
  EXPECT_EQ(ups, 1);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(doubles, 1);
}

TEST_F(UiTest, ShortcutReachesTheFormBeforeTheFocusedControl) {
  Tfrm_probe* form = create_form<Tfrm_probe>();
  std::unique_ptr<Tfrm_probe> owner(form);
  form->Show();
  struct KeyRow {
    const char* name;
    int key;
    bool expect_closed;
  };
  // Esc comes last because it closes the form and close_count is never reset: a plain key after it
  // would find the count already at 1.
  const KeyRow rows[] = {{"plain key goes to the edit", Qt::Key_A, false},
                         {"Esc is taken by FormShortCut", Qt::Key_Escape, true}};
  for (const KeyRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A line edit inserts the text an event carries, not its key code, so the plain key needs its
    // letter. Esc brings no text, and the edit must still hold just "a" afterwards.
    QKeyEvent key(QEvent::KeyPress, row.key, Qt::NoModifier, row.key == Qt::Key_A ? QStringLiteral("a") : QString());
    QCoreApplication::sendEvent(form->edt_text, &key);
    EXPECT_EQ(form->close_count == 1, row.expect_closed);
  }
  EXPECT_EQ(form->edt_text->Text.get(), QStringLiteral("a"));
}

struct TimerRow {
  const char* name;
  uint32_t interval;
  bool enabled;
  bool expect_fires;
};

// A scroll area's content (the rows of a tree, a rich view's text) is painted on its viewport: an
// Invalidate or Repaint of the control paints the content again, so a row whose data changed (an
// unread count gone) never keeps its old picture.
TEST_F(UiTest, InvalidateAndRepaintOfAScrollAreaPaintItsContentAgain) {
  struct TPaintedArea : QAbstractScrollArea, TControlProps {
    int painted = 0;
    TPaintedArea() : TControlProps(this) {}
    // A scroll area receives its viewport's paint events here, so the counter follows the painting
    // of the content.
    void paintEvent(QPaintEvent*) override { ++painted; }
  };
  TPaintedArea area;
  area.resize(200, 120);
  area.show();
  QCoreApplication::processEvents();
  // Showing may paint more than once, so later counts are compared with this one and not with
  // fixed numbers.
  const int shown = area.painted;
  ASSERT_GE(shown, 1);
  area.Invalidate();
  QCoreApplication::processEvents();
  EXPECT_GT(area.painted, shown) << "Invalidate left the content as it was";
  const int invalidated = area.painted;
  area.Repaint();
  // No events are processed between Repaint and this check, so the painting must be done when the
  // call returns. Invalidate may leave it to the event loop, which is why events are processed
  // before its check.
  EXPECT_GT(area.painted, invalidated) << "Repaint left the content as it was";
}

// A form shown where no screen shows it comes into the primary screen's work area; one that shows
// a strip of at least 4 pixels (a window docked at an edge) or lies inside stays where it was.
TEST_F(UiTest, AFormShownOffEveryScreenComesOntoThePrimaryOne) {
  FakeScreen screen;  // 1920 x 1080, work area 1920 x 1040
  set_services_for_test(SystemServices{&screen, nullptr, nullptr, nullptr, nullptr});
  struct Row {
    const char* what;
    QPoint at;
    QPoint want;
  };
  // The form is 400 by 300. From x 6000 it comes back to 1920 - 400 = 1520, and from y 4000 to
  // 1040 - 300 = 740, measured against the work area and not the full 1080. The coordinate that
  // already fits is kept. At x -396 the last 4 pixels still show, so nothing moves.
  const Row rows[] = {
      {"inside", {300, 200}, {300, 200}},
      {"right of every screen", {6000, 200}, {1920 - 400, 200}},
      {"below every screen", {300, 4000}, {300, 1040 - 300}},
      {"left and above", {-3000, -2000}, {0, 0}},
      {"docked at the left edge, a strip of 4 pixels shows", {-396, 200}, {-396, 200}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::unique_ptr<Tfrm_probe> f(create_form<Tfrm_probe>());
    f->set_frameless(true);  // as the skinned windows are: the frame is the window
    f->resize(400, 300);
    // Shown twice, moved off again between: the check runs at every showing.
    for (int showing = 0; showing < 2; ++showing) {
      f->move(r.at);
      f->Show();
      QCoreApplication::processEvents();
      EXPECT_EQ(f->pos(), r.want) << "showing " << showing + 1;
      f->Hide();
    }
  }
  // The fake screen is a local object of this test, so the services must stop pointing at it
  // before it goes.
  restore_real_services();
}

TEST_F(UiTest, TimerFiresOnlyWhenEnabledWithAnInterval) {
  const TimerRow rows[] = {
      {"enabled, 5 ms", 5, true, true},
      {"disabled", 5, false, false},
      {"interval 0", 0, true, false},
  };
  for (const TimerRow& row : rows) {
    SCOPED_TRACE(row.name);
    QObject owner;
    TTimer* tmr = new TTimer(&owner, "tmr_probe");
    // Kept off while the handler and the interval are put in place, so that the Enabled line below
    // is what starts it.
    tmr->Enabled = false;
    int ticks = 0;
    tmr->OnTimer = [&](TObject* sender) {
      EXPECT_EQ(sender, tmr);
      // Switching off at the third tick from inside the handler must stop the timer at once, so
      // the count stays at 3 and running() then answers false.
      if (++ticks == 3) tmr->Enabled = false;  // a handler may switch its own timer off
    };
    tmr->Interval = row.interval;
    tmr->Enabled = row.enabled;
    EXPECT_EQ(tmr->running(), row.expect_fires);
    if (row.expect_fires) {
      ASSERT_TRUE(kv_test::pump_until([&] { return ticks == 3; }));
      EXPECT_FALSE(tmr->running());
    }
  }
}

}  // namespace
}  // namespace kv
