/*
 * Keeps the member sets of clubs in memory, reads them from the database when needed and sends
 * packets to the members who are online. The sending, membership and recipient operations go
 * through with_members(), which gets the entry from find() and runs a function on its set under
 * the entry's lock; reload() and mark_gone() take that lock themselves. An entry pointer stays
 * good after the table lock is released, because entries are deleted only in the destructor.
 * Adding or removing a member here changes the set in memory and writes no row.
 */
#include "server/kernel/clubcache.h"

#include <cstdlib>
#include <string>

#include "server/kernel/database.h"
#include "server/kernel/userlist.h"

namespace kv {

// Adds to the set without clearing it, so a caller that wants a fresh set empties it first. A
// result of 0 can mean no member rows or a deleted club; only `deleted` tells the two apart.
int db_load_member_uids(Tfun_database& db, uint32_t cid, std::set<uint32_t>& set, bool* deleted) {
  std::vector<tag_sql_row> rows;
  const std::string members = db.table_name("imclubuser"), clubs = db.table_name("imclub");
  if (deleted) *deleted = false;
  // The member rows of a deleted club stay in the table; they are no members any more.
  if (!db.query_rows(
          [&](MYSQL*) {
            // The left join keeps member rows whose club row is missing: their c.deleted is null,
            // which counts as not deleted below.
            return "select u.uid, c.deleted from `" + members + "` as u left join `" + clubs +
                   "` as c on c.cid = u.cid where u.cid='" + std::to_string(cid) + "';";
          },
          rows))
    return -1;
  for (const tag_sql_row& r : rows) {
    if (r.size() > 1 && r[1] && *r[1] != "0") {
      if (deleted) *deleted = true;
      return 0;
    }
  }
  for (const tag_sql_row& r : rows) {
    if (!r.empty() && r[0]) set.insert(static_cast<uint32_t>(std::strtoul(r[0]->c_str(), nullptr, 10)));
  }
  return static_cast<int>(rows.size());
}

int db_club_known(Tfun_database& db, uint32_t cid, std::set<uint32_t>& set, bool& deleted) {
  const int members = db_load_member_uids(db, cid, set, &deleted);
  if (members != 0) return members < 0 ? -1 : 1;
  // A deleted club that still has member rows arrives here with a count of 0; it is known all the
  // same, and no second query is needed.
  if (deleted) return 1;
  // No member rows: a club row alone (a club its last member left) still makes it a club.
  std::vector<tag_sql_row> rows;
  const std::string clubs = db.table_name("imclub");
  if (!db.query_rows(
          [&](MYSQL*) { return "select deleted from `" + clubs + "` where cid='" + std::to_string(cid) + "';"; }, rows))
    return -1;
  if (rows.empty()) return 0;
  deleted = !rows[0].empty() && rows[0][0] && *rows[0][0] != "0";
  return 1;
}

// The trailing () fills the table with nulls, which is what marks a slot as not cached.
Tlst_clubcache::Tlst_clubcache(Tfun_database* db, Tlst_userlist* users)
    : db_(db), users_(users), slots_(new tag_club_entry*[kSlots]()) {}

Tlst_clubcache::~Tlst_clubcache() {
  std::lock_guard<std::mutex> guard(table_lock_);
  for (tag_club_entry* e : entries_) delete e;
  entries_.clear();
}

void Tlst_clubcache::load_locked(tag_club_entry* entry) {
  entry->members.clear();
  if (db_) db_load_member_uids(*db_, entry->cid, entry->members, &entry->gone);
}

tag_club_entry* Tlst_clubcache::get(uint32_t cid, bool load) {
  tag_club_entry* entry = nullptr;
  return find(cid, load, entry) > 0 ? entry : nullptr;
}

int Tlst_clubcache::find(uint32_t cid, bool load, tag_club_entry*& out) {
  out = nullptr;
  if (cid >= kSlots) return 0;
  {
    std::lock_guard<std::mutex> guard(table_lock_);
    out = slots_[cid];
  }
  if (out) return 1;
  // Not cached: the database says whether there is such a club before anything is kept.
  std::set<uint32_t> members;
  bool deleted = false;
  if (db_) {
    const int known = db_club_known(*db_, cid, members, deleted);
    if (known <= 0) return known;
  }
  // The query ran without the table lock, so the slot is looked at again. Storing a second entry
  // over the first would leave two threads working on different sets, under different locks, for
  // one club.
  std::lock_guard<std::mutex> guard(table_lock_);
  out = slots_[cid];
  if (out) return 1;  // made by another handler meanwhile, from its own reading
  out = new tag_club_entry();
  out->cid = cid;
  // Filled before it is published: nobody else holds it yet.
  out->gone = deleted;
  // Without `load` the members just read are dropped. The set then stays empty, and the next
  // with_members() call that asks for loading reads it.
  if (load && !deleted) out->members = std::move(members);
  slots_[cid] = out;
  entries_.push_back(out);
  return 1;
}

// fn runs with the entry's lock held, and that mutex is not recursive: fn must not call an
// operation of this cache on the same club.
bool Tlst_clubcache::with_members(uint32_t cid, bool load_when_empty,
                                  const std::function<void(std::set<uint32_t>&)>& fn) {
  tag_club_entry* entry = get(cid, load_when_empty);
  if (!entry) return false;
  std::lock_guard<std::mutex> guard(entry->lock);
  if (entry->gone) return false;
  if (load_when_empty && entry->members.empty()) load_locked(entry);
  // Checked again because load_locked() sets `gone` from the club row: a club found deleted during
  // this very load must not reach fn.
  if (entry->gone) return false;
  fn(entry->members);
  return true;
}

void Tlst_clubcache::send_to_uids(const std::set<uint32_t>& uids, const void* packet, uint32_t length) {
  if (!users_ || uids.empty()) return;
  // Sessions are collected under the user table's lock and the packet is sent after that lock is
  // released, so the sending does not hold up other users of the table.
  Tsend_targets targets;
  {
    auto guard = users_->lock();
    for (uint32_t uid : uids) {
      tag_user_record* user = users_->find_locked(uid);
      if (user && Tlst_userlist::is_online(user)) users_->collect_sessions(user, false, targets);
    }
  }
  users_->send_to_targets(targets, packet, length);
}

void Tlst_clubcache::send_to_members(uint32_t cid, const void* packet, uint32_t length) {
  with_members(cid, true, [&](std::set<uint32_t>& set) { send_to_uids(set, packet, length); });
}

void Tlst_clubcache::relay_to_members(uint32_t cid, const void* packet, uint32_t length) {
  // The set is copied under the member lock and sent from the copy, so a member removed in between
  // may still get this packet.
  std::set<uint32_t> copy;
  if (!with_members(cid, true, [&](std::set<uint32_t>& set) { copy = set; })) return;
  send_to_uids(copy, packet, length);
}

void Tlst_clubcache::remove_member(uint32_t cid, uint32_t uid) {
  with_members(cid, true, [&](std::set<uint32_t>& set) { set.erase(uid); });
}

void Tlst_clubcache::add_member(uint32_t cid, uint32_t uid) {
  with_members(cid, true, [&](std::set<uint32_t>& set) { set.insert(uid); });
}

void Tlst_clubcache::reload(uint32_t cid) {
  // No load is asked of get(), since load_locked() clears the set and reads it again anyway.
  tag_club_entry* entry = get(cid, false);
  if (!entry) return;
  std::lock_guard<std::mutex> guard(entry->lock);
  load_locked(entry);
}

void Tlst_clubcache::mark_gone(uint32_t cid) {
  tag_club_entry* entry = get(cid, false);
  if (!entry) return;
  std::lock_guard<std::mutex> guard(entry->lock);
  entry->gone = true;
  entry->members.clear();
}

bool Tlst_clubcache::message_recipients(uint32_t cid, uint32_t sender, std::vector<uint32_t>& out) {
  out.clear();
  return with_members(cid, true, [&](std::set<uint32_t>& set) {
    out.reserve(set.size());
    for (uint32_t uid : set) {
      if (uid != sender) out.push_back(uid);
    }
  });
}

bool Tlst_clubcache::is_member(uint32_t cid, uint32_t uid) {
  bool found = false;
  with_members(cid, true, [&](std::set<uint32_t>& set) { found = set.count(uid) != 0; });
  return found;
}

size_t Tlst_clubcache::entry_count() {
  std::lock_guard<std::mutex> guard(table_lock_);
  return entries_.size();
}

}  // namespace kv
