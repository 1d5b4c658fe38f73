// The main window's commands on the road: the real client program against the whole system of
// scripts/stack, driven through the test control. The club creation dialog reached through the
// main menu: the kernel stores the club with its name, creator and joining rule and it shows in
// the creator's club tree; an empty name and the name of an own club are refused in the dialog.
//
// One thread (the test's); the stack's watchdog stops the servers however the test ends.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "platform/profile.h"
#include "tests/e2e/anna_road.h"
#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace kv {
namespace {

using CommandsRoad = AnnaRoad;

TEST_F(CommandsRoad, TheClubDialogOfTheMainMenuCreatesAClub) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  Client anna(folder.path(), stack_.port("port_run"));
  ASSERT_NO_FATAL_FAILURE(sign_in_anna(anna));
  const QString form = QStringLiteral("Tfrm_clubform");
  auto dialog_shown = [&] {
    for (const QJsonValue& w : anna->control().windows()) {
      const QJsonObject o = w.toObject();
      if (o.value(QStringLiteral("class")).toString() == form && o.value(QStringLiteral("visible")).toBool())
        return true;
    }
    return false;
  };
  auto box_of = [&](const char* name) {
    return anna->control().control(form, QString::fromUtf8(name)).value(QStringLiteral("text")).toString();
  };
  const std::string clubs_before = stack_.rows("SELECT COUNT(*) FROM im_imclub;");
  ASSERT_EQ(clubs_before, "2\n");

  ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_create_club")));
  ASSERT_TRUE(anna->wait_until(dialog_shown));
  {
    SCOPED_TRACE("an empty name keeps the dialog open with the message");
    ASSERT_TRUE(anna->control().click(form, QStringLiteral("but_ok")));
    ASSERT_TRUE(answer_message_box(anna, language_text("form", "club_msgbox1"), QStringLiteral("OK")));
    EXPECT_TRUE(dialog_shown());
  }
  {
    SCOPED_TRACE("the name of a club Anna owns is refused and nothing is sent; the dialog closes");
    ASSERT_TRUE(anna->control().type(form, QStringLiteral("edt_clubname"), QStringLiteral("Lunch club")));
    ASSERT_TRUE(anna->wait_until([&] { return box_of("edt_clubname") == QStringLiteral("Lunch club"); }));
    ASSERT_TRUE(anna->control().click(form, QStringLiteral("but_ok")));
    ASSERT_TRUE(answer_message_box(anna, language_text("mainform", "msgbox13"), QStringLiteral("OK")));
    ASSERT_TRUE(anna->wait_until([&] { return !dialog_shown(); }));
  }
  {
    SCOPED_TRACE("a name with an apostrophe and quotes, nobody may join: the kernel stores the club");
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_create_club")));
    ASSERT_TRUE(anna->wait_until(dialog_shown));
    ASSERT_TRUE(box_of("edt_clubname").isEmpty());
    const QString name = QStringLiteral("Anna's \"Road\" club");
    ASSERT_TRUE(anna->control().type(form, QStringLiteral("edt_clubname"), name));
    ASSERT_TRUE(anna->wait_until([&] { return box_of("edt_clubname") == name; }));
    ASSERT_TRUE(anna->control().click(form, QStringLiteral("rbt_hide")));
    ASSERT_TRUE(anna->wait_until([&] {
      return anna->control().control(form, QStringLiteral("rbt_hide")).value(QStringLiteral("checked")).toBool();
    }));
    ASSERT_TRUE(anna->control().click(form, QStringLiteral("but_ok")));
    ASSERT_TRUE(anna->wait_until([&] { return !dialog_shown(); }));
    // The quotes travel as the bytes 0x16 and 0x17; the creator is Anna, the rule 2.
    ASSERT_TRUE(anna->wait_until([&] { return stack_.rows("SELECT COUNT(*) FROM im_imclub;") == "3\n"; }));
    EXPECT_EQ(stack_.rows("SELECT HEX(name), rootuid, jointype FROM im_imclub WHERE cid > 2;"),
              "416E6E6116732017526F61641720636C7562\t1\t2\n");
    // The creator is its one member, of the owner type.
    EXPECT_EQ(stack_.rows("SELECT uid, type FROM im_imclubuser WHERE cid > 2;"), "1\t2\n");
    // The refused name was never sent.
    EXPECT_EQ(stack_.rows("SELECT COUNT(*) FROM im_imclub WHERE name = 'Lunch club';"), "1\n");
    // It shows under Anna's own clubs.
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("pbx_base_3")));
    ASSERT_TRUE(anna->wait_until([&] { return anna.visible("tvw_clublist"); }));
    ASSERT_TRUE(anna->wait_until([&] {
      return described(anna, QStringLiteral("tvw_clublist")).contains(QStringLiteral("1:%1 ( 1 ) mode 0").arg(name));
    })) << described(anna, QStringLiteral("tvw_clublist")).join(QLatin1Char('\n')).toStdString();
    const QStringList rows = described(anna, QStringLiteral("tvw_clublist"));
    EXPECT_EQ(rows.value(0), QStringLiteral("0:%1 ( 2 )").arg(language_text("mainform", "clubtype1")));
    anna.shot(QStringLiteral("road-club-created.png"));
  }
  anna->stop();
}

}  // namespace
}  // namespace kv
