// Directory administration (5001-5009): display orders, departments, the account check, password
// resets and a department's chat restriction. The dispatch table accepts them only from the monitor,
// a satellite or the SDK link. Each answers the requesting connection; a successful directory
// change is also forwarded unchanged to the online users so that their directory trees follow.
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/mysqlpool.h"
#include "framework/packet.h"
#include "platform/md5.h"
#include "server/kernel/kernel.h"
#include "server/kernel/worker.h"

namespace kv {

namespace {

bool db_set_dept_order(Tfun_database& db, uint32_t did, uint16_t order) {
  return db.exec("update `" + db.table_name("imdept") + "` set displayorder = '" + sql_decimal(order) +
                 "' where did = '" + sql_decimal(did) + "';");
}

bool db_set_user_order(Tfun_database& db, uint32_t uid, uint16_t order) {
  return db.exec("update `" + db.table_name("imuser") + "` set displayorder = '" + sql_decimal(order) +
                 "' where uid = '" + sql_decimal(uid) + "';");
}

uint32_t db_create_dept(Tfun_database& db, uint32_t pdid, uint32_t level, uint32_t order, const std::string& name) {
  std::string table = db.table_name("imdept");
  std::string now = local_time_text();
  uint64_t did = db.insert_id([&](MYSQL* h) {
    return "insert INTO `" + table + "`(pdid,level,name,displayorder,createtime) VALUES('" + sql_decimal(pdid) + "','" +
           sql_decimal(level) + "','" + mysql_escape(h, name) + "','" + sql_decimal(order) + "','" + now + "');";
  });
  return did > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(did);
}

bool db_delete_dept(Tfun_database& db, uint32_t did) {
  return db.exec("delete from `" + db.table_name("imdept") + "` where did = " + sql_decimal(did) + ";");
}

bool db_rename_dept(Tfun_database& db, uint32_t did, const std::string& name) {
  std::string table = db.table_name("imdept");
  return db.exec([&](MYSQL* h) {
    return "update `" + table + "` set name = '" + mysql_escape(h, name) + "' where did = '" + sql_decimal(did) + "';";
  });
}

bool db_account_exists(Tfun_database& db, const std::string& account) {
  std::string table = db.table_name("imuser");
  std::vector<tag_sql_row> rows;
  if (!db.query_rows(
          [&](MYSQL* h) { return "select uid from `" + table + "` where account = '" + mysql_escape(h, account) + "';"; },
          rows))
    return false;
  return rows.size() == 1;
}

// The stored password becomes the MD5 hex of the new text followed by the user's salt; a user
// without a salt is not reset.
bool db_reset_password(Tfun_database& db, uint32_t uid, const std::string& text) {
  std::string table = db.table_name("imuser");
  std::vector<tag_sql_row> rows;
  if (!db.query_rows(
          [&](MYSQL*) { return "select password,salt from `" + table + "` where uid = '" + sql_decimal(uid) + "';"; },
          rows))
    return false;
  if (rows.size() != 1 || rows[0].size() < 2 || !rows[0][1] || rows[0][1]->empty()) return false;
  std::string digest = md5_hex(text + *rows[0][1]);
  return db.exec([&](MYSQL* h) {
    return "update `" + table + "` set password = '" + mysql_escape(h, digest) + "' where uid = '" + sql_decimal(uid) +
           "';";
  });
}

bool db_set_dept_nochat(Tfun_database& db, uint32_t did, const std::string& text) {
  std::string table = db.table_name("imdept");
  return db.exec([&](MYSQL* h) {
    return "update `" + table + "` set nochat = '" + mysql_escape(h, text) + "' where did = '" + sql_decimal(did) +
           "';";
  });
}

// A NUL-terminated text at `offset` of the received packet, cut to `max` bytes; false when it has
// no terminator inside the packet.
bool packet_text(const tag_iocp_node* node, uint32_t offset, size_t max, std::string& out) {
  TMemGet in(node->buffer, static_cast<uint32_t>(node->length), offset);
  if (in.failed() || !in.get_string(out)) return false;
  if (out.size() > max) out.resize(max);
  return true;
}

void forward_to_online(Tsvr_main& main, const tag_iocp_node* node, uint32_t skip_uid) {
  if (Tlst_userlist* list = main.userlist())
    list->broadcast_to_online(node->buffer, static_cast<uint32_t>(node->length), skip_uid);
}

}  // namespace

// 5001: +16 value, +20 u16 n, then n entries of u32 kind, u32 id, u16 order.
void Tfun_worker::on_dept_order(tag_iocp_node* node) {
  TMemGet in(node->buffer, static_cast<uint32_t>(node->length), 16);
  uint32_t value = 0;
  uint16_t n = 0;
  if (!in.get_u32(value) || !in.get_u16(n)) return drop(node, kDropShort);
  if (n == 0 || in.remaining() < 10u * n) return;
  bool failed = false;
  for (uint16_t i = 0; i < n; ++i) {
    uint32_t kind = 0, id = 0;
    uint16_t order = 0;
    in.get_u32(kind);
    in.get_u32(id);
    in.get_u16(order);
    bool ok = kind != 0 ? db_set_dept_order(db(), id, order) : db_set_user_order(db(), id, order);
    if (!ok) failed = true;
  }
  uint8_t reply[24] = {};
  write_fixed_head(reply, kCmdAdminReply, sizeof reply);
  store_u32(reply + 16, value);
  store_u32(reply + 20, failed ? 1 : 0);
  main().send_to_node(node, reply, sizeof reply);
  if (!failed) forward_to_online(main(), node, 0);
}

// 5003: +16 value, +20 parent, +24 level, +28 display order, +32 name.
void Tfun_worker::on_dept_create(tag_iocp_node* node) {
  if (node->length < 33) return drop(node, kDropShort);
  const uint8_t* p = node->buffer;
  uint32_t value = load_u32(p + 16), pdid = load_u32(p + 20), level = load_u32(p + 24), order = load_u32(p + 28);
  std::string name;
  if (!packet_text(node, 32, 127, name)) return drop(node, kDropShort);
  uint32_t did = db_create_dept(db(), pdid, level, order, name);
  uint8_t reply[168] = {};
  write_fixed_head(reply, kCmdDeptCreate, sizeof reply);
  store_u32(reply + 16, value);
  store_u32(reply + 20, did != 0 ? 0 : 1);
  store_u32(reply + 24, did);
  store_u32(reply + 28, pdid);
  store_u32(reply + 32, level);
  store_u32(reply + 36, order);
  set_fixed_text(reply + 40, 128, name);
  main().send_to_node(node, reply, sizeof reply);
  if (did != 0) forward_to_online(main(), node, value);
}

// 5004: +16 value, +20 department.
void Tfun_worker::on_dept_delete(tag_iocp_node* node) {
  if (node->length < 24) return drop(node, kDropShort);
  uint32_t value = load_u32(node->buffer + 16), did = load_u32(node->buffer + 20);
  bool ok = db_delete_dept(db(), did);
  uint8_t reply[28] = {};
  write_fixed_head(reply, kCmdDeptDelete, sizeof reply);
  store_u32(reply + 16, value);
  store_u32(reply + 20, ok ? 0 : 1);
  store_u32(reply + 24, did);
  main().send_to_node(node, reply, sizeof reply);
  if (ok) forward_to_online(main(), node, value);
}

// 5005: +16 value, +20 department, +24 new name.
void Tfun_worker::on_dept_rename(tag_iocp_node* node) {
  if (node->length < 25) return drop(node, kDropShort);
  uint32_t value = load_u32(node->buffer + 16), did = load_u32(node->buffer + 20);
  std::string name;
  if (!packet_text(node, 24, 127, name)) return drop(node, kDropShort);
  bool ok = db_rename_dept(db(), did, name);
  uint8_t reply[156] = {};
  write_fixed_head(reply, kCmdDeptRename, sizeof reply);
  store_u32(reply + 16, value);
  store_u32(reply + 20, ok ? 0 : 1);
  store_u32(reply + 24, did);
  set_fixed_text(reply + 28, 128, name);
  main().send_to_node(node, reply, sizeof reply);
  if (ok) forward_to_online(main(), node, value);
}

// 5006: +24 account; the reply tells only whether exactly one user has it.
void Tfun_worker::on_uid_by_account(tag_iocp_node* node) {
  if (node->length < 25) return drop(node, kDropShort);
  std::string account;
  if (!packet_text(node, 24, std::string::npos, account)) return drop(node, kDropShort);
  bool exists = db_account_exists(db(), account);
  uint8_t reply[232] = {};
  write_fixed_head(reply, kCmdUidByAccount, sizeof reply);
  store_u32(reply + 16, exists ? 1 : 0);
  store_u32(reply + 20, exists ? 1 : 0);
  main().send_to_node(node, reply, sizeof reply);
}

// 5008: +16 uid, +20 new password text.
void Tfun_worker::on_password_reset(tag_iocp_node* node) {
  if (node->length < 21) return drop(node, kDropShort);
  uint32_t uid = load_u32(node->buffer + 16);
  std::string text;
  if (!packet_text(node, 20, 127, text)) return drop(node, kDropShort);
  bool ok = db_reset_password(db(), uid, text);
  uint8_t reply[24] = {};
  write_fixed_head(reply, kCmdPasswordReset, sizeof reply);
  store_u32(reply + 16, uid);
  store_u32(reply + 20, ok ? 0 : 1);
  main().send_to_node(node, reply, sizeof reply);
}

// 5009: +16 department, +20 restriction text.
void Tfun_worker::on_dept_nochat(tag_iocp_node* node) {
  if (node->length < 21) return drop(node, kDropShort);
  uint32_t did = load_u32(node->buffer + 16);
  std::string text;
  if (!packet_text(node, 20, 511, text)) return drop(node, kDropShort);
  bool ok = db_set_dept_nochat(db(), did, text);
  uint8_t reply[536] = {};
  write_fixed_head(reply, kCmdDeptNoChat, sizeof reply);
  store_u32(reply + 16, did);
  store_u32(reply + 20, ok ? 0 : 1);
  if (ok) set_fixed_text(reply + 24, 512, text);
  main().send_to_node(node, reply, sizeof reply);
}

}  // namespace kv
