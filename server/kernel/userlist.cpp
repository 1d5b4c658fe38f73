/*
 * Keeps a record for each user with its sessions and delivers packets to the connections behind
 * them. A record sits both in slots_, for lookup by uid, and in online_, for walks over all users,
 * and the two change together under lock_. Senders gather node and generation pairs under that
 * lock and send after releasing it, so slow connections do not block the table. A record appears
 * with its first session in add_session and leaves through set_user_state with state 4, once
 * remove_session has taken its last session; it then returns to a pool of spares.
 */
#include "server/kernel/userlist.h"

#include <algorithm>
#include <cstring>

#include "framework/packet.h"
#include "framework/session_packets.h"

namespace kv {

// Valid uids run from 0 to listsize - 1. A listsize of 0 still gets a one-slot array, but
// add_session then refuses every uid. With a null port sessions can be listed, but nothing is
// sent.
Tlst_userlist::Tlst_userlist(uint32_t listsize, Tnode_port* port)
    : slots_(new tag_user_record*[listsize ? listsize : 1]()), listsize_(listsize), port_(port) {
  std::lock_guard<std::mutex> guard(spare_lock_);
  for (size_t i = 0; i < kSpareRecords; ++i) spare_.push_back(new tag_user_record());
}

// slots_ holds the same records as online_, so freeing through online_ reaches each once; spares
// are in neither.
Tlst_userlist::~Tlst_userlist() {
  disarm();
  std::lock_guard<CriticalSection> guard(lock_);
  {
    std::lock_guard<std::mutex> spare_guard(spare_lock_);
    for (tag_user_record* r : spare_) delete r;
    spare_.clear();
  }
  // Records still in the table (connections alive at stop) are freed with their sessions.
  for (tag_user_record* r : online_) {
    for (tag_session* s : r->sessions) delete s;
    delete r;
  }
  online_.clear();
}

// add_session calls this with lock_ held, so the order is lock_ first, then spare_lock_; taking
// them the other way round could deadlock.
tag_user_record* Tlst_userlist::take_spare() {
  std::lock_guard<std::mutex> guard(spare_lock_);
  if (spare_.empty()) {
    for (size_t i = 0; i < kSpareRecords; ++i) spare_.push_back(new tag_user_record());
  }
  tag_user_record* r = spare_.back();
  spare_.pop_back();
  return r;
}

// The record must already be out of slots_ and online_. It is reset so that the next user inherits
// no account, group or sessions; beyond kSpareRecords it is freed instead of kept.
void Tlst_userlist::give_spare(tag_user_record* record) {
  for (tag_session* s : record->sessions) delete s;
  *record = tag_user_record();
  std::lock_guard<std::mutex> guard(spare_lock_);
  if (spare_.size() < kSpareRecords) {
    spare_.push_back(record);
  } else {
    delete record;
  }
}

// Returns null, with the table unchanged, for a uid out of range or a connection that can no
// longer be attached. A further session of a known user joins the existing record and replaces its
// group_key, while an empty account keeps the old one.
tag_user_record* Tlst_userlist::add_session(uint32_t kind, std::string_view client_name, uint32_t client_class,
                                            uint32_t uid, uint32_t group_key, std::string_view account,
                                            tag_iocp_node* node, uint64_t generation, bool answered) {
  std::lock_guard<CriticalSection> guard(lock_);
  if (uid >= listsize_) return nullptr;
  tag_user_record* user = slots_[uid];
  bool made = false;
  if (!user) {
    user = take_spare();
    made = true;
  }
  auto* session = new tag_session();
  session->kind = kind;
  if (!client_name.empty()) set_fixed_text(session->name, sizeof session->name, client_name);
  session->client_class = client_class;
  session->node = node;
  session->answered = answered;
  if (node && port_) {
    // Generation 0 means the caller has none at hand, so the node's current one is taken.
    session->generation = generation != 0 ? generation : port_->generation(node);
    if (!port_->attach(node, session->generation, user, session)) {
      // The connection closed meanwhile: nobody holds what was made for it.
      delete session;
      if (made) give_spare(user);
      return nullptr;
    }
  }
  // A new record enters the tables only after the attach succeeded, so the failure path above has
  // nothing to take back out.
  if (made) {
    slots_[uid] = user;
    online_.push_back(user);
  }
  user->uid = uid;
  user->group_key = group_key;
  user->sessions.push_back(session);
  changes_.fetch_add(1, std::memory_order_release);
  if (!account.empty()) set_fixed_text(user->account, sizeof user->account, account);
  return user;
}

// Until this mark is set collect_sessions passes the session over, so packets sent through the
// table do not reach it. Node and generation must both match, as a node can be reused for another
// connection.
void Tlst_userlist::answered(uint32_t uid, const tag_iocp_node* node, uint64_t generation) {
  std::lock_guard<CriticalSection> guard(lock_);
  tag_user_record* user = find_locked(uid);
  if (!user) return;
  for (tag_session* s : user->sessions) {
    if (s->node == node && s->generation == generation) s->answered = true;
  }
}

// Returns how many sessions are left. The session is looked up by pointer only, so one already
// removed changes nothing, but user must still be a valid record. At 0 the record stays in the
// table until set_user_state takes it out.
int Tlst_userlist::remove_session(tag_user_record* user, tag_session* session) {
  std::lock_guard<CriticalSection> guard(lock_);
  if (!user) return 0;
  auto it = std::find(user->sessions.begin(), user->sessions.end(), session);
  if (it != user->sessions.end()) {
    user->sessions.erase(it);
    delete session;
    changes_.fetch_add(1, std::memory_order_release);
  }
  return static_cast<int>(user->sessions.size());
}

void Tlst_userlist::set_session_state(tag_session* session, uint16_t state, uint16_t value_b, uint16_t value_c) {
  std::lock_guard<CriticalSection> guard(lock_);
  session->state = state;
  session->value_b = value_b;
  session->value_c = value_c;
  changes_.fetch_add(1, std::memory_order_release);
}

// One session with a state below 4 is enough: states 4 and 1 give true, 4 alone false. Takes no
// lock itself, so the caller must hold lock_.
bool Tlst_userlist::is_online(const tag_user_record* user) {
  if (!user) return false;
  for (const tag_session* s : user->sessions) {
    if (s->state < 4) return true;
  }
  return false;
}

void Tlst_userlist::build_presence(uint8_t* out, uint32_t uid, uint16_t state, uint16_t detail, std::string_view text,
                                   uint16_t value_a, uint16_t mode, uint16_t value_b, uint16_t value_c) {
  tag_presence_fields f;
  f.uid = uid;
  f.state = state;
  f.detail = detail;
  f.text = text;
  f.value_a = value_a;
  f.mode = mode;
  f.value_b = value_b;
  f.value_c = value_c;
  // Callers size their buffer by the class constant while write_presence fills it by the
  // framework's layout; the two must agree.
  static_assert(kPresenceSize == ::kv::kPresenceSize && kPresenceCommand == kCmdUserState);
  write_presence(out, f);
}

// Tells all other online users; the state goes into the notice and is not stored in the record.
// For an unknown uid nobody is told.
void Tlst_userlist::set_user_state(uint32_t uid, uint16_t state, uint16_t detail, std::string_view text,
                                   uint16_t value_a, uint16_t value_b, uint16_t value_c, uint16_t mode) {
  uint8_t notice[kPresenceSize];
  Tsend_targets targets;
  {
    std::lock_guard<CriticalSection> guard(lock_);
    tag_user_record* user = find_locked(uid);
    if (!user) return;
    if (mode == 3 && !is_online(user)) mode = 0;
    build_presence(notice, uid, state, detail, text, value_a, mode, value_b, value_c);
    // To drop a user, its sessions must be removed first; with one left the record stays, though
    // the notice still goes out. It leaves both tables before it is recycled, so the walk below
    // never meets it.
    if (state == 4 && user->sessions.empty()) {
      online_.erase(std::remove(online_.begin(), online_.end(), user), online_.end());
      slots_[uid] = nullptr;
      give_spare(user);
      user = nullptr;
    }
    for (tag_user_record* other : online_) {
      if (other == user || other->uid == uid) continue;
      if (is_online(other)) collect_sessions(other, false, targets);
    }
  }
  send_to_targets(targets, notice, kPresenceSize);
}

// A skip_uid of 0 skips nobody.
void Tlst_userlist::broadcast_to_online(const void* packet, uint32_t length, uint32_t skip_uid) {
  Tsend_targets targets;
  {
    std::lock_guard<CriticalSection> guard(lock_);
    for (tag_user_record* user : online_) {
      if (skip_uid != 0 && user->uid == skip_uid) continue;
      if (is_online(user)) collect_sessions(user, false, targets);
    }
  }
  send_to_targets(targets, packet, length);
}

// Unlike the broadcast, this reaches only sessions of kind 1.
void Tlst_userlist::send_to_group_key(uint32_t key, const void* packet, uint32_t length, uint32_t skip_uid) {
  Tsend_targets targets;
  {
    std::lock_guard<CriticalSection> guard(lock_);
    for (tag_user_record* user : online_) {
      if (user->group_key != key) continue;
      if (skip_uid != 0 && user->uid == skip_uid) continue;
      if (is_online(user)) collect_sessions(user, true, targets);
    }
  }
  send_to_targets(targets, packet, length);
}

// True means at least one connection took the packet. A known user whose sessions are all
// unanswered or closed gives false.
bool Tlst_userlist::send_to_user(uint32_t uid, const void* packet, uint32_t length, bool kind1_only,
                                 bool online_only) {
  // Every message told goes through here: the targets' vector is the thread's own and kept, so
  // that telling a message allocates nothing (sends call nothing back into the table).
  thread_local Tsend_targets targets;
  // The vector keeps its contents between calls on the same thread; without this the packet would
  // also go to the previous user.
  targets.clear();
  {
    std::lock_guard<CriticalSection> guard(lock_);
    tag_user_record* user = find_locked(uid);
    if (!user || (online_only && !is_online(user))) return false;
    collect_sessions(user, kind1_only, targets);
  }
  return send_to_targets(targets, packet, length) > 0;
}

// True when the row was sent or some session already has it. With two sessions, one handed row 70,
// a call for row 70 sends to the other only; if the handed one is the sole session, nothing is
// sent and the result is still true. Row 0 turns this check off.
bool Tlst_userlist::send_row_to_user(uint32_t uid, uint64_t row, const void* packet, uint32_t length) {
  thread_local Tsend_targets targets;
  targets.clear();
  bool has_it = false;
  {
    std::lock_guard<CriticalSection> guard(lock_);
    tag_user_record* user = find_locked(uid);
    if (!user) return false;
    collect_sessions(user, false, targets);
    // A session handed the row from storage a moment ago gets it once: that copy is acknowledged
    // by its next fetch.
    for (tag_session* s : user->sessions) {
      if (row == 0 || s->handed != row || !s->node) continue;
      std::erase_if(targets,
                    [&](const tag_send_target& t) { return t.node == s->node && t.generation == s->generation; });
      has_it = true;
    }
  }
  return send_to_targets(targets, packet, length) > 0 || has_it;
}

// Appends to out without clearing it, so walks can gather many users in one list. Callers already
// hold lock_, here and inside with_user, so the lock has to be recursive.
void Tlst_userlist::collect_sessions(tag_user_record* user, bool kind1_only, Tsend_targets& out) {
  if (!user || !port_) return;
  std::lock_guard<CriticalSection> guard(lock_);
  for (tag_session* s : user->sessions) {
    if (s->state == 4 || !s->answered) continue;
    if (kind1_only && s->kind != 1) continue;
    if (!s->node) continue;
    if (!port_->node_current(s->node, s->generation)) {
      s->node = nullptr;  // the connection is gone or recycled: never send on it again
      continue;
    }
    out.push_back({s->node, s->generation});
  }
}

// Runs without lock_; the generation goes with each send because the connection may have closed
// since it was collected. Returns the number of connections that took the packet.
int Tlst_userlist::send_to_targets(const Tsend_targets& targets, const void* packet, uint32_t length) {
  if (!port_) return 0;
  int sent = 0;
  for (const tag_send_target& t : targets) {
    if (port_->send(t.node, t.generation, packet, length) > 0) ++sent;
  }
  return sent;
}

// fn runs under lock_ and gets null for an unknown uid. The pointer must not be kept after fn
// returns, as the record may then be recycled.
void Tlst_userlist::with_user(uint32_t uid, const std::function<void(tag_user_record*)>& fn) {
  std::lock_guard<CriticalSection> guard(lock_);
  fn(find_locked(uid));
}

// fn must not add or remove users: the recursive lock would let it, and the change to online_
// would break this loop.
void Tlst_userlist::for_each_user(const std::function<void(tag_user_record*)>& fn) {
  std::lock_guard<CriticalSection> guard(lock_);
  for (tag_user_record* user : online_) fn(user);
}

// Counts records, including a user whose last session is gone but whose record has not been taken
// out yet.
size_t Tlst_userlist::online_count() {
  std::lock_guard<CriticalSection> guard(lock_);
  return online_.size();
}

size_t Tlst_userlist::spare_count() {
  std::lock_guard<std::mutex> guard(spare_lock_);
  return spare_.size();
}

}  // namespace kv
