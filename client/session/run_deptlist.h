// Trun_deptlist: the organisation's departments as the client knows them, with their members and
// the member and online counts the contact tree shows (sub-departments included), and the
// display filter that hides departments from the tree, the counters and the user search.
//
// Owner: Tdirectory (the main window's one instance), cleared at sign-out. Threads: command
// handlers (connection thread) and download results (user interface thread) write; the tree
// reads on the user interface thread. Every operation takes the directory lock for one call;
// walkers of `depts` hold a Tread_guard on lock(). Walks up the tree stop on a parent cycle.
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "client/session/directory_lock.h"
#include "client/session/directory_records.h"

namespace kv {

class Trun_userlist;
class Trun_permission;

class Trun_deptlist {
 public:
  static constexpr uint32_t kNotMember = 999;

  explicit Trun_deptlist(Tdirectory_lock* lock = nullptr);
  virtual ~Trun_deptlist();
  Trun_deptlist(const Trun_deptlist&) = delete;
  Trun_deptlist& operator=(const Trun_deptlist&) = delete;

  void bind(Trun_userlist* users, const Trun_permission* permission);
  Tdirectory_lock& lock() const { return *lock_; }

  void clear();
  void mark_all_absent();
  // True when the list took the record over (new department); false when an existing one took
  // its fields (the caller deletes the record).
  bool update_dept(tag_dept_data* record);
  // Takes the departments a whole list no longer names out of `depts`; their records lose their
  // members, are marked gone and are kept until clear().
  void remove_absent();
  // Records of departments gone since the last clear() (for tests).
  size_t gone_count() const;
  tag_dept_data* find_dept(uint32_t did) const;
  void rename_dept(uint32_t did, std::string_view name_utf8);
  void set_dept_order(uint32_t did, uint32_t parent, uint16_t level, uint16_t displayorder);
  void set_dept_flag(uint32_t did);
  void set_filter_mode(uint32_t mode);
  uint32_t filter_mode() const;
  void sort_depts();
  void update_counts();
  uint32_t count_visible() const;
  uint32_t count() const;
  bool is_dept_visible(const tag_dept_data* dept) const;
  bool is_dept_id_visible(uint32_t did) const;

  // Membership nodes (both sides: the department's members and the user's memberships).
  // Finds the user's node in the department or makes one with the position; null when the
  // department or the user is unknown.
  tag_deptuser_sub_node* add_membership(uint32_t did, uint32_t uid, uint32_t position);
  // Takes the user's node out of the department (and out of the user's memberships) and returns
  // its position, 999 when the user was not a member.
  uint32_t remove_member(uint32_t did, uint32_t uid);
  void sort_dept_users(tag_dept_data* dept);

  // The user crossed the online limit (delta +1 or -1): the online counts of its departments
  // and their ancestors follow without a full recount.
  void adjust_online(const tag_user_data* user, int delta);
  bool counted() const { return counted_; }

  std::vector<tag_dept_data*> depts;

 private:
  friend class Trun_userlist;
  tag_dept_data* find_locked(uint32_t did) const;
  bool visible_id_locked(uint32_t did) const;
  // Calls f(parent) for each ancestor of dept (the mutual-parent pair and any cycle stop it).
  template <class F>
  void walk_ancestors_locked(const tag_dept_data* dept, F f) const;
  void delete_dept_locked(tag_dept_data* dept);
  // Frees the department's member nodes (and the users' pointers to them).
  void drop_members_locked(tag_dept_data* dept);

  std::unique_ptr<Tdirectory_lock> own_lock_;
  Tdirectory_lock* lock_;
  Trun_userlist* users_ = nullptr;
  const Trun_permission* permission_ = nullptr;
  uint32_t filter_mode_ = 0;
  bool counted_ = false;
  std::vector<tag_dept_data*> gone_;  // owned; freed by clear()
};

}  // namespace kv
