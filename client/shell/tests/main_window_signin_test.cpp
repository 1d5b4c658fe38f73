// The main window's sign-in and its timers: command 15 byte for byte, what digest a sign-in
// sends, the three status menus, the sign-in time-out against a server that never answers, the
// away status after idle time, the re-sign-in's limit, the hot keys, the tray tip and the sign-in
// window's bounds on the screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QPointer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "client/foundation/fun_md5.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/platform/forms.h"
#include "client/platform/message_numbers.h"
#include "client/platform/tests/test_app.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/session/session_messages.h"
#include "client/shell/account_list.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_services.h"
#include "client/shell/tests/main_window_fixture.h"
#include "client/transfer/core/edisk_list.h"
#include "client/transfer/edisk_form.h"
#include "client/transfer/edisk_progress_form.h"
#include "client/transfer/edisk_transfer.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace kv {
namespace {

using kv_test::MainWindowFixture;

QString text_of(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); }

std::string md5_of(const std::string& s) {
  std::string d;
  Tfun_md5().get_md5_string(s.data(), d, s.size());
  return d;
}

// A listener that accepts nothing and says nothing: a sign-in against it never gets an answer.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) return;
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The options of user 1, in the folder the options object keeps them.
void open_user_options() {
  make_dirs(g_optiondata->data_dir() + "1");
  g_optiondata->open_user_config(1);
}

TEST(StatusRequest, GoldenBytes) {
  const std::vector<uint8_t> p = Tfrm_korvu_mainform::make_status_packet(0x01020304, 2, 0x1234, true);
  std::vector<uint8_t> expected(96, 0);
  const uint8_t head[] = {96, 0, 0, 0, 15, 0, 0, 0, 0x1C, 0x1F, 0x1E, 0x1D, 96, 0, 0, 0, 4, 3, 2, 1, 2, 0, 1, 0};
  std::copy(std::begin(head), std::end(head), expected.begin());
  expected[88] = 5;
  expected[90] = 0x34;
  expected[91] = 0x12;
  expected[94] = 1;
  EXPECT_EQ(p, expected);
  // Without the sign-in flag only byte 94 differs; the pad byte stays zero.
  std::vector<uint8_t> plain = Tfrm_korvu_mainform::make_status_packet(0x01020304, 2, 0x1234, false);
  expected[94] = 0;
  EXPECT_EQ(plain, expected);
}

// Every typed password is sent as its digest, whatever its length; a remembered digest goes as it
// is only while the box holds it as given, and any edit of the box makes it a typed password.
TEST(MainWindowSignIn, ATypedPasswordIsAlwaysHashedAndARememberedDigestGoesAsItIs) {
  MainWindowFixture::Options o;
  o.setting_ini = "[server_addr_info]\r\nserveraddr=127.0.0.1\r\nserverport=1\r\n";
  MainWindowFixture fx(o);
  kv_test::TestMainWindow* w = fx.create();
  ASSERT_NE(g_accountlist, nullptr);
  const std::string remembered = md5_of("remembered");
  struct Row {
    const char* what;
    std::function<void()> fill;
    std::string sent;
  };
  const std::string p31(31, 'p'), p32(32, 'q');
  const Row rows[] = {
      {"31 typed characters", [&] { w->edt_password->Text = QString::fromStdString(p31); }, md5_of(p31)},
      {"32 typed characters", [&] { w->edt_password->Text = QString::fromStdString(p32); }, md5_of(p32)},
      {"a typed 32-digit digest", [&] { w->edt_password->Text = QString::fromStdString(remembered); }, md5_of(remembered)},
      {"the remembered digest", [&] { w->fill_saved_password(); }, remembered},
      {"the remembered digest, edited",
       [&] {
         w->fill_saved_password();
         w->edt_password->Text = w->edt_password->Text.get() + QStringLiteral("x");
       },
       md5_of(remembered + "x")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Unchecked "remember password" forgets the digest at each start: it is remembered anew.
    ASSERT_TRUE(g_accountlist->store_password(u"anna", remembered));
    w->set_account_box(u"anna");
    w->edt_password->Text = QString();
    r.fill();
    w->start_connection();
    EXPECT_EQ(g_run_base->password_digest, r.sent);
    if (g_net != nullptr) {
      g_net->stop();
      g_net->reset();
    }
  }
  // Only the digest was remembered for the account with "remember password": never the text.
  std::string file;
  (void)read_file(fx.appdata() + "/users/userlist.ini", file);
  EXPECT_EQ(file.find(p31), std::string::npos);
  EXPECT_EQ(file.find(remembered), std::string::npos);
}

TEST(MainWindowSignIn, TheBoxesTakeTwoHundredCharactersAtMost) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  EXPECT_EQ(w->rve_account->maxLength(), 200);
  EXPECT_EQ(w->edt_password->maxLength(), 200);
}

// An away item chosen in one menu is checked in all three; a status chosen while offline starts a
// sign-in; hidden without right 1 shows the message and changes nothing.
TEST(MainWindowSignIn, StatusMenus) {
  MainWindowFixture::Options o;
  o.setting_ini = "[server_addr_info]\r\nserveraddr=127.0.0.1\r\nserverport=1\r\n";
  MainWindowFixture fx(o);
  kv_test::TestMainWindow* w = fx.create();
  w->create_session_services();
  ASSERT_NE(g_net, nullptr);
  ASSERT_NE(g_directory, nullptr);
  g_run_base->set_my_status(0);

  w->mmu_x2_away2->Checked = true;
  w->mmu_x1_onlineClick(w->mmu_x2_away2);
  for (TMenuItem* i : {w->mmu_x1_away2, w->mmu_x2_away2, w->mmu_x3_away2}) EXPECT_TRUE(i->Checked.get()) << i->objectName().toStdString();
  for (TMenuItem* i : {w->mmu_x1_away1, w->mmu_x3_away3, w->mmu_x1_away_null}) EXPECT_FALSE(i->Checked.get());
  EXPECT_EQ(g_run_base->get_my_status(), 1u);
  EXPECT_EQ(w->last_status_sent, 1);
  EXPECT_EQ(w->last_status_sign_in, 0);

  fx.dialogs.boxes.clear();
  w->mmu_x1_onlineClick(w->mmu_x1_hide);
  ASSERT_EQ(fx.dialogs.boxes.size(), 1u);
  EXPECT_EQ(fx.dialogs.boxes[0].text, text_of("purviewinfo_pur_box1"));
  EXPECT_EQ(g_run_base->get_my_status(), 1u);

  // Offline: the choice starts a sign-in (with empty boxes it ends in the failure view).
  g_net->signed_out = 1;
  w->last_status_sent = -1;
  w->mmu_x1_onlineClick(w->mmu_x1_busy);
  EXPECT_EQ(w->last_status_sent, -1);
  EXPECT_EQ(g_run_base->login_status, 2u);
  EXPECT_EQ(w->phase(), 3u);
  EXPECT_EQ(w->pbx_loginremark->Caption.get(), text_of("message_error_idpswdnull"));
}

// The cloud-disk cache is the session's: a lost connection and a sign-out empty it, so the listing
// of the next sign-in is not added to the old one (each file would show twice).
TEST(MainWindowSignIn, GoingOfflineAndSigningOutEmptyTheCloudDiskCache) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  w->create_session_services();
  ASSERT_NE(g_edisklist, nullptr);
  auto fill = [] {
    g_edisklist->add_folder_now(u"\\docs", kDiskShared);
    g_edisklist->add_file_now(u"\\docs\\plan.txt", kDiskShared, 10);
    g_edisklist->add_file_now(u"\\mine.txt", kDiskPersonal, 5);
  };
  fill();
  w->go_offline();
  for (uint32_t type : {kDiskShared, kDiskDept, kDiskPersonal}) EXPECT_EQ(g_edisklist->count(type), 0u) << type;
  fill();
  w->mmu_logoutClick(nullptr);
  for (uint32_t type : {kDiskShared, kDiskDept, kDiskPersonal}) EXPECT_EQ(g_edisklist->count(type), 0u) << type;
}

// The cloud-disk command opens the one window (a second command brings the same one up) and
// signing out closes it.
TEST(MainWindowSignIn, TheCloudDiskCommandOpensOneWindowThatSigningOutCloses) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  w->create_session_services();
  w->mmu_ediskClick(nullptr);
  ASSERT_NE(g_frm_ediskform, nullptr);
  Tfrm_ediskform* first = g_frm_ediskform;
  EXPECT_TRUE(first->isVisible());
  w->mmu_ediskClick(nullptr);
  EXPECT_EQ(g_frm_ediskform, first);
  w->dialogs[MainDialog::kCloudDisk] = first->Handle();
  w->mmu_logoutClick(nullptr);
  EXPECT_TRUE(kv_test::pump_until([] { return g_frm_ediskform == nullptr; }));
}

// A lost connection and the automatic sign-in after it give the cloud disk a new transfer queue:
// the progress window of an upload of the old one (its reports still queued, its button live)
// closes with that queue, and the cloud-disk window left open uploads into the new one. Nothing
// reaches a freed task or queue (AddressSanitizer).
TEST(MainWindowSignIn, ASignInAgainClosesTheOldTransfersWindowsAndTheCloudDiskTakesTheNewQueue) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  w->create_session_services();
  open_user_options();
  g_directory->permission.set_from_text("111111111111111111111111");
  g_edisklist->set_quota(kQuotaShared, 100);
  g_edisklist->set_quota(kQuotaDept, 100);
  g_edisklist->set_quota(kQuotaPersonal, 100);
  const auto progress_windows = [] {
    std::vector<QPointer<Tfrm_edisk_progress_form>> out;
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* p = dynamic_cast<Tfrm_edisk_progress_form*>(top); p != nullptr && p->isVisible()) out.emplace_back(p);
    return out;
  };
  PostMessage(w->Handle(), KVM_ONLINE, 0, 0);
  ASSERT_TRUE(kv_test::pump_until([] { return g_edisk_queue != nullptr; }));
  w->mmu_edisk->Click();
  ASSERT_NE(g_frm_ediskform, nullptr);
  ASSERT_TRUE(write_file_atomic(fx.root() + "/plan.txt", "the plan"));
  fx.dialogs.next_path = QString::fromStdString(fx.root() + "/plan.txt");
  g_frm_ediskform->mmu_edisk_upload->Click();
  ASSERT_EQ(g_edisk_queue->uploads(), 1u) << "the upload started";
  const auto before = progress_windows();
  ASSERT_EQ(before.size(), 1u);
  const QPointer<Tfrm_edisk_progress_form> old = before.front();
  ASSERT_TRUE(kv_test::pump_until([&] { return old && old->task != nullptr; }));
  // The connection goes; the automatic sign-in brings the session back.
  PostMessage(w->Handle(), KVM_CONNECTION_CLOSED, 0, 0);
  PostMessage(w->Handle(), KVM_ONLINE, 0, 0);
  kv_test::pump_until([&] { return old.isNull(); });
  // A window still there: its button stops its task (the old queue freed it).
  if (old) old->but_cancel->click();
  EXPECT_TRUE(old.isNull()) << "the old upload's window closed with its queue";
  ASSERT_NE(g_frm_ediskform, nullptr) << "the cloud-disk window stays";
  ASSERT_EQ(g_edisk_queue->uploads(), 0u);
  g_frm_ediskform->mmu_edisk_upload->Click();
  EXPECT_EQ(g_edisk_queue->uploads(), 1u) << "the cloud-disk window uploads into the new queue";
  for (const auto& p : progress_windows())
    if (p) p->Close();
  QApplication::processEvents();
}

// 70 ticks without an answer end the sign-in in the failure view with the time-out text; the
// test drives the ticks.
TEST(MainWindowSignIn, SeventyTicksAgainstASilentServerTimeOut) {
  SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  MainWindowFixture::Options o;
  o.setting_ini = "[server_addr_info]\r\nserveraddr=127.0.0.1\r\nserverport=" + std::to_string(silent.port()) + "\r\n";
  MainWindowFixture fx(o);
  kv_test::TestMainWindow* w = fx.create();
  w->set_account_box(u"anna");
  w->edt_password->Text = QStringLiteral("secret");
  w->but_loginClick(w->but_login);
  ASSERT_EQ(w->phase(), 2u);
  EXPECT_TRUE(w->tmr_timeouttest->Enabled.get());
  for (int i = 0; i < 69; ++i) w->tmr_timeouttestTimer(w->tmr_timeouttest);
  EXPECT_EQ(w->phase(), 2u);
  w->tmr_timeouttestTimer(w->tmr_timeouttest);
  EXPECT_EQ(w->phase(), 3u);
  EXPECT_FALSE(w->tmr_timeouttest->Enabled.get());
  EXPECT_EQ(w->pbx_loginremark->Caption.get(), text_of("message_error_logontimeout"));
  EXPECT_TRUE(w->login_refused != 0);
}

// Away after idle time and back on the first tick with input; when the away status is the
// status already held, nothing is sent on the way out but the same status once on return.
TEST(MainWindowTimers, AwayAfterIdleTimeAndBack) {
  struct Row {
    const char* what;
    uint32_t status;
    std::vector<int> sent;  // statuses command 15 carried, in order
  };
  const Row rows[] = {
      {"online goes away", 0, {3, 0}},
      {"already the away status", 3, {3}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    MainWindowFixture fx;
    kv_test::TestMainWindow* w = fx.create();
    open_user_options();
    g_optiondata->write_bool("state", "ckb_ifelse", true);
    g_optiondata->write_int("state", "edt_timenum", 1);
    g_optiondata->write_int("state", "cbb_statelist", 3);
    w->set_away_timer();
    ASSERT_TRUE(w->tmr_getidle_for_changestate->Enabled.get());
    g_run_base->set_my_status(r.status);
    std::vector<int> sent;
    auto tick = [&] {
      w->last_status_sent = -1;
      w->tmr_getidle_for_changestateTimer(w->tmr_getidle_for_changestate);
      if (w->last_status_sent >= 0) sent.push_back(w->last_status_sent);
    };
    fx.idle.idle = 59 * 1000;
    tick();
    EXPECT_FALSE(w->away_active);
    fx.idle.idle = 60 * 1000;
    tick();
    EXPECT_TRUE(w->away_active);
    fx.idle.idle = 1500;
    tick();
    EXPECT_FALSE(w->away_active);
    EXPECT_EQ(sent, r.sent);
  }
}

TEST(MainWindowTimers, AwayTimerOptions) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  open_user_options();
  struct Row {
    const char* what;
    bool on;
    int minutes;
    bool before, after;
  };
  const Row rows[] = {
      {"on with minutes starts it", true, 5, false, true},
      {"on with 0 minutes keeps it running", true, 0, true, true},
      {"on with 0 minutes keeps it stopped", true, 0, false, false},
      {"off stops it", false, 5, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    w->tmr_getidle_for_changestate->Enabled = r.before;
    g_optiondata->write_bool("state", "ckb_ifelse", r.on);
    g_optiondata->write_int("state", "edt_timenum", r.minutes);
    w->set_away_timer();
    EXPECT_EQ(w->tmr_getidle_for_changestate->Enabled.get(), r.after);
  }
}

// The re-sign-in acts only in the sign-in views or offline, and not after 1000 tries.
TEST(MainWindowTimers, ReSignInStopsAfterAThousandTries) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  struct Row {
    const char* what;
    uint32_t phase;
    bool offline;
    uint32_t count;
    bool pauses;  // the 300 ms pause before the sign-in was armed
  };
  const Row rows[] = {
      {"phase 1, first try", kPhaseSignIn, false, 0, true},
      {"phase 3, try 1000", kPhaseFailure, false, 999, true},
      {"try 1001", kPhaseFailure, false, 1000, false},
      {"contact view, online", kPhaseContacts, false, 0, false},
      {"contact view, offline", kPhaseContacts, true, 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    g_run_base->main_phase = r.phase;
    g_net->signed_out = r.offline ? 1 : 0;
    w->relogon_count = r.count;
    w->tmr_relogon_pause->Enabled = false;
    w->tmr_relogon->Enabled = true;
    w->tmr_relogonTimer(w->tmr_relogon);
    EXPECT_FALSE(w->tmr_relogon->Enabled.get());
    EXPECT_EQ(w->tmr_relogon_pause->Enabled.get(), r.pauses);
  }
  g_net->signed_out = 0;
}

// Hot-key values: low byte the key, second byte 1 Shift, 2 Ctrl, 4 Alt.
TEST(MainWindowTimers, HotKeyValuesGiveModifiersAndKey) {
  struct Row {
    uint32_t value;
    uint32_t modifiers;
  };
  const Row rows[] = {
      {0x0003, 0},
      {0x0241, MOD_CONTROL},
      {0x0441, MOD_ALT},
      {0x0641, MOD_CONTROL | MOD_ALT},
      {0x0141, MOD_SHIFT},
      {0x0741, MOD_CONTROL | MOD_ALT | MOD_SHIFT},
  };
  for (const Row& r : rows) EXPECT_EQ(Tfrm_korvu_mainform::hot_key_modifiers(r.value), r.modifiers) << r.value;
  EXPECT_EQ(MOD_ALT, 1u);
  EXPECT_EQ(MOD_CONTROL, 2u);
  EXPECT_EQ(MOD_SHIFT, 4u);

  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  open_user_options();
  g_optiondata->write_bool("hotkey", "ckb_hotkey", true);
  g_optiondata->write_int("hotkey", "ctrlvalue", 0x0641);
  g_optiondata->write_bool("hotkey", "ckb_hotkeycapture", false);
  w->register_hot_keys();
  ASSERT_EQ(fx.hot_keys.keys.size(), 1u);
  EXPECT_EQ(fx.hot_keys.keys[0].modifiers, MOD_CONTROL | MOD_ALT);
  EXPECT_EQ(fx.hot_keys.keys[0].vk, 0x41u);
  // The key pressed: the message key's timer runs.
  ASSERT_TRUE(fx.hot_keys.press(MOD_CONTROL | MOD_ALT, 0x41));
  QCoreApplication::processEvents();
  EXPECT_TRUE(w->tmr_hotkey_delay_getmsg->Enabled.get());
  // Switched off, it is given back.
  g_optiondata->write_bool("hotkey", "ckb_hotkey", false);
  w->register_hot_keys();
  EXPECT_TRUE(fx.hot_keys.keys.empty());
}

TEST(MainWindowTray, TipNamesTitleUserAndOnlineCountTitleOnlyOffline) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  g_run_base->set_my_name(u"Anna");
  const QString title = text_of("mainform_title3");
  ASSERT_FALSE(title.isEmpty());
  EXPECT_EQ(w->make_tray_tip(0), QStringLiteral("%1 - Anna : 0").arg(title));
  EXPECT_EQ(w->make_tray_tip(2), QStringLiteral("%1 - Anna : 0").arg(title));
  EXPECT_EQ(w->make_tray_tip(4), title);
}

// The saved sign-in bounds come back inside the screen: a left past the screen comes 10 inside,
// a negative top becomes 10; a place kept from a screen left of this one or below it comes onto
// this one's work area (1920 x 1040), a size larger than the work area shrinks to it.
TEST(MainWindowLayout, SavedSignInBoundsAreKeptOnTheScreen) {
  struct Row {
    const char* what;
    int l, t;
    int want_l, want_t;
    int w = 260, h = 560;
    int want_w = 260, want_h = 560;
  };
  const Row rows[] = {
      {"inside", 100, 50, 100, 50},
      {"left past the screen", 1900, 50, 1920 - 260 - 10, 50},
      {"negative top", 100, -40, 100, 10},
      {"on a screen left of this one", -1500, 50, 10, 50},
      {"below the screen", 100, 3000, 100, 1040 - 560},
      {"larger than the work area", 0, 0, 0, 0, 2560, 1440, 1920, 1040},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    MainWindowFixture fx;
    kv_test::TestMainWindow* w = fx.create();
    const std::string ini = fx.appdata() + "/users/setting.ini";
    profile_write_int(ini, "formsize", "l", r.l);
    profile_write_int(ini, "formsize", "t", r.t);
    profile_write_int(ini, "formsize", "w", r.w);
    profile_write_int(ini, "formsize", "h", r.h);
    w->restore_signin_bounds();
    EXPECT_EQ(w->x(), r.want_l);
    EXPECT_EQ(w->y(), r.want_t);
    EXPECT_EQ(w->width(), r.want_w);
    EXPECT_EQ(w->height(), r.want_h);
  }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// The page buttons share the panel's width: with the clubs and recent pages hidden the two left
// get half of it each.
TEST(MainWindowLayout, HiddenPagesGiveTheirWidthToTheOthers) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  w->show_phase(kPhaseContacts, false);
  w->pbx_base_2->Show();  // the common list's tab, shown with its option
  w->layout_controls();
  const int four = w->pbx_base_1->width();
  ASSERT_GT(four, 0);
  w->pbx_base_2->Hide();
  w->pbx_base_3->Hide();
  w->layout_controls();
  EXPECT_NEAR(w->pbx_base_1->width(), 2 * four, 2);
  EXPECT_EQ(w->pbx_base_4->x(), w->pbx_base_1->x() + w->pbx_base_1->width());
}

TEST(MainWindowView, SignInAnimationFramesDescend) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  w->animation_frame = 0;
  std::vector<uint32_t> frames;
  for (int i = 0; i < 6; ++i) {
    w->tmr_anitimerTimer(w->tmr_anitimer);
    frames.push_back(w->animation_frame);
  }
  EXPECT_EQ(frames, (std::vector<uint32_t>{4, 3, 2, 1, 0, 4}));
}

// A message from someone not in the user list flashes nothing.
TEST(MainWindowView, FlashingForAnUnknownUserDoesNothing) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  w->create_session_services();
  ASSERT_NE(g_directory, nullptr);
  g_run_base->set_my_status(0);
  w->start_tray_flash(4242, 0);
  EXPECT_FALSE(w->tmr_flashicon->Enabled.get());
  EXPECT_FALSE(w->flashing);
  EXPECT_EQ(w->pending_sender, 0u);
}

}  // namespace
}  // namespace kv

// A chat window as far as the capture key is concerned: its class name, and what reaches it.
class Tfrm_messageform : public kv::TForm {
 public:
  std::vector<kv::UINT> got;

 protected:
  void WndProc(kv::TMessage& m) override {
    got.push_back(m.Msg);
    kv::TForm::WndProc(m);
  }
};

namespace kv {
namespace {

// The capture key over a chat window asks that window to capture (2118); over anything else the
// main window opens its own capture form.
TEST(MainWindowTimers, CaptureKeyOverAChatWindowPostsToIt) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  open_user_options();
  g_optiondata->write_bool("hotkey", "ckb_hotkeycapture", true);
  g_optiondata->write_int("hotkey", "ctrlvaluecapture", 0x0243);
  w->register_hot_keys();
  ASSERT_EQ(fx.hot_keys.keys.size(), 1u);
  ::Tfrm_messageform chat;
  // The capture window is reached through the opener the program installs.
  std::vector<HWND> opened;
  Tfrm_korvu_mainform::capture_opener() = [&](HWND owner) { opened.push_back(owner); };
  for (bool over_chat : {true, false}) {
    SCOPED_TRACE(over_chat ? "over a chat window" : "over another window");
    chat.got.clear();
    opened.clear();
    w->front = over_chat ? static_cast<QWidget*>(&chat) : nullptr;
    ASSERT_TRUE(fx.hot_keys.press(MOD_CONTROL, 0x43));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    const bool posted = std::find(chat.got.begin(), chat.got.end(), KVM_START_CAPTURE) != chat.got.end();
    EXPECT_EQ(posted, over_chat);
    EXPECT_EQ(opened, over_chat ? std::vector<HWND>{} : std::vector<HWND>{w->Handle()});
  }
  Tfrm_korvu_mainform::capture_opener() = nullptr;
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// An announced update with an address: the address is shown and opened as a web link by the
// desktop's opener, nothing else is started or replaced and the window stays; one with control characters is refused outright.
TEST(MainWindowTimers, AnAnnouncedUpdateIsShownAndOpenedNeverRun) {
  struct Row {
    const char* what;
    std::string text;
    bool opened;
  };
  const Row rows[] = {
      {"a web address", "http://127.0.0.1/update/korvu-2.0.tar.gz", true},
      {"control characters", "http://127.0.0.1/a\r\nrm -rf ~", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    MainWindowFixture fx;
    kv_test::TestMainWindow* w = fx.create();
    w->update_text = r.text;
    w->tmr_update->Enabled = true;
    w->tmr_updateTimer(w->tmr_update);
    EXPECT_FALSE(w->tmr_update->Enabled.get());
    // Only the desktop's opener, by argument list, with the address.
    ASSERT_EQ(fx.shell.started.size(), r.opened ? 1u : 0u);
    if (r.opened) {
      EXPECT_EQ(fx.shell.started[0].first, QStringLiteral("xdg-open"));
      EXPECT_EQ(fx.shell.started[0].second, QStringList{QString::fromStdString(r.text)});
    }
    EXPECT_EQ(w->pbx_loginremark->Caption.get().contains(QStringLiteral("127.0.0.1")), r.opened);
    EXPECT_FALSE(w->quit_requested != 0);
  }
}

}  // namespace
}  // namespace kv
