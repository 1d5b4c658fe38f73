#include "server/kernel/rights.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "framework/mysqlpool.h"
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
  return leaving == caller || may_change_club(w, cid, caller);
}

bool club_record_fits(uint16_t target_kind, uint32_t target, uint32_t type, uint32_t club) {
  if (type == kPayloadClub) return target_kind == 1 && club == target;
  return target_kind != 1;
}

}  // namespace kv
