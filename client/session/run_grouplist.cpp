/*
 * Owns the contact groups as records in one list, whose members are plain user ids, so a group
 * never holds a pointer to a user. Users are looked up only when update_online_counts needs their
 * status. Membership changes leave the online number as it was until that recount.
 */
#include "client/session/run_grouplist.h"

#include <algorithm>

#include "client/session/run_permission.h"
#include "client/session/run_userlist.h"

namespace kv {

Trun_grouplist::Trun_grouplist(Tdirectory_lock* lock)
    : own_lock_(lock ? nullptr : new Tdirectory_lock), lock_(lock ? lock : own_lock_.get()) {}

Trun_grouplist::~Trun_grouplist() { clear(); }

void Trun_grouplist::bind(const Trun_userlist* users, const Trun_permission* permission) {
  users_ = users;
  permission_ = permission;
}

void Trun_grouplist::clear() {
  Twrite_guard g(*lock_);
  for (tag_group_data* gr : groups) delete gr;
  groups.clear();
}

tag_group_data* Trun_grouplist::find_locked(uint32_t gid) const {
  for (tag_group_data* gr : groups) {
    if (gr->gid == gid) return gr;
  }
  return nullptr;
}

void Trun_grouplist::add_group(uint32_t gid, uint16_t gsort, const char* name, uint16_t gtype) {
  Twrite_guard g(*lock_);
  if (find_locked(gid)) return;
  auto* gr = new tag_group_data;
  gr->gid = gid;
  gr->gsort = gsort;
  if (name && *name) gr->gname = utf8_clipped(name, tag_group_data::kName);
  gr->gtype = gtype;
  groups.push_back(gr);
}

// The pointer is good only until remove_group or clear() deletes the record.
tag_group_data* Trun_grouplist::find_group(uint32_t gid) const {
  Tread_guard g(*lock_);
  return find_locked(gid);
}

// An index past the end gives null, so a group removed after count() was read does no harm.
tag_group_data* Trun_grouplist::group_at(uint32_t index) const {
  Tread_guard g(*lock_);
  return index < groups.size() ? groups[index] : nullptr;
}

int Trun_grouplist::add_member(uint32_t gid, uint32_t uid) {
  Twrite_guard g(*lock_);
  tag_group_data* gr = find_locked(gid);
  if (!gr) return 0;
  // The search keeps each id single within a group. The id need not belong to a known user.
  if (std::find(gr->uids.begin(), gr->uids.end(), uid) != gr->uids.end()) return 0;
  gr->uids.push_back(uid);
  return 1;
}

void Trun_grouplist::remove_member(uint32_t gid, uint32_t uid) {
  Twrite_guard g(*lock_);
  if (tag_group_data* gr = find_locked(gid)) {
    gr->uids.erase(std::remove(gr->uids.begin(), gr->uids.end(), uid), gr->uids.end());
  }
}

void Trun_grouplist::rename_group(uint32_t gid, std::u16string_view name) {
  Twrite_guard g(*lock_);
  if (tag_group_data* gr = find_locked(gid)) assign_clipped(gr->gname, name, tag_group_data::kName);
}

void Trun_grouplist::remove_group(uint32_t gid) {
  Twrite_guard g(*lock_);
  for (auto it = groups.begin(); it != groups.end(); ++it) {
    if ((*it)->gid == gid) {
      delete *it;
      // The erase makes the iterator invalid, so the loop must end here.
      groups.erase(it);
      return;
    }
  }
}

// The group's own id is left out, so a group may be given the name it already has. The comparison
// is exact, letter case included.
bool Trun_grouplist::name_taken(std::u16string_view name, uint32_t gid) const {
  Tread_guard g(*lock_);
  for (tag_group_data* gr : groups) {
    if (gr->gid != gid && gr->gname == name) return true;
  }
  return false;
}

void Trun_grouplist::update_online_counts() {
  Twrite_guard g(*lock_);
  // A status below the limit counts as online: with the limit at 4, members with status 0, 3 and 4
  // give 2. Ids of unknown users are not counted.
  uint32_t limit = permission_ ? permission_->online_limit() : 4u;
  for (tag_group_data* gr : groups) {
    uint32_t n = 0;
    if (users_) {
      for (uint32_t uid : gr->uids) {
        const tag_user_data* u = users_->find_user(uid);
        if (u && u->status < limit) ++n;
      }
    }
    gr->online = static_cast<uint16_t>(n);
  }
}

}  // namespace kv
