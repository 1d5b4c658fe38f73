// The real client program signing in and out against the whole system of scripts/stack: a typed
// demo account goes through the sign-in views to the contact view, a wrong or empty password ends
// in the failure view (by the button or by Enter in either box), the contact list follows the
// maximised and restored window, Enter signs in again, sign-out keeps the window's size, a lost
// kernel host takes the client out of the contact view and the re-sign-in brings it back once the
// guard restarted the host, a remembered account with automatic sign-in signs in alone at start,
// and a second start for the same user brings the running program's window to the front and ends.
// A stop from outside while signed in ends the program as Exit does: the kernel sees the user go
// and the settings and the local store are written and closed.
// The contact tree lists the demo directory with its counts and follows a colleague's sign-in and
// sign-out, and a monitor connection's directory changes (a department and a user added, a user
// moved and deleted, the own account deleted) change its rows in place.
//
// The client runs offscreen under the test control, with its own per-user folders; the test reads
// its state and pictures through the control. One thread (the test's); the stack's watchdog stops
// the servers however the test ends.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <signal.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/profile.h"
#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace kv {
namespace {

TEST(SignInRoad, TypedAccountWrongAndEmptyPasswordSignOutLostKernelAndAutomaticSignIn) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_GE(stack.accounts().size(), 2u);
  const int login_port = stack.port("port_run");
  ASSERT_GT(login_port, 0);
  const QString account = QString::fromStdString(stack.accounts()[0].first);
  const QString password = QString::fromStdString(stack.accounts()[0].second);

  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  Client client(folder.path(), login_port);
  ASSERT_TRUE(client->start()) << client->errors().toStdString();
  ASSERT_TRUE(client.wait_phase(1));
  // Phase 1 shows the language file's own texts.
  EXPECT_EQ(client.box("but_login"), language_text("logonform", "logon_but"));
  client.shot(QStringLiteral("road-phase1.png"));

  // Each failure is asked for by the button, or by Enter in one of the boxes.
  const struct {
    const char* what;
    QString password;
    const char* remark_key;
    const char* enter_in;  // the box Enter is pressed in; null: the button is clicked
  } failures[] = {
      {"a wrong password, the button", password + QStringLiteral("x"), "error_idpswd", nullptr},
      {"an empty password, the button", QString(), "error_idpswdnull", nullptr},
      {"a wrong password, Enter in the password box", password + QStringLiteral("x"), "error_idpswd", "edt_password"},
      {"an empty password, Enter in the account box", QString(), "error_idpswdnull", "rve_account"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    ASSERT_TRUE(client.type_credentials(account, f.password));
    if (f.enter_in != nullptr)
      ASSERT_TRUE(client->control().key(kMain, QString::fromUtf8(f.enter_in), QStringLiteral("Return")));
    else
      ASSERT_TRUE(client->control().click(kMain, QStringLiteral("but_login")));
    ASSERT_TRUE(client.wait_phase(3));
    EXPECT_EQ(client->fact(kMain, QStringLiteral("remark")).toString(), language_text("message", f.remark_key));
    EXPECT_TRUE(client.visible("pbx_loginremark"));
    EXPECT_FALSE(client.visible("rve_account"));
    client.shot(QStringLiteral("road-phase3-%1.png").arg(f.password.isEmpty() ? QStringLiteral("empty") : QStringLiteral("wrong")));
    // The back button leads to phase 1 again.
    ASSERT_TRUE(client->control().click(kMain, QStringLiteral("but_login")));
    ASSERT_TRUE(client.wait_phase(1));
  }

  // The typed account signs in: phases 1, 2 and 5, and the kernel takes the status with the
  // sign-in flag (the own status is online once the server answered).
  ASSERT_TRUE(client.type_credentials(account, password));
  ASSERT_TRUE(client->control().click(kMain, QStringLiteral("gui_checkbox_pswd")));
  ASSERT_TRUE(client->control().click(kMain, QStringLiteral("gui_checkbox_auto")));
  ASSERT_TRUE(client->wait_until([&] { return client.checked("gui_checkbox_pswd") && client.checked("gui_checkbox_auto"); }));
  ASSERT_TRUE(client->control().click(kMain, QStringLiteral("but_login")));
  ASSERT_TRUE(client.wait_phase(5)) << "remark: " << client->fact(kMain, QStringLiteral("remark")).toString().toStdString();
  EXPECT_TRUE(client.trail().endsWith(QStringLiteral("1,2,5"))) << client.trail().toStdString();
  EXPECT_TRUE(client.visible("pnl_immain"));
  EXPECT_FALSE(client.visible("but_login"));
  EXPECT_EQ(client->fact(kMain, QStringLiteral("status")).toInt(), 0);
  EXPECT_EQ(client->fact(kMain, QStringLiteral("last_status_sign_in")).toInt(), 1);
  EXPECT_TRUE(client->fact(kMain, QStringLiteral("was_online")).toBool());
  client.shot(QStringLiteral("road-phase5.png"));

  // The contact view follows the window's size: maximised by its caption button, the contact list
  // fills the wider window; restored, the list is as wide as before.
  const auto main_width = [&] {
    for (const QJsonValue& v : client->control().windows())
      if (v.toObject().value(QStringLiteral("class")).toString() == kMain)
        return v.toObject().value(QStringLiteral("w")).toInt();
    return 0;
  };
  const auto list_width = [&] {
    return client->control().control(kMain, QStringLiteral("tvw_mainlist")).value(QStringLiteral("w")).toInt();
  };
  const int narrow_window = main_width(), narrow_list = list_width();
  ASSERT_GT(narrow_list, 0);
  ASSERT_TRUE(client->control().click(kMain, QStringLiteral("pbx_max")));
  ASSERT_TRUE(client->wait_until([&] { return main_width() > narrow_window + 100; })) << main_width();
  EXPECT_TRUE(client->wait_until([&] { return list_width() >= narrow_list + (main_width() - narrow_window) - 2; }))
      << "list " << list_width() << " in a window of " << main_width();
  client.shot(QStringLiteral("road-phase5-maximised.png"));
  ASSERT_TRUE(client->control().click(kMain, QStringLiteral("pbx_max")));
  ASSERT_TRUE(client->wait_until([&] { return main_width() == narrow_window; })) << main_width();
  EXPECT_TRUE(client->wait_until([&] { return list_width() == narrow_list; })) << list_width();

  // The remembered account: in the file without its digest.
  const std::string userlist = client->data_home().toStdString() + "/Korvu/users/userlist.ini";
  std::string text;
  ASSERT_TRUE(read_file(userlist, text));
  EXPECT_NE(text.find(account.toStdString() + "=" + account.toStdString()), std::string::npos) << text;
  EXPECT_EQ(text.find("tempiid"), std::string::npos) << text;

  // The clubs' tab chosen: it is the list shown and the tab drawn as chosen.
  const auto tab_and_list = [&] {
    return std::make_pair(client->fact(kMain, QStringLiteral("current_tab")).toInt(),
                          client->fact(kMain, QStringLiteral("left_list")).toInt());
  };
  ASSERT_TRUE(client->control().click(kMain, QStringLiteral("pbx_base_3")));
  ASSERT_TRUE(client->wait_until([&] { return tab_and_list() == std::make_pair(2, 2); }))
      << tab_and_list().first << "," << tab_and_list().second;

  // Sign-out keeps the window's size.
  const QImage before = client.shot(QStringLiteral("road-before-signout.png"));
  ASSERT_TRUE(client->control().click(kMain, QStringLiteral("mmu_logout")));
  ASSERT_TRUE(client.wait_phase(1));
  const QImage after = client.shot(QStringLiteral("road-after-signout.png"));
  EXPECT_EQ(after.size(), before.size());

  // Signed in again by Enter in the password box (the remembered password filled in), the kernel
  // host is killed: the client leaves the contact view, and the re-sign-in brings it back once the
  // guard has started the host again.
  ASSERT_TRUE(client->control().key(kMain, QStringLiteral("edt_password"), QStringLiteral("Return")));
  ASSERT_TRUE(client.wait_phase(5)) << client.trail().toStdString();
  // Signed in again the contact list shows, and its tab is the one drawn as chosen.
  EXPECT_TRUE(client->wait_until([&] { return tab_and_list() == std::make_pair(0, 0); }))
      << tab_and_list().first << "," << tab_and_list().second;
  const std::string kernel = stack.folder() + "/bin/korvuhost";
  std::vector<pid_t> hosts = kvstack::processes_of(kernel);
  ASSERT_EQ(hosts.size(), 1u);
  ASSERT_EQ(::kill(hosts[0], SIGKILL), 0);
  ASSERT_TRUE(client->wait_until([&] { return client->fact(kMain, QStringLiteral("status")).toInt() == 4; }, 60000));
  ASSERT_TRUE(client->wait_until(
      [&] { return client.phase() == 5 && client->fact(kMain, QStringLiteral("status")).toInt() == 0; }, 180000))
      << client.trail().toStdString();
  client->stop();

  // Started again, the remembered account with automatic sign-in signs in alone.
  Client again(folder.path(), login_port);
  ASSERT_TRUE(again->start()) << again->errors().toStdString();
  ASSERT_TRUE(again.wait_phase(5)) << again.trail().toStdString();
  EXPECT_EQ(again->fact(kMain, QStringLiteral("phase_trail")).toString(), QStringLiteral("1,2,5"));

  // Closed, the main window goes out of sight (into the tray; here, with no tray, minimised). A
  // second start for the same user brings it back to the front and ends without a window or a
  // session of its own.
  const auto main_in_front = [&] {
    for (const QJsonValue& v : again->control().windows()) {
      const QJsonObject o = v.toObject();
      if (o.value(QStringLiteral("class")).toString() == kMain)
        return o.value(QStringLiteral("visible")).toBool() && !o.value(QStringLiteral("minimized")).toBool();
    }
    return false;
  };
  ASSERT_TRUE(again->control().close(kMain));
  ASSERT_TRUE(again->wait_until([&] { return !main_in_front(); }));
  QTemporaryDir second_folder;
  ASSERT_TRUE(second_folder.isValid());
  ControlledClient second(installed_client(), second_folder.path());
  second.environment().insert(QStringLiteral("XDG_DATA_HOME"), again->data_home());
  second.environment().insert(QStringLiteral("XDG_RUNTIME_DIR"), again->runtime_dir());
  ASSERT_TRUE(second.start(60000, false));
  ASSERT_TRUE(second.wait_for_exit(60000)) << "the second start keeps running";
  EXPECT_TRUE(again->wait_until(main_in_front)) << windows_on_show(again);
  EXPECT_EQ(again.phase(), 5);
  EXPECT_TRUE(again->running());
}

// The contact tree after sign-in against the demo directory: every department row's total is the
// number of users listed under it (sub-departments included), the own user has a row, and a
// colleague's row follows the colleague's sign-in and sign-out.
// The rows as "level:name" lines with the departments' counts and the users' statuses left out
// (they change with every presence), and each department's expansion.
QStringList row_shape(const std::vector<TreeRow>& rows) {
  static const QRegularExpression tail(QStringLiteral("(\\(\\d+/\\d+\\)| \\[\\d\\])$"));
  QStringList out;
  for (const TreeRow& r : rows) {
    QString what = r.what;
    what.remove(tail);
    out << QStringLiteral("%1:%2%3").arg(r.level).arg(what, r.expanded ? QStringLiteral(" +") : QString());
  }
  return out;
}
// The names of the rows directly under a department row (by its name without counts).
QStringList children_of(const std::vector<TreeRow>& rows, const QString& dept) {
  const QStringList shape = row_shape(rows);
  QStringList out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].what.startsWith(dept + QStringLiteral("("))) continue;
    for (size_t j = i + 1; j < rows.size() && rows[j].level > rows[i].level; ++j)
      if (rows[j].level == rows[i].level + 1) out << shape[static_cast<int>(j)].section(QLatin1Char(':'), 1);
    break;
  }
  return out;
}
// The status picked before sign-in from the status button's menu: hidden, by an account stored
// without right 1 (hiding), signs in as away without a text and says why in a message box; the
// away status is the one the kernel was told with the sign-in, so a colleague sees it. The demo
// accounts hold every default right: the stack's database takes the right away first.
// The installation's logo: the first sign-in fetches it from the web service into the per-user
// folder, and from the next start on the sign-in view shows it (before any sign-in).
TEST(SignInRoad, TheServersLogoShowsFromTheNextStart) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  QImage logo(120, 40, QImage::Format_RGB32);
  logo.fill(QColor(28, 88, 160));
  for (int x = 0; x < 120; x += 8) logo.setPixelColor(x, 20, Qt::white);
  const QString served = QString::fromStdString(stack.folder() + "/webroot/img/logo.bmp");
  ASSERT_TRUE(QDir().mkpath(QFileInfo(served).path()));
  ASSERT_TRUE(logo.save(served, "BMP"));
  QFile served_file(served);
  ASSERT_TRUE(served_file.open(QIODevice::ReadOnly));
  const QByteArray bytes = served_file.readAll();

  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const int login_port = stack.port("port_run");
  {
    Client first(folder.path(), login_port);
    ASSERT_TRUE(first->start()) << first->errors().toStdString();
    ASSERT_TRUE(first.wait_phase(1));
    EXPECT_EQ(first->fact(kMain, QStringLiteral("logo")).toString(), QString()) << "no logo before the first sign-in";
    ASSERT_TRUE(sign_in(first, QString::fromStdString(stack.accounts()[0].first),
                        QString::fromStdString(stack.accounts()[0].second)))
        << first.trail().toStdString();
    const QString kept = first->data_home() + QStringLiteral("/Korvu/misc/default/logo.bmp");
    ASSERT_TRUE(first->wait_until([&] {
      QFile f(kept);
      return f.open(QIODevice::ReadOnly) && f.readAll() == bytes;
    })) << "the logo was not fetched into "
        << kept.toStdString();
    first->stop();
  }
  Client again(folder.path(), login_port);
  ASSERT_TRUE(again->start()) << again->errors().toStdString();
  ASSERT_TRUE(again.wait_phase(1));
  EXPECT_EQ(again->fact(kMain, QStringLiteral("logo")).toString(), QStringLiteral("120x40"));
  again->stop();
}

TEST(SignInRoad, HiddenChosenWithoutTheRightSignsInAsAwayWithTheNotice) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_GE(stack.accounts().size(), 2u);
  // Anna (uid 1) may not hide.
  ASSERT_TRUE(stack.sql("INSERT INTO im_impermission (uid, login_hide) VALUES (1, 0);"));
  std::string rights;
  ASSERT_TRUE(stack.sql("SELECT login_login, login_hide FROM im_impermission WHERE uid = 1;", &rights));
  ASSERT_EQ(rights, "1\t0\n");
  QTemporaryDir folder, colleague_folder;
  ASSERT_TRUE(folder.isValid() && colleague_folder.isValid());
  Client client(folder.path(), stack.port("port_run"));
  ASSERT_TRUE(client->start()) << client->errors().toStdString();
  ASSERT_TRUE(client.wait_phase(1));

  ASSERT_TRUE(client->control().click(kMain, QStringLiteral("mmu_hide1")));
  ASSERT_TRUE(client->wait_until([&] { return client->fact(kMain, QStringLiteral("signin_status")).toInt() == 3; }));
  ASSERT_EQ(stack.accounts()[0].first, "anna");
  ASSERT_TRUE(client.type_credentials(QString::fromStdString(stack.accounts()[0].first),
                                      QString::fromStdString(stack.accounts()[0].second)));
  ASSERT_TRUE(client->control().click(kMain, QStringLiteral("but_login")));
  ASSERT_TRUE(client.wait_phase(5, 180000))
      << "remark: " << client->fact(kMain, QStringLiteral("remark")).toString().toStdString() << "\n"
      << windows_on_show(client) << client->errors().toStdString();

  // The notice shows over the contact view, the user already away: the status went with the
  // sign-in flag before the box.
  const QString notice = language_text("purviewinfo", "pur_box1");
  ASSERT_FALSE(notice.isEmpty());
  QJsonObject box;
  ASSERT_TRUE(client->wait_until([&] { return message_box_shown(client, &box); }));
  EXPECT_EQ(box.value(QStringLiteral("text")).toString(), notice);
  EXPECT_EQ(box.value(QStringLiteral("title")).toString(), QStringLiteral("Korvu"));
  EXPECT_EQ(client->fact(kMain, QStringLiteral("status")).toInt(), 1);
  EXPECT_EQ(client->fact(kMain, QStringLiteral("last_status_sent")).toInt(), 1);
  EXPECT_EQ(client->fact(kMain, QStringLiteral("last_status_sign_in")).toInt(), 1);
  client.shot(QStringLiteral("road-hidden-refused.png"));

  // A colleague signing in now sees Anna away, as the kernel has it.
  Client colleague(colleague_folder.path(), stack.port("port_run"));
  ASSERT_TRUE(colleague->start()) << colleague->errors().toStdString();
  ASSERT_TRUE(colleague.wait_phase(1));
  ASSERT_TRUE(colleague.type_credentials(QString::fromStdString(stack.accounts()[1].first),
                                         QString::fromStdString(stack.accounts()[1].second)));
  ASSERT_TRUE(colleague->control().click(kMain, QStringLiteral("but_login")));
  ASSERT_TRUE(colleague.wait_phase(5, 180000)) << windows_on_show(colleague);
  ASSERT_TRUE(colleague->wait_until([&] { return status_in_tree(colleague, QStringLiteral("Anna Berg")) == 1; }, 60000))
      << "Anna's row shows status " << status_in_tree(colleague, QStringLiteral("Anna Berg"));

  ASSERT_TRUE(client->control().click(QStringLiteral("QMessageBox"), QStringLiteral("OK")));
  ASSERT_TRUE(client->wait_until([&] { return !message_box_shown(client); }));
  EXPECT_EQ(client->fact(kMain, QStringLiteral("status")).toInt(), 1);
  colleague->stop();
  client->stop();
}

// Starts the client and signs it in with the stack's account number `n`.
::testing::AssertionResult started_and_signed_in(Client& c, const kvstack::Stack& stack, size_t n) {
  if (!c->start()) return ::testing::AssertionFailure() << "start: " << c->errors().toStdString();
  const auto& [account, password] = stack.accounts()[n];
  if (!sign_in(c, QString::fromStdString(account), QString::fromStdString(password)))
    return ::testing::AssertionFailure() << "sign-in of " << account << ": " << c.trail().toStdString();
  return ::testing::AssertionSuccess();
}

// The file named `name` somewhere under the client's per-user folders ("" without one).
QString user_file(Client& c, const QString& name) {
  QDirIterator it(c->data_home(), {name}, QDir::Files, QDirIterator::Subdirectories);
  return it.hasNext() ? it.next() : QString();
}

// A stop from outside (SIGTERM, as a desktop's logout or `scripts/run client stop` sends it) while
// signed in: the program signs out and quits by itself as Exit does. The kernel sees the user go (a
// colleague's row of him turns offline), the window's place and the session's counter are in the
// user's settings, the sign-in window's size in the shared ones, and the local store is closed (its
// write-ahead log folded in and gone, as only a closed store leaves it).
TEST(SignInRoad, ASigtermWhileSignedInSignsOutAndWritesWhatExitWrites) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_GE(stack.accounts().size(), 2u);
  const int login_port = stack.port("port_run");
  QTemporaryDir folder_a, folder_b;
  ASSERT_TRUE(folder_a.isValid() && folder_b.isValid());
  Client a(folder_a.path(), login_port), b(folder_b.path(), login_port);
  ASSERT_TRUE(started_and_signed_in(a, stack, 0));
  ASSERT_TRUE(started_and_signed_in(b, stack, 1));
  const QString colleague = b.box("lbl_nameinfo");
  ASSERT_FALSE(colleague.isEmpty());
  ASSERT_TRUE(a->wait_until([&] { return status_in_tree(a, colleague) == 0; }, 60000))
      << "the colleague's row is not online";
  const QString store = user_file(b, QStringLiteral("msg.db"));
  ASSERT_FALSE(store.isEmpty()) << "the signed-in client has no local store";
  const QString settings = b->data_home() + QStringLiteral("/Korvu/users/setting.ini");
  ASSERT_TRUE(QFile::exists(settings));

  ASSERT_EQ(::kill(static_cast<pid_t>(b->pid()), SIGTERM), 0);
  ASSERT_TRUE(b->wait_for_exit(60000)) << "the client keeps running after SIGTERM";
  int code = -1;
  EXPECT_TRUE(b->ended_by_itself(&code)) << b->errors().toStdString();
  EXPECT_EQ(code, 0);

  // The kernel saw him go.
  EXPECT_TRUE(a->wait_until([&] { return status_in_tree(a, colleague) == 4; }, 60000))
      << "the colleague's row stays at status " << status_in_tree(a, colleague);

  // What Exit writes.
  auto text_of_file = [](const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
  };
  const std::string shared = text_of_file(settings);
  EXPECT_NE(shared.find("[formsize]"), std::string::npos) << shared;
  const QString own_settings = user_file(b, QStringLiteral("uconfig.ini"));
  ASSERT_FALSE(own_settings.isEmpty()) << "the user has no settings file";
  const std::string own = text_of_file(own_settings);
  EXPECT_NE(own.find("left_pos="), std::string::npos) << own;
  EXPECT_NE(own.find("swpnode="), std::string::npos) << own;
  const QFileInfo log(store + QStringLiteral("-wal"));
  EXPECT_TRUE(!log.exists() || log.size() == 0) << "the local store was left open: " << log.size() << " bytes of log";
  EXPECT_TRUE(QFile::exists(store));
  a->stop();
}

TEST(ContactsRoad, TheTreeCountsTheDirectoryAndAColleaguesRowFollowsTheirSignIn) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_GE(stack.accounts().size(), 2u);
  const int login_port = stack.port("port_run");
  QTemporaryDir folder_a, folder_b;
  ASSERT_TRUE(folder_a.isValid() && folder_b.isValid());
  Client a(folder_a.path(), login_port), b(folder_b.path(), login_port);
  ASSERT_TRUE(started_and_signed_in(a, stack, 0));
  const QString own = a.box("lbl_nameinfo");
  ASSERT_FALSE(own.isEmpty());
  ASSERT_TRUE(a->wait_until([&] { return status_in_tree(a, own) >= 0; }, 60000)) << "the own user has no row";

  const QRegularExpression dept(QStringLiteral("^(.*)\\((\\d+)/(\\d+)\\)$"));
  const std::vector<TreeRow> rows = tree_rows(a);
  int departments = 0, users = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const QRegularExpressionMatch m = dept.match(rows[i].what);
    if (!m.hasMatch()) {
      if (!rows[i].what.isEmpty()) ++users;
      continue;
    }
    ++departments;
    int below = 0;
    for (size_t j = i + 1; j < rows.size() && rows[j].level > rows[i].level; ++j)
      if (!rows[j].what.isEmpty() && !dept.match(rows[j].what).hasMatch()) ++below;
    EXPECT_EQ(m.captured(3).toInt(), below) << rows[i].what.toStdString();
    EXPECT_LE(m.captured(2).toInt(), m.captured(3).toInt()) << rows[i].what.toStdString();
  }
  EXPECT_GE(departments, 5);
  EXPECT_GE(users, 20);
  a.shot(QStringLiteral("road-contacts.png"));

  // The colleague signs in and out: the row follows.
  ASSERT_TRUE(started_and_signed_in(b, stack, 1));
  const QString colleague = b.box("lbl_nameinfo");
  ASSERT_FALSE(colleague.isEmpty());
  ASSERT_TRUE(a->wait_until([&] { return status_in_tree(a, colleague) == 0; }, 60000)) << "the colleague's row is not online";

  // A monitor connection on loopback announces directory changes; each changes the rows in place:
  // the rows' shape is the one before with only the change in it (expansions kept).
  kvtest::Client monitor(stack.port("kernelport_run"));
  ASSERT_TRUE(monitor.connected());
  ASSERT_TRUE(monitor.send_packet(kv::kCmdMonitorAttach));
  ASSERT_FALSE(kvstack::packet_of(monitor, kv::kCmdMonitorAttach, 10000).empty()) << "the kernel took no monitor";
  auto shape_becomes = [&](const QStringList& wanted) {
    return a->wait_until([&] { return row_shape(tree_rows(a)) == wanted; }, 30000);
  };
  auto without = [](QStringList rows, const QString& row) {
    rows.removeOne(row);
    return rows;
  };
  // The demo directory: Anna Berg (1) and Ben Carter (2) in Management (1); Sales is 4, Support 5.
  ASSERT_EQ(own, QStringLiteral("Anna Berg"));
  ASSERT_EQ(colleague, QStringLiteral("Ben Carter"));
  const std::vector<TreeRow> at_start = tree_rows(a);
  QStringList shape = row_shape(at_start);
  const int sales = static_cast<int>(shape.indexOf(QRegularExpression(QStringLiteral("^\\d+:Sales( \\+)?$"))));
  ASSERT_GE(sales, 0) << shape.join(QLatin1Char('\n')).toStdString();
  const int sales_level = at_start[static_cast<size_t>(sales)].level;
  {
    SCOPED_TRACE("a department added under Sales: its row comes after Sales' users and departments");
    ASSERT_TRUE(monitor.send_packet(kv::kCmdDeptChange, kvstack::dept_change_body(0, 6, 4, 2, "Field Sales", 9)));
    int after = sales + 1;
    while (after < static_cast<int>(at_start.size()) && at_start[static_cast<size_t>(after)].level > sales_level) ++after;
    QStringList wanted = shape;
    wanted.insert(after, QStringLiteral("%1:Field Sales").arg(sales_level + 1));
    ASSERT_TRUE(shape_becomes(wanted)) << row_shape(tree_rows(a)).join(QLatin1Char('\n')).toStdString();
    shape = wanted;
  }
  {
    SCOPED_TRACE("a user added to the new department");
    ASSERT_TRUE(monitor.send_packet(kv::kCmdUserAdded, kvstack::user_added_body(0, 50, 6, "Zoe Winter", "zoe")));
    QStringList wanted = shape;
    wanted.insert(static_cast<int>(wanted.indexOf(QStringLiteral("%1:Field Sales").arg(sales_level + 1))) + 1,
                  QStringLiteral("%1:Zoe Winter").arg(sales_level + 2));
    ASSERT_TRUE(shape_becomes(wanted)) << row_shape(tree_rows(a)).join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(a->wait_until([&] { return status_in_tree(a, QStringLiteral("Zoe Winter")) == 4; }));
    ASSERT_TRUE(a->wait_until([&] {
      for (const TreeRow& r : tree_rows(a))
        if (r.what == QStringLiteral("Field Sales(0/1)")) return true;
      return false;
    })) << "the new department does not count its user";
    shape = wanted;
  }
  {
    SCOPED_TRACE("the colleague moved from Management to Support comes first there");
    ASSERT_TRUE(monitor.send_packet(kv::kCmdReload, kvstack::user_moved_body(2, 1, 5)));
    ASSERT_TRUE(a->wait_until([&] {
      const std::vector<TreeRow> rows = tree_rows(a);
      const QStringList support = children_of(rows, QStringLiteral("Support"));
      return !support.isEmpty() && support.front() == colleague && !children_of(rows, QStringLiteral("Management")).contains(colleague);
    }, 30000)) << row_shape(tree_rows(a)).join(QLatin1Char('\n')).toStdString();
    // Nothing else changed: without the colleague's row the rows are the ones before.
    const QStringList now = row_shape(tree_rows(a));
    QStringList others;
    for (const QString& r : now)
      if (!r.endsWith(QLatin1Char(':') + colleague)) others << r;
    QStringList before;
    for (const QString& r : shape)
      if (!r.endsWith(QLatin1Char(':') + colleague)) before << r;
    EXPECT_EQ(others, before);
    shape = now;
  }
  ASSERT_TRUE(b->control().click(kMain, QStringLiteral("mmu_logout")));
  ASSERT_TRUE(b.wait_phase(1));
  ASSERT_TRUE(a->wait_until([&] { return status_in_tree(a, colleague) == 4; }, 60000)) << "the colleague's row stays online";
  {
    SCOPED_TRACE("the added user deleted: its row goes, the others stay");
    ASSERT_TRUE(monitor.send_packet(kv::kCmdUserAdded, kvstack::user_added_body(1, 50, 6, "", "")));
    ASSERT_TRUE(shape_becomes(without(row_shape(tree_rows(a)), QStringLiteral("%1:Zoe Winter").arg(sales_level + 2))))
        << row_shape(tree_rows(a)).join(QLatin1Char('\n')).toStdString();
  }
  {
    SCOPED_TRACE("the own account deleted: the client signs out and says why");
    ASSERT_TRUE(monitor.send_packet(kv::kCmdUserAdded, kvstack::user_added_body(1, 1, 1, "", "")));
    ASSERT_TRUE(a.wait_phase(1, 30000)) << a.trail().toStdString();
  }
  b->stop();
  a->stop();
}

}  // namespace
}  // namespace kv
