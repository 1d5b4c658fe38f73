// The account dialogs of the real client program against the whole system of scripts/stack: a
// sign-up creates an account in a department open for registration (the list from the login
// server, the switch on in the stack's own database and settings) and a headless sign-in with it
// and its non-ASCII password succeeds; a signed-in user changes the password (a wrong current one
// is refused, the right one takes, then only the new one signs in) and creates a contact group
// that comes back into the group list and the kernel's table.
//
// The client runs offscreen under the test control, with its own per-user folders. One thread (the
// test's); the stack's watchdog stops the servers however the test ends.
#include <gtest/gtest.h>
#include <mysql.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <string>

#include "client/platform/test_control_client.h"
#include "framework/account_packets.h"
#include "platform/profile.h"
#include "testkit/eventually.h"
#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace kv {
namespace {

const QString kSignUp = QStringLiteral("Tfrm_registryform");
const QString kPassword = QStringLiteral("Tfrm_changepasswordform");
const QString kGroup = QStringLiteral("Tform_groupedit");

// The stack's own database, as its settings name it.
class StackDatabase {
 public:
  explicit StackDatabase(const kvstack::Stack& stack) {
    const std::string ini = stack.folder() + "/config/svrconfig.ini";
    prefix_ = profile_get_string(ini, "db", "prefix", "");
    handle_ = mysql_init(nullptr);
    const std::string host = profile_get_string(ini, "db", "host", "127.0.0.1");
    const std::string user = profile_get_string(ini, "db", "user", "");
    const std::string pswd = profile_get_string(ini, "db", "pswd", "");
    const std::string name = profile_get_string(ini, "db", "db", "");
    const auto port = static_cast<unsigned>(profile_get_int(ini, "db", "port", 0));
    ok_ = mysql_real_connect(handle_, host.c_str(), user.c_str(), pswd.c_str(), name.c_str(), port, nullptr, 0) !=
              nullptr &&
          mysql_set_character_set(handle_, "utf8") == 0;
  }
  ~StackDatabase() { mysql_close(handle_); }
  bool ok() const { return ok_; }
  std::string table(const char* name) const { return "`" + prefix_ + name + "`"; }
  bool exec(const std::string& sql) {
    const bool done = mysql_query(handle_, sql.c_str()) == 0;
    EXPECT_TRUE(done) << sql << ": " << mysql_error(handle_);
    return done;
  }
  // The first column of the first row, "" without one.
  std::string value(const std::string& sql) {
    if (!exec(sql)) return {};
    MYSQL_RES* res = mysql_store_result(handle_);
    if (res == nullptr) return {};
    MYSQL_ROW row = mysql_fetch_row(res);
    std::string v = row != nullptr && row[0] != nullptr ? row[0] : "";
    mysql_free_result(res);
    return v;
  }

 private:
  MYSQL* handle_ = nullptr;
  std::string prefix_;
  bool ok_ = false;
};

// A headless sign-in through the login server: true when it accepts the account and password.
bool login_accepts(const kvstack::Stack& stack, const std::string& account, const std::string& password) {
  kvtest::Client gate(stack.port("port_run"));
  if (!gate.connected()) return false;
  if (!gate.send_packet(kCmdLogin, kvstack::login_body(account, kvstack::digest_of(password), "127.0.0.1", 5555)))
    return false;
  const kvstack::LoginResult r = kvstack::read_login_reply(kvstack::packet_of(gate, kCmdLogin, 10000));
  return r.complete && r.result == 0;
}

// One client program with its per-user folder preset to reach the login server of the stack.
class Client {
 public:
  Client(const QString& folder, int login_port) : client_(installed_client(), folder) {
    const QString users = client_.data_home() + QStringLiteral("/Korvu/users");
    QDir().mkpath(users);
    QFile settings(users + QStringLiteral("/setting.ini"));
    if (settings.open(QIODevice::WriteOnly)) {
      settings.write(QStringLiteral("[baseconfig]\r\nlanguagedir=1033\r\nskindir=default\r\n[server_addr_info]"
                                    "\r\nserveraddr=127.0.0.1\r\nserverport=%1\r\n")
                         .arg(login_port)
                         .toUtf8());
      settings.close();
    }
  }
  ControlledClient* operator->() { return &client_; }
  TestControlClient& control() { return client_.control(); }

  int phase() { return client_.fact(kMain, QStringLiteral("phase")).toInt(); }
  QJsonObject of(const QString& window, const char* name) { return control().control(window, QString::fromUtf8(name)); }
  QString text(const QString& window, const char* name) {
    return of(window, name).value(QStringLiteral("text")).toString();
  }
  bool visible(const QString& window, const char* name) {
    return of(window, name).value(QStringLiteral("visible")).toBool();
  }
  int windows_of(const QString& cls) {
    int n = 0;
    for (const QJsonValue& w : control().windows())
      if (w.toObject().value(QStringLiteral("class")).toString() == cls &&
          w.toObject().value(QStringLiteral("visible")).toBool())
        ++n;
    return n;
  }
  // The text of the message box shown now ("" without one).
  QString box_text() {
    for (const QJsonValue& w : control().windows()) {
      const QJsonObject o = w.toObject();
      if (o.value(QStringLiteral("kind")).toString() == QStringLiteral("message_box") &&
          o.value(QStringLiteral("visible")).toBool())
        return o.value(QStringLiteral("text")).toString();
    }
    return {};
  }
  // Waits for the box with that text and answers it with OK.
  bool answer_box(const QString& wanted) {
    if (!client_.wait_until([&] { return box_text() == wanted; })) {
      ADD_FAILURE() << "box shown: " << box_text().toStdString() << " wanted: " << wanted.toStdString();
      return false;
    }
    return control().click(QStringLiteral("QMessageBox"), QStringLiteral("OK")) &&
           client_.wait_until([&] { return box_text().isEmpty(); });
  }
  int length_of(const QString& window, const char* name) {
    const QJsonObject c = of(window, name);
    return c.contains(QStringLiteral("length")) ? c.value(QStringLiteral("length")).toInt()
                                                : static_cast<int>(c.value(QStringLiteral("text")).toString().size());
  }
  // Empties a box, then types into it; waits until it holds that many characters.
  bool retype(const QString& window, const char* name, const QString& text) {
    const QString box = QString::fromUtf8(name);
    const int n = length_of(window, name);
    if (n > 0 && !control().key(window, box, QStringLiteral("End"))) return false;
    for (int i = 0; i < n; ++i)
      if (!control().key(window, box, QStringLiteral("Backspace"))) return false;
    if (!client_.wait_until([&] { return length_of(window, name) == 0; })) return false;
    if (!text.isEmpty() && !control().type(window, box, text)) return false;
    return client_.wait_until([&] { return length_of(window, name) == text.size(); });
  }
  bool sign_in(const QString& account, const QString& password) {
    if (!client_.wait_until([&] { return phase() == 1; }, 60000)) return false;
    if (!retype(kMain, "rve_account", account) || !retype(kMain, "edt_password", password)) return false;
    if (!control().click(kMain, QStringLiteral("but_login"))) return false;
    const bool in = client_.wait_until([&] { return phase() == 5; }, 180000);
    if (!in)
      ADD_FAILURE() << "phase " << phase()
                    << ", remark: " << client_.fact(kMain, QStringLiteral("remark")).toString().toStdString();
    return in;
  }

 private:
  ControlledClient client_;
};

TEST(AccountRoad, SignUpCreatesAnAccountThatSignsInWithItsNonAsciiPassword) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  StackDatabase db(stack);
  ASSERT_TRUE(db.ok());
  // Sales (4) takes any account, Support (5) accounts with the prefix "abc"; nothing else is open.
  ASSERT_TRUE(db.exec("update " + db.table("imdept") + " set regswitch=0"));
  ASSERT_TRUE(db.exec("update " + db.table("imdept") + " set regswitch=1,regtype=0 where did=4"));
  ASSERT_TRUE(db.exec("update " + db.table("imdept") + " set regswitch=1,regtype=1,regprefix='abc' where did=5"));
  // Self-registration switched on: the settings, then the reload through the kernel.
  const std::string ini = stack.folder() + "/config/svrconfig.ini";
  ASSERT_TRUE(profile_write_int(ini, "regid", "switch", 1));
  kvtest::Client monitor(stack.port("kernelport_run"));
  ASSERT_TRUE(monitor.connected());
  ASSERT_TRUE(monitor.send_packet(kCmdMonitorAttach));
  ASSERT_FALSE(kvstack::packet_of(monitor, kCmdMonitorAttach, 10000).empty());
  const kvstack::Bytes reload = kvstack::reload_body(4);
  ASSERT_TRUE(monitor.send_packet(kCmdReload, reload));
  ASSERT_TRUE(kvtest::eventually(
      [&] {
        kvtest::Client gate(stack.port("port_run"));
        kvstack::Bytes ask(8, 0);
        if (!gate.connected() || !gate.send_packet(kCmdRegisterInfo, ask)) return false;
        const kvstack::Bytes p = kvstack::packet_of(gate, kCmdRegisterInfoReply, 5000);
        kv::tag_register_info_fields info;
        return kv::read_register_info(p.data(), p.size(), info) && info.open;
      },
      30000))
      << "the login server did not switch self-registration on";

  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  Client client(folder.path(), stack.port("port_run"));
  ASSERT_TRUE(client->start()) << client->errors().toStdString();
  ASSERT_TRUE(client->wait_until([&] { return client.phase() == 1; }, 60000));
  ASSERT_TRUE(client.control().click(kMain, QStringLiteral("spb_regid")));
  ASSERT_TRUE(client->wait_until([&] { return client.visible(kSignUp, "edt_account"); }, 60000))
      << client.text(kSignUp, "lbl_waitconnecting1").toStdString();
  // A second click brings the same dialog forward.
  ASSERT_TRUE(client.control().click(kMain, QStringLiteral("spb_regid")));
  EXPECT_EQ(client.windows_of(kSignUp), 1);

  // Next without a department asks for one.
  ASSERT_TRUE(client.control().click(kSignUp, QStringLiteral("but_next")));
  ASSERT_TRUE(client.answer_box(language_text("registryform", "dept_isnull")));
  // Sales chosen from the dropped tree with the keys.
  ASSERT_TRUE(client->wait_until([&] { return client.visible(kSignUp, "tvw_deptlist"); }));
  const QJsonArray rows = client.control().rows(kSignUp, QStringLiteral("tvw_deptlist"));
  int sales = -1;
  for (int i = 0; i < rows.size(); ++i)
    if (rows[i].toObject().value(QStringLiteral("text")).toString() == QStringLiteral("Sales")) sales = i;
  ASSERT_GE(sales, 0);
  // The dropped tree takes the focus; whether that makes its first row the current one depends on
  // whether the dialog's window is active at that moment. Home puts the first row current either
  // way, then Down to the row.
  ASSERT_TRUE(client.control().key(kSignUp, QStringLiteral("tvw_deptlist"), QStringLiteral("Home")));
  for (int i = 0; i < sales; ++i)
    ASSERT_TRUE(client.control().key(kSignUp, QStringLiteral("tvw_deptlist"), QStringLiteral("Down")));
  ASSERT_TRUE(client.control().key(kSignUp, QStringLiteral("tvw_deptlist"), QStringLiteral("Return")));
  ASSERT_TRUE(client->wait_until([&] {
    return client.text(kSignUp, "edit_deptname").endsWith(QStringLiteral("Sales"));
  })) << client.text(kSignUp, "edit_deptname").toStdString();

  const QString account = QStringLiteral("road.zoë");
  const QString password = QStringLiteral("pässwort-7");
  ASSERT_TRUE(client.retype(kSignUp, "edt_account", account));
  ASSERT_TRUE(client.retype(kSignUp, "edt_name", QStringLiteral("Zoë Road")));
  ASSERT_TRUE(client.control().key(kSignUp, QStringLiteral("cbb_sex"), QStringLiteral("Down")));
  // A password of three is refused before anything is sent.
  ASSERT_TRUE(client.retype(kSignUp, "edt_pswd1", QStringLiteral("abc")));
  ASSERT_TRUE(client.retype(kSignUp, "edt_pswd2", QStringLiteral("abc")));
  ASSERT_TRUE(client.control().click(kSignUp, QStringLiteral("but_next")));
  ASSERT_TRUE(client.answer_box(language_text("registryform", "pswd_isnull")));
  ASSERT_TRUE(client.retype(kSignUp, "edt_pswd1", password));
  ASSERT_TRUE(client.retype(kSignUp, "edt_pswd2", password));
  ASSERT_TRUE(client.control().click(kSignUp, QStringLiteral("but_next")));
  ASSERT_TRUE(client->wait_until([&] { return client.text(kSignUp, "lbl_waitconnecting2").contains(account); }, 30000))
      << client.text(kSignUp, "lbl_waitconnecting1").toStdString();
  EXPECT_FALSE(client.text(kSignUp, "lbl_waitconnecting2").contains(password));
  client.control().shot(kSignUp, QStringLiteral("road-signup-done.png"));

  // The account exists and signs in with its password; a second registration of it is refused.
  EXPECT_EQ(db.value("select count(*) from " + db.table("imuser") + " where account='road.zo\xC3\xAB'"), "1");
  EXPECT_TRUE(login_accepts(stack, account.toStdString(), password.toStdString()));
  EXPECT_FALSE(login_accepts(stack, account.toStdString(), "pässwort-8"));
  ASSERT_TRUE(client.control().click(kSignUp, QStringLiteral("but_next")));
  ASSERT_TRUE(client->wait_until([&] { return client.windows_of(kSignUp) == 0; }));
  client->stop();
}

TEST(AccountRoad, PasswordChangeAndANewGroupAgainstTheKernel) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_GE(stack.accounts().size(), 1u);
  StackDatabase db(stack);
  ASSERT_TRUE(db.ok());
  const std::string account = stack.accounts()[0].first;
  const std::string old_password = stack.accounts()[0].second;
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  Client client(folder.path(), stack.port("port_run"));
  ASSERT_TRUE(client->start()) << client->errors().toStdString();
  ASSERT_TRUE(client.sign_in(QString::fromStdString(account), QString::fromStdString(old_password)));

  // Two menu clicks give one dialog.
  ASSERT_TRUE(client.control().click(kMain, QStringLiteral("mmu_password")));
  ASSERT_TRUE(client.control().click(kMain, QStringLiteral("mmu_password")));
  ASSERT_TRUE(client->wait_until([&] { return client.windows_of(kPassword) == 1; }));
  const QString fresh = QStringLiteral("neü-Paß-7");
  ASSERT_TRUE(client.retype(kPassword, "edt_oldpswd", QStringLiteral("not-the-one")));
  ASSERT_TRUE(client.retype(kPassword, "edt_newpswd", fresh));
  ASSERT_TRUE(client.retype(kPassword, "edt_newpswd1", fresh));
  ASSERT_TRUE(client.control().click(kPassword, QStringLiteral("but_ok")));
  ASSERT_TRUE(client.answer_box(language_text("message", "pswd_msg6")));
  ASSERT_TRUE(client->wait_until(
      [&] { return client.of(kPassword, "edt_oldpswd").value(QStringLiteral("enabled")).toBool(); }));
  ASSERT_TRUE(client.retype(kPassword, "edt_oldpswd", QString::fromStdString(old_password)));
  ASSERT_TRUE(client.control().click(kPassword, QStringLiteral("but_ok")));
  ASSERT_TRUE(client.answer_box(language_text("message", "pswd_msg4")));
  ASSERT_TRUE(client->wait_until([&] { return client.windows_of(kPassword) == 0; }));
  EXPECT_TRUE(login_accepts(stack, account, fresh.toStdString()));
  EXPECT_FALSE(login_accepts(stack, account, old_password));

  // A new group comes back into the group list and the kernel's table.
  ASSERT_TRUE(client.control().click(kMain, QStringLiteral("mmu_creategroup")));
  ASSERT_TRUE(client->wait_until([&] { return client.windows_of(kGroup) == 1; }));
  ASSERT_TRUE(client.retype(kGroup, "edt_name", QStringLiteral("Straßenbahn")));
  ASSERT_TRUE(client.control().click(kGroup, QStringLiteral("but_ok")));
  ASSERT_TRUE(client->wait_until([&] { return client.windows_of(kGroup) == 0; }, 30000))
      << client.box_text().toStdString();
  EXPECT_EQ(db.value("select count(*) from " + db.table("imgroup") +
                     " where gname='Stra\xC3\x9F"
                     "enbahn'"),
            "1");
  ASSERT_TRUE(client->wait_until(
      [&] {
        for (const QJsonValue& r : client.control().rows(kMain, QStringLiteral("tvw_commonlist")))
          if (r.toObject().value(QStringLiteral("text")).toString().startsWith(QStringLiteral("Straßenbahn")))
            return true;
        return false;
      },
      30000));
  // The same name again is refused before anything is sent.
  ASSERT_TRUE(client.control().click(kMain, QStringLiteral("mmu_creategroup")));
  ASSERT_TRUE(client->wait_until([&] { return client.windows_of(kGroup) == 1; }));
  ASSERT_TRUE(client.retype(kGroup, "edt_name", QStringLiteral("Straßenbahn")));
  ASSERT_TRUE(client.control().click(kGroup, QStringLiteral("but_ok")));
  ASSERT_TRUE(client.answer_box(language_text("form", "groupedit_msgbox8")));
  client->stop();
}

}  // namespace
}  // namespace kv
