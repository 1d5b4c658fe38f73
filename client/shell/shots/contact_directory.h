// A directory made from rows, for the contact-tree shots and tests: departments in the
// order given (the list's stored order) and users with their departments (the first is the main
// one). Header only, so the shots program can use it too.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "client/session/directory.h"

namespace kv_test {

struct DeptRow {
  uint32_t did, pdid;
  uint16_t level, displayorder;
  std::u16string name;
};
struct UserRow {
  uint32_t uid;
  std::u16string name;
  uint16_t status = 0;
  uint8_t sex = 1;
  uint32_t unread = 0;
  std::vector<uint32_t> depts = {};
  std::u16string show = {};
  uint32_t terminal_kind = 1;
};

// A department record of a row (the caller owns it).
inline std::unique_ptr<kv::tag_dept_data> make_dept(const DeptRow& d) {
  auto r = std::make_unique<kv::tag_dept_data>();
  r->did = d.did;
  r->pdid = d.pdid;
  r->level = d.level;
  r->displayorder = d.displayorder;
  r->name = d.name;
  return r;
}

// A large company for the search box's bench and tests: department 1 "Company" with departments
// 2..depts under it ("Department N"), and users 1..users named "user<uid> <letter>son" (the letter
// 'a' + uid % 26) with status uid % 5 and sex uid % 2, each in one department (company_dept_of).
struct Company {
  std::vector<DeptRow> depts;
  std::vector<UserRow> users;
};
inline uint32_t company_dept_of(uint32_t uid, uint32_t depts) { return uid % (depts - 1) + 2; }
inline Company large_company(uint32_t users, uint32_t depts) {
  Company c;
  c.depts.push_back({1, 0, 0, 1, u"Company"});
  for (uint32_t d = 2; d <= depts; ++d) {
    const std::string name = "Department " + std::to_string(d);
    c.depts.push_back({d, 1, 1, static_cast<uint16_t>(d), std::u16string(name.begin(), name.end())});
  }
  c.users.reserve(users);
  for (uint32_t uid = 1; uid <= users; ++uid) {
    const std::string name = "user" + std::to_string(uid) + " " + static_cast<char>('a' + uid % 26) + "son";
    c.users.push_back({uid,
                       std::u16string(name.begin(), name.end()),
                       static_cast<uint16_t>(uid % 5),
                       static_cast<uint8_t>(uid % 2),
                       0,
                       {company_dept_of(uid, depts)}});
  }
  return c;
}

inline void fill_directory(kv::Tdirectory& dir, const std::vector<DeptRow>& depts, const std::vector<UserRow>& users) {
  for (const DeptRow& d : depts) {
    std::unique_ptr<kv::tag_dept_data> r = make_dept(d);
    if (dir.depts.update_dept(r.get())) r.release();
  }
  uint32_t position = 0;
  for (const UserRow& u : users) {
    auto* r = new kv::tag_user_data();
    r->uid = u.uid;
    r->name = u.name;
    r->account = u.name;
    r->status = u.status;
    r->sex = u.sex;
    r->show = u.show;
    r->present = 1;
    kv::tag_user_data* stored = dir.users.add_or_update(r);
    stored->unread = u.unread;
    stored->terminal_kind = u.terminal_kind;
    for (uint32_t did : u.depts) dir.depts.add_membership(did, u.uid, position++);
  }
  dir.depts.update_counts();
}

// Three clubs for user 1: 50 of user 1's own (members 1, 2 and 3; 3 unread), 51 of user 2's
// (member 2) and 52 of user 3's.
inline void add_three_clubs(kv::Trun_clublist& c) {
  c.set_own_uid(1);
  c.add_or_update_club(50, 1, "Chess", "", 0, 0);
  c.add_or_update_club(51, 2, "Choir", "", 0, 0);
  c.add_or_update_club(52, 3, "Chefs", "", 0, 0);
  for (uint32_t uid : {1u, 2u, 3u}) c.add_member_id(50, uid);
  c.add_member_id(51, 2);
  c.find_club(50)->unread = 3;
}

}  // namespace kv_test
