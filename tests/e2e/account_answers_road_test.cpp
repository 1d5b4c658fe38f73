// The password and group dialogs of the real client program when the kernel's answer is withheld,
// and the group renames, against the whole system of scripts/stack. The client reaches the kernel
// through a relay (the login server announces the relay's port) that can swallow the client's
// requests of one command:
//   - the password change swallowed: after ten seconds the dialog says the server did not answer
//     and takes input again; a second OK sends the request again, which now gets through and
//     changes the password;
//   - a group of hers renamed to its own name, and to another group's name in other letter case, is
//     sent and renamed; the exact name of another group is refused before anything is sent;
//   - a new group swallowed: after fifteen seconds the dialog says the server did not answer.
//
// The client runs offscreen under the test control; one thread (the test's) besides the relay's;
// the stack's watchdog stops the servers however the test ends.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <string>

#include "tests/e2e/dialog_road.h"
#include "tests/e2e/packet_relay.h"
#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace kv {
namespace {

using namespace kv::dialog;

const QString kPassword = QStringLiteral("Tfrm_changepasswordform");
const QString kGroup = QStringLiteral("Tform_groupedit");
const QString kGroups = QStringLiteral("tvw_commonlist");

// The row of the group tree whose text starts with the group's name (-1 when none).
int group_row(Client& c, const QString& name) {
  const QJsonArray rows = c->control().rows(kMain, kGroups);
  for (int i = 0; i < rows.size(); ++i) {
    const QJsonObject r = rows[i].toObject();
    const QString t = r.value(QStringLiteral("text")).toString();
    if (r.value(QStringLiteral("level")).toInt() == 0 &&
        (t == name || t.startsWith(name + QLatin1Char(' ')) || t.startsWith(name + QLatin1Char('('))))
      return i;
  }
  return -1;
}

bool edits_enabled(Client& c) {
  return enabled(c, kPassword, "edt_oldpswd") && enabled(c, kPassword, "edt_newpswd") &&
         enabled(c, kPassword, "edt_newpswd1");
}

TEST(AccountAnswersRoad, WithheldAnswersAndGroupRenames) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_GE(stack.accounts().size(), 1u);
  const std::string account = stack.accounts()[0].first;
  const std::string old_password = stack.accounts()[0].second;
  // The login server reads the kernel's port from the settings at every sign-in: it announces the
  // relay while the client signs in, the kernel's own port again afterwards.
  const std::string ini = stack.folder() + "/config/svrconfig.ini";
  const int kernel_port = stack.port("kernelport_run");
  kvstack::PacketRelay relay(kernel_port);
  ASSERT_TRUE(relay.ok());
  ASSERT_TRUE(profile_write_int(ini, "base", "kernelport_run", relay.port()));
  // Two groups of her own, which her sign-in brings (groups made in a session can be renamed only
  // once a sign-in has brought them with their kind).
  ASSERT_TRUE(
      stack.sql("INSERT INTO im_imgroup (ouid,gtype,gname) VALUES (1,3,'Stra\xC3\x9F"
                "enbahn'),(1,3,'Tram');"));
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  Client c(folder.path(), stack.port("port_run"));
  ASSERT_TRUE(c->start()) << c->errors().toStdString();
  const bool signed_in = sign_in(c, QString::fromStdString(account), QString::fromStdString(old_password));
  ASSERT_TRUE(profile_write_int(ini, "base", "kernelport_run", kernel_port));
  ASSERT_TRUE(signed_in) << c.trail().toStdString();
  ASSERT_GE(relay.seen(kCmdAttach), 1) << "the client did not come through the relay";

  {
    SCOPED_TRACE("password change: the answer withheld, the time-out, the second OK sends again");
    const QString fresh = QStringLiteral("Wörter-neu-9");
    relay.hold(kCmdPasswordChange);
    ASSERT_TRUE(c->control().click(kMain, QStringLiteral("mmu_password")));
    ASSERT_TRUE(c->wait_until([&] { return windows_of(c, kPassword) == 1; }));
    ASSERT_TRUE(retype(c, kPassword, "edt_oldpswd", QString::fromStdString(old_password)));
    ASSERT_TRUE(retype(c, kPassword, "edt_newpswd", fresh));
    ASSERT_TRUE(retype(c, kPassword, "edt_newpswd1", fresh));
    ASSERT_TRUE(c->control().click(kPassword, QStringLiteral("but_ok")));
    ASSERT_TRUE(c->wait_until([&] { return relay.swallowed(kCmdPasswordChange) == 1; }));
    ASSERT_TRUE(c->wait_until([&] { return !edits_enabled(c); }));
    // Ten ticks of a second: bounded well above them for a loaded machine.
    ASSERT_TRUE(answer_box(c, language_text("message", "pswd_msg3"), 60000));
    ASSERT_TRUE(c->wait_until([&] { return edits_enabled(c); }));
    EXPECT_EQ(windows_of(c, kPassword), 1);
    EXPECT_TRUE(login_accepts(stack, account, old_password));
    relay.release(kCmdPasswordChange);
    ASSERT_TRUE(c->control().click(kPassword, QStringLiteral("but_ok")));
    ASSERT_TRUE(answer_box(c, language_text("message", "pswd_msg4"), 30000));
    ASSERT_TRUE(c->wait_until([&] { return windows_of(c, kPassword) == 0; }));
    EXPECT_EQ(relay.seen(kCmdPasswordChange), 2);
    EXPECT_TRUE(login_accepts(stack, account, fresh.toStdString()));
    EXPECT_FALSE(login_accepts(stack, account, old_password));
  }

  const std::string gid = stack.rows(
      "SELECT gid FROM im_imgroup WHERE gname='Stra\xC3\x9F"
      "enbahn';");
  ASSERT_FALSE(gid.empty());
  // The group list on show (its tab), a group selected with the mouse, then the rename item.
  ASSERT_TRUE(c->control().click(kMain, QStringLiteral("pbx_base_2")));
  ASSERT_TRUE(c->wait_until([&] { return c.visible("tvw_commonlist"); }));
  auto rows_text = [&] {
    std::string out;
    for (const QJsonValue& v : c->control().rows(kMain, kGroups)) {
      const QJsonObject r = v.toObject();
      out += std::to_string(r.value(QStringLiteral("level")).toInt()) + " [" +
             r.value(QStringLiteral("text")).toString().toStdString() + "] " +
             r.value(QStringLiteral("what")).toString().toStdString() +
             (r.value(QStringLiteral("selected")).toBool() ? " selected" : "") +
             (r.value(QStringLiteral("visible")).toBool() ? "" : " hidden") + "\n";
    }
    return out;
  };
  auto open_rename = [&](const QString& name) {
    const int row = group_row(c, name);
    if (row < 0 || !c->control().click_row(kMain, kGroups, row)) {
      ADD_FAILURE() << "no row to click (" << row << "):\n" << rows_text();
      return false;
    }
    if (!c->wait_until([&] {
          return c->control().rows(kMain, kGroups)[row].toObject().value(QStringLiteral("selected")).toBool();
        })) {
      ADD_FAILURE() << "the row is not selected:\n" << rows_text();
      return false;
    }
    if (!c->control().click(kMain, QStringLiteral("mmu_modifygroupname"))) return false;
    const bool open = c->wait_until([&] { return windows_of(c, kGroup) == 1 && text(c, kGroup, "edt_name") == name; });
    if (!open)
      ADD_FAILURE() << "no rename dialog with the name; shown:\n"
                    << windows_on_show(c) << "edt_name: " << text(c, kGroup, "edt_name").toStdString();
    return open;
  };
  {
    SCOPED_TRACE("a rename to the group's own name is sent and done");
    ASSERT_TRUE(open_rename(QStringLiteral("Straßenbahn")));
    ASSERT_TRUE(c->control().click(kGroup, QStringLiteral("but_ok")));
    ASSERT_TRUE(c->wait_until([&] { return windows_of(c, kGroup) == 0; }, 30000)) << box_text(c).toStdString();
    EXPECT_EQ(relay.seen(kCmdGroupRename), 1);
  }
  {
    SCOPED_TRACE("a rename to another group's name in other letter case is sent and done");
    ASSERT_TRUE(open_rename(QStringLiteral("Straßenbahn")));
    ASSERT_TRUE(retype(c, kGroup, "edt_name", QStringLiteral("TRAM")));
    ASSERT_TRUE(c->control().click(kGroup, QStringLiteral("but_ok")));
    ASSERT_TRUE(c->wait_until([&] { return windows_of(c, kGroup) == 0; }, 30000)) << box_text(c).toStdString();
    EXPECT_EQ(relay.seen(kCmdGroupRename), 2);
    ASSERT_TRUE(c->wait_until([&] { return group_row(c, QStringLiteral("TRAM")) >= 0; }));
    EXPECT_EQ(stack.rows("SELECT gname FROM im_imgroup WHERE gid=" + gid.substr(0, gid.find('\n')) + ";"), "TRAM\n");
  }
  {
    SCOPED_TRACE("the exact name of another group is refused before anything is sent");
    ASSERT_TRUE(open_rename(QStringLiteral("TRAM")));
    ASSERT_TRUE(retype(c, kGroup, "edt_name", QStringLiteral("Tram")));
    ASSERT_TRUE(c->control().click(kGroup, QStringLiteral("but_ok")));
    ASSERT_TRUE(answer_box(c, language_text("form", "groupedit_msgbox8")));
    EXPECT_EQ(relay.seen(kCmdGroupRename), 2);
    ASSERT_TRUE(c->control().click(kGroup, QStringLiteral("but_cancel")));
    ASSERT_TRUE(c->wait_until([&] { return windows_of(c, kGroup) == 0; }));
  }
  {
    SCOPED_TRACE("a new group whose answer is withheld: the time-out message, input again");
    relay.hold(kCmdGroupCreate);
    ASSERT_TRUE(c->control().click(kMain, QStringLiteral("mmu_creategroup")));
    ASSERT_TRUE(c->wait_until([&] { return windows_of(c, kGroup) == 1; }));
    ASSERT_TRUE(retype(c, kGroup, "edt_name", QStringLiteral("Fähre")));
    ASSERT_TRUE(c->control().click(kGroup, QStringLiteral("but_ok")));
    ASSERT_TRUE(c->wait_until([&] { return relay.swallowed(kCmdGroupCreate) == 1; }));
    ASSERT_TRUE(c->wait_until([&] { return !enabled(c, kGroup, "edt_name"); }));
    // Fifteen ticks of a second: bounded well above them for a loaded machine.
    ASSERT_TRUE(answer_box(c, language_text("form", "groupedit_msgbox3"), 60000));
    ASSERT_TRUE(c->wait_until([&] { return enabled(c, kGroup, "edt_name") && enabled(c, kGroup, "but_ok"); }));
    EXPECT_EQ(stack.rows("SELECT COUNT(*) FROM im_imgroup WHERE gname='F\xC3\xA4hre';"), "0\n");
    relay.release(kCmdGroupCreate);
  }
  c->stop();
}

}  // namespace
}  // namespace kv
