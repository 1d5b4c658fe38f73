/*
 * Answers permission questions about clubs and users from the club cache and the database. The
 * may_ rules combine club_member, which asks the cache, with read_club_facts, which queries the
 * live club row, and they refuse when either cannot confirm the fact. club_membership,
 * club_owner_known and user_right instead return -1 for a failed read, so that a caller can tell
 * "no" from "not known now".
 */
#include "server/kernel/rights.h"

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "framework/mysqlpool.h"
#include "framework/user_access.h"
#include "server/kernel/clubcache.h"
#include "server/kernel/kernel.h"
#include "server/kernel/worker.h"

namespace kv {

bool read_club_facts(Tfun_worker& w, uint32_t cid, tag_club_facts& out) {
  if (cid == 0) return false;
  Tfun_database& db = w.db();
  std::vector<tag_sql_row> rows;
  const std::string table = db.table_name("imclub");
  if (!db.query_rows(
          [&](MYSQL*) {
            return "select rootuid, jointype from `" + table + "` where cid = '" + sql_decimal(cid) +
                   "' and deleted = '0';";
          },
          rows))
    return false;
  // No row, a NULL owner or, below, an owner of 0 all count as no such club; a NULL jointype is
  // taken as kJoinOpen.
  if (rows.size() != 1 || rows[0].size() < 2 || !rows[0][0]) return false;
  out.owner = static_cast<uint32_t>(std::strtoul(rows[0][0]->c_str(), nullptr, 10));
  out.jointype = rows[0][1] ? static_cast<uint16_t>(std::strtoul(rows[0][1]->c_str(), nullptr, 10)) : kJoinOpen;
  return out.owner != 0;
}

bool club_member(Tfun_worker& w, uint32_t cid, uint32_t uid) {
  Tlst_clubcache* cache = w.main().clubcache();
  return cache && uid != 0 && cache->is_member(cid, uid);
}

bool may_post_to_club(Tfun_worker& w, uint32_t cid, uint32_t caller) { return club_member(w, cid, caller); }

bool may_read_club(Tfun_worker& w, uint32_t cid, uint32_t caller) {
  if (club_member(w, cid, caller)) return true;
  tag_club_facts club;
  return read_club_facts(w, cid, club) && club.jointype == kJoinOpen;
}

bool may_join_club(Tfun_worker& w, uint32_t cid, uint32_t joiner, uint32_t caller) {
  tag_club_facts club;
  if (caller == 0 || joiner == 0 || !read_club_facts(w, cid, club)) return false;
  // Tested before the owner's branch, so even the owner cannot add a member twice. With owner 7
  // and kJoinApproval, caller 9 adding himself is refused, but caller 7 adding 9 passes.
  if (club_member(w, cid, joiner)) return false;  // a member joins once
  if (caller == club.owner) return true;
  return joiner == caller && club.jointype == kJoinOpen;
}

bool may_change_club(Tfun_worker& w, uint32_t cid, uint32_t caller) {
  tag_club_facts club;
  return caller != 0 && read_club_facts(w, cid, club) && club.owner == caller;
}

bool may_leave_club(Tfun_worker& w, uint32_t cid, uint32_t leaving, uint32_t caller) {
  if (caller == 0 || !club_member(w, cid, leaving)) return false;
  // A member leaving by himself needs no look at the club row; only removal by someone else does.
  return leaving == caller || may_change_club(w, cid, caller);
}

int club_membership(Tfun_worker& w, uint32_t cid, uint32_t uid) {
  Tlst_clubcache* cache = w.main().clubcache();
  if (!cache || uid == 0) return 0;
  // A club the kernel has not cached is looked up; when the database cannot say whether it exists,
  // neither can the kernel.
  tag_club_entry* entry = nullptr;
  const int known = cache->find(cid, true, entry);
  if (known <= 0) return known;
  // An empty set means the members are not loaded yet, so the verdict stays -2 and the load below
  // runs.
  int verdict = -2;  // not cached
  if (!cache->with_members(cid, false, [&](std::set<uint32_t>& set) {
        if (!set.empty()) verdict = set.count(uid) ? 1 : 0;
      }))
    return 0;  // a deleted club
  if (verdict != -2) return verdict;
  std::set<uint32_t> loaded;
  if (db_load_member_uids(w.db(), cid, loaded) < 0) return -1;
  (void)cache->with_members(cid, false, [&](std::set<uint32_t>& set) {
    // The query ran outside with_members, so another worker may have filled the set meanwhile; a
    // filled set is kept. If the club has gone by now, the callback leaves -2, which is returned
    // as 0.
    if (set.empty()) set = std::move(loaded);
    verdict = set.count(uid) ? 1 : 0;
  });
  return verdict < 0 ? 0 : verdict;
}

int club_owner_known(Tfun_worker& w, uint32_t cid, uint32_t& owner) {
  owner = 0;
  if (cid == 0) return 0;
  Tfun_database& db = w.db();
  std::vector<tag_sql_row> rows;
  const std::string table = db.table_name("imclub");
  // Same row as in read_club_facts, but a failed statement gives -1 here, apart from the 0 for a
  // missing club.
  if (!db.query_rows(
          [&](MYSQL*) {
            return "select rootuid from `" + table + "` where cid = '" + sql_decimal(cid) + "' and deleted = '0';";
          },
          rows))
    return -1;
  if (rows.size() != 1 || rows[0].empty() || !rows[0][0]) return 0;
  owner = static_cast<uint32_t>(std::strtoul(rows[0][0]->c_str(), nullptr, 10));
  return owner != 0 ? 1 : 0;
}

int user_right(Tfun_worker& w, uint32_t uid, int right) {
  std::string flags;
  auto pool = w.db().pool();
  if (read_permission(pool.get(), w.db().prefix(), uid, flags) < 0) return -1;
  return permission_has(flags, right) ? 1 : 0;
}

bool club_record_fits(uint16_t target_kind, uint32_t target, uint32_t type, uint32_t club) {
  // A club record for club 5 fits only kind 1 with target 5; other types fit any kind but 1.
  if (type == kPayloadClub) return target_kind == 1 && club == target;
  return target_kind != 1;
}

}  // namespace kv
