/*
 * Holds the departments in a flat list tied to the users by membership nodes, each standing both
 * in a department's members and in its user's memberships, and freed from the department's side. A
 * refresh runs mark_all_absent, then update_dept for the departments received, then remove_absent,
 * which sets aside those not confirmed. update_counts builds the totals from the member lists, and
 * adjust_online shifts them when one user changes; both climb the parents with
 * walk_ancestors_locked. The _locked helpers expect the directory lock to be held already.
 */
#include "client/session/run_deptlist.h"

#include <algorithm>

#include "client/session/run_permission.h"
#include "client/session/run_userlist.h"
#include "platform/codepage.h"

namespace kv {

// own_lock_ is declared before lock_, so it is already built when lock_ takes its pointer;
// swapping the two members would break this.
Trun_deptlist::Trun_deptlist(Tdirectory_lock* lock)
    : own_lock_(lock ? nullptr : new Tdirectory_lock), lock_(lock ? lock : own_lock_.get()) {}

// While departments still have members, clear() reaches into the bound user list, so that list
// must outlive this object or be unbound with null first.
Trun_deptlist::~Trun_deptlist() { clear(); }

// Both pointers are borrowed. Without users no membership can be added and online counts stay 0;
// without permission the online limit falls back to 4.
void Trun_deptlist::bind(Trun_userlist* users, const Trun_permission* permission) {
  users_ = users;
  permission_ = permission;
}

void Trun_deptlist::delete_dept_locked(tag_dept_data* dept) {
  drop_members_locked(dept);
  delete dept;
}

void Trun_deptlist::drop_members_locked(tag_dept_data* dept) {
  for (tag_deptuser_sub_node* n : dept->members) {
    // The user keeps no pointer to a node that is going away.
    if (users_) {
      if (tag_user_data* u = users_->find_locked(n->uid)) {
        auto& m = u->memberships;
        m.erase(std::remove(m.begin(), m.end(), n), m.end());
      }
    }
    delete n;
  }
  // A department set aside by remove_absent lives on after this, so its list must not keep the
  // freed pointers.
  dept->members.clear();
}

void Trun_deptlist::clear() {
  Twrite_guard g(*lock_);
  for (tag_dept_data* d : depts) delete_dept_locked(d);
  depts.clear();
  // These lost their members in remove_absent, so only the records remain to be freed.
  for (tag_dept_data* d : gone_) delete d;
  gone_.clear();
  counted_ = false;
}

// Starts a refresh: what update_dept does not mark present again is taken out by remove_absent.
// Filter mode 0 shows every department until a mode is set again.
void Trun_deptlist::mark_all_absent() {
  Twrite_guard g(*lock_);
  for (tag_dept_data* d : depts) {
    d->present = 0;
    d->members_dirty = 1;
  }
  filter_mode_ = 0;
}

bool Trun_deptlist::update_dept(tag_dept_data* record) {
  Twrite_guard g(*lock_);
  tag_dept_data* d = find_locked(record->did);
  if (d) {
    d->name = record->name;
    d->pdid = record->pdid;
    d->filter_flag = record->filter_flag;
    d->level = record->level;
    d->displayorder = record->displayorder;
    // Both counts are taken as the record brings them and hold until the next update_counts.
    d->member_count = record->member_count;
    d->online_count = record->online_count;
    d->tcolor = record->tcolor;
    d->photos_checked = record->photos_checked;
    // The flag is copied, not set: a record that arrives with present 0 is still taken out by
    // remove_absent.
    d->present = record->present;
    return false;
  }
  // New records go to the end, so the display order needs sort_depts afterwards.
  depts.push_back(record);
  return true;
}

void Trun_deptlist::remove_absent() {
  Twrite_guard g(*lock_);
  std::vector<tag_dept_data*> kept;
  for (tag_dept_data* d : depts) {
    if (d->present != 0) {
      kept.push_back(d);
      continue;
    }
    // Rows of other windows may still name the department: its record stays until sign-out.
    drop_members_locked(d);
    d->gone = true;
    // find_locked searches only `depts`, so a department that comes back later under the same id
    // gets a new record.
    gone_.push_back(d);
  }
  depts.swap(kept);
}

size_t Trun_deptlist::gone_count() const {
  Tread_guard g(*lock_);
  return gone_.size();
}

tag_dept_data* Trun_deptlist::find_locked(uint32_t did) const {
  for (tag_dept_data* d : depts) {
    if (d->did == did) return d;
  }
  return nullptr;
}

// The pointer stays valid after the lock is released, until clear(), because remove_absent keeps
// the records it takes out.
tag_dept_data* Trun_deptlist::find_dept(uint32_t did) const {
  Tread_guard g(*lock_);
  return find_locked(did);
}

void Trun_deptlist::rename_dept(uint32_t did, std::string_view name_utf8) {
  Twrite_guard g(*lock_);
  if (tag_dept_data* d = find_locked(did)) d->name = utf8_clipped(name_utf8, tag_dept_data::kName);
}

// Neither the list order nor the ancestors' totals follow by themselves: sort_depts and
// update_counts have to run after a move.
void Trun_deptlist::set_dept_order(uint32_t did, uint32_t parent, uint16_t level,
                                   uint16_t displayorder) {
  Twrite_guard g(*lock_);
  if (tag_dept_data* d = find_locked(did)) {
    d->pdid = parent;
    d->level = level;
    d->displayorder = displayorder;
  }
}

// This only raises the flag; it goes down again when update_dept copies a record that has it at 0.
void Trun_deptlist::set_dept_flag(uint32_t did) {
  Twrite_guard g(*lock_);
  if (tag_dept_data* d = find_locked(did)) d->filter_flag = 1;
}

void Trun_deptlist::set_filter_mode(uint32_t mode) {
  Twrite_guard g(*lock_);
  filter_mode_ = mode;
}

uint32_t Trun_deptlist::filter_mode() const {
  Tread_guard g(*lock_);
  return filter_mode_;
}

void Trun_deptlist::sort_depts() {
  Twrite_guard g(*lock_);
  if (depts.size() < 2) return;
  // Level decides first: level 1 with order 5 stands before level 2 with order 1. Equal pairs keep
  // their arrival order.
  std::stable_sort(depts.begin(), depts.end(), [](const tag_dept_data* a, const tag_dept_data* b) {
    if (a->level != b->level) return a->level < b->level;
    return a->displayorder < b->displayorder;
  });
}

// Parent id 0 marks the top, and an unknown parent ends the walk quietly. With 7 under 3 and 3
// under 1, a walk from 7 calls f for 3, then for 1.
template <class F>
void Trun_deptlist::walk_ancestors_locked(const tag_dept_data* dept, F f) const {
  const tag_dept_data* cur = dept;
  size_t steps = 0;
  while (cur->pdid > 0) {
    tag_dept_data* parent = find_locked(cur->pdid);
    if (!parent) return;
    // Two departments naming each other as parent add nothing to each other.
    if (parent->pdid == cur->did && cur->pdid == parent->did) return;
    // A longer cycle: never more steps than there are departments.
    if (parent == dept || ++steps > depts.size()) return;
    // f runs after all the checks, so dept is never handed to f. If A names B, B names C and C
    // names A, a walk from A visits B and C and stops on reaching A. A department naming itself
    // stops at once.
    f(parent);
    cur = parent;
  }
}

// Works in two passes so that only own numbers travel upwards. A top department with 2 members, a
// child with 3 and a grandchild with 4 end at 9, 7 and 4; passing running totals up would count
// the grandchild twice.
void Trun_deptlist::update_counts() {
  Twrite_guard g(*lock_);
  // Own members and own online members first.
  std::vector<uint32_t> own_online(depts.size(), 0);
  uint32_t limit = permission_ ? permission_->online_limit() : 4u;
  for (size_t i = 0; i < depts.size(); ++i) {
    tag_dept_data* d = depts[i];
    d->member_count = static_cast<uint32_t>(d->members.size());
    d->online_count = 0;
    if (!users_ || d->member_count == 0) continue;
    for (tag_deptuser_sub_node* n : d->members) {
      tag_user_data* u = users_->find_locked(n->uid);
      // The filter is applied to the user's main department, not to the one being counted, so a
      // hidden main department removes the user from every online count.
      if (u && u->status < limit && visible_id_locked(u->main_dept())) ++d->online_count;
    }
    // Saved because the second pass raises online_count in the ancestors, after which it no longer
    // shows a department's own number.
    own_online[i] = d->online_count;
  }
  // Then each department's own numbers go to all its ancestors (the same totals for any order
  // of the list).
  for (size_t i = 0; i < depts.size(); ++i) {
    tag_dept_data* d = depts[i];
    uint32_t members = static_cast<uint32_t>(d->members.size());
    uint32_t online = own_online[i];
    if (members == 0 && online == 0) continue;
    walk_ancestors_locked(d, [&](tag_dept_data* p) {
      p->member_count += members;
      p->online_count += online;
    });
  }
  counted_ = true;
}

// Uses the same visibility test and the same climb as update_counts, so both give the same totals.
// A user in two departments under one parent moves that parent's count by two, just as the full
// count does.
void Trun_deptlist::adjust_online(const tag_user_data* user, int delta) {
  Twrite_guard g(*lock_);
  if (!visible_id_locked(user->main_dept())) return;
  auto apply = [delta](tag_dept_data* d) {
    // The count is unsigned: taking 1 from 0 would wrap to 4294967295.
    if (delta < 0 && d->online_count == 0) return;
    d->online_count = static_cast<uint32_t>(static_cast<int64_t>(d->online_count) + delta);
  };
  for (tag_deptuser_sub_node* n : user->memberships) {
    tag_dept_data* d = find_locked(n->did);
    if (!d) continue;
    apply(d);
    walk_ancestors_locked(d, apply);
  }
}

uint32_t Trun_deptlist::count() const {
  Tread_guard g(*lock_);
  return static_cast<uint32_t>(depts.size());
}

uint32_t Trun_deptlist::count_visible() const {
  Tread_guard g(*lock_);
  uint32_t n = 0;
  for (tag_dept_data* d : depts) {
    if (is_dept_visible(d)) ++n;
  }
  return n;
}

// Mode 1 shows only flagged departments, mode 2 only unflagged ones, and other modes show all. It
// takes no lock itself.
bool Trun_deptlist::is_dept_visible(const tag_dept_data* dept) const {
  if (filter_mode_ == 1) return dept->filter_flag != 0;
  if (filter_mode_ == 2) return dept->filter_flag == 0;
  return true;
}

// An id with no department counts as visible, so users whose main department is unknown are still
// counted.
bool Trun_deptlist::visible_id_locked(uint32_t did) const {
  if (filter_mode_ != 1 && filter_mode_ != 2) return true;
  const tag_dept_data* d = find_locked(did);
  return d ? is_dept_visible(d) : true;
}

bool Trun_deptlist::is_dept_id_visible(uint32_t did) const {
  Tread_guard g(*lock_);
  return visible_id_locked(did);
}

tag_deptuser_sub_node* Trun_deptlist::add_membership(uint32_t did, uint32_t uid,
                                                     uint32_t position) {
  Twrite_guard g(*lock_);
  tag_dept_data* d = find_locked(did);
  tag_user_data* u = users_ ? users_->find_locked(uid) : nullptr;
  if (!d || !u) return nullptr;
  // Already a member: looked up in the user's few memberships, never in the department's whole
  // list (the snapshot adds every member of a department of tens of thousands one by one). Each
  // node stands in both lists while its user is known.
  for (tag_deptuser_sub_node* n : u->memberships) {
    // The existing node keeps its old position; the one passed in is ignored.
    if (n->did == did) return n;
  }
  // One node goes into both lists. The totals do not change here, only at the next update_counts.
  auto* node = new tag_deptuser_sub_node{uid, did, position};
  d->members.push_back(node);
  u->memberships.push_back(node);
  return node;
}

uint32_t Trun_deptlist::remove_member(uint32_t did, uint32_t uid) {
  Twrite_guard g(*lock_);
  tag_dept_data* d = find_locked(did);
  if (!d) return kNotMember;
  for (auto it = d->members.begin(); it != d->members.end(); ++it) {
    tag_deptuser_sub_node* n = *it;
    if (n->uid != uid) continue;
    uint32_t position = n->position;
    // The erase makes `it` invalid, which is why the node and its position were read before and
    // the loop is left by return.
    d->members.erase(it);
    if (users_) {
      if (tag_user_data* u = users_->find_locked(uid)) {
        auto& m = u->memberships;
        m.erase(std::remove(m.begin(), m.end(), n), m.end());
      }
    }
    delete n;
    return position;
  }
  return kNotMember;
}

void Trun_deptlist::sort_dept_users(tag_dept_data* dept) {
  Twrite_guard g(*lock_);
  if (!dept || dept->members.size() < 2 || !users_) return;
  // Nodes of unknown users go last so that the order stays a strict weak order.
  std::stable_sort(dept->members.begin(), dept->members.end(),
                   [this](const tag_deptuser_sub_node* a, const tag_deptuser_sub_node* b) {
                     const tag_user_data* ua = users_->find_locked(a->uid);
                     const tag_user_data* ub = users_->find_locked(b->uid);
                     // Two unknown users compare as equal, and a known one comes before an unknown
                     // one.
                     if (!ua || !ub) return ua != nullptr && ub == nullptr;
                     // Unread messages outrank status: a user with 3 unread stands before one with
                     // none, whatever their status. After that the lower status wins, then the
                     // lower order.
                     if (ua->unread != 0 || ub->unread != 0) {
                       if (ua->unread != ub->unread) return ua->unread > ub->unread;
                     }
                     if (ua->status == ub->status) return ua->order < ub->order;
                     return ua->status < ub->status;
                   });
}

}  // namespace kv
