// tag_contact_node: the data of a node of the organisation trees (the contact tree and the
// contact-group tree): what the node stands for and the directory record it shows. The record
// belongs to its directory list; the node data belongs to its tree node and is freed with it.
//
// Plain record; user interface thread only (trees live there).
#pragma once
#include <cstdint>

namespace kv {

enum : uint32_t {
  kContactNodeDept = 0,  // a department (tag_dept_data) or a contact group (tag_group_data)
  kContactNodeUser = 1,  // a user (tag_user_data)
};

struct tag_contact_node {
  uint32_t kind = kContactNodeDept;
  uint32_t reserved = 0;
  void* record = nullptr;
};

}  // namespace kv
