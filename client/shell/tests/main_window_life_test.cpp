// The main window's life: it starts visible in the sign-in view without a task-bar entry, makes
// and frees its services in their fixed orders, shows one message for a missing HTTP library and
// runs on, starts an automatic sign-in only with somewhere to sign in to, goes to the tray (or
// minimises without one) when closed while signed in, quits on the exit command keeping its
// bounds, and scrolls its contact tree one line per wheel turn. Its creation step asks for the
// data folder at the first start and fills the language menu; signed in it takes dropped files.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QHelpEvent>
#include <QPointer>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QScrollBar>
#include <QUrl>
#include <QWheelEvent>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "client/conversation/chat/message_dispatcher.h"
#include "client/conversation/chat/skin_painter.h"
#include "client/conversation/chat/toolbars.h"
#include "client/conversation/voice/dll_kvvoice.h"
#include "client/foundation/autoreply.h"
#include "client/foundation/dll_kvview.h"
#include "client/foundation/dll_zlib.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/gui/drop_target.h"
#include "client/foundation/gui/first_run_dialog.h"
#include "client/foundation/gui/language_menu.h"
#include "client/foundation/langres.h"
#include "client/foundation/netsetting.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/run_charset.h"
#include "client/foundation/secret_store.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/tests/test_app.h"
#include "client/session/broadcast_list.h"
#include "client/session/custom_objects.h"
#include "client/session/directory.h"
#include "client/session/msg_transceiver.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/shell/channels.h"
#include "client/shell/getmessage_form.h"
#include "client/shell/hint_form.h"
#include "client/shell/main_window_services.h"
#include "client/shell/tests/main_window_fixture.h"
#include "client/shell/tooltip_form.h"
#include "client/shell/trayicon.h"
#include "client/skin/skinres.h"
#include "client/transfer/core/dll_kvweb.h"
#include "client/transfer/core/edisk_http.h"
#include "client/transfer/core/edisk_list.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace kv {
namespace {

using kv_test::MainWindowFixture;

// The step names of a trace, without their marks, for one direction ('+' made, '-' freed).
std::vector<std::string> steps(const std::vector<std::string>& trace, char direction) {
  std::vector<std::string> out;
  for (std::string s : trace) {
    if (s.empty() || s[0] != direction) continue;
    s.erase(0, 1);
    const size_t absent = s.find(" (absent)");
    if (absent != std::string::npos) s.erase(absent);
    out.push_back(s);
  }
  return out;
}

TEST(MainWindowLife, StartsInTheSignInViewAndMakesItsServicesInOrder) {
  MainWindowFixture fx;
  Tfrm_korvu_mainform* w = fx.create();
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->phase(), 1u);
  EXPECT_TRUE(w->windowFlags().testFlag(Qt::Tool)) << "the window must have no task-bar entry";
  EXPECT_FALSE(w->pbx_max->isVisible());
  EXPECT_TRUE(fx.dialogs.boxes.empty());
  EXPECT_TRUE(w->rve_account->isVisible());
  EXPECT_TRUE(w->edt_password->isVisible());
  EXPECT_FALSE(w->pnl_immain->isVisible());
  ASSERT_NE(g_dll_kvweb, nullptr);
  EXPECT_TRUE(g_dll_kvweb->loaded());
  ASSERT_NE(g_dll_kvview, nullptr);
  EXPECT_TRUE(g_dll_kvview->loaded());
  // The tray icon is added for the main window: id 1000, callback 4124, the offline tip.
  ASSERT_FALSE(fx.tray.calls.empty());
  EXPECT_EQ(fx.tray.calls.front().op, NIM_ADD);
  EXPECT_EQ(fx.tray.calls.front().window, w->Handle());
  EXPECT_EQ(fx.tray.calls.front().id, 1000u);
  EXPECT_EQ(fx.tray.calls.front().callback_message, 4124u);
  EXPECT_TRUE(fx.tray.shown);

  // The creation order: the form's own steps, then the start-up services.
  const std::vector<std::string> expected = {
      "Tfun_commoncc", "Tgui_gdiplus", "Tfun_vclcommon", "Trun_base",
      // load_resources
      "Tres_langres", "Tres_skinres", "Tfun_messagefrm_initres", "Tres_transferfiles_class",
      // libraries
      "Tdll_zlib", "Tfun_zlib", "Tdll_kvview", "Tdll_kvvoice", "Tlgc_netsetting_client", "Trun_net", "Tptl_protocol",
      "Tgui_draw_messageform", "Tfun_hide_form", "Tfun_trayicon", "Tfun_accountlist", "Tgui_skin_pool_menu",
      "Tgui_language_pool_menu", "Tres_emotions", "photo_view", "Tfun_fileidcache", "Tgui_refreshqueue", "Tdll_kvweb",
      "Thttp_upload_queue", "Thttp_download_queue", "Tfun_updatephotothread", "Tfun_downloadphotothread",
      // the configuration store after the controls and the skin
      "Tfun_optiondata"};
  EXPECT_EQ(steps(w->life_trace(), '+'), expected);
}

TEST(MainWindowLife, WithoutTheSpeechCodecOneMessageAndNoBinding) {
  MainWindowFixture::Options o;
  o.with_kvvoice = false;
  MainWindowFixture fx(o);
  Tfrm_korvu_mainform* w = fx.create();
  ASSERT_EQ(fx.dialogs.boxes.size(), 1u);
  EXPECT_EQ(fx.dialogs.boxes[0].text, QStringLiteral("libkvvoice.so Load Error!"));
  ASSERT_NE(g_dll_kvvoice, nullptr);
  EXPECT_FALSE(g_dll_kvvoice->loaded());
  EXPECT_EQ(g_dll_kvvoice->decoder_decode, nullptr);
  EXPECT_TRUE(w->isVisible());
}

TEST(MainWindowLife, WithoutTheWebViewLibraryOneMessageAndNoViews) {
  MainWindowFixture::Options o;
  o.with_kvview = false;
  MainWindowFixture fx(o);
  Tfrm_korvu_mainform* w = fx.create();
  ASSERT_EQ(fx.dialogs.boxes.size(), 1u);
  EXPECT_EQ(fx.dialogs.boxes[0].text, QStringLiteral("Load libkvview.so Error!"));
  ASSERT_NE(g_dll_kvview, nullptr);
  EXPECT_FALSE(g_dll_kvview->loaded());
  EXPECT_EQ(create_kvview(), nullptr) << "without the library no view is made";
  EXPECT_TRUE(w->isVisible());
}

TEST(MainWindowLife, WithoutTheHttpLibraryOneMessageThenItRuns) {
  MainWindowFixture::Options o;
  o.with_kvweb = false;
  MainWindowFixture fx(o);
  Tfrm_korvu_mainform* w = fx.create();
  ASSERT_EQ(fx.dialogs.boxes.size(), 1u);
  EXPECT_EQ(fx.dialogs.boxes[0].text, QStringLiteral("libkvweb.so Load Error!"));
  ASSERT_NE(g_dll_kvweb, nullptr);
  EXPECT_FALSE(g_dll_kvweb->loaded());
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->phase(), 1u);
}

// An automatic sign-in needs a server host or a cached address; without one the window stays in
// the sign-in view, shows itself and opens no connection.
TEST(MainWindowLife, AutoSignInStartsOnlyWithAServerAddress) {
  struct Row {
    const char* what;
    std::string setting_ini;
    bool sign_in_started;
  };
  const Row rows[] = {
      {"no host, no cached address", "", false},
      {"a host", "[server_addr_info]\r\nserveraddr=127.0.0.1\r\nserverport=1\r\n", true},
      {"a host from the installer's name", "[otheraddr]\r\naddr=/opt/korvu_setup_127.0.0.1_1.run\r\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MainWindowFixture::Options o;
    o.setting_ini = row.setting_ini;
    MainWindowFixture fx(o);
    kv_test::TestMainWindow* w = fx.make();
    w->gui_checkbox_auto->Checked = true;
    fx.create();
    ASSERT_NE(g_net, nullptr);
    EXPECT_FALSE(g_net->has_connection());
    if (row.sign_in_started) {
      // The sign-in ran: with empty account and password it stops at the failure view.
      EXPECT_EQ(w->phase(), 3u);
    } else {
      EXPECT_EQ(w->phase(), 1u);
      EXPECT_TRUE(w->isVisible());
      EXPECT_EQ(g_net->state(), kNetIdle);
    }
  }
}

// The title the server sent at the last sign-in (kept in setting.ini) shows before any sign-in and
// stays through a language switch made with the language menu.
TEST(MainWindowLife, TheServersTitleShowsBeforeSignInAndAfterALanguageSwitch) {
  MainWindowFixture::Options o;
  o.setting_ini = "[mainform]\r\ntitle4=Acme messaging\r\n";
  MainWindowFixture fx(o);
  Tfrm_korvu_mainform* w = fx.create();
  EXPECT_EQ(w->Caption.get(), QStringLiteral("Acme messaging"));
  const QList<QAction*> items = w->mmu_selectlanguage->submenu()->actions();
  ASSERT_EQ(items.size(), 2);
  items[0]->trigger();
  QCoreApplication::processEvents();
  ASSERT_EQ(g_run_base->get_language_dir(), join_path(fx.program(), "i18n/1033/"));
  EXPECT_EQ(w->Caption.get(), QStringLiteral("Acme messaging"));
}

// A proxy password that an older client left in setting.ini goes into the user's secret store (here
// the private file: no desktop service) and out of the file when the program starts.
TEST(MainWindowLife, AProxyPasswordInTheSettingsMovesToTheSecretStore) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string old_bus = bus != nullptr ? bus : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
  MainWindowFixture::Options o;
  o.setting_ini = "[server_addr_info]\r\nserveraddr=127.0.0.1\r\nproxypswd=hunter2\r\n";
  MainWindowFixture fx(o);
  fx.create();
  ASSERT_NE(g_netsetting, nullptr);
  EXPECT_STREQ(g_netsetting->get_server_info()->proxypswd, "hunter2");
  std::string file;
  ASSERT_TRUE(read_file(fx.appdata() + "/users/setting.ini", file));
  EXPECT_EQ(file.find("hunter2"), std::string::npos) << file;
  Tfun_secret_store store(fx.appdata(), fx.appdata() + "/users/secrets", false);
  std::string secret;
  EXPECT_TRUE(store.lookup("proxypswd", secret));
  EXPECT_EQ(secret, "hunter2");
  if (bus != nullptr)
    setenv("DBUS_SESSION_BUS_ADDRESS", old_bus.c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Closing while signed in hides the window into the tray; where the desktop has no tray it
// minimises instead, so the window stays reachable. The program keeps running either way.
TEST(MainWindowLife, CloseWhileSignedInGoesToTheTrayOrMinimises) {
  for (bool has_tray : {true, false}) {
    SCOPED_TRACE(has_tray ? "tray" : "no tray");
    MainWindowFixture::Options o;
    o.has_tray = has_tray;
    MainWindowFixture fx(o);
    Tfrm_korvu_mainform* w = fx.create();
    g_run_base->main_phase = 5;
    g_run_base->set_my_status(0);
    EXPECT_FALSE(w->Close());
    EXPECT_FALSE(ui_quitting());
    EXPECT_NE(g_run_base, nullptr) << "nothing was freed";
    if (has_tray) {
      EXPECT_FALSE(w->isVisible());
    } else {
      EXPECT_TRUE(w->isMinimized());
    }
    // The close button (the window manager's) does the same.
    w->showNormal();
    w->Perform(WM_SYSCOMMAND, SC_CLOSE, 0);
    if (has_tray) EXPECT_FALSE(w->isVisible());
    else EXPECT_TRUE(w->isMinimized());
    // The first time into the tray a balloon at the icon says where the window went; only once.
    // Without a tray a notice that blocks nothing says the window was minimised, also only once.
    QCoreApplication::sendPostedEvents();
    std::vector<QMessageBox*> notices;
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(top);
          box != nullptr && box->objectName() == QStringLiteral("box_minimised_without_tray"))
        notices.push_back(box);
    if (has_tray) {
      ASSERT_EQ(fx.tray.balloons.size(), 1u);
      EXPECT_EQ(fx.tray.balloons[0], QString::fromStdU16String(get_text_or_empty("mainform_intray_text")));
      EXPECT_FALSE(fx.tray.balloons[0].isEmpty());
      EXPECT_TRUE(notices.empty());
    } else {
      EXPECT_TRUE(fx.tray.balloons.empty());
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0]->text(), QString::fromStdU16String(get_text_or_empty("mainform_notray_text")));
      EXPECT_FALSE(notices[0]->text().isEmpty());
      EXPECT_TRUE(notices[0]->isVisible());
      EXPECT_EQ(notices[0]->windowModality(), Qt::NonModal);
      delete notices[0];
    }
  }
}

// A service the window makes and frees: its global (or the window's own pointer to it).
struct Service {
  const char* what;
  std::function<const void*(const Tfrm_korvu_mainform&)> get;
};
const Service services[] = {
    {"the common helpers", [](const auto&) -> const void* { return g_commoncc; }},
    {"the settings object", [](const auto&) -> const void* { return g_run_base; }},
    {"the configuration store", [](const auto&) -> const void* { return g_optiondata; }},
    {"the window services", [](const auto&) -> const void* { return g_vclcommon; }},
    {"the language texts", [](const auto&) -> const void* { return g_langres; }},
    {"the skin", [](const auto&) -> const void* { return g_skinres; }},
    {"the chat windows' resources", [](const auto&) -> const void* { return g_messagefrm_initres; }},
    {"the transfer texts", [](const auto&) -> const void* { return g_transferfiles_res; }},
    {"the compression library", [](const auto&) -> const void* { return g_dll_zlib; }},
    {"the compression helpers", [](const auto&) -> const void* { return g_fun_zlib; }},
    {"the web-view library", [](const auto&) -> const void* { return g_dll_kvview; }},
    {"the connection settings", [](const auto&) -> const void* { return g_netsetting; }},
    {"the connection", [](const auto&) -> const void* { return g_net; }},
    {"the protocol object", [](const auto&) -> const void* { return g_protocol; }},
    {"the chat windows' painter", [](const auto&) -> const void* { return g_draw_messageform; }},
    {"the edge docking", [](const auto&) -> const void* { return g_hide_form; }},
    {"the remembered accounts", [](const auto&) -> const void* { return g_accountlist; }},
    {"the skin menu", [](const auto&) -> const void* { return g_skin_pool_menu; }},
    {"the language menu", [](const auto&) -> const void* { return g_language_pool_menu; }},
    {"the default emoticons", [](const auto&) -> const void* { return g_emotions; }},
    {"the received offers", [](const auto&) -> const void* { return g_fileidcache; }},
    {"the contact-tree refresh throttle", [](const auto&) -> const void* { return g_refreshqueue; }},
    {"the message transceiver", [](const auto&) -> const void* { return g_message_transceiver; }},
    {"the message dispatcher", [](const auto&) -> const void* { return g_message_dispatcher; }},
    {"the directory lists", [](const auto&) -> const void* { return g_directory; }},
    {"the character sets", [](const auto&) -> const void* { return g_charset; }},
    {"the oversized outgoing messages", [](const auto&) -> const void* { return g_broadcast; }},
    {"the cloud-disk cache", [](const auto&) -> const void* { return g_edisklist; }},
    {"the cloud-disk listing parser", [](const auto&) -> const void* { return g_edisk_parser; }},
    {"the message editor operations", [](const auto&) -> const void* { return g_rhv_edit; }},
    {"the message view operations", [](const auto&) -> const void* { return g_rhv_view; }},
    {"the package unpacker", [](const auto&) -> const void* { return g_customobj_ungroup; }},
    {"the channel lists", [](const auto&) -> const void* { return g_channel_manager; }},
    {"the custom-object packages", [](const auto&) -> const void* { return g_objectlist; }},
    {"the sender and receiver library", [](const auto&) -> const void* { return g_kvlane_loader; }},
    {"the corner pop-ups", [](const auto&) -> const void* { return g_tooltip_queue; }},
    {"the avatar cache", [](const auto&) -> const void* { return g_avatarcache; }},
    {"the automatic replies", [](const auto&) -> const void* { return g_autoreply; }},
    {"the crash reporter", [](const auto& w) -> const void* { return w.crash_reporter; }},
};

// The exit command quits even when signed in: the contact-view bounds go to "mainform_pos" unless
// the window is maximised, and the sign-in bounds to "formsize" only when the per-user settings
// file exists. Every service is freed, the tray icon removed.
TEST(MainWindowLife, ExitSavesItsBoundsAndFreesEveryService) {
  struct Row {
    const char* what;
    bool maximised;
    bool settings_file;
  };
  const Row rows[] = {
      {"normal window, settings file", false, true},
      {"maximised window, no settings file", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MainWindowFixture::Options o;
    if (row.settings_file) o.setting_ini = "[baseconfig]\r\nlanguagedir=1033\r\n";
    MainWindowFixture fx(o);
    kv_test::TestMainWindow* w = fx.create();
    const std::string settings = fx.appdata() + "/users/setting.ini";
    if (!row.settings_file) ::unlink(settings.c_str());  // the settings object may have made it
    g_run_base->make_user_folders(42);
    g_optiondata->open_user_config(42);
    const std::string config = g_optiondata->user_config_file();
    ASSERT_FALSE(config.empty());
    g_run_base->main_phase = 5;
    g_run_base->set_my_status(0);
    w->setGeometry(120, 80, 300, 600);
    if (row.maximised) w->WindowState = wsMaximized;
    kv_test::pump_until([&] { return row.maximised ? w->isMaximized() : true; });
    w->create_session_services();
    w->build_signed_in_view();
    g_edisk_parser = new Thttp_Cloudsdisk(w->Handle());  // as the first cloud-disk listing makes it
    for (const Service& service : services) {
      SCOPED_TRACE(service.what);
      EXPECT_NE(service.get(*w), nullptr) << "made before the close";
    }
    w->clear_pending_calls();
    w->mmu_xexitClick(w);
    ASSERT_TRUE(kv_test::pump_until([&] { return g_run_base == nullptr; })) << "the exit command did not close";
    EXPECT_EQ(profile_get_int(config, "mainform_pos", "right_pos", -1), row.maximised ? -1 : 300);
    EXPECT_EQ(profile_get_int(config, "mainform_pos", "left_pos", -1), row.maximised ? -1 : 120);
    EXPECT_EQ(file_exists(settings), row.settings_file);
    if (row.settings_file) {
      EXPECT_EQ(profile_get_int(settings, "formsize", "w", -1), w->width());
    }

    // Every service the window made, at its start and at the sign-in, is gone after the close.
    for (const Service& service : services) {
      SCOPED_TRACE(service.what);
      EXPECT_EQ(service.get(*w), nullptr);
    }
    // The listing parser fills the cloud-disk cache on its worker: it ends before the cache goes.
    const std::vector<std::string> freed = steps(w->life_trace(), '-');
    const auto at = [&](const char* step) { return std::find(freed.begin(), freed.end(), step) - freed.begin(); };
    EXPECT_LT(at("Thttp_Cloudsdisk"), at("Trun_edisklist"));
    EXPECT_LT(at("Trun_edisklist"), static_cast<std::ptrdiff_t>(freed.size()));
    EXPECT_FALSE(fx.tray.shown) << "the tray icon is removed";
    set_ui_quitting(false);
  }
}

// Any wheel turn over the contact tree scrolls exactly one line, whatever its size; a delta
// below 1 scrolls down.
TEST(MainWindowLife, AnyWheelTurnScrollsTheContactTreeOneLine) {
  MainWindowFixture fx;
  Tfrm_korvu_mainform* w = fx.create();
  TkvTreeView* tree = w->tvw_mainlist;
  tree->setParent(nullptr);  // shown on its own, so the test needs no contact view
  tree->resize(200, 200);
  tree->show();
  for (int i = 0; i < 300; ++i) tree->Items()->Add(nullptr, QStringLiteral("row %1").arg(i));
  tree->sync_range();
  QScrollBar* bar = tree->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 10 * bar->singleStep());
  struct Row {
    int delta;
    int steps;
  };
  const Row rows[] = {{-360, 1}, {-1, 1}, {0, 1}, {1, -1}, {120, -1}, {1200, -1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.delta);
    bar->setValue(bar->maximum() / 2);
    const int before = bar->value();
    QWheelEvent wheel(QPointF(10, 10), tree->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, row.delta),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(tree->viewport(), &wheel);
    EXPECT_EQ(bar->value() - before, row.steps * bar->singleStep());
  }
  tree->setParent(w);
}

// The first-run dialog comes only while the per-user folder holds no korvu.ini.
TEST(MainWindowLife, AsksForTheDataFolderOnlyAtTheFirstStart) {
  for (const bool first_start : {false, true}) {
    SCOPED_TRACE(first_start);
    MainWindowFixture::Options o;
    o.first_start = first_start;
    MainWindowFixture fx(o);
    fx.create();
    ASSERT_EQ(g_initform != nullptr, first_start);
    if (g_initform == nullptr) continue;
    EXPECT_TRUE(g_initform->isVisible());
    EXPECT_TRUE(g_initform->lbl_dir2->Caption.get().startsWith(QString::fromStdString(fx.appdata())));
    g_initform->Close();
    ASSERT_TRUE(kv_test::pump_until([] { return g_initform == nullptr; }));
  }
}

// The language menu lists the program's own languages with the one in use checked; choosing
// another switches the window's texts to it and checks it.
TEST(MainWindowLife, TheLanguageMenuSwitchesTheLanguage) {
  MainWindowFixture fx;
  Tfrm_korvu_mainform* w = fx.create();
  ASSERT_NE(g_language_pool_menu, nullptr);
  ASSERT_NE(w->mmu_selectlanguage->submenu(), nullptr);
  const QList<QAction*> items = w->mmu_selectlanguage->submenu()->actions();
  ASSERT_EQ(items.size(), 2);
  const auto& entries = g_language_pool_menu->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(std::u16string(entries[0]->folder_name), u"1033");
  EXPECT_EQ(std::u16string(entries[1]->folder_name), u"2052");
  EXPECT_FALSE(items[0]->isChecked());
  EXPECT_TRUE(items[1]->isChecked());
  items[0]->trigger();
  EXPECT_TRUE(items[0]->isChecked());
  EXPECT_FALSE(items[1]->isChecked());
  ASSERT_NE(g_run_base, nullptr);
  EXPECT_EQ(g_run_base->get_language_dir(), join_path(fx.program(), "i18n/1033/"));
  std::u16string stored;
  g_run_base->read_language_name(stored);
  EXPECT_EQ(stored, u"1033");
}

// Signed in, the window takes files dragged onto it: a drag offering files is accepted and its
// drop reaches the window's drop handler; a text-only drag is refused.
TEST(MainWindowLife, SignedInTheWindowTakesDroppedFiles) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  EXPECT_EQ(w->drop_target, nullptr);
  w->build_signed_in_view();
  ASSERT_NE(w->drop_target, nullptr);
  Tfun_droptarget* const first = w->drop_target;
  w->build_signed_in_view();
  EXPECT_EQ(w->drop_target, first) << "one target for the window's life";
  EXPECT_TRUE(w->acceptDrops());
  g_run_base->main_phase = kPhaseContacts;
  w->current_tab = 0;
  ASSERT_TRUE(write_file_atomic(fx.root() + "/a.txt", "words"));

  struct Row {
    const char* what;
    bool files;
    bool accepted;
  };
  const Row rows[] = {{"files", true, true}, {"text only", false, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QMimeData data;
    if (row.files)
      data.setUrls({QUrl::fromLocalFile(QString::fromStdString(fx.root() + "/a.txt"))});
    else
      data.setText(QStringLiteral("words"));
    fx.dialogs.boxes.clear();
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &enter);
    EXPECT_EQ(enter.isAccepted(), row.accepted);
    QDropEvent drop(QPointF(6, 6), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &drop);
    // The drop handler ran: without the right to send files it says so once per file.
    EXPECT_EQ(fx.dialogs.boxes.size(), row.accepted ? 1u : 0u);
  }
}

// The floating message picture: the command opens it at the given place over the others; a
// hover hint of any widget goes to the client's hint window; hiding lets the picture close.
TEST(MainWindowLife, TheMessagePictureAndTheHintWindowFollowTheWindow) {
  MainWindowFixture fx;
  Tfrm_korvu_mainform* w = fx.create();
  w->show_message_popup_form(QPoint(300, 200));
  ASSERT_NE(g_getmessageform, nullptr);
  QPointer<Tfrm_getmessageform> picture = g_getmessageform;
  EXPECT_EQ(picture->pos(), QPoint(300, 200));
  EXPECT_TRUE(picture->isVisible());
  EXPECT_EQ(picture->main_window, w->Handle());
  w->hide_message_popup_form();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(kv_test::pump_until([&] { return picture.isNull(); })) << "hiding closes and frees it";
  EXPECT_EQ(g_getmessageform, nullptr);

  QWidget tipped;
  tipped.setToolTip(QStringLiteral("a hint"));
  QHelpEvent help(QEvent::ToolTip, QPoint(1, 1), QPoint(10, 10));
  QCoreApplication::sendEvent(&tipped, &help);
  ASSERT_NE(g_hint_form, nullptr) << "the widget's hint reaches the client's hint window";
  EXPECT_EQ(g_hint_form->hint_text(), QStringLiteral("a hint"));
  QPointer<Tfrm_korvu_hint_form> hint = g_hint_form;
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(&tipped, &leave);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(kv_test::pump_until([&] { return hint.isNull(); })) << "leaving the widget closes it";
}

}  // namespace
}  // namespace kv
