// Tdirectory: the client's directory lists (users, departments, clubs, contact groups) and the
// rights, sharing one reader/writer lock and wired to each other.
//
// Owner: the main window makes one at the first successful sign-in and deletes it at exit.
// Thread-safe as its lists are (see each list's header).
#pragma once
#include <cstdint>

#include "client/session/directory_lock.h"
#include "client/session/run_clublist.h"
#include "client/session/run_deptlist.h"
#include "client/session/run_grouplist.h"
#include "client/session/run_permission.h"
#include "client/session/run_userlist.h"

namespace kv {

class Tdirectory {
 public:
  Tdirectory() : users(&lock), depts(&lock), clubs(&lock), groups(&lock) {
    users.bind(&depts, &permission);
    depts.bind(&users, &permission);
    groups.bind(&users, &permission);
  }
  virtual ~Tdirectory() { clear(); }
  Tdirectory(const Tdirectory&) = delete;
  Tdirectory& operator=(const Tdirectory&) = delete;

  // Sign-out: every list emptied (groups and clubs first, users before the departments that
  // own the membership nodes).
  void clear() {
    Twrite_guard g(lock);
    groups.clear();
    clubs.clear();
    users.clear();
    depts.clear();
  }

  Tdirectory_lock lock;
  Trun_permission permission;
  Trun_userlist users;
  Trun_deptlist depts;
  Trun_clublist clubs;
  Trun_grouplist groups;
};

}  // namespace kv
