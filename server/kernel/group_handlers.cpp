// Contact-group handlers (601-606) on the group and group member tables. Each writes the database
// and answers the requesting connection only; nothing is cached. The owner uid of every request
// must be the session's own user, so a user only ever changes its own groups.
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/mysqlpool.h"
#include "framework/packet.h"
#include "server/kernel/clubs.h"
#include "server/kernel/kernel.h"
#include "server/kernel/worker.h"

namespace kv {

namespace {

bool db_group_remove_member(Tfun_database& db, uint32_t ouid, uint32_t uid, uint32_t gid) {
  return db.exec("delete from `" + db.table_name("imgroupuser") + "` where ouid='" + sql_decimal(ouid) + "' and uid='" +
                 sql_decimal(uid) + "' and gid = '" + sql_decimal(gid) + "';");
}

// A repeated add leaves one row: the same row is deleted first.
bool db_group_add_member(Tfun_database& db, uint32_t ouid, uint32_t uid, uint32_t gid) {
  if (!db_group_remove_member(db, ouid, uid, gid)) return false;
  return db.exec("insert into `" + db.table_name("imgroupuser") + "` (ouid,uid,gid) \t\tVALUES('" + sql_decimal(ouid) +
                 "','" + sql_decimal(uid) + "'," + sql_decimal(gid) + ");");
}

// Moves the owner's contact into another group (the member table's owner, contact and group
// columns).
bool db_group_move_member(Tfun_database& db, uint32_t ouid, uint32_t uid, uint32_t gid) {
  return db.exec("update `" + db.table_name("imgroupuser") + "` set gid='" + sql_decimal(gid) + "' where ouid='" +
                 sql_decimal(ouid) + "' and uid='" + sql_decimal(uid) + "';");
}

uint32_t db_create_group(Tfun_database& db, uint32_t ouid, uint32_t gtype, const std::string& gname) {
  std::string table = db.table_name("imgroup");
  uint64_t gid = db.insert_id([&](MYSQL* h) {
    return "insert INTO `" + table + "`(ouid,gtype,gname) VALUES('" + sql_decimal(ouid) + "','" + sql_decimal(gtype) +
           "','" + mysql_escape(h, gname) + "');";
  });
  return gid > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(gid);
}

bool db_rename_group(Tfun_database& db, uint32_t ouid, uint32_t gid, const std::string& gname) {
  std::string table = db.table_name("imgroup");
  return db.exec([&](MYSQL* h) {
    return "update `" + table + "` set gname='" + mysql_escape(h, gname) + "' where gid='" + sql_decimal(gid) +
           "' and ouid='" + sql_decimal(ouid) + "';";
  });
}

bool db_delete_group(Tfun_database& db, uint32_t ouid, uint32_t gid) {
  return db.exec("delete from `" + db.table_name("imgroup") + "` where gid='" + sql_decimal(gid) + "' and ouid='" +
                 sql_decimal(ouid) + "';");
}

// The owner at +16 of a request long enough for `size` bytes, when it is the session's user; 0
// otherwise (the packet is then dropped).
uint32_t request_owner(Tfun_worker& w, tag_iocp_node* node, uint32_t size) {
  if (node->length < static_cast<int32_t>(size)) return 0;
  uint32_t owner = load_u32(node->buffer + 16);
  if (owner == 0 || owner != club_session_uid(w.main().userlist(), node)) return 0;
  return owner;
}

// The 32-byte reply of 601, 602 and 603.
void member_reply(Tfun_worker& w, tag_iocp_node* node, uint32_t command, bool ok, uint32_t owner, uint32_t uid,
                  uint32_t gid) {
  uint8_t reply[32] = {};
  write_fixed_head(reply, command, sizeof reply);
  store_u32(reply + 16, ok ? 0 : 1);
  store_u32(reply + 20, owner);
  store_u32(reply + 24, uid);
  store_u32(reply + 28, gid);
  w.main().send_to_node(node, reply, sizeof reply);
}

// The 156-byte reply of 604 and 606.
void name_reply(Tfun_worker& w, tag_iocp_node* node, uint32_t command, bool ok, uint32_t gid, uint32_t value,
                const std::string& name) {
  uint8_t reply[156] = {};
  write_fixed_head(reply, command, sizeof reply);
  store_u32(reply + 16, ok ? 0 : 1);
  store_u32(reply + 20, gid);
  store_u32(reply + 24, value);
  set_fixed_text(reply + 28, 128, name);
  w.main().send_to_node(node, reply, sizeof reply);
}

}  // namespace

// 601: +16 owner, +20 contact, +24 group.
void Tfun_worker::on_group_member_add(tag_iocp_node* node) {
  uint32_t owner = request_owner(*this, node, 28);
  if (owner == 0) return;
  uint32_t uid = load_u32(node->buffer + 20), gid = load_u32(node->buffer + 24);
  member_reply(*this, node, 601, db_group_add_member(db(), owner, uid, gid), owner, uid, gid);
}

// 602: +16 owner, +20 contact, +24 group.
void Tfun_worker::on_group_member_remove(tag_iocp_node* node) {
  uint32_t owner = request_owner(*this, node, 28);
  if (owner == 0) return;
  uint32_t uid = load_u32(node->buffer + 20), gid = load_u32(node->buffer + 24);
  member_reply(*this, node, 602, db_group_remove_member(db(), owner, uid, gid), owner, uid, gid);
}

// 603: +16 owner, +20 contact, +24 new group.
void Tfun_worker::on_group_member_move(tag_iocp_node* node) {
  uint32_t owner = request_owner(*this, node, 28);
  if (owner == 0) return;
  uint32_t uid = load_u32(node->buffer + 20), gid = load_u32(node->buffer + 24);
  member_reply(*this, node, 603, db_group_move_member(db(), owner, uid, gid), owner, uid, gid);
}

// 604: +16 owner, +24 group type, +28 char[128] name.
void Tfun_worker::on_group_create(tag_iocp_node* node) {
  uint32_t owner = request_owner(*this, node, 156);
  if (owner == 0) return;
  uint32_t gtype = load_u32(node->buffer + 24);
  std::string name = fixed_text(node->buffer + 28, 128);
  uint32_t gid = db_create_group(db(), owner, gtype, name);
  name_reply(*this, node, 604, gid != 0, gid, gtype, name);
}

// 605: +16 owner, +20 group; the group's contact rows stay.
void Tfun_worker::on_group_delete(tag_iocp_node* node) {
  uint32_t owner = request_owner(*this, node, 24);
  if (owner == 0) return;
  uint32_t gid = load_u32(node->buffer + 20);
  bool ok = db_delete_group(db(), owner, gid);
  uint8_t reply[24] = {};
  write_fixed_head(reply, kCmdGroupDelete, sizeof reply);
  store_u32(reply + 16, ok ? 0 : 1);
  store_u32(reply + 20, gid);
  main().send_to_node(node, reply, sizeof reply);
}

// 606: +16 owner, +20 group, +24 value echoed, +28 char[128] new name.
void Tfun_worker::on_group_rename(tag_iocp_node* node) {
  uint32_t owner = request_owner(*this, node, 156);
  if (owner == 0) return;
  uint32_t gid = load_u32(node->buffer + 20), value = load_u32(node->buffer + 24);
  std::string name = fixed_text(node->buffer + 28, 128);
  name_reply(*this, node, 606, db_rename_group(db(), owner, gid, name), gid, value, name);
}

}  // namespace kv
