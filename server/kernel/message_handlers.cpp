// Instant messages and stored delivery: the outer 1002 (stored once, one pending row per
// recipient, delivered live to the recipients' sessions), the acknowledgement 1003, the fetch of
// stored messages 25, and the routed notice 32 with the named recipient lists.
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "framework/message_packets.h"
#include "framework/packet.h"
#include "framework/routed_notice.h"
#include "framework/user_access.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "server/kernel/ackbatch.h"
#include "server/kernel/clubs.h"
#include "server/kernel/heldmessages.h"
#include "server/kernel/kernel.h"
#include "server/kernel/messages.h"
#include "server/kernel/msgwriter.h"
#include "server/kernel/rights.h"
#include "server/kernel/session.h"
#include "server/kernel/statements.h"
#include "server/kernel/worker.h"

namespace kv {

// ---------------------------------------------------------------------------------------------
// Named lists

std::unique_ptr<tag_name_list> Tlst_namelist::remove_locked(size_t i) {
  std::unique_ptr<tag_name_list> out = std::move(lists_[i]);
  lists_.erase(lists_.begin() + static_cast<std::ptrdiff_t>(i));
  auto it = per_owner_.find(owner_of(*out));
  if (it != per_owner_.end() && --it->second == 0) per_owner_.erase(it);
  auto user = per_user_.find(out->uid);
  if (user != per_user_.end()) {
    user->second.uids -= out->uids.size();
    if (--user->second.lists == 0) per_user_.erase(user);
  }
  uids_ -= out->uids.size();
  return out;
}

bool Tlst_namelist::remove_oldest_of_locked(uint32_t uid) {
  for (size_t i = 0; i < lists_.size(); ++i) {
    if (lists_[i]->uid == uid) {
      remove_locked(i);
      return true;
    }
  }
  return false;
}

uint32_t Tlst_namelist::largest_user_locked(bool by_uids) const {
  uint32_t largest = 0;
  size_t most = 0;
  for (const auto& [uid, share] : per_user_) {
    const size_t held = by_uids ? share.uids : share.lists;
    if (held > most) {
      most = held;
      largest = uid;
    }
  }
  return largest;
}

void Tlst_namelist::add(std::unique_ptr<tag_name_list> list) {
  std::lock_guard<std::mutex> guard(lock_);
  if (list->uids.size() > kUserUidShare) return;
  // The owner is the connection, or, for a replayed file, the user: replays of different users
  // never push out each other's lists.
  const Towner owner = owner_of(*list);
  auto mine = per_owner_.find(owner);
  if (mine != per_owner_.end() && mine->second >= kPerConnection) {
    for (size_t i = 0; i < lists_.size(); ++i) {
      if (owner_of(*lists_[i]) == owner) {
        remove_locked(i);
        break;
      }
    }
  }
  // The user's share over all his connections: past it, his own oldest lists go.
  for (;;) {
    auto user = per_user_.find(list->uid);
    if (user == per_user_.end()) break;
    if (user->second.lists < kUserListShare && user->second.uids + list->uids.size() <= kUserUidShare) break;
    if (!remove_oldest_of_locked(list->uid)) break;
  }
  // The whole registry: the user holding the most gives up his oldest first.
  while (!lists_.empty() && (lists_.size() >= kListLimit || uids_ + list->uids.size() > kUidLimit)) {
    const bool by_uids = lists_.size() < kListLimit;
    const uint32_t largest = largest_user_locked(by_uids);
    if (largest == 0 || !remove_oldest_of_locked(largest)) remove_locked(0);
  }
  ++per_owner_[owner];
  tag_share& share = per_user_[list->uid];
  ++share.lists;
  share.uids += list->uids.size();
  uids_ += list->uids.size();
  lists_.push_back(std::move(list));
}

std::unique_ptr<tag_name_list> Tlst_namelist::take(std::string_view name, uint32_t uid) {
  std::lock_guard<std::mutex> guard(lock_);
  for (size_t i = 0; i < lists_.size(); ++i) {
    const tag_name_list& l = *lists_[i];
    if (l.uid == uid && fixed_text(l.name, sizeof l.name) == name) {
      return remove_locked(i);
    }
  }
  return nullptr;
}

void Tlst_namelist::drop_connection(const void* node, uint32_t generation) {
  if (!node) return;
  std::lock_guard<std::mutex> guard(lock_);
  // Most connections made no list: nothing to walk.
  if (per_owner_.find(Towner{node, generation, 0u}) == per_owner_.end()) return;
  for (size_t i = lists_.size(); i-- > 0;) {
    if (lists_[i]->node == node && lists_[i]->generation == generation) remove_locked(i);
  }
}

size_t Tlst_namelist::size() {
  std::lock_guard<std::mutex> guard(lock_);
  return lists_.size();
}

size_t Tlst_namelist::uid_count() {
  std::lock_guard<std::mutex> guard(lock_);
  return uids_;
}

// ---------------------------------------------------------------------------------------------
// Rows

uint64_t db_insert_message(Tfun_database& db, uint32_t sid, int ref, const uint8_t* inner, uint32_t length) {
  std::string table = db.table_name("immess");
  std::string bytes = sql_hex(inner, length);
  return db_insert_row(db, [&](MYSQL*) {
    return "INSERT INTO `" + table + "`(sid,ref,len,msg) VALUE ('" + std::to_string(sid) + "','" + std::to_string(ref) +
           "','" + std::to_string(length) + "'," + bytes + ")";
  });
}

uint64_t db_insert_recipient(Tfun_database& db, uint64_t mid, uint32_t rid) {
  std::string table = db.table_name("immesser");
  return db_insert_row(db, [&](MYSQL*) {
    return "insert into `" + table + "` (mid,rid) VALUES(" + sql_num(mid) + "," + sql_num(rid) + ");";
  });
}

int db_insert_recipients(Tfun_database& db, uint64_t mid, const std::vector<uint32_t>& rids, std::vector<uint64_t>& iids) {
  iids.assign(rids.size(), 0);
  if (rids.empty()) return 0;
  if (rids.size() == 1) {  // one row: its id comes with the insert
    iids[0] = db_insert_recipient(db, mid, rids[0]);
    return iids[0] == 0 ? 1 : 0;
  }
  std::string table = db.table_name("immesser");
  // All rows of one message in as few statements as possible (one per 1,000 rows); a statement
  // stores all of its rows or none.
  constexpr size_t kRowsPerStatement = 1000;
  size_t failed = 0;
  for (size_t from = 0; from < rids.size(); from += kRowsPerStatement) {
    size_t to = std::min(rids.size(), from + kRowsPerStatement);
    std::string sql = "insert into `" + table + "` (mid,rid) VALUES";
    for (size_t i = from; i < to; ++i) sql += (i > from ? ",(" : "(") + sql_num(mid) + "," + sql_num(rids[i]) + ")";
    sql += ";";
    int64_t stored = db_exec_count(db, [&](MYSQL*) { return sql; });
    if (stored == static_cast<int64_t>(to - from)) continue;
    // The batch did not go in: its rows one at a time, so that only the rows that fail are missing.
    for (size_t i = from; i < to; ++i) {
      iids[i] = db_insert_recipient(db, mid, rids[i]);
      if (iids[i] == 0) ++failed;
    }
  }
  // The ids of the rows: one read of the message's rows in id order, matched to the recipients in
  // the order they were written (a recipient named twice has two rows).
  std::vector<tag_sql_row> rows;
  if (!db.query_rows(
          [&](MYSQL*) { return "select iid,rid from `" + table + "` where mid=" + sql_num(mid) + " order by iid ASC;"; },
          rows)) {
    log_error("messages: row ids of message %llu could not be read", (unsigned long long)mid);
    return static_cast<int>(failed);
  }
  std::unordered_set<uint64_t> known;                         // ids already set by single inserts
  std::unordered_map<uint32_t, std::deque<size_t>> waiting;  // recipient -> its positions without an id
  for (size_t i = 0; i < rids.size(); ++i) {
    if (iids[i] != 0) known.insert(iids[i]);
    else waiting[rids[i]].push_back(i);
  }
  for (const tag_sql_row& r : rows) {
    if (r.size() < 2 || !r[0] || !r[1]) continue;
    uint64_t iid = std::strtoull(r[0]->c_str(), nullptr, 10);
    if (known.count(iid)) continue;
    auto it = waiting.find(static_cast<uint32_t>(std::strtoul(r[1]->c_str(), nullptr, 10)));
    if (it == waiting.end() || it->second.empty()) continue;
    iids[it->second.front()] = iid;
    it->second.pop_front();
  }
  return static_cast<int>(failed);
}

bool db_release_message(Tfun_database& db, uint64_t mid) {
  std::string table = db.table_name("immess");
  // Each step is one statement, so concurrent releases of one message never lose a decrement:
  // the last recipient removes the row, any other takes one off the counter.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int64_t removed = db_exec_count(db, [&](MYSQL*) {
      return "delete from `" + table + "` where mid = " + sql_num(mid) + " and ref <= 1;";
    });
    if (removed != 0) return removed > 0;
    int64_t lowered = db_exec_count(db, [&](MYSQL*) {
      return "update `" + table + "` set ref = ref - 1 where mid = " + sql_num(mid) + " and ref >= 2;";
    });
    if (lowered != 0) return lowered > 0;
    // Neither: the row is gone, or another release changed it in between.
    std::vector<tag_sql_row> rows;
    if (!db.query_rows([&](MYSQL*) { return "select ref from `" + table + "` where mid = " + sql_num(mid) + ";"; },
                       rows) ||
        rows.empty())
      return false;
  }
  return false;
}

bool db_ack_recipient(Tfun_database& db, uint64_t iid, uint32_t rid) {
  std::string table = db.table_name("immesser");
  std::vector<tag_sql_row> rows;
  if (!db.query_rows(
          [&](MYSQL*) {
            return "select mid from `" + table + "` where iid=" + sql_num(iid) + " and rid=" + sql_num(rid) + ";";
          },
          rows) ||
      rows.size() != 1 || rows[0].empty() || !rows[0][0])
    return false;
  uint64_t mid = std::strtoull(rows[0][0]->c_str(), nullptr, 10);
  int64_t removed = db_exec_count(db, [&](MYSQL*) {
    return "delete from `" + table + "` where iid = " + sql_num(iid) + " and rid = " + sql_num(rid) + ";";
  });
  if (removed != 1) return false;  // another acknowledgement took it first
  if (!db_release_message(db, mid)) log_error("messages: stored message %llu not released", (unsigned long long)mid);
  return true;
}

int db_list_pending(Tfun_database& db, uint32_t rid, std::deque<uint64_t>& queue) {
  std::string table = db.table_name("immesser");
  std::vector<tag_sql_row> rows;
  if (!db.query_rows(
          [&](MYSQL*) { return "select iid from `" + table + "` where rid=" + sql_num(rid) + " order by iid ASC;"; },
          rows))
    return -1;
  int n = 0;
  for (const tag_sql_row& r : rows) {
    if (r.empty() || !r[0]) continue;
    queue.push_back(std::strtoull(r[0]->c_str(), nullptr, 10));
    ++n;
  }
  return n;
}

bool db_read_pending(Tfun_database& db, uint64_t iid, uint32_t rid, std::string& out) {
  std::string messages = db.table_name("immess"), recipients = db.table_name("immesser");
  std::vector<tag_sql_row> rows;
  if (!db.query_rows(
          [&](MYSQL*) {
            return "select dat.len, dat.msg from `" + messages + "` as dat, `" + recipients + "` as er where er.iid=" +
                   sql_num(iid) + " and er.rid=" + sql_num(rid) + " and dat.mid = er.mid ;";
          },
          rows) ||
      rows.size() != 1 || rows[0].size() < 2 || !rows[0][0] || !rows[0][1])
    return false;
  size_t len = std::strtoul(rows[0][0]->c_str(), nullptr, 10);
  const std::string& msg = *rows[0][1];
  if (len < kInnerMinimum || len > kFetchBuffer || len > msg.size()) return false;
  out.assign(msg.data(), len);
  return true;
}

// ---------------------------------------------------------------------------------------------
// 1002

namespace {

constexpr uint32_t kRoutedSize = kRoutedNoticeSize;
constexpr size_t kReplayFileLimit = 1 << 20;

void send_end_of_queue(Tsvr_main& main, tag_iocp_node* node) {
  uint8_t p[kEndOfQueueSize];
  write_end_of_queue(p);
  main.send_to_node(node, p, kEndOfQueueSize);
}

// The sender a package file of the temporary folder names (0 for none): a whole outer message
// (1002) or a document store (1006).
uint32_t temp_file_sender(const std::string& content) {
  if (content.size() < 18) return 0;
  uint32_t sender = 0;
  return read_content_sender(reinterpret_cast<const uint8_t*>(content.data()), content.size(), sender) ? sender : 0;
}

// The inner packet is sent on as a packet of its own: it must be one (its length word equal to
// its length, the marker in place) of the chat-message command.
bool inner_packet_ok(const uint8_t* inner, uint32_t length) {
  if (length < kInnerMinimum || length > kFetchBuffer) return false;
  if (load_u32(inner) != length || !packet_marker_ok(inner)) return false;
  uint32_t command = packet_command(inner);
  return command == kCmdMessage || command == kCmdMessageOld;
}

}  // namespace

namespace {

// Payload types of a chat message whose sending is a right (the client checks the same).
constexpr uint32_t kPayloadNotice = 4;      // a system notice
constexpr uint32_t kPayloadJoinAsk = 5;     // a request to join a club, to its owner
constexpr uint32_t kPayloadJoinYes = 6;     // the owner's answers
constexpr uint32_t kPayloadJoinNo = 7;
constexpr size_t kPayloadLimit = 65536;     // a chat payload inflates to far less
constexpr int kZlibBufferFull = -5;         // the output buffer is full, what fit is in it

// The head of the inner packet's payload (type, club, sender, recipient), read from its zlib
// stream; false when the payload is no such stream (the receivers cannot read it either).
bool read_payload_head(const ZlibBinding& zlib, const uint8_t* inner, uint32_t length, uint32_t head[4]) {
  tag_inner_message m;
  if (!zlib.bound() || !zlib.api().uncompress || !read_inner_message(inner, length, m)) return false;
  // One buffer per thread, reused: a message needs only its first bytes, and a fresh zeroed buffer of
  // the payload limit for every message would cost more than the inflating.
  static thread_local std::vector<uint8_t> out(kPayloadLimit);
  unsigned long out_len = out.size();
  // A payload that inflates past the buffer still gives its head: zlib fills the buffer and says
  // so (-5), and the head is all that is read.
  const int result = zlib.api().uncompress(out.data(), &out_len, m.packed, m.packed_length);
  tag_message_head h;
  if ((result != 0 && result != kZlibBufferFull) || !read_message_head(out.data(), out_len, h)) return false;
  head[0] = h.type;
  head[1] = h.club;
  head[2] = h.sender;
  head[3] = h.recipient;
  return true;
}

}  // namespace

// Not a refusal: the rule needs a fact the kernel has not cached and the database is away. The
// message is held and checked once the database is back.
static const char kCannotTellNow[] = "cannot tell while the database is away";

// A client session speaks for its own user only, posts to a club only as its member and a club's
// record only to that club (its receivers file it under the club it names), and sends a
// system notice or a club join record only with the right for it: a notice needs the user's right
// to send notices; a join request goes to the club's owner alone, and only the owner answers one.
// A replayed file is held to the same rules, its replaying user in the session's place. What the
// kernel has cached decides at once; what only the database knows waits for it (kCannotTellNow).
static const char* message_refusal(Tfun_worker& w, uint32_t sender, uint16_t target_kind, uint32_t target,
                                   const std::vector<uint32_t>& recipients, const uint8_t* inner, uint32_t length) {
  if (target_kind == 1) {
    const int member = club_membership(w, target, sender);
    if (member < 0) return kCannotTellNow;
    if (member == 0 || !may_post_to_club(w, target, sender)) return kRefuseNotMember;
  }
  uint32_t head[4] = {};  // type, club, sender, recipient
  // A payload nobody can read is filed by nobody: the receivers drop it.
  if (!read_payload_head(w.main().zlib(), inner, length, head)) return nullptr;
  const uint32_t type = head[0], club = head[1];
  if (head[2] != sender) return kRefuseOtherPayloadSender;
  if (!club_record_fits(target_kind, target, type, club)) return kRefuseClubRecord;
  uint32_t owner = 0;
  switch (type) {
    case kPayloadNotice: {
      const int right = user_right(w, sender, kRightSendSysmsg);
      return right < 0 ? kCannotTellNow : right > 0 ? nullptr : kRefuseNoticeRight;
    }
    case kPayloadJoinAsk:
    case kPayloadJoinYes:
    case kPayloadJoinNo: {
      const bool ask = type == kPayloadJoinAsk;
      if (recipients.size() != 1 || recipients[0] != head[3] || club == 0)
        return ask ? kRefuseJoinAsk : kRefuseJoinAnswer;
      const int known = club_owner_known(w, club, owner);
      if (known < 0) return kCannotTellNow;
      if (ask) return known > 0 && owner == head[3] ? nullptr : kRefuseJoinAsk;
      return known > 0 && owner == sender ? nullptr : kRefuseJoinAnswer;
    }
    default:
      return nullptr;
  }
}

int check_held_message(Tfun_worker& w, tag_held_message& m) {
  if (!m.unchecked) return 1;
  const char* refusal = message_refusal(w, m.sender, m.target_kind, m.target, m.recipients, m.inner.data(),
                                        static_cast<uint32_t>(m.inner.size()));
  if (refusal == kCannotTellNow) return -1;
  if (refusal) {
    log_error("messages: a held message of uid %u refused once the database could tell: %s", m.sender, refusal);
    w.refuse(nullptr, refusal);
    return 0;
  }
  if (m.target_kind == 1) {
    // A club message goes to the members as they are now, without the sender.
    std::vector<uint32_t> members;
    if (w.main().hooks().club_members) w.main().hooks().club_members(m.target, members);
    m.recipients.clear();
    for (uint32_t uid : members) {
      if (uid != m.sender && m.recipients.size() < 0xFFFF) m.recipients.push_back(uid);
    }
    m.ref = static_cast<uint16_t>(m.recipients.size());
  }
  m.unchecked = false;
  return 1;
}

// Tells recipient i of a stored message: its sessions get the inner packet with the row id, or,
// when it is offline, the push runs.
static void tell_recipient(Tfun_worker& w, tag_held_message& m, size_t i, uint64_t iid, bool may_push) {
  Tsvr_main& main = w.main();
  set_inner_message_id(m.inner.data(), static_cast<uint32_t>(iid));
  Tlst_userlist* list = main.userlist();
  const bool online =
      list && list->send_row_to_user(m.recipients[i], iid, m.inner.data(), static_cast<uint32_t>(m.inner.size()));
  if (!online && may_push) main.hooks().push_offline(m.recipients[i], m.sender, m.preview);
}

static bool push_allowed(Tfun_worker& w, const tag_held_message& m) {
  Tsvr_main& main = w.main();
  return m.may_push && main.config() && !main.config()->disablepush.load() && main.hooks().push_offline != nullptr;
}

void deliver_chat_message(Tfun_worker& w, tag_held_message& m, const std::vector<uint64_t>& iids) {
  const bool may_push = push_allowed(w, m);
  for (size_t i = 0; i < m.recipients.size() && i < iids.size(); ++i) tell_recipient(w, m, i, iids[i], may_push);
  m.recipients.clear();
}

std::vector<uint32_t> tell_unstored_message(Tfun_worker& w, tag_held_message& m) {
  set_inner_message_id(m.inner.data(), 0);  // no row: nothing to acknowledge
  std::vector<uint32_t> missed;
  for (uint32_t uid : m.recipients) {
    if (!send_to_user(w.main().userlist(), uid, m.inner.data(), static_cast<uint32_t>(m.inner.size())))
      missed.push_back(uid);
  }
  m.recipients.clear();
  return missed;
}

bool store_chat_message(Tfun_worker& w, tag_held_message& m, const Tchat_deliver& deliver) {
  Tfun_database& db = w.db();
  const uint32_t length = static_cast<uint32_t>(m.inner.size());
  if (m.mid == 0) {
    m.mid = db_insert_message(db, m.sender, m.ref, m.inner.data(), length);
    if (m.mid == 0) {
      log_error("messages: message of uid %u to %zu recipients could not be stored", m.sender, m.recipients.size());
      return false;
    }
  }
  std::vector<uint64_t> iids;
  const int missing = db_insert_recipients(db, m.mid, m.recipients, iids);
  tag_held_message told = m;  // the recipients whose row is written, with their rows
  told.recipients.clear();
  std::vector<uint64_t> told_rows;
  std::vector<uint32_t> left;  // recipients whose row is still to be written
  for (size_t i = 0; i < m.recipients.size(); ++i) {
    if (missing > 0 && iids[i] == 0) {
      left.push_back(m.recipients[i]);
      continue;
    }
    told.recipients.push_back(m.recipients[i]);
    told_rows.push_back(iids[i]);
  }
  if (!told.recipients.empty()) deliver(told, told_rows);
  if (!left.empty())
    log_error("messages: %zu recipient rows of message %llu could not be stored", left.size(), (unsigned long long)m.mid);
  m.recipients.swap(left);
  return m.recipients.empty();
}

// The outer 1002 of a connection (node set) or of a replayed file (node null; `replayer` is the
// user whose routed notice asked for it, and the packet must name that user as its sender). Null
// when the message was taken (stored, or held, for its recipients); else why it was refused (one
// of the kRefuse reasons of messages.h), which the caller counts.
static const char* handle_outer_message(Tfun_worker& w, const uint8_t* packet, uint32_t length, tag_iocp_node* node,
                                        uint32_t replayer = 0) {
  Tsvr_main& main = w.main();
  tag_outer_message outer;
  const Touter_read read = read_outer_message(packet, length, outer);
  if (read == Touter_read::head) return kRefuseHeadShort;
  const uint16_t target_kind = outer.target_kind;
  const uint32_t sender = outer.sender;
  uint16_t count = outer.count;
  if (node && kvpump::load_state(node) == kStateSession) {
    uint32_t own = 0;
    if (!node_session_uid(main.userlist(), node, own) || own != sender) return kRefuseNotOwnSender;
  }
  if (!node && replayer != sender) {
    log_error("messages: replayed message of uid %u asked for by uid %u dropped", sender, replayer);
    return kRefuseReplayOther;
  }
  switch (read) {
    case Touter_read::list_name:
      return kRefuseListNameShort;
    case Touter_read::target:
      return kRefuseTargetShort;
    case Touter_read::targets:
      return kRefuseRecipientsShort;
    case Touter_read::preview:
      return kRefusePreviewShort;
    case Touter_read::inner:
      return kRefuseInnerShort;
    default:
      break;
  }
  std::vector<uint32_t> recipients;
  std::unique_ptr<tag_name_list> named;
  uint32_t target = 0;
  if (count <= 1) {
    target = outer.targets[0];
    if (target_kind == 1) {
      if (!main.hooks().club_members) {
        log_error("messages: message of uid %u to club %u dropped: no club support", sender, target);
        return kRefuseNoClubs;
      }
      std::vector<uint32_t> members;
      main.hooks().club_members(target, members);
      for (uint32_t uid : members) {
        if (uid != sender) recipients.push_back(uid);
      }
      if (recipients.size() > 0xFFFF) recipients.resize(0xFFFF);
      count = static_cast<uint16_t>(recipients.size());
    } else if (count == 1) {
      recipients.push_back(target);
    }
  } else {
    // A recipient named twice gets the message once: two rows would hand one message to him under
    // two ids, which his client keeps and shows as two messages.
    std::unordered_set<uint32_t> named_once;
    for (uint32_t uid : outer.targets) {
      if (named_once.insert(uid).second) recipients.push_back(uid);
    }
    count = static_cast<uint16_t>(recipients.size());
    if (outer.list_flag == 1) {
      named = std::make_unique<tag_name_list>();
      set_fixed_text(named->name, sizeof named->name, outer.list_name);
      named->uid = sender;
      named->node = node;
      named->generation = node ? kvpump::load_generation(node) : 0;
      named->uids = recipients;
    }
  }
  const uint16_t preview_flag = outer.preview_flag, inner_length = outer.inner_length;
  std::string preview = std::move(outer.preview);
  std::vector<uint8_t> inner(outer.inner, outer.inner + inner_length);
  if (!inner_packet_ok(inner.data(), inner_length)) return kRefuseInnerMalformed;
  // A session's packet, and a replayed file (no connection) for the user who asked for it.
  const bool from_user = node == nullptr || kvpump::load_state(node) == kStateSession;
  bool unchecked = false;
  if (from_user) {
    const char* refusal = message_refusal(w, sender, target_kind, target, recipients, inner.data(), inner_length);
    unchecked = refusal == kCannotTellNow;
    if (refusal && !unchecked) return refusal;
  }
  if (named) w.namelist().add(std::move(named));

  // Stored first: the message once, then one row per recipient; only then is anybody told. The
  // writer stores the messages of many senders together (msgwriter.h); a message the database does
  // not take now is held and written once it is back (heldmessages.h).
  tag_held_message message;
  message.sender = sender;
  message.ref = count;
  message.inner = std::move(inner);
  message.recipients = std::move(recipients);
  message.preview = std::move(preview);
  message.may_push = preview_flag == 1 && node != nullptr && !message.preview.empty();
  // A message whose rule only the database can settle is held whole (nobody told yet) and
  // checked once the database is back; a club message then goes to the members of that time.
  message.unchecked = unchecked;
  message.target_kind = target_kind;
  message.target = target;
  w.writer().submit(std::move(message));
  return nullptr;
}

// Each refusal is counted under its own reason, and written as a debug line with the sender's
// address; the replayed file's refusals count under the routed notice that asked for the replay.
void Tfun_worker::on_instant_message(tag_iocp_node* node) {
  if (const char* refusal = handle_outer_message(*this, node->buffer, static_cast<uint32_t>(node->length), node))
    refuse(node, refusal);
}

// 1003: the recipient's acknowledgement, bound to the session's own user. It is queued to the
// batcher, which writes the acknowledgements of many recipients together (ackbatch.h).
void Tfun_worker::db_ack_recipient(tag_iocp_node* node) {
  uint32_t own = 0;
  tag_message_ack ack;
  if (!read_message_ack(node->buffer, static_cast<size_t>(node->length), ack)) return drop(node, kDropShort);
  if (ack.message_id == 0) return;
  const uint32_t iid = ack.message_id;
  if (!node_session_uid(main_.userlist(), node, own)) return;
  acks_->enqueue(iid, own);
}

// 25: acknowledges the stored message just received and sends the next one, oldest first, or the
// end-of-queue reply.
void Tfun_worker::on_fetch_offline(tag_iocp_node* node) {
  Tlst_userlist* list = main_.userlist();
  tag_fetch_stored fetch;
  if (!read_fetch_stored(node->buffer, static_cast<size_t>(node->length), fetch)) return drop(node, kDropShort);
  const uint32_t claimed = fetch.uid, iid = fetch.message_id;
  uint32_t own = 0;
  if (!node_session_uid(list, node, own) || claimed != own) {
    refuse(node, kDropNotOwn);
    return;
  }
  // The user's acknowledgements still queued are written first: no row acknowledged with 1003 is
  // listed or handed out below.
  acks_->flush_user(own);
  if (iid != 0) ::kv::db_ack_recipient(*db_, iid, own);
  if (main_.config() && main_.config()->disablelwmsg.load()) {
    send_end_of_queue(main_, node);
    return;
  }
  bool empty = true;
  if (!with_node_session(list, node, [&](tag_user_record*, tag_session* s) { empty = s->pending.empty(); })) return;
  if (empty) {
    if (iid != 0) {
      send_end_of_queue(main_, node);
      return;
    }
    std::deque<uint64_t> queue;
    db_list_pending(*db_, own, queue);
    with_node_session(list, node, [&](tag_user_record*, tag_session* s) {
      s->pending.insert(s->pending.end(), queue.begin(), queue.end());
    });
    if (queue.empty()) {
      send_end_of_queue(main_, node);
      return;
    }
  }
  // Rows acknowledged meanwhile (delivered live on another session) are skipped. A row is marked
  // handed to this session only once it has been read for it: until then a live telling of the
  // row reaches this session too, so that a row told live and acknowledged by another session
  // before this read is still shown here. A telling between the read and the mark gives this
  // session the row twice; the client shows a message once whatever road brought it.
  for (;;) {
    uint64_t next = 0;
    with_node_session(list, node, [&](tag_user_record*, tag_session* s) {
      if (!s->pending.empty()) {
        next = s->pending.front();
        s->pending.pop_front();
      }
    });
    if (next == 0) break;
    at_fetch_gate();
    std::string stored;
    if (!db_read_pending(*db_, next, own, stored)) continue;
    auto* p = reinterpret_cast<uint8_t*>(stored.data());
    set_inner_delivery(p, kMessageStatusStored, static_cast<uint32_t>(next));
    if (packet_command(p) == kCmdMessageOld) store_u32(p + 4, kCmdMessage);
    // From here a live telling of this row passes this session by.
    if (!with_node_session(list, node, [&](tag_user_record*, tag_session* s) { s->handed = next; })) return;
    main_.send_to_node(node, p, static_cast<uint32_t>(stored.size()));
    return;
  }
  send_end_of_queue(main_, node);
}

void Tfun_worker::close_fetch_gate_for_test(bool closed) {
  {
    std::lock_guard<std::mutex> guard(fetch_gate_lock_);
    fetch_gate_closed_.store(closed);
  }
  fetch_gate_wake_.notify_all();
}

int Tfun_worker::fetches_at_gate_for_test() {
  std::lock_guard<std::mutex> guard(fetch_gate_lock_);
  return fetch_gate_waiting_;
}

void Tfun_worker::at_fetch_gate() {
  if (!fetch_gate_closed_.load()) return;
  std::unique_lock<std::mutex> lock(fetch_gate_lock_);
  ++fetch_gate_waiting_;
  fetch_gate_wake_.wait(lock, [&] { return !fetch_gate_closed_.load(); });
  --fetch_gate_waiting_;
}

// 32: the routed notice.
void Tfun_worker::on_routed_message(tag_iocp_node* node) {
  tag_routed_notice notice;
  if (!read_routed_notice(node->buffer, static_cast<uint32_t>(node->length), notice)) return drop(node, kDropShort);
  const uint32_t route = notice.route, target = notice.target, kind = notice.kind;
  const std::string& text = notice.name;
  uint8_t out[kRoutedSize] = {};
  write_routed_notice(out, notice);
  Tlst_userlist* list = main_.userlist();
  switch (route) {
    case 0:
      send_to_user(list, target, out, kRoutedSize);
      return;
    case 1: {
      uint32_t own = 0;
      if (!node_session_uid(list, node, own) || !may_post_to_club(*this, target, own)) {
        refuse(node, "a club notice from a non-member");
        return;
      }
      if (!main_.hooks().club_members) {
        log_error("messages: notice to club %u dropped: no club support", target);
        return;
      }
      std::vector<uint32_t> members;
      main_.hooks().club_members(target, members);
      for (uint32_t uid : members) send_to_user(list, uid, out, kRoutedSize);
      return;
    }
    case 2:
      break;
    default:
      return;
  }
  if (kind == 1) {
    // A list is taken only by the user who made it.
    uint32_t own = 0;
    if (!node_session_uid(list, node, own)) return;
    std::unique_ptr<tag_name_list> named = namelist().take(text, own);
    if (!named) {
      refuse(node, "no named list of the user's own");
      return;
    }
    for (uint32_t uid : named->uids) send_to_user(list, uid, out, kRoutedSize);
    return;
  }
  if (kind != 19 && kind != 20 && kind != 21) return;
  // A file of data/temp/, named by its plain name only.
  if (!is_plain_file_name(text)) {
    debug_printf("messages: routed notice with the file name refused");
    return;
  }
  std::string path = join_path(main_.program_folder(), "/data/temp/" + text);
  if (!file_exists(path)) return;
  // Every kind acts for the session's own user only.
  uint32_t own = 0;
  if (kvpump::load_state(node) != kStateSession || !node_session_uid(list, node, own)) return;
  if (kind == 19) {
    // The file is replayed only for the user it names as its sender, who must be the session that
    // sent the notice. It is a single-use upload: it is removed once replayed or refused (a file too
    // large to replay included), so a second notice cannot send it again and refused uploads do not
    // fill the disk.
    std::string content;
    const char* refusal = "replayed file too large";
    if (read_file(path, content, kReplayFileLimit) && content.size() < kReplayFileLimit)
      refusal = handle_outer_message(*this, reinterpret_cast<const uint8_t*>(content.data()),
                                     static_cast<uint32_t>(content.size()), nullptr, own);
    if (::unlink(path.c_str()) != 0) log_syscall_error("unlink", errno, path);
    if (refusal) refuse(node, refusal);
    return;
  }
  // Kinds 20 and 21 act only on a file of the session's user: a packet that names that user as
  // its sender, as the user's own upload does. Another user's file is left alone.
  std::string content;
  if (!read_file(path, content, kReplayFileLimit) || content.size() >= kReplayFileLimit) return;
  if (temp_file_sender(content) != own) {
    log_error("messages: file of the temporary folder not named by uid %u left alone", own);
    return;
  }
  if (kind == 20) {
    if (!main_.hooks().store_document) {
      log_error("messages: document file kept: no document support");
      return;
    }
    main_.hooks().store_document(reinterpret_cast<const uint8_t*>(content.data()),
                                 static_cast<uint32_t>(content.size()), own);
  }
  if (::unlink(path.c_str()) != 0) log_syscall_error("unlink", errno, path);
}

}  // namespace kv
