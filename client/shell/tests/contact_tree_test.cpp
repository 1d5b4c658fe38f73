// The contact view: the organisation tree filled from tables of departments and users, the order
// of siblings, the live changes of users and departments in place, the recent contacts and their
// file, the away-reply captions and the refresh throttle.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QMouseEvent>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/people/clubuser_form.h"
#include "client/people/notice_form.h"
#include "client/platform/message_numbers.h"
#include "client/platform/tests/test_app.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/directory_snapshot.h"
#include "client/session/ptl_protocol.h"
#include "client/shell/refresh_queue.h"
#include "client/shell/shots/contact_directory.h"
#include "client/shell/tests/main_window_fixture.h"
#include "client/skin/contact_tree.h"
#include "platform/codepage.h"
#include "platform/paths.h"

namespace kv {
namespace {

using kv_test::DeptRow;
using kv_test::UserRow;

// The tree as text: "D<did>" and "U<uid>" with children in brackets, "-" for a row without data.
std::string shape_of(const TTreeNode* n) {
  std::string s;
  if (const tag_dept_data* d = dept_of(n)) s = "D" + std::to_string(d->did);
  else if (const tag_user_data* u = user_of(n)) s = "U" + std::to_string(u->uid);
  else s = "-";
  if (n->Count() > 0) {
    s += "[";
    for (int i = 0; i < n->Count(); ++i) s += (i ? " " : "") + shape_of(n->Item(i));
    s += "]";
  }
  return s;
}
std::string shape_of(TkvTreeView* tree) {
  std::string s;
  for (const auto& r : tree->Items()->roots()) s += (s.empty() ? "" : " ") + shape_of(r.get());
  return s;
}

TEST(ContactTree, FillsDepartmentsInStoredOrderWithTheirMembers) {
  kv_test::core_app();
  struct Row {
    const char* what;
    std::vector<DeptRow> depts;
    std::vector<UserRow> users;
    uint32_t own, filter;
    std::string shape;
    uint32_t unknown_first = 0;  // the own user's first membership names this unknown department
  };
  const std::vector<DeptRow> company = {{10, 0, 0, 1, u"Company"}, {11, 10, 1, 2, u"Sales"}, {12, 10, 1, 1, u"Support"}};
  const Row rows[] = {
      {"members under their departments, users before sub-departments, departments by display order",
       company,
       {{1, u"Own", 0, 1, 0, {10}}, {2, u"Ann", 0, 0, 0, {11}}, {3, u"Bob", 4, 1, 0, {11}}, {4, u"Cy", 0, 1, 0, {12, 11}}},
       1, 0, "D10[U1 D12[U4] D11[U4 U2 U3]] - -"},
      {"a department whose parent comes later becomes a root",
       {{10, 0, 0, 1, u"Company"}, {12, 11, 2, 1, u"Team"}, {11, 10, 1, 1, u"Sales"}},
       {{1, u"Own", 0, 1, 0, {10}}, {2, u"Ann", 0, 1, 0, {12}}},
       1, 0, "D10[U1 D11] D12[U2] - -"},
      {"an unknown first department gives an empty tree", company, {{1, u"Own", 0, 1, 0, {10}}}, 1, 0, "", 99},
      {"a signed-in user without a department gives an empty tree", company, {{1, u"Own", 0, 1, 0, {}}}, 1, 0, ""},
      {"a filter keeps its department and what lies under it",
       company, {{1, u"Own", 0, 1, 0, {10}}, {2, u"Ann", 0, 1, 0, {11}}}, 1, 11, "D11[U2] - -"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Tdirectory dir;
    kv_test::fill_directory(dir, row.depts, row.users);
    tag_deptuser_sub_node unknown{row.own, row.unknown_first, 0};
    tag_user_data* own = dir.users.find_user(row.own);
    if (row.unknown_first != 0) own->memberships.insert(own->memberships.begin(), &unknown);
    TkvTreeView tree(nullptr);
    std::map<uint32_t, TTreeNode*> nodes, main_nodes;
    std::vector<TTreeNode*> tail;
    fill_contact_tree(&tree, dir, row.own, row.filter, nodes, &main_nodes, &tail);
    {
      Tread_guard g(dir.lock);
      sort_contact_tree(&tree);
    }
    EXPECT_EQ(shape_of(&tree), row.shape);
    EXPECT_EQ(tail.size(), row.shape.empty() ? 0u : 2u);
    EXPECT_EQ(nodes.size(), main_nodes.size());
    clear_contact_nodes(&tree);
    if (row.unknown_first != 0) own->memberships.erase(own->memberships.begin());
  }
}

TEST(ContactTree, SiblingOrderIsStableOnThePartKeys) {
  kv_test::core_app();
  struct Row {
    const char* what;
    std::vector<UserRow> users;  // all in department 10, in this member order
    std::string shape;
    bool same_order = false;  // every user gets the same order
  };
  const Row rows[] = {
      // The fill puts each member first, so the rows stand in reverse before the sort.
      {"equal keys keep their order", {{1, u"a", 4}, {2, u"b", 4}, {3, u"c", 4}, {4, u"d", 4}}, "D10[U4 U3 U2 U1]", true},
      {"the order in the department decides last", {{1, u"a", 4}, {2, u"b", 4}, {3, u"c", 4}}, "D10[U1 U2 U3]"},
      {"unread first, more unread first, whatever the status",
       {{1, u"a", 0}, {2, u"b", 4, 1, 1}, {3, u"c", 3, 1, 3}, {4, u"d", 1}}, "D10[U3 U2 U1 U4]"},
      {"status before order: online, away, busy, hidden, offline",
       {{1, u"a", 4}, {2, u"b", 3}, {3, u"c", 2}, {4, u"d", 1}, {5, u"e", 0}}, "D10[U5 U4 U3 U2 U1]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Tdirectory dir;
    std::vector<UserRow> users = row.users;
    for (UserRow& u : users) u.depts = {10};
    kv_test::fill_directory(dir, {{10, 0, 0, 1, u"Company"}}, users);
    TkvTreeView tree(nullptr);
    std::map<uint32_t, TTreeNode*> nodes;
    fill_contact_tree(&tree, dir, 1, 0, nodes, nullptr, nullptr);
    if (row.same_order)
      for (auto& [uid, u] : dir.users.users) u->order = 7;
    {
      Tread_guard g(dir.lock);
      sort_contact_tree(&tree);
    }
    EXPECT_EQ(shape_of(&tree), row.shape);
    clear_contact_nodes(&tree);
  }
  // Departments: one level by display order, another level keeps its places; equal orders keep
  // their order.
  Tdirectory dir;
  kv_test::fill_directory(dir,
                          {{10, 0, 0, 1, u"C"}, {21, 10, 1, 3, u"x"}, {22, 10, 2, 1, u"odd"}, {23, 10, 1, 1, u"y"},
                           {24, 10, 1, 3, u"z"}},
                          {{1, u"Own", 0, 1, 0, {10}}});
  TkvTreeView tree(nullptr);
  std::map<uint32_t, TTreeNode*> nodes;
  fill_contact_tree(&tree, dir, 1, 0, nodes, nullptr, nullptr);
  {
    Tread_guard g(dir.lock);
    sort_contact_tree(&tree);
  }
  EXPECT_EQ(shape_of(&tree), "D10[U1 D23 D22 D21 D24]");
  clear_contact_nodes(&tree);
}

TEST(ContactTree, ThePartsCompareAnswersOneOrZero) {
  tag_user_data a, b;
  a.status = b.status = 0;
  a.order = b.order = 5;
  EXPECT_EQ(Tfrm_korvu_mainform::compare_users(&a, &b), 0);
  EXPECT_EQ(Tfrm_korvu_mainform::compare_users(&b, &a), 0);
  b.unread = 2;
  EXPECT_EQ(Tfrm_korvu_mainform::compare_users(&a, &b), 1);
  EXPECT_EQ(Tfrm_korvu_mainform::compare_users(&b, &a), 0);
  EXPECT_EQ(Tfrm_korvu_mainform::compare_users(nullptr, &a), 0);
}

TEST(RecentFile, ParsesLinesAndFormatsInDisplayOrder) {
  struct Row {
    const char* what;
    std::string text;
    size_t entries;
    uint32_t lines;
  };
  const Row rows[] = {
      {"a stamp, a line without a colon, an empty line", "7:1001\nno colon\n\n", 1, 3},
      {"carriage returns and a last line without its end", "2:5\r\n1:6", 2, 2},
      {"nothing", "", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    uint32_t lines = 99;
    const auto e = parse_recent_file(row.text, &lines);
    EXPECT_EQ(e.size(), row.entries);
    EXPECT_EQ(lines, row.lines);
  }
  uint32_t lines = 0;
  const auto e = parse_recent_file("7:1001\n", &lines);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].stamp, 7u);
  EXPECT_EQ(e[0].uid, 1001u);
  EXPECT_EQ(format_recent_file({5, 6, 7}, 20), "3:5\n2:6\n1:7\n");
  EXPECT_EQ(format_recent_file({5, 6, 7}, 2), "3:5\n2:6\n");
  EXPECT_EQ(format_recent_file({}, 20), "");
}

TEST(AwayReplyCaption, TenCharactersShowWholeElevenAreCut) {
  const struct {
    QString text, caption;
  } rows[] = {{QStringLiteral("0123456789"), QStringLiteral("0123456789")},
              {QStringLiteral("0123456789A"), QStringLiteral("0123456789...")},
              {QString(), QString()}};
  for (const auto& r : rows) EXPECT_EQ(reply_caption(r.text), r.caption) << r.text.toStdString();
}

TEST(RefreshThrottle, OneRefreshASecondAndATrailingOne) {
  Trefresh_throttle t;
  EXPECT_TRUE(t.request(10000));  // the first refresh at once
  t.refreshed(10000);
  EXPECT_FALSE(t.request(10500));  // 500 ms later: kept for later
  EXPECT_TRUE(t.trailing());
  EXPECT_FALSE(t.trailing_due(10999));
  EXPECT_EQ(t.wait_for_trailing(10600), 400u);
  EXPECT_TRUE(t.trailing_due(11000));
  t.refreshed(11000);
  EXPECT_FALSE(t.trailing());
  EXPECT_TRUE(t.request(12100));  // 1.1 s after the last: at once
}

class Counter : public TMsgWindow {
 public:
  std::atomic<int> got{0};

 protected:
  void WndProc(TMessage& m) override {
    if (m.Msg == KVM_SORT_CONTACTS) ++got;
  }
};

TEST(RefreshThrottle, TheWorkerPostsOnceAndTrailsABurstAndStopsWhenOff) {
  kv_test::core_app();
  Counter target;
  {
    Tgui_refreshqueue q;
    EXPECT_FALSE(q.request()) << "a request while off is dropped";
    q.set_target(target.Handle(), KVM_SORT_CONTACTS, 0, 0);
    q.set_enabled(true);
    ASSERT_TRUE(q.request());
    ASSERT_TRUE(kv_test::pump_until([&] { return target.got.load() == 1; }));
    // A burst inside the second: one trailing refresh follows.
    for (int i = 0; i < 5; ++i) q.request();
    ASSERT_TRUE(kv_test::pump_until([&] { return target.got.load() == 2; }, 20000));
    EXPECT_EQ(q.refreshes(), 2u);
    q.set_enabled(false);
    EXPECT_FALSE(q.request());
    EXPECT_EQ(q.refreshes(), 2u);
    q.set_enabled(true);  // on again, then destroyed while its worker waits
  }
  SUCCEED() << "destroyed while waiting without a hang";
}

// Presence changes applied by another thread (as the session's connection thread does) while the
// tree fills, sorts and paints: the painters and the fill read records under the shared lock, so
// a checked build sees no race and no freed record.
TEST(ContactTree, PresenceFromAWorkerWhileTheTreeFillsAndPaints) {
  kv_test::core_app();
  Tdirectory dir;
  std::vector<DeptRow> depts = {{10, 0, 0, 1, u"Company"}};
  std::vector<UserRow> users;
  for (uint32_t d = 0; d < 8; ++d) depts.push_back({20 + d, 10, 1, static_cast<uint16_t>(d), u"Team"});
  for (uint32_t u = 1; u <= 400; ++u) users.push_back({u, u"User", static_cast<uint16_t>(u % 5), 1, 0, {20 + u % 8}});
  users[0].depts = {10};
  kv_test::fill_directory(dir, depts, users);
  Tcontact_paint paint;
  TkvTreeView tree(nullptr);
  tree.resize(240, 600);
  tree.OnCustomDrawItem = [&](TkvTreeView* t, TTreeNode* n, TCustomDrawState st, bool& d) {
    d = false;
    Tread_guard g(dir.lock);
    draw_contact_item(paint, t, n, row_mode(st));
  };
  std::atomic<bool> stop{false};
  std::atomic<int> changes{0};
  std::thread worker([&] {
    for (uint16_t i = 0; !stop.load(); ++i) {
      dir.users.set_status(1 + i % 400, static_cast<uint16_t>(i % 5), true, 1, "", 0, 0, 0);
      ++changes;
    }
  });
  std::map<uint32_t, TTreeNode*> nodes;
  for (int round = 0; round < 20 || changes.load() < 1000; ++round) {
    fill_contact_tree(&tree, dir, 1, 0, nodes, nullptr, nullptr);
    {
      Tread_guard g(dir.lock);
      sort_contact_tree(&tree);
    }
    tree.FullExpand();
    tree.paint_now();
  }
  stop = true;
  worker.join();
  EXPECT_EQ(tree.Items()->Count(), 9 + 400);
  clear_contact_nodes(&tree);
}

// ---- the main window -----------------------------------------------------------------------------

class ContactView : public ::testing::Test {
 protected:
  void SetUp() override {
    w = fx.create();
    g_run_base->my_uid = 1;
    g_run_base->make_user_folders(1);
    make_dirs(g_optiondata->data_dir() + "1");
    g_optiondata->open_user_config(1);
    if (g_directory == nullptr) g_directory = new Tdirectory();
    kv_test::fill_directory(*g_directory,
                            {{10, 0, 0, 1, u"Company"}, {11, 10, 1, 1, u"Sales"}, {12, 10, 1, 2, u"Support"}},
                            {{1, u"Own", 0, 1, 0, {10}}, {2, u"Ann", 0, 0, 0, {11}}, {3, u"Bob", 4, 1, 0, {11}},
                             {4, u"Cy", 1, 1, 0, {12}}});
    w->fill_dept_tree(w->tvw_mainlist, 0);
  }
  std::string file() const { return g_run_base->get_database_dir(true) + "lastuse.dat"; }
  std::string read_file() const {
    QFile f(QString::fromStdString(file()));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("(none)");
  }
  static kv_test::MainWindowFixture::Options english() {
    kv_test::MainWindowFixture::Options o;
    o.setting_ini = "[baseconfig]\r\nlanguagedir=1033\r\nskindir=default\r\n";
    return o;
  }
  kv_test::MainWindowFixture fx{english()};
  kv_test::TestMainWindow* w = nullptr;
};

TEST_F(ContactView, UsersAndDepartmentsChangeInPlace) {
  EXPECT_EQ(shape_of(w->tvw_mainlist), "D10[U1 D11[U2 U3] D12[U4]] - -");
  TTreeNode* sales = w->find_dept_node(11);
  TTreeNode* ann = w->find_user_node(2);
  // A new user in Support comes first there; the other rows are the same nodes.
  auto* eve = new tag_user_data();
  eve->uid = 5;
  eve->name = u"Eve";
  eve->status = 4;
  g_directory->users.add_or_update(eve);
  g_directory->depts.add_membership(12, 5, 0);
  KVM_USER_RECORD.perform(w, 5);
  EXPECT_EQ(shape_of(w->tvw_mainlist), "D10[U1 D11[U2 U3] D12[U5 U4]] - -");
  EXPECT_EQ(w->find_dept_node(11), sales);
  EXPECT_EQ(w->find_user_node(2), ann);
  // Bob moves to Support: he leaves Sales and comes first in Support.
  g_directory->depts.remove_member(11, 3);
  KVM_USER_LEFT_DEPT.perform(w, 3, 11);
  g_directory->depts.add_membership(12, 3, 0);
  KVM_USER_ENTERED_DEPT.perform(w, 3, 12);
  EXPECT_EQ(shape_of(w->tvw_mainlist), "D10[U1 D11[U2] D12[U3 U5 U4]] - -");
  // A department under Sales and one whose parent is unknown (a root before the blank rows).
  auto* team = new tag_dept_data();
  team->did = 13;
  team->pdid = 11;
  team->name = u"Team";
  g_directory->depts.update_dept(team);
  KVM_DEPT_CHANGED.perform(w, 13);
  auto* lone = new tag_dept_data();
  lone->did = 14;
  lone->pdid = 77;
  lone->name = u"Lone";
  g_directory->depts.update_dept(lone);
  KVM_DEPT_CHANGED.perform(w, 14);
  EXPECT_EQ(shape_of(w->tvw_mainlist), "D10[U1 D11[U2 D13] D12[U3 U5 U4]] D14 - -");
  // A user deleted: its row and its record go, the rest stays.
  KVM_USER_REMOVED.perform(w, 2);
  EXPECT_EQ(shape_of(w->tvw_mainlist), "D10[U1 D11[D13] D12[U3 U5 U4]] D14 - -");
  EXPECT_EQ(g_directory->users.find_user(2), nullptr);
  EXPECT_EQ(w->find_dept_node(11), sales);
  // The rows a road test reads.
  const QJsonArray rows = w->tvw_mainlist->test_rows();
  EXPECT_EQ(rows[0].toObject()["what"].toString(), QStringLiteral("Company(2/4)"));
}

TEST_F(ContactView, DeletingTheOwnAccountSignsOutAndTellsTheUser) {
  w->show_phase(kPhaseContacts, false);
  KVM_USER_REMOVED.perform(w, 1);
  EXPECT_EQ(w->phase(), kPhaseSignIn);
  ASSERT_FALSE(fx.dialogs.boxes.empty());
  EXPECT_EQ(fx.dialogs.boxes.back().text, QString::fromStdU16String(get_text_or_empty("mainform_accountdeled")));
  EXPECT_FALSE(fx.dialogs.boxes.back().text.isEmpty());
  EXPECT_EQ(fx.dialogs.boxes.back().flags, static_cast<uint32_t>(MB_ICONINFORMATION));
}

TEST_F(ContactView, RecentContactsKeepTheirFile) {
  // The file of three lines gives one entry and the counter 3.
  {
    QFile f(QString::fromStdString(file()));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("7:2\nno colon\n\n");
  }
  w->load_recent_contacts();
  EXPECT_EQ(w->tvw_lastuser->Items()->Count(), 1);
  EXPECT_EQ(w->recent_counter, 3u);
  // The next message adds its peer and rewrites the file in display order (the loaded stamp 7
  // stays above the new stamp 4).
  w->add_recent_contact(4);
  EXPECT_EQ(w->recent_counter, 4u);
  EXPECT_EQ(read_file(), "2:2\n1:4\n");
  // With the default limit the 21st contact drops the oldest.
  w->mmu_delalllastuserClick(w);
  for (uint32_t uid = 100; uid < 121; ++uid) {
    auto* u = new tag_user_data();
    u->uid = uid;
    u->name = u"Someone";
    g_directory->users.add_or_update(u);
  }
  for (uint32_t uid = 100; uid < 120; ++uid) w->add_recent_contact(uid);
  EXPECT_EQ(w->tvw_lastuser->Items()->Count(), 20);
  EXPECT_NE(w->find_recent_node(100), nullptr);
  w->add_recent_contact(120);
  EXPECT_EQ(w->tvw_lastuser->Items()->Count(), 20);
  EXPECT_EQ(w->find_recent_node(100), nullptr) << "the oldest is dropped";
  EXPECT_EQ(read_file().substr(0, 7), "20:120\n");
  // A lowered limit trims at the next message.
  g_optiondata->write_int("normal", "lbl_lastusercount", 5);
  w->add_recent_contact(3);
  EXPECT_EQ(w->tvw_lastuser->Items()->Count(), 5);
  EXPECT_EQ(read_file().substr(0, 4), "5:3\n");
  // Deleting the only entry removes the file.
  w->mmu_delalllastuserClick(w);
  EXPECT_FALSE(QFile::exists(QString::fromStdString(file())));
  w->add_recent_contact(3);
  w->tvw_lastuser->SetSelected(w->find_recent_node(3));
  w->mmu_dellastuserClick(w);
  EXPECT_EQ(w->tvw_lastuser->Items()->Count(), 0);
  EXPECT_FALSE(QFile::exists(QString::fromStdString(file())));
  // Unknown users and id 0 are not added.
  w->add_recent_contact(0);
  w->add_recent_contact(999);
  EXPECT_EQ(w->tvw_lastuser->Items()->Count(), 0);
}

// An organisation list that arrives mid-session no longer names Bob: his record is freed. The
// recent contacts keep their order at the records now listed, Bob's row goes, the contact tree is
// filled anew with Sales still expanded, and both trees paint (a checked build sees no freed record).
TEST_F(ContactView, AnOrganisationReloadBindsTheTreesToTheRecordsNowListed) {
  for (uint32_t uid : {2u, 3u, 4u}) w->add_recent_contact(uid);
  ASSERT_EQ(w->tvw_lastuser->Items()->Count(), 3);
  w->find_dept_node(11)->Expand(false);
  tag_org_snapshot org;
  org.whole = org.has_depts = org.has_users = true;
  for (const kv_test::DeptRow& d : std::vector<kv_test::DeptRow>{
           {10, 0, 0, 1, u"Company"}, {11, 10, 1, 1, u"Sales"}, {12, 10, 1, 2, u"Support"}})
    org.depts.push_back(kv_test::make_dept(d));
  for (const auto& [uid, did] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 10}, {2, 11}, {4, 12}}) {
    auto r = std::make_unique<tag_user_data>();
    r->uid = uid;
    r->name = u"Someone";
    r->status = 4;
    r->present = 1;
    org.users.push_back(std::move(r));
    org.members.push_back({uid, did, 0});
  }
  w->reload_organisation([&] { EXPECT_TRUE(apply_organisation(*g_directory, org)); });
  ASSERT_EQ(g_directory->users.find_user(3), nullptr);
  std::vector<uint32_t> recent;
  for (const auto& n : w->tvw_lastuser->Items()->roots()) {
    const auto* u = static_cast<const tag_user_data*>(n->Data);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u, g_directory->users.find_user(u->uid)) << "a recent row at a record no longer listed";
    recent.push_back(u->uid);
  }
  EXPECT_EQ(recent, (std::vector<uint32_t>{4, 2}));
  EXPECT_EQ(shape_of(w->tvw_mainlist), "D10[U1 D11[U2] D12[U4]] - -");
  EXPECT_TRUE(w->find_dept_node(11)->Expanded());
  w->tvw_lastuser->paint_now();
  w->tvw_mainlist->FullExpand();
  w->tvw_mainlist->paint_now();
  EXPECT_GT(w->tvw_lastuser->last_painted_rows(), 0);
}

// A user who is in a contact group and in an open search leaves the directory, deleted (4006) or
// missing from a reloaded organisation: no group row and no search row reaches the freed record
// (a checked build sees any read of it), and both lists paint.
void bob_leaves_no_row(kv_test::TestMainWindow* w, const std::function<void()>& remove_bob) {
  w->show_phase(kPhaseContacts, false);
  g_directory->groups.add_group(30, 0, "Team", 3);
  for (uint32_t uid : {2u, 3u}) g_directory->groups.add_member(30, uid);
  w->fill_group_tree();
  w->tvw_commonlist->FullExpand();
  w->edt_search->Text = QStringLiteral("bo");
  ASSERT_GT(w->tvw_searchlist->Items()->Count(), 0);
  remove_bob();
  ASSERT_EQ(g_directory->users.find_user(3), nullptr);
  for (TkvTreeView* tree : {w->tvw_commonlist, w->tvw_searchlist}) {
    for (TTreeNode* n = tree->Items()->GetFirstNode(); n != nullptr; n = n->GetNext()) {
      const tag_user_data* u = tree == w->tvw_searchlist ? static_cast<const tag_user_data*>(n->Data) : user_of(n);
      if (u == nullptr) continue;
      EXPECT_NE(u->uid, 3u);
      EXPECT_EQ(u, g_directory->users.find_user(u->uid)) << "a row at a record no longer listed";
    }
    tree->paint_now();
  }
  EXPECT_TRUE(w->pnl_searchbg->Visible.get());
}

TEST_F(ContactView, ADeletedUserLeavesNoGroupOrSearchRow) {
  bob_leaves_no_row(w, [&] { KVM_USER_REMOVED.perform(w, 3); });
}

// A colleague in two departments is deleted (4006, then 2185) while the notice composer and the
// club member editor are open: every tree that shows users drops all his rows, one per department,
// and the presence changes that follow sort and paint over records that stand (a checked build
// sees any read of a freed one). His record stays, marked gone, until sign-out.
TEST_F(ContactView, AUserDeletedFromTwoDepartmentsLeavesNoRowInAnyTree) {
  g_directory->depts.add_membership(12, 3, 9);  // Bob is in Sales and in Support
  g_directory->depts.update_counts();
  kv_test::add_three_clubs(g_directory->clubs);  // club 50: members 1, 2 and 3
  w->show_phase(kPhaseContacts, false);
  w->fill_dept_tree(w->tvw_mainlist, 0);
  Tfrm_systemmsgform* composer = show_notice_composer(0);
  Tfrm_clubuserform* members = show_clubuser_form(w, 50);
  w->dialogs[MainDialog::kClubMembers] = members->Handle();  // the window's seam: the open editor
  ASSERT_EQ(members->shown_members(), (std::vector<uint32_t>{1, 2, 3}));
  const auto rows_of = [](TkvTreeView* tree, uint32_t uid) {
    size_t n = 0;
    for (TTreeNode* node = tree->Items()->GetFirstNode(); node != nullptr; node = node->GetNext())
      if (const tag_user_data* u = user_of(node); u != nullptr && u->uid == uid) ++n;
    return n;
  };
  struct Tree {
    const char* what;
    TkvTreeView* tree;
  };
  const Tree trees[] = {{"the contact tree", w->tvw_mainlist},
                        {"the notice composer's recipients", composer->tvw_userlist},
                        {"the club member editor's directory", members->tvw_deptuserlist}};
  for (const Tree& t : trees) {
    SCOPED_TRACE(t.what);
    t.tree->FullExpand();
    ASSERT_EQ(rows_of(t.tree, 3), 2u) << "one row per department";
  }
  KVM_USER_REMOVED.perform(w, 3);
  // Presence changes of the others follow.
  g_directory->users.set_status(2, 1, true, 0, "", 0, 0, 0);
  g_directory->users.set_status(4, 4, true, 0, "", 0, 0, 0);
  w->Perform(KVM_REPAINT_CONTACTS, 0, 0);
  for (const Tree& t : trees) {
    SCOPED_TRACE(t.what);
    EXPECT_EQ(rows_of(t.tree, 3), 0u);
    EXPECT_EQ(rows_of(t.tree, 2), 1u) << "the others stay";
    {
      Tread_guard g(g_directory->lock);
      sort_contact_tree(t.tree);
    }
    t.tree->paint_now();
  }
  EXPECT_EQ(members->shown_members(), (std::vector<uint32_t>{1, 2})) << "nor is he a member any more";
  EXPECT_EQ(g_directory->users.find_user(3), nullptr);
  EXPECT_EQ(g_directory->users.gone_count(), 1u) << "his record stays until sign-out";
  composer->Close();
  members->Close();
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(ContactView, AReloadWithoutAUserLeavesNoGroupOrSearchRow) {
  bob_leaves_no_row(w, [&] {
    tag_org_snapshot org;
    org.whole = org.has_depts = org.has_users = true;
    for (const kv_test::DeptRow& d : std::vector<kv_test::DeptRow>{{10, 0, 0, 1, u"Company"}, {11, 10, 1, 1, u"Sales"}})
      org.depts.push_back(kv_test::make_dept(d));
    for (const auto& [uid, name] : std::vector<std::pair<uint32_t, std::u16string>>{{1, u"Own"}, {2, u"Bo Ann"}}) {
      auto r = std::make_unique<tag_user_data>();
      r->uid = uid;
      r->name = name;
      r->status = 4;
      r->present = 1;
      org.users.push_back(std::move(r));
      org.members.push_back({uid, uid == 1 ? 10u : 11u, 0});
    }
    w->reload_organisation([&] { EXPECT_TRUE(apply_organisation(*g_directory, org)); });
  });
}

// A colleague who joins a second department has a row there too (not a second one under the
// first), and a move leaves one row under each department he is in now and none elsewhere.
TEST_F(ContactView, AColleagueInSeveralDepartmentsHasOneRowInEach) {
  const auto rows_under = [&](uint32_t uid) {
    std::vector<uint32_t> dids;
    for (TTreeNode* n = w->tvw_mainlist->Items()->GetFirstNode(); n != nullptr; n = n->GetNext())
      if (const tag_user_data* u = user_of(n); u != nullptr && u->uid == uid)
        dids.push_back(dept_of(n->Parent()) != nullptr ? dept_of(n->Parent())->did : 0);
    std::sort(dids.begin(), dids.end());
    return dids;
  };
  ASSERT_EQ(rows_under(3), (std::vector<uint32_t>{11}));
  // Added to Support (4006 change 0, then 2184).
  g_directory->depts.add_membership(12, 3, 0);
  KVM_USER_JOINED.perform(w, 3);
  EXPECT_EQ(rows_under(3), (std::vector<uint32_t>{11, 12}));
  // Moved to Company only (2187, then 2188).
  g_directory->depts.remove_member(11, 3);
  g_directory->depts.remove_member(12, 3);
  g_directory->depts.add_membership(10, 3, 0);
  KVM_USER_LEFT_DEPT.perform(w, 3, 11);
  KVM_USER_ENTERED_DEPT.perform(w, 3, 10);
  EXPECT_EQ(rows_under(3), (std::vector<uint32_t>{10}));
  EXPECT_EQ(rows_under(2), (std::vector<uint32_t>{11})) << "the others stay";
  w->tvw_mainlist->paint_now();
}

// An organisation reload that no longer names a colleague or a department while the notice
// composer and the club member editor are open: no tree keeps a row at a record the reload
// retired, and each tree sorts and paints afterwards over records that stand (a checked build sees
// any read of a freed one). The retired records stay, marked gone, until sign-out.
TEST_F(ContactView, AReloadLeavesNoRowAtARetiredRecordInAnyTree) {
  struct Row {
    const char* what;
    bool without_bob;      // user 3
    bool without_support;  // department 12 (Cy moves to Sales)
  } rows[] = {{"a user missing", true, false}, {"a department missing", false, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    g_directory->clear();
    kv_test::fill_directory(*g_directory,
                            {{10, 0, 0, 1, u"Company"}, {11, 10, 1, 1, u"Sales"}, {12, 10, 1, 2, u"Support"}},
                            {{1, u"Own", 0, 1, 0, {10}},
                             {2, u"Ann", 0, 0, 0, {11}},
                             {3, u"Bob", 4, 1, 0, {11}},
                             {4, u"Cy", 1, 1, 0, {12}}});
    kv_test::add_three_clubs(g_directory->clubs);  // club 50: members 1, 2 and 3
    w->show_phase(kPhaseContacts, false);
    w->fill_dept_tree(w->tvw_mainlist, 0);
    Tfrm_systemmsgform* composer = show_notice_composer(0);
    Tfrm_clubuserform* members = show_clubuser_form(w, 50);
    w->dialogs[MainDialog::kClubMembers] = members->Handle();
    struct Tree {
      const char* what;
      TkvTreeView* tree;
    };
    const Tree trees[] = {{"the contact tree", w->tvw_mainlist},
                          {"the notice composer's recipients", composer->tvw_userlist},
                          {"the club member editor's directory", members->tvw_deptuserlist}};
    tag_org_snapshot org;
    org.whole = org.has_depts = org.has_users = true;
    std::vector<kv_test::DeptRow> depts = {{10, 0, 0, 1, u"Company"}, {11, 10, 1, 1, u"Sales"}};
    if (!r.without_support) depts.push_back({12, 10, 1, 2, u"Support"});
    for (const kv_test::DeptRow& d : depts) org.depts.push_back(kv_test::make_dept(d));
    struct Member {
      uint32_t uid;
      std::u16string name;
      uint32_t did;
    };
    std::vector<Member> people = {{1, u"Own", 10}, {2, u"Ann", 11}, {4, u"Cy", r.without_support ? 11u : 12u}};
    if (!r.without_bob) people.push_back({3, u"Bob", 11});
    for (const Member& m : people) {
      auto u = std::make_unique<tag_user_data>();
      u->uid = m.uid;
      u->name = m.name;
      u->status = 4;
      u->present = 1;
      org.users.push_back(std::move(u));
      org.members.push_back({m.uid, m.did, 0});
    }
    w->reload_organisation([&] { EXPECT_TRUE(apply_organisation(*g_directory, org)); });
    EXPECT_EQ(g_directory->users.gone_count(), r.without_bob ? 1u : 0u);
    EXPECT_EQ(g_directory->depts.gone_count(), r.without_support ? 1u : 0u);
    g_directory->users.set_status(2, 1, true, 0, "", 0, 0, 0);
    w->Perform(KVM_REPAINT_CONTACTS, 0, 0);
    for (const Tree& t : trees) {
      SCOPED_TRACE(t.what);
      t.tree->FullExpand();
      {
        Tread_guard g(g_directory->lock);
        sort_contact_tree(t.tree);
        for (TTreeNode* n = t.tree->Items()->GetFirstNode(); n != nullptr; n = n->GetNext()) {
          if (const tag_user_data* u = user_of(n)) {
            EXPECT_EQ(u, g_directory->users.find_user(u->uid)) << "a row at retired user " << u->uid;
          }
          if (const tag_dept_data* d = dept_of(n)) {
            EXPECT_EQ(d, g_directory->depts.find_dept(d->did)) << "a row at retired department " << d->did;
          }
        }
      }
      t.tree->paint_now();
    }
    if (r.without_bob) {
      EXPECT_EQ(members->shown_members(), (std::vector<uint32_t>{1, 2}));
    }
    composer->Close();
    members->Close();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// A burst of presence changes (1038) from the connection thread costs one presence pass: the tray
// icon is changed once, and the expanded department of the changed users is rebound.
TEST_F(ContactView, PresenceChangesAreAppliedInOnePassPerDrain) {
  w->find_dept_node(11)->Expand(false);
  g_directory->depts.find_dept(11)->members_dirty = 0;
  fx.tray.calls.clear();
  w->clear_pending_calls();
  w->state_changes_relayed = 0;
  const HWND main = w->Handle();
  std::thread connection([main] {
    for (uint32_t uid : {3u, 2u, 3u}) {
      const int change = g_directory->users.set_status(uid, uid == 3 ? 0 : 4, true, 1, "", 0, 0, 0);
      KVM_USER_STATE.post(main, std::make_unique<tag_state_change>(tag_state_change{uid, 1, change == 1 ? 1u : 0u}));
    }
  });
  connection.join();
  ASSERT_TRUE(kv_test::pump_until([&] { return w->state_changes_relayed == 3 && !w->presence_pass_posted; }));
  EXPECT_EQ(fx.tray.calls.size(), 1u);
  EXPECT_TRUE(w->presence_dirty.empty());
  // Bob came online and Ann went offline: Sales shows Bob first.
  EXPECT_EQ(shape_of(w->find_dept_node(11)), "D11[U3 U2]");
}

// The rows of a department keep their places and take its members in their new order when
// presence changes; the selection stays with the colleague, wherever her row went.
TEST_F(ContactView, TheSelectionStaysWithTheColleagueWhoseRowMoves) {
  TTreeNode* sales = w->find_dept_node(11);
  sales->Expand(false);
  ASSERT_EQ(shape_of(sales), "D11[U2 U3]");
  w->tvw_mainlist->SetSelected(sales->Item(0));
  ASSERT_EQ(user_of(w->tvw_mainlist->Selected())->uid, 2u);
  const HWND main = w->Handle();
  for (uint32_t uid : {2u, 3u}) {
    const int change = g_directory->users.set_status(uid, uid == 3 ? 0 : 4, true, 1, "", 0, 0, 0);
    KVM_USER_STATE.post(main, std::make_unique<tag_state_change>(tag_state_change{uid, 1, change == 1 ? 1u : 0u}));
  }
  ASSERT_TRUE(kv_test::pump_until([&] { return shape_of(sales) == "D11[U3 U2]" && !w->presence_pass_posted; }));
  ASSERT_NE(w->tvw_mainlist->Selected(), nullptr);
  EXPECT_EQ(user_of(w->tvw_mainlist->Selected())->uid, 2u) << "the selection followed Ann to her new row";
  EXPECT_EQ(w->tvw_mainlist->Selected(), sales->Item(1));
}

// The frequent-contacts tab follows its option as soon as the options dialog applies it (2099),
// without a new sign-in; the list on show goes back to the contacts when its tab goes.
TEST_F(ContactView, TheFrequentContactsTabFollowsItsOptionAtOnce) {
  g_run_base->main_phase = kPhaseContacts;
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "switched on" : "switched off");
    g_optiondata->write_bool("capture", "ckb_commonlist", on);
    w->Perform(KVM_OPTIONS_APPLIED, 0, 0);
    EXPECT_EQ(w->pbx_base_2->Visible.get(), on);
    EXPECT_EQ(w->mmu_addcommonlist->Visible.get(), on);
  }
}

// The same through the main window: the connection thread applies presence and posts 1038 while
// the interface thread fills, sorts and paints the contact view and drains the hub (presence
// passes, rebinding, the tray) between rounds.
TEST_F(ContactView, PresenceThroughTheHubWhileTheViewFillsAndPaints) {
  for (uint32_t uid = 100; uid < 300; ++uid) {
    auto* u = new tag_user_data();
    u->uid = uid;
    u->name = u"Colleague";
    g_directory->users.add_or_update(u);
    g_directory->depts.add_membership(11 + uid % 2, uid, uid);
  }
  const HWND main = w->Handle();
  std::atomic<bool> finished{false};
  std::thread connection([&] {
    for (uint32_t i = 0; i < 3000; ++i) {
      const uint32_t uid = 100 + i % 200;
      const int change = g_directory->users.set_status(uid, static_cast<uint16_t>(i % 5), true, 1, "", 0, 0, 0);
      KVM_USER_STATE.post(main, std::make_unique<tag_state_change>(tag_state_change{uid, 1, change == 1 ? 1u : 2u}));
    }
    finished = true;
  });
  for (int round = 0; round < 20 || !finished.load(); ++round) {
    w->fill_dept_tree(w->tvw_mainlist, 0);
    w->tvw_mainlist->FullExpand();
    w->tvw_mainlist->paint_now();
    QCoreApplication::processEvents();
  }
  connection.join();
  ASSERT_TRUE(kv_test::pump_until([&] { return !w->presence_pass_posted; }));
  EXPECT_TRUE(w->presence_dirty.empty());
  EXPECT_EQ(w->tvw_mainlist->Items()->Count(), 3 + 4 + 200 + 2);
}

// A colleague coming online plays the online sound, the file sound plays for files, both only
// while the options have sound on, and an options change reaches the sounds at once.
TEST_F(ContactView, PresenceAndFileSoundsFollowTheSoundOptions) {
  std::vector<std::string> played;
  const Tfrm_korvu_mainform::SoundPlayer saved = Tfrm_korvu_mainform::sound_player();
  Tfrm_korvu_mainform::sound_player() = [&](const std::string& path) {
    played.push_back(path);
    return true;
  };
  // The files the options dialog chose for the two events (the program's own folder is shared).
  const std::string sounds = fx.root() + "/sounds/";
  make_dirs(sounds);
  for (const char* f : {"online.wav", "file.wav"}) ASSERT_TRUE(write_file_atomic(sounds + f, "RIFF"));
  g_optiondata->write_string("sound", "sound_wave1", utf8_to_utf16(sounds + "online.wav"));
  g_optiondata->write_string("sound", "sound_wave2", utf8_to_utf16(sounds + "file.wav"));
  w->create_message_dispatcher();
  w->on_user_state_change(2, 1, 1);
  w->play_file_sound();
  EXPECT_TRUE(played.empty()) << "sound is off by default";

  g_optiondata->write_bool("sound", "ckb_soundswitch", true);
  w->Perform(KVM_OPTIONS_APPLIED, 0, 0);
  struct Row {
    const char* what;
    uint32_t uid, transition;
    std::vector<std::string> played;
  } rows[] = {
      {"a colleague comes online", 2, 1, {sounds + "online.wav"}},
      {"a colleague goes offline: no sound", 2, 0, {}},
      {"the own account online elsewhere: no sound", 1, 1, {}},
      {"another change of state: no sound", 4, 2, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    played.clear();
    w->on_user_state_change(r.uid, 1, r.transition);
    EXPECT_EQ(played, r.played);
  }
  played.clear();
  w->play_file_sound();
  EXPECT_EQ(played, std::vector<std::string>{sounds + "file.wav"});

  g_optiondata->write_bool("sound", "ckb_soundswitch", false);
  w->Perform(KVM_OPTIONS_APPLIED, 0, 0);
  played.clear();
  w->on_user_state_change(2, 1, 1);
  EXPECT_TRUE(played.empty()) << "switched off in the options";
  Tfrm_korvu_mainform::sound_player() = saved;
}

TEST_F(ContactView, AChangedUserIsRebound) {
  TTreeNode* sales = w->find_dept_node(11);
  sales->Expand(false);
  // Bob gets unread messages: the rows of Sales are re-pointed, Bob first.
  g_directory->users.find_user(3)->unread = 2;
  w->refresh_user_nodes(3);
  EXPECT_EQ(shape_of(sales), "D11[U3 U2]");
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A press on a collapsed department's row opens it and a second press closes it: the tree's
// handlers hear each press once (the press and release a user or the test control gives the view).
TEST_F(ContactView, APressOnADepartmentRowOpensItAndASecondClosesIt) {
  w->show_phase(kPhaseContacts, false);
  w->show();
  w->find_dept_node(10)->Expand(false);
  TTreeNode* sales = w->find_dept_node(11);
  ASSERT_NE(sales, nullptr);
  sales->Collapse(false);
  const QJsonArray rows = w->tvw_mainlist->test_rows();
  int row = -1;
  for (int i = 0; i < rows.size(); ++i)
    if (rows[i].toObject()["what"].toString().startsWith(QStringLiteral("Sales"))) row = i;
  ASSERT_GE(row, 0);
  int presses = 0;
  const TMouseEvent handler = w->tvw_mainlist->OnMouseDown;
  w->tvw_mainlist->OnMouseDown = [&](TObject* o, TMouseButton b, TShiftState s, int x, int y) {
    ++presses;
    handler(o, b, s, x, y);
  };
  for (bool expanded : {true, false}) {
    SCOPED_TRACE(expanded ? "first press" : "second press");
    QWidget* target = nullptr;
    QPoint at;
    ASSERT_TRUE(w->tvw_mainlist->test_row_point(row, &target, &at));
    ASSERT_EQ(w->tvw_mainlist->GetNodeAt(at.x(), at.y()), sales);
    const QPointF local(at);
    const QPointF global = target->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &release);
    EXPECT_EQ(sales->Expanded(), expanded);
  }
  EXPECT_EQ(presses, 2);
  w->tvw_mainlist->OnMouseDown = handler;
}

}  // namespace
}  // namespace kv
