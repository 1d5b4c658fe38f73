// The main window's controls driven as a user drives them, through the test control's clicks (the
// real mouse events reach the real controls): the own photo's click and right click, a search
// result's right click and the contact menu's "send message", the web panel's menu on the open
// channel's page, the remote-desktop command with the program's library, and the rows that tell
// the window of a changed own signature and ask it for an open club window, and one recorder that
// sees what the main window, a dialog and a chat window send. The window's close ends the
// connection before the store it writes goes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QMenu>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/conversation/chat/message_dispatcher.h"
#include "client/conversation/chat/message_form.h"
#include "client/conversation/chat/toolbars.h"
#include "client/foundation/dll_kvview.h"
#include "client/foundation/dll_zlib.h"
#include "client/foundation/netsetting.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/people/about_form.h"
#include "client/people/groupedit_form.h"
#include "client/people/information_form.h"
#include "client/platform/message_numbers.h"
#include "client/platform/test_control.h"
#include "client/platform/tests/test_app.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/msg_transceiver.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/session/session_messages.h"
#include "client/session/tests/packet_recorder.h"
#include "client/shell/hint_form.h"
#include "client/shell/shots/contact_directory.h"
#include "client/shell/tests/main_window_fixture.h"
#include "client/skin/contact_tree.h"
#include "client/skin/gif_form.h"
#include "client/skin/menus.h"
#include "client/skin/photoview.h"
#include "client/store/imdb.h"
#include "client/store/sqlite3_db.h"
#include "client/transfer/kvdesk_loader.h"
#include "framework/commands.h"
#include "framework/document_packets.h"
#include "framework/drop_counter.h"
#include "framework/login_packets.h"
#include "framework/message_packets.h"
#include "framework/packet.h"
#include "framework/profile_packets.h"
#include "framework/session_packets.h"
#include "platform/paths.h"
#include "testkit/eventually.h"
#include "testkit/loopback.h"

namespace kv {
namespace {

using kv_test::MainWindowFixture;
using kv_test::TestMainWindow;

const QString kWindow = QStringLiteral("TestMainWindow");

// A click (button "left", "right" or "double") on a control of the window, or on row N of a tree,
// queued by the test control and delivered here.
bool click(TestControl& control, const QString& name, const char* button = "left", int row = -1) {
  QJsonObject request{{QStringLiteral("window"), kWindow}, {QStringLiteral("control"), name}};
  if (row >= 0) {
    request[QStringLiteral("cmd")] = QStringLiteral("row");
    request[QStringLiteral("row")] = row;
  } else {
    request[QStringLiteral("cmd")] = QStringLiteral("click");
  }
  request[QStringLiteral("button")] = QString::fromUtf8(button);
  const QJsonObject answer = control.handle(request);
  if (!answer.value(QStringLiteral("ok")).toBool()) {
    ADD_FAILURE() << answer.value(QStringLiteral("error")).toString().toStdString();
    return false;
  }
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  return true;
}

// Own user 1 with a remark in department 10; colleagues user2..user<n> in 11; the contact view.
void company(TestMainWindow* w, uint32_t users, const char* rights = "111111111111111111111111") {
  if (g_directory == nullptr) g_directory = new Tdirectory();
  std::vector<kv_test::UserRow> rows = {{1, u"Own", 0, 1, 0, {10}}};
  for (uint32_t uid = 2; uid <= users; ++uid) {
    const std::string name = "user" + std::to_string(uid);
    rows.push_back({uid, std::u16string(name.begin(), name.end()), 0, 1, 0, {11}});
  }
  kv_test::fill_directory(*g_directory, {{10, 0, 0, 1, u"Company"}, {11, 10, 1, 1, u"Sales"}}, rows);
  g_directory->permission.set_from_text(rights);
  g_run_base->my_uid = 1;
  w->show_phase(kPhaseContacts, false);
  w->Show();
}

void close_menus() {
  for (QWidget* top : QApplication::topLevelWidgets())
    if (qobject_cast<QMenu*>(top) != nullptr && top->isVisible()) top->hide();
}

// After a wrong password, "Back" leaves the keyboard in the password box: the next try is typed
// at once, without a click.
TEST(MainWindowWiring, BackAfterAWrongPasswordGivesThePasswordBoxTheKeyboard) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  w->show_phase(kPhaseSignIn, false);
  w->Show();
  w->activateWindow();
  ASSERT_TRUE(kv_test::pump_until([&] { return w->isActiveWindow(); }));
  TestControl control;
  auto type = [&](const char* box, const char* text) {
    QJsonObject r{{QStringLiteral("cmd"), QStringLiteral("type")},
                  {QStringLiteral("window"), kWindow},
                  {QStringLiteral("text"), QString::fromUtf8(text)}};
    if (box != nullptr) r[QStringLiteral("control")] = QString::fromUtf8(box);
    const QJsonObject answer = control.handle(r);
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    return answer.value(QStringLiteral("ok")).toBool();
  };
  ASSERT_TRUE(type("edt_password", "wrong"));
  w->show_phase(kPhaseSigningIn, false);
  KVM_LOGIN_REFUSED.perform(w, 3, 0);  // the server's answer: a wrong password
  ASSERT_EQ(w->phase(), static_cast<uint32_t>(kPhaseFailure));
  ASSERT_TRUE(click(control, QStringLiteral("but_login")));  // "Back"
  ASSERT_EQ(w->phase(), static_cast<uint32_t>(kPhaseSignIn));
  ASSERT_TRUE(type(nullptr, "right")) << "a box has the keyboard";
  EXPECT_TRUE(kv_test::pump_until([&] { return w->edt_password->text() == QStringLiteral("right"); }))
      << w->edt_password->text().size() << " characters";
}

// A click on the own photo drops the status menu below it; a right click opens the main menu
// reduced to the session's items; neither before sign-in's contact view has its photo menu.
TEST(MainWindowWiring, TheOwnPhotosClickAndRightClickOpenTheirMenus) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  company(w, 3);
  ASSERT_NE(w->photo_view, nullptr);
  w->photo_view->Show();
  TestControl control;
  const int states = w->ppm_state->popup_count();
  const int mains = w->ppm_mainmenu->popup_count();
  ASSERT_TRUE(click(control, QStringLiteral("photo_view")));
  EXPECT_EQ(w->ppm_state->popup_count(), states + 1) << "the status menu at the photo";
  EXPECT_EQ(w->ppm_mainmenu->popup_count(), mains) << "a left click opens one menu";
  close_menus();
  ASSERT_TRUE(click(control, QStringLiteral("photo_view"), "right"));
  EXPECT_EQ(w->ppm_mainmenu->popup_count(), mains + 1) << "the main menu at the photo";
  EXPECT_EQ(w->ppm_state->popup_count(), states + 1);
  EXPECT_FALSE(w->mmu_logout->Visible.get()) << "the reduced menu";
  EXPECT_FALSE(w->mmu_about->Visible.get());
  close_menus();
}

// The photo control itself: a click on a clickable one names where the control ends (its left,
// its bottom) before the click notice; a plain one sends the click notice only.
TEST(MainWindowWiring, APhotoControlsClickTellsItsOwner) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  TestControl control;
  for (bool clickable : {true, false}) {
    SCOPED_TRACE(clickable ? "clickable" : "plain");
    kv_test::RecorderWindow owner;
    auto* photo = new Tgui_photoview(w, clickable, owner.Handle());
    photo->setObjectName(QStringLiteral("probe_photo"));
    photo->SetBounds(30, 40, 64, 64);
    photo->Show();
    ASSERT_TRUE(click(control, QStringLiteral("probe_photo")));
    ASSERT_EQ(owner.got.size(), clickable ? 2u : 1u);
    if (clickable) {
      EXPECT_EQ(owner.got[0].msg, KVM_PHOTO_CLICKED);
      EXPECT_EQ(owner.got[0].wparam, 30u);
      EXPECT_EQ(owner.got[0].lparam, 40 + 64);
    }
    EXPECT_EQ(owner.got.back().msg, KVM_PHOTO_CLICK_NOTICE);
    delete photo;
  }
}

// A right click on a search result selects it and opens the contact menu without the recent
// list's items; the menu's "send message" then opens that colleague's chat (the result's, not
// the contact tree's selection) and closes the search.
TEST(MainWindowWiring, ASearchResultsRightClickOpensTheContactMenuAndItsSendMessageTheChat) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  company(w, 20);
  w->edt_search->Text = QStringLiteral("user1");  // user1x: 10..19
  ASSERT_TRUE(w->tvw_searchlist->isVisible());
  ASSERT_GE(w->tvw_searchlist->Items()->Count(), 3);
  TestControl control;
  const int menus = w->ppm_listbox_user_caption->popup_count();
  ASSERT_TRUE(click(control, QStringLiteral("tvw_searchlist"), "right", 2));
  ASSERT_NE(w->tvw_searchlist->Selected(), nullptr);
  EXPECT_EQ(static_cast<const tag_user_data*>(w->tvw_searchlist->Selected()->Data)->uid, 12u);
  EXPECT_EQ(w->ppm_listbox_user_caption->popup_count(), menus + 1);
  EXPECT_FALSE(w->mmu_dellastuser->Visible.get());
  EXPECT_FALSE(w->mmu_delalllastuser->Visible.get());
  EXPECT_FALSE(w->mmu_display_info2->Visible.get());
  EXPECT_TRUE(w->pnl_searchbg->isVisible()) << "the menu keeps the search";
  w->clear_pending_calls();
  ASSERT_TRUE(click(control, QStringLiteral("mmu_sendmsg")));
  EXPECT_TRUE(w->pending("open_user_chat 12"));
  EXPECT_FALSE(w->pnl_searchbg->isVisible());
  close_menus();
}

// A double click on a colleague's row opens his conversation and tells it the department the row
// stands under: a colleague in two departments is named by the one he was found in.
TEST(MainWindowWiring, AChatOpenedFromARowUnderADepartmentIsToldThatDepartment) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  if (g_directory == nullptr) g_directory = new Tdirectory();
  kv_test::fill_directory(*g_directory,
                          {{10, 0, 0, 1, u"Company"}, {11, 10, 1, 1, u"Sales"}, {12, 10, 2, 1, u"Support"}},
                          {{1, u"Own", 0, 1, 0, {10}}, {2, u"Ben", 0, 1, 0, {11}}, {3, u"Clara", 0, 1, 0, {11, 12}}});
  g_directory->permission.set_from_text("111111111111111111111111");
  g_run_base->my_uid = 1;
  w->show_phase(kPhaseContacts, false);
  w->Show();
  kv_test::RecorderWindow chat;
  w->chats[{3, 0}] = chat.Handle();
  w->fill_dept_tree(w->tvw_mainlist, 0);
  w->tvw_mainlist->FullExpand();
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  TestControl control;
  // The tree fully expanded: its rows in order are its nodes in order.
  std::vector<int> clara;
  int row = 0;
  for (TTreeNode* n = w->tvw_mainlist->Items()->GetFirstNode(); n != nullptr; n = n->GetNext(), ++row) {
    const tag_user_data* u = user_of(n);
    if (u != nullptr && u->uid == 3) clara.push_back(row);
  }
  ASSERT_EQ(clara.size(), 2u) << "a row under each of her departments";
  const uint32_t want[] = {11, 12};
  for (int k = 0; k < 2; ++k) {
    chat.got.clear();
    ASSERT_TRUE(click(control, QStringLiteral("tvw_mainlist"), "double", clara[k]));
    const kv_test::RecorderWindow::Got* told = chat.first(KVM_CHAT_TITLE_DEPT);
    ASSERT_NE(told, nullptr) << k;
    EXPECT_EQ(told->wparam, want[k]);
  }
}

// A web view that counts what it was asked.
class CountingView : public Ikvview {
 public:
  void initialise(QWidget*, int, const char16_t*) override {}
  void navigate(const char16_t*) override {}
  void set_bounds(int, int, int, int) override {}
  void show(int) override {}
  void allow_context_menu(int) override {}
  QWidget* window_handle() override { return nullptr; }
  void reload() override { calls.push_back("reload"); }
  void back() override { calls.push_back("back"); }
  void forward() override { calls.push_back("forward"); }
  void stop() override { calls.push_back("stop"); }
  std::vector<std::string> calls;
};

// The web panel's menu works on the open web channel's page; with no page open it does nothing.
TEST(MainWindowWiring, TheWebPanelsMenuDrivesTheOpenPage) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  company(w, 2);
  TestControl control;
  const struct {
    const char* item;
    const char* call;
  } rows[] = {
      {"mmu_ie_goback", "back"}, {"mmu_ie_forward", "forward"}, {"mmu_ie_stop", "stop"}, {"mmu_ie_refresh", "reload"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.item);
    CountingView page;
    w->active_channel = nullptr;
    ASSERT_TRUE(click(control, QString::fromUtf8(r.item)));
    EXPECT_TRUE(page.calls.empty());
    w->active_channel = &page;
    ASSERT_TRUE(click(control, QString::fromUtf8(r.item)));
    EXPECT_EQ(page.calls, std::vector<std::string>{r.call});
    w->active_channel = nullptr;
  }
}

// The main-menu button opens the main menu on either button.
TEST(MainWindowWiring, TheMainMenuButtonOpensTheMainMenuOnEitherButton) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  company(w, 2);
  TestControl control;
  for (const char* button : {"left", "right"}) {
    SCOPED_TRACE(button);
    const int before = w->ppm_mainmenu->popup_count();
    ASSERT_TRUE(click(control, QStringLiteral("spb_mainmenu"), button));
    EXPECT_TRUE(kv_test::pump_until([&] { return w->ppm_mainmenu->popup_count() == before + 1; }));
    close_menus();
  }
}

// The remote-desktop command starts the program's library: this installation's library refuses
// with its own text, which the user is shown. Without right 23 or a port from the server nothing
// starts.
TEST(MainWindowWiring, TheRemoteDesktopCommandStartsTheLibrary) {
  const struct {
    const char* what;
    const char* rights;
    int32_t port;
    bool started;
  } rows[] = {
      {"right and port", "111111111111111111111111", 7100, true},
      {"no port announced", "111111111111111111111111", 0, false},
      {"without right 23", "111111111111111111111110", 7100, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    MainWindowFixture fx;
    TestMainWindow* w = fx.create();
    company(w, 2, r.rights);
    g_run_base->remote_desktop_port = r.port;
    delete g_kvdesk_loader;
    g_kvdesk_loader = new CkvKvdeskLoader();
    const char* build = std::getenv("KORVU_BUILD_DIR");
    ASSERT_TRUE(g_kvdesk_loader->load(join_path(build != nullptr ? build : "", "bin/libkvremote.so")));
    fx.dialogs.boxes.clear();
    w->mmu_kvdesk_server->Enabled = true;  // the sign-in's rule is below
    TestControl control;
    ASSERT_TRUE(click(control, QStringLiteral("mmu_kvdesk_server")));
    ASSERT_EQ(fx.dialogs.boxes.size(), r.started ? 1u : 0u);
    if (r.started) {
      EXPECT_EQ(fx.dialogs.boxes[0].text, QStringLiteral("Remote desktop is not available in this installation."));
    }
    // The signed-in view offers the item by the same rule.
    w->build_signed_in_view();
    EXPECT_EQ(w->mmu_kvdesk_server->Enabled.get(), r.started);
  }
}

// The status menus' away replies show each reply's start as the item and the whole reply as the
// item's hint where the pointer rests, in each of the three menus; the hint window is wide enough
// for its text. A reply short enough to show whole needs no hint. Driven from the own photo's
// status menu, as a user opens it.
TEST(MainWindowWiring, AnAwayReplysWholeTextShowsWhereThePointerRests) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  company(w, 2);
  const std::u16string replies[3] = {u"I am away from my desk at the moment. I will answer when I am back.",
                                     u"I am in a meeting.", u"Short"};
  const std::string folder = join_path(g_run_base->get_user_dir(false), "autoreply");
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
  for (int i = 0; i < 3; ++i) {
    QFile f(QString::fromStdString(join_path(folder, "reply0" + std::to_string(i + 1) + ".txt")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QString::fromStdU16String(replies[i]).toUtf8());
  }
  w->build_signed_in_view();
  ASSERT_NE(w->photo_view, nullptr);
  w->photo_view->Show();
  TestControl control;
  const struct {
    const char* what;
    TMenuItem* items[3];
  } menus[] = {{"the status menu", {w->mmu_x3_away1, w->mmu_x3_away2, w->mmu_x3_away3}},
               {"the tray menu", {w->mmu_x2_away1, w->mmu_x2_away2, w->mmu_x2_away3}},
               {"the main menu", {w->mmu_x1_away1, w->mmu_x1_away2, w->mmu_x1_away3}}};
  for (const auto& m : menus) {
    SCOPED_TRACE(m.what);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m.items[i]->toolTip(), QString::fromStdU16String(replies[i]));
  }
  ASSERT_TRUE(click(control, QStringLiteral("photo_view")));
  ASSERT_TRUE(click(control, QStringLiteral("mmu_away")));
  QMenu* away = w->mmu_away->menu();
  ASSERT_TRUE(kv_test::pump_until([&] { return away->isVisible(); }));
  TMenuItem* const items[3] = {w->mmu_x3_away1, w->mmu_x3_away2, w->mmu_x3_away3};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const QString whole = QString::fromStdU16String(replies[i]);
    EXPECT_GE(away->actionGeometry(items[i]).width(), away->fontMetrics().horizontalAdvance(items[i]->text()))
        << "the item's own text is whole";
    ASSERT_TRUE(click(control, items[i]->objectName(), "hover"));
    if (whole.size() <= 10) {
      EXPECT_TRUE(kv_test::pump_until([] { return g_hint_form == nullptr || g_hint_form->hint_text().isEmpty(); }))
          << "a reply shown whole has no hint";
      continue;
    }
    ASSERT_TRUE(kv_test::pump_until([&] {
      return g_hint_form != nullptr && g_hint_form->isVisible() && g_hint_form->lbl_hintctrl->text() == whole;
    })) << "the hint shows the whole reply";
    const TLabel* label = g_hint_form->lbl_hintctrl;
    EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(whole)) << "the hint is wide enough for its text";
    EXPECT_LE(label->x() + label->width(), g_hint_form->width());
  }
  if (g_hint_form != nullptr) g_hint_form->Close();
  close_menus();
}

// The server confirms the own signature (2057, result 1): the personal panel shows the own
// record's remark. A failure (result 0) says so in a box.
TEST(MainWindowWiring, AConfirmedOwnSignatureIsShown) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  company(w, 2);
  g_directory->users.find_user(1)->remark = u"Out until noon";
  KVM_STATUS_RESULT.send(w->Handle(), 1, 1);
  EXPECT_EQ(w->pbx_showinfo->Hint.get(), QStringLiteral("Out until noon"));
  EXPECT_EQ(g_run_base->my_remark, u"Out until noon");
  fx.dialogs.boxes.clear();
  KVM_STATUS_RESULT.send(w->Handle(), 1, 0);
  EXPECT_EQ(fx.dialogs.boxes.size(), 1u);
}

// A session thread asks for a club's open chat window: none is open, so the answer is 0, within
// the time-out.
TEST(MainWindowWiring, AClubWindowQueryIsAnsweredFromAnotherThread) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  company(w, 2);
  LRESULT answer = -1;
  bool ran = false;
  std::atomic<bool> done{false};
  std::thread asker([&] {
    ran = KVM_CLUB_WINDOW_QUERY.send_timeout(w->Handle(), 50, TNoArg{}, 5000, &answer);
    done = true;
  });
  const bool answered = kv_test::pump_until([&] { return done.load(); });
  asker.join();
  ASSERT_TRUE(answered);
  EXPECT_TRUE(ran);
  EXPECT_EQ(answer, 0);
}

// A chat window names its peer by his user id when the user asks for the peer's card: "See the
// profile" in the photo's menu and a click on the caption both reach the main window (2074), which
// opens the card of that user.
TEST(MainWindowWiring, AChatWindowsPhotoMenuAndCaptionOpenThePeersCard) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  w->create_session_services();
  company(w, 3);
  auto* chat = create_form<Tfrm_messageform>(nullptr);
  chat->init_user_chat(2);
  chat->owner_window = w->Handle();
  chat->setObjectName(QStringLiteral("chat_user2"));
  chat->show();
  TestControl control;
  const auto click_in = [&](const QString& window, const QString& name) {
    const QJsonObject answer = control.handle({{QStringLiteral("cmd"), QStringLiteral("click")},
                                               {QStringLiteral("window"), window},
                                               {QStringLiteral("control"), name}});
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    return answer.value(QStringLiteral("ok")).toBool();
  };
  struct Way {
    const char* what;
    std::vector<std::pair<QString, QString>> clicks;  // (window, control) in turn
  };
  const Way ways[] = {
      {"See the profile in the photo's menu",
       {{QStringLiteral("chat_user2"), QStringLiteral("photo")},
        {QStringLiteral("ppm_photomenu"), QStringLiteral("mmu_viewinformation")}}},
      {"a click on the caption", {{QStringLiteral("chat_user2"), QStringLiteral("lbl_skintitle")}}},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    ASSERT_EQ(w->information_card_of(2), 0u);
    for (const auto& [window, name] : way.clicks) ASSERT_TRUE(click_in(window, name)) << name.toStdString();
    ASSERT_TRUE(kv_test::pump_until([&] { return w->information_card_of(2) != 0; }));
    auto* card = dynamic_cast<Tfrm_informationform*>(window_registry().sink_of(w->information_card_of(2)));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->edt_name->text(), QStringLiteral("user2"));
    card->Close();
    ASSERT_TRUE(kv_test::pump_until([&] {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return w->information_card_of(2) == 0;
    }));
  }
  chat->Close();
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// One recorder in place of the session's connection sees what every kind of window sends, each
// driven through its own controls: the main window (a status from the own photo's menu), a dialog
// (a group named in the group editor the main window's menu opened) and a chat window (its nudge
// button).
TEST(MainWindowWiring, OneRecorderSeesWhatTheMainWindowADialogAndAChatWindowSend) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  w->create_session_services();
  company(w, 3);
  auto* chat = create_form<Tfrm_messageform>(nullptr);
  chat->init_user_chat(2);
  chat->owner_window = w->Handle();
  chat->setObjectName(QStringLiteral("chat_user2"));
  chat->show();
  kvtest::PacketRecorder recorder;
  TestControl control;
  const auto drive = [&](const QString& window, const QString& name, const QString& text = {}) {
    QJsonObject request{{QStringLiteral("cmd"), text.isEmpty() ? QStringLiteral("click") : QStringLiteral("type")},
                        {QStringLiteral("window"), window},
                        {QStringLiteral("control"), name}};
    if (!text.isEmpty()) request[QStringLiteral("text")] = text;
    const QJsonObject answer = control.handle(request);
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(answer.value(QStringLiteral("ok")).toBool())
        << name.toStdString() << ": " << answer.value(QStringLiteral("error")).toString().toStdString();
  };
  struct Row {
    const char* what;
    std::function<void()> steps;
    uint32_t command;  // the one packet the steps send
  };
  const Row rows[] = {
      {"the main window: busy from the own photo's status menu",
       [&] {
         w->photo_view->Show();
         drive(kWindow, QStringLiteral("photo_view"));
         drive(QStringLiteral("ppm_state"), QStringLiteral("mmu_busy"));
         close_menus();
       },
       kCmdStateChange},
      {"a dialog: the group editor opened from the main window's menu, a name typed, OK",
       [&] {
         drive(kWindow, QStringLiteral("mmu_creategroup"));
         ASSERT_NE(g_groupedit, nullptr);
         const QString editor = QStringLiteral("group_editor");
         g_groupedit->setObjectName(editor);
         drive(editor, QStringLiteral("edt_name"), QStringLiteral("Team"));
         drive(editor, QStringLiteral("but_ok"));
       },
       kCmdGroupCreate},
      {"the chat window: its nudge button",
       [&] {
         ASSERT_TRUE(chat->edit_toolbar);
         drive(QStringLiteral("chat_user2"),
               chat->edit_toolbar->button(Tgui_messagefrm_toolbar_for_edit::kFlash)->objectName());
       },
       kCmdRelayDesktop},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const size_t before = recorder.count();
    r.steps();
    const std::vector<uint32_t> all = recorder.commands();
    EXPECT_EQ(std::vector<uint32_t>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              std::vector<uint32_t>{r.command});
  }
  if (g_groupedit != nullptr) g_groupedit->Close();
  chat->Close();
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A colleague's texts change (2178): the information card open on him shows the new name, as the
// contact tree does; a card of someone else keeps its own.
TEST(MainWindowWiring, ChangedUserTextsReachTheOpenInformationCard) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  w->create_session_services();
  company(w, 3);
  ASSERT_NE(g_message_dispatcher, nullptr);
  w->open_information_card(2);
  w->open_information_card(3);
  auto* card = dynamic_cast<Tfrm_informationform*>(window_registry().sink_of(w->information_card_of(2)));
  auto* other = dynamic_cast<Tfrm_informationform*>(window_registry().sink_of(w->information_card_of(3)));
  ASSERT_TRUE(card != nullptr && other != nullptr);
  ASSERT_EQ(card->edt_name->text(), QStringLiteral("user2"));
  {
    Twrite_guard g(g_directory->lock);
    g_directory->users.find_user(2)->name = u"Ben Odegaard";
    g_directory->users.find_user(3)->name = u"Not told";
  }
  KVM_USER_TEXTS.send(w->Handle(), 2);
  EXPECT_TRUE(kv_test::pump_until([&] { return card->edt_name->text() == QStringLiteral("Ben Odegaard"); }))
      << card->edt_name->text().toStdString();
  EXPECT_EQ(other->edt_name->text(), QStringLiteral("user3"));
}

// The stored-message worker's batch: its first record turns the message pop-ups off and its end
// puts them back, in the order of the records posted between (the hooks run on the worker's
// thread). A batch that starts with the pop-ups off leaves them off.
TEST(MainWindowWiring, AnOfflineBatchRaisesNoMessagePopUp) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  w->create_session_services();  // the session's lists first: the company fills them
  company(w, 2);
  ASSERT_NE(g_message_transceiver, nullptr);
  ASSERT_NE(g_message_dispatcher, nullptr);
  tag_transceiver_hooks& hooks = g_message_transceiver->hooks;
  ASSERT_TRUE(hooks.take_msg_tooltip && hooks.set_msg_tooltip && hooks.request_refresh && hooks.club_window_open);
  ASSERT_TRUE(g_protocol != nullptr && g_protocol->club_window);
  for (bool popups : {true, false}) {
    SCOPED_TRACE(popups ? "pop-ups on" : "pop-ups off");
    g_message_dispatcher->message_popups = popups;
    bool taken = false;
    std::thread([&] { taken = hooks.take_msg_tooltip(); }).join();
    QCoreApplication::processEvents();
    EXPECT_FALSE(g_message_dispatcher->message_popups) << "off during the batch";
    std::thread([&] { hooks.set_msg_tooltip(taken); }).join();
    QCoreApplication::processEvents();
    EXPECT_EQ(g_message_dispatcher->message_popups, popups) << "as before after the batch";
  }
  // The club-window seams answer from the session's threads: no club window is open.
  bool open = true;
  HWND window = 1;
  std::atomic<bool> done{false};
  std::thread asker([&] {
    open = hooks.club_window_open(50);
    window = g_protocol->club_window(50);
    done = true;
  });
  const bool answered = kv_test::pump_until([&] { return done.load(); });
  asker.join();
  ASSERT_TRUE(answered);
  EXPECT_FALSE(open);
  EXPECT_EQ(window, 0u);
}

// The exit command closes the about box and the emoticon preview with the window.
TEST(MainWindowWiring, ExitClosesTheAboutBoxAndThePreview) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  company(w, 2);
  g_run_base->set_my_status(0);
  TestControl control;
  ASSERT_TRUE(click(control, QStringLiteral("mmu_about")));
  ASSERT_NE(g_aboutform, nullptr);
  ASSERT_NE(gifform(), nullptr);
  bool listed = false;
  for (const tag_form_entry* e : g_vclcommon->get_form_list()) listed |= e->form == g_gifform;
  EXPECT_TRUE(listed) << "the preview is in the form list";
  ASSERT_TRUE(click(control, QStringLiteral("mmu_xexit")));
  ASSERT_TRUE(kv_test::pump_until([&] { return g_run_base == nullptr; })) << "the exit command did not close";
  EXPECT_EQ(g_aboutform, nullptr);
  EXPECT_EQ(g_gifform, nullptr);
}

// A kernel on loopback for one client connection that never lets up: it floods the connection
// with live messages from user 2, each followed by a profile reply and a file notice, and reads
// what the client answers, noting the id of every receipt (1003), until the client's side closes.
// With sign_in_replies, every tenth message is also followed by what only the login server sends
// (a sign-in's success for another user and a sign-in's refusal) and by a second attach reply.
class FloodingKernel {
 public:
  explicit FloodingKernel(bool sign_in_replies = false) : sign_in_replies_(sign_in_replies) {
    listener_ = kvtest::listen_loopback(&port_, 0, 4);
  }
  ~FloodingKernel() {
    stop_ = true;
    if (int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    if (feeder_.joinable()) feeder_.join();
    if (fd_ >= 0) ::close(fd_);
    if (listener_ >= 0) ::close(listener_);
  }
  int port() const { return port_; }
  void start() {
    server_ = std::thread([this] { serve(); });
  }
  // The text of live message `id`.
  static std::string text_of(uint32_t id) { return "flood " + std::to_string(id) + std::string(3000, '.'); }
  std::vector<uint32_t> receipts() const {
    std::lock_guard<std::mutex> g(lock_);
    return receipts_;
  }
  // The client closed its side and everything it sent before was read.
  bool ended() const { return ended_; }
  // Rounds of sign-in replies sent.
  uint32_t sign_in_rounds() const { return sign_in_rounds_; }

 private:
  void serve() {
    int fd = -1;
    while (!stop_ && fd < 0) {
      pollfd pf{listener_, POLLIN, 0};
      if (::poll(&pf, 1, 50) > 0) fd = ::accept(listener_, nullptr, nullptr);
    }
    if (fd < 0) return;
    fd_ = fd;
    feeder_ = std::thread([this, fd] { feed(fd); });
    std::vector<uint8_t> in;
    uint8_t chunk[4096];
    while (!stop_) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      in.insert(in.end(), chunk, chunk + n);
      while (in.size() >= kPacketHeadSize && packet_length(in.data()) <= in.size()) {
        const uint32_t length = packet_length(in.data());
        if (length < kPacketHeadSize) return;
        tag_message_ack ack;
        if (packet_command(in.data()) == kCmdMessageAck && read_message_ack(in.data(), length, ack)) {
          std::lock_guard<std::mutex> g(lock_);
          receipts_.push_back(ack.message_id);
        }
        in.erase(in.begin(), in.begin() + length);
      }
    }
    ended_ = true;
  }
  void feed(int fd) {
    auto send_all = [fd](const std::vector<uint8_t>& p) {
      return !p.empty() && ::send(fd, p.data(), p.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(p.size());
    };
    auto packed = [](const std::vector<uint8_t>& body) {
      std::vector<uint8_t> out(body.size() * 2 + 64);
      unsigned long length = out.size();
      if (g_dll_zlib->compress(out.data(), &length, body.data(), body.size()) != 0) return std::vector<uint8_t>();
      out.resize(length);
      return out;
    };
    for (uint32_t id = 1; !stop_; ++id) {
      const std::vector<uint8_t> message =
          packed(write_message_payload({kMsgPersonal, 0, 2, 1, 6}, text_of(id), "2026-12-17 10:00:00", ""));
      tag_profile_reply_fields profile;
      profile.uid = 2;
      profile.version = id;
      profile.profile.texts[0] = "555-" + std::to_string(id);
      const std::string guid = "0A1B2C3D-0000-4000-8000-" + std::to_string(100000000000ull + id);
      const std::vector<uint8_t> notice =
          packed(write_offline_file_body({2, 1, 1234, "report.pdf", guid, "2026-12-17 10:00:00"}));
      if (!send_all(write_inner_message(kDeliveryLive, id, message.data(), static_cast<uint16_t>(message.size()))) ||
          !send_all(write_profile_reply(profile, 2048)) || !send_all(write_document({kDocumentLive, 0, notice})))
        return;
      if (sign_in_replies_ && id % 10 == 0) {
        if (!send_all(login_reply(false)) || !send_all(login_reply(true)) || !send_all(attach_reply())) return;
        ++sign_in_rounds_;
      }
    }
  }
  // A sign-in's success for user 77 (whose store would replace the running one), or its refusal.
  static std::vector<uint8_t> login_reply(bool refused) {
    tag_login_reply_fields f;
    f.refused = refused;
    f.reason = refused ? 3 : 0;
    f.uid = 77;
    f.name = "someone else";
    f.grant.kernel_port = 1;
    f.grant.web_port = 1;
    Tput_packet p(kCmdLogin, 8192);
    (void)write_login_reply(p, f);
    p.finish();
    return std::vector<uint8_t>(p.data(), p.data() + p.length());
  }
  static std::vector<uint8_t> attach_reply() {
    std::vector<uint8_t> p(kAttachReplySize);
    write_attach_reply(p.data(), 0, "another-token");
    return p;
  }

  const bool sign_in_replies_;
  std::atomic<uint32_t> sign_in_rounds_{0};
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> fd_{-1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  mutable std::mutex lock_;
  std::vector<uint32_t> receipts_;
  std::thread server_;
  std::thread feeder_;
};

// The program's end while a colleague's messages, profiles and file notices keep arriving: the
// connection thread stores each, and the close deletes the store. The connection ends first, so
// nothing is stored into a store going or gone (the address checker would stop the run), and every
// message the client gave its receipt for is in the store, once.
TEST(MainWindowWiring, TheCloseEndsTheConnectionBeforeTheStoreGoes) {
  struct Row {
    const char* what;
    std::function<void(TestMainWindow*)> close;
  };
  const Row rows[] = {
      {"the exit command",
       [](TestMainWindow*) {
         TestControl control;
         click(control, QStringLiteral("mmu_xexit"));
       }},
      // The road a SIGTERM, a SIGHUP and the desktop's log-out take.
      {"a stop from outside", [](TestMainWindow* w) { PostMessage(w->Handle(), KVM_END_SESSION, 0, 0); }},
      // The sign-in that never got its answer ends the session (and its store) by itself first.
      {"the sign-in's time-out, then the exit command",
       [](TestMainWindow* w) {
         w->show_phase(kPhaseSigningIn, false);  // its answer never came
         for (int tick = 0; tick < 70; ++tick) w->tmr_timeouttestTimer(w->tmr_timeouttest);
         EXPECT_EQ(g_dbx_imdb, nullptr) << "the time-out ends the session";
         TestControl control;
         click(control, QStringLiteral("mmu_xexit"));
       }},
  };
  // The close meets a delivery in the middle of its store only now and then: each road is taken
  // a few times.
  for (int round = 0; round < 6; ++round) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      FloodingKernel kernel;
      ASSERT_GT(kernel.port(), 0);
      MainWindowFixture fx;
      TestMainWindow* w = fx.create();
      w->create_session_services();
      company(w, 2);
      g_run_base->make_user_folders(1);
      KVM_LOGIN_ACCEPTED.send(w->Handle(), 1u);
      ASSERT_NE(g_dbx_imdb, nullptr);
      const std::string store_file = join_path(g_run_base->get_database_dir(false), kStoreFileName);
      tag_server_addr_info* info = g_netsetting->get_server_info();
      set_fixed_text(info->serveraddr, sizeof info->serveraddr, "127.0.0.1");
      info->serverport = kernel.port();
      kernel.start();
      g_net->set_account("own");
      g_net->reset();
      // The connection counts as the attached kernel's from its start (the flood needs no attach).
      g_net->set_attached();
      g_net->connect();
      ASSERT_TRUE(kv_test::pump_until([&] { return kernel.receipts().size() >= 50; }))
          << "the flood's messages are stored and given their receipts";
      row.close(w);
      ASSERT_TRUE(kv_test::pump_until([&] { return g_run_base == nullptr; })) << "the window did not close";
      ASSERT_TRUE(kvtest::eventually([&] { return kernel.ended(); })) << "the connection ended with the close";
      Tfun_sqlite3_db store;
      store.open(store_file.c_str());
      std::map<std::string, int> rows_of;
      auto table = store.get_table("select message from immsg;");
      for (int r = 0; r < table.num_rows(); ++r) {
        table.set_row(r);
        if (const char* text = table.field_value(0)) ++rows_of[text];
      }
      const std::vector<uint32_t> receipts = kernel.receipts();
      for (uint32_t id : receipts) EXPECT_EQ(rows_of[FloodingKernel::text_of(id)], 1) << "given its receipt: " << id;
      set_ui_quitting(false);
    }
  }
}

// What only the login server sends (a sign-in's success, here for another user, and a refusal),
// and a second attach reply, arriving on the attached kernel connection among a colleague's flood
// of messages: none is handled. The store the connection thread writes stays (a sign-in's success
// would replace it under that thread), the session goes on, the account stays the signed-in one,
// and each is dropped and counted.
TEST(MainWindowWiring, SignInRepliesOnTheKernelConnectionAreDroppedAndCounted) {
  FloodingKernel kernel(true);
  ASSERT_GT(kernel.port(), 0);
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  w->create_session_services();
  company(w, 2);
  g_run_base->make_user_folders(1);
  KVM_LOGIN_ACCEPTED.send(w->Handle(), 1u);
  Tdbx_imdb* const store = g_dbx_imdb;
  ASSERT_NE(store, nullptr);
  const uint32_t own = g_run_base->my_uid;
  tag_server_addr_info* info = g_netsetting->get_server_info();
  set_fixed_text(info->serveraddr, sizeof info->serveraddr, "127.0.0.1");
  info->serverport = kernel.port();
  kernel.start();
  g_net->set_account("own");
  g_net->reset();
  g_net->set_attached();  // the attached kernel's connection from its start
  g_net->connect();
  ASSERT_TRUE(kv_test::pump_until([&] { return kernel.sign_in_rounds() >= 20 && kernel.receipts().size() >= 200; }))
      << "the flood and its sign-in replies arrive";
  const Tdrop_counter& drops = g_protocol->drops();
  EXPECT_TRUE(kvtest::eventually([&] { return drops.count(kCmdLogin, kDropNotAllowed) >= 2 * 20; })) << drops.summary();
  EXPECT_GE(drops.count(kCmdAttach, kDropState), 20u) << drops.summary();
  EXPECT_EQ(drops.total(), drops.count(kCmdLogin, kDropNotAllowed) + drops.count(kCmdAttach, kDropState))
      << "nothing else dropped: " << drops.summary();
  EXPECT_EQ(g_dbx_imdb, store) << "the store stays";
  EXPECT_EQ(g_run_base->my_uid, own) << "the account stays the signed-in one";
  EXPECT_EQ(g_net->state(), kNetAttached) << "the session goes on";
  TestControl control;
  click(control, QStringLiteral("mmu_xexit"));
  ASSERT_TRUE(kv_test::pump_until([&] { return g_run_base == nullptr; })) << "the window did not close";
  set_ui_quitting(false);
}

}  // namespace
}  // namespace kv
