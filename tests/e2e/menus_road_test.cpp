// The main window's photo and search menus on the road: the real client program signed in to the
// whole system of scripts/stack, driven through the test control. A click on Anna's own photo
// drops the status menu and a right click the main menu; a right click on a search result opens
// the contact menu, whose "send message" opens the chat with that colleague. The main menu's
// Personal and Tools open their submenus, whose items open what they name. A right click on the
// tray icon opens the tray's own menu, whose items do what they name.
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

// The tray icon's own menu, asked for by a right click on the icon: the main window, the message
// pop-up window, the status items, the cloud disk, the options, the about box and the exit
// command, each doing what it names. Away with the second stored reply chosen there is checked in
// the main menu and the status button's menu too. This desktop has no notification area: closing
// the main window minimises it and says so once; the tray menu's first item brings it back.
TEST_F(MenusRoad, TheTrayIconsMenuDoesWhatItsItemsNameAndWithoutATrayClosingMinimises) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  Client anna(folder.path(), stack_.port("port_run"));
  ASSERT_NO_FATAL_FAILURE(sign_in_anna(anna));
  const QString tray_menu = QStringLiteral("ppm_tray");
  auto item = [&](const char* name) { return anna->control().control(kMain, QString::fromUtf8(name)); };
  auto open_tray_menu = [&] {
    if (shown(anna, tray_menu)) (void)anna->control().close(tray_menu);
    return anna->wait_until([&] { return !shown(anna, tray_menu); }) &&
           anna->control().tray_click(QStringLiteral("right")) &&
           anna->wait_until([&] { return shown(anna, tray_menu); });
  };
  auto main_in_front = [&] {
    for (const QJsonValue& v : anna->control().windows()) {
      const QJsonObject o = v.toObject();
      if (o.value(QStringLiteral("class")).toString() == kMain)
        return o.value(QStringLiteral("visible")).toBool() && !o.value(QStringLiteral("minimized")).toBool();
    }
    return false;
  };
  const QString notice = QStringLiteral("box_minimised_without_tray");
  {
    SCOPED_TRACE("the items of the menu");
    ASSERT_TRUE(open_tray_menu()) << windows_on_show(anna);
    for (const char* name : {"mmu_mainform", "mmu_tipmsgfrm", "mmu_x2_online", "mmu_x2_away", "mmu_x2_busy",
                             "mmu_x2_hide", "mmu_edisktray", "mmu_option1", "mmu_about2", "mmu_xexit"}) {
      const QJsonObject i = item(name);
      EXPECT_TRUE(i.value(QStringLiteral("visible")).toBool()) << name;
      EXPECT_TRUE(i.value(QStringLiteral("enabled")).toBool()) << name;
      EXPECT_FALSE(i.value(QStringLiteral("text")).toString().isEmpty()) << name;
    }
    EXPECT_EQ(item("mmu_mainform").value(QStringLiteral("text")).toString(), language_text("mainform", "main_menu_e3"));
    EXPECT_EQ(item("mmu_xexit").value(QStringLiteral("text")).toString(), language_text("mainform", "main_menu_e9"));
    EXPECT_FALSE(item("mmu_newversion2").value(QStringLiteral("visible")).toBool()) << "no update announced";
  }
  {
    SCOPED_TRACE("away with the second reply: the status, and the same item checked in all three menus");
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_x2_away")));
    ASSERT_TRUE(anna->wait_until([&] { return shown(anna, QStringLiteral("mmu_x2_away_menu")); }))
        << windows_on_show(anna);
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_x2_away2")));
    ASSERT_TRUE(anna->wait_until([&] { return anna->fact(kMain, QStringLiteral("status")).toInt() == 1; }));
    for (const char* name : {"mmu_x2_away2", "mmu_x1_away2", "mmu_x3_away2"})
      EXPECT_TRUE(item(name).value(QStringLiteral("checked")).toBool()) << name;
    EXPECT_FALSE(item("mmu_x2_away1").value(QStringLiteral("checked")).toBool());
    ASSERT_TRUE(open_tray_menu());
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_x2_online")));
    ASSERT_TRUE(anna->wait_until([&] { return anna->fact(kMain, QStringLiteral("status")).toInt() == 0; }));
  }
  {
    SCOPED_TRACE("the message pop-up window, the options and the about box");
    const struct {
      const char* item;
      const char* window;
    } opens[] = {
        {"mmu_tipmsgfrm", "Tfrm_getmessageform"}, {"mmu_option1", "Tfrm_optionform"}, {"mmu_about2", "Tfrm_aboutform"}};
    for (const auto& o : opens) {
      SCOPED_TRACE(o.item);
      const QString window = QString::fromUtf8(o.window);
      ASSERT_TRUE(open_tray_menu());
      ASSERT_TRUE(anna->control().click(kMain, QString::fromUtf8(o.item)));
      ASSERT_TRUE(anna->wait_until([&] { return shown(anna, window); })) << windows_on_show(anna);
    }
    EXPECT_TRUE(item("mmu_tipmsgfrm").value(QStringLiteral("checked")).toBool());
    EXPECT_TRUE(item("mmu_msgtip_form").value(QStringLiteral("checked")).toBool()) << "its twin";
    for (const char* window : {"Tfrm_optionform", "Tfrm_aboutform"})
      ASSERT_TRUE(anna->control().close(QString::fromUtf8(window))) << window;
    ASSERT_TRUE(open_tray_menu());
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_tipmsgfrm")));
    EXPECT_TRUE(anna->wait_until([&] { return !shown(anna, QStringLiteral("Tfrm_getmessageform")); }));
    EXPECT_FALSE(item("mmu_tipmsgfrm").value(QStringLiteral("checked")).toBool());
  }
  {
    SCOPED_TRACE("closed without a tray: minimised, told once; the menu's first item brings it back");
    if (shown(anna, tray_menu)) {
      ASSERT_TRUE(anna->control().close(tray_menu));
    }
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first close" : "second close");
      ASSERT_TRUE(main_in_front());
      ASSERT_TRUE(anna->control().close(kMain));
      ASSERT_TRUE(anna->wait_until([&] { return !main_in_front(); }));
      EXPECT_TRUE(anna->running());
      if (round == 0) {
        QJsonObject box;
        ASSERT_TRUE(anna->wait_until([&] { return message_box_shown(anna, &box); })) << windows_on_show(anna);
        EXPECT_EQ(box.value(QStringLiteral("name")).toString(), notice);
        EXPECT_EQ(box.value(QStringLiteral("text")).toString(), language_text("mainform", "notray_text"));
        ASSERT_TRUE(anna->control().click(notice, QStringLiteral("OK")));
        ASSERT_TRUE(anna->wait_until([&] { return !message_box_shown(anna); }));
      }
      ASSERT_TRUE(open_tray_menu());
      ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_mainform")));
      ASSERT_TRUE(anna->wait_until(main_in_front)) << windows_on_show(anna);
      EXPECT_FALSE(message_box_shown(anna)) << "told once only";
    }
  }
  {
    SCOPED_TRACE("exit: the program ends");
    ASSERT_TRUE(open_tray_menu());
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_xexit")));
    EXPECT_TRUE(anna->wait_for_exit(60000)) << windows_on_show(anna);
  }
}

}  // namespace
}  // namespace kv
