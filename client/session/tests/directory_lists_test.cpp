// Directory lists: users, departments, clubs, contact groups, rights and the snapshots that fill
// them; table-driven.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/session/directory.h"
#include "client/session/directory_snapshot.h"
#include "platform/codepage.h"

namespace kv {
namespace {

// The record is allocated with new and handed to add_or_update, after which no test here deletes
// it, even when the list answers with an older record of the same uid. The default status 4 counts
// as online under neither limit used here, 3 or 4.
tag_user_data* make_user(uint32_t uid, const char* account, const char* name, uint16_t status = 4) {
  auto* u = new tag_user_data;
  u->uid = uid;
  u->account = utf8_to_utf16(account);
  u->name = utf8_to_utf16(name);
  u->status = status;
  u->present = 1;
  return u;
}

// update_dept decides who owns the record: true means the list took it, false means it copied the
// values into its own record and the caller still has to delete this one.
tag_dept_data* make_dept(uint32_t did, uint32_t pdid, uint16_t level, const char* name) {
  auto* d = new tag_dept_data;
  d->did = did;
  d->pdid = pdid;
  d->level = level;
  d->name = utf8_to_utf16(name);
  return d;
}

// Keeps the order of the input, so a comparison against an expected list checks the order of the
// hits as well as which they are.
std::vector<uint32_t> ids_of(const std::vector<tag_user_data*>& v) {
  std::vector<uint32_t> out;
  for (auto* u : v) out.push_back(u->uid);
  return out;
}

// ---- rights ----
struct RightsRow {
  const char* text;
  // False stands for a null text; the text itself is then left empty in the row.
  bool has_text;
  // The positions has() must answer true for. The all-ones row leaves this empty and the loop
  // below fills in 0 to 23 for it.
  std::vector<int> held;
  uint32_t limit;
};

TEST(Permission, RightsTextTable) {
  // The limit follows the flag at position 2: "101" has a 1 there and gives 4, "100" has a 0 and
  // gives 3. Any other digit but 0 raises it too, as "012" shows, while has(2) wants exactly a 1.
  const std::vector<RightsRow> rows = {
      {"111111111111111111111111", true, {}, 4},  // all 24 (checked below)
      {"101", true, {0, 2}, 4},
      {"012", true, {1}, 4},         // a 2 is not held, yet raises the limit
      {"100", true, {0}, 3},
      {"1x1", true, {0, 2}, 4},      // a non-digit gives 0
      {"", false, {}, 3},            // null text: 24 zero flags
      {"000000000000000000000000111111", true, {}, 3},  // only the first 24 count
  };
  for (const auto& r : rows) {
    // A new object holds no right yet starts with limit 4, unlike one filled from a null or
    // all-zero text, which has limit 3.
    Trun_permission p;
    EXPECT_EQ(p.online_limit(), 4u);
    EXPECT_FALSE(p.has(0));
    p.set_from_text(r.text, r.has_text);
    std::vector<int> held;
    // Runs one below and two above the 24 valid positions (0 to 23), so an index out of range must
    // answer false.
    for (int i = -1; i <= 25; ++i) {
      if (p.has(i)) held.push_back(i);
    }
    std::vector<int> want = r.held;
    if (std::strlen(r.text) == 24 && r.text[0] == '1') {
      want.clear();
      for (int i = 0; i < 24; ++i) want.push_back(i);
    }
    EXPECT_EQ(held, want) << r.text;
    EXPECT_EQ(p.online_limit(), r.limit) << r.text;
  }
}

TEST(Permission, BytesCloudRightsAndAnswerable) {
  Trun_permission p;
  bool seven[7] = {true, false, true, false, true, false, true};
  // The array index is shifted by 14: seven[0] sets right 14, seven[1] leaves 15 unset, seven[6]
  // sets 20.
  p.set_flags_14_to_20(seven);  // before any rights: flags made, the others 0
  EXPECT_TRUE(p.has(14));
  EXPECT_FALSE(p.has(15));
  EXPECT_TRUE(p.has(20));
  EXPECT_FALSE(p.has(0));
  uint8_t bytes[24] = {};
  bytes[2] = 1;
  bytes[6] = 1;
  // Replaces all the flags rather than adding to them: right 14, set just above, is gone
  // afterwards. Byte 2 is set, so the limit is 4.
  p.set_from_bytes(bytes);
  EXPECT_TRUE(p.has(6));
  EXPECT_FALSE(p.has(14));
  EXPECT_EQ(p.online_limit(), 4u);
  // Allowing the same contact twice leaves one entry.
  p.allow_contact(7);
  p.allow_contact(7);
  EXPECT_EQ(p.answerable().size(), 1u);
  EXPECT_TRUE(p.is_contact_allowed(7));
  EXPECT_FALSE(p.is_contact_allowed(8));
}

// ---- users ----
class UserListTest : public ::testing::Test {
 protected:
  // The order matters: a membership needs its department to exist already, and the counts come
  // last because they depend on the memberships, the filter and the online limit. User 13 gets no
  // department at all and still counts as visible in the tests below.
  void SetUp() override {
    dir.permission.set_from_text("100");  // limit 3
    ASSERT_TRUE(dir.depts.update_dept(make_dept(1, 0, 0, "Company")));
    ASSERT_TRUE(dir.depts.update_dept(make_dept(2, 1, 1, "Sales")));
    ASSERT_TRUE(dir.depts.update_dept(make_dept(3, 1, 1, "Hidden")));
    dir.users.add_or_update(make_user(10, "zs", "张三"));
    dir.users.add_or_update(make_user(11, "ABC", "张三丰"));
    dir.users.add_or_update(make_user(12, "lisi", "李四"));
    dir.users.add_or_update(make_user(13, "wang", ""));  // shown under its account
    dir.users.add_or_update(make_user(14, "hid", "Hidden Zed"));
    dir.depts.add_membership(2, 10, 0);
    dir.depts.add_membership(2, 11, 1);
    dir.depts.add_membership(1, 12, 0);
    dir.depts.add_membership(3, 14, 0);
    // Mode 2 hides the flagged departments and shows the rest; mode 1, used further down, shows
    // the flagged ones and hides the rest.
    dir.depts.set_filter_mode(2);
    dir.depts.set_dept_flag(3);  // department 3 hidden
    dir.depts.sort_depts();
    dir.depts.update_counts();
  }
  // gtest builds a new fixture object for each test, so the changes one test makes to the
  // directory do not reach the next.
  Tdirectory dir;
};

TEST_F(UserListTest, SearchTable) {
  struct Row {
    const char16_t* text;
    std::vector<uint32_t> want;
  };
  const std::vector<Row> rows = {
      {u"ZH", {10, 11}},          // lower-cased, pinyin prefix
      {u"zs", {10, 11}},          // initials prefix (and the account of 10)
      {u"zsf", {11}},
      {u"abc", {}},               // account compared as written
      {u"ABC", {}},               // the text is lower-cased first
      {u"李", {12}},              // substring of the name
      {u"lisi", {12}},
      {u"wang", {13}},            // empty name became the account
      {u"zed", {}},               // hidden department: never found
      {u"hid", {}},
      {u"sanfeng", {11}},         // substring of the pinyin
  };
  for (const auto& r : rows) {
    std::vector<tag_user_data*> out;
    dir.users.search(r.text, out);
    EXPECT_EQ(ids_of(out), r.want) << utf16_to_utf8(r.text);
  }
}

TEST_F(UserListTest, SearchStopsAtTenHits) {
  // All 25 new users (100 to 124) match by the initials of their name; the hits are taken in id
  // order, so the ten given are 100 to 109.
  for (uint32_t i = 0; i < 25; ++i) dir.users.add_or_update(make_user(100 + i, "x", "张明"));
  std::vector<tag_user_data*> out;
  dir.users.search(u"zm", out);
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(out.front()->uid, 100u);
  EXPECT_EQ(out.back()->uid, 109u);
}

// The colleague whose account is the text comes first wherever his id stands, and the search says
// when more match than the ten it gives.
TEST_F(UserListTest, TheAccountThatIsTheTextComesFirstAndMoreMatchesAreSaid) {
  // Both users match "eva", and evans has the lower id, so id order alone would put 200 first.
  dir.users.add_or_update(make_user(200, "evans", "David Evans"));
  dir.users.add_or_update(make_user(201, "eva", "Eva Fischer"));
  std::vector<tag_user_data*> out;
  // False means that nothing was left out: both matches fit within the ten.
  EXPECT_FALSE(dir.users.search(u"eva", out));
  EXPECT_EQ(ids_of(out), (std::vector<uint32_t>{201, 200}));
  out.clear();
  EXPECT_FALSE(dir.users.search(u"EVA", out)) << "the account is compared without regard to case";
  EXPECT_EQ(ids_of(out), (std::vector<uint32_t>{201, 200}));

  for (uint32_t i = 0; i < 25; ++i) dir.users.add_or_update(make_user(100 + i, "x", "张明"));
  // Now 26 users match. User 300 stands last by id, beyond the first ten, yet his account equals
  // the text, so he takes the first place and leaves nine for 100 to 108.
  dir.users.add_or_update(make_user(300, "zm", "Zora Moss"));
  out.clear();
  EXPECT_TRUE(dir.users.search(u"zm", out));
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(out.front()->uid, 300u);
  EXPECT_EQ(out[1]->uid, 100u);
  EXPECT_EQ(out.back()->uid, 108u);
}

TEST_F(UserListTest, CountsAndFilter) {
  EXPECT_EQ(dir.users.count(), 5u);
  // Users 10, 11, 12 and 13 remain; being in no department does not hide user 13.
  EXPECT_EQ(dir.users.count_visible_users(), 4u);  // 14 is in the hidden department
  EXPECT_EQ(dir.depts.count_visible(), 2u);
  EXPECT_EQ(dir.users.count_visible_online(), 0u);
  EXPECT_EQ(dir.users.set_status(10, 0, true, 0, "", 0, 0, 0), 1);
  // The answer 1 tells that the user himself came online. It is given for a user of a hidden
  // department too, although the visible and department counts do not move for him.
  EXPECT_EQ(dir.users.set_status(14, 0, true, 0, "", 0, 0, 0), 1);
  EXPECT_EQ(dir.users.count_visible_online(), 1u);
  const tag_dept_data* company = dir.depts.find_dept(1);
  const tag_dept_data* sales = dir.depts.find_dept(2);
  EXPECT_EQ(company->member_count, 4u);  // 12 own, 10 and 11 of Sales, 14 of Hidden
  EXPECT_EQ(company->online_count, 1u);  // 14 does not count: its department is hidden
  EXPECT_EQ(sales->online_count, 1u);
  // Going offline answers 0 and takes user 10 off Sales and off its parent Company in the same
  // call, without a recount.
  EXPECT_EQ(dir.users.set_status(10, 4, true, 0, "", 0, 0, 0), 0);
  EXPECT_EQ(company->online_count, 0u);
  EXPECT_EQ(sales->online_count, 0u);
}

// A user is online while his status is below the limit. Under "100" the limit is 3, so 3 to 4
// crosses nothing (2); under "101" it is 4, so the same change takes him offline (0).
TEST_F(UserListTest, StatusCrossingTable) {
  struct Row {
    const char* rights;
    uint16_t from, to;
    // 1 when the change brings the user online, 0 when it takes him offline, 2 when he stays on
    // the same side of the limit.
    int want;
  };
  const std::vector<Row> rows = {
      {"100", 4, 0, 1}, {"100", 0, 4, 0}, {"100", 3, 4, 2}, {"101", 3, 4, 0},
      {"100", 0, 3, 0}, {"101", 0, 3, 2}, {"100", 1, 2, 2}, {"100", 4, 4, 2},
  };
  for (const auto& r : rows) {
    dir.permission.set_from_text(r.rights);
    // New rights can move the limit and so change who is online without any status change, which
    // makes a recount necessary. The fifth row leaves user 12 at status 3, offline under limit 3;
    // the sixth raises the limit to 4, and he is online at once. Without this line the count would
    // stay one short.
    dir.depts.update_counts();
    // Brings the user to the starting status. The result is not checked, because it depends on
    // where the previous row left him.
    dir.users.set_status(12, r.from, true, 0, "", 0, 0, 0);
    EXPECT_EQ(dir.users.set_status(12, r.to, true, 0, "", 0, 0, 0), r.want)
        << r.rights << " " << r.from << "->" << r.to;
    // The incremental counts equal a full recount.
    uint32_t inc = dir.depts.find_dept(1)->online_count;
    dir.depts.update_counts();
    EXPECT_EQ(dir.depts.find_dept(1)->online_count, inc);
  }
  // An unknown user answers 2, the same as no crossing.
  EXPECT_EQ(dir.users.set_status(999, 0, true, 0, "", 0, 0, 0), 2);
}

TEST_F(UserListTest, RecordOperations) {
  tag_user_data* kept = dir.users.find_user(10);
  dir.users.set_show(10, u"old");
  tag_user_data* again = make_user(10, "zs", "张三");
  again->show.clear();
  // A known uid is written into the existing record, so pointers held elsewhere stay good. The
  // memberships are not part of what is overwritten, as the check below shows.
  EXPECT_EQ(dir.users.add_or_update(again), kept);  // same record object, show cleared
  EXPECT_TRUE(kept->show.empty());
  EXPECT_EQ(kept->memberships.size(), 1u);
  dir.users.set_status(10, 0, false, 3, "pc", 7, 5000, 6000);
  dir.users.set_status(10, 1, false, 3, "pc", 7, 0, 0);  // port 0 keeps the stored one
  EXPECT_EQ(kept->p2p_port, 5000);
  EXPECT_EQ(kept->port2, 6000);
  // 1 when the user was found, 0 when there is no such user.
  EXPECT_EQ(dir.users.set_name_show(10, "Zoe", "hello", 1), 1);
  EXPECT_EQ(dir.users.set_name_show(999, "x", "y", 1), 0);
  EXPECT_EQ(kept->name, u"Zoe");
  std::u16string path;
  dir.users.get_dept_path(10, path);
  // The path is gathered from the user's department up to the root but written root first: user 10
  // is in Sales, whose parent is Company.
  EXPECT_EQ(path, u"Company > Sales");
  std::u16string more = u"At";
  dir.users.get_dept_path(10, more);
  // Text already in the string is kept, and the path is joined to it with the same separator.
  EXPECT_EQ(more, u"At > Company > Sales");
  // Over-long texts are cut at the field size.
  dir.users.set_contact_texts(10, std::string(100, '1'), "m", "j");
  EXPECT_EQ(kept->tel.size(), tag_user_data::kTel);
  dir.users.remove_user(10);
  EXPECT_EQ(dir.users.find_user(10), nullptr);
  // Removing the user also takes his node out of Sales, which leaves user 11 alone there.
  EXPECT_EQ(dir.depts.find_dept(2)->members.size(), 1u);
}

TEST_F(UserListTest, FullLoadKeepsRecordsAndDropsMissing) {
  tag_user_data* kept = dir.users.find_user(12);
  // A full load runs in three steps: mark every record absent, add what the new list names (which
  // lifts the mark), then drop what is still marked. Here only user 12 is named again, so 10, 11,
  // 13 and 14 go.
  dir.users.mark_all_absent();
  dir.users.add_or_update(make_user(12, "lisi", "李四"));
  dir.users.remove_absent();
  EXPECT_EQ(dir.users.find_user(12), kept);
  EXPECT_EQ(dir.users.count(), 1u);
  EXPECT_EQ(dir.depts.find_dept(2)->members.size(), 0u);  // nodes of dropped users go too
}

// ---- departments ----
TEST(DeptList, CountTreesTable) {
  struct D {
    uint32_t did, pdid;
    uint16_t level;
    // Gives the department's single user status 0 when true and 4 when false.
    bool online_member;
  };
  struct Row {
    const char* what;
    std::vector<D> depts;
    uint32_t filter_mode;
    std::vector<uint32_t> flagged;
    // Pairs of department id and expected count, the departments below included.
    std::vector<std::pair<uint32_t, uint32_t>> members;  // expected member counts
    std::vector<std::pair<uint32_t, uint32_t>> online;
  };
  // In the chain each count takes in everything below: 3 has 1, 2 has 2, 1 has 3. Filter mode 1
  // leaves the member counts whole but drops the hidden departments' users from the online counts.
  // Departments 1 and 2 that name each other as parent do not count into one another, so 1 has
  // itself and 3, and 2 has itself. In the cycle of three each user is counted once in each
  // department.
  const std::vector<Row> rows = {
      {"chain", {{1, 0, 0, true}, {2, 1, 1, true}, {3, 2, 2, true}}, 0, {},
       {{1, 3}, {2, 2}, {3, 1}}, {{1, 3}, {2, 2}, {3, 1}}},
      {"chain listed children first", {{3, 2, 2, true}, {2, 1, 1, true}, {1, 0, 0, true}}, 0, {},
       {{1, 3}, {2, 2}, {3, 1}}, {{1, 3}, {2, 2}, {3, 1}}},
      {"filter mode 1 shows only A", {{1, 0, 0, true}, {2, 1, 1, true}, {3, 2, 2, true}}, 1, {1},
       {{1, 3}, {2, 2}, {3, 1}}, {{1, 1}, {2, 0}, {3, 0}}},
      {"mutual pair and a child", {{1, 2, 1, true}, {2, 1, 1, true}, {3, 1, 2, true}}, 0, {},
       {{1, 2}, {2, 1}, {3, 1}}, {{1, 2}, {2, 1}, {3, 1}}},
      {"cycle of three stops", {{1, 3, 0, true}, {2, 1, 1, true}, {3, 2, 2, true}}, 0, {},
       {{1, 3}, {2, 3}, {3, 3}}, {{1, 3}, {2, 3}, {3, 3}}},
  };
  for (const auto& r : rows) {
    Tdirectory dir;
    dir.permission.set_from_text("100");
    // Each department gets one user, numbered from 100 in the order of the row, so 100 belongs to
    // the department listed first, which is the deepest one in the "children first" row.
    uint32_t uid = 100;
    for (const D& d : r.depts) {
      dir.depts.update_dept(make_dept(d.did, d.pdid, d.level, "d"));
      dir.users.add_or_update(make_user(uid, "u", "u", d.online_member ? 0 : 4));
      dir.depts.add_membership(d.did, uid, 0);
      ++uid;
    }
    dir.depts.set_filter_mode(r.filter_mode);
    for (uint32_t f : r.flagged) dir.depts.set_dept_flag(f);
    dir.depts.update_counts();
    for (auto [did, n] : r.members) EXPECT_EQ(dir.depts.find_dept(did)->member_count, n) << r.what << " " << did;
    for (auto [did, n] : r.online) EXPECT_EQ(dir.depts.find_dept(did)->online_count, n) << r.what << " " << did;
    // A presence change moves the same counts as a recount.
    dir.users.set_status(100, 4, true, 0, "", 0, 0, 0);
    // The counts are copied before update_counts overwrites them. In the plain chain listed
    // children first, user 100 is in department 3, so his leaving must lower 3, 2 and 1 from 1, 2,
    // 3 to 0, 1, 2; on the cycle the walk upwards has to stop after one round.
    std::vector<uint32_t> inc;
    for (auto* d : dir.depts.depts) inc.push_back(d->online_count);
    dir.depts.update_counts();
    std::vector<uint32_t> full;
    for (auto* d : dir.depts.depts) full.push_back(d->online_count);
    EXPECT_EQ(inc, full) << r.what;
    // The department path ends on a cycle too.
    std::u16string path;
    dir.users.get_dept_path(102, path);
    EXPECT_FALSE(path.empty());
  }
}

TEST(DeptList, UpdateRemoveAndVisibility) {
  Tdirectory dir;
  tag_dept_data* a = make_dept(1, 0, 0, "A");
  EXPECT_TRUE(dir.depts.update_dept(a));
  tag_dept_data* again = make_dept(1, 0, 0, "A2");
  EXPECT_FALSE(dir.depts.update_dept(again));
  // update_dept answered false, so this record was not taken over and is freed here; the list's
  // own record took the new name.
  delete again;
  EXPECT_EQ(dir.depts.find_dept(1), a);
  EXPECT_EQ(a->name, u"A2");
  // A department id the list does not know counts as visible, and still does under mode 1 below,
  // where the known but unflagged department 1 is hidden.
  EXPECT_TRUE(dir.depts.is_dept_id_visible(77));
  dir.depts.set_filter_mode(1);
  EXPECT_FALSE(dir.depts.is_dept_id_visible(1));
  EXPECT_TRUE(dir.depts.is_dept_id_visible(77));
  dir.users.add_or_update(make_user(5, "a", "a"));
  dir.depts.add_membership(1, 5, 4);
  EXPECT_EQ(dir.depts.add_membership(1, 5, 9)->position, 4u);  // one node per department
  // Department 2 does not exist yet, so no node is made.
  EXPECT_EQ(dir.depts.add_membership(2, 5, 0), nullptr);
  // A membership elsewhere is not one here; one given up can be taken again.
  tag_dept_data* b = make_dept(2, 0, 0, "B");
  EXPECT_TRUE(dir.depts.update_dept(b));
  EXPECT_EQ(dir.depts.add_membership(2, 5, 1)->position, 1u);
  EXPECT_EQ(a->members.size(), 1u);
  EXPECT_EQ(b->members.size(), 1u);
  // Gives back the position the removed node had, here the 4 of the first add; when there is no
  // such membership the answer is kNotMember, as at the end of the test.
  EXPECT_EQ(dir.depts.remove_member(1, 5), 4u);
  EXPECT_EQ(dir.depts.add_membership(1, 5, 7)->position, 7u);
  EXPECT_EQ(dir.users.find_user(5)->memberships.size(), 2u);
  // With nothing added between the two calls, every department is still marked and goes.
  dir.depts.mark_all_absent();
  dir.depts.remove_absent();
  EXPECT_EQ(dir.depts.count(), 0u);
  EXPECT_TRUE(dir.users.find_user(5)->memberships.empty());  // no pointer to a freed node
  EXPECT_EQ(dir.depts.remove_member(1, 5), Trun_deptlist::kNotMember);
}

// ---- clubs ----
TEST(ClubList, EdgeCases) {
  Tdirectory dir;
  dir.clubs.set_own_uid(1);
  // Answers 1 for a new club. A join type of -1 is stored as 0.
  EXPECT_EQ(dir.clubs.add_or_update_club(5, 1, "Team", nullptr, 0, -1), 1);
  // For a club already known the answer is 0 and the record stays as it was: neither the name
  // "Other" nor join type 2 is taken over.
  EXPECT_EQ(dir.clubs.add_or_update_club(5, 2, "Other", "n", 0, 2), 0);
  EXPECT_EQ(dir.clubs.find_club(5)->name, u"Team");
  EXPECT_EQ(dir.clubs.find_club(5)->jointype, 0u);
  dir.clubs.add_or_update_club(6, 2, "Team", nullptr, 0, 1);
  // Members form a set, so the second 3 adds nothing.
  for (uint32_t uid : {3u, 1u, 2u, 3u}) dir.clubs.add_member_id(5, uid);
  EXPECT_EQ(dir.clubs.find_club(5)->members.size(), 3u);
  std::vector<uint32_t> ids;
  // With 1 as the last argument user 1 is left out, and the ids come in ascending order, not in
  // the order added.
  dir.clubs.get_member_ids(5, ids, 1);
  EXPECT_EQ(ids, (std::vector<uint32_t>{2, 3}));
  EXPECT_TRUE(dir.clubs.has_own_club_named(u"Team"));
  dir.clubs.remove_club(5);
  EXPECT_FALSE(dir.clubs.has_own_club_named(u"Team"));  // 6 is another creator's
  EXPECT_TRUE(dir.clubs.set_club_text(6, "notice"));
  // An empty text is refused here and the stored notice stays.
  EXPECT_FALSE(dir.clubs.set_club_text(6, ""));
  EXPECT_EQ(dir.clubs.find_club(6)->notice, u"notice");
  EXPECT_EQ(dir.clubs.find_club(6)->notice_changed, 1);
  // Here an empty text does count for the notice, which is cleared, while an empty name keeps the
  // old name.
  dir.clubs.update_club(6, "", "");
  EXPECT_TRUE(dir.clubs.find_club(6)->notice.empty());
  EXPECT_EQ(dir.clubs.find_club(6)->name, u"Team");
  dir.clubs.add_member_id(6, 9);
  std::vector<tag_ui_clubdata*> of;
  EXPECT_EQ(dir.clubs.get_clubs_of_user(9, of), 1u);
  dir.clubs.remove_member(6, 9);
  EXPECT_FALSE(dir.clubs.is_member(6, 9));
}

// ---- contact groups ----
TEST(GroupList, EdgeCases) {
  Tdirectory dir;
  dir.permission.set_from_text("100");
  dir.groups.add_group(1, 0, "Friends", 0);
  // A group id already present is left alone, so the first name stays.
  dir.groups.add_group(1, 0, "Other", 0);
  EXPECT_EQ(dir.groups.count(), 1u);
  EXPECT_EQ(dir.groups.find_group(1)->gname, u"Friends");
  // One group means index 0 is the last; an index past the end gives null.
  EXPECT_EQ(dir.groups.group_at(1), nullptr);
  // A contact group takes an id that no user in the directory has. The number is also above 65535,
  // so it would not survive being stored in 16 bits.
  EXPECT_EQ(dir.groups.add_member(1, 70000), 1);
  // 0 both for a contact already in the group and for a group that does not exist.
  EXPECT_EQ(dir.groups.add_member(1, 70000), 0);
  EXPECT_EQ(dir.groups.add_member(2, 1), 0);
  dir.groups.remove_member(1, 70000);
  EXPECT_TRUE(dir.groups.find_group(1)->uids.empty());
  dir.groups.add_group(2, 0, "Work", 0);
  // The second argument is the group to leave out of the comparison, so a group does not clash
  // with its own name.
  EXPECT_FALSE(dir.groups.name_taken(u"Friends", 1));
  EXPECT_TRUE(dir.groups.name_taken(u"Friends", 2));
  dir.users.add_or_update(make_user(8, "a", "a", 3));
  dir.users.add_or_update(make_user(9, "b", "b", 0));
  dir.groups.add_member(2, 8);
  dir.groups.add_member(2, 9);
  dir.groups.update_online_counts();
  EXPECT_EQ(dir.groups.find_group(2)->online, 1);  // hidden does not count with limit 3
  dir.groups.rename_group(2, u"Job");
  EXPECT_EQ(dir.groups.find_group(2)->gname, u"Job");
  dir.groups.remove_group(2);
  EXPECT_EQ(dir.groups.find_group(2), nullptr);
}

// ---- snapshots ----
class Raw {
 public:
  // The calls write numbers with the low byte first, so u16(258) gives the bytes 2 and 1. Each
  // returns the object itself, which lets a record be written as one chain in field order.
  Raw& u8(uint8_t v) { b.push_back(v); return *this; }
  Raw& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Raw& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Raw& text(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); return u8(0); }
  // Puts the length of the section in front as four bytes, not counting those four.
  Raw& section(const Raw& r) { u32(static_cast<uint32_t>(r.b.size())); b.insert(b.end(), r.b.begin(), r.b.end()); return *this; }
  std::vector<uint8_t> b;
};

// Builds an organisation list: four sections with their lengths (departments, users, memberships,
// remarks), then the filter text. The departments form the chain 15, 16, 17 from the top down.
Raw org_blob(const std::string& filter, uint16_t users) {
  Raw d, u, m, r, out;
  d.u16(3);
  d.u32(15).u32(0).u16(0).text("Top").u32(0).u32(0).u16(0);
  d.u32(16).u32(15).u16(1).text("Mid").u32(0).u32(0).u16(0);
  d.u32(17).u32(16).u16(2).text("Low").u32(0).u32(0).u16(0);
  u.u16(users);
  for (uint16_t i = 0; i < users; ++i) {
    // The last byte is a character, not a number: users with an odd index get '1', so user 101 has
    // sex 1.
    u.u32(100 + i).text("acc" + std::to_string(i)).text("Name").u32(0).u32(0).text("").u8(i % 2 ? '1' : '0');
  }
  // Four memberships of which one holds: user 100 in 17, the same again, user 101 in the unknown
  // department 99, and the unknown user 999 in 15.
  m.u16(4).u32(100).u32(17).u16(0).u32(100).u32(17).u16(1).u32(101).u32(99).u16(0).u32(999).u32(15).u16(0);
  r.u16(1).u32(101).text("friend");
  out.section(d).section(u).section(m).section(r);
  // The filter is written with its length and no closing zero, unlike the texts inside the
  // sections.
  out.u32(static_cast<uint32_t>(filter.size()));
  out.b.insert(out.b.end(), filter.begin(), filter.end());
  return out;
}

TEST(Snapshot, OrganisationTable) {
  struct Row {
    std::string filter;
    uint32_t visible_depts;
  };
  // The first character of the filter is the mode and the rest a comma-separated list of ids.
  // "215,16" is mode 2 with 15 and 16 hidden, leaving 17; "115" is mode 1 showing just 15; "1"
  // shows none. In "2x,17" the part that is no number is passed over and 17 is hidden.
  const std::vector<Row> rows = {{"", 3}, {"215,16", 1}, {"1", 0}, {"115", 1}, {"2x,17", 2}};
  for (const auto& row : rows) {
    Tdirectory dir;
    Raw blob = org_blob(row.filter, 3);
    EXPECT_TRUE(apply_organisation(dir, blob.b.data(), blob.b.size())) << row.filter;
    EXPECT_EQ(dir.depts.count(), 3u);
    EXPECT_EQ(dir.users.count(), 3u);
    EXPECT_EQ(dir.depts.find_dept(17)->members.size(), 1u);  // duplicate and unknown dropped
    // The single valid member sits in 17 and is counted up through 16 to 15.
    EXPECT_EQ(dir.depts.find_dept(15)->member_count, 1u);
    EXPECT_EQ(dir.users.find_user(101)->remark, u"friend");
    EXPECT_EQ(dir.users.find_user(101)->sex, 1);
    EXPECT_EQ(dir.depts.count_visible(), row.visible_depts) << row.filter;
  }
}

TEST(Snapshot, CutAndEmptySections) {
  Tdirectory dir;
  Raw full = org_blob("", 3);
  ASSERT_TRUE(apply_organisation(dir, full.b.data(), full.b.size()));
  // A user section of count 0 leaves the users alone.
  Raw zero = org_blob("", 0);
  EXPECT_TRUE(apply_organisation(dir, zero.b.data(), zero.b.size()));
  EXPECT_EQ(dir.users.count(), 3u);
  // Every cut point: no crash, nothing read past the end, no user lost.
  for (size_t cut = 0; cut < full.b.size(); ++cut) {
    // The result is not checked here. All cuts are applied to the same directory, so a user lost
    // at one cut would show at once.
    apply_organisation(dir, full.b.data(), cut);
    EXPECT_EQ(dir.users.count(), 3u) << cut;
  }
}

// A list cut anywhere (its bytes, or the stream it was unpacked from, ending early) removes no
// department and no user, and changes nothing after the cut; what comes before the cut applies.
TEST(Snapshot, CutListRemovesNothingAndChangesNothingAfterTheCut) {
  const Raw full = org_blob("", 3);
  // The next list: department 15 renamed, 17 gone, 18 new; user 101's remark changed.
  Raw d, u, m, r, next;
  d.u16(3);
  d.u32(15).u32(0).u16(0).text("Top2").u32(0).u32(0).u16(0);
  d.u32(16).u32(15).u16(1).text("Mid").u32(0).u32(0).u16(0);
  d.u32(18).u32(15).u16(1).text("New").u32(0).u32(0).u16(0);
  u.u16(3);
  for (uint16_t i = 0; i < 3; ++i) u.u32(100 + i).text("acc" + std::to_string(i)).text("Name").u32(0).u32(0).text("").u8('0');
  m.u16(1).u32(100).u32(18).u16(0);
  r.u16(1).u32(101).text("enemy");
  next.section(d).section(u).section(m).section(r).u32(0);
  // The section length (4), the department count (2) and the first record: two ids (8), level (2),
  // "Top2" with its zero (5), two numbers (8) and a last short (2) make 25, so the rename needs 31
  // bytes.
  const size_t rename_end = 4 + 2 + 25;
  // The three earlier sections with their lengths, then the remark section's own length (4), its
  // count (2), the user id (4) and "enemy" with its zero (6). The filter length still follows, so
  // a cut here applies the remark but is not yet a whole list.
  const size_t remark_end = 4 + d.b.size() + 4 + u.b.size() + 4 + m.b.size() + 4 + 2 + 4 + 6;
  // The last pass, with cut equal to the size, is the whole list and the one that may remove
  // something.
  for (size_t cut = 0; cut <= next.b.size(); ++cut) {
    SCOPED_TRACE(cut);
    // A new directory for each cut, so that what an earlier cut applied cannot hide a failure.
    Tdirectory dir;
    ASSERT_TRUE(apply_organisation(dir, full.b.data(), full.b.size()));
    const bool whole = cut == next.b.size();
    EXPECT_EQ(apply_organisation(dir, next.b.data(), cut), whole);
    EXPECT_EQ(dir.depts.find_dept(17) != nullptr, !whole);  // only a whole list drops 17
    EXPECT_EQ(dir.users.count(), 3u);
    ASSERT_NE(dir.depts.find_dept(15), nullptr);
    EXPECT_EQ(dir.depts.find_dept(15)->name, cut >= rename_end ? u"Top2" : u"Top");
    EXPECT_EQ(dir.users.find_user(101)->remark, cut >= remark_end ? u"enemy" : u"friend");
    if (!whole) {
      // The memberships of the kept departments stay.
      EXPECT_EQ(dir.depts.find_dept(17)->members.size(), 1u);
    }
  }
}

// A whole list that places a user elsewhere drops the memberships it no longer names: user 100,
// in Low (17) before, is only in Mid (16) after, with one membership.
TEST(Snapshot, AWholeListDropsMembershipsItNoLongerNames) {
  Tdirectory dir;
  const Raw full = org_blob("", 3);
  ASSERT_TRUE(apply_organisation(dir, full.b.data(), full.b.size()));
  ASSERT_EQ(dir.depts.find_dept(17)->members.size(), 1u);
  // The same list with the membership section naming 100 in 16 only.
  Raw d, u, m, r, next;
  d.u16(3);
  d.u32(15).u32(0).u16(0).text("Top").u32(0).u32(0).u16(0);
  d.u32(16).u32(15).u16(1).text("Mid").u32(0).u32(0).u16(0);
  d.u32(17).u32(16).u16(2).text("Low").u32(0).u32(0).u16(0);
  u.u16(3);
  for (uint16_t i = 0; i < 3; ++i)
    u.u32(100 + i).text("acc" + std::to_string(i)).text("Name").u32(0).u32(0).text("").u8('0');
  // Names user 100 in 16 alone, so his old node in 17 has to go both from the department and from
  // his own memberships.
  m.u16(1).u32(100).u32(16).u16(0);
  r.u16(0);
  next.section(d).section(u).section(m).section(r).u32(0);
  ASSERT_TRUE(apply_organisation(dir, next.b.data(), next.b.size()));
  EXPECT_TRUE(dir.depts.find_dept(17)->members.empty());
  ASSERT_EQ(dir.depts.find_dept(16)->members.size(), 1u);
  EXPECT_EQ(dir.depts.find_dept(16)->members[0]->uid, 100u);
  EXPECT_EQ(dir.users.find_user(100)->memberships.size(), 1u);
  EXPECT_EQ(dir.depts.find_dept(17)->member_count, 0u);
}

// A club list downloaded again (a sign-in after a lost connection) keeps the record of each club
// still listed, its unread count too, and retires the others until the session's end; a list cut
// short changes nothing.
TEST(Snapshot, AClubListDownloadedAgainKeepsItsRecords) {
  Tdirectory dir;
  dir.permission.set_from_text("100");
  Raw org = org_blob("", 3);
  ASSERT_TRUE(apply_organisation(dir, org.b.data(), org.b.size()));
  // Writes the club records first and then one member, user 101, for each club. Cutting off three
  // bytes ends the list inside the last member entry; it needs at least one club, as an empty list
  // is only two bytes long.
  auto list = [](std::vector<uint32_t> cids, bool cut = false) {
    Raw c;
    c.u16(static_cast<uint16_t>(cids.size()));
    for (uint32_t cid : cids) c.u32(cid).u32(100).u16(0).text("Club" + std::to_string(cid)).u16(1);
    for (uint32_t cid : cids) c.u32(cid).u16(1).u32(101).u16(0);
    if (cut) c.b.resize(c.b.size() - 3);
    return c.b;
  };
  const std::vector<uint8_t> first = list({7, 8});
  uint32_t n = 0;
  ASSERT_TRUE(apply_clubs(dir, first.data(), first.size(), n));
  tag_ui_clubdata* seven = dir.clubs.find_club(7);
  tag_ui_clubdata* eight = dir.clubs.find_club(8);
  ASSERT_NE(seven, nullptr);
  ASSERT_NE(eight, nullptr);
  // A value the downloaded list does not carry, so finding it again shows that the record was kept
  // and not rebuilt.
  seven->unread = 4;
  // The rows run in this order on one directory, each starting from what the one before left. The
  // retired clubs add up: 8 goes in the third row (1), then 7 and 9 in the last (3).
  const struct {
    const char* what;
    std::vector<uint8_t> list;
    bool applied;
    std::vector<uint32_t> clubs;
    size_t retired;
  } rows[] = {
      {"cut short", list({9}, true), false, {7, 8}, 0},
      {"the same clubs", list({7, 8}), true, {7, 8}, 0},
      {"one club left meanwhile, one joined", list({7, 9}), true, {7, 9}, 1},
      {"no club any more", list({}), true, {}, 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(apply_clubs(dir, r.list.data(), r.list.size(), n), r.applied);
    std::vector<uint32_t> listed;
    for (const auto& [cid, club] : dir.clubs.clubs) listed.push_back(cid);
    EXPECT_EQ(listed, r.clubs);
    EXPECT_EQ(dir.clubs.retired_count(), r.retired);
    // Club 7 is gone after the last row, so its checks apply just while it is listed.
    if (dir.clubs.find_club(7) != nullptr) {
      EXPECT_EQ(dir.clubs.find_club(7), seven) << "a club still listed keeps its record";
      EXPECT_EQ(seven->unread, 4u);
      EXPECT_EQ(seven->members, (std::set<uint32_t>{101}));
    }
    // A retired record is still what a window row named.
    EXPECT_EQ(eight->name, u"Club8");
  }
  // This drops the retired records as well, so seven and eight must not be read after it.
  dir.clubs.clear();
  EXPECT_EQ(dir.clubs.retired_count(), 0u);
}

TEST(Snapshot, PresenceClubsGroupsOrder) {
  Tdirectory dir;
  dir.permission.set_from_text("100");
  Raw org = org_blob("", 3);
  ASSERT_TRUE(apply_organisation(dir, org.b.data(), org.b.size()));
  Raw p;
  // Two entries: user 100 with status 0 and a photo value, and 555, whom the directory does not
  // know and whose entry must not make the whole list fail.
  p.u16(2).u32(100).u16(0).u16(1).text("pc").u16(0).text("abcd").u32(555).u16(0).u16(1).text("").u16(0).text("");
  EXPECT_TRUE(apply_presence(dir, p.b.data(), p.b.size()));
  EXPECT_EQ(dir.users.find_user(100)->photo_crc, "abcd");
  // User 100 is in 17; coming online counts up the chain to 15.
  EXPECT_EQ(dir.depts.find_dept(15)->online_count, 1u);
  Raw c;
  // The character 0x16 in a club name is turned into an apostrophe on reading. The last number of
  // each club record is its join type, 1 for club 7 and 2 for club 8.
  c.u16(2).u32(7).u32(100).u16(0).text(std::string("it\x16s")).u16(1).u32(8).u32(101).u16(0).text("B").u16(2);
  c.u32(7).u16(2).u32(100).u16(0).u32(4242).u16(0).u32(8).u16(1).u32(101).u16(0);
  uint32_t n = 0;
  EXPECT_TRUE(apply_clubs(dir, c.b.data(), c.b.size(), n));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(dir.clubs.find_club(7)->name, u"it's");
  EXPECT_EQ(dir.clubs.find_club(7)->members.size(), 1u);  // unknown user 4242 dropped
  EXPECT_EQ(dir.clubs.find_club(8)->jointype, 2u);
  Raw g;
  // One group, then two pairs of group and user id. User 70000 is unknown and stays in the group
  // all the same, unlike an unknown club member, but does not count as online.
  g.u16(1).u32(3).text("Mates").u16(5).u16(9).u16(2).u32(3).u32(70000).u32(3).u32(100);
  EXPECT_TRUE(apply_groups(dir, g.b.data(), g.b.size()));
  // The sort value, then the kind, as the login server writes them.
  EXPECT_EQ(dir.groups.find_group(3)->gsort, 5u);
  EXPECT_EQ(dir.groups.find_group(3)->gtype, 9);
  EXPECT_EQ(dir.groups.find_group(3)->uids, (std::vector<uint32_t>{70000, 100}));
  EXPECT_EQ(dir.groups.find_group(3)->online, 1);
  Raw o;
  // Moves department 17 from under 16 to directly under 15, and sets the position of user 100
  // within 17 to 6.
  o.u16(0).u16(1).u32(17).u32(15).u16(1).u16(4).u16(1).u32(100).u32(17).u16(6);
  EXPECT_TRUE(apply_org_order(dir, o.b.data(), o.b.size()));
  EXPECT_EQ(dir.depts.find_dept(17)->pdid, 15u);
  EXPECT_EQ(dir.users.find_user(100)->memberships[0]->position, 6u);
  Raw t;
  t.u32(0).u32(1).u32(100).text(std::string(200, '5')).text("m").text("boss");
  EXPECT_TRUE(apply_user_texts(dir, t.b.data(), t.b.size()));
  EXPECT_EQ(dir.users.find_user(100)->jobs, u"boss");
  EXPECT_EQ(dir.users.find_user(100)->tel.size(), tag_user_data::kTel);
  Raw s;
  // One club found, followed by a separate list pairing club ids with member counts; the 12 is
  // joined to club 7 by its id. The results go into their own object, not into the directory.
  s.u16(1).u32(7).u32(100).u16(0).text("Club").u16(1).u32(7).u32(12);
  Trun_findclubs found;
  EXPECT_TRUE(apply_club_search(found, s.b.data(), s.b.size()));
  EXPECT_EQ(found.results[7].members, 12u);
}

// ---- concurrency (run under ThreadSanitizer in the thread build) ----
TEST(DirectoryThreads, WriterAppliesWhileReaderIterates) {
  Tdirectory dir;
  dir.permission.set_from_text("100");
  // Department 1 is the root and 2 to 5 lie directly under it, so its online count takes in all
  // 200 users, who are spread 40 to a department.
  for (uint32_t d = 1; d <= 5; ++d) dir.depts.update_dept(make_dept(d, d == 1 ? 0 : 1, d == 1 ? 0 : 1, "d"));
  for (uint32_t u = 1; u <= 200; ++u) {
    dir.users.add_or_update(make_user(u, "acc", "张三"));
    dir.depts.add_membership(1 + u % 5, u, 0);
  }
  dir.clubs.add_or_update_club(1, 1, "c", nullptr, 0, -1);
  dir.groups.add_group(1, 0, "g", 0);
  dir.depts.update_counts();
  std::atomic<bool> stop{false};
  // The writer takes no lock around its calls, while the reader below holds the directory lock for
  // a whole walk, so the list methods themselves have to keep the two apart.
  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i) {
      uint32_t uid = 1 + static_cast<uint32_t>(i % 200);
      dir.users.set_status(uid, static_cast<uint16_t>(i % 5), false, 1, "pc", 0, 0, 0);
      if (i % 7 == 0) dir.users.set_name_show(uid, "Lee", "busy", 0);
      if (i % 11 == 0) dir.clubs.add_member_id(1, uid);
      if (i % 13 == 0) dir.clubs.remove_member(1, uid);
      if (i % 17 == 0) dir.groups.add_member(1, uid);
      if (i % 19 == 0) dir.groups.remove_member(1, uid);
      if (i % 97 == 0) {
        // Adding and removing a user changes the user list itself while the other thread reads it.
        // At most one such extra user exists at a time, hence the bound of 201 below.
        dir.users.add_or_update(make_user(1000 + i, "n", "new"));
        dir.users.remove_user(1000 + i);
      }
    }
    stop = true;
  });
  uint64_t walks = 0;
  // Goes on until the writer is done, but for at least ten walks even if it finishes first; the
  // cap at the end of the loop stops a run that would go on too long.
  while (!stop || walks < 10) {
    {
      Tread_guard g(dir.lock);
      uint32_t online = 0;
      for (auto& [uid, u] : dir.users.users) {
        if (u->status < 3) ++online;
        (void)u->name.size();
      }
      for (auto* d : dir.depts.depts) (void)d->online_count;
      for (auto& [cid, c] : dir.clubs.clubs) (void)c->members.size();
      for (uint32_t i = 0; i < dir.groups.count(); ++i) (void)dir.groups.group_at(i)->uids.size();
      EXPECT_LE(online, 201u);
    }
    std::vector<tag_user_data*> out;
    // Called outside the guard, and the pointers it gives are not followed, since the other thread
    // is removing records meanwhile.
    dir.users.search(u"zs", out);
    ++walks;
    if (walks > 100000) break;
  }
  // The writer has to be finished before the counts are compared. The count is read before the
  // recount, so it is the one kept up by the single changes.
  writer.join();
  // The counts kept step with the changes.
  uint32_t company = dir.depts.find_dept(1)->online_count;
  dir.depts.update_counts();
  EXPECT_EQ(dir.depts.find_dept(1)->online_count, company);
}

}  // namespace
}  // namespace kv
