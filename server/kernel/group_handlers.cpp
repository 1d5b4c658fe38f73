// Contact-group handlers (601-606) on the group and group member tables. Each writes the database
// and answers the requesting connection only; nothing is cached. Every request names its owner in
// the field the dispatch table checks against the session's own user before a handler runs (the
// rights table's "own" rows), so a user only ever changes its own groups and the handlers do not
// check it again; a request shorter than its layout is dropped.
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/group_packets.h"
#include "framework/mysqlpool.h"
#include "framework/packet.h"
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

// The answer of 601, 602 and 603.
void member_reply(Tfun_worker& w, tag_iocp_node* node, uint32_t command, bool ok, const tag_group_member_fields& in) {
  uint8_t reply[kGroupMemberReplySize];
  write_group_member_reply(reply, command, {.failed = !ok, .owner = in.owner, .uid = in.uid, .gid = in.gid});
  w.main().send_to_node(node, reply, sizeof reply);
}

// The answer of 604 and 606.
void name_reply(Tfun_worker& w, tag_iocp_node* node, uint32_t command, bool ok, uint32_t gid, uint32_t value,
                const std::string& name) {
  uint8_t reply[kGroupNameReplySize];
  write_group_name_reply(reply, command, {.failed = !ok, .gid = gid, .value = value, .name = name});
  w.main().send_to_node(node, reply, sizeof reply);
}

// The received bytes of a connection's packet (none when its length is negative).
size_t request_length(const tag_iocp_node* node) { return node->length > 0 ? static_cast<size_t>(node->length) : 0; }

}  // namespace

// 601: the owner, the contact and the group.
void Tfun_worker::on_group_member_add(tag_iocp_node* node) {
  tag_group_member_fields in;
  if (!read_group_member_request(node->buffer, request_length(node), in)) return drop(node, kDropShort);
  member_reply(*this, node, kCmdGroupMemberAdd, db_group_add_member(db(), in.owner, in.uid, in.gid), in);
}

// 602: the owner, the contact and the group.
void Tfun_worker::on_group_member_remove(tag_iocp_node* node) {
  tag_group_member_fields in;
  if (!read_group_member_request(node->buffer, request_length(node), in)) return drop(node, kDropShort);
  member_reply(*this, node, kCmdGroupMemberRemove, db_group_remove_member(db(), in.owner, in.uid, in.gid), in);
}

// 603: the owner, the contact and its new group.
void Tfun_worker::on_group_member_move(tag_iocp_node* node) {
  tag_group_member_fields in;
  if (!read_group_member_request(node->buffer, request_length(node), in)) return drop(node, kDropShort);
  member_reply(*this, node, kCmdGroupMemberMove, db_group_move_member(db(), in.owner, in.uid, in.gid), in);
}

// 604: the owner, the group's kind and its name.
void Tfun_worker::on_group_create(tag_iocp_node* node) {
  tag_group_name_fields in;
  if (!read_group_name_request(node->buffer, request_length(node), in)) return drop(node, kDropShort);
  uint32_t gid = db_create_group(db(), in.owner, in.value, in.name);
  name_reply(*this, node, kCmdGroupCreate, gid != 0, gid, in.value, in.name);
}

// 605: the owner and the group; the group's contact rows stay.
void Tfun_worker::on_group_delete(tag_iocp_node* node) {
  tag_group_delete_fields in;
  if (!read_group_delete_request(node->buffer, request_length(node), in)) return drop(node, kDropShort);
  bool ok = db_delete_group(db(), in.owner, in.gid);
  uint8_t reply[kGroupDeleteReplySize];
  write_group_delete_reply(reply, {.failed = !ok, .gid = in.gid});
  main().send_to_node(node, reply, sizeof reply);
}

// 606: the owner, the group, a value echoed and the new name.
void Tfun_worker::on_group_rename(tag_iocp_node* node) {
  tag_group_name_fields in;
  if (!read_group_name_request(node->buffer, request_length(node), in)) return drop(node, kDropShort);
  name_reply(*this, node, kCmdGroupRename, db_rename_group(db(), in.owner, in.gid, in.name), in.gid, in.value, in.name);
}

}  // namespace kv
