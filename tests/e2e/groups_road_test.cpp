// Contact groups and the club tree on the road: the real client program against the whole system
// of scripts/stack, driven through the test control. A contact added through the add-to-group
// submenu reaches the kernel's member table and the tree, one already in the group sends nothing,
// a member taken out and an empty group deleted go from both, a group with members cannot be
// deleted. The club tree: the demo clubs under their two roots, a refresh of a club's members,
// the per-club message mode, and a mode item with a root selected changing nothing.
//
// The stack's database gets what the demo directory lacks (Anna's groups, her membership of the
// second club) before she signs in. One thread (the test's); the stack's watchdog stops the
// servers however the test ends.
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

bool enabled(Client& c, const char* item) {
  return c->control().control(kMain, QString::fromUtf8(item)).value(QStringLiteral("enabled")).toBool();
}
bool checked(Client& c, const char* item) {
  return c->control().control(kMain, QString::fromUtf8(item)).value(QStringLiteral("checked")).toBool();
}

using GroupsRoad = AnnaRoad;

TEST_F(GroupsRoad, ContactGroupsAndTheClubTree) {
  // Anna's own groups: Friends with Ben (uid 2) in it, and an empty one; she also joined the
  // Book club (made by uid 9). The group list carries sort value and type and the client takes
  // them the other way round: 3 (an own group, which may be deleted) in both.
  ASSERT_TRUE(
      stack_.sql("INSERT INTO im_imgroup (gid, ouid, gname, gsort, gtype) VALUES (1, 1, 'Friends', 3, 3),"
                 " (2, 1, 'Spare', 3, 3);"
                 "INSERT INTO im_imgroupuser (ouid, gid, uid) VALUES (1, 1, 2);"
                 "INSERT INTO im_imclubuser (cid, uid, type) VALUES (2, 1, 0);"));
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  Client anna(folder.path(), stack_.port("port_run"));
  ASSERT_NO_FATAL_FAILURE(sign_in_anna(anna));

  const QString groups = QStringLiteral("tvw_commonlist");
  ASSERT_TRUE(anna.visible("pbx_base_2")) << "the group tab is hidden";
  ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("pbx_base_2")));
  ASSERT_TRUE(anna->wait_until([&] { return anna.visible("tvw_commonlist"); }));
  ASSERT_TRUE(anna->wait_until([&] {
    return described(anna, groups) == QStringList({QStringLiteral("0:Friends(0/1)"), QStringLiteral("1:Ben Carter"),
                                                   QStringLiteral("0:Spare(0/0)")});
  })) << described(anna, groups).join(QLatin1Char('\n')).toStdString();
  const std::string ben_row = stack_.rows("SELECT lid FROM im_imgroupuser WHERE ouid = 1 AND gid = 1 AND uid = 2;");
  ASSERT_FALSE(ben_row.empty());

  {
    SCOPED_TRACE("a contact already in the group: nothing is sent; one not in it: 601 stores it");
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("pbx_base_1")));
    ASSERT_TRUE(anna->wait_until([&] { return anna.visible("tvw_mainlist"); }));
    ASSERT_TRUE(anna->wait_until([&] { return shown_user_row(anna, QStringLiteral("Ben Carter")) >= 0; }))
        << described(anna, QStringLiteral("tvw_mainlist")).join(QLatin1Char('\n')).toStdString();
    const int ben = shown_user_row(anna, QStringLiteral("Ben Carter"));
    ASSERT_TRUE(anna->control().click_row(kMain, QStringLiteral("tvw_mainlist"), ben));
    ASSERT_TRUE(anna->wait_until([&] {
      return anna->control()
          .rows(kMain, QStringLiteral("tvw_mainlist"))[ben]
          .toObject()
          .value(QStringLiteral("selected"))
          .toBool();
    }));
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_addtogroup_1")));
    const int clara = shown_user_row(anna, QStringLiteral("Clara Diaz"));
    ASSERT_GE(clara, 0) << described(anna, QStringLiteral("tvw_mainlist")).join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(anna->control().click_row(kMain, QStringLiteral("tvw_mainlist"), clara));
    ASSERT_TRUE(anna->wait_until([&] {
      return anna->control()
          .rows(kMain, QStringLiteral("tvw_mainlist"))[clara]
          .toObject()
          .value(QStringLiteral("selected"))
          .toBool();
    }));
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_addtogroup_1")));
    // 601 with the owner, the contact and the group where the kernel reads them.
    ASSERT_TRUE(anna->wait_until(
        [&] { return stack_.rows("SELECT ouid, uid, gid FROM im_imgroupuser WHERE uid = 3;") == "1\t3\t1\n"; }));
    // The kernel takes a session's requests in order: Ben's row would have been stored again (a
    // new row number) had the first click sent anything.
    EXPECT_EQ(stack_.rows("SELECT lid FROM im_imgroupuser WHERE ouid = 1 AND gid = 1 AND uid = 2;"), ben_row);
    EXPECT_EQ(stack_.rows("SELECT COUNT(*) FROM im_imgroupuser;"), "2\n");
  }
  ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("pbx_base_2")));
  ASSERT_TRUE(anna->wait_until([&] { return anna.visible("tvw_commonlist"); }));
  ASSERT_TRUE(anna->wait_until([&] {
    return described(anna, groups) == QStringList({QStringLiteral("0:Friends(0/2)"), QStringLiteral("1:Ben Carter"),
                                                   QStringLiteral("1:Clara Diaz"), QStringLiteral("0:Spare(0/0)")});
  })) << described(anna, groups).join(QLatin1Char('\n')).toStdString();
  anna.shot(QStringLiteral("road-groups.png"));

  {
    SCOPED_TRACE("a group with members cannot be deleted; a member is taken out with 602");
    // The group opens with a click on its row, as a user opens it.
    if (!anna->control().rows(kMain, groups)[0].toObject().value(QStringLiteral("expanded")).toBool()) {
      ASSERT_TRUE(anna->control().click_row(kMain, groups, 0));
    }
    ASSERT_TRUE(anna->wait_until(
        [&] { return anna->control().rows(kMain, groups)[0].toObject().value(QStringLiteral("expanded")).toBool(); }));
    ASSERT_TRUE(anna->control().click_row(kMain, groups, 0, QStringLiteral("right")));
    ASSERT_TRUE(anna->wait_until([&] { return enabled(anna, "mmu_modifygroupname"); }));
    EXPECT_FALSE(enabled(anna, "mmu_deletegroup"));
    EXPECT_FALSE(enabled(anna, "mmu_removeuser"));
    ASSERT_TRUE(anna->control().click_row(kMain, groups, 2, QStringLiteral("right")));
    ASSERT_TRUE(anna->wait_until([&] { return enabled(anna, "mmu_removeuser"); }));
    EXPECT_FALSE(enabled(anna, "mmu_deletegroup"));
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_removeuser")));
    ASSERT_TRUE(
        anna->wait_until([&] { return stack_.rows("SELECT COUNT(*) FROM im_imgroupuser WHERE uid = 3;") == "0\n"; }));
    ASSERT_TRUE(anna->wait_until([&] {
      return described(anna, groups) == QStringList({QStringLiteral("0:Friends(0/1)"), QStringLiteral("1:Ben Carter"),
                                                     QStringLiteral("0:Spare(0/0)")});
    })) << described(anna, groups).join(QLatin1Char('\n')).toStdString();
  }
  {
    SCOPED_TRACE("the empty group is deleted with 605 after the question");
    ASSERT_TRUE(anna->control().click_row(kMain, groups, 2, QStringLiteral("right")));
    ASSERT_TRUE(anna->wait_until([&] { return enabled(anna, "mmu_deletegroup"); }));
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_deletegroup")));
    ASSERT_TRUE(answer_message_box(
        anna, language_text("form", "groupedit_msgbox10").replace(QStringLiteral("%s"), QStringLiteral("Spare")),
        QStringLiteral("Yes")))
        << windows_on_show(anna) << described(anna, groups).join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(anna->wait_until([&] { return stack_.rows("SELECT gid FROM im_imgroup WHERE ouid = 1;") == "1\n"; }));
    ASSERT_TRUE(anna->wait_until([&] {
      return described(anna, groups) == QStringList({QStringLiteral("0:Friends(0/1)"), QStringLiteral("1:Ben Carter")});
    })) << described(anna, groups).join(QLatin1Char('\n')).toStdString();
  }

  // The club tree: the Lunch club (Anna's own, eight members) under the first root, the Book club
  // (six members and Anna) under the second.
  const QString clubs = QStringLiteral("tvw_clublist");
  ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("pbx_base_3")));
  ASSERT_TRUE(anna->wait_until([&] { return anna.visible("tvw_clublist"); }));
  const QString own_root = language_text("mainform", "clubtype1"), other_root = language_text("mainform", "clubtype2");
  ASSERT_FALSE(own_root.isEmpty());
  ASSERT_TRUE(anna->wait_until([&] {
    return described(anna, clubs) ==
           QStringList({QStringLiteral("0:%1 ( 1 )").arg(own_root), QStringLiteral("1:Lunch club ( 8 ) mode 0"),
                        QStringLiteral("0:%1 ( 1 )").arg(other_root), QStringLiteral("1:Book club ( 7 ) mode 0")});
  })) << described(anna, clubs).join(QLatin1Char('\n')).toStdString();
  {
    SCOPED_TRACE("308 brings a club's member list again");
    ASSERT_TRUE(stack_.sql("INSERT INTO im_imclubuser (cid, uid, type) VALUES (1, 9, 0);"));
    ASSERT_TRUE(anna->control().click_row(kMain, clubs, 1, QStringLiteral("right")));
    ASSERT_TRUE(anna->wait_until([&] { return enabled(anna, "mmu_club_refresh"); }));
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_club_refresh")));
    ASSERT_TRUE(anna->wait_until([&] {
      return described(anna, clubs).value(1) == QStringLiteral("1:Lunch club ( 9 ) mode 0");
    })) << described(anna, clubs).join(QLatin1Char('\n')).toStdString();
  }
  const std::string options = anna->data_home().toStdString() + "/Korvu/users/1/uconfig.ini";
  {
    SCOPED_TRACE("a mode item writes the club's mode and ticks itself alone");
    ASSERT_TRUE(anna->control().click_row(kMain, clubs, 1, QStringLiteral("right")));
    ASSERT_TRUE(anna->wait_until(
        [&] { return anna->control().rows(kMain, clubs)[1].toObject().value(QStringLiteral("selected")).toBool(); }));
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_recvnoflash")));
    ASSERT_TRUE(anna->wait_until(
        [&] { return described(anna, clubs).value(1) == QStringLiteral("1:Lunch club ( 9 ) mode 1"); }));
    EXPECT_EQ(profile_get_int(options, "clubmsg", "1", -1), 1);
    EXPECT_EQ(profile_get_int(options, "clubmsg", "2", -1), -1);
    EXPECT_FALSE(checked(anna, "mmu_recvflash"));
    EXPECT_TRUE(checked(anna, "mmu_recvnoflash"));
    EXPECT_FALSE(checked(anna, "mmu_autopop"));
    EXPECT_FALSE(checked(anna, "mmu_no_recv"));
  }
  {
    SCOPED_TRACE("with a root selected a mode item changes nothing");
    ASSERT_TRUE(anna->control().click_row(kMain, clubs, 2, QStringLiteral("right")));
    ASSERT_TRUE(anna->wait_until(
        [&] { return anna->control().rows(kMain, clubs)[2].toObject().value(QStringLiteral("selected")).toBool(); }));
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_autopop")));
    // The control runs its actions in order: once the next row is selected the item's click ran.
    ASSERT_TRUE(anna->control().click_row(kMain, clubs, 3, QStringLiteral("right")));
    ASSERT_TRUE(anna->wait_until(
        [&] { return anna->control().rows(kMain, clubs)[3].toObject().value(QStringLiteral("selected")).toBool(); }));
    EXPECT_EQ(described(anna, clubs).value(1), QStringLiteral("1:Lunch club ( 9 ) mode 1"));
    EXPECT_EQ(described(anna, clubs).value(3), QStringLiteral("1:Book club ( 7 ) mode 0"));
    EXPECT_EQ(profile_get_int(options, "clubmsg", "1", -1), 1);
    EXPECT_EQ(profile_get_int(options, "clubmsg", "2", -1), -1);
  }
  anna.shot(QStringLiteral("road-clubs.png"));
  anna->stop();
}

}  // namespace
}  // namespace kv
