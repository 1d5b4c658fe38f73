// The sign-up dialog of the real client program against the whole system of scripts/stack, round
// by round with one client: the department tree as the login server's list gives it (a closed
// department cannot be chosen, "hide closed" lists an open child as a root); a department whose
// server picks the account number shows the number it picked; a department with the prefix "abc"
// makes "12" the account "abc12", and "abc12" typed in full is sent unchanged (the server then
// says the account exists); a login server that does not listen gives the connection error, its
// address link opens the network settings and, the port mended there, the retry registers; a
// downloaded list that cannot be read (a relay spoils it) makes the dialog ask the login server
// itself (1009/1010); with self-registration switched off the dialog says so.
//
// The client runs offscreen under the test control, with its own per-user folders. One thread (the
// test's); the stack's watchdog stops the servers however the test ends.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <string>

#include "testkit/loopback.h"
#include "tests/e2e/dialog_road.h"
#include "tests/e2e/packet_relay.h"
#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace kv {
namespace {

using namespace kv::dialog;

const QString kSignUp = QStringLiteral("Tfrm_registryform");
const QString kSettings = QStringLiteral("Tfrm_netsettingform");

// The level of the department tree's row of that name (-1 when it has none).
int level_of(Client& c, const QString& name) {
  for (const QJsonValue& r : c->control().rows(kSignUp, QStringLiteral("tvw_deptlist")))
    if (r.toObject().value(QStringLiteral("text")).toString() == name)
      return r.toObject().value(QStringLiteral("level")).toInt();
  return -1;
}

class SignUpRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    ASSERT_TRUE(stack_.up());
    // Sales takes any account, Support accounts with the prefix "abc", Platform (under the closed
    // Engineering) numbers from 7000 to 7002, of which 7000 is taken; nothing else is open.
    ASSERT_TRUE(
        stack_.sql("UPDATE im_imdept SET regswitch=0;"
                   "UPDATE im_imdept SET regswitch=1,regtype=0 WHERE did=4;"
                   "UPDATE im_imdept SET regswitch=1,regtype=1,regprefix='abc' WHERE did=5;"
                   "UPDATE im_imdept SET regswitch=1,regtype=2,regbegin=7000,regend=7002 WHERE did=3;"
                   "INSERT INTO im_imuser (uid,account,name,sex,password,salt,createtime) "
                   "VALUES (700,'7000','Taken Number',0,'-','-',NOW());"));
    ASSERT_TRUE(switch_registration(stack_, true)) << "the login server did not switch self-registration on";
    // The client reaches the login server through a relay that counts what it asks.
    relay_ = std::make_unique<kvstack::PacketRelay>(stack_.port("port_run"));
    ASSERT_TRUE(relay_->ok());
    ASSERT_TRUE(folder_.isValid());
    client_ = std::make_unique<Client>(folder_.path(), relay_->port());
    ASSERT_TRUE((*client_)->start()) << (*client_)->errors().toStdString();
    ASSERT_TRUE(client_->wait_phase(1));
  }

  Client& c() { return *client_; }
  // Opens the dialog and waits for its form page (the list loaded).
  bool open_form() {
    if (!c()->control().click(kMain, QStringLiteral("spb_regid"))) return false;
    const bool shown = c()->wait_until([&] { return visible(c(), kSignUp, "edt_account"); }, 60000);
    if (!shown) ADD_FAILURE() << text(c(), kSignUp, "lbl_waitconnecting1").toStdString();
    return shown;
  }
  // Drops the tree down and chooses the department's row with the keys.
  bool choose(const QString& name) {
    if (!c()->control().click(kSignUp, QStringLiteral("bbt_deptlist"))) return false;
    if (!c()->wait_until([&] { return visible(c(), kSignUp, "tvw_deptlist"); })) return false;
    const int row = row_of(c(), kSignUp, "tvw_deptlist", name);
    if (row < 0) return false;
    // The dropped tree is open all the way down: its rows show in the order the control lists
    // them. Home, Down to the row, Return.
    const QString tree = QStringLiteral("tvw_deptlist");
    if (!c()->control().key(kSignUp, tree, QStringLiteral("Home"))) return false;
    for (int i = 0; i < row; ++i)
      if (!c()->control().key(kSignUp, tree, QStringLiteral("Down"))) return false;
    return c()->control().key(kSignUp, tree, QStringLiteral("Return")) &&
           c()->wait_until([&] { return !visible(c(), kSignUp, "tvw_deptlist"); });
  }
  // The form filled (the account box only when given) and Next clicked.
  bool fill_and_send(const QString& account, const QString& name, const QString& password) {
    if (!account.isEmpty() && !retype(c(), kSignUp, "edt_account", account)) return false;
    if (!retype(c(), kSignUp, "edt_name", name)) return false;
    if (text(c(), kSignUp, "cbb_sex").isEmpty() &&
        !c()->control().key(kSignUp, QStringLiteral("cbb_sex"), QStringLiteral("Down")))
      return false;
    if (!c()->wait_until([&] { return !text(c(), kSignUp, "cbb_sex").isEmpty(); })) return false;
    if (!retype(c(), kSignUp, "edt_pswd1", password) || !retype(c(), kSignUp, "edt_pswd2", password)) return false;
    return c()->control().click(kSignUp, QStringLiteral("but_next"));
  }
  bool wait_line(const char* label, const QString& wanted, int timeout_ms = 60000) {
    const bool seen = c()->wait_until([&] { return text(c(), kSignUp, label) == wanted; }, timeout_ms);
    if (!seen)
      ADD_FAILURE() << label << ": " << text(c(), kSignUp, label).toStdString() << " wanted: " << wanted.toStdString();
    return seen;
  }
  bool close_dialog() {
    return c()->control().click(kSignUp, QStringLiteral("but_cancel")) &&
           c()->wait_until([&] { return windows_of(c(), kSignUp) == 0; });
  }
  QString registered(const QString& account, const QString& password) {
    QString line = language_text("registryform", "lbl_registryok2");
    const qsizetype first = line.indexOf(QStringLiteral("%s"));
    if (first >= 0) line.replace(first, 2, account);
    return line.replace(QStringLiteral("%s"), QString(password.size(), QLatin1Char('*')));
  }

  kvstack::Stack stack_;
  std::unique_ptr<kvstack::PacketRelay> relay_;
  QTemporaryDir folder_;
  std::unique_ptr<Client> client_;
};

TEST_F(SignUpRoad, TreeNumberedPrefixedExistingUnreachableAndClosed) {
  {
    SCOPED_TRACE("the tree: a closed department cannot be chosen, hiding the closed ones lifts Platform to a root");
    ASSERT_TRUE(open_form());
    // The list came as a download of the login server's lists, not by asking the server itself.
    EXPECT_GE(relay_->seen(kCmdTransferOpen), 1);
    EXPECT_EQ(relay_->seen(kCmdRegisterInfo), 0);
    EXPECT_EQ(level_of(c(), QStringLiteral("Engineering")), 0);
    EXPECT_EQ(level_of(c(), QStringLiteral("Platform")), 1);
    ASSERT_TRUE(c()->control().click(kSignUp, QStringLiteral("ckb_hidenopurdept")));
    ASSERT_TRUE(c()->wait_until([&] { return level_of(c(), QStringLiteral("Platform")) == 0; }));
    EXPECT_EQ(level_of(c(), QStringLiteral("Engineering")), -1);
    EXPECT_EQ(level_of(c(), QStringLiteral("Sales")), 0);
    ASSERT_TRUE(c()->control().click(kSignUp, QStringLiteral("ckb_hidenopurdept")));
    ASSERT_TRUE(c()->wait_until([&] { return level_of(c(), QStringLiteral("Platform")) == 1; }));
    ASSERT_TRUE(choose(QStringLiteral("Engineering")));
    ASSERT_TRUE(answer_box(
        c(),
        language_text("message", "nohave_regpurview").replace(QStringLiteral("%s"), QStringLiteral("Engineering"))));
    ASSERT_TRUE(c()->control().click(kSignUp, QStringLiteral("but_next")));
    ASSERT_TRUE(answer_box(c(), language_text("registryform", "dept_isnull")));
  }
  {
    SCOPED_TRACE("numbers picked by the server: the first free one of the range is shown and created");
    ASSERT_TRUE(choose(QStringLiteral("Platform")));
    EXPECT_EQ(text(c(), kSignUp, "edit_deptname"), QStringLiteral("Engineering > Platform"));
    EXPECT_EQ(text(c(), kSignUp, "lbl_prefix"), QStringLiteral("Account numbers 7000 to 7002"));
    EXPECT_TRUE(text(c(), kSignUp, "edt_account").isEmpty());
    ASSERT_TRUE(fill_and_send({}, QStringLiteral("Road Number"), QStringLiteral("zahl-7001")));
    ASSERT_TRUE(wait_line("lbl_waitconnecting2", registered(QStringLiteral("7001"), QStringLiteral("zahl-7001"))));
    EXPECT_EQ(stack_.rows("SELECT d.did FROM im_imuser u JOIN im_imdeptuser d ON d.uid=u.uid WHERE u.account='7001';"),
              "3\n");
    EXPECT_TRUE(login_accepts(stack_, "7001", "zahl-7001"));
    ASSERT_TRUE(c()->control().click(kSignUp, QStringLiteral("but_next")));
    ASSERT_TRUE(c()->wait_until([&] { return windows_of(c(), kSignUp) == 0; }));
  }
  {
    SCOPED_TRACE("the prefix \"abc\" and the typed \"12\" make the account \"abc12\"");
    ASSERT_TRUE(open_form());
    ASSERT_TRUE(choose(QStringLiteral("Support")));
    EXPECT_EQ(text(c(), kSignUp, "lbl_prefix"), QStringLiteral("abc"));
    ASSERT_TRUE(fill_and_send(QStringLiteral("12"), QStringLiteral("Road Prefix"), QStringLiteral("präfix-12")));
    ASSERT_TRUE(wait_line("lbl_waitconnecting2", registered(QStringLiteral("abc12"), QStringLiteral("präfix-12"))));
    EXPECT_TRUE(login_accepts(stack_, "abc12", "präfix-12"));
    ASSERT_TRUE(c()->control().click(kSignUp, QStringLiteral("but_next")));
    ASSERT_TRUE(c()->wait_until([&] { return windows_of(c(), kSignUp) == 0; }));
  }
  {
    SCOPED_TRACE("\"abc12\" typed in full is sent as it is: the server has it already");
    ASSERT_TRUE(open_form());
    ASSERT_TRUE(choose(QStringLiteral("Support")));
    ASSERT_TRUE(fill_and_send(QStringLiteral("abc12"), QStringLiteral("Road Again"), QStringLiteral("präfix-13")));
    ASSERT_TRUE(wait_line("lbl_waitconnecting1", language_text("registryform", "lbl_registryexist")));
    EXPECT_EQ(text(c(), kSignUp, "but_next"), language_text("registryform", "but_next3"));
    EXPECT_TRUE(visible(c(), kSignUp, "but_next"));
    EXPECT_EQ(stack_.rows("SELECT COUNT(*) FROM im_imuser WHERE account LIKE 'abc%';"), "1\n");
    EXPECT_FALSE(login_accepts(stack_, "abc12", "präfix-13"));
    ASSERT_TRUE(close_dialog());
  }
  {
    SCOPED_TRACE("nobody listening: the connection error, the address link, the port mended, the retry registers");
    ASSERT_TRUE(open_form());
    ASSERT_TRUE(choose(QStringLiteral("Sales")));
    // The network settings from the sign-in view point at a port nobody listens on.
    const int dead = kvtest::unused_port();
    ASSERT_GT(dead, 0);
    ASSERT_TRUE(c()->control().click(kMain, QStringLiteral("spb_netsetting")));
    ASSERT_TRUE(c()->wait_until([&] { return windows_of(c(), kSettings) == 1; }));
    ASSERT_TRUE(retype(c(), kSettings, "edt_serverport", QString::number(dead)));
    ASSERT_TRUE(c()->control().click(kSettings, QStringLiteral("but_ok")));
    ASSERT_TRUE(c()->wait_until([&] { return windows_of(c(), kSettings) == 0; }));
    ASSERT_TRUE(fill_and_send(QStringLiteral("road.four"), QStringLiteral("Road Four"), QStringLiteral("vier-4444")));
    ASSERT_TRUE(wait_line("lbl_waitconnecting1", language_text("registryform", "lbl_connecterror")));
    EXPECT_EQ(text(c(), kSignUp, "but_next"), language_text("registryform", "but_next3"));
    ASSERT_TRUE(c()->wait_until([&] { return visible(c(), kSignUp, "lbl_serveraddress"); }));
    EXPECT_EQ(stack_.rows("SELECT COUNT(*) FROM im_imuser WHERE account='road.four';"), "0\n");
    ASSERT_TRUE(c()->control().click(kSignUp, QStringLiteral("lbl_serveraddress")));
    ASSERT_TRUE(c()->wait_until([&] { return windows_of(c(), kSettings) == 1; }));
    ASSERT_TRUE(retype(c(), kSettings, "edt_serverport", QString::number(relay_->port())));
    ASSERT_TRUE(c()->control().click(kSettings, QStringLiteral("but_ok")));
    ASSERT_TRUE(c()->wait_until([&] { return windows_of(c(), kSettings) == 0; }));
    ASSERT_TRUE(c()->control().click(kSignUp, QStringLiteral("but_next")));
    ASSERT_TRUE(wait_line("lbl_waitconnecting2", registered(QStringLiteral("road.four"), QStringLiteral("vier-4444"))));
    EXPECT_EQ(
        stack_.rows("SELECT d.did FROM im_imuser u JOIN im_imdeptuser d ON d.uid=u.uid WHERE u.account='road.four';"),
        "4\n");
    ASSERT_TRUE(c()->control().click(kSignUp, QStringLiteral("but_next")));
    ASSERT_TRUE(c()->wait_until([&] { return windows_of(c(), kSignUp) == 0; }));
  }
  {
    SCOPED_TRACE("a download that cannot be read: the dialog asks the login server for the list (1009)");
    kvstack::PacketRelay spoiling(stack_.port("port_run"), true);
    ASSERT_TRUE(spoiling.ok());
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    Client other(folder.path(), spoiling.port());
    ASSERT_TRUE(other->start()) << other->errors().toStdString();
    ASSERT_TRUE(other.wait_phase(1));
    ASSERT_TRUE(other->control().click(kMain, QStringLiteral("spb_regid")));
    ASSERT_TRUE(other->wait_until([&] { return visible(other, kSignUp, "edt_account"); }, 60000))
        << text(other, kSignUp, "lbl_waitconnecting1").toStdString();
    EXPECT_EQ(spoiling.spoilt(), 1);
    EXPECT_EQ(spoiling.seen(kCmdRegisterInfo), 1);
    EXPECT_GE(row_of(other, kSignUp, "tvw_deptlist", QStringLiteral("Platform")), 0);
    EXPECT_GE(row_of(other, kSignUp, "tvw_deptlist", QStringLiteral("Sales")), 0);
    other->stop();
  }
  {
    SCOPED_TRACE("self-registration switched off: the dialog says the server takes no new accounts");
    ASSERT_TRUE(switch_registration(stack_, false));
    ASSERT_TRUE(c()->control().click(kMain, QStringLiteral("spb_regid")));
    ASSERT_TRUE(wait_line("lbl_waitconnecting1", language_text("registryform", "svr_regsveclosed")));
    EXPECT_FALSE(visible(c(), kSignUp, "edt_account"));
    EXPECT_FALSE(visible(c(), kSignUp, "but_next"));
    ASSERT_TRUE(close_dialog());
  }
  (*client_)->stop();
}

}  // namespace
}  // namespace kv
