// Trun_grouplist: the signed-in user's contact groups, each with its name, sort value, type,
// member ids and the number of members online.
//
// Owner: Tdirectory (the main window's one instance), cleared at sign-out. Threads: the group
// command handlers (connection thread) and the download result (user interface thread) write;
// every operation, member changes included, takes the directory lock for one call; walkers
// (count/group_at) hold a Tread_guard.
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

class Trun_grouplist {
 public:
  explicit Trun_grouplist(Tdirectory_lock* lock = nullptr);
  virtual ~Trun_grouplist();
  Trun_grouplist(const Trun_grouplist&) = delete;
  Trun_grouplist& operator=(const Trun_grouplist&) = delete;

  void bind(const Trun_userlist* users, const Trun_permission* permission);
  Tdirectory_lock& lock() const { return *lock_; }

  void clear();
  // Nothing when the id exists; the name is UTF-8 (null or empty for none).
  void add_group(uint32_t gid, uint16_t gsort, const char* name, uint16_t gtype);
  tag_group_data* find_group(uint32_t gid) const;
  uint32_t count() const { return static_cast<uint32_t>(groups.size()); }
  tag_group_data* group_at(uint32_t index) const;
  // 1 when appended, 0 when the group is unknown or the user already a member.
  int add_member(uint32_t gid, uint32_t uid);
  void remove_member(uint32_t gid, uint32_t uid);
  void rename_group(uint32_t gid, std::u16string_view name);
  void remove_group(uint32_t gid);
  bool name_taken(std::u16string_view name, uint32_t gid) const;
  void update_online_counts();

  std::vector<tag_group_data*> groups;

 private:
  tag_group_data* find_locked(uint32_t gid) const;

  std::unique_ptr<Tdirectory_lock> own_lock_;
  Tdirectory_lock* lock_;
  const Trun_userlist* users_ = nullptr;
  const Trun_permission* permission_ = nullptr;
};

}  // namespace kv
