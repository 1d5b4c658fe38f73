// Club handlers (300-311) with their statements on the club and club member tables. Every handler
// runs on the engine worker that received its packet; the member sets live in the club cache.
//
// Who may do what (rights.h holds the checks): the user of a client session acts only as itself (a
// body whose acting uid is another user's is dropped); only a club's owner changes its members,
// updates or deletes it; a user leaves only itself unless it owns the club, and joins by itself
// only an open club (the owner adds whom he accepted); the notice and the member list are read by
// the members, and by anyone of an open club.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "framework/club_packets.h"
#include "framework/mysqlpool.h"
#include "framework/packet.h"
#include "framework/user_access.h"
#include "platform/log.h"
#include "server/kernel/clubcache.h"
#include "server/kernel/clubs.h"
#include "server/kernel/kernel.h"
#include "server/kernel/rights.h"
#include "server/kernel/worker.h"

namespace kv {

namespace {

// The kernel's own 302: the club, the user leaving and a value for the members' clients.
std::array<uint8_t, kClubLeaveSize> leave_notice(uint32_t cid, uint32_t uid, uint32_t value) {
  std::array<uint8_t, kClubLeaveSize> p{};
  write_club_leave(p.data(), {.cid = cid, .uid = uid, .value = value});
  return p;
}
constexpr int kReasonNameTaken = 30;

// ---- statements

// True when the owner already has a club of that name that is not deleted; `failed` when the
// statement could not run.
bool db_club_exists(Tfun_database& db, uint32_t owner, const std::string& name, bool& failed) {
  std::vector<tag_sql_row> rows;
  std::string table = db.table_name("imclub");
  failed = !db.query_rows(
      [&](MYSQL* h) {
        return "select * from `" + table + "` where rootuid = '" + sql_decimal(owner) + "' and name='" +
               mysql_escape(h, name) + "' and deleted = '0';";
      },
      rows);
  return !rows.empty();
}

uint32_t db_create_club(Tfun_database& db, uint32_t owner, const std::string& name, const std::string& notice,
                        uint16_t jointype, int& reason) {
  reason = 0;
  bool failed = false;
  if (db_club_exists(db, owner, name, failed)) {
    reason = kReasonNameTaken;
    return 0;
  }
  if (failed) return 0;
  std::string table = db.table_name("imclub");
  std::string now = local_time_text();
  uint64_t cid = db.insert_id([&](MYSQL* h) {
    return "insert INTO `" + table + "`(name,publics,rootuid,createtime,jointype) VALUES('" + mysql_escape(h, name) +
           "','" + mysql_escape(h, notice) + "','" + sql_decimal(owner) + "','" + now + "','" + sql_decimal(jointype) +
           "');";
  });
  if (cid == 0 || cid > 0xFFFFFFFFull) return 0;
  std::string members = db.table_name("imclubuser");
  db.exec("insert INTO `" + members + "`(cid,uid,type) VALUES('" + sql_decimal(cid) + "','" + sql_decimal(owner) +
          "','2');");
  return static_cast<uint32_t>(cid);
}

// The owner of a club that is not deleted; 0 when there is none or the statement failed.
uint32_t db_club_owner(Tfun_database& db, uint32_t cid) {
  std::vector<tag_sql_row> rows;
  std::string table = db.table_name("imclub");
  if (!db.query_rows(
          [&](MYSQL*) {
            return "select rootuid from `" + table + "` where cid = '" + sql_decimal(cid) + "' and deleted = '0';";
          },
          rows))
    return 0;
  if (rows.size() != 1 || rows[0].empty() || !rows[0][0]) return 0;
  return static_cast<uint32_t>(std::strtoul(rows[0][0]->c_str(), nullptr, 10));
}

// The most members a club holds when its row names no limit (the column's default).
constexpr uint32_t kDefaultMemberLimit = 100;

// What a member change did: the ids whose member row it deleted, and the ids it refused to add
// with the reason (kClubRefusedNoUser, kClubRefusedFull), the club's limit and its members after.
struct tag_member_change {
  std::vector<uint32_t> removed;
  std::vector<tag_club_refused_user> refused;
  size_t not_users = 0;   // no user has the id
  size_t over_limit = 0;  // a user, but the club was full
  uint32_t limit = 0;
  uint32_t members = 0;
};

// The ids of `uids` that users have (rows of the user table); false when the statement failed.
bool db_users_among(Tfun_database& db, const std::vector<uint32_t>& uids, std::set<uint32_t>& out) {
  out.clear();
  if (uids.empty()) return true;
  std::string list;
  for (uint32_t uid : uids) list += (list.empty() ? "" : ",") + sql_decimal(uid);
  std::vector<tag_sql_row> rows;
  const std::string table = db.table_name("imuser");
  if (!db.query_rows([&](MYSQL*) { return "select uid from `" + table + "` where uid in (" + list + ");"; }, rows))
    return false;
  for (const tag_sql_row& r : rows) {
    if (!r.empty() && r[0]) out.insert(static_cast<uint32_t>(std::strtoul(r[0]->c_str(), nullptr, 10)));
  }
  return true;
}

// The club's member uids and its member limit (imclub.maxuser; none or 0 is the default); false
// when a statement failed.
bool db_member_room(Tfun_database& db, uint32_t cid, std::set<uint32_t>& members, uint32_t& limit) {
  std::vector<tag_sql_row> rows;
  const std::string clubs = db.table_name("imclub"), table = db.table_name("imclubuser");
  if (!db.query_rows(
          [&](MYSQL*) { return "select maxuser from `" + clubs + "` where cid = '" + sql_decimal(cid) + "';"; }, rows))
    return false;
  limit = kDefaultMemberLimit;
  if (!rows.empty() && !rows[0].empty() && rows[0][0]) {
    const unsigned long v = std::strtoul(rows[0][0]->c_str(), nullptr, 10);
    if (v > 0) limit = v > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
  }
  rows.clear();
  if (!db.query_rows([&](MYSQL*) { return "select uid from `" + table + "` where cid = '" + sql_decimal(cid) + "';"; },
                     rows))
    return false;
  members.clear();
  for (const tag_sql_row& r : rows) {
    if (!r.empty() && r[0]) members.insert(static_cast<uint32_t>(std::strtoul(r[0]->c_str(), nullptr, 10)));
  }
  return true;
}

// The removes first, so that one change may take a member out of a full club and bring another in;
// an id both added and removed ends up outside, as adding it and then removing it would leave it.
// Each added id becomes a member only when a user has it and the club has room (two changes at
// once may each see the last place free). A statement that fails leaves its id as it was.
tag_member_change db_change_members(Tfun_database& db, uint32_t cid, const std::vector<uint32_t>& adds,
                                    const std::vector<uint32_t>& removes) {
  tag_member_change out;
  const std::string table = db.table_name("imclubuser");
  const std::set<uint32_t> removing(removes.begin(), removes.end());
  for (uint32_t uid : removing) {
    if (db.exec_rows("delete from `" + table + "` where cid = " + sql_decimal(cid) + " and uid = " + sql_decimal(uid) +
                     " ;") > 0)
      out.removed.push_back(uid);
  }
  std::vector<uint32_t> wanted;
  std::set<uint32_t> seen;
  for (uint32_t uid : adds) {
    if (!removing.count(uid) && seen.insert(uid).second) wanted.push_back(uid);
  }
  if (wanted.empty()) return out;
  std::set<uint32_t> users, members;
  uint32_t limit = 0;
  if (!db_users_among(db, wanted, users) || !db_member_room(db, cid, members, limit)) {
    log_error("clubs: the members added to club %u are not known to be users; none added", cid);
    for (uint32_t uid : wanted) out.refused.push_back({.uid = uid, .reason = kClubRefusedNotNow});
    return out;
  }
  out.limit = limit;
  for (uint32_t uid : wanted) {
    if (!users.count(uid)) {
      ++out.not_users;
      out.refused.push_back({.uid = uid, .reason = kClubRefusedNoUser});
    } else if (members.count(uid)) {
      continue;  // a member already
    } else if (members.size() >= limit) {
      ++out.over_limit;
      out.refused.push_back({.uid = uid, .reason = kClubRefusedFull});
    } else if (db.exec("insert INTO `" + table + "`(cid,uid,type) VALUES('" + sql_decimal(cid) + "','" +
                       sql_decimal(uid) + "','0');")) {
      members.insert(uid);
    } else {
      out.refused.push_back({.uid = uid, .reason = kClubRefusedNotNow});
    }
  }
  out.members = static_cast<uint32_t>(std::min<size_t>(members.size(), 0xFFFFFFFFu));
  return out;
}

// One member row; false when it is not written (the user is a member already, or the statement
// failed).
bool db_add_member(Tfun_database& db, uint32_t cid, uint32_t uid) {
  return db.exec("insert INTO `" + db.table_name("imclubuser") + "`(cid,uid,type) VALUES('" + sql_decimal(cid) + "','" +
                 sql_decimal(uid) + "','0');");
}

bool db_leave_club(Tfun_database& db, uint32_t cid, uint32_t uid) {
  return db.exec("delete from `" + db.table_name("imclubuser") + "` where cid = " + sql_decimal(cid) +
                 " and uid = " + sql_decimal(uid) + ";");
}

bool db_update_club(Tfun_database& db, uint32_t cid, uint32_t owner, const std::string& name,
                    const std::string& notice, uint16_t jointype) {
  std::string table = db.table_name("imclub");
  return db.exec([&](MYSQL* h) {
    return "update `" + table + "` set name = '" + mysql_escape(h, name) + "',publics = '" + mysql_escape(h, notice) +
           "',jointype = '" + sql_decimal(jointype) + "' where cid = '" + sql_decimal(cid) + "' and rootuid = '" +
           sql_decimal(owner) + "';";
  });
}

bool db_delete_club(Tfun_database& db, uint32_t cid) {
  return db.exec("update `" + db.table_name("imclub") + "` set deleted = '1' where cid = '" + sql_decimal(cid) + "';");
}

bool db_get_club_notice(Tfun_database& db, uint32_t cid, std::string& out) {
  std::vector<tag_sql_row> rows;
  std::string table = db.table_name("imclub");
  if (!db.query_rows(
          [&](MYSQL*) { return "select publics from `" + table + "` where cid = '" + sql_decimal(cid) + "';"; }, rows))
    return false;
  if (rows.size() != 1 || rows[0].empty() || !rows[0][0] || rows[0][0]->size() > 511) return false;
  out = *rows[0][0];
  return true;
}

// The member list (u16 n, then u32 uid and u16 type per row) appended to `out`; each uid also goes
// into `set` when given. The list's size in bytes, 0 when there is no row or the statement failed.
size_t db_list_members(Tfun_database& db, uint32_t cid, std::vector<uint8_t>& out, std::set<uint32_t>* set) {
  std::vector<tag_sql_row> rows;
  std::string table = db.table_name("imclubuser");
  if (!db.query_rows(
          [&](MYSQL*) { return "select uid,type from `" + table + "` where cid = '" + sql_decimal(cid) + "';"; }, rows))
    return 0;
  if (rows.empty()) return 0;
  const size_t n = rows.size() > 0xFFFF ? 0xFFFF : rows.size();
  std::vector<tag_club_member_record> members(n);
  for (size_t i = 0; i < n; ++i) {
    const tag_sql_row& r = rows[i];
    members[i].uid = r.size() > 0 && r[0] ? static_cast<uint32_t>(std::strtoul(r[0]->c_str(), nullptr, 10)) : 0;
    members[i].type = static_cast<uint16_t>(r.size() > 1 && r[1] ? std::atoi(r[1]->c_str()) : 0);
    if (set) set->insert(members[i].uid);
  }
  const size_t start = out.size();
  append_club_member_list(out, members);
  return out.size() - start;
}

// ---- packets

// The most that zlib's compress can make of n bytes.
size_t compress_bound(size_t n) { return n + (n >> 12) + (n >> 14) + (n >> 25) + 13; }

// A 309 or 308 packet: the 32-byte head, then the body, compressed when zlib makes it smaller.
// The compression buffer takes whatever the body can become; a packet that is still larger than
// the engine sends is logged, for a club too large for its member list to travel.
std::vector<uint8_t> member_packet(Tfun_worker& w, uint32_t command, uint32_t cid, uint32_t value,
                                   const std::vector<uint8_t>& body) {
  std::vector<uint8_t> packed;
  const ZlibBinding& zlib = w.main().zlib();
  if (zlib.bound() && zlib.api().compress && !body.empty()) {
    packed.resize(compress_bound(body.size()));
    unsigned long packed_len = static_cast<unsigned long>(packed.size());
    if (zlib.api().compress(packed.data(), &packed_len, body.data(), body.size()) == 0 && packed_len < body.size()) {
      packed.resize(packed_len);
    } else {
      packed.clear();
    }
  }
  const bool compressed = !packed.empty();
  const std::vector<uint8_t>& data = compressed ? packed : body;
  std::vector<uint8_t> out(kClubMemberHeadSize + data.size());
  write_club_member_head(
      out.data(), command, static_cast<uint32_t>(out.size()),
      {.cid = cid, .value = value, .compressed = compressed, .packed_length = static_cast<uint32_t>(data.size())});
  if (!data.empty()) std::memcpy(out.data() + kClubMemberHeadSize, data.data(), data.size());
  if (out.size() > static_cast<size_t>(kPumpMaxSend)) {
    log_error("clubs: the %u of club %u is %zu bytes (%zu members), more than a connection takes; not sent", command,
              cid, out.size(), body.size() / kClubMemberRecordSize);
  }
  return out;
}

void send_to_user(Tsvr_main& main, uint32_t uid, const void* packet, uint32_t length) {
  if (Tlst_userlist* users = main.userlist()) users->send_to_user(uid, packet, length, false, true);
}

// Tells the connection that asked which users its 301 or 310 did not let in and why.
void send_refusal(Tfun_worker& w, tag_iocp_node* node, const tag_club_refusal_fields& refusal) {
  const std::vector<uint8_t> p = write_club_refusal(refusal);
  w.main().send_to_node(node, p.data(), static_cast<uint32_t>(p.size()));
}

// Why the rules (rights.h) do not let the caller's 301 or 310 touch the club, said for the one who
// asked: the club is gone, `uid` is a member already (a 310), the caller may not, or the kernel
// cannot tell now. The rules decide; this only names their answer.
uint32_t club_refusal_reason(Tfun_worker& w, uint32_t cid, uint32_t uid) {
  uint32_t owner = 0;
  const int live = club_owner_known(w, cid, owner);
  if (live < 0) return kClubRefusedNotNow;
  if (live == 0) return kClubRefusedGone;
  if (uid != 0 && club_member(w, cid, uid)) return kClubRefusedMember;
  return kClubRefusedNotAllowed;
}

// The received bytes of a connection's packet (none when its length is negative).
size_t received(const tag_iocp_node* node) { return node->length > 0 ? static_cast<size_t>(node->length) : 0; }

}  // namespace

uint32_t club_owner(Tfun_worker& worker, uint32_t cid) { return db_club_owner(worker.db(), cid); }

uint32_t club_session_uid(Tlst_userlist* list, const tag_iocp_node* node) {
  if (!list || !node) return 0;
  auto guard = list->lock();
  const uintptr_t owner = kvpump::load_owner(node);
  if (kvpump::load_state(node) != kStateSession || owner == 0) return 0;
  auto* user = reinterpret_cast<const tag_user_record*>(owner);
  auto* session = reinterpret_cast<const tag_session*>(node->owner2);
  // The record must still be the user's and hold this connection's session.
  if (list->find_locked(user->uid) != user) return 0;
  for (const tag_session* s : user->sessions) {
    if (s == session && s->node == node) return user->uid;
  }
  return 0;
}

bool club_delete(Tfun_worker& w, uint32_t cid, uint32_t requester, tag_iocp_node* node) {
  bool ok = true;
  if (node && !may_change_club(w, cid, requester)) ok = false;
  if (ok) ok = db_delete_club(w.db(), cid);
  // From now on the club has no members for the kernel: nothing more reaches it or is read from it.
  if (ok) {
    if (Tlst_clubcache* cache = w.main().clubcache()) cache->mark_gone(cid);
  }
  if (node) {
    uint8_t reply[kClubDeleteReplySize];
    write_club_delete_reply(reply, {.failed = !ok, .cid = cid, .requester = requester});
    w.main().send_to_node(node, reply, sizeof reply);
  }
  return ok;
}

// 300: the owner, the club's name, notice and join type.
void Tfun_worker::on_club_create(tag_iocp_node* node) {
  tag_club_create_fields in;
  if (!read_club_create_request(node->buffer, received(node), in)) return drop(node, kDropShort);
  const uint32_t owner = in.owner;
  if (owner == 0 || owner != club_session_uid(main().userlist(), node)) return;
  // Creating a club is a right of the user's (the client checks it too).
  if (!has_right(owner, kRightGroupCrtclub)) {
    ++dropped_;
    return;
  }
  const std::string& name = in.name;
  const std::string& notice = in.notice;
  const uint16_t jointype = in.jointype;

  int reason = 0;
  uint32_t cid = db_create_club(db(), owner, name, notice, jointype, reason);
  if (cid != 0) {
    if (Tlst_clubcache* cache = main().clubcache()) {
      cache->with_members(cid, false, [&](std::set<uint32_t>& set) {
        set.clear();
        db_load_member_uids(db(), cid, set);
      });
    }
  }
  tag_club_created_fields out{.failed = cid == 0, .reason = cid != 0 ? 0 : static_cast<uint32_t>(reason), .cid = cid};
  if (cid != 0) {
    out.jointype = jointype;
    out.name = name;
    out.notice = notice;
  }
  std::vector<uint8_t> reply(kClubCreateSize);
  write_club_create_reply(reply.data(), out);
  main().send_to_node(node, reply.data(), kClubCreateSize);
}

// 301: the club, the requester, a value passed on, two texts for the members, the users added and
// the users removed. The users it does not add (no user, the club full, a statement that failed)
// go back to the requester in a 311; so does the whole change when the requester may not make it.
void Tfun_worker::on_club_members(tag_iocp_node* node) {
  tag_club_members_fields in;
  if (!read_club_members_request(node->buffer, received(node), in)) return drop(node, kDropShort);
  const uint32_t cid = in.cid, requester = in.requester;
  uint32_t session = club_session_uid(main().userlist(), node);
  if (requester == 0 || requester != session) return;
  const std::vector<uint32_t>& adds = in.added;
  const std::vector<uint32_t>& removes = in.removed;

  // Only the owner of a live club changes its members; whoever asked hears that nothing changed
  // and why, for each user he named.
  if (!may_change_club(*this, cid, session)) {
    refuse(node, kDropNotOwn);
    debug_printf("club: member change of club %u by user %u refused (not the owner)", cid, session);
    const uint32_t reason = club_refusal_reason(*this, cid, 0);
    tag_club_refusal_fields refusal{.cid = cid, .command = kCmdClubMembers};
    std::set<uint32_t> named;
    for (const std::vector<uint32_t>* ids : {&adds, &removes}) {
      for (uint32_t uid : *ids) {
        if (named.insert(uid).second) refusal.refused.push_back({.uid = uid, .reason = reason});
      }
    }
    if (!refusal.refused.empty()) send_refusal(*this, node, refusal);
    return;
  }
  const tag_member_change change = db_change_members(db(), cid, adds, removes);
  // The rest of the change holds; the ids it refused are counted with the reason.
  if (change.not_users > 0) {
    drops().drop_many(kCmdClubMembers, kDropUnknown, change.not_users);
    debug_printf("club: %zu ids added to club %u by user %u are no users; not added", change.not_users, cid, session);
  }
  if (change.over_limit > 0) {
    drops().drop_many(kCmdClubMembers, kDropClubFull, change.over_limit);
    debug_printf("club: %zu users added to club %u by user %u past its member limit; not added", change.over_limit, cid,
                 session);
  }

  // The owner hears what was not let in before the members' list, so his editor has both.
  if (!change.refused.empty()) {
    send_refusal(*this, node,
                 {.cid = cid,
                  .command = kCmdClubMembers,
                  .limit = change.limit,
                  .members = change.members,
                  .refused = change.refused});
  }

  std::vector<uint8_t> body;
  append_club_details_start(body, in.passed, in.text1, in.text2);
  size_t list_size = 0;
  Tlst_clubcache* cache = main().clubcache();
  auto refill = [&](std::set<uint32_t>* set) { list_size = db_list_members(db(), cid, body, set); };
  if (!cache || !cache->with_members(cid, false, [&](std::set<uint32_t>& set) {
        set.clear();
        refill(&set);
      })) {
    refill(nullptr);
  }
  if (list_size > 0) {
    std::vector<uint8_t> notice = member_packet(*this, kCmdClubDetails, cid, requester, body);
    if (cache) {
      cache->send_to_members(cid, notice.data(), static_cast<uint32_t>(notice.size()));
    }
  }
  // Only those who were in the club hear that they are out of it.
  for (uint32_t uid : change.removed) {
    const auto gone = leave_notice(cid, uid, 0);
    send_to_user(main(), uid, gone.data(), kClubLeaveSize);
  }
}

// 302: the club, the user leaving and a value for the members' clients. The members hear the
// kernel's own 28-byte notice of it, whatever the sender put after those fields.
void Tfun_worker::on_club_leave(tag_iocp_node* node) {
  tag_club_leave_fields in;
  if (!read_club_leave(node->buffer, received(node), in)) return drop(node, kDropShort);
  const uint32_t cid = in.cid, uid = in.uid, value = in.value;
  uint32_t session = club_session_uid(main().userlist(), node);
  if (session == 0) return;
  // A member of a live club, by himself or by the owner.
  if (!may_leave_club(*this, cid, uid, session)) {
    refuse(node, kDropNotOwn);
    return;
  }
  Tlst_clubcache* cache = main().clubcache();
  if (cache) cache->get(cid, true);  // the leaving member still hears its own notice
  if (!db_leave_club(db(), cid, uid)) return;
  if (cache) {
    const auto gone = leave_notice(cid, uid, value);
    cache->relay_to_members(cid, gone.data(), kClubLeaveSize);
    cache->remove_member(cid, uid);
  }
}

// 303: the club, its owner, the new name, notice and join type, and a value passed back.
void Tfun_worker::on_club_update(tag_iocp_node* node) {
  tag_club_update_fields in;
  if (!read_club_update_request(node->buffer, received(node), in)) return drop(node, kDropShort);
  const uint32_t cid = in.cid, owner = in.owner;
  if (owner == 0 || owner != club_session_uid(main().userlist(), node)) return;

  bool ok = may_change_club(*this, cid, owner) && db_update_club(db(), cid, owner, in.name, in.notice, in.jointype);
  std::vector<uint8_t> reply(kClubUpdateSize);
  write_club_update_reply(
      reply.data(),
      {.failed = !ok, .cid = cid, .owner = owner, .name = in.name, .notice = in.notice, .value = in.value});
  if (ok) {
    if (Tlst_clubcache* cache = main().clubcache()) cache->send_to_members(cid, reply.data(), kClubUpdateSize);
  }
  main().send_to_node(node, reply.data(), kClubUpdateSize);
}

// 306: the club and the requester.
void Tfun_worker::on_club_delete(tag_iocp_node* node) {
  tag_club_request_fields in;
  if (!read_club_request(node->buffer, received(node), in)) return drop(node, kDropShort);
  const uint32_t cid = in.cid, requester = in.value;
  if (requester == 0 || requester != club_session_uid(main().userlist(), node)) return;
  club_delete(*this, cid, requester, node);
}

// 307: the club and a value echoed; the 536-byte reply only when the notice is found.
void Tfun_worker::on_club_notice(tag_iocp_node* node) {
  tag_club_request_fields in;
  if (!read_club_request(node->buffer, received(node), in)) return drop(node, kDropShort);
  const uint32_t cid = in.cid, value = in.value;
  if (!may_read_club(*this, cid, club_session_uid(main().userlist(), node))) {
    refuse(node, "the notice of a club the user is not in");
    return;
  }
  std::string notice;
  if (!db_get_club_notice(db(), cid, notice)) return;
  std::vector<uint8_t> reply(kClubNoticeReplySize);
  write_club_notice_reply(reply.data(), {.cid = cid, .value = value, .notice = notice});
  main().send_to_node(node, reply.data(), kClubNoticeReplySize);
}

// 308: the club and a value echoed; the member list, nothing when the club has no member.
void Tfun_worker::on_club_member_list(tag_iocp_node* node) {
  tag_club_request_fields in;
  if (!read_club_request(node->buffer, received(node), in)) return drop(node, kDropShort);
  const uint32_t cid = in.cid, value = in.value;
  if (!may_read_club(*this, cid, club_session_uid(main().userlist(), node))) {
    refuse(node, "the members of a club the user is not in");
    return;
  }
  std::vector<uint8_t> body;
  Tlst_clubcache* cache = main().clubcache();
  bool cached = cache && cache->with_members(cid, false, [&](std::set<uint32_t>& set) {
    if (!set.empty()) {
      db_list_members(db(), cid, body, nullptr);
    } else {
      set.clear();
      db_list_members(db(), cid, body, &set);
    }
  });
  if (!cached) db_list_members(db(), cid, body, nullptr);
  if (body.empty()) return;
  std::vector<uint8_t> reply = member_packet(*this, kCmdClubMemberList, cid, value, body);
  main().send_to_node(node, reply.data(), static_cast<uint32_t>(reply.size()));
}

// 310: the club, its owner, the user joining, the club's type and join type and its name for the
// clients. A club of join type 1 is joined when its owner sends the 310 for a
// requester he accepted; one of type 2 is joined only when its owner adds someone. A member joins
// once (the member table's key holds it when two joins meet). The members hear the kernel's own
// 160-byte 310: the club's real owner and join type, the sender's club type and name cut to their
// fields. Only a user joins, and only while the club is below its member limit; a join refused for
// any reason is answered with a 311 to the connection that asked, with the reason.
void Tfun_worker::on_club_join(tag_iocp_node* node) {
  tag_club_join_fields in;
  if (!read_club_join(node->buffer, received(node), in)) return drop(node, kDropShort);
  const uint32_t cid = in.cid, uid = in.uid;
  uint32_t session = club_session_uid(main().userlist(), node);
  if (session == 0) return;
  // Whatever keeps the user out, the one who asked hears why (the owner who accepted a requester,
  // or the joiner himself): his dialog waits for the kernel's word.
  uint32_t limit = 0;
  std::set<uint32_t> users, members;
  auto tell = [&](uint32_t reason) {
    send_refusal(*this, node,
                 {.cid = cid,
                  .command = kCmdClubJoin,
                  .limit = limit,
                  .members = static_cast<uint32_t>(std::min<size_t>(members.size(), 0xFFFFFFFFu)),
                  .refused = {{.uid = uid, .reason = reason}}});
  };
  if (uid == 0) {
    refuse(node, kDropUnknown);
    return tell(kClubRefusedNoUser);
  }
  // A live club only; a user joins an open club by himself, the owner adds anyone.
  tag_club_facts club;
  if (!may_join_club(*this, cid, uid, session) || !read_club_facts(*this, cid, club)) {
    refuse(node, kDropNotOwn);
    return tell(club_refusal_reason(*this, cid, uid));
  }
  // A club holds users only, as many as its limit.
  if (!db_users_among(db(), {uid}, users) || !db_member_room(db(), cid, members, limit)) {
    refuse(node, "a join the kernel cannot check now");
    limit = 0;
    members.clear();
    return tell(kClubRefusedNotNow);
  }
  const bool user = users.count(uid) != 0;
  if (members.count(uid) != 0) {
    refuse(node, kDropNotOwn);
    return tell(kClubRefusedMember);
  }
  if (!user || members.size() >= limit) {
    refuse(node, user ? kDropClubFull : kDropUnknown);
    return tell(user ? kClubRefusedFull : kClubRefusedNoUser);
  }
  if (!db_add_member(db(), cid, uid)) {
    refuse(node, "a join the member table did not take");
    // Two joins of one user meet at the member table's key: the other one let him in.
    std::set<uint32_t> now;
    uint32_t ignored = 0;
    const bool read = db_member_room(db(), cid, now, ignored);
    return tell(read && now.count(uid) != 0 ? kClubRefusedMember : kClubRefusedNotNow);
  }
  uint8_t joined[kClubJoinSize];
  write_club_join(
      joined,
      {.cid = cid, .owner = club.owner, .uid = uid, .type = in.type, .jointype = club.jointype, .name = in.name});
  if (Tlst_clubcache* cache = main().clubcache()) {
    cache->get(cid, true);
    cache->add_member(cid, uid);
    cache->send_to_members(cid, joined, sizeof joined);
  }
}

}  // namespace kv
