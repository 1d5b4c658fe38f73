// Trun_clublist: every club the signed-in user belongs to, keyed by club id, each with its
// member ids. Trun_findclubs: the result table of one club search.
//
// Owner: Tdirectory (the main window's one instance), cleared at sign-out; a new club download
// refreshes it (refresh_club, retire_unlisted): a club still listed keeps its record, and one no
// longer listed is retired, kept until clear(), so that a window row naming a record (the club
// tree's nodes, until the tree is rebuilt) never names freed memory. Trun_findclubs belongs to
// the club search dialog. Threads: the club command
// handlers (connection thread) and the download result (user interface thread) write; every
// operation takes the directory lock for one call; walkers of `clubs` hold a Tread_guard.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "client/session/directory_lock.h"
#include "client/session/directory_records.h"

namespace kv {

class Trun_clublist {
 public:
  explicit Trun_clublist(Tdirectory_lock* lock = nullptr);
  virtual ~Trun_clublist();
  Trun_clublist(const Trun_clublist&) = delete;
  Trun_clublist& operator=(const Trun_clublist&) = delete;

  Tdirectory_lock& lock() const { return *lock_; }
  // The signed-in user (the creator of clubs this user made).
  void set_own_uid(uint32_t uid);

  // Frees every record, the retired ones too (the session's end).
  void clear();
  // A club of a new club download: its record updated in place (its unread count, message mode
  // and notice kept) or added. Texts are UTF-8.
  void refresh_club(uint32_t cid, uint32_t creator, std::string_view name, uint16_t level, uint32_t jointype);
  // The clubs not in `listed` leave the list; their records are kept until clear().
  void retire_unlisted(const std::set<uint32_t>& listed);
  size_t retired_count() const;
  // 0 when the club is already listed (nothing changes); 1 when a new record was added.
  // Texts are UTF-8; jointype -1 leaves it 0.
  int add_or_update_club(uint32_t cid, uint32_t creator, std::string_view name,
                         const char* notice, uint16_t level, int64_t jointype);
  void update_club(uint32_t cid, std::string_view name, std::string_view notice);
  bool set_club_text(uint32_t cid, std::string_view text);
  void remove_club(uint32_t cid);
  tag_ui_clubdata* find_club(uint32_t cid) const;
  void add_member(uint32_t cid, const tag_user_data* user);
  void add_member_id(uint32_t cid, uint32_t uid);
  void remove_member(uint32_t cid, uint32_t uid);
  void clear_members(uint32_t cid);
  void get_member_ids(uint32_t cid, std::vector<uint32_t>& output, uint32_t excluded) const;
  bool is_member(uint32_t cid, uint32_t uid) const;
  uint32_t get_clubs_of_user(uint32_t uid, std::vector<tag_ui_clubdata*>& output) const;
  bool has_own_club_named(std::u16string_view name) const;
  uint32_t count() const;

  std::map<uint32_t, tag_ui_clubdata*> clubs;

 private:
  tag_ui_clubdata* find_locked(uint32_t cid) const;

  std::vector<tag_ui_clubdata*> retired_;
  std::unique_ptr<Tdirectory_lock> own_lock_;
  Tdirectory_lock* lock_;
  uint32_t own_uid_ = 0;
};

// Result of one club search, keyed by club id. Owned by the club search dialog; filled on the
// user interface thread; not thread-safe.
class Trun_findclubs {
 public:
  void clear() { results.clear(); }
  std::map<uint32_t, tag_find_club> results;
};

}  // namespace kv
