// The search box of the contact view: the reset to the grey prompt in and out of the signed-in
// view, the search over the user list (ten lowest ids, hidden departments, pinyin by capitals,
// only spaces), the keys and focus through the box's window procedure, and the row text's cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "client/platform/tests/test_app.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/shell/shots/contact_directory.h"
#include "client/shell/tests/main_window_fixture.h"
#include "client/skin/contact_node.h"

namespace kv {
namespace {

using kv_test::MainWindowFixture;

constexpr TColor kGrey = RGB(128, 128, 128);

QString ui_text(const char* key) {
  const char16_t* t = g_langres != nullptr ? g_langres->get_text(std::string_view(key)) : nullptr;
  return t != nullptr ? QString::fromStdU16String(t) : QString();
}

// The company of the search tests: users 2..n in department 11, user 1 (own) in 10.
void company(uint32_t users) {
  if (g_directory == nullptr) g_directory = new Tdirectory();
  std::vector<kv_test::UserRow> rows = {{1, u"Own", 0, 1, 0, {10}}};
  for (uint32_t uid = 2; uid <= users; ++uid) {
    std::string name = "user" + std::to_string(uid);
    rows.push_back({uid, std::u16string(name.begin(), name.end()), 0, 1, 0, {11}});
  }
  kv_test::fill_directory(*g_directory, {{10, 0, 0, 1, u"Company"}, {11, 10, 1, 1, u"Sales"}}, rows);
  g_run_base->my_uid = 1;
}

std::vector<uint32_t> result_ids(TkvTreeView* tree) {
  std::vector<uint32_t> ids;
  for (const auto& r : tree->Items()->roots())
    if (r->Data != nullptr) ids.push_back(static_cast<const tag_user_data*>(r->Data)->uid);
  return ids;
}

// Whether the list ends with the row that says more users match than are listed.
bool says_more(TkvTreeView* tree) {
  const auto& roots = tree->Items()->roots();
  return !roots.empty() && roots.back()->Data == nullptr;
}

// One reset, and a second, from every starting state the box can be in.
TEST(SearchPanel, ResetLeavesTheRestingStateOnceOrTwice) {
  kv_test::core_app();
  struct Row {
    const char* what;
    bool signed_in;
    bool prompt_key;
    bool panel_shown;
    // Expected after the reset.
    bool shows_prompt;  // the box holds the prompt text (else empty)
    bool grey;
  };
  const Row rows[] = {
      {"signed in, prompt known, panel shown", true, true, true, true, true},
      {"signed in, prompt known, panel hidden", true, true, false, true, true},
      {"signed in, prompt key missing, panel shown", true, false, true, false, true},
      {"signed in, prompt key missing, panel hidden", true, false, false, false, true},
      {"signed out, panel shown: box emptied, colour and hint kept", false, true, true, false, false},
      {"signed out, panel hidden", false, true, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MainWindowFixture fx;
    kv_test::TestMainWindow* w = fx.create();
    ASSERT_NE(g_langres, nullptr);
    if (!row.prompt_key)
      std::erase_if(g_langres->entries, [](const auto& e) { return e->name.rfind(u"mainform_searchedit", 0) == 0; });
    company(30);
    if (row.signed_in) w->show_phase(kPhaseContacts, false);
    // A typed search with its panel (or a typed text whose panel was closed).
    w->edt_search->Text = QStringLiteral("user2");
    if (!row.panel_shown) w->pnl_searchbg->Hide();
    w->spt_cancelsearch->Show();
    w->edt_search->Hint = QStringLiteral("typed");
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round == 1 ? "after one reset" : "after two");
      w->cancel_search();
      EXPECT_EQ(w->edt_search->Text.get(), row.shows_prompt ? ui_text("mainform_searchedit") : QString());
      if (row.signed_in) {
        EXPECT_EQ(w->edt_search->Hint.get(), ui_text("mainform_searchedit_hint"));
      } else {
        EXPECT_EQ(w->edt_search->Hint.get(), QStringLiteral("typed"));
      }
      EXPECT_EQ(search_text_colour(w->edt_search) == kGrey, row.grey);
      // Emptying the box runs its change handler, which shows the button only with the panel.
      EXPECT_FALSE(w->spt_cancelsearch->Visible.get());
      EXPECT_FALSE(w->pnl_searchbg->Visible.get());
      EXPECT_EQ(w->tvw_searchlist->Items()->Count(), 0);
    }
  }
}

TEST(SearchPanel, FindsTheTenLowestIdsAndClosesOnSpaces) {
  kv_test::core_app();
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  company(40);
  w->show_phase(kPhaseContacts, false);
  struct Row {
    const char* what;
    QString typed;
    bool panel;
    std::vector<uint32_t> ids;
  };
  const Row rows[] = {
      {"more than ten matches: the ten lowest ids, and a row that says more match",
       "user",
       true,
       {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"one match", "user37", true, {37}},
      {"capitals find names only where they hold the lower-cased text", "USER37", true, {37}},
      {"no match: the panel with its no-result caption", "nobody", true, {}},
      {"only spaces close the panel", "   ", false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    w->edt_search->Text = row.typed;
    EXPECT_EQ(w->pnl_searchbg->Visible.get(), row.panel);
    EXPECT_EQ(w->spt_cancelsearch->Visible.get(), row.panel);
    EXPECT_EQ(result_ids(w->tvw_searchlist), row.ids);
    const bool more = row.typed == QStringLiteral("user");
    EXPECT_EQ(says_more(w->tvw_searchlist), more);
    if (!row.ids.empty()) {
      EXPECT_EQ(w->pnl_searchbg->Height.get(), 26 * static_cast<int>(row.ids.size() + (more ? 1 : 0)) + 2);
      EXPECT_EQ(w->tvw_searchlist->Selected(), w->tvw_searchlist->Items()->GetFirstNode());
    } else if (row.panel) {
      EXPECT_EQ(w->pnl_searchbg->Height.get(), 80);
      EXPECT_FALSE(w->tvw_searchlist->Visible.get());
    }
  }
  // A department hidden by the display filter hides its members from the search.
  g_directory->depts.set_dept_flag(11);
  g_directory->depts.set_filter_mode(2);
  w->edt_search->Text = QStringLiteral("user3");
  EXPECT_TRUE(result_ids(w->tvw_searchlist).empty());
}

// The panel over a company of 20,000 users in 200 departments (the bench's), with two Chinese
// names whose first department is the hidden one or a visible one. Department 7 holds the users
// whose id leaves 5 by 199 (5, 204, 12343, ...); the display filter hides it where a row says so.
TEST(SearchPanel, TwentyThousandUsers) {
  kv_test::core_app();
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  constexpr uint32_t kUsers = 20000, kDepts = 200, kHidden = 7;
  kv_test::Company company = kv_test::large_company(kUsers, kDepts);
  ASSERT_EQ(kv_test::company_dept_of(204, kDepts), kHidden);
  company.users.push_back({kUsers + 1, u"\u5F20\u4E09", 0, 1, 0, {kHidden, 2}});        // first department hidden
  company.users.push_back({kUsers + 2, u"\u5F20\u4E09\u4E30", 0, 1, 0, {2, kHidden}});  // only the second
  if (g_directory == nullptr) g_directory = new Tdirectory();
  kv_test::fill_directory(*g_directory, company.depts, company.users);
  g_directory->depts.set_dept_flag(kHidden);
  g_run_base->my_uid = 1;
  w->show_phase(kPhaseContacts, false);
  w->edt_search->Perform(WM_LBUTTONDOWN);

  struct Row {
    const char* what;
    bool filter;  // department 7 hidden
    QString typed;
    bool panel;
    std::vector<uint32_t> ids;
  };
  const Row rows[] = {
      {"only spaces close the panel", true, "    ", false, {}},
      {"more than ten matches: the ten lowest ids", true, "user1", true, {1, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
      {"unfiltered, 204 is found first",
       false,
       "user204",
       true,
       {204, 2040, 2041, 2042, 2043, 2044, 2045, 2046, 2047, 2048}},
      {"a hidden first department: 204 skipped, the next match takes its place",
       true,
       "user204",
       true,
       {2040, 2041, 2042, 2043, 2044, 2045, 2046, 2047, 2048, 2049}},
      {"capitals match names through the lower-cased text; 12343 is hidden",
       true,
       "USER1234",
       true,
       {1234, 12340, 12341, 12342, 12344, 12345, 12346, 12347, 12348, 12349}},
      {"capitals find the full pinyin; the first department decides", true, "ZHANGSAN", true, {kUsers + 2}},
      {"capitals find the initials", true, "ZSF", true, {kUsers + 2}},
      {"unfiltered, both Chinese names", false, "ZHANG", true, {kUsers + 1, kUsers + 2}},
      {"no match: the panel with its no-result caption", true, "nobody", true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    g_directory->depts.set_filter_mode(row.filter ? 2 : 0);
    w->edt_search->Text = QString();  // the same text again would not be a change
    w->edt_search->Text = row.typed;
    EXPECT_EQ(w->pnl_searchbg->Visible.get(), row.panel);
    EXPECT_EQ(result_ids(w->tvw_searchlist), row.ids);
    // More than ten: "user1" (many), unfiltered "user204" (204 and 2040-2049); filtered, 204 is
    // hidden and exactly ten are left.
    const bool more = row.typed == QStringLiteral("user1") || (row.typed == QStringLiteral("user204") && !row.filter);
    EXPECT_EQ(says_more(w->tvw_searchlist), more);
    if (!row.ids.empty()) {
      EXPECT_EQ(w->pnl_searchbg->Height.get(), 26 * static_cast<int>(row.ids.size() + (more ? 1 : 0)) + 2);
      EXPECT_EQ(w->tvw_searchlist->Selected(), w->tvw_searchlist->Items()->GetFirstNode());
    }
  }
}

// The contact the commands act on: a search row (the search is reset on the way), else the
// selected user of the tree on show; a department or nothing selected gives none.
TEST(SearchPanel, SelectedUserComesFromTheListOnShow) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  company(40);
  w->show_phase(kPhaseContacts, false);
  w->fill_dept_tree(w->tvw_mainlist, 0);
  const auto uid_of = [](const tag_user_data* u) { return u != nullptr ? u->uid : 0u; };

  w->edt_search->Perform(WM_LBUTTONDOWN);
  w->edt_search->Text = QStringLiteral("user37");
  ASSERT_TRUE(w->pnl_searchbg->isVisible());
  EXPECT_EQ(uid_of(w->selected_user()), 37u);
  EXPECT_FALSE(w->pnl_searchbg->isVisible());
  EXPECT_EQ(w->edt_search->Text.get(), ui_text("mainform_searchedit"));

  TTreeNode* user = nullptr;
  TTreeNode* dept = nullptr;
  for (TTreeNode* n = w->tvw_mainlist->Items()->GetFirstNode(); n != nullptr; n = n->GetNext()) {
    const auto* data = static_cast<const tag_contact_node*>(n->Data);
    if (data == nullptr) continue;
    if (data->kind == kContactNodeUser && static_cast<const tag_user_data*>(data->record)->uid == 5) user = n;
    if (data->kind == kContactNodeDept && dept == nullptr) dept = n;
  }
  ASSERT_NE(user, nullptr);
  ASSERT_NE(dept, nullptr);
  w->tvw_mainlist->SetSelected(user);
  EXPECT_EQ(uid_of(w->selected_user()), 5u);
  w->tvw_mainlist->SetSelected(dept);
  EXPECT_EQ(w->selected_user(), nullptr);

  w->pbx_base_1Click(w->pbx_base_4);
  ASSERT_TRUE(w->tvw_lastuser->isVisible());
  EXPECT_EQ(w->selected_user(), nullptr);
  tag_user_data* recent = g_directory->users.find_user(9);
  ASSERT_NE(recent, nullptr);
  TTreeNode* row = w->tvw_lastuser->Items()->AddObject(nullptr, QStringLiteral("user9"), recent);
  w->tvw_lastuser->SetSelected(row);
  EXPECT_EQ(uid_of(w->selected_user()), 9u);
}

TEST(SearchPanel, KeysAndFocusThroughTheBox) {
  kv_test::core_app();
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  company(20);
  w->show_phase(kPhaseContacts, false);
  const QString prompt = ui_text("mainform_searchedit");
  ASSERT_FALSE(prompt.isEmpty());
  ASSERT_EQ(w->edt_search->Text.get(), prompt);

  // Focus without a click keeps the prompt.
  w->edt_search->Perform(WM_SETFOCUS);
  EXPECT_EQ(w->edt_search->Text.get(), prompt);
  // A click takes it away and the text turns black.
  w->edt_search->Perform(WM_LBUTTONDOWN);
  EXPECT_EQ(w->edt_search->Text.get(), QString());
  EXPECT_EQ(search_text_colour(w->edt_search), RGB(0, 0, 0));

  w->edt_search->Text = QStringLiteral("user1");  // user1x: 10..19
  EXPECT_EQ(result_ids(w->tvw_searchlist), (std::vector<uint32_t>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  w->edt_search->Perform(WM_KEYDOWN, VK_DOWN);
  ASSERT_NE(w->tvw_searchlist->Selected(), nullptr);
  EXPECT_EQ(static_cast<const tag_user_data*>(w->tvw_searchlist->Selected()->Data)->uid, 11u);
  w->edt_search->Perform(WM_KEYDOWN, VK_UP);
  EXPECT_EQ(static_cast<const tag_user_data*>(w->tvw_searchlist->Selected()->Data)->uid, 10u);

  // Leaving the box with typed text turns it grey; focusing it again keeps it grey and typed.
  w->edt_search->Perform(WM_KILLFOCUS);
  EXPECT_EQ(search_text_colour(w->edt_search), kGrey);
  w->edt_search->Perform(WM_LBUTTONDOWN);
  EXPECT_EQ(w->edt_search->Text.get(), QStringLiteral("user1"));
  EXPECT_EQ(search_text_colour(w->edt_search), kGrey);

  // Esc closes the panel and the prompt is back only once the box is empty.
  w->edt_search->Perform(WM_KEYDOWN, VK_ESCAPE);
  EXPECT_FALSE(w->pnl_searchbg->Visible.get());
  EXPECT_EQ(w->tvw_searchlist->Items()->Count(), 0);

  // Enter opens the selected contact and resets the box.
  w->edt_search->Text = QStringLiteral("user7");
  w->clear_pending_calls();
  w->edt_search->Perform(WM_KEYDOWN, VK_RETURN);
  EXPECT_TRUE(w->pending("open_user_chat 7"));
  EXPECT_EQ(w->edt_search->Text.get(), prompt);
  EXPECT_FALSE(w->pnl_searchbg->Visible.get());
  // Arrows with the panel closed go nowhere.
  EXPECT_EQ(w->edt_search->Perform(WM_KEYDOWN, VK_DOWN), 0);
}

TEST(SearchPanel, RowTextIsCutOnACharacterBoundary) {
  tag_dept_data sales;
  sales.name = u"Sales";
  tag_user_data u;
  u.name = u"Ann";
  u.account = u"ann";
  struct Row {
    const char* what;
    std::u16string name;
    const tag_dept_data* dept;
    std::u16string text;
  };
  const std::u16string face = u"\U0001F600";  // two UTF-16 units
  const Row rows[] = {
      {"with the first department", u"Ann", &sales, u"Ann - ann ( Sales )"},
      {"department unknown", u"Ann", nullptr, u"Ann - ann"},
      {"cut at the limit", std::u16string(200, u'x'), nullptr, std::u16string(kSearchRowChars, u'x')},
      {"a pair across the limit is dropped whole", std::u16string(kSearchRowChars - 1, u'x') + face, nullptr,
       std::u16string(kSearchRowChars - 1, u'x')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    u.name = row.name;
    EXPECT_EQ(search_row_text(u, row.dept), row.text);
  }
}

}  // namespace
}  // namespace kv
