/*
 * Keeps the signed-in user's clubs as heap records in a map by club id, which owns them. Each
 * public method that touches the map takes the lock for its own duration, for reading or for
 * writing, and find_locked is the shared lookup for code that already holds it. Record pointers
 * are handed out and stay in use after the lock is released. For that reason a club missing from a
 * new list is parked in retired_ and freed by clear(), whereas remove_club frees its record at
 * once.
 */
#include "client/session/run_clublist.h"

#include "platform/codepage.h"

namespace kv {

// A lock passed in is shared and not owned, so it must outlive this object: the destructor still
// takes it through clear(). Otherwise a private one is made, and own_lock_ has to be initialised
// before lock_, which reads it.
Trun_clublist::Trun_clublist(Tdirectory_lock* lock)
    : own_lock_(lock ? nullptr : new Tdirectory_lock), lock_(lock ? lock : own_lock_.get()) {}

Trun_clublist::~Trun_clublist() { clear(); }

void Trun_clublist::set_own_uid(uint32_t uid) {
  Twrite_guard g(*lock_);
  own_uid_ = uid;
}

// Frees listed and retired records alike, so pointers handed out earlier end here. The own uid is
// kept.
void Trun_clublist::clear() {
  Twrite_guard g(*lock_);
  for (auto& [cid, club] : clubs) delete club;
  clubs.clear();
  for (tag_ui_clubdata* club : retired_) delete club;
  retired_.clear();
}

// An existing record is updated in place, so its address, members and notice survive a new list.
// An empty name clears the stored one here, unlike in update_club.
void Trun_clublist::refresh_club(uint32_t cid, uint32_t creator, std::string_view name, uint16_t level,
                                 uint32_t jointype) {
  Twrite_guard g(*lock_);
  tag_ui_clubdata* club = find_locked(cid);
  if (club == nullptr) {
    club = new tag_ui_clubdata;
    club->cid = cid;
    clubs[cid] = club;
  }
  club->creator = creator;
  club->name = name.empty() ? std::u16string() : utf8_clipped(name, tag_ui_clubdata::kName);
  club->level = level;
  club->jointype = jointype;
}

// With clubs 3, 5 and 8 and only 5 listed, 3 and 8 move to retired_. An empty set retires all of
// them. A club listed again later gets a new record, and its old one stays retired.
void Trun_clublist::retire_unlisted(const std::set<uint32_t>& listed) {
  Twrite_guard g(*lock_);
  for (auto it = clubs.begin(); it != clubs.end();) {
    if (listed.count(it->first) != 0) {
      ++it;
      continue;
    }
    if (it->second != nullptr) retired_.push_back(it->second);
    // erase returns the next entry, so the loop advances only in the branch that keeps a club.
    it = clubs.erase(it);
  }
}

size_t Trun_clublist::retired_count() const {
  Tread_guard g(*lock_);
  return retired_.size();
}

// The caller must hold the lock. find is used because indexing the map would insert a null record
// for an unknown id.
tag_ui_clubdata* Trun_clublist::find_locked(uint32_t cid) const {
  auto it = clubs.find(cid);
  return it == clubs.end() ? nullptr : it->second;
}

// Only adds: a club that is already present is left as it is and 0 is returned.
int Trun_clublist::add_or_update_club(uint32_t cid, uint32_t creator, std::string_view name,
                                      const char* notice, uint16_t level, int64_t jointype) {
  Twrite_guard g(*lock_);
  if (find_locked(cid)) return 0;
  auto* club = new tag_ui_clubdata;
  club->cid = cid;
  club->creator = creator;
  if (!name.empty()) club->name = utf8_clipped(name, tag_ui_clubdata::kName);
  if (notice && *notice) club->notice = utf8_clipped(notice, tag_ui_clubdata::kNotice);
  // The parameter is 64 bits wide so that -1 can mean "not given" and leave the record's initial
  // value, while 4294967295 is still stored as a real value.
  if (jointype != -1) club->jointype = static_cast<uint32_t>(jointype);
  club->level = level;
  clubs[cid] = club;
  return 1;
}

// The two texts treat empty differently: an empty name keeps the old name, but an empty notice
// erases the old notice. An unknown club is ignored.
void Trun_clublist::update_club(uint32_t cid, std::string_view name, std::string_view notice) {
  Twrite_guard g(*lock_);
  tag_ui_clubdata* club = find_locked(cid);
  if (!club) return;
  if (!name.empty()) club->name = utf8_clipped(name, tag_ui_clubdata::kName);
  club->notice.clear();
  if (!notice.empty()) club->notice = utf8_clipped(notice, tag_ui_clubdata::kNotice);
}

// The result says only whether there was a text: it is true even when the club is unknown and
// nothing was stored. Unlike update_club, this also marks the notice as changed.
bool Trun_clublist::set_club_text(uint32_t cid, std::string_view text) {
  if (text.empty()) return false;
  Twrite_guard g(*lock_);
  if (tag_ui_clubdata* club = find_locked(cid)) {
    club->notice = utf8_clipped(text, tag_ui_clubdata::kNotice);
    club->notice_changed = 1;
  }
  return true;
}

// Deletes the record immediately, so no pointer to it may be used afterwards.
void Trun_clublist::remove_club(uint32_t cid) {
  Twrite_guard g(*lock_);
  auto it = clubs.find(cid);
  if (it == clubs.end()) return;
  delete it->second;
  clubs.erase(it);
}

// The lock is released on return. The pointer stays good until remove_club or clear() frees the
// record, and a retired record still counts as alive.
tag_ui_clubdata* Trun_clublist::find_club(uint32_t cid) const {
  Tread_guard g(*lock_);
  return find_locked(cid);
}

void Trun_clublist::add_member(uint32_t cid, const tag_user_data* user) {
  if (user) add_member_id(cid, user->uid);
}

void Trun_clublist::add_member_id(uint32_t cid, uint32_t uid) {
  Twrite_guard g(*lock_);
  if (tag_ui_clubdata* club = find_locked(cid)) club->members.insert(uid);
}

void Trun_clublist::remove_member(uint32_t cid, uint32_t uid) {
  Twrite_guard g(*lock_);
  if (tag_ui_clubdata* club = find_locked(cid)) club->members.erase(uid);
}

void Trun_clublist::clear_members(uint32_t cid) {
  Twrite_guard g(*lock_);
  if (tag_ui_clubdata* club = find_locked(cid)) club->members.clear();
}

// Appends without clearing the output: members 4, 7 and 9 with 7 excluded add 4 and 9. An unknown
// club adds nothing.
void Trun_clublist::get_member_ids(uint32_t cid, std::vector<uint32_t>& output,
                                   uint32_t excluded) const {
  Tread_guard g(*lock_);
  tag_ui_clubdata* club = find_locked(cid);
  if (!club) return;
  for (uint32_t uid : club->members) {
    if (uid != excluded) output.push_back(uid);
  }
}

bool Trun_clublist::is_member(uint32_t cid, uint32_t uid) const {
  Tread_guard g(*lock_);
  tag_ui_clubdata* club = find_locked(cid);
  return club && club->members.count(uid) != 0;
}

// Returns the number of clubs added by this call, not the size of the output, which may already
// hold entries. The pointers live as long as those from find_club.
uint32_t Trun_clublist::get_clubs_of_user(uint32_t uid,
                                          std::vector<tag_ui_clubdata*>& output) const {
  Tread_guard g(*lock_);
  uint32_t n = 0;
  for (auto& [cid, club] : clubs) {
    if (club->members.count(uid)) {
      output.push_back(club);
      ++n;
    }
  }
  return n;
}

// Relies on set_own_uid having been called first. The comparison is exact, including case, and
// uses the stored name, which was clipped when it was set.
bool Trun_clublist::has_own_club_named(std::u16string_view name) const {
  Tread_guard g(*lock_);
  for (auto& [cid, club] : clubs) {
    if (club->creator == own_uid_ && club->name == name) return true;
  }
  return false;
}

// Retired records are not included; retired_count reports those.
uint32_t Trun_clublist::count() const {
  Tread_guard g(*lock_);
  return static_cast<uint32_t>(clubs.size());
}

}  // namespace kv
