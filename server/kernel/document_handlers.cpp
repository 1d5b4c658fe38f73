// Stored documents (1005, 1006) and offline file notices (1007): a document is stored once in the
// document table with one pending row per recipient, delivered at once to online recipients and
// handed out one by one on 1005 from the session's pending queue. A 1007 closes a pending row of
// the session's own user, removes the transfer's temporary file with the document's last row and
// forwards the notice to the other party (stored as a document while that party is offline).
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "framework/mysqlpool.h"
#include "framework/packet.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "server/kernel/clubs.h"
#include "server/kernel/kernel.h"
#include "server/kernel/messages.h"
#include "server/kernel/session.h"
#include "server/kernel/worker.h"

namespace kv {

namespace {

constexpr uint32_t kDocumentMinimum = 18;  // head, u16 status, u32 document id
constexpr uint32_t kEndOfDocumentsSize = 14;

uint64_t db_insert_document(Tfun_database& db, uint32_t sid, uint32_t ref, const uint8_t* bytes, uint32_t len) {
  std::string table = db.table_name("imdocs");
  return db.insert_id([&](MYSQL* h) {
    return "INSERT INTO `" + table + "`(sid,ref,len,dat) VALUE ('" + sql_decimal(sid) + "','" + sql_decimal(ref) +
           "','" + sql_decimal(len) + "','" +
           mysql_escape(h, std::string_view(reinterpret_cast<const char*>(bytes), len)) + "')";
  });
}

uint64_t db_insert_doc_recipient(Tfun_database& db, uint64_t fid, uint32_t rid) {
  std::string table = db.table_name("imdocser");
  return db.insert_id([&](MYSQL*) {
    return "insert into `" + table + "` (fid,rid) \t\t\t\t\t     VALUES('" + sql_decimal(fid) + "','" +
           sql_decimal(rid) + "');";
  });
}

// Takes one recipient off the document; true when that was its last one and the document itself
// was deleted. The counter moves with single statements, so that two rows closed at the same
// moment never lose a decrement.
bool db_release_document(Tfun_database& db, uint64_t fid) {
  std::string table = db.table_name("imdocs");
  std::vector<tag_sql_row> rows;
  if (!db.exec("update `" + table + "` set ref = ref - 1 where fid = '" + sql_decimal(fid) + "';")) return false;
  if (!db.query_rows([&](MYSQL*) { return "select ref from `" + table + "` where fid = '" + sql_decimal(fid) + "';"; },
                     rows) ||
      rows.size() != 1 || rows[0].empty() || !rows[0][0])
    return false;
  if (std::strtol(rows[0][0]->c_str(), nullptr, 10) > 0) return false;
  // No recipient left: the document goes.
  return db.exec("delete from `" + table + "` where fid = '" + sql_decimal(fid) + "' and ref <= 0;");
}

// Closes the pending row `iid` of recipient `rid` (never another user's row).
bool db_delete_doc_recipient(Tfun_database& db, uint64_t iid, uint32_t rid) {
  std::string table = db.table_name("imdocser");
  std::vector<tag_sql_row> rows;
  if (!db.query_rows(
          [&](MYSQL*) {
            return "select fid from `" + table + "` where iid='" + sql_decimal(iid) + "' and rid='" + sql_decimal(rid) +
                   "';";
          },
          rows) ||
      rows.size() != 1 || rows[0].empty() || !rows[0][0])
    return false;
  uint64_t fid = std::strtoull(rows[0][0]->c_str(), nullptr, 10);
  if (!db.exec("delete from `" + table + "` where iid = '" + sql_decimal(iid) + "' and rid='" + sql_decimal(rid) +
               "';"))
    return false;
  return db_release_document(db, fid);
}

size_t db_list_pending_docs(Tfun_database& db, uint32_t rid, std::deque<uint64_t>& queue) {
  std::string table = db.table_name("imdocser");
  std::vector<tag_sql_row> rows;
  if (db.query_rows(
          [&](MYSQL*) {
            return "select iid from `" + table + "` where rid='" + sql_decimal(rid) + "' order by iid ASC;";
          },
          rows)) {
    for (const tag_sql_row& r : rows) {
      if (!r.empty() && r[0]) queue.push_back(std::strtoull(r[0]->c_str(), nullptr, 10));
    }
  }
  return queue.size();
}

// The stored document of pending row `iid` into `out` (at most kFetchBuffer bytes); its length, 0
// when there is none.
uint32_t db_read_document(Tfun_database& db, uint64_t iid, std::vector<uint8_t>& out) {
  std::string docs = db.table_name("imdocs"), recipients = db.table_name("imdocser");
  std::vector<tag_sql_row> rows;
  if (!db.query_rows(
          [&](MYSQL*) {
            return "select file.len, file.dat from `" + docs + "` as file, `" + recipients + "` as er where er.iid='" +
                   sql_decimal(iid) + "' and file.fid = er.fid ;";
          },
          rows) ||
      rows.size() != 1 || rows[0].size() < 2 || !rows[0][0] || !rows[0][1])
    return 0;
  size_t len = std::strtoul(rows[0][0]->c_str(), nullptr, 10);
  const std::string& dat = *rows[0][1];
  if (len > dat.size()) len = dat.size();
  if (len > kFetchBuffer) len = kFetchBuffer;
  out.assign(dat.begin(), dat.begin() + static_cast<std::ptrdiff_t>(len));
  return static_cast<uint32_t>(len);
}

// Sends to every session of an online user; false when the user is not online.
bool send_to_online_user(Tlst_userlist* list, uint32_t uid, const void* data, uint32_t length) {
  return list && list->send_to_user(uid, data, length, false, true);
}

void send_end_of_documents(Tfun_worker& w, tag_iocp_node* node) {
  uint8_t reply[kEndOfDocumentsSize] = {};
  write_packet_head(reply, kCmdDocument, kEndOfDocumentsSize);
  store_u16(reply + 12, 2);
  w.main().send_to_node(node, reply, kEndOfDocumentsSize);
}

}  // namespace

// 1006: +12 sender, +16 u16 count n, n recipient uids, u16 document length L, L bytes.
bool document_store(Tfun_worker& w, const uint8_t* packet, uint32_t length, tag_iocp_node* node, uint32_t replayer) {
  TMemGet in(packet, length, 12);
  uint32_t sender = 0;
  uint16_t count = 0;
  if (!in.get_u32(sender) || !in.get_u16(count)) return false;
  const uint32_t own = node ? club_session_uid(w.main().userlist(), node) : replayer;
  if (sender == 0 || sender != own) {
    if (!node) log_error("documents: replayed document of uid %u asked for by uid %u dropped", sender, replayer);
    return false;
  }
  std::vector<uint32_t> recipients(count);
  for (uint32_t& uid : recipients) {
    if (!in.get_u32(uid)) return false;
  }
  uint16_t doc_length = 0;
  const uint8_t* doc_bytes = nullptr;
  if (!in.get_u16(doc_length) || doc_length < kDocumentMinimum || !in.get_view(doc_bytes, doc_length)) return false;
  // The document goes into the recipients' streams as it is, now and from the store (read back
  // into kFetchBuffer bytes): it must be one whole packet, its length word its own length and the
  // marker in place, or the recipient would read the rest as packets of the server.
  if (doc_length > kFetchBuffer || load_u32(doc_bytes) != doc_length || !packet_marker_ok(doc_bytes)) {
    debug_printf("documents: document of uid %u is not a whole packet", sender);
    return false;
  }
  std::vector<uint8_t> doc(doc_bytes, doc_bytes + doc_length);

  uint64_t fid = db_insert_document(w.db(), sender, count, doc.data(), doc_length);
  for (uint32_t uid : recipients) {
    uint64_t iid = fid != 0 ? db_insert_doc_recipient(w.db(), fid, uid) : 0;
    store_u32(doc.data() + 14, static_cast<uint32_t>(iid));
    send_to_online_user(w.main().userlist(), uid, doc.data(), doc_length);
  }
  return true;
}

void Tfun_worker::on_document_store(tag_iocp_node* node) {
  document_store(*this, node->buffer, static_cast<uint32_t>(node->length), node);
}

// 1005: +12 the session's own uid, +16 u16 value (0 = start, else next).
void Tfun_worker::on_document_fetch(tag_iocp_node* node) {
  if (node->length < 18) return drop(node, kDropShort);
  uint32_t uid = load_u32(node->buffer + 12);
  uint16_t value = load_u16(node->buffer + 16);
  Tlst_userlist* list = main().userlist();
  uint32_t own = 0;
  if (!list || uid == 0 || !node_session_uid(list, node, own) || uid != own) return;
  // The session is touched only under the table's lock: a newer sign-in on another thread may push
  // it out (and free it) at any time, also while the database is asked.
  if (value == 0) {
    std::deque<uint64_t> queue;
    db_list_pending_docs(db(), uid, queue);
    if (!with_node_session(list, node, [&](tag_user_record*, tag_session* s) { s->pending.swap(queue); })) return;
  }
  uint64_t iid = 0;
  if (!with_node_session(list, node, [&](tag_user_record*, tag_session* s) {
        if (s->pending.empty()) return;
        iid = s->pending.front();
        s->pending.pop_front();
      }))
    return;
  if (iid == 0) {
    send_end_of_documents(*this, node);
    return;
  }
  std::vector<uint8_t> doc;
  uint32_t len = db_read_document(db(), iid, doc);
  if (len < kDocumentMinimum) {
    send_end_of_documents(*this, node);
    return;
  }
  store_u16(doc.data() + 12, 1);
  store_u32(doc.data() + 14, static_cast<uint32_t>(iid));
  if (load_u32(doc.data() + 4) == 1005) store_u32(doc.data() + 4, 1006);
  main().send_to_node(node, doc.data(), len);
}

// 1007: +12 u16, +14 u32, +18 document id to close, +22 other party, +26 u16 kind, +28 sender,
// +32 time text, then the transfer name.
void Tfun_worker::on_document_delete(tag_iocp_node* node) {
  const uint32_t length = static_cast<uint32_t>(node->length);
  if (length < 32) return;
  uint32_t doc_id = load_u32(node->buffer + 18);
  uint32_t other = load_u32(node->buffer + 22);
  uint16_t kind = load_u16(node->buffer + 26);
  uint32_t sender = load_u32(node->buffer + 28);
  uint32_t own = club_session_uid(main().userlist(), node);
  if (sender == 0 || sender != own) return;
  std::string time_text, name;
  TMemGet in(node->buffer, length, 32);
  if (!in.get_string(time_text) || !in.get_string(name)) name.clear();

  if (doc_id != 0 && db_delete_doc_recipient(db(), doc_id, own) && !name.empty()) {
    // Only a plain name inside the transfer folder: no separator, no "..", nothing absolute.
    std::string file = name + ".trs";
    if (name.size() <= 127 && is_plain_file_name(name) && is_plain_file_name(file)) {
      std::string path = join_path(main().program_folder(), "/data/transfer/" + file);
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) log_syscall_error("unlink", errno, path);
    } else {
      debug_printf("documents: transfer name refused for deletion");
    }
  }
  // A notice for nobody (user 0) is neither sent nor stored: it would never be fetched.
  if (kind < 2 || kind > 5 || other == 0) return;
  if (send_to_online_user(main().userlist(), other, node->buffer, length)) return;
  uint64_t fid = db_insert_document(db(), other, 1, node->buffer, length);
  if (fid != 0) db_insert_doc_recipient(db(), fid, other);
}

}  // namespace kv
