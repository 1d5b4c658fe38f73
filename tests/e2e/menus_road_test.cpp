// The main window's photo and search menus on the road: the real client program signed in to the
// whole system of scripts/stack, driven through the test control. A click on Anna's own photo
// drops the status menu and a right click the main menu; a right click on a search result opens
// the contact menu, whose "send message" opens the chat with that colleague. The main menu's
// Personal and Tools open their submenus, whose items open what they name.
//
// One thread (the test's); the stack's watchdog stops the servers however the test ends.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include "tests/e2e/anna_road.h"
#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace kv {
namespace {

using MenusRoad = AnnaRoad;

// Whether a window of that object name or class shows.
bool shown(Client& c, const QString& name) {
  for (const QJsonValue& w : c->control().windows()) {
    const QJsonObject o = w.toObject();
    if ((o.value(QStringLiteral("name")).toString() == name || o.value(QStringLiteral("class")).toString() == name) &&
        o.value(QStringLiteral("visible")).toBool())
      return true;
  }
  return false;
}

TEST_F(MenusRoad, TheOwnPhotoAndASearchResultOpenTheirMenus) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  Client anna(folder.path(), stack_.port("port_run"));
  ASSERT_NO_FATAL_FAILURE(sign_in_anna(anna));
  const QString status_menu = QStringLiteral("ppm_state");
  const QString main_menu = QStringLiteral("ppm_mainmenu");
  const QString contact_menu = QStringLiteral("ppm_listbox_user_caption");
  {
    SCOPED_TRACE("a click on the own photo: the status menu");
    ASSERT_TRUE(anna.visible("photo_view"));
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("photo_view")));
    ASSERT_TRUE(anna->wait_until([&] { return shown(anna, status_menu); })) << windows_on_show(anna);
    EXPECT_FALSE(shown(anna, main_menu));
    ASSERT_TRUE(anna->control().close(status_menu));
    ASSERT_TRUE(anna->wait_until([&] { return !shown(anna, status_menu); }));
  }
  {
    SCOPED_TRACE("a right click on the own photo: the main menu");
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("photo_view"), QStringLiteral("right")));
    ASSERT_TRUE(anna->wait_until([&] { return shown(anna, main_menu); })) << windows_on_show(anna);
    ASSERT_TRUE(anna->control().close(main_menu));
    ASSERT_TRUE(anna->wait_until([&] { return !shown(anna, main_menu); }));
  }
  {
    SCOPED_TRACE("a right click on a search result: the contact menu; its send message: the chat");
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("edt_search")));
    ASSERT_TRUE(anna->control().type(kMain, QStringLiteral("edt_search"), QStringLiteral("ben")));
    ASSERT_TRUE(anna->wait_until([&] { return anna->control().rows(kMain, QStringLiteral("tvw_searchlist")).size() > 0; }));
    ASSERT_TRUE(anna->control().click_row(kMain, QStringLiteral("tvw_searchlist"), 0, QStringLiteral("right")));
    ASSERT_TRUE(anna->wait_until([&] { return shown(anna, contact_menu); })) << windows_on_show(anna);
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_sendmsg")));
    ASSERT_TRUE(anna->wait_until([&] { return shown(anna, QStringLiteral("Tfrm_messageform")); }))
        << windows_on_show(anna);
    EXPECT_EQ(anna->fact(QStringLiteral("Tfrm_messageform"), QStringLiteral("target")).toInt(), 2);
  }
  anna->stop();
}

// The main menu's "Personal" and "Tools" open their submenus and each item there opens what it
// names: from the own photo's menu, Personal then My information opens Anna's own card; from the
// main-menu button, Tools then Options opens the options. The forum item is not offered while the
// installation names no forum page.
TEST_F(MenusRoad, PersonalAndToolsOpenTheirSubmenusWhoseItemsOpenWhatTheyName) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  Client anna(folder.path(), stack_.port("port_run"));
  ASSERT_NO_FATAL_FAILURE(sign_in_anna(anna));
  const QString main_menu = QStringLiteral("ppm_mainmenu");
  auto item = [&](const char* name) { return anna->control().control(kMain, QString::fromUtf8(name)); };
  {
    SCOPED_TRACE("own photo, Personal, My information: the own card");
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("photo_view"), QStringLiteral("right")));
    ASSERT_TRUE(anna->wait_until([&] { return shown(anna, main_menu); })) << windows_on_show(anna);
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_user")));
    ASSERT_TRUE(anna->wait_until([&] { return shown(anna, QStringLiteral("mmu_user_menu")); }))
        << windows_on_show(anna);
    for (const char* name : {"mmu_info", "mmu_password", "mmu_autoreply"})
      EXPECT_TRUE(item(name).value(QStringLiteral("visible")).toBool()) << name;
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_info")));
    const QString card = QStringLiteral("Tfrm_informationform");
    ASSERT_TRUE(anna->wait_until([&] { return shown(anna, card); })) << windows_on_show(anna);
    EXPECT_EQ(anna->fact(card, QStringLiteral("uid")).toInt(), 1) << "Anna's own card";
    ASSERT_TRUE(anna->control().close(card));
    ASSERT_TRUE(anna->wait_until([&] { return !shown(anna, card); }));
    for (const QString& m : {QStringLiteral("mmu_user_menu"), main_menu})
      if (shown(anna, m)) (void)anna->control().close(m);
  }
  {
    SCOPED_TRACE("main-menu button, Tools, Options: the options");
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("spb_mainmenu")));
    ASSERT_TRUE(anna->wait_until([&] { return shown(anna, main_menu); })) << windows_on_show(anna);
    EXPECT_FALSE(item("mmu_korvubbs").value(QStringLiteral("visible")).toBool()) << "no forum page named";
    EXPECT_TRUE(item("mmu_about").value(QStringLiteral("visible")).toBool());
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_tool")));
    ASSERT_TRUE(anna->wait_until([&] { return shown(anna, QStringLiteral("mmu_tool_menu")); }))
        << windows_on_show(anna);
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_option")));
    const QString options = QStringLiteral("Tfrm_optionform");
    ASSERT_TRUE(anna->wait_until([&] { return shown(anna, options); })) << windows_on_show(anna);
    ASSERT_TRUE(anna->control().close(options));
  }
  anna->stop();
}

}  // namespace
}  // namespace kv
