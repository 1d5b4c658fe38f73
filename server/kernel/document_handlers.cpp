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

#include "framework/document_packets.h"
#include "framework/mysqlpool.h"
#include "framework/notice_packets.h"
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

constexpr uint32_t kDocumentMinimum = kDocumentStampSize;  // head, u16 status, u32 document id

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
  uint8_t reply[kEndOfDocumentsSize];
  write_end_of_documents(reply);
  w.main().send_to_node(node, reply, kEndOfDocumentsSize);
}

}  // namespace

// 1006: a document for its recipients.
bool document_store(Tfun_worker& w, const uint8_t* packet, uint32_t length, tag_iocp_node* node, uint32_t replayer) {
  tag_document_store_fields store;
  if (!read_document_store(packet, length, store)) return false;
  const uint32_t sender = store.sender;
  const uint32_t own = node ? club_session_uid(w.main().userlist(), node) : replayer;
  if (sender == 0 || sender != own) {
    if (!node) log_error("documents: replayed document of uid %u asked for by uid %u dropped", sender, replayer);
    return false;
  }
  std::vector<uint8_t>& doc = store.document;
  const uint32_t doc_length = static_cast<uint32_t>(doc.size());
  if (doc_length < kDocumentMinimum) return false;
  // The document goes into the recipients' streams as it is, now and from the store (read back
  // into kFetchBuffer bytes): it must be one whole packet, its length word its own length and the
  // marker in place, or the recipient would read the rest as packets of the server.
  if (doc_length > kFetchBuffer || packet_length(doc.data()) != doc_length || !packet_marker_ok(doc.data())) {
    debug_printf("documents: document of uid %u is not a whole packet", sender);
    return false;
  }

  uint64_t fid =
      db_insert_document(w.db(), sender, static_cast<uint32_t>(store.recipients.size()), doc.data(), doc_length);
  for (uint32_t uid : store.recipients) {
    uint64_t iid = fid != 0 ? db_insert_doc_recipient(w.db(), fid, uid) : 0;
    stamp_document_id(doc.data(), doc.size(), static_cast<uint32_t>(iid));
    send_to_online_user(w.main().userlist(), uid, doc.data(), doc_length);
  }
  return true;
}

void Tfun_worker::on_document_store(tag_iocp_node* node) {
  document_store(*this, node->buffer, static_cast<uint32_t>(node->length), node);
}

// 1005: the session's own uid and 0 to start, else the next.
void Tfun_worker::on_document_fetch(tag_iocp_node* node) {
  tag_document_fetch_fields fetch;
  if (!read_document_fetch(node->buffer, node->length, fetch)) return drop(node, kDropShort);
  const uint32_t uid = fetch.own;
  const uint16_t value = fetch.value;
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
  stamp_document(doc.data(), len, kDocumentFetched, static_cast<uint32_t>(iid));
  if (load_u32(doc.data() + 4) == 1005) store_u32(doc.data() + 4, 1006);
  main().send_to_node(node, doc.data(), len);
}

// 1007: the document to close, the other party, the kind, the sender, the time and the transfer
// name.
void Tfun_worker::on_document_delete(tag_iocp_node* node) {
  const uint32_t length = static_cast<uint32_t>(node->length);
  tag_file_notice_fields notice;
  if (!read_file_notice(node->buffer, length, notice)) return drop(node, kDropShort);
  const uint32_t doc_id = notice.first_id;
  const uint32_t other = notice.second_id;
  const uint16_t kind = notice.kind;
  const uint32_t sender = notice.sender;
  uint32_t own = club_session_uid(main().userlist(), node);
  if (sender == 0 || sender != own) return;
  const std::string& name = notice.name;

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
