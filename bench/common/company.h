// The company of the contact-tree benchmarks: departments listed parents first (the first
// `roots` at the top, each other one under a random earlier one), users named "User N" from
// `first_uid` on, each in one department (user i in department i % depts + 1), with random
// presence and display order drawn from the caller's generator (seeded alike, every run builds
// the same company); and the bare tree view filled with the node shapes the client's trees get.
//
// Header-only; links the client's shell (tree view, directory). Owner: the benchmark's main();
// user interface thread only.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/session/directory.h"
#include "client/shell/shots/contact_directory.h"
#include "client/skin/contact_tree.h"
#include "platform/codepage.h"

namespace kv_bench {

struct Company {
  std::vector<kv_test::DeptRow> depts;
  std::vector<kv_test::UserRow> users;
};

inline Company make_company(std::mt19937& rng, uint32_t depts, uint32_t users, uint32_t first_uid, uint32_t roots) {
  Company c;
  c.depts.reserve(depts);
  for (uint32_t i = 0; i < depts; ++i) {
    const bool root = i < roots;
    const uint32_t pdid = root ? 0 : rng() % i + 1;  // parents first
    c.depts.push_back({i + 1, pdid, static_cast<uint16_t>(root ? 0 : 1), static_cast<uint16_t>(rng() % 100),
                       u"Department " + kv::utf8_to_utf16(std::to_string(i + 1))});
  }
  c.users.reserve(users);
  for (uint32_t i = 0; i < users; ++i)
    c.users.push_back({first_uid + i,
                       u"User " + kv::utf8_to_utf16(std::to_string(i)),
                       static_cast<uint16_t>(rng() % 5),
                       static_cast<uint8_t>(i % 2),
                       0,
                       {i % depts + 1}});
  return c;
}

// Adds every department of the directory under its parent and its users as its first children,
// each node with a record of its own (kept in `records`), as the client's trees shape them.
inline void add_bare_company_nodes(kv::TTreeNodes* items, kv::Tdirectory& dir,
                                   std::vector<std::unique_ptr<kv::tag_contact_node>>& records) {
  std::map<uint32_t, kv::TTreeNode*> parents;
  for (kv::tag_dept_data* d : dir.depts.depts) {
    records.push_back(std::make_unique<kv::tag_contact_node>(kv::tag_contact_node{kv::kContactNodeDept, 0, d}));
    auto parent = parents.find(d->pdid);
    kv::TTreeNode* node = parent != parents.end()
                              ? items->AddChildObject(parent->second, QString(), records.back().get())
                              : items->AddObject(nullptr, QString(), records.back().get());
    parents[d->did] = node;
    for (const kv::tag_deptuser_sub_node* m : d->members) {
      records.push_back(std::make_unique<kv::tag_contact_node>(
          kv::tag_contact_node{kv::kContactNodeUser, 0, dir.users.users.at(m->uid)}));
      items->AddChildObjectFirst(node, QString(), records.back().get());
    }
  }
}

}  // namespace kv_bench
