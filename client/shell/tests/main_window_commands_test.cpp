// The main window's commands, the contact-group tree and the club tree: what each command sends
// (byte for byte), opens (through the window's named operations for windows not in this build),
// asks or refuses, and how the trees follow the lists.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QPointer>

#include <fstream>
#include <string>
#include <vector>

#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/people/changepassword_form.h"
#include "client/people/groupedit_form.h"
#include "client/people/notice_form.h"
#include "client/platform/tests/test_app.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/msg_transceiver.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/shell/getmessage_form.h"
#include "client/shell/hotkey_edit.h"
#include "client/shell/option_form.h"
#include "client/shell/shots/contact_directory.h"
#include "client/shell/tests/main_window_fixture.h"
#include "client/skin/contact_node.h"
#include "client/skin/contact_tree.h"
#include "client/store/imdb.h"
#include "framework/packet.h"
#include "platform/profile.h"
#include "testkit/eventually.h"

namespace kv {
namespace {

using kv_test::MainWindowFixture;
using kv_test::TestMainWindow;

// Expected texts are looked up by key in the language resource instead of being spelled out, so a
// test names the message it expects and doesn't depend on its wording.
QString ui_text(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); }

// The message boxes of the test's window (the fixture's fake); what the start showed is dropped.
FakeDialogs* boxes_of(TestMainWindow*) { return static_cast<FakeDialogs*>(services().dialogs); }

// Own user 1 in department 10; colleagues 2-6 in 11; user 7 in 12.
void company(TestMainWindow* w, const char* rights = "111111111111111111111111") {
  // The directory is a global that may already exist when this runs. It is created only when
  // absent, so an existing one is filled in place and pointers to it stay valid.
  if (g_directory == nullptr) g_directory = new Tdirectory();
  // In a department row the second number is the parent, so 11 and 12 hang under 10. In a user row
  // the last braces hold the departments, and the number before them is what the trees show as
  // unread: Anna's 3 comes back as "(3) Anna" in the expected rows.
  kv_test::fill_directory(*g_directory, {{10, 0, 0, 1, u"Company"}, {11, 10, 1, 1, u"Sales"}, {12, 10, 1, 2, u"Board"}},
                          {{1, u"Own", 0, 1, 0, {10}},
                           {2, u"Anna", 0, 1, 3, {11}},
                           {3, u"Bert", 0, 1, 0, {11}},
                           {4, u"Cleo", 1, 1, 0, {11}},
                           {5, u"Dora", 0, 1, 0, {11}},
                           {6, u"Emil", 0, 1, 0, {11}},
                           {7, u"Finn", 0, 1, 0, {12}}});
  // One character per right, counted from zero, with '1' granting it. The default grants every
  // position; a test that needs a refusal passes a string with a single '0' in it.
  g_directory->permission.set_from_text(rights);
  // The own user id has to be 1 because the expected requests below carry it as a literal field,
  // as in golden(605, {1, 31}).
  g_run_base->my_uid = 1;
  g_run_base->make_user_folders(1);
  g_optiondata->open_user_config(1);
  w->show_phase(kPhaseContacts, false);
  w->fill_dept_tree(w->tvw_mainlist, 0);
  w->tvw_mainlist->FullExpand();
  // Tests compare the number of boxes exactly, often with 1. Anything raised while the window and
  // the lists were set up must be dropped last, or it would be counted as the answer to the
  // command under test.
  boxes_of(w)->boxes.clear();
}

// Builds the bytes a request must have. The length is 16 for the head plus 4 for each field, so
// golden(602, {1, 3, 30}) is 28 bytes with the fields at offsets 16, 20 and 24. Tests compare
// whole packets, so a wrong length, order or stray byte fails.
std::vector<uint8_t> golden(uint32_t command, std::vector<uint32_t> fields) {
  // The fixed head (the size again after the 12-byte head), then the fields in order.
  std::vector<uint8_t> p(16 + 4 * fields.size(), 0);
  TMemPut put(p.data(), static_cast<uint32_t>(p.size()));
  // The zeros move the write position past the head, so the first field lands at offset 16. The
  // head itself is written over them afterwards.
  put.put_zeros(16);
  for (uint32_t field : fields) put.put_u32(field);
  write_fixed_head(p.data(), command, static_cast<uint32_t>(p.size()));
  // The head comes from a shared helper, so a change in that helper could alter expected and sent
  // bytes alike. These four bytes are therefore pinned to literals. It has to be EXPECT: the
  // ASSERT macros return without a value and don't compile in a function that returns one.
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 8, p.begin() + 12), std::vector<uint8_t>({0x1C, 0x1F, 0x1E, 0x1D}));
  return p;
}

// Flattens a tree to one string per node, in tree order, with as many leading spaces as the node's
// level: a root gives "Team(0/3)", its child " Bert". A tree with a TestDescribe hook supplies its
// own text, otherwise the node's Text is used. One list comparison thus checks order, nesting and
// captions together.
QStringList rows(TkvTreeView* tree) {
  QStringList out;
  for (TTreeNode* n = tree->Items()->GetFirstNode(); n != nullptr; n = n->GetNext())
    out << QString(n->Level(), QLatin1Char(' ')) + (tree->TestDescribe ? tree->TestDescribe(n) : n->Text);
  return out;
}

// Groups are the roots of this tree, so members are not searched. A root without data is skipped;
// any other root is taken to hold a group record. The result is null when the group has no node,
// which the removal test relies on.
TTreeNode* group_node(TestMainWindow* w, uint32_t gid) {
  for (const auto& r : w->tvw_commonlist->Items()->roots()) {
    const auto* c = static_cast<const tag_contact_node*>(r->Data);
    if (c != nullptr && static_cast<const tag_group_data*>(c->record)->gid == gid) return r.get();
  }
  return nullptr;
}

// The submenu's items carry their group id in Tag. The dynamic_cast passes over actions that are
// not menu items of this kind, and null comes back when no item belongs to the group.
TMenuItem* add_item(TestMainWindow* w, uint32_t gid) {
  for (QAction* a : w->mmu_addcommonlist->submenu()->actions())
    if (auto* i = dynamic_cast<TMenuItem*>(a); i != nullptr && static_cast<uint32_t>(i->Tag) == gid) return i;
  return nullptr;
}

// Groups 30 "Team" (type 3: members 2, 3, 99 without a record), 31 "Empty" (type 3), 32 "Fixed"
// (type 1, member 4).
void groups(TestMainWindow* w) {
  // The second argument of add_group rises from 0 to 2 in the same order as the groups are
  // expected in the tree.
  Trun_grouplist& g = g_directory->groups;
  g.add_group(30, 0, "Team", 3);
  g.add_group(31, 1, "Empty", 3);
  g.add_group(32, 2, "Fixed", 1);
  // User 99 is in no department and has no user record. It adds to the total in "Team(0/3)" but
  // gets no row, so the group shows two children under a count of three.
  for (uint32_t uid : {2u, 3u, 99u}) g.add_member(30, uid);
  g.add_member(32, 4);
  w->fill_group_tree();
  // Expanding makes the members visible rows. The right-click test depends on it, because it
  // addresses rows by index: 0 Team, 1 Anna, 2 Bert, 3 Empty.
  w->tvw_commonlist->FullExpand();
}

TEST(GroupTree, FollowsTheListAndCountsMembersWithoutRecords) {
  // Qt needs an application object before the first widget is constructed, so this call comes
  // before the fixture creates a window.
  kv_test::core_app();
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  company(w);
  groups(w);
  EXPECT_EQ(rows(w->tvw_commonlist),
            (QStringList{"Team(0/3)", " (3) Anna", " Bert", "Empty(0/0)", "Fixed(0/1)", " Cleo"}));
  // One submenu entry per group, including the empty one and the one of type 1.
  EXPECT_EQ(w->mmu_addcommonlist->submenu()->actions().size(), 3);
  // A confirmed removal takes out the first node of the user in tree order, whatever its group.
  g_directory->groups.add_member(32, 3);
  // Bert is now in Team and in Fixed, and the refill gives him a node under both. That makes the
  // next call ambiguous on purpose: it names only the user, and the node under Team is the one
  // that goes. The row under Fixed stays, and Team's caption still reads (0/3).
  w->fill_group_tree();
  w->on_group_member_removed(true, 3);
  EXPECT_EQ(rows(w->tvw_commonlist),
            (QStringList{"Team(0/3)", " (3) Anna", "Empty(0/0)", "Fixed(0/2)", " Cleo", " Bert"}));
  // A refused removal keeps the tree and says so.
  w->on_group_member_removed(false, 2);
  // ASSERT stops the test here if no box came, since the next line reads element 0.
  ASSERT_EQ(fx.dialogs.boxes.size(), 1u);
  EXPECT_EQ(fx.dialogs.boxes[0].text, ui_text("form_groupedit_msgbox3"));
  w->remove_group_node(31);
  EXPECT_EQ(group_node(w, 31), nullptr);
  w->clear_group_tree();
  EXPECT_EQ(w->tvw_commonlist->Items()->Count(), 0);
}

// The group menu as the right button leaves it, for each place clicked.
TEST(GroupTree, RightClickEnablesWhatTheNodeAllows) {
  kv_test::core_app();
  // The switch is static and outlives this test, so the last line turns it on again for the tests
  // that follow. While it is off the handlers can be run without a menu appearing on the screen.
  TkvPopupMenu::set_show_popups(false);
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  company(w);
  groups(w);
  // The row rectangles used below depend on the layout, so window and tree get fixed sizes. The
  // tree's height of 400 also makes y = 1000 a point below everything it shows.
  w->resize(300, 600);
  w->tvw_commonlist->resize(280, 400);
  struct Row {
    const char* what;
    int row;  // the visible row clicked, -1 empty space
    bool del, remove, rename, broadcast;
  };
  const Row table[] = {
      {"empty space: only create", -1, false, false, false, false},
      {"a group with members: not deletable", 0, false, false, true, true},
      {"an empty group: deletable, nothing to broadcast to", 3, true, false, true, false},
      {"a member: removable", 1, false, true, false, false},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.what);
    // The items are enabled before each click, so a disabled item was disabled by this click and
    // is not left over from the row before.
    for (TMenuItem* i : {w->mmu_deletegroup, w->mmu_removeuser, w->mmu_modifygroupname, w->mmu_broadcast2})
      i->Enabled = true;
    int y = 1000;
    // Two pixels below the row's top edge is inside that row. With the expanded tree, index 3 is
    // "Empty(0/0)" and index 1 is Anna under Team.
    if (r.row >= 0) y = w->tvw_commonlist->Items()->rows()[static_cast<size_t>(r.row)]->DisplayRect(false).Top + 2;
    w->tvw_commonlistMouseDown(w->tvw_commonlist, mbRight, 0, 40, y);
    EXPECT_EQ(w->mmu_deletegroup->Enabled.get(), r.del);
    EXPECT_EQ(w->mmu_removeuser->Enabled.get(), r.remove);
    EXPECT_EQ(w->mmu_modifygroupname->Enabled.get(), r.rename);
    EXPECT_EQ(w->mmu_broadcast2->Enabled.get(), r.broadcast);
    EXPECT_EQ(w->mmu_broadcastfile2->Enabled.get(), r.broadcast);
    // Creating a group doesn't depend on the node, so it is expected to be enabled in every row of
    // the table.
    EXPECT_TRUE(w->mmu_creategroup->Enabled.get());
  }
  TkvPopupMenu::set_show_popups(true);
}

// Each group command: what it sends (zero-filled fixed requests) or shows.
TEST(GroupTree, CommandsSendOrRefuse) {
  kv_test::core_app();
  struct Row {
    const char* what;
    uint32_t select_group;   // group node selected (0: the member row below)
    uint32_t select_member;  // member of select_group selected
    // The commands are called through a member pointer with a null sender, so what they act on
    // comes from the selection in the tree.
    void (TestMainWindow::*command)(TObject*);
    int answer;
    // The complete list of packets the command may send. An empty list therefore means that
    // nothing was sent, not that the packets are left unchecked.
    std::vector<std::vector<uint8_t>> sent;
    const char* box;  // text key of the box shown (null: none)
  };
  using W = TestMainWindow;
  // In these requests the own user comes first, then the member if there is one, then the group:
  // {1, 3, 30} is user 1 taking user 3 out of group 30. Group 32 is of type 1, and the rows show
  // that deleting it is passed over silently while renaming it brings a box.
  const Row table[] = {
      {"delete an empty group on Yes: 605",
       31,
       0,
       &W::mmu_deletegroupClick,
       IDYES,
       {golden(605, {1, 31})},
       "form_groupedit_msgbox10"},
      {"delete an empty group on No: nothing", 31, 0, &W::mmu_deletegroupClick, IDNO, {}, "form_groupedit_msgbox10"},
      {"delete a group with members: refused", 30, 0, &W::mmu_deletegroupClick, IDYES, {}, "form_groupedit_msgbox12"},
      {"delete a group of another type: nothing", 32, 0, &W::mmu_deletegroupClick, IDYES, {}, nullptr},
      {"rename a group of another type: refused",
       32,
       0,
       &W::mmu_modifygroupnameClick,
       IDYES,
       {},
       "form_groupedit_msgbox9"},
      {"remove a member: 602 with its group",
       30,
       3,
       &W::mmu_removeuserClick,
       IDYES,
       {golden(602, {1, 3, 30})},
       nullptr},
      {"remove with a group selected: nothing", 30, 0, &W::mmu_removeuserClick, IDYES, {}, nullptr},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.what);
    // A new fixture for each row, because sent packets, boxes and group list would otherwise carry
    // over into the next comparison.
    MainWindowFixture fx;
    TestMainWindow* w = fx.create();
    company(w);
    groups(w);
    TTreeNode* n = group_node(w, r.select_group);
    ASSERT_NE(n, nullptr);
    // Looks for the member among the group's direct children. user_of can give null, so it is
    // tested before the id is read. If no child matches, n remains the group node.
    if (r.select_member != 0) {
      for (TTreeNode* m = n->getFirstChild(); m != nullptr; m = m->getNextSibling())
        if (user_of(m) != nullptr && user_of(m)->uid == r.select_member) n = m;
    }
    w->tvw_commonlist->SetSelected(n);
    // The fake dialogs return this value for the next question, so it has to be set before the
    // command runs.
    fx.dialogs.next_answer = r.answer;
    (w->*r.command)(nullptr);
    EXPECT_EQ(w->sent(), r.sent);
    if (r.box == nullptr) {
      EXPECT_TRUE(fx.dialogs.boxes.empty());
    } else {
      ASSERT_EQ(fx.dialogs.boxes.size(), 1u);
      // Of the texts in this table only the delete question has a placeholder, and both rows that
      // use it select group 31, hence the fixed name "Empty". Comparing with a std::string
      // compares characters; two plain char pointers would compare addresses.
      const QString expected = r.box == std::string("form_groupedit_msgbox10")
                                   ? ui_text(r.box).replace(QStringLiteral("%s"), QStringLiteral("Empty"))
                                   : ui_text(r.box);
      EXPECT_EQ(fx.dialogs.boxes[0].text, expected);
    }
  }
}

// The group's name from the server fills the question as a value, never as a pattern.
TEST(GroupTree, DeleteQuestionTakesTheNameAsText) {
  kv_test::core_app();
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  company(w);
  // A name full of printf specifiers. Used as a pattern it would consume arguments that don't
  // exist; used as a value it appears unchanged. The group has no members, so the command reaches
  // the question instead of refusing.
  g_directory->groups.add_group(40, 0, "%s%n%d", 3);
  w->fill_group_tree();
  w->tvw_commonlist->SetSelected(group_node(w, 40));
  fx.dialogs.next_answer = IDNO;
  w->mmu_deletegroupClick(nullptr);
  ASSERT_EQ(fx.dialogs.boxes.size(), 1u);
  // QString::replace does not scan the text it has inserted, so the "%s" inside the name survives
  // and the expected question contains "%s%n%d" exactly.
  EXPECT_EQ(fx.dialogs.boxes[0].text,
            ui_text("form_groupedit_msgbox10").replace(QStringLiteral("%s"), QStringLiteral("%s%n%d")));
}

// Renaming opens the group editor with the group, one at a time; the server's answer that the
// main window receives closes it.
TEST(GroupTree, RenameOpensTheEditorAndTheAnswerClosesIt) {
  kv_test::core_app();
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  company(w);
  groups(w);
  w->tvw_commonlist->SetSelected(group_node(w, 30));
  w->mmu_modifygroupnameClick(nullptr);
  // The second click must not open a second editor; the checks below look at the one g_groupedit
  // points to.
  w->mmu_modifygroupnameClick(nullptr);
  ASSERT_NE(g_groupedit, nullptr);
  EXPECT_EQ(g_groupedit->group_id, 30u);
  EXPECT_EQ(g_groupedit->create_mode, 0);
  EXPECT_EQ(g_groupedit->edt_name->text(), QString::fromStdU16String(g_directory->groups.find_group(30)->gname));
  EXPECT_EQ(w->account_dialog(MainDialog::kGroupEditor), g_groupedit->Handle());
  // The handle is entered in the window's dialog table before the answer is sent, so the window
  // has an open editor on record when KVM_GROUP_RENAMED arrives.
  w->dialogs[MainDialog::kGroupEditor] = g_groupedit->Handle();
  KVM_GROUP_RENAMED.send(w->Handle(), true, 30);
  EXPECT_EQ(g_groupedit, nullptr);
  // Qt carries out deferred deletion from the event loop, which a test doesn't run. Sending those
  // events by hand destroys the closed editor before the next one opens.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // A new group: the editor in create mode; the password item opens one password dialog.
  w->mmu_creategroupClick(nullptr);
  ASSERT_NE(g_groupedit, nullptr);
  EXPECT_EQ(g_groupedit->create_mode, 1);
  g_groupedit->Close();
  w->mmu_passwordClick(nullptr);
  // The pointer is kept so that the form after the second click can be compared with it. The null
  // check matters as well: if neither click opened a dialog, the two pointers would still be
  // equal.
  Tfrm_changepasswordform* first = g_changepasswordform;
  w->mmu_passwordClick(nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(g_changepasswordform, first);
  EXPECT_EQ(w->account_dialog(MainDialog::kPasswordChange), first->Handle());
  first->Close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The add-to-group submenu: the selected contact joins the group once.
TEST(GroupTree, AddToGroupSendsOnlyForANewMember) {
  kv_test::core_app();
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  company(w);
  groups(w);
  // User 5 is in no group yet, so this is the one case here in which a request is due.
  w->tvw_mainlist->SetSelected(w->find_user_node(5));
  add_item(w, 30)->Click();
  ASSERT_EQ(w->sent().size(), 1u);
  EXPECT_EQ(w->sent()[0], golden(601, {1, 5, 30}));
  // The tree changes right after the click, with no server answer fed in: the total goes from 3 to
  // 4 and Dora is added after Bert.
  EXPECT_EQ(rows(w->tvw_commonlist).mid(0, 4), (QStringList{"Team(0/4)", " (3) Anna", " Bert", " Dora"}));
  // Again, and a contact already a member: nothing more is sent.
  add_item(w, 30)->Click();
  // User 2 has been in group 30 from the start, so this covers a member that was not added through
  // the menu. The count of packets is cumulative: staying at 1 means neither click sent anything.
  w->tvw_mainlist->SetSelected(w->find_user_node(2));
  add_item(w, 30)->Click();
  EXPECT_EQ(w->sent().size(), 1u);
  // A department selected: no contact.
  w->tvw_mainlist->SetSelected(w->find_dept_node(11));
  add_item(w, 31)->Click();
  EXPECT_EQ(w->sent().size(), 1u);
}

// ---- clubs ------------------------------------------------------------------------------------------

// Clubs 50 (own, 3 unread, members 1 2 3), 51 (Anna's), 52 (Bert's, mode 3 stored).
void clubs(TestMainWindow* w) {
  kv_test::add_three_clubs(g_directory->clubs);
  // The mode is stored before the tree is filled, because the club rows show it: club 52 is
  // expected as " Chefs ( 0 ) mode 3".
  g_optiondata->set_club_msg_mode(52, 3);
  w->fill_club_tree();
}

// Walks the whole tree, since clubs sit under two different roots. The level is tested before the
// cast, so a root's data is never read as a club record. Null means the club has no node.
TTreeNode* club_node(TestMainWindow* w, uint32_t cid) {
  for (TTreeNode* n = w->tvw_clublist->Items()->GetFirstNode(); n != nullptr; n = n->GetNext())
    if (n->Level() == 1 && static_cast<const tag_ui_clubdata*>(n->Data)->cid == cid) return n;
  return nullptr;
}

TEST(ClubTree, TwoRootsWithCountsModesAndUnread) {
  kv_test::core_app();
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  company(w);
  w->fill_club_tree();
  const QString own = ui_text("mainform_clubtype1"), other = ui_text("mainform_clubtype2");
  // Both roots are present even without clubs, so a tree with nothing in it is not the empty state
  // here.
  EXPECT_EQ(rows(w->tvw_clublist), (QStringList{own + " ( 0 )", other + " ( 0 )"})) << "no clubs: two empty roots";
  clubs(w);
  // The number in brackets means different things by level: on a root it counts clubs, on a club
  // its members. Chess has 3 unread messages in front and 3 members behind; the creator's own club
  // goes under the first root, the other two under the second.
  EXPECT_EQ(rows(w->tvw_clublist), (QStringList{own + " ( 1 )", " (3) Chess ( 3 ) mode 0", other + " ( 2 )",
                                                " Choir ( 1 ) mode 0", " Chefs ( 0 ) mode 3"}));
  // Removing a club forgets its mode; a club without a node stays in the list.
  w->remove_club(52);
  EXPECT_EQ(club_node(w, 52), nullptr);
  EXPECT_EQ(g_directory->clubs.find_club(52), nullptr);
  EXPECT_EQ(g_optiondata->get_club_msg_mode(52), 0);
  // The node is deleted directly while the club stays in the list, which sets up the case where
  // remove_club finds no node.
  w->tvw_clublist->Items()->Delete(club_node(w, 51));
  w->remove_club(51);
  EXPECT_NE(g_directory->clubs.find_club(51), nullptr);
}

TEST(ClubTree, CommandsActOnClubNodesOnly) {
  kv_test::core_app();
  struct Row {
    const char* what;
    uint32_t cid;  // 0: the first root selected
    void (TestMainWindow::*command)(TObject*);
    int answer;
    std::vector<std::vector<uint8_t>> sent;
    const char* pending;  // the operation noted (null: none)
  };
  using W = TestMainWindow;
  // Club requests put the club before the user, the reverse of the group requests: {51, 1} is club
  // 51 and user 1. The delete command sends 306 for the own club 50 and 302 for a club created by
  // someone else. Both click rows use the same handler, and the unread count alone decides between
  // them.
  const Row table[] = {
      {"refresh: 308", 51, &W::mmu_club_refreshClick, IDYES, {golden(308, {51, 1})}, nullptr},
      {"refresh on a root: nothing", 0, &W::mmu_club_refreshClick, IDYES, {}, nullptr},
      {"leave on Yes: 302", 51, &W::mmu_delete_clubClick, IDYES, {golden(302, {51, 1, 1})}, nullptr},
      {"leave on No: nothing", 51, &W::mmu_delete_clubClick, IDNO, {}, nullptr},
      {"the creator deletes: 306", 50, &W::mmu_delete_clubClick, IDYES, {golden(306, {50, 1})}, nullptr},
      {"history of the club", 51, &W::mmu_viewclubhistoryClick, IDYES, {}, "show_history_form_club 51"},
      {"history on a root: nothing", 0, &W::mmu_viewclubhistoryClick, IDYES, {}, nullptr},
      {"club information", 50, &W::mmu_editclubinfoClick, IDYES, {}, "show_club_information_form 50"},
      {"members", 50, &W::mmu_editclubuserClick, IDYES, {}, "show_club_member_form 50"},
      {"a click with unread opens the club", 50, &W::tvw_clublistClick, IDYES, {}, "open_club_window 50"},
      {"a click without unread: nothing", 51, &W::tvw_clublistClick, IDYES, {}, nullptr},
      {"a double click opens the club", 51, &W::tvw_clublistDblClick, IDYES, {}, "open_club_window 51"},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.what);
    MainWindowFixture fx;
    TestMainWindow* w = fx.create();
    company(w);
    w->switch_left_list(kPanelClubs);
    clubs(w);
    w->tvw_clublist->SetSelected(r.cid == 0 ? w->tvw_clublist->Items()->GetFirstNode() : club_node(w, r.cid));
    fx.dialogs.next_answer = r.answer;
    // Operations noted while the window was built and the panel switched are dropped, so that what
    // is read below belongs to the command.
    w->clear_pending_calls();
    (w->*r.command)(nullptr);
    EXPECT_EQ(w->sent(), r.sent);
    bool noted = false;
    // rfind with position 0 is a starts-with test. Only names beginning with "open_club" or
    // "show_" count, for example "show_history_form_club 51"; other noted operations do not make a
    // "nothing" row fail.
    for (const std::string& p : w->pending_calls()) noted |= p.rfind("open_club", 0) == 0 || p.rfind("show_", 0) == 0;
    if (r.pending != nullptr) {
      EXPECT_TRUE(w->pending(r.pending));
    } else {
      EXPECT_FALSE(noted);
    }
  }
}

// A mode item writes "clubmsg"/<club id> and ticks exactly itself; a root is ignored.
TEST(ClubTree, ModeItemsWriteTheClubsKeyAndTickOneItem) {
  kv_test::core_app();
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  company(w);
  clubs(w);
  // The order matters: the index of an item is the mode number it must store, from 0 for
  // mmu_recvflash to 3 for mmu_no_recv.
  TMenuItem* const modes[] = {w->mmu_recvflash, w->mmu_recvnoflash, w->mmu_autopop, w->mmu_no_recv};
  w->tvw_clublist->SetSelected(club_node(w, 51));
  for (int m = 0; m < 4; ++m) {
    SCOPED_TRACE(m);
    // One handler serves the four items and tells them apart by the sender, so the item is passed
    // as the argument.
    w->mmu_no_recvClick(modes[m]);
    EXPECT_EQ(g_optiondata->get_club_msg_mode(51), m);
    // The mode is checked in three places: the options object, the user's file and the club's
    // record. Reading the file with -1 as default keeps a missing key from passing as mode 0.
    EXPECT_EQ(profile_get_int(g_optiondata->user_config_file(), "clubmsg", "51", -1), m);
    EXPECT_EQ(g_directory->clubs.find_club(51)->msgmode, static_cast<uint32_t>(m));
    for (int k = 0; k < 4; ++k) EXPECT_EQ(modes[k]->Checked.get(), k == m) << k;
  }
  w->tvw_clublist->SetSelected(w->tvw_clublist->Items()->GetFirstNode());
  // The loop left club 51 at 3, and this item stands for 0. A changed value would mean the click
  // on a root had still reached the last club.
  w->mmu_no_recvClick(w->mmu_recvflash);
  EXPECT_EQ(g_optiondata->get_club_msg_mode(51), 3) << "a root is ignored";
  // The menu ticks the stored mode of the selected club.
  w->tvw_clublist->SetSelected(club_node(w, 52));
  w->ppm_clubPopup(w->ppm_club);
  EXPECT_TRUE(w->mmu_no_recv->Checked.get());
}

TEST(ClubTree, MenuFollowsCreatorAndConnection) {
  kv_test::core_app();
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  company(w);
  w->switch_left_list(kPanelClubs);
  clubs(w);
  struct Row {
    const char* what;
    uint32_t cid;
    bool offline;
    bool edit, del, refresh, open;
    const char* delete_key;
  };
  // The rows spell out the rule: editing needs the own club and a connection, deleting and
  // refreshing need a club and a connection, and opening needs just the connection. The caption
  // differs too, as the same item deletes an own club but leaves another's. A null key means the
  // caption is not compared.
  const Row table[] = {
      {"own club online", 50, false, true, true, true, true, "mainform_mmu_delete_club"},
      {"other club online", 51, false, false, true, true, true, "mainform_mmu_exit_club"},
      {"own club offline", 50, true, false, false, false, false, nullptr},
      {"a root online", 0, false, false, false, false, true, nullptr},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.what);
    // All rows share one window and one g_net, so the state is set for each row and put back to
    // signed in after the loop.
    g_net->signed_out = r.offline ? 1 : 0;
    w->tvw_clublist->SetSelected(r.cid == 0 ? w->tvw_clublist->Items()->GetFirstNode() : club_node(w, r.cid));
    w->ppm_clubPopup(w->ppm_club);
    EXPECT_EQ(w->mmu_editclubinfo->Enabled.get(), r.edit);
    EXPECT_EQ(w->mmu_editclubuser->Enabled.get(), r.edit);
    EXPECT_EQ(w->mmu_delete_club->Enabled.get(), r.del);
    EXPECT_EQ(w->mmu_club_refresh->Enabled.get(), r.refresh);
    EXPECT_EQ(w->mmu_club_msg->Enabled.get(), r.open);
    if (r.delete_key != nullptr) {
      EXPECT_EQ(w->mmu_delete_club->Caption.get(), ui_text(r.delete_key));
    }
    // This second menu is independent of the selected club; creating a club depends on the
    // connection alone.
    w->ppm_club2Popup(w->ppm_club2);
    EXPECT_EQ(w->mmu_create_club2->Enabled.get(), !r.offline);
  }
  g_net->signed_out = 0;
}

// ---- commands --------------------------------------------------------------------------------------

TEST(MainCommands, CtrlF11OpensOptionsOnlyInTheContactView) {
  kv_test::core_app();
  struct Row {
    const char* what;
    uint32_t phase;
    uint32_t key, flags;
    bool handled;
  };
  // VK_F1 + 10 is F11, as the function key codes are consecutive. The rows change one condition at
  // a time: the modifier, the key, then the phase.
  const Row table[] = {
      {"Ctrl+F11 in the contact view", kPhaseContacts, VK_F1 + 10, KF_CONTROL, true},
      {"F11 alone", kPhaseContacts, VK_F1 + 10, 0, false},
      {"Ctrl+F10", kPhaseContacts, VK_F1 + 9, KF_CONTROL, false},
      {"Ctrl+F11 while signing in", kPhaseSigningIn, VK_F1 + 10, KF_CONTROL, false},
      {"Ctrl+F11 at the sign-in view", kPhaseSignIn, VK_F1 + 10, KF_CONTROL, false},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.what);
    MainWindowFixture fx;
    TestMainWindow* w = fx.create();
    w->show_phase(r.phase, false);
    TWMKey key{r.key, r.flags};
    bool handled = false;
    w->FormShortCut(key, handled);
    EXPECT_EQ(handled, r.handled);
    // The dialog must exist exactly when the key was reported as handled, so a key swallowed
    // without effect fails just like a dialog opened without claiming the key.
    EXPECT_EQ(g_optionform != nullptr, r.handled);
    if (g_optionform != nullptr) {
      EXPECT_EQ(g_optionform->current_page(), 0);
      g_optionform->Close();
      // The closed dialog is destroyed here, before the fixture and its window go at the end of
      // the loop body.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
}

// The options from the menu: OK registers the message key at once and the main window applies
// what the dialog saved (stay on top).
TEST(MainCommands, OptionsFromTheMenuTakeEffect) {
  kv_test::core_app();
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  company(w);
  w->mmu_optionClick(nullptr);
  ASSERT_NE(g_optionform, nullptr);
  Tfrm_optionform* f = g_optionform;
  EXPECT_EQ(f->current_page(), 0);
  f->ckb_awaytop->click();
  f->show_page(1);
  f->ckb_hotkey->click();
  f->hotkey1->set_hot_key(0x431);  // Alt+1
  f->but_ok->click();
  // Destroys the closed dialog. From here f points to nothing, so the checks below use the stored
  // values and the window instead.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(g_optionform, nullptr);
  EXPECT_EQ(profile_get_int(g_optiondata->user_config_file(), "hotkey", "ctrlvalue", 0), 0x431);
  ASSERT_EQ(fx.hot_keys.keys.size(), 1u);
  // 0x431 splits into a low byte 0x31, the key '1', and a high byte 4, the Alt flag of a hot-key
  // control. Registering a hot key uses other flag values, so Alt must arrive as MOD_ALT and not
  // as the 4 that was stored.
  EXPECT_EQ(fx.hot_keys.keys[0].vk, uint32_t{'1'});
  EXPECT_EQ(fx.hot_keys.keys[0].modifiers, MOD_ALT);
  EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(w->mmu_ontop->Checked);
}

// The photo shape: with nothing stored every window reads one default (the pop-up draws the
// shaped border, as the chat window and the options do), and a change made in the options reaches
// the open incoming-message pop-up.
TEST(MainCommands, APhotoShapeChangeReachesTheOpenPopup) {
  kv_test::core_app();
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  company(w);
  // Reading with -1 as default shows that nothing is stored, so the true on the next line can only
  // be the built-in default.
  ASSERT_EQ(profile_get_int(g_optiondata->user_config_file(), "capture", "ckb_photoshape", -1), -1);
  EXPECT_TRUE(photo_shape_option());
  w->show_message_popup_form(QPoint(300, 200));
  ASSERT_NE(g_getmessageform, nullptr);
  // A QPointer becomes null when its object is destroyed. That lets the wait below test the pop-up
  // even if applying the options should close it.
  QPointer<Tfrm_getmessageform> popup = g_getmessageform;
  EXPECT_TRUE(popup->shaped_border()) << "the pop-up starts from the same default as the options";
  w->mmu_option->Click();
  ASSERT_NE(g_optionform, nullptr);
  Tfrm_optionform* f = g_optionform;
  f->show_page(5);
  EXPECT_TRUE(f->rbt_photo_rect->isChecked());
  f->rbt_photo_circle->click();
  f->but_ok->click();
  EXPECT_FALSE(photo_shape_option());
  // The stored option has changed already, but the open pop-up may follow only while events are
  // processed. The wait also ends when the pop-up disappears, and the next assertion tells that
  // apart from a real change of shape.
  ASSERT_TRUE(kv_test::pump_until([&] { return popup.isNull() || !popup->shaped_border(); }));
  ASSERT_FALSE(popup.isNull());
  EXPECT_FALSE(popup->shaped_border());
  w->hide_message_popup_form();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Opening a conversation: oneself, a hidden department, a stranger, a colleague with unread.
TEST(MainCommands, OpenMessageFormChecksWhoItIs) {
  kv_test::core_app();
  struct Row {
    const char* what;
    uint32_t uid;
    bool hide_board;
    const char* pending;  // the operation noted
    const char* box;
    bool card;  // the own profile card opened
  };
  const Row table[] = {
      {"oneself: the own card", 1, false, nullptr, nullptr, true},
      {"a colleague", 7, false, "open_user_chat 7", nullptr, false},
      {"a colleague of a hidden department", 7, true, nullptr, "message_error_deptnoinlist", false},
      {"a user not listed", 404, false, nullptr, nullptr, false},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.what);
    MainWindowFixture fx;
    TestMainWindow* w = fx.create();
    company(w);
    if (r.hide_board) {
      // Hides department 12, the only one user 7 belongs to. The same user opens a chat without
      // this, so the refusal comes from the department.
      g_directory->depts.set_dept_flag(12);
      g_directory->depts.set_filter_mode(2);
    }
    w->clear_pending_calls();
    EXPECT_EQ(w->open_message_form(r.uid), 0u);
    if (r.pending != nullptr) {
      EXPECT_TRUE(w->pending(r.pending));
    } else {
      // Each unexpected operation is reported with its name, which says more on failure than a
      // plain check for emptiness.
      for (const std::string& p : w->pending_calls()) ADD_FAILURE() << "noted " << p;
    }
    // A card opens once: asking again brings the same card forward.
    const HWND card = w->information_card_of(r.uid);
    EXPECT_EQ(card != 0, r.card);
    if (r.card) {
      w->open_information_card(r.uid);
      EXPECT_EQ(w->information_card_of(r.uid), card);
      int cards = 0;
      // An equal handle doesn't rule out a second card for the same user, so the entries of the
      // card kind in the list of open forms are counted as well.
      for (const tag_form_entry* e : g_vclcommon->get_form_list()) cards += e->kind == kFormKindInformation ? 1 : 0;
      EXPECT_EQ(cards, 1);
      // PostMessage only queues the close, so events are processed until the card has left the
      // window's records, before the fixture is destroyed.
      PostMessage(card, WM_CLOSE, 0, 0);
      EXPECT_TRUE(kvtest::eventually([&] {
        QCoreApplication::processEvents();
        return w->information_card_of(r.uid) == 0;
      }));
    }
    ASSERT_EQ(fx.dialogs.boxes.size(), r.box != nullptr ? 1u : 0u);
    if (r.box != nullptr) {
      EXPECT_EQ(fx.dialogs.boxes[0].text, ui_text(r.box));
    }
  }
}

// The multi-party window: right 11 (messages) or 12 (files), its target from the current page.
TEST(MainCommands, MultipartyNeedsItsRightAndTakesTheCurrentPage) {
  kv_test::core_app();
  struct Row {
    const char* what;
    const char* rights;
    int32_t page;
    bool add_selected, file_page;
    const char* pending;
    const char* box;
  };
  const char* all = "111111111111111111111111";
  // Positions count from zero: eleven ones come before the zero here, and twelve in the string
  // below it.
  const char* no11 = "111111111110111111111111";
  const char* no12 = "111111111111011111111111";
  const Row table[] = {
      {"messages without right 11", no11, kPanelContacts, true, false, nullptr, "purviewinfo_pur_box15"},
      {"files without right 12", no12, kPanelContacts, true, true, nullptr, "purviewinfo_pur_box11"},
      {"files with 12 only", no11, kPanelContacts, true, true, "open_multiparty_chat dept 11 files", nullptr},
      {"contact page: the department", all, kPanelContacts, true, false, "open_multiparty_chat dept 11 messages",
       nullptr},
      {"contact page, nothing added", all, kPanelContacts, false, false, "open_multiparty_chat none 0 messages",
       nullptr},
      {"club page: the club", all, kPanelClubs, true, false, "open_multiparty_chat club 50 messages", nullptr},
      {"group page: the group even unasked", all, kPanelCommon, false, true, "open_multiparty_chat group 30 files",
       nullptr},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.what);
    MainWindowFixture fx;
    TestMainWindow* w = fx.create();
    company(w, r.rights);
    groups(w);
    clubs(w);
    // A selection is made in all three trees, so the expected target shows which page was
    // consulted: department 11, club 50 or group 30. With a single selection a wrong page could go
    // unnoticed.
    w->tvw_mainlist->SetSelected(w->find_dept_node(11));
    w->tvw_clublist->SetSelected(club_node(w, 50));
    w->tvw_commonlist->SetSelected(group_node(w, 30));
    w->switch_left_list(r.page);
    w->clear_pending_calls();
    w->open_multiparty_form(r.add_selected, w, r.file_page);
    if (r.pending != nullptr) {
      EXPECT_TRUE(w->pending(r.pending));
    }
    ASSERT_EQ(fx.dialogs.boxes.size(), r.box != nullptr ? 1u : 0u);
    if (r.box != nullptr) {
      EXPECT_EQ(fx.dialogs.boxes[0].text, ui_text(r.box));
    }
  }
}

TEST(MainCommands, PhotoMenuOnlyInTheContactView) {
  kv_test::core_app();
  TkvPopupMenu::set_show_popups(false);
  for (uint32_t phase : {kPhaseSignIn, kPhaseSigningIn, kPhaseFailure, kPhaseNotice, kPhaseContacts}) {
    SCOPED_TRACE(phase);
    MainWindowFixture fx;
    TestMainWindow* w = fx.create();
    w->show_phase(phase, false);
    // The counter only grows, so the difference is compared. Both buttons are tried before it is
    // read: the expected 1 covers the right click and leaves no room for a menu from the left one.
    const int before = w->ppm_mainmenu->popup_count();
    w->on_photo_mouse_down(nullptr, mbRight, 0, 0, 0);
    w->on_photo_mouse_down(nullptr, mbLeft, 0, 0, 0);
    // Without a photo view no menu is expected even in the contact view, so the test follows what
    // the window actually has.
    const bool shown = phase == kPhaseContacts && w->photo_view != nullptr;
    EXPECT_EQ(w->ppm_mainmenu->popup_count() - before, shown ? 1 : 0);
    if (shown) {
      EXPECT_FALSE(w->mmu_about->Visible.get()) << "the reduced menu";
      EXPECT_FALSE(w->mmu_skinmanager->Visible.get());
    }
  }
  TkvPopupMenu::set_show_popups(true);
}

// The web panel's 8825 pops its menu at the screen point it carries; other messages go on.
TEST(MainCommands, BrowserPanelMenuAtThePointGiven) {
  kv_test::core_app();
  TkvPopupMenu::set_show_popups(false);
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  const int before = w->ppm_ie->popup_count();
  w->pnl_imbrowser->Perform(KVM_BROWSER_MENU, 321, 654);
  EXPECT_EQ(w->ppm_ie->popup_count(), before + 1);
  EXPECT_EQ(w->ppm_ie->last_popup().x, 321);
  EXPECT_EQ(w->ppm_ie->last_popup().y, 654);
  // The neighbouring message number with other coordinates must leave the count unchanged, which
  // shows that the panel reacts to the number and not to any message.
  w->pnl_imbrowser->Perform(KVM_BROWSER_MENU + 1, 1, 2);
  EXPECT_EQ(w->ppm_ie->popup_count(), before + 1);
  TkvPopupMenu::set_show_popups(true);
}

TEST(MainCommands, MessagePopupPlace) {
  // The position is computed by a static function from plain numbers, so this test needs neither
  // an application object nor a window.
  const RECT screen{0, 0, 1920, 1080};
  struct Row {
    const char* what;
    int left, top;
    int x, y;
  };
  // A place past an edge is moved to 200 before it: 5000 becomes 1920 - 200 = 1720 and 2000
  // becomes 1080 - 200 = 880, while the other coordinate stays. The absent place gives 1920 - 100
  // = 1820 across and 100 down. Both values must be 0 to count as absent.
  const Row table[] = {
      {"(0, 0) counts as absent", 0, 0, 1820, 100}, {"a place on the screen", 300, 400, 300, 400},
      {"left only 0 is a place", 0, 400, 0, 400},   {"beyond the width", 5000, 400, 1720, 400},
      {"beyond the height", 300, 2000, 300, 880},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.what);
    const QPoint at = Tfrm_korvu_mainform::message_popup_position(r.left, r.top, screen);
    EXPECT_EQ(at, QPoint(r.x, r.y));
  }
}

// The checker gets the received path as its one argument; it runs only when switched on and present.
TEST(MainCommands, VirusCheckArgumentList) {
  kv_test::core_app();
  struct Row {
    const char* what;
    bool on;
    bool checker_exists;
    bool file_exists;
    bool runs;
  };
  const Row table[] = {
      {"on, present", true, true, true, true},
      {"off", false, true, true, false},
      {"checker missing: skipped", true, false, true, false},
      {"received file missing", true, true, false, false},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.what);
    MainWindowFixture fx;
    TestMainWindow* w = fx.create();
    company(w);
    const std::string checker = fx.root() + "/scan tool";
    // The name holds spaces and characters a shell would interpret. It must arrive unchanged as
    // one argument, and the space in the checker's own path must not split the program name
    // either.
    const std::string received = fx.root() + "/a file; rm -rf ~ $(x).txt";
    // The stream is a temporary, so the file is closed at the end of the statement and exists
    // before the check runs. Its content is never executed, as starts are recorded by the
    // fixture's shell.
    if (r.checker_exists) std::ofstream(checker) << "#!/bin/sh\n";
    if (r.file_exists) std::ofstream(received) << "x";
    g_optiondata->write_bool("transfer", "ckb_killtool", r.on);
    g_optiondata->write_string("transfer", "edt_killtool", QString::fromStdString(checker).toStdU16String());
    fx.shell.started.clear();
    w->run_virus_check(QString::fromStdString(received).toStdU16String());
    if (r.runs) {
      ASSERT_EQ(fx.shell.started.size(), 1u);
      EXPECT_EQ(fx.shell.started[0].first, QString::fromStdString(checker));
      // Comparing the whole list checks the number of arguments along with the text: a split name
      // would give more than one entry.
      EXPECT_EQ(fx.shell.started[0].second, QStringList{QString::fromStdString(received)});
    } else {
      EXPECT_TRUE(fx.shell.started.empty());
    }
  }
}

// The purge deletes the folder's plain files; folders, links and what links point to stay.
TEST(MainCommands, PurgeDeletesPlainFilesOnly) {
  kv_test::core_app();
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  // The trailing slash is part of the value, because the file names below are appended to it
  // directly.
  const std::string temp = fx.root() + "/temp/";
  const std::string outside = fx.root() + "/keep.txt";
  ::mkdir(temp.c_str(), 0700);
  ::mkdir((temp + "sub").c_str(), 0700);
  std::ofstream(temp + "a.tmp") << "a";
  std::ofstream(temp + ".hidden") << "h";
  std::ofstream(temp + "sub/inner") << "i";
  std::ofstream(outside) << "k";
  ASSERT_EQ(::symlink(outside.c_str(), (temp + "link").c_str()), 0);
  w->delete_folder_files(temp);
  struct stat st {};
  EXPECT_NE(::stat((temp + "a.tmp").c_str(), &st), 0);
  EXPECT_NE(::stat((temp + ".hidden").c_str(), &st), 0);
  // lstat looks at the link itself. stat would follow it to keep.txt and so could not tell a
  // deleted link from a deleted target; the next check covers the target.
  EXPECT_EQ(::lstat((temp + "link").c_str(), &st), 0) << "a link is not followed nor deleted";
  EXPECT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(::stat((temp + "sub/inner").c_str(), &st), 0);
  w->delete_folder_files(fx.root() + "/missing/");  // nothing to do, no crash
}

TEST(MainCommands, ServerAddressFromTheInstallerName) {
  struct Row {
    const char* path;
    bool taken;
    const char* host;
    int port;
  };
  // The host lies between the last two underscores and the port between the last one and the
  // extension, so "korvu_setup_" may contain an underscore of its own. The host must have four
  // numeric parts, which rules out "localhost" and "1.2.3". The port must be digits throughout; 0,
  // 65535 and 70000 are refused.
  const Row table[] = {
      {"/opt/setup/korvu_setup_1.2.3.4_8000.exe", true, "1.2.3.4", 8000},
      {"C:\\down\\any_10.0.0.7_443.msi", true, "10.0.0.7", 443},
      {"prefix_localhost_8000.exe", false, "", 0},
      {"prefix_1.2.3.4_0.exe", false, "", 0},
      {"prefix_1.2.3.4_70000.exe", false, "", 0},
      {"prefix_1.2.3.4_65535.exe", false, "", 0},
      {"prefix_1.2.3.4_80x.exe", false, "", 0},
      {"prefix_1.2.3_80.exe", false, "", 0},
      {"nounderscore.exe", false, "", 0},
      {"", false, "", 0},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.path);
    std::string host;
    int port = 0;
    EXPECT_EQ(Tfrm_korvu_mainform::parse_server_address(r.path, host, port), r.taken);
    // Host and port are compared only after a success; for a refused name the test asks nothing of
    // them.
    if (r.taken) {
      EXPECT_EQ(host, r.host);
      EXPECT_EQ(port, r.port);
    }
  }
}

TEST(MainCommands, ImportServerAddressKeepsAnAddressAndErasesTheEntry) {
  kv_test::core_app();
  struct Row {
    const char* what;
    const char* ini;
    const char* host;  // serveraddr after the import
    int port;
  };
  const Row table[] = {
      {"taken", "[otheraddr]\naddr=/tmp/x_1.2.3.4_8000.exe\n", "1.2.3.4", 8000},
      {"refused host", "[otheraddr]\naddr=/tmp/x_local_8000.exe\n", "", -1},
      {"refused port", "[otheraddr]\naddr=/tmp/x_1.2.3.4_70000.exe\n", "", -1},
      {"existing address kept",
       "[server_addr_info]\nserveraddr=9.9.9.9\nserverport=1\n[otheraddr]\naddr=/tmp/x_1.2.3.4_8000.exe\n", "9.9.9.9",
       1},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.what);
    MainWindowFixture::Options o;
    // The file must be in place before the window is created, because the import runs as part of
    // creation. That is also why the window returned by create() is not used.
    o.setting_ini = r.ini;
    MainWindowFixture fx(o);
    fx.create();
    const std::string ini = fx.appdata() + "/users/setting.ini";
    EXPECT_EQ(profile_get_string(ini, "server_addr_info", "serveraddr"), r.host);
    EXPECT_EQ(profile_get_int(ini, "server_addr_info", "serverport", -1), r.port);
    // The entry goes whenever the address was read; an existing address leaves the file as it is.
    const bool kept = std::string(r.what) == "existing address kept";
    EXPECT_EQ(profile_get_string(ini, "otheraddr", "addr").empty(), !kept);
  }
}

TEST(MainCommands, SignInBoxesAndRecentContacts) {
  kv_test::core_app();
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  struct Row {
    bool auto_before, pswd_before, auto_after, pswd_after;
  };
  // The expected remember box is the new auto state or the old remember state: ticking auto turns
  // it on, while unticking auto leaves it as it was.
  const Row table[] = {
      {false, false, true, true},  // ticking auto ticks remember
      {false, true, true, true},
      {true, true, false, true},  // unticking leaves remember
      {true, false, false, false},
  };
  for (const Row& r : table) {
    // The handler runs after the box has changed, so the test sets the new state first and then
    // calls the handler itself.
    w->gui_checkbox_auto->Checked = r.auto_after;
    w->gui_checkbox_pswd->Checked = r.pswd_before;
    w->gui_checkbox_autoClick(w->gui_checkbox_auto);
    EXPECT_EQ(w->gui_checkbox_pswd->Checked.get(), r.pswd_after);
  }
  // Deleting all recent contacts removes the file even with an empty tree.
  company(w);
  const std::string file = w->recent_file();
  ASSERT_FALSE(file.empty());
  // The file is written after the window has been filled, so it has entries while the tree has
  // none. A command that worked through the tree's nodes alone would leave it behind.
  std::ofstream(file) << "5,7\n";
  ASSERT_EQ(w->tvw_lastuser->Items()->Count(), 0);
  w->mmu_delalllastuserClick(nullptr);
  struct stat st {};
  EXPECT_NE(::stat(file.c_str(), &st), 0);
}

// A system notice is stored as type 4 whatever its kind; the notice command needs a selection.
TEST(MainCommands, SystemNoticesAndTheNoticeCommand) {
  kv_test::core_app();
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  company(w);
  delete g_dbx_imdb;
  // The global message store is replaced by one in the fixture's own folder, so the count of
  // stored messages starts from zero.
  g_dbx_imdb = new Tdbx_imdb();
  ASSERT_TRUE(g_dbx_imdb->open_utf8(fx.root() + "/msg.db"));
  for (uint16_t kind : {1, 2, 7}) {
    auto* n = new tag_notice_record{};
    n->sender = 6;
    n->kind = kind;
    std::strcpy(n->title, "Title");
    std::strcpy(n->body, "Body");
    w->show_system_notice(n);
  }
  Tdb_message_list stored;
  // Asks for messages of user 6 with type 4. The limit of 10 is above the 3 expected, so a notice
  // stored twice would show up in the size.
  g_dbx_imdb->select_last_party_messages(stored, 6, 4, 10);
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& m : stored) {
    EXPECT_EQ(m->type, 4);
    EXPECT_EQ(m->sendid, 6u);
    // Title and body share one text column, joined by "|||".
    EXPECT_STREQ(m->message, "Title|||Body");
  }
  // The composer: nothing selected, a department, a user's department; and without right 10.
  w->clear_pending_calls();
  w->tvw_mainlist->SetSelected(nullptr);
  w->mmu_sendsystemmsgClick(nullptr);
  // Without a selection the command ends silently: no composer is opened and no box explains it.
  EXPECT_TRUE(w->pending_calls().empty());
  EXPECT_TRUE(fx.dialogs.boxes.empty());
  w->tvw_mainlist->SetSelected(w->find_user_node(7));
  w->mmu_sendsystemmsgClick(nullptr);
  ASSERT_NE(g_systemmsgform, nullptr);
  // User 7 was selected, not a department. The composer is expected to have department 12, the
  // user's own, checked instead.
  TTreeNode* dept = find_contact_node(g_systemmsgform->tvw_userlist, kContactNodeDept, 12);
  ASSERT_NE(dept, nullptr);
  EXPECT_EQ(Tfrm_systemmsgform::check_of(dept), 2) << "the user's department is checked";
  delete g_systemmsgform;
  // The zero is at position 10, counted from zero. User 7 is still selected, so the selection that
  // opened the composer a moment ago is now met with a box.
  g_directory->permission.set_from_text("1111111111011111111111111");
  w->mmu_sendsystemmsgClick(nullptr);
  ASSERT_EQ(fx.dialogs.boxes.size(), 1u);
  EXPECT_EQ(fx.dialogs.boxes[0].text, ui_text("purviewinfo_pur_box17"));
}

}  // namespace
}  // namespace kv
