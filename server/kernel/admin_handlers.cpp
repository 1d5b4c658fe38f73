// Directory administration (5001-5009): display orders, departments, the account check, password
// resets and a department's chat restriction. The dispatch table accepts them only from the monitor,
// a satellite or the SDK link. Each answers the requesting connection; a successful directory
// change is also forwarded unchanged to the online users so that their directory trees follow.
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/account_packets.h"
#include "framework/mysqlpool.h"
#include "framework/packet.h"
#include "framework/profile_packets.h"
#include "platform/md5.h"
#include "server/kernel/kernel.h"
#include "server/kernel/worker.h"

namespace kv {

namespace {

// Writes one department's place and is called once per entry by on_dept_order. Only numbers enter
// the statement, so it is built as plain text here; statements that carry a text from a packet are
// built in a callback, because mysql_escape needs the connection's handle.
bool db_set_dept_order(Tfun_database& db, uint32_t did, uint16_t order) {
  return db.exec("update `" + db.table_name("imdept") + "` set displayorder = '" + sql_decimal(order) +
                 "' where did = '" + sql_decimal(did) + "';");
}

// The user-table twin of db_set_dept_order. A department and a user may carry the same number, so
// the caller must pick the table by the entry's kind.
bool db_set_user_order(Tfun_database& db, uint32_t uid, uint16_t order) {
  return db.exec("update `" + db.table_name("imuser") + "` set displayorder = '" + sql_decimal(order) +
                 "' where uid = '" + sql_decimal(uid) + "';");
}

// Returns the new row's id, or 0 as the failure value that on_dept_create tests for.
uint32_t db_create_dept(Tfun_database& db, uint32_t pdid, uint32_t level, uint32_t order, const std::string& name) {
  std::string table = db.table_name("imdept");
  std::string now = local_time_text();
  uint64_t did = db.insert_id([&](MYSQL* h) {
    return "insert INTO `" + table + "`(pdid,level,name,displayorder,createtime) VALUES('" + sql_decimal(pdid) + "','" +
           sql_decimal(level) + "','" + mysql_escape(h, name) + "','" + sql_decimal(order) + "','" + now + "');";
  });
  // Department ids are 32 bits wide in the packets. Without this test an id of 4294967297 would be
  // cut to 1 and name another department; it becomes 0 instead.
  return did > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(did);
}

// Deletes the one imdept row and touches no other table.
bool db_delete_dept(Tfun_database& db, uint32_t did) {
  return db.exec("delete from `" + db.table_name("imdept") + "` where did = " + sql_decimal(did) + ";");
}

bool db_rename_dept(Tfun_database& db, uint32_t did, const std::string& name) {
  std::string table = db.table_name("imdept");
  return db.exec([&](MYSQL* h) {
    return "update `" + table + "` set name = '" + mysql_escape(h, name) + "' where did = '" + sql_decimal(did) + "';";
  });
}

// True for exactly one matching row: none gives false, and so do two. A query that fails gives
// false as well, so the 5006 reply looks the same for a failed lookup and an unknown account.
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
  // The salt is the second column of the select, so the column order there and the index here must
  // change together. The row count and width are tested before the salt is read, and a NULL salt
  // before it is dereferenced.
  if (rows.size() != 1 || rows[0].size() < 2 || !rows[0][1] || rows[0][1]->empty()) return false;
  // The text comes first and the salt follows with nothing between: text "abc" with salt "x1"
  // hashes "abcx1".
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

// Passes on the packet exactly as received, so handlers call it only after their statement
// succeeded. Without a user list nothing is sent.
void forward_to_online(Tsvr_main& main, const tag_iocp_node* node, uint32_t skip_uid) {
  if (Tlst_userlist* list = main.userlist())
    list->broadcast_to_online(node->buffer, static_cast<uint32_t>(node->length), skip_uid);
}

}  // namespace

// 5001: the display orders of departments and users.
void Tfun_worker::on_dept_order(tag_iocp_node* node) {
  tag_dept_order_fields in;
  if (!read_dept_order(node->buffer, static_cast<size_t>(node->length), in)) return drop(node, kDropShort);
  // An empty list gets no reply and is not counted as a drop.
  if (in.entries.empty()) return;
  bool failed = false;
  for (const tag_order_entry& e : in.entries) {
    // A kind other than 0 means a department, 0 means a user. Each entry is a statement of its
    // own, and a failure does not end the loop: if the second of three fails, the first and third
    // stay written, the reply says 1 and nothing is forwarded.
    bool ok = e.kind != 0 ? db_set_dept_order(db(), e.id, e.order) : db_set_user_order(db(), e.id, e.order);
    if (!ok) failed = true;
  }
  uint8_t reply[kTwoWordsSize];
  write_two_words(reply, kCmdAdminReply, in.value, failed ? 1 : 0);
  main().send_to_node(node, reply, sizeof reply);
  if (!failed) forward_to_online(main(), node, 0);
}

// 5003: a new department under a parent.
void Tfun_worker::on_dept_create(tag_iocp_node* node) {
  tag_dept_create_fields f;
  if (!read_dept_create(node->buffer, static_cast<size_t>(node->length), f)) return drop(node, kDropShort);
  // The request's fields are reused for the reply, so the new id and the failure flag must be set
  // before write_dept_create_reply reads them.
  f.did = db_create_dept(db(), f.pdid, f.level, f.order, f.name);
  f.failed = f.did == 0;
  uint8_t reply[kDeptCreateReplySize];
  write_dept_create_reply(reply, f);
  main().send_to_node(node, reply, sizeof reply);
  // The list gets the request's own value as the uid to skip, where 5001 passes 0.
  if (!f.failed) forward_to_online(main(), node, f.value);
}

// 5004: a department goes (its members and sub-departments stay).
void Tfun_worker::on_dept_delete(tag_iocp_node* node) {
  tag_dept_change_fields f;
  if (!read_dept_delete(node->buffer, static_cast<size_t>(node->length), f)) return drop(node, kDropShort);
  f.failed = !db_delete_dept(db(), f.did);
  uint8_t reply[kDeptDeleteReplySize];
  write_dept_change_reply(reply, kCmdDeptDelete, f);
  main().send_to_node(node, reply, sizeof reply);
  if (!f.failed) forward_to_online(main(), node, f.value);
}

// 5005: a department's new name.
void Tfun_worker::on_dept_rename(tag_iocp_node* node) {
  tag_dept_change_fields f;
  if (!read_dept_rename(node->buffer, static_cast<size_t>(node->length), f)) return drop(node, kDropShort);
  f.failed = !db_rename_dept(db(), f.did, f.name);
  uint8_t reply[kDeptRenameReplySize];
  write_dept_change_reply(reply, kCmdDeptRename, f);
  main().send_to_node(node, reply, sizeof reply);
  if (!f.failed) forward_to_online(main(), node, f.value);
}

// 5006: the reply tells only whether exactly one user has the account.
void Tfun_worker::on_uid_by_account(tag_iocp_node* node) {
  std::string account;
  if (!read_account_check(node->buffer, static_cast<size_t>(node->length), account)) return drop(node, kDropShort);
  uint8_t reply[kAccountCheckReplySize];
  // The lookup result goes straight into the reply, so each request that could be read is
  // answered, whether the account is found or not.
  write_account_check_reply(reply, db_account_exists(db(), account));
  main().send_to_node(node, reply, sizeof reply);
}

// 5008: a user's new password text.
void Tfun_worker::on_password_reset(tag_iocp_node* node) {
  tag_id_text_fields f;
  if (!read_id_text(node->buffer, static_cast<size_t>(node->length), kPasswordResetKeep, f))
    return drop(node, kDropShort);
  // No such user, a user without a salt and a failed statement all end as 1 in the reply; 0 means
  // the new digest was stored.
  bool ok = db_reset_password(db(), f.id, f.text);
  uint8_t reply[kTwoWordsSize];
  write_two_words(reply, kCmdPasswordReset, f.id, ok ? 0 : 1);
  main().send_to_node(node, reply, sizeof reply);
}

// 5009: a department's chat restriction.
void Tfun_worker::on_dept_nochat(tag_iocp_node* node) {
  tag_id_text_fields f;
  if (!read_id_text(node->buffer, static_cast<size_t>(node->length), kNoChatKeep, f)) return drop(node, kDropShort);
  // The flag is set before the reply is written from the same fields. The requester is the only
  // one told here, as with 5008.
  f.failed = !db_set_dept_nochat(db(), f.id, f.text);
  uint8_t reply[kNoChatReplySize];
  write_nochat_reply(reply, f);
  main().send_to_node(node, reply, sizeof reply);
}

}  // namespace kv
