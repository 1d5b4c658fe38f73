// What a person meets at the desktop, on the road: real client programs signed in to the whole
// system of scripts/stack and driven through the test control as a person does.
//   - the tray icon blinks for a waiting message and stops once the double click on the sender's
//     contact row has shown it;
//   - the dialogs the main window opens (the own card, the password dialog, the club dialog, a
//     colleague's card) stay inside the screen's work area with the main window at either edge;
//   - each checkable menu item (the main window's, the chat window's and the history window's)
//     changes its mark and what it stands for once per click;
//   - an option changed in the options dialog reaches what is already open: the send key of an
//     open chat window and the frequent-contacts tab;
//   - the contact tree's selection stays with the colleague whose row moves when her presence
//     changes.
//
// The clients run offscreen under the test control; one thread (the test's); the stack's watchdog
// stops the servers however the test ends.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRect>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "tests/e2e/dialog_road.h"
#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace kv {
namespace {

using dialog::windows_of;

const QString kChat = QStringLiteral("Tfrm_messageform");
const QString kOptions = QStringLiteral("Tfrm_optionform");
const QString kHistory = QStringLiteral("Tfrm_historymessageform");

// The program's description of the visible window of that class or name ({} without one).
QJsonObject window_of(Client& c, const QString& name) {
  for (const QJsonValue& w : c->control().windows()) {
    const QJsonObject o = w.toObject();
    if ((o.value(QStringLiteral("class")).toString() == name || o.value(QStringLiteral("name")).toString() == name) &&
        o.value(QStringLiteral("visible")).toBool())
      return o;
  }
  return {};
}
bool shown(Client& c, const QString& name) { return !window_of(c, name).isEmpty(); }
bool on_top(Client& c, const QString& name) { return window_of(c, name).value(QStringLiteral("on_top")).toBool(); }
QRect bounds(const QJsonObject& o) {
  return QRect(o.value(QStringLiteral("x")).toInt(), o.value(QStringLiteral("y")).toInt(),
               o.value(QStringLiteral("w")).toInt(), o.value(QStringLiteral("h")).toInt());
}
std::string described(const QRect& r) {
  return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
         std::to_string(r.height());
}
// The program's screen less the desktop's panels.
QRect work_area(Client& c) {
  const QJsonObject a = c->control()
                            .call({{QStringLiteral("cmd"), QStringLiteral("ping")}})
                            .value(QStringLiteral("work_area"))
                            .toObject();
  return bounds(a);
}
bool item_checked(Client& c, const QString& window, const char* item) {
  return c->control().control(window, QString::fromUtf8(item)).value(QStringLiteral("checked")).toBool();
}
// The signed-in user's settings file below the client's per-user folder (empty until it exists).
std::string user_config(Client& c) {
  QDirIterator it(c->data_home() + QStringLiteral("/Korvu/users"), {QStringLiteral("uconfig.ini")}, QDir::Files,
                  QDirIterator::Subdirectories);
  return it.hasNext() ? it.next().toStdString() : std::string();
}
// Adds lines to the client's own settings (its sign-in window's place) before it starts.
bool add_settings(Client& c, const QString& text) {
  QFile settings(c->data_home() + QStringLiteral("/Korvu/users/setting.ini"));
  return settings.open(QIODevice::Append) && settings.write(text.toUtf8()) == text.toUtf8().size();
}

// The row of the user in the contact tree, with the departments above it opened ({} without one).
QJsonObject user_row(Client& c, const QString& name, int* index = nullptr) {
  const QJsonArray rows = c->control().rows(kMain, QStringLiteral("tvw_mainlist"));
  for (int i = 0; i < rows.size(); ++i) {
    const QJsonObject r = rows[i].toObject();
    if (r.value(QStringLiteral("what")).toString().startsWith(name + QStringLiteral(" ["))) {
      if (index != nullptr) *index = i;
      return r;
    }
  }
  return {};
}
// The "what" of the selected row of the contact tree ("" without one).
QString selected_row(Client& c) {
  for (const QJsonValue& v : c->control().rows(kMain, QStringLiteral("tvw_mainlist")))
    if (v.toObject().value(QStringLiteral("selected")).toBool())
      return v.toObject().value(QStringLiteral("what")).toString();
  return {};
}
// Opens the one-to-one chat with the colleague by a double click on his contact row.
bool open_chat_with(Client& c, const QString& name) {
  const int row = shown_user_row(c, name);
  if (row < 0) {
    ADD_FAILURE() << "no row of " << name.toStdString();
    return false;
  }
  return c->control().click_row(kMain, QStringLiteral("tvw_mainlist"), row, QStringLiteral("double")) &&
         c->wait_until([&] { return windows_of(c, kChat) == 1; });
}
// Opens the options dialog from the main window's menu on its page (1 keys, 5 appearance).
bool open_options_page(Client& c, int page, const char* control) {
  if (!c->control().click(kMain, QStringLiteral("spb_mainmenu")) ||
      !c->wait_until([&] { return shown(c, QStringLiteral("ppm_mainmenu")); }) ||
      !c->control().click(kMain, QStringLiteral("mmu_tool")) ||
      !c->wait_until([&] { return shown(c, QStringLiteral("mmu_tool_menu")); }) ||
      !c->control().click(kMain, QStringLiteral("mmu_option")) || !c->wait_until([&] { return shown(c, kOptions); }) ||
      !c->control().click_row(kOptions, QStringLiteral("tvw_funclist"), page) ||
      !c->wait_until([&] { return dialog::visible(c, kOptions, control); })) {
    ADD_FAILURE() << "no options page " << page << "\n" << windows_on_show(c);
    return false;
  }
  return true;
}
bool press_ok(Client& c) {
  return c->control().click(kOptions, QStringLiteral("but_ok")) && c->wait_until([&] { return !shown(c, kOptions); });
}

class DesktopRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    ASSERT_TRUE(stack_.up());
    ASSERT_GE(stack_.accounts().size(), 2u);
    ASSERT_EQ(stack_.accounts()[0].first, "anna");
    ASSERT_TRUE(anna_dir_.isValid() && ben_dir_.isValid());
  }
  void TearDown() override {
    if (ben_) (*ben_)->stop();
    if (anna_) (*anna_)->stop();
  }
  // Starts the client of the account (0 Anna, 1 Ben) with `settings` added to its own settings
  // and signs it in.
  bool start(std::unique_ptr<Client>& c, QTemporaryDir& dir, size_t account, const QString& settings = {}) {
    c = std::make_unique<Client>(dir.path(), stack_.port("port_run"));
    if (!settings.isEmpty() && !add_settings(*c, settings)) return false;
    if (!(*c)->start()) {
      ADD_FAILURE() << (*c)->errors().toStdString();
      return false;
    }
    const auto& [name, password] = stack_.accounts()[account];
    const bool in = sign_in(*c, QString::fromStdString(name), QString::fromStdString(password));
    if (!in) ADD_FAILURE() << c->trail().toStdString();
    return in;
  }
  // Chooses "Enter sends" on the options' keys page.
  static bool enter_sends(Client& c) {
    return open_options_page(c, 1, "rbt_opentype1") && c->control().click(kOptions, QStringLiteral("rbt_opentype1")) &&
           c->wait_until([&] { return item_checked(c, kOptions, "rbt_opentype1"); }) && press_ok(c);
  }
  // Types a line into the open chat window's editor and presses Return; true once the editor is
  // empty again (the line went). The window refuses a send that follows its last one within a
  // moment and keeps the line: Return is pressed again until it has gone.
  static bool send_line(Client& c, const QString& line) {
    if (!c->control().type(kChat, QStringLiteral("rhv_edit"), line) ||
        !c->wait_until([&] { return dialog::text(c, kChat, "rhv_edit").contains(line); }))
      return false;
    return c->wait_until([&] {
      if (dialog::text(c, kChat, "rhv_edit").trimmed().isEmpty()) return true;
      (void)c->control().key(kChat, QStringLiteral("rhv_edit"), QStringLiteral("Return"));
      return false;
    });
  }

  kvstack::Stack stack_;
  QTemporaryDir anna_dir_, ben_dir_;
  std::unique_ptr<Client> anna_, ben_;
};

// Ben has no window with Anna: her message makes his tray icon blink for her. His double click on
// her contact row shows the message, and the blinking stops there and then (not at a later click
// on the tray icon). A second message into the open window starts no blinking.
TEST_F(DesktopRoad, TheTrayStopsBlinkingOnceTheWaitingMessageIsShown) {
  ASSERT_TRUE(start(ben_, ben_dir_, 1));
  ASSERT_TRUE(start(anna_, anna_dir_, 0));
  Client& anna = *anna_;
  Client& ben = *ben_;
  auto blinking = [&] { return ben->fact(kMain, QStringLiteral("tray_blinking")).toBool(); };
  ASSERT_FALSE(blinking());
  ASSERT_TRUE(enter_sends(anna));
  ASSERT_TRUE(open_chat_with(anna, QStringLiteral("Ben Carter"))) << windows_on_show(anna);
  ASSERT_TRUE(send_line(anna, QStringLiteral("Are the minutes ready?")));
  ASSERT_TRUE(ben->wait_until(blinking, 60000)) << "Ben's tray icon blinks for the waiting message";
  EXPECT_EQ(ben->fact(kMain, QStringLiteral("tray_blinks_for")).toInt(), 1) << "for Anna";
  EXPECT_EQ(windows_of(ben, kChat), 0);

  ASSERT_TRUE(open_chat_with(ben, QStringLiteral("Anna Berg"))) << windows_on_show(ben);
  ASSERT_TRUE(ben->wait_until([&] { return dialog::text(ben, kChat, "rhv_view").contains(QStringLiteral("minutes")); }))
      << dialog::text(ben, kChat, "rhv_view").toStdString();
  EXPECT_TRUE(ben->wait_until([&] { return !blinking(); })) << "the message is shown: the blinking stops";

  ASSERT_TRUE(send_line(anna, QStringLiteral("They are due at ten")));
  ASSERT_TRUE(
      ben->wait_until([&] { return dialog::text(ben, kChat, "rhv_view").contains(QStringLiteral("ten")); }, 60000));
  EXPECT_FALSE(blinking()) << "a message shown in the open window starts no blinking";
}

// Anna keeps her main window at the left edge of the screen, then at the right: each dialog it
// opens (her own card from Personal, the password dialog, the club dialog from Tools, a colleague's
// card from a search result's menu) lies inside the screen's work area, not half off it.
TEST_F(DesktopRoad, DialogsOfTheMainWindowStayInsideTheScreenAtEitherEdge) {
  struct Opening {
    const char* what;
    std::function<bool(Client&)> open;
    QString window;
  };
  auto from_menu = [](const char* submenu, const char* item) {
    return [submenu, item](Client& c) {
      return c->control().click(kMain, QStringLiteral("spb_mainmenu")) &&
             c->wait_until([&] { return shown(c, QStringLiteral("ppm_mainmenu")); }) &&
             c->control().click(kMain, QString::fromUtf8(submenu)) &&
             c->wait_until([&] { return shown(c, QString::fromUtf8(submenu) + QStringLiteral("_menu")); }) &&
             c->control().click(kMain, QString::fromUtf8(item));
    };
  };
  const Opening openings[] = {
      {"the own card (Personal, My information)", from_menu("mmu_user", "mmu_info"),
       QStringLiteral("Tfrm_informationform")},
      {"the password dialog (Personal, Change password)", from_menu("mmu_user", "mmu_password"),
       QStringLiteral("Tfrm_changepasswordform")},
      {"the club dialog (Tools, Create a club)", from_menu("mmu_tool", "mmu_create_club"),
       QStringLiteral("Tfrm_clubform")},
      {"a colleague's card (a search result's View information)",
       [](Client& c) {
         return c->control().click(kMain, QStringLiteral("edt_search")) &&
                c->control().type(kMain, QStringLiteral("edt_search"), QStringLiteral("ben")) &&
                c->wait_until([&] { return c->control().rows(kMain, QStringLiteral("tvw_searchlist")).size() > 0; }) &&
                c->control().click_row(kMain, QStringLiteral("tvw_searchlist"), 0, QStringLiteral("right")) &&
                c->wait_until([&] { return shown(c, QStringLiteral("ppm_listbox_user_caption")); }) &&
                c->control().click(kMain, QStringLiteral("mmu_viewinfo"));
       },
       QStringLiteral("Tfrm_informationform")},
  };
  struct Edge {
    const char* what;
    const char* settings;
    std::function<bool(const QRect& main, const QRect& area)> at_edge;
  };
  const Edge edges[] = {
      {"the main window at the left edge", "[formsize]\r\nl=0\r\nt=20\r\n",
       [](const QRect& main, const QRect& area) { return main.left() == area.left(); }},
      {"the main window at the right edge", "[formsize]\r\nl=100000\r\nt=20\r\n",
       [](const QRect& main, const QRect& area) { return main.right() >= area.right() - 12; }},
  };
  for (const Edge& edge : edges) {
    SCOPED_TRACE(edge.what);
    QTemporaryDir folder;  // a program of its own for each place
    ASSERT_TRUE(folder.isValid());
    ASSERT_TRUE(start(anna_, folder, 0, QString::fromUtf8(edge.settings)));
    Client& anna = *anna_;
    const QRect area = work_area(anna);
    ASSERT_FALSE(area.isEmpty());
    const QRect main = bounds(window_of(anna, kMain));
    ASSERT_TRUE(edge.at_edge(main, area)) << described(main) << " on " << described(area);
    for (const Opening& o : openings) {
      SCOPED_TRACE(o.what);
      ASSERT_TRUE(o.open(anna));
      ASSERT_TRUE(anna->wait_until([&] { return shown(anna, o.window); })) << windows_on_show(anna);
      const QRect dialog = bounds(window_of(anna, o.window));
      EXPECT_TRUE(area.contains(dialog)) << described(dialog) << " on " << described(area) << ", main window "
                                         << described(main);
      ASSERT_TRUE(anna->control().close(o.window));
      ASSERT_TRUE(anna->wait_until([&] { return !shown(anna, o.window); })) << windows_on_show(anna);
      for (const char* menu : {"ppm_mainmenu", "mmu_user_menu", "mmu_tool_menu", "ppm_listbox_user_caption"})
        if (shown(anna, QString::fromUtf8(menu))) (void)anna->control().close(QString::fromUtf8(menu));
    }
    anna->stop();
    anna_.reset();
  }
}

// Every checkable item the issue named, clicked twice as a person does: the first click marks it
// and does what it names, the second takes both back. Before, the toolkit flipped the mark and
// the handler flipped it back, so "Always on top" never changed.
TEST_F(DesktopRoad, EachCheckableMenuItemChangesOncePerClick) {
  ASSERT_TRUE(start(anna_, anna_dir_, 0));
  Client& anna = *anna_;
  const std::string config = user_config(anna);
  ASSERT_FALSE(config.empty());
  auto option = [&](const char* section, const char* key) { return profile_get_int(config, section, key, 0) != 0; };
  // The chat window with Ben (offline) and the history window, whose items are clicked too.
  ASSERT_TRUE(open_chat_with(anna, QStringLiteral("Ben Carter"))) << windows_on_show(anna);
  const auto open_tools_item = [&](const char* item) {
    return anna->control().click(kMain, QStringLiteral("spb_mainmenu")) &&
           anna->wait_until([&] { return shown(anna, QStringLiteral("ppm_mainmenu")); }) &&
           anna->control().click(kMain, QStringLiteral("mmu_tool")) &&
           anna->wait_until([&] { return shown(anna, QStringLiteral("mmu_tool_menu")); }) &&
           anna->control().click(kMain, QString::fromUtf8(item));
  };
  ASSERT_TRUE(open_tools_item("mmu_historymanager"));
  ASSERT_TRUE(anna->wait_until([&] { return shown(anna, kHistory); })) << windows_on_show(anna);

  struct Row {
    const char* what;
    QString window;  // the window whose menu holds the item
    const char* item;
    std::function<bool(Client&)> click;     // null: the item is clicked where it is
    std::function<bool(Client&)> in_force;  // what the item stands for holds
  };
  const Row rows[] = {
      {"Tools, Always on top", kMain, "mmu_ontop", [&](Client&) { return open_tools_item("mmu_ontop"); },
       [&](Client& c) { return on_top(c, kMain) && option("normal", "ckb_awaytop"); }},
      {"Show signatures", kMain, "mmu_display_showinfo", nullptr,
       [&](Client& c) {
         return option("mainform_pos", "display_show_vis") && item_checked(c, kMain, "mmu_display_info2");
       }},
      {"Online contacts only", kMain, "mmu_onlyline", nullptr,
       [&](Client& c) {
         return option("mainform_pos", "show_only_online") && item_checked(c, kMain, "mmu_onlyline1");
       }},
      {"Show the message window", kMain, "mmu_msgtip_form", nullptr,
       [&](Client& c) {
         return shown(c, QStringLiteral("Tfrm_getmessageform")) && item_checked(c, kMain, "mmu_tipmsgfrm");
       }},
      {"the chat window's Always on top", kChat, "mmu_ontop", nullptr, [&](Client& c) { return on_top(c, kChat); }},
      {"the chat window's minimise while capturing", kChat, "mmu_minform", nullptr,
       [&](Client&) { return option("normal", "ckb_minicap"); }},
      {"the history window's status bar", kHistory, "mmu_viewst", nullptr,
       [&](Client& c) { return dialog::visible(c, kHistory, "stb_infobar"); }},
      {"the history window's tool bar", kHistory, "mmu_toolbar", nullptr,
       [&](Client& c) { return dialog::visible(c, kHistory, "pnl_topbg"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const bool was = item_checked(anna, row.window, row.item);
    ASSERT_EQ(row.in_force(anna), was) << "before the first click";
    for (const bool wanted : {!was, was}) {
      ASSERT_TRUE(row.click ? row.click(anna) : anna->control().click(row.window, QString::fromUtf8(row.item)));
      EXPECT_TRUE(anna->wait_until([&] { return item_checked(anna, row.window, row.item) == wanted; }))
          << (wanted ? "not checked" : "still checked");
      EXPECT_TRUE(anna->wait_until([&] { return row.in_force(anna) == wanted; }))
          << (wanted ? "not in force" : "still in force");
      for (const char* menu : {"ppm_mainmenu", "mmu_tool_menu"})
        if (shown(anna, QString::fromUtf8(menu))) (void)anna->control().close(QString::fromUtf8(menu));
    }
  }
}

// Anna's chat window with Ben is open with the default key (Ctrl+Enter sends); she chooses "Enter
// sends" in the options: the open window's menu shows the new key and Enter sends from it. She
// switches the frequent contacts on: their tab shows at once, and goes when switched off.
TEST_F(DesktopRoad, AnOptionChangedReachesTheWindowsAlreadyOpen) {
  ASSERT_TRUE(start(anna_, anna_dir_, 0));
  Client& anna = *anna_;
  ASSERT_TRUE(open_chat_with(anna, QStringLiteral("Ben Carter"))) << windows_on_show(anna);
  ASSERT_TRUE(item_checked(anna, kChat, "mmu_type02")) << "the default: Ctrl+Enter sends";
  ASSERT_TRUE(enter_sends(anna));
  EXPECT_TRUE(anna->wait_until([&] { return item_checked(anna, kChat, "mmu_type01"); }))
      << "the open window follows the options";
  EXPECT_FALSE(item_checked(anna, kChat, "mmu_type02"));
  EXPECT_TRUE(send_line(anna, QStringLiteral("Sent with Enter")))
      << dialog::text(anna, kChat, "rhv_edit").toStdString();

  ASSERT_FALSE(anna.visible("pbx_base_2")) << "no frequent-contacts tab by default";
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "switched on" : "switched off");
    ASSERT_TRUE(open_options_page(anna, 5, "ckb_commonlist"));
    ASSERT_NE(item_checked(anna, kOptions, "ckb_commonlist"), on);
    ASSERT_TRUE(anna->control().click(kOptions, QStringLiteral("ckb_commonlist")));
    ASSERT_TRUE(anna->wait_until([&] { return item_checked(anna, kOptions, "ckb_commonlist") == on; }));
    ASSERT_TRUE(press_ok(anna));
    EXPECT_TRUE(anna->wait_until([&] { return anna.visible("pbx_base_2") == on; })) << "the tab without a restart";
  }
}

// Ben has Anna's row selected in his contact tree; Anna goes away, and her row moves below his
// own: the selection moves with her and does not stay on the row's old place.
TEST_F(DesktopRoad, TheContactTreesSelectionFollowsTheColleagueWhoseRowMoves) {
  ASSERT_TRUE(start(ben_, ben_dir_, 1));
  ASSERT_TRUE(start(anna_, anna_dir_, 0));
  Client& anna = *anna_;
  Client& ben = *ben_;
  const QString name = QStringLiteral("Anna Berg");
  int at = shown_user_row(ben, name);
  ASSERT_GE(at, 0);
  ASSERT_TRUE(ben->wait_until([&] {
    return user_row(ben, name, &at).value(QStringLiteral("what")).toString() == name + QStringLiteral(" [0]");
  }));
  int own = -1;
  ASSERT_FALSE(user_row(ben, QStringLiteral("Ben Carter"), &own).isEmpty());
  ASSERT_LT(at, own) << "online, Anna's row is above Ben's own";
  ASSERT_TRUE(ben->control().click_row(kMain, QStringLiteral("tvw_mainlist"), at));
  ASSERT_TRUE(ben->wait_until([&] { return selected_row(ben) == name + " [0]"; })) << selected_row(ben).toStdString();

  ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_x1_away1")));
  ASSERT_TRUE(anna->wait_until([&] { return anna->fact(kMain, QStringLiteral("status")).toInt() == 1; }));
  ASSERT_TRUE(ben->wait_until(
      [&] {
        int now = -1, mine = -1;
        return user_row(ben, name, &now).value(QStringLiteral("what")).toString() == name + QStringLiteral(" [1]") &&
               !user_row(ben, QStringLiteral("Ben Carter"), &mine).isEmpty() && now > mine;
      },
      60000))
      << "away, Anna's row moves below Ben's own";
  EXPECT_EQ(selected_row(ben), name + " [1]") << "the selection stays with Anna";
}

}  // namespace
}  // namespace kv
