// The club search on the road: the real client program against the whole system of scripts/stack,
// driven through the test control. Clara (uid 3, a member of Anna's Lunch club) searches the
// clubs by keyword: an empty keyword is refused in the dialog; the kernel's clubs come with their
// creators and Clara's own membership marked; she joins Ida's open Book club, the kernel's answer
// marks the row with the joined message and the kernel holds her membership; she asks to join Ida's
// Chess club, which needs the owner's approval, and the request goes to Ida (stored for her while
// she is away) without making Clara a member. The owner changes her club in the information dialog
// and the member editor. Ben asks to join Anna's approval club while both are signed in: Anna opens
// the request from her tray icon and accepts it, the kernel holds Ben as a member, Ben's open search
// and a new one count him among the club's members, and Ben, who opens the answer with his hot key,
// finds the club in his club tree.
//
// One thread (the test's); the stack's watchdog stops the servers however the test ends.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>
#include <string>

#include "tests/e2e/dialog_road.h"
#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace kv {
namespace {

const QString kSearch = QStringLiteral("Tfrm_findclubform");

bool answer_box(Client& c, const QString& text) {
  QJsonObject box;
  if (!c->wait_until([&] { return message_box_shown(c, &box); })) return false;
  EXPECT_EQ(box.value(QStringLiteral("text")).toString(), text);
  if (!c->control().click(QStringLiteral("QMessageBox"), QStringLiteral("OK"))) return false;
  return c->wait_until([&] { return !message_box_shown(c); });
}

// The index of the first row of a window's tree whose text starts with `name`; -1 when none does.
int first_row_of(Client& c, const QString& window, const QString& tree, const QString& name) {
  const QJsonArray rows = c->control().rows(window, tree);
  for (int i = 0; i < rows.size(); ++i)
    if (rows[i].toObject().value(QStringLiteral("what")).toString().startsWith(name)) return i;
  return -1;
}

// A tree's rows, one text a line (for failure messages).
std::string tree_text(Client& c, const QString& window, const QString& tree) {
  std::string out;
  for (const QJsonValue& v : c->control().rows(window, tree))
    out += v.toObject().value(QStringLiteral("what")).toString().toStdString() + "\n";
  return out;
}

// The result rows as "name|creator|members|rule" lines.
QStringList result_rows(Client& c) {
  QStringList out;
  for (const QJsonValue& v : c->control().rows(kSearch, QStringLiteral("lvw_clublist"))) {
    QStringList cells;
    for (const QJsonValue& cell : v.toObject().value(QStringLiteral("cells")).toArray()) cells << cell.toString();
    out << cells.join(QLatin1Char('|'));
  }
  return out;
}

TEST(ClubsRoad, ClaraJoinsAnOpenClubAndAsksToJoinAnApprovalClub) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_GE(stack.accounts().size(), 3u);
  ASSERT_EQ(stack.accounts()[2].first, "clara");
  // Ida's Chess club needs her approval.
  ASSERT_TRUE(
      stack.sql("INSERT INTO im_imclub (cid,name,rootuid,level,createtime,deleted,jointype) VALUES "
                "(3,'Chess club',9,1,NOW(),0,1); INSERT INTO im_imclubuser (cid,uid,type) VALUES (3,9,1);",
                nullptr));
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  Client clara(folder.path(), stack.port("port_run"));
  ASSERT_TRUE(clara->start()) << clara->errors().toStdString();
  ASSERT_TRUE(sign_in(clara, QString::fromStdString(stack.accounts()[2].first),
                      QString::fromStdString(stack.accounts()[2].second)))
      << windows_on_show(clara) << clara->errors().toStdString();

  ASSERT_TRUE(clara->control().click(kMain, QStringLiteral("spb_findclub")));
  auto shown = [&] {
    for (const QJsonValue& w : clara->control().windows()) {
      const QJsonObject o = w.toObject();
      if (o.value(QStringLiteral("class")).toString() == kSearch && o.value(QStringLiteral("visible")).toBool())
        return true;
    }
    return false;
  };
  ASSERT_TRUE(clara->wait_until(shown));
  {
    SCOPED_TRACE("an empty keyword asks for one");
    ASSERT_TRUE(clara->control().click(kSearch, QStringLiteral("but_findclub")));
    ASSERT_TRUE(answer_box(clara, language_text("findclubform", "msgbox3")));
  }
  {
    SCOPED_TRACE("the keyword finds the clubs with their creators; Clara's Lunch club carries no join");
    ASSERT_TRUE(clara->control().type(kSearch, QStringLiteral("edt_keyword"), QStringLiteral("club")));
    ASSERT_TRUE(clara->control().click(kSearch, QStringLiteral("but_findclub")));
    ASSERT_TRUE(clara->wait_until([&] { return result_rows(clara).size() == 3; })) << windows_on_show(clara);
    const QString open = language_text("findclubform", "clubstate1");
    EXPECT_EQ(
        result_rows(clara),
        (QStringList{QStringLiteral("Lunch club|Anna Berg|8|") + open, QStringLiteral("Book club|Ida Jensen|6|") + open,
                     QStringLiteral("Chess club|Ida Jensen|1|") + language_text("findclubform", "clubstate2")}));
    // The first row is Clara's own club: joining it again is refused in the dialog. The list takes
    // the focus with the key; whether that makes its first row current depends on whether the
    // window is active then, so a first Down may land on the second row. End, then Home, selects the
    // first row either way.
    ASSERT_TRUE(clara->control().key(kSearch, QStringLiteral("lvw_clublist"), QStringLiteral("End")));
    ASSERT_TRUE(clara->control().key(kSearch, QStringLiteral("lvw_clublist"), QStringLiteral("Home")));
    ASSERT_TRUE(clara->wait_until([&] {
      const QJsonArray rows = clara->control().rows(kSearch, QStringLiteral("lvw_clublist"));
      return !rows.isEmpty() && rows[0].toObject().value(QStringLiteral("selected")).toBool() &&
             clara->control().control(kSearch, QStringLiteral("spb_findclub")).value(QStringLiteral("enabled")).toBool();
    }));
    ASSERT_TRUE(clara->control().click(kSearch, QStringLiteral("spb_findclub")));
    ASSERT_TRUE(answer_box(clara, language_text("findclubform", "msgbox1")));
  }
  {
    SCOPED_TRACE("joining the open Book club: the kernel's 310 marks the row and the kernel holds her");
    ASSERT_TRUE(clara->control().key(kSearch, QStringLiteral("lvw_clublist"), QStringLiteral("Down")));
    ASSERT_TRUE(clara->wait_until([&] {
      for (const QJsonValue& v : clara->control().rows(kSearch, QStringLiteral("lvw_clublist"))) {
        const QJsonObject o = v.toObject();
        if (o.value(QStringLiteral("selected")).toBool())
          return o.value(QStringLiteral("text")).toString() == "Book club";
      }
      return false;
    }));
    ASSERT_TRUE(clara->control().click(kSearch, QStringLiteral("spb_findclub")));
    ASSERT_TRUE(answer_box(clara, language_text("findclubform", "msgbox2")));
    EXPECT_EQ(stack.rows("SELECT type FROM im_imclubuser WHERE cid = 2 AND uid = 3;"), "0\n");
  }
  {
    SCOPED_TRACE("asking to join the approval club: the request goes to Ida, Clara is no member yet");
    const std::string before = stack.rows("SELECT COUNT(*) FROM im_immesser WHERE rid = 9;");
    ASSERT_TRUE(clara->control().key(kSearch, QStringLiteral("lvw_clublist"), QStringLiteral("Down")));
    ASSERT_TRUE(clara->wait_until([&] {
      return clara->control()
                 .control(kSearch, QStringLiteral("spb_findclub"))
                 .value(QStringLiteral("text"))
                 .toString() == language_text("findclubform", "spb_findclub2");
    }));
    ASSERT_TRUE(clara->control().click(kSearch, QStringLiteral("spb_findclub")));
    const QString join = QStringLiteral("Tfrm_joinclubform");
    ASSERT_TRUE(clara->wait_until([&] {
      for (const QJsonValue& w : clara->control().windows()) {
        const QJsonObject o = w.toObject();
        if (o.value(QStringLiteral("class")).toString() == join && o.value(QStringLiteral("visible")).toBool())
          return true;
      }
      return false;
    }));
    ASSERT_TRUE(clara->control().type(join, QStringLiteral("mem_verifymsg"), QStringLiteral("I play every week")));
    ASSERT_TRUE(clara->control().click(join, QStringLiteral("but_send")));
    ASSERT_TRUE(answer_box(clara, language_text("joinclubform", "msgbox1")));
    ASSERT_TRUE(
        clara->wait_until([&] { return stack.rows("SELECT COUNT(*) FROM im_immesser WHERE rid = 9;") != before; }));
    EXPECT_EQ(stack.rows("SELECT COUNT(*) FROM im_imclubuser WHERE cid = 3 AND uid = 3;"), "0\n");
  }
}

// The club information dialog of the owner: Anna renames her Lunch club and gives it a notice, both
// with quotes; the kernel stores them and her club tree shows the new name with its quotes. OK with an
// empty name sends nothing and keeps the dialog open.
TEST(ClubsRoad, TheOwnerChangesTheClubsNameAndNotice) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_EQ(stack.accounts()[0].first, "anna");  // uid 1, creator of the Lunch club
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  Client anna(folder.path(), stack.port("port_run"));
  ASSERT_TRUE(anna->start()) << anna->errors().toStdString();
  ASSERT_TRUE(sign_in(anna, QString::fromStdString(stack.accounts()[0].first),
                      QString::fromStdString(stack.accounts()[0].second)))
      << windows_on_show(anna) << anna->errors().toStdString();

  const QString clubs = QStringLiteral("tvw_clublist");
  const QString info = QStringLiteral("Tfrm_clubinfoform");
  ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("pbx_base_3")));
  ASSERT_TRUE(anna->wait_until([&] { return anna.visible("tvw_clublist"); }));
  auto club_row = [&](const QString& name) {
    const QJsonArray rows = anna->control().rows(kMain, clubs);
    for (int i = 0; i < rows.size(); ++i)
      if (rows[i].toObject().value(QStringLiteral("what")).toString().startsWith(name)) return i;
    return -1;
  };
  ASSERT_TRUE(anna->wait_until([&] { return club_row(QStringLiteral("Lunch club")) >= 0; }));
  ASSERT_TRUE(anna->control().click_row(kMain, clubs, club_row(QStringLiteral("Lunch club")), QStringLiteral("right")));
  ASSERT_TRUE(anna->wait_until([&] {
    return anna->control().control(kMain, QStringLiteral("mmu_editclubinfo")).value(QStringLiteral("enabled")).toBool();
  }));
  ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_editclubinfo")));
  ASSERT_TRUE(anna->wait_until([&] { return dialog::windows_of(anna, info) == 1; })) << windows_on_show(anna);
  ASSERT_TRUE(anna->wait_until([&] { return dialog::text(anna, info, "edt_clubinfo_name") == "Lunch club"; }));
  {
    SCOPED_TRACE("an empty name sends nothing: the dialog stays, the kernel keeps the name");
    ASSERT_TRUE(dialog::retype(anna, info, "edt_clubinfo_name", QString()));
    ASSERT_TRUE(anna->control().click(info, QStringLiteral("but_ok")));
    ASSERT_TRUE(anna->wait_until([&] { return dialog::enabled(anna, info, "edt_clubinfo_name"); }));
    EXPECT_EQ(dialog::windows_of(anna, info), 1);
    EXPECT_EQ(stack.rows("SELECT name FROM im_imclub WHERE cid = 1;"), "Lunch club\n");
  }
  {
    SCOPED_TRACE("a name and a notice with quotes: stored as typed, the dialog closes on the answer");
    const QString name = QStringLiteral("Anna's \"Lunch\" club");
    const QString notice = QStringLiteral("Meet at 'noon' in the \"blue\" room");
    ASSERT_TRUE(dialog::retype(anna, info, "edt_clubinfo_name", name));
    ASSERT_TRUE(dialog::retype(anna, info, "mem_clubinfo_readme", notice));
    ASSERT_TRUE(anna->control().click(info, QStringLiteral("but_ok")));
    ASSERT_TRUE(anna->wait_until([&] { return dialog::windows_of(anna, info) == 0; })) << windows_on_show(anna);
    // The quotes travel and are kept as the bytes 0x16 (') and 0x17 ("); the tree shows them back.
    auto stored = [](const QString& typed) {
      std::string out = typed.toStdString();
      for (char& ch : out) ch = ch == '\'' ? '\x16' : ch == '"' ? '\x17' : ch;
      return out;
    };
    EXPECT_EQ(stack.rows("SELECT name, publics FROM im_imclub WHERE cid = 1;"),
              stored(name) + "\t" + stored(notice) + "\n");
    ASSERT_TRUE(anna->wait_until([&] { return club_row(name) >= 0; })) << anna->control().rows(kMain, clubs).size();
  }
}

// The member editor of the owner: Anna adds the Sales department (its users whose first department
// it is) and removes Ben from her Lunch club; one request carries both lists, the kernel's members match and the editor
// closes on the new member list. The creator's own row cannot be removed.
TEST(ClubsRoad, TheOwnerAddsADepartmentAndRemovesAMember) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_EQ(stack.accounts()[0].first, "anna");  // uid 1, creator of the Lunch club
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  Client anna(folder.path(), stack.port("port_run"));
  ASSERT_TRUE(anna->start()) << anna->errors().toStdString();
  ASSERT_TRUE(sign_in(anna, QString::fromStdString(stack.accounts()[0].first),
                      QString::fromStdString(stack.accounts()[0].second)))
      << windows_on_show(anna) << anna->errors().toStdString();

  const QString clubs = QStringLiteral("tvw_clublist");
  const QString editor = QStringLiteral("Tfrm_clubuserform");
  ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("pbx_base_3")));
  ASSERT_TRUE(anna->wait_until([&] { return anna.visible("tvw_clublist"); }));
  auto row_of = [&](const QString& window, const QString& tree, const QString& name) {
    return first_row_of(anna, window, tree, name);
  };
  auto rows_text = [&](const QString& window, const QString& tree) { return tree_text(anna, window, tree); };
  ASSERT_TRUE(anna->wait_until([&] { return row_of(kMain, clubs, QStringLiteral("Lunch club")) >= 0; }));
  ASSERT_TRUE(anna->control().click_row(kMain, clubs, row_of(kMain, clubs, QStringLiteral("Lunch club")),
                                        QStringLiteral("right")));
  ASSERT_TRUE(anna->wait_until([&] {
    return anna->control().control(kMain, QStringLiteral("mmu_editclubuser")).value(QStringLiteral("enabled")).toBool();
  }));
  ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_editclubuser")));
  ASSERT_TRUE(anna->wait_until([&] { return dialog::windows_of(anna, editor) == 1; })) << windows_on_show(anna);
  const QString members = QStringLiteral("tvw_clubuserlist"), directory = QStringLiteral("tvw_deptuserlist");
  ASSERT_TRUE(anna->wait_until([&] { return row_of(editor, members, QStringLiteral("Ben Carter")) >= 0; }))
      << rows_text(editor, members);
  {
    SCOPED_TRACE("the creator's row stays; Ben's goes");
    ASSERT_TRUE(anna->control().click_row(editor, members, row_of(editor, members, QStringLiteral("Anna Berg"))));
    ASSERT_TRUE(anna->wait_until([&] { return !dialog::enabled(anna, editor, "but_del"); }));
    ASSERT_TRUE(anna->control().click(editor, QStringLiteral("but_del")));
    ASSERT_TRUE(anna->control().click_row(editor, members, row_of(editor, members, QStringLiteral("Ben Carter"))));
    ASSERT_TRUE(anna->wait_until([&] { return dialog::enabled(anna, editor, "but_del"); }));
    ASSERT_TRUE(anna->control().click(editor, QStringLiteral("but_del")));
    ASSERT_TRUE(anna->wait_until([&] { return row_of(editor, members, QStringLiteral("Ben Carter")) < 0; }))
        << rows_text(editor, members);
    EXPECT_GE(row_of(editor, members, QStringLiteral("Anna Berg")), 0);
  }
  {
    SCOPED_TRACE("the Sales department adds the users whose first department it is (not Mia, of Support first)");
    ASSERT_TRUE(anna->wait_until([&] { return row_of(editor, directory, QStringLiteral("Sales")) >= 0; }))
        << rows_text(editor, directory);
    ASSERT_TRUE(anna->control().click_row(editor, directory, row_of(editor, directory, QStringLiteral("Sales"))));
    ASSERT_TRUE(anna->control().click(editor, QStringLiteral("but_add")));
    ASSERT_TRUE(anna->wait_until([&] { return row_of(editor, members, QStringLiteral("Sven Toft")) >= 0; }))
        << rows_text(editor, members);
    EXPECT_LT(row_of(editor, members, QStringLiteral("Mia Novak")), 0) << rows_text(editor, members);
  }
  {
    SCOPED_TRACE("OK: the kernel holds the new members and the editor closes on their list");
    ASSERT_TRUE(anna->control().click(editor, QStringLiteral("but_ok")));
    ASSERT_TRUE(anna->wait_until([&] { return dialog::windows_of(anna, editor) == 0; }, 30000))
        << windows_on_show(anna);
    EXPECT_EQ(stack.rows("SELECT GROUP_CONCAT(uid ORDER BY uid) FROM im_imclubuser WHERE cid = 1;"),
              "1,3,4,5,6,7,8,9,10,11,12,18\n");
  }
}

// The member editor's directory follows presence: Anna has her Lunch club's editor open with
// Management shown (Anna online; Ben and Clara away, one after the other); when the one shown
// later signs in, that row moves up among the colleagues online, before the one who stays away.
TEST(ClubsRoad, TheMemberEditorsDirectoryFollowsAColleagueSigningIn) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_EQ(stack.accounts()[0].first, "anna");
  ASSERT_EQ(stack.accounts()[1].first, "ben");
  ASSERT_EQ(stack.accounts()[2].first, "clara");
  QTemporaryDir anna_folder, other_folder;
  ASSERT_TRUE(anna_folder.isValid() && other_folder.isValid());
  std::unique_ptr<Client> anna, other;
  ASSERT_TRUE(start_signed_in(anna, anna_folder.path(), stack.port("port_run"), stack.accounts()[0]));
  Client& a = *anna;

  const QString clubs = QStringLiteral("tvw_clublist");
  const QString editor = QStringLiteral("Tfrm_clubuserform");
  const QString directory = QStringLiteral("tvw_deptuserlist");
  auto row_of = [&](const QString& window, const QString& tree, const QString& name) {
    return first_row_of(a, window, tree, name);
  };
  auto rows_text = [&](const QString& window, const QString& tree) { return tree_text(a, window, tree); };
  ASSERT_TRUE(a->control().click(kMain, QStringLiteral("pbx_base_3")));
  ASSERT_TRUE(a->wait_until([&] { return row_of(kMain, clubs, QStringLiteral("Lunch club")) >= 0; }));
  ASSERT_TRUE(a->control().click_row(kMain, clubs, row_of(kMain, clubs, QStringLiteral("Lunch club")),
                                     QStringLiteral("right")));
  ASSERT_TRUE(a->wait_until([&] {
    return a->control().control(kMain, QStringLiteral("mmu_editclubuser")).value(QStringLiteral("enabled")).toBool();
  }));
  ASSERT_TRUE(a->control().click(kMain, QStringLiteral("mmu_editclubuser")));
  ASSERT_TRUE(a->wait_until([&] { return dialog::windows_of(a, editor) == 1; })) << windows_on_show(a);
  ASSERT_TRUE(a->wait_until([&] { return row_of(editor, directory, QStringLiteral("Management")) >= 0; }))
      << rows_text(editor, directory);
  if (row_of(editor, directory, QStringLiteral("Ben Carter")) < 0) {
    ASSERT_TRUE(a->control().click_row(editor, directory, row_of(editor, directory, QStringLiteral("Management"))));
  }
  ASSERT_TRUE(a->wait_until([&] { return row_of(editor, directory, QStringLiteral("Clara Diaz")) >= 0; }))
      << rows_text(editor, directory);
  // The one of the two shown later signs in.
  const bool ben_later =
      row_of(editor, directory, QStringLiteral("Ben Carter")) > row_of(editor, directory, QStringLiteral("Clara Diaz"));
  const QString later = ben_later ? QStringLiteral("Ben Carter") : QStringLiteral("Clara Diaz");
  const QString away = ben_later ? QStringLiteral("Clara Diaz") : QStringLiteral("Ben Carter");
  ASSERT_TRUE(start_signed_in(other, other_folder.path(), stack.port("port_run"), stack.accounts()[ben_later ? 1 : 2]));
  EXPECT_TRUE(a->wait_until([&] {
    const int moved = row_of(editor, directory, later);
    return moved >= 0 && moved < row_of(editor, directory, away);
  })) << rows_text(editor, directory);
  (*other)->stop();
}

// The administrator deletes Clara (uid 3: in Engineering and in Management, a member of Anna's
// Lunch club) while Anna has the notice composer and the Lunch club's member editor open; presence
// changes follow (Ben signs in and out). Anna's program goes on, and no tree shows Clara any more:
// neither window's nor the contact tree's, under either department.
TEST(ClubsRoad, AColleagueInTwoDepartmentsDeletedWhileTheComposerAndTheMemberEditorAreOpen) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_EQ(stack.accounts()[0].first, "anna");
  ASSERT_EQ(stack.accounts()[1].first, "ben");
  QTemporaryDir anna_folder, ben_folder;
  ASSERT_TRUE(anna_folder.isValid() && ben_folder.isValid());
  Client anna(anna_folder.path(), stack.port("port_run"));
  Client ben(ben_folder.path(), stack.port("port_run"));
  ASSERT_TRUE(anna->start()) << anna->errors().toStdString();
  ASSERT_TRUE(sign_in(anna, QString::fromStdString(stack.accounts()[0].first),
                      QString::fromStdString(stack.accounts()[0].second)))
      << windows_on_show(anna) << anna->errors().toStdString();

  const QString composer = QStringLiteral("Tfrm_systemmsgform"), editor = QStringLiteral("Tfrm_clubuserform");
  const QString clara = QStringLiteral("Clara Diaz");
  auto row_of = [&](const QString& window, const QString& tree, const QString& name) {
    return first_row_of(anna, window, tree, name);
  };
  auto rows_of = [&](const QString& window, const QString& tree, const QString& name) {
    int n = 0;
    for (const QJsonValue& v : anna->control().rows(window, tree))
      n += v.toObject().value(QStringLiteral("what")).toString().startsWith(name) ? 1 : 0;
    return n;
  };
  auto rows_text = [&](const QString& window, const QString& tree) { return tree_text(anna, window, tree); };
  // The notice composer, from a department's row.
  ASSERT_TRUE(anna->wait_until(
      [&] { return row_of(kMain, QStringLiteral("tvw_mainlist"), QStringLiteral("Management(")) >= 0; }));
  ASSERT_TRUE(anna->control().click_row(kMain, QStringLiteral("tvw_mainlist"),
                                        row_of(kMain, QStringLiteral("tvw_mainlist"), QStringLiteral("Management("))));
  ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_sendsystemmsg")));
  ASSERT_TRUE(anna->wait_until([&] { return dialog::windows_of(anna, composer) == 1; })) << windows_on_show(anna);
  // The Lunch club's member editor, from the club tree's menu.
  const QString clubs = QStringLiteral("tvw_clublist");
  ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("pbx_base_3")));
  ASSERT_TRUE(anna->wait_until([&] { return row_of(kMain, clubs, QStringLiteral("Lunch club")) >= 0; }));
  ASSERT_TRUE(anna->control().click_row(kMain, clubs, row_of(kMain, clubs, QStringLiteral("Lunch club")),
                                        QStringLiteral("right")));
  ASSERT_TRUE(anna->wait_until([&] {
    return anna->control().control(kMain, QStringLiteral("mmu_editclubuser")).value(QStringLiteral("enabled")).toBool();
  }));
  ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_editclubuser")));
  ASSERT_TRUE(anna->wait_until([&] { return dialog::windows_of(anna, editor) == 1; })) << windows_on_show(anna);

  struct Tree {
    const char* what;
    QString window, tree;
    int before;  // Clara's rows before she is deleted
  };
  const Tree trees[] = {
      {"the contact tree", kMain, QStringLiteral("tvw_mainlist"), 2},
      {"the composer's recipients", composer, QStringLiteral("tvw_userlist"), 2},
      {"the member editor's directory", editor, QStringLiteral("tvw_deptuserlist"), 2},
      {"the member editor's members", editor, QStringLiteral("tvw_clubuserlist"), 1},
  };
  for (const Tree& t : trees) {
    SCOPED_TRACE(t.what);
    ASSERT_TRUE(anna->wait_until([&] { return rows_of(t.window, t.tree, clara) == t.before; }))
        << rows_text(t.window, t.tree);
  }

  // The administrator's tool deletes Clara (4006, change 1) through a monitor connection.
  kvtest::Client monitor(stack.port("kernelport_run"));
  ASSERT_TRUE(monitor.connected());
  ASSERT_TRUE(monitor.send_packet(kv::kCmdMonitorAttach));
  ASSERT_FALSE(kvstack::packet_of(monitor, kv::kCmdMonitorAttach, 10000).empty()) << "the kernel took no monitor";
  ASSERT_TRUE(monitor.send_packet(kv::kCmdUserAdded, kvstack::user_added_body(1, 3, 2, "", "")));
  for (const Tree& t : trees) {
    SCOPED_TRACE(t.what);
    ASSERT_TRUE(anna->wait_until([&] { return rows_of(t.window, t.tree, clara) == 0; }, 30000))
        << rows_text(t.window, t.tree);
  }

  // Presence changes follow: Ben signs in and out, and Anna's trees sort and paint again.
  const QString bens_row = QStringLiteral("Ben Carter [");
  auto ben_shown = [&](const char* status) {
    for (const QJsonValue& v : anna->control().rows(composer, QStringLiteral("tvw_userlist")))
      if (v.toObject().value(QStringLiteral("what")).toString().startsWith(bens_row + QString::fromUtf8(status)))
        return true;
    return false;
  };
  ASSERT_TRUE(ben->start()) << ben->errors().toStdString();
  ASSERT_TRUE(sign_in(ben, QString::fromStdString(stack.accounts()[1].first),
                      QString::fromStdString(stack.accounts()[1].second)))
      << windows_on_show(ben) << ben->errors().toStdString();
  ASSERT_TRUE(anna->wait_until([&] { return ben_shown("0]"); }, 60000))
      << rows_text(composer, QStringLiteral("tvw_userlist"));
  ASSERT_TRUE(ben->control().click(kMain, QStringLiteral("mmu_logout")));
  ASSERT_TRUE(ben.wait_phase(1));
  ASSERT_TRUE(anna->wait_until([&] { return ben_shown("4]"); }, 60000))
      << rows_text(composer, QStringLiteral("tvw_userlist"));
  for (const char* shot : {"road-deleted-composer.png", "road-deleted-editor.png"}) {
    const QString window = shot == std::string("road-deleted-composer.png") ? composer : editor;
    const QString path = anna->control().shot(window, QString::fromUtf8(shot));
    EXPECT_FALSE(path.isEmpty()) << shot;
  }

  // Anna's program went on: both windows open, her contact view shown, Clara nowhere.
  EXPECT_EQ(anna.phase(), 5) << anna.trail().toStdString();
  EXPECT_EQ(dialog::windows_of(anna, composer), 1);
  EXPECT_EQ(dialog::windows_of(anna, editor), 1);
  for (const Tree& t : trees) {
    SCOPED_TRACE(t.what);
    EXPECT_EQ(rows_of(t.window, t.tree, clara), 0) << rows_text(t.window, t.tree);
  }
  ben->stop();
  anna->stop();
}

// Two real programs: Ben asks to join Anna's Tennis club, which needs her approval. The request
// flashes Anna's tray icon; a click on it opens the verify dialog with Ben's text and she accepts.
// The kernel then holds Ben as a member, and Anna's club window, open all along, lists him; the
// answer flashes Ben's tray and his "get message" hot key opens it, and his club tree shows the club.
TEST(ClubsRoad, TheOwnerAcceptsARequestFromHerTrayAndTheRequesterReadsTheAnswerByHisHotKey) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_EQ(stack.accounts()[0].first, "anna");  // uid 1
  ASSERT_EQ(stack.accounts()[1].first, "ben");   // uid 2
  ASSERT_TRUE(
      stack.sql("INSERT INTO im_imclub (cid,name,rootuid,level,createtime,deleted,jointype) VALUES "
                "(3,'Tennis club',1,1,NOW(),0,1); INSERT INTO im_imclubuser (cid,uid,type) VALUES (3,1,1);",
                nullptr));
  QTemporaryDir anna_folder, ben_folder;
  ASSERT_TRUE(anna_folder.isValid() && ben_folder.isValid());
  Client anna(anna_folder.path(), stack.port("port_run"));
  Client ben(ben_folder.path(), stack.port("port_run"));
  // Ben's "get message" hot key is on: Ctrl+Alt+X.
  ASSERT_TRUE(write_user_options(ben, 2, "[hotkey]\r\nckb_hotkey=1\r\nctrlvalue=1624\r\n"));
  ASSERT_TRUE(anna->start()) << anna->errors().toStdString();
  ASSERT_TRUE(ben->start()) << ben->errors().toStdString();
  ASSERT_TRUE(sign_in(anna, QStringLiteral("anna"), QString::fromStdString(stack.accounts()[0].second)))
      << windows_on_show(anna) << anna->errors().toStdString();
  ASSERT_TRUE(sign_in(ben, QStringLiteral("ben"), QString::fromStdString(stack.accounts()[1].second)))
      << windows_on_show(ben) << ben->errors().toStdString();

  // Anna keeps her Tennis club's window open from the start: it lists her and nobody else.
  const QString chat = QStringLiteral("Tfrm_messageform"), club_members = QStringLiteral("tvw_msgformlist");
  // The club window's member tree is a plain tree: its rows carry their text.
  auto member_row = [&](const QString& name) {
    const QJsonArray rows = anna->control().rows(chat, club_members);
    for (int i = 0; i < rows.size(); ++i)
      if (rows[i].toObject().value(QStringLiteral("text")).toString().startsWith(name)) return i;
    return -1;
  };
  auto members_text = [&] {
    std::string out;
    for (const QJsonValue& v : anna->control().rows(chat, club_members))
      out += v.toObject().value(QStringLiteral("text")).toString().toStdString() + "\n";
    return out;
  };
  {
    SCOPED_TRACE("Anna opens her club's window from the club tree");
    const QString clubs = QStringLiteral("tvw_clublist");
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("pbx_base_3")));
    ASSERT_TRUE(anna->wait_until([&] { return first_row_of(anna, kMain, clubs, QStringLiteral("Tennis club")) >= 0; }))
        << tree_text(anna, kMain, clubs);
    ASSERT_TRUE(anna->control().click_row(kMain, clubs, first_row_of(anna, kMain, clubs, QStringLiteral("Tennis club")),
                                          QStringLiteral("double")));
    ASSERT_TRUE(anna->wait_until([&] { return dialog::windows_of(anna, chat) == 1; })) << windows_on_show(anna);
    ASSERT_TRUE(anna->wait_until([&] { return member_row(QStringLiteral("Anna Berg")) >= 0; })) << members_text();
    EXPECT_LT(member_row(QStringLiteral("Ben Carter")), 0) << members_text();
  }
  {
    SCOPED_TRACE("Ben finds the club and sends his request");
    ASSERT_TRUE(ben->control().click(kMain, QStringLiteral("spb_findclub")));
    ASSERT_TRUE(ben->wait_until([&] { return dialog::windows_of(ben, kSearch) == 1; }));
    ASSERT_TRUE(ben->control().type(kSearch, QStringLiteral("edt_keyword"), QStringLiteral("Tennis")));
    ASSERT_TRUE(ben->control().click(kSearch, QStringLiteral("but_findclub")));
    ASSERT_TRUE(ben->wait_until([&] { return result_rows(ben).size() == 1; })) << windows_on_show(ben);
    ASSERT_TRUE(ben->control().click_row(kSearch, QStringLiteral("lvw_clublist"), 0));
    ASSERT_TRUE(ben->wait_until([&] {
      return dialog::text(ben, kSearch, "spb_findclub") == language_text("findclubform", "spb_findclub2");
    })) << result_rows(ben).join(QLatin1Char(';')).toStdString()
        << " / " << dialog::text(ben, kSearch, "spb_findclub").toStdString();
    ASSERT_TRUE(ben->control().click(kSearch, QStringLiteral("spb_findclub")));
    const QString join = QStringLiteral("Tfrm_joinclubform");
    ASSERT_TRUE(ben->wait_until([&] { return dialog::windows_of(ben, join) == 1; }));
    ASSERT_TRUE(ben->control().type(join, QStringLiteral("mem_verifymsg"), QStringLiteral("Doubles on Friday")));
    ASSERT_TRUE(ben->control().click(join, QStringLiteral("but_send")));
    ASSERT_TRUE(answer_box(ben, language_text("joinclubform", "msgbox1")));
    // Ben's search stays open while Anna answers.
  }
  const QString verify = QStringLiteral("Tfrm_joinclubverifyform");
  {
    SCOPED_TRACE("Anna opens the request from her tray icon and accepts it");
    // Until the request has arrived a click on the icon only brings the main window forward.
    ASSERT_TRUE(anna->wait_until(
        [&] {
          if (dialog::windows_of(anna, verify) == 1) return true;
          (void)anna->control().tray_click();
          return false;
        },
        60000))
        << windows_on_show(anna);
    ASSERT_TRUE(anna->wait_until([&] { return dialog::text(anna, verify, "mem_verifymsg") == "Doubles on Friday"; }));
    EXPECT_TRUE(dialog::text(anna, verify, "lbl_tips1").contains(QStringLiteral("Tennis club")))
        << dialog::text(anna, verify, "lbl_tips1").toStdString();
    ASSERT_TRUE(anna->control().click(verify, QStringLiteral("but_ok")));
    ASSERT_TRUE(anna->wait_until([&] { return dialog::windows_of(anna, verify) == 0; })) << windows_on_show(anna);
    ASSERT_TRUE(anna->wait_until(
        [&] { return stack.rows("SELECT type FROM im_imclubuser WHERE cid = 3 AND uid = 2;") == "0\n"; }, 30000));
  }
  {
    SCOPED_TRACE("Ben's open search counts him in the club once Anna let him in, and so does a new search");
    EXPECT_TRUE(ben->wait_until(
        [&] {
          const QStringList rows = result_rows(ben);
          return rows.size() == 1 && rows[0].section(QLatin1Char('|'), 2, 2) == QStringLiteral("2");
        },
        30000))
        << result_rows(ben).join(QLatin1Char(';')).toStdString();
    // Found again: the login server counted the club's members before the join; Ben's own
    // member list counts him.
    ASSERT_TRUE(ben->control().click(kSearch, QStringLiteral("but_prev")));
    ASSERT_TRUE(ben->control().click(kSearch, QStringLiteral("but_findclub")));
    EXPECT_TRUE(ben->wait_until(
        [&] {
          const QStringList rows = result_rows(ben);
          return rows.size() == 1 && rows[0].section(QLatin1Char('|'), 2, 2) == QStringLiteral("2");
        },
        30000))
        << result_rows(ben).join(QLatin1Char(';')).toStdString();
    ASSERT_TRUE(ben->control().close(kSearch));
  }
  {
    SCOPED_TRACE("Anna's open club window lists her new member without being opened again");
    ASSERT_EQ(dialog::windows_of(anna, chat), 1);
    EXPECT_TRUE(anna->wait_until([&] { return member_row(QStringLiteral("Ben Carter")) >= 0; }, 30000))
        << members_text();
    EXPECT_GE(member_row(QStringLiteral("Anna Berg")), 0) << members_text();
  }
  {
    SCOPED_TRACE("Ben's hot key opens the answer; his club tree holds the club");
    // The program acts on a press a moment later, and a press within that moment puts the action
    // off again (a held key acts once): each press is followed until it has acted. Until the answer
    // has arrived a press only hides or shows the main window.
    auto main_on_show = [&] {
      for (const QJsonValue& w : ben->control().windows()) {
        const QJsonObject o = w.toObject();
        if (o.value(QStringLiteral("class")).toString() == kMain)
          return o.value(QStringLiteral("visible")).toBool() && !o.value(QStringLiteral("minimized")).toBool();
      }
      return false;
    };
    ASSERT_TRUE(ben->wait_until(
        [&] {
          if (dialog::windows_of(ben, verify) == 1) return true;
          const bool was_on_show = main_on_show();
          if (!ben->control().hot_key(QStringLiteral("mHotkey"))) return false;
          return ben->wait_until(
                     [&] { return dialog::windows_of(ben, verify) == 1 || main_on_show() != was_on_show; }) &&
                 dialog::windows_of(ben, verify) == 1;
        },
        60000))
        << windows_on_show(ben);
    ASSERT_TRUE(ben->wait_until([&] {
      return dialog::text(ben, verify, "mem_verifymsg").contains(QStringLiteral("Tennis club"));
    })) << dialog::text(ben, verify, "mem_verifymsg").toStdString();
    EXPECT_FALSE(dialog::visible(ben, verify, "but_ok")) << "an answer has nothing to accept";
    ASSERT_TRUE(ben->control().click(verify, QStringLiteral("but_cancel")));
    ASSERT_TRUE(ben->wait_until([&] { return dialog::windows_of(ben, verify) == 0; }));
    // The hot key with nothing waiting hides or shows the main window; the tray brings it back.
    ASSERT_TRUE(ben->wait_until([&] {
      if (dialog::windows_of(ben, kMain) == 1) return true;
      (void)ben->control().tray_click();
      return false;
    }));
    ASSERT_TRUE(ben->control().click(kMain, QStringLiteral("pbx_base_3")));
    ASSERT_TRUE(ben->wait_until([&] { return ben.visible("tvw_clublist"); }));
    ASSERT_TRUE(ben->wait_until([&] {
      for (const QJsonValue& v : ben->control().rows(kMain, QStringLiteral("tvw_clublist")))
        if (v.toObject().value(QStringLiteral("what")).toString().startsWith(QStringLiteral("Tennis club")))
          return true;
      return false;
    }));
  }
}

}  // namespace
}  // namespace kv
