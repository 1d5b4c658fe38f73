// The network dialogs of the real client program against the whole system of scripts/stack. A
// client that knows no server opens its network settings: Test without a host only says so;
// with a host (typed with blanks around it) and the login server's port it opens the network
// test, which gets the login server's answer, and a second Test shows the same test dialog; OK
// saves the values and the next sign-in reaches the contact view with them. A second client signs
// in; the first opens the run information (the demo directory's counts, both online) and the
// second client's network details: one question leaves, the second client answers through the
// kernel, and the details show its addresses and MAC addresses; opening them again asks nothing.
//
// The clients run offscreen under the test control; one thread (the test's); the stack's watchdog
// stops the servers however the test ends.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <string>

#include "client/platform/test_control_client.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace kv {
namespace {

const QString kSettings = QStringLiteral("Tfrm_netsettingform");
const QString kTest = QStringLiteral("Tfrm_testnetform");
const QString kDetails = QStringLiteral("Tfrm_netinfoform");
const QString kRunInfo = QStringLiteral("Tfrm_runinfoform");

// One client program with its per-user folder preset: English texts, and the login server only
// when a port is given.
class Client {
 public:
  Client(const QString& folder, int login_port) : client_(installed_client(), folder) {
    const QString users = client_.data_home() + QStringLiteral("/Korvu/users");
    QDir().mkpath(users);
    QFile settings(users + QStringLiteral("/setting.ini"));
    if (settings.open(QIODevice::WriteOnly)) {
      QString text = QStringLiteral("[baseconfig]\r\nlanguagedir=1033\r\nskindir=default\r\n");
      if (login_port > 0)
        text += QStringLiteral("[server_addr_info]\r\nserveraddr=127.0.0.1\r\nserverport=%1\r\n").arg(login_port);
      settings.write(text.toUtf8());
      settings.close();
    }
  }
  ControlledClient& operator*() { return client_; }
  ControlledClient* operator->() { return &client_; }

  std::string settings_file() { return client_.data_home().toStdString() + "/Korvu/users/setting.ini"; }
  int phase() { return client_.fact(kMain, QStringLiteral("phase")).toInt(); }
  bool wait_phase(int wanted, int timeout_ms = 60000) {
    return client_.wait_until([&] { return phase() == wanted; }, timeout_ms);
  }
  QString text(const QString& window, const char* name) {
    return client_.control().control(window, QString::fromUtf8(name)).value(QStringLiteral("text")).toString();
  }
  bool wait_text(const QString& window, const char* name, const QString& wanted, int timeout_ms = 20000) {
    return client_.wait_until([&] { return text(window, name) == wanted; }, timeout_ms);
  }
  // The visible windows of a class.
  int windows_of(const QString& cls) {
    int n = 0;
    for (const QJsonValue& v : client_.control().windows()) {
      const QJsonObject o = v.toObject();
      n += o.value(QStringLiteral("class")).toString() == cls && o.value(QStringLiteral("visible")).toBool();
    }
    return n;
  }
  // The text of the visible message box, empty when none shows.
  QString message_box() {
    for (const QJsonValue& v : client_.control().windows()) {
      const QJsonObject o = v.toObject();
      if (o.value(QStringLiteral("kind")).toString() == QLatin1String("message_box") &&
          o.value(QStringLiteral("visible")).toBool())
        return o.value(QStringLiteral("text")).toString();
    }
    return {};
  }
  bool type_into(const QString& window, const char* name, const QString& typed, const QString& shown) {
    if (!client_.control().type(window, QString::fromUtf8(name), typed)) return false;
    return wait_text(window, name, shown);
  }
  bool sign_in(const QString& account, const QString& password) {
    if (!wait_phase(1)) return false;
    if (!type_into(kMain, "rve_account", account, account)) return false;
    if (!client_.control().type(kMain, QStringLiteral("edt_password"), password)) return false;
    if (!client_.wait_until([&] {
          return client_.control()
                     .control(kMain, QStringLiteral("edt_password"))
                     .value(QStringLiteral("length"))
                     .toInt() == password.size();
        }))
      return false;
    if (!client_.control().click(kMain, QStringLiteral("but_login"))) return false;
    return wait_phase(5);
  }

 private:
  ControlledClient client_;
};

TEST(NetworkDialogsRoad, SettingsTestSignInRunInformationAndAColleaguesDetails) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_GE(stack.accounts().size(), 2u);
  const int login_port = stack.port("port_run");
  ASSERT_GT(login_port, 0);
  const auto& [account_a, password_a] = stack.accounts()[0];
  const auto& [account_b, password_b] = stack.accounts()[1];

  QTemporaryDir folder_a, folder_b;
  ASSERT_TRUE(folder_a.isValid() && folder_b.isValid());
  Client a(folder_a.path(), 0);
  ASSERT_TRUE(a->start()) << a->errors().toStdString();
  ASSERT_TRUE(a.wait_phase(1));

  // The settings dialog from the sign-in view.
  ASSERT_TRUE(a->control().click(kMain, QStringLiteral("spb_netsetting")));
  ASSERT_TRUE(a->wait_until([&] { return a.windows_of(kSettings) == 1; }));
  EXPECT_EQ(a.text(kSettings, "edt_server"), QString());

  // Test without a host: the message, and no test dialog.
  ASSERT_TRUE(a->control().click(kSettings, QStringLiteral("but_test")));
  ASSERT_TRUE(a->wait_until([&] { return !a.message_box().isEmpty(); }));
  EXPECT_EQ(a.message_box(), language_text("message", "svraddrnull"));
  EXPECT_EQ(a.windows_of(kTest), 0);
  ASSERT_TRUE(a->control().close(QStringLiteral("QMessageBox")));
  ASSERT_TRUE(a->wait_until([&] { return a.message_box().isEmpty(); }));
  EXPECT_EQ(a.windows_of(kTest), 0);

  // A host with blanks around it and the login server's port: Test opens the network test, which
  // gets the login server's answer with its database.
  const QString port = QString::number(login_port);
  ASSERT_TRUE(a.type_into(kSettings, "edt_server", QStringLiteral("  127.0.0.1  "), QStringLiteral("  127.0.0.1  ")));
  ASSERT_TRUE(a.type_into(kSettings, "edt_serverport", port, port));
  ASSERT_TRUE(a->control().click(kSettings, QStringLiteral("but_test")));
  ASSERT_TRUE(a->wait_until([&] { return a.windows_of(kTest) == 1; }));
  const QString answered = language_text("testnetform", "memo_tip04"),
                with_database = language_text("testnetform", "memo_tip051");
  ASSERT_TRUE(a->wait_until(
      [&] {
        const QString report = a.text(kTest, "mem_edit");
        return report.contains(answered) && report.contains(with_database);
      },
      30000))
      << a.text(kTest, "mem_edit").toStdString();
  // A second Test shows the same test dialog (its report still there).
  ASSERT_TRUE(a->control().click(kSettings, QStringLiteral("but_test")));
  EXPECT_EQ(a.windows_of(kTest), 1);
  EXPECT_TRUE(a.text(kTest, "mem_edit").contains(answered));
  ASSERT_TRUE(a->control().click(kTest, QStringLiteral("but_ok")));
  ASSERT_TRUE(a->wait_until([&] { return a.windows_of(kTest) == 0; }));

  // OK saves the values (the host trimmed) and closes the dialog; the sign-in uses them.
  ASSERT_TRUE(a->control().click(kSettings, QStringLiteral("but_ok")));
  ASSERT_TRUE(a->wait_until([&] { return a.windows_of(kSettings) == 0; }));
  EXPECT_EQ(profile_get_string(a.settings_file(), "server_addr_info", "serveraddr", "?"), "127.0.0.1");
  EXPECT_EQ(profile_get_int(a.settings_file(), "server_addr_info", "serverport", 0), login_port);
  EXPECT_EQ(profile_get_string(a.settings_file(), "server_addr_info", "bind_ip", "?"), "");
  ASSERT_TRUE(a.sign_in(QString::fromStdString(account_a), QString::fromStdString(password_a)))
      << a->fact(kMain, QStringLiteral("remark")).toString().toStdString();

  Client b(folder_b.path(), login_port);
  ASSERT_TRUE(b->start()) << b->errors().toStdString();
  ASSERT_TRUE(b.sign_in(QString::fromStdString(account_b), QString::fromStdString(password_b)));

  // The run information: the demo directory's five departments and twenty colleagues, both
  // clients online (Refresh counts again once the second one's presence arrived).
  ASSERT_TRUE(a->control().click(kMain, QStringLiteral("spb_runinfo")));
  ASSERT_TRUE(a->wait_until([&] { return a.windows_of(kRunInfo) == 1; }));
  auto line = [&](const char* key, const QString& value) {
    return language_text("runinfoform", key).replace(QRegularExpression(QStringLiteral("%[sd]")), value);
  };
  EXPECT_EQ(a.text(kRunInfo, "lbl_info1"), line("lbl_info1", QStringLiteral("5")));
  EXPECT_EQ(a.text(kRunInfo, "lbl_info2"), line("lbl_info2", QStringLiteral("20")));
  ASSERT_TRUE(a->wait_until(
      [&] {
        a->control().click(kRunInfo, QStringLiteral("but_refresh"));
        return a->wait_until([&] { return a.text(kRunInfo, "lbl_info3") == line("lbl_info3", QStringLiteral("2")); },
                             2000);
      },
      60000))
      << a.text(kRunInfo, "lbl_info3").toStdString();
  EXPECT_EQ(a.text(kRunInfo, "lbl_info4"), line("lbl_info4", QStringLiteral("1")));
  const QString computer = a.text(kRunInfo, "lbl_info5");
  EXPECT_TRUE(computer.startsWith(line("lbl_info5", QString()))) << computer.toStdString();
  ASSERT_TRUE(a->control().click(kRunInfo, QStringLiteral("but_close")));

  // The second client's network details: one question, its answer through the kernel.
  const QString b_account = QString::fromStdString(account_b);
  auto open_details = [&] {
    // A click takes the search box's prompt away.
    if (!a->control().click(kMain, QStringLiteral("edt_search"))) return false;
    if (!a->wait_until([&] { return a.text(kMain, "edt_search").isEmpty(); })) return false;
    if (!a->control().type(kMain, QStringLiteral("edt_search"), b_account)) return false;
    if (!a->wait_until([&] { return !a->control().rows(kMain, QStringLiteral("tvw_searchlist")).isEmpty(); }))
      return false;
    return a->control().click(kMain, QStringLiteral("mmu_shownetinfo")) &&
           a->wait_until([&] { return a.windows_of(kDetails) == 1; });
  };
  ASSERT_TRUE(open_details());
  // The language file's texts end in a blank that the profile reader drops.
  const QString lan = language_text("netinfoform", "lanip").trimmed(),
                seen = language_text("netinfoform", "getwayip").trimmed();
  const QRegularExpression mac_line(QStringLiteral("^    [0-9A-F]{2}(-[0-9A-F]{2}){5}$"),
                                    QRegularExpression::MultilineOption);
  const QRegularExpression seen_line(
      QStringLiteral("^") + QRegularExpression::escape(seen) + QStringLiteral(" ?127\\.0\\.0\\.1$"),
      QRegularExpression::MultilineOption);
  ASSERT_TRUE(a->wait_until([&] { return a.text(kDetails, "mem_netinfo").contains(seen_line); }, 30000))
      << a.text(kDetails, "mem_netinfo").toStdString();
  const QString details = a.text(kDetails, "mem_netinfo");
  const QStringList lines = details.split(QLatin1Char('\n'));
  ASSERT_GE(lines.size(), 8);
  EXPECT_TRUE(lines[1].startsWith(lan) && lines[1].size() > lan.size()) << details.toStdString();
  EXPECT_TRUE(details.contains(mac_line)) << details.toStdString();
  EXPECT_EQ(a->fact(kDetails, QStringLiteral("questions")).toInt(), 1);

  // Opened again, the details are known: nothing is asked.
  ASSERT_TRUE(open_details());
  EXPECT_EQ(a->fact(kDetails, QStringLiteral("questions")).toInt(), 1);
  EXPECT_EQ(a.text(kDetails, "mem_netinfo"), details);

  // Copy says so.
  ASSERT_TRUE(a->control().click(kDetails, QStringLiteral("but_copycp")));
  ASSERT_TRUE(a->wait_until([&] { return !a.message_box().isEmpty(); }));
  EXPECT_EQ(a.message_box(), language_text("netinfoform", "cpcliped"));
  ASSERT_TRUE(a->control().close(QStringLiteral("QMessageBox")));
  ASSERT_TRUE(a->control().click(kDetails, QStringLiteral("but_ok")));
  ASSERT_TRUE(a->wait_until([&] { return a.windows_of(kDetails) == 0; }));
}

}  // namespace
}  // namespace kv
