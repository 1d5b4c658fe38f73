// The network settings dialog against its settings file (which values each way of leaving it
// writes, what the address list shows), a colleague's network details (the memo's lines, when
// the question 34 leaves, the redraw on 2247, the copy) and the run information (its five lines,
// the refresh through a timer, a pattern that asks for more than it is given).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QKeyEvent>

#include <array>

#include <memory>
#include <string>
#include <vector>

#include "client/foundation/config_file.h"
#include "client/foundation/langres.h"
#include "client/foundation/netsetting.h"
#include "client/foundation/run_base.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/session/tests/packet_recorder.h"
#include "client/shell/netinfo_form.h"
#include "client/shell/netsetting_form.h"
#include "client/shell/runinfo_form.h"
#include "client/shell/testnet_form.h"
#include "client/shell/tests/source_look.h"
#include "client/skin/skinres.h"
#include "framework/commands.h"
#include "framework/netinfo_packets.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// Expected texts are looked up by key in the loaded language, so the tests don't depend on the
// wording.
QString text_of(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); }

// An address source hands each address to the callback, passes ctx through untouched and returns
// how many it gave. These fixed ones replace the computer's own addresses, so the list's length
// and order are known.
int one_address(Tfrm_netsettingform::address_callback cb, void* ctx) {
  cb("10.1.2.3", ctx);
  return 1;
}
int two_addresses(Tfrm_netsettingform::address_callback cb, void* ctx) {
  cb("10.1.2.3", ctx);
  cb("192.168.5.6", ctx);
  return 2;
}

// The globals the dialogs read are pointed at members of this fixture. They are set before a form
// is made and cleared after the forms are closed, so no global outlives the object it points to.
class NetworkDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    // The fakes must be in place before a form is created. Message boxes and copied text then land
    // in members the tests can read, and nothing waits for a user.
    set_services_for_test(SystemServices{&screen_, nullptr, &clipboard_, &dialogs_, nullptr});
    ASSERT_TRUE(look_.load(KV_SOURCE_SKIN_DIR, KV_SOURCE_LANG_DIR));
    appdata_ = dir_.file("appdata");
    QDir().mkpath(QString::fromStdString(appdata_));
    settings_ = std::make_unique<Tlgc_netsetting_client>(appdata_);
    g_netsetting = settings_.get();
    run_base_ = std::make_unique<Trun_base>(dir_.file("program"), appdata_);
    // This uid is the sender written into the question for a colleague's network details.
    run_base_->my_uid = 7;
    g_run_base = run_base_.get();
    g_directory = &directory_;
  }
  void TearDown() override {
    // The list copies the four pointers before the first Close(), so a form that clears its global
    // while closing does not disturb the loop. The forms close while the directory, run base and
    // settings are still set.
    for (TForm* f : std::initializer_list<TForm*>{g_netsettingform, g_netinfoform, g_runinfoform, g_testnetform})
      if (f != nullptr) f->Close();
    settle();
    g_directory = nullptr;
    g_run_base = nullptr;
    g_netsetting = nullptr;
    look_.release();
    restore_real_services();
  }
  // processEvents() alone does not carry out deferred deletes when no event loop is running, so
  // they are sent explicitly. After this call a closed form must not be touched.
  static void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  std::string file() const { return settings_->settings_file(); }
  // The body holds only key=value lines, parted by line breaks; the section header is added here.
  // The users folder may be absent, because the settings table removes it before each row.
  void write_settings(const std::string& body) {
    make_dirs(join_path(appdata_, "users"));
    ASSERT_TRUE(write_file_atomic(file(), "[server_addr_info]\n" + body + "\n"));
  }
  // A missing key and an empty value both come back as an empty string. Where the difference
  // matters, read the key with a default text instead, as the settings table does.
  std::string saved(const char* key) const {
    return QString::fromStdU16String(inifile_read_string(file(), "server_addr_info", key)).toStdString();
  }

  tag_user_data* add_user(uint32_t uid, const char16_t* name, const char16_t* account) {
    auto* u = new tag_user_data();
    u->uid = uid;
    u->name = name;
    u->account = account;
    u->present = 1;
    return directory_.users.add_or_update(u);
  }

  // Members are destroyed in reverse order, so the temporary folder, declared first, goes last,
  // after the settings and the run base whose paths lie in it.
  kvtest::TempDir dir_;
  std::string appdata_;
  FakeScreen screen_;
  FakeDialogs dialogs_;
  FakeClipboard clipboard_;
  kv_test::SourceLook look_;
  std::unique_ptr<Tlgc_netsetting_client> settings_;
  std::unique_ptr<Trun_base> run_base_;
  Tdirectory directory_;
};

// ---- network settings ------------------------------------------------------------------------

TEST_F(NetworkDialogs, SettingsTable) {
  // Each row gives the stored file, the user's choices and the way of leaving, then the raw text
  // of three keys and the port as the program reads it. These can differ: with a known address
  // stored but no port, OK writes "0", and loading turns that into 6800.
  enum Leave { kOk, kEnter, kCancel, kEscape };
  const struct Row {
    const char* what;
    Tfrm_netsettingform::address_source addresses;
    const char* stored;  // nullptr: no file
    bool list_shown;
    int selected;      // the list entry selected after loading (-1 none)
    int choose;        // the entry chosen before leaving (-2 leaves it)
    const char* host;  // typed (nullptr leaves it)
    const char* port;
    Leave leave;
    // What the file holds afterwards (nullptr: the key is absent).
    const char* serveraddr;
    const char* serverport;
    const char* bind_ip;
    // A port that cannot be used falls back to 6800 on reading, not on saving: 99999 stays in the
    // file as typed.
    int loaded_port;  // the port the settings object reads then
  } rows[] = {
      {"one address: list hidden, empty bind", one_address, nullptr, false, -1, -2, "im.example.com", "7000", kOk,
       "im.example.com", "7000", "", 7000},
      {"two addresses: the blank entry writes empty", two_addresses, nullptr, true, -1, 0, "im.example.com", "7000",
       kOk, "im.example.com", "7000", "", 7000},
      {"two addresses: the second chosen", two_addresses, nullptr, true, -1, 2, "im.example.com", "7000", kOk,
       "im.example.com", "7000", "192.168.5.6", 7000},
      {"a stored known address is selected", two_addresses, "serveraddr=a.b\nbind_ip=10.1.2.3", true, 1, -2, nullptr,
       nullptr, kOk, "a.b", "0", "10.1.2.3", 6800},
      {"an unknown stored address selects nothing and OK writes empty", two_addresses,
       "serveraddr=a.b\nserverport=7100\nbind_ip=192.0.2.77", true, -1, -2, nullptr, nullptr, kOk, "a.b", "7100", "",
       7100},
      {"port 99999 saved as typed, read as the default", one_address, nullptr, false, -1, -2, "h.example", "99999", kOk,
       "h.example", "99999", "", 6800},
      {"an empty port saves 0", one_address, "serveraddr=h\nserverport=7200", false, -1, -2, "h.example", "", kOk,
       "h.example", "0", "", 6800},
      {"host with blanks around it saved trimmed, by Enter", one_address, nullptr, false, -1, -2, "  im.example.com  ",
       "6900", kEnter, "im.example.com", "6900", "", 6900},
      {"Cancel writes nothing", two_addresses, nullptr, true, -1, 2, "im.example.com", "7000", kCancel, nullptr,
       nullptr, nullptr, 6800},
      {"Escape writes nothing", two_addresses, "serveraddr=kept\nserverport=7300", true, -1, 2, "other", "7000",
       kEscape, "kept", "7300", nullptr, 7300},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Keys left by the row before would make an "absent" check fail or a stored value appear from
    // nowhere, so every row starts without the folder.
    QDir(QString::fromStdString(join_path(appdata_, "users"))).removeRecursively();
    if (r.stored != nullptr) write_settings(r.stored);
    auto* f = create_form<Tfrm_netsettingform>(file(), r.addresses);
    // The form is created directly here, so the test sets the global itself. Leaving the dialog is
    // expected to clear it, and TearDown uses it to close a form that a failed check left open.
    g_netsettingform = f;
    f->Show();
    // isVisibleTo() asks whether the control would show inside the form, so the answer does not
    // depend on the form being on a screen.
    EXPECT_EQ(f->cbb_iplist->isVisibleTo(f), r.list_shown);
    EXPECT_EQ(f->lbl_iplist->isVisibleTo(f), r.list_shown);
    // The blank entry counts too: one address gives 1 + 1 = 2 entries, two give 1 + 2 = 3. The
    // list is filled even when it is hidden.
    const int expected_count = r.addresses == two_addresses ? 3 : 2;
    ASSERT_EQ(f->cbb_iplist->count(), expected_count);
    EXPECT_EQ(f->cbb_iplist->itemText(0), QStringLiteral(" "));
    EXPECT_EQ(f->cbb_iplist->currentIndex(), r.selected);
    EXPECT_FALSE(f->proxy_group->isVisibleTo(f));
    // Entry 0 is the blank one, so choosing 2 picks the second address, 192.168.5.6. The value -2
    // skips this step and leaves the selection that loading made.
    if (r.choose >= -1) f->cbb_iplist->setCurrentIndex(r.choose);
    if (r.host != nullptr) f->edt_server->Text = QString::fromLatin1(r.host);
    if (r.port != nullptr) f->edt_serverport->Text = QString::fromLatin1(r.port);
    switch (r.leave) {
      case kOk:
        f->but_ok->click();
        break;
      // Return is sent to the host field as a key press, so this row goes through the dialog's
      // keyboard handling and not through the button.
      case kEnter: {
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        QCoreApplication::sendEvent(f->edt_server, &enter);
        break;
      }
      case kCancel:
        f->but_cancel->click();
        break;
      // Escape is given straight to the form's shortcut handler, which must also report it as
      // handled.
      case kEscape: {
        TWMKey key{VK_ESCAPE, 0};
        bool handled = false;
        f->FormShortCut(key, handled);
        EXPECT_TRUE(handled);
        break;
      }
    }
    // The global is cleared as part of leaving, before settle() carries out any deferred delete,
    // so nobody can pick up a form that is on its way out.
    EXPECT_EQ(g_netsettingform, nullptr);
    settle();
    // The default "<absent>" tells a missing key from an empty one. OK with the blank entry writes
    // an empty bind_ip, while Cancel and Escape must not add the key at all.
    auto expect_key = [&](const char* key, const char* value) {
      SCOPED_TRACE(key);
      const std::u16string got = inifile_read_string(file(), "server_addr_info", key, u"<absent>");
      EXPECT_EQ(QString::fromStdU16String(got).toStdString(), value != nullptr ? value : "<absent>");
    };
    expect_key("serveraddr", r.serveraddr);
    expect_key("serverport", r.serverport);
    expect_key("bind_ip", r.bind_ip);
    expect_key("proxytype", nullptr);
    expect_key("proxyaddr", nullptr);
    // One settings object serves all rows, so it has to load the file again before its port says
    // anything about this row.
    settings_->load_settings();
    EXPECT_EQ(settings_->get_server_info()->serverport, r.loaded_port);
  }
}

// The host of 80 characters is cut to 63. The port is nine digits in the file, and its field keeps
// the first five.
TEST_F(NetworkDialogs, SettingsReadAtMost63CharactersOfAValue) {
  write_settings("serveraddr=" + std::string(80, 'h') + "\nserverport=123456789");
  auto* f = create_form<Tfrm_netsettingform>(file(), one_address);
  g_netsettingform = f;
  EXPECT_EQ(f->edt_server->Text.get(), QString(63, QLatin1Char('h')));
  EXPECT_EQ(f->edt_serverport->Text.get(), QStringLiteral("12345"));  // the edit takes five digits
  EXPECT_TRUE(f->edt_serverport->NumbersOnly.get());
}

TEST_F(NetworkDialogs, TestWithoutHostSaysSoAndWithOneOpensTheOneTestDialog) {
  auto* f = create_form<Tfrm_netsettingform>(file(), one_address);
  g_netsettingform = f;
  // A host of blanks alone counts as no host: one message box appears and no test dialog opens.
  f->edt_server->Text = QStringLiteral("   ");
  f->but_test->click();
  ASSERT_EQ(dialogs_.boxes.size(), 1u);
  EXPECT_EQ(dialogs_.boxes[0].text, text_of("message_svraddrnull"));
  EXPECT_EQ(dialogs_.boxes[0].caption, QStringLiteral("Korvu"));
  EXPECT_EQ(g_testnetform, nullptr);
  EXPECT_EQ(saved("serveraddr"), "");  // Test saves before it looks

  f->edt_server->Text = QStringLiteral(" 127.0.0.1 ");
  f->edt_serverport->Text = QStringLiteral("9");
  f->but_test->click();
  ASSERT_NE(g_testnetform, nullptr);
  Tfrm_testnetform* test = g_testnetform;
  // The test never calls load_settings(), so the button itself must have brought the shared
  // settings object up to date, with the blanks around the host removed.
  EXPECT_STREQ(settings_->get_server_info()->serveraddr, "127.0.0.1");
  EXPECT_EQ(settings_->get_server_info()->serverport, 9);
  // A second click must come back to the dialog already open, neither replacing it nor adding a
  // message box.
  f->but_test->click();
  EXPECT_EQ(g_testnetform, test);
  EXPECT_EQ(dialogs_.boxes.size(), 1u);
  EXPECT_EQ(g_netsettingform, f);  // Test leaves the settings open
}

// ---- a colleague's network details -------------------------------------------------------------

TEST_F(NetworkDialogs, MemoLines) {
  const QString lan = text_of("netinfoform_lanip"), gw = text_of("netinfoform_getwayip"),
                mac = text_of("netinfoform_macaddr");
  // A piece of 12 hex digits becomes six pairs joined by dashes behind four blanks, with an empty
  // line between pieces. A piece of another length keeps its line but shows only the blanks, so
  // the pieces after it stay in their places.
  const struct {
    const char* what;
    const char* macs;
    std::vector<QString> tail;  // the lines after the MAC caption's empty line
  } rows[] = {
      {"two addresses", "001122AABBCC 0A0B0C0D0E0F", {"    00-11-22-AA-BB-CC", "", "    0A-0B-0C-0D-0E-0F"}},
      {"an empty list", "", {}},
      {"a trailing blank gives no empty piece", "001122AABBCC ", {"    00-11-22-AA-BB-CC"}},
      {"a 10-character piece shows the blanks alone", "0011223344 0A0B0C0D0E0F", {"    ", "", "    0A-0B-0C-0D-0E-0F"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    tag_user_data u;
    u.lan_ip = "10.0.0.8";
    u.gateway_ip = "203.0.113.9";
    u.mac_text = r.macs;
    // The head is always eight lines: the LAN address at index 1, the gateway at 3, the MAC
    // caption at 6 and an empty line at 7. The addresses start at index 8.
    std::vector<QString> want = {"", lan + "10.0.0.8", "", gw + "203.0.113.9", "", "", mac, ""};
    want.insert(want.end(), r.tail.begin(), r.tail.end());
    EXPECT_EQ(Tfrm_netinfoform::memo_lines(&u), want);
    // The memo shows exactly these lines.
    auto* f = create_form<Tfrm_netinfoform>();
    g_netinfoform = f;
    // Without a directory of its own the form has to find the user through g_directory, which the
    // fixture points at directory_.
    f->directory = nullptr;
    // Every row uses uid 30 again, so the record with the previous row's profile is removed first.
    // On the first row there is nothing to remove.
    directory_.users.remove_user(30);
    tag_user_data* shown = add_user(30, u"Cy", u"cy");
    directory_.users.set_profile(30, r.macs, "10.0.0.8", 0, "203.0.113.9", 0);
    // Takes any question that show_user() sends; this test does not look at it.
    kvtest::PacketRecorder quiet;
    f->show_user(shown->uid);
    EXPECT_EQ(f->mem_netinfo->toPlainText().split(QLatin1Char('\n')), QStringList(want.begin(), want.end()));
    f->Close();
    settle();
  }
}

TEST_F(NetworkDialogs, DetailsAskOncePerShowWhileMissingAndRedrawOn2247) {
  add_user(21, u"Ann Lee", u"ann");
  add_user(22, u"Bo Chen", u"bo");
  // User 22 has details from the start and user 21 has none, which gives the two cases the packet
  // counts below tell apart.
  directory_.users.set_profile(22, "0A0B0C0D0E0F", "10.0.0.22", 1, "203.0.113.22", 2);
  kvtest::PacketRecorder rec;
  auto* f = create_form<Tfrm_netinfoform>();
  g_netinfoform = f;
  // Each packet becomes a string of its full length, so comparing two of them covers every byte,
  // zeros included.
  const auto sent = [&] {
    std::vector<std::string> out;
    for (const auto& p : rec.packets()) out.emplace_back(p.begin(), p.end());
    return out;
  };

  f->show_user(21);
  ASSERT_EQ(rec.count(), 1u);
  uint8_t want[kNetinfoQuerySize];
  // The question carries the asking user first, 7 from the fixture, and then the user asked about.
  write_netinfo_query(want, 7, 21);
  EXPECT_EQ(sent()[0], std::string(reinterpret_cast<const char*>(want), sizeof want));
  EXPECT_EQ(packet_command(sent()[0].data()), kCmdNetInfoQuery);
  EXPECT_EQ(f->Caption.get(), QStringLiteral("Network details of Ann Lee (ann)"));
  f->show_user(21);
  EXPECT_EQ(rec.count(), 2u);  // still missing: asked again
  f->show_user(22);
  EXPECT_EQ(rec.count(), 2u);  // known: nothing asked
  EXPECT_TRUE(f->mem_netinfo->toPlainText().contains(QStringLiteral("0A-0B-0C-0D-0E-0F")));

  // The answer for the shown user arrives: 2247 makes the dialog read the same record again.
  f->show_user(21);
  directory_.users.set_profile(21, "001122AABBCC", "10.0.0.21", 1, "203.0.113.21", 2);
  // Storing the profile does not redraw the dialog by itself; the memo changes only once the
  // message below is handled.
  EXPECT_FALSE(f->mem_netinfo->toPlainText().contains(QStringLiteral("10.0.0.21")));
  PostMessage(f->Handle(), KVM_NETINFO_REPLY, 0, 0);
  ASSERT_TRUE(kv_test::pump_until([&] { return f->mem_netinfo->toPlainText().contains(QStringLiteral("10.0.0.21")); }));
  EXPECT_TRUE(f->mem_netinfo->toPlainText().contains(QStringLiteral("00-11-22-AA-BB-CC")));
  // The count is 3 from the three times user 21 was shown without details. Handling the reply adds
  // none, so a redraw does not ask again.
  EXPECT_EQ(rec.count(), 3u);
  // A user the list drops while shown: the lines stay, empty, and nothing breaks.
  directory_.users.remove_user(21);
  // Perform() runs the handler before it returns, so the memo can be read at once without pumping.
  f->Perform(KVM_NETINFO_REPLY, 0, 0);
  const QStringList lines = f->mem_netinfo->toPlainText().split(QLatin1Char('\n'));
  // Stops the test before the lines are indexed. The captions at 1 and 3 must then stand alone,
  // with no address left from the dropped user.
  ASSERT_GE(lines.size(), 8);
  EXPECT_EQ(lines[1], text_of("netinfoform_lanip")) << f->mem_netinfo->toPlainText().toStdString();
  EXPECT_EQ(lines[3], text_of("netinfoform_getwayip"));
}

TEST_F(NetworkDialogs, CopyFillsTheClipboardAndSaysSo) {
  add_user(22, u"Bo Chen", u"bo");
  directory_.users.set_profile(22, "0A0B0C0D0E0F", "10.0.0.22", 1, "203.0.113.22", 2);
  Tfrm_netinfoform* f = show_netinfo_form(22);
  // Asking for the same user again returns the open window, so there is one details dialog at a
  // time.
  EXPECT_EQ(show_netinfo_form(22), f);
  f->but_copycp->click();
  EXPECT_EQ(clipboard_.text_value, f->mem_netinfo->toPlainText());
  EXPECT_TRUE(clipboard_.text_value.contains(QStringLiteral("10.0.0.22")));
  ASSERT_EQ(dialogs_.boxes.size(), 1u);
  EXPECT_EQ(dialogs_.boxes[0].text, text_of("netinfoform_cpcliped"));
  f->but_ok->click();
  EXPECT_EQ(g_netinfoform, nullptr);
}

// ---- run information ----------------------------------------------------------------------------

TEST_F(NetworkDialogs, RunInformationLines) {
  // The arguments are departments, colleagues, online, clubs and the address, in the order of the
  // lines.
  const std::array<QString, 5> lines = Tfrm_runinfoform::info_lines(3, 12, 2, 4, u"10.1.2.3");
  EXPECT_EQ(lines[0], QStringLiteral("Departments: 3"));
  EXPECT_EQ(lines[1], QStringLiteral("Colleagues: 12"));
  EXPECT_EQ(lines[2], QStringLiteral("Online: 2"));
  EXPECT_EQ(lines[3], QStringLiteral("Clubs: 4"));
  EXPECT_EQ(lines[4], QStringLiteral("This computer: 10.1.2.3"));
  // A text that asks for more than its one value, or for a conversion it cannot have, shows the
  // rest as written; a missing text gives an empty line.
  look_.lang.clear();
  // Only the first conversion is filled: %s takes the 12, and "%n%d%d" stays as plain text because
  // there is no second value to give it.
  look_.lang.on_ini_value(u"runinfoform", u"lbl_info2", u"%s%n%d%d");
  // After the clear only the second and fifth texts exist, so the clubs line, index 3, comes out
  // empty. The fifth is given an empty address and keeps its caption.
  look_.lang.on_ini_value(u"runinfoform", u"lbl_info5", u"This computer: %s");
  const std::array<QString, 5> odd = Tfrm_runinfoform::info_lines(3, 12, 2, 4, u"");
  EXPECT_EQ(odd[1], QStringLiteral("12%n%d%d"));
  EXPECT_EQ(odd[3], QString());
  EXPECT_EQ(odd[4], QStringLiteral("This computer: "));
}

TEST_F(NetworkDialogs, RunInformationRefreshEmptiesThenRefillsFromItsTimer) {
  add_user(21, u"Ann Lee", u"ann");
  Tfrm_runinfoform* f = show_runinfo_form();
  // The form already exists when its address source is replaced, so show_info() is called to fill
  // the lines again with the fixed address.
  f->local_address = [] { return std::string("10.1.2.3"); };
  f->show_info();
  EXPECT_EQ(show_runinfo_form(), f);
  // The expected number comes from the directory's own count, so the test does not repeat the rule
  // for which users are visible.
  const QString users = QString::number(directory_.users.count_visible_users());
  EXPECT_EQ(f->lbl_info5->Caption.get(), QStringLiteral("This computer: 10.1.2.3"));
  EXPECT_EQ(f->lbl_info2->Caption.get(), QStringLiteral("Colleagues: ") + users);
  EXPECT_EQ(f->lbl_info3->Hint.get(), text_of("runinfoform_lbl_info3_hint"));
  f->but_refresh->click();
  // The click empties the five lines at once and leaves the refilling to the timer. No events are
  // pumped before these checks, so the empty state can be seen.
  for (TLabel* l : f->lbl_info) EXPECT_TRUE(l->Caption.get().isEmpty());
  EXPECT_TRUE(f->tmr_refresh->running());
  ASSERT_TRUE(kv_test::pump_until([&] { return !f->lbl_info5->Caption.get().isEmpty(); }));
  EXPECT_EQ(f->lbl_info5->Caption.get(), QStringLiteral("This computer: 10.1.2.3"));
  // The timer must stop after refilling; left running, it would keep repeating the refresh.
  EXPECT_FALSE(f->tmr_refresh->running());
  f->but_close->click();
  EXPECT_EQ(g_runinfoform, nullptr);
}

}  // namespace
}  // namespace kv
