// Tlst_clubcache: the kernel's cache of club member uids, so that club messages and club notices
// reach the members without a query. A table of 1,000,000 slots indexed by club id; each slot is
// null or an entry made on first use and kept until the kernel stops. An entry is made only for a
// club the database knows (a club row, or member rows); an id nobody created is looked up each time
// it is named and leaves nothing behind, so that requests naming such ids cannot fill the table.
// Without a database (tests of the cache alone) every id in range gets its entry. A member set is loaded from
// the club member table when it is found empty or when a handler asks for a reload; a deleted club
// has no members (its entry is marked gone at the delete, and a club deleted before is loaded empty).
//
// Owner: Tsvr_main (made at start once the worker and its database exist, deleted at stop after
// the socket engine's callbacks have ended). Threads: engine workers call every operation at once.
// Thread-safe: the table lock guards slot creation and the entry vector; each entry's own lock
// guards its member set. Lock order: an entry's lock, then the online-user table's lock (sends to
// members run under both); nothing takes an entry's lock while holding the online-user table's.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace kv {

class Tfun_database;
class Tlst_userlist;

struct tag_club_entry {
  uint32_t cid = 0;
  std::set<uint32_t> members;  // ordered by uid
  std::mutex lock;             // the member lock of this set and of `gone`
  bool gone = false;           // the club is deleted: no members, never loaded again
};

// The club member statements shared by the cache and the club handlers.
// "select uid from <imclubuser> where cid='<cid>';" into the set, unless the club row says the club
// is deleted (then nothing, and `deleted` is set when given); the row count, -1 on failure.
int db_load_member_uids(Tfun_database& db, uint32_t cid, std::set<uint32_t>& set, bool* deleted = nullptr);
// Whether the database knows the club: 1 when it has member rows or a club row (the members go
// into the set as db_load_member_uids puts them, `deleted` as the club row says), 0 when it has
// neither, -1 when a statement failed.
int db_club_known(Tfun_database& db, uint32_t cid, std::set<uint32_t>& set, bool& deleted);

class Tlst_clubcache {
 public:
  static constexpr uint32_t kSlots = 1000000;

  // Both must outlive the cache; either may be null (no loading, no sending).
  Tlst_clubcache(Tfun_database* db, Tlst_userlist* users);
  ~Tlst_clubcache();
  Tlst_clubcache(const Tlst_clubcache&) = delete;
  Tlst_clubcache& operator=(const Tlst_clubcache&) = delete;

  // The club's entry, created under the table lock when the slot is empty and the database knows
  // the club; a created entry is filled from the database when `load` is set. Null for ids of
  // kSlots or more, for a club the database does not know and when the database could not tell.
  tag_club_entry* get(uint32_t cid, bool load);
  // The same, telling why there is none: 1 found (in `out`), 0 no slot or no such club, -1 the
  // database could not tell (nothing is kept; the next call asks again).
  int find(uint32_t cid, bool load, tag_club_entry*& out);

  // Runs fn on the club's member set under its member lock; the set is (re)loaded first when it is
  // empty and `load_when_empty` is set. False (fn not run) for ids without a slot, for a club the
  // database does not know (or cannot tell of now) and for a deleted club.
  bool with_members(uint32_t cid, bool load_when_empty, const std::function<void(std::set<uint32_t>&)>& fn);

  // The packet goes to every session of each online member, the member lock held while sending.
  void send_to_members(uint32_t cid, const void* packet, uint32_t length);
  // The same for a received packet, without holding the member lock while sending.
  void relay_to_members(uint32_t cid, const void* packet, uint32_t length);
  // Set reloaded when empty, then the uid erased (inserted).
  void remove_member(uint32_t cid, uint32_t uid);
  void add_member(uint32_t cid, uint32_t uid);
  // The set cleared and loaded anew from the database (and the club gone again or not, as its row
  // says).
  void reload(uint32_t cid);
  // The club is deleted: its set emptied for good, so that no message, notice, list or member change
  // reaches it any more.
  void mark_gone(uint32_t cid);

  // The recipients of a club message: the members in uid order without the sender (the set is
  // loaded when the club is not cached yet). False for ids without a slot.
  bool message_recipients(uint32_t cid, uint32_t sender, std::vector<uint32_t>& out);
  bool is_member(uint32_t cid, uint32_t uid);

  size_t entry_count();

 private:
  void load_locked(tag_club_entry* entry);
  // Sends to every session of each online uid of the list; the caller decides which locks it holds.
  void send_to_uids(const std::set<uint32_t>& uids, const void* packet, uint32_t length);

  Tfun_database* db_;
  Tlst_userlist* users_;
  std::mutex table_lock_;
  std::unique_ptr<tag_club_entry*[]> slots_;
  std::vector<tag_club_entry*> entries_;
};

}  // namespace kv
