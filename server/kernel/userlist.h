// Tlst_userlist: the kernel's online-user table. A slot per user id for direct lookup, the records
// of the users that have one, in the order they were made, and per user the sessions (one per
// attached client connection). It builds and sends the presence notice 14.
//
// Owner: the kernel (Tsvr_main's start creates it, its stop deletes it after the socket engine's
// callbacks have ended). Threads: engine workers call every operation. Thread-safe: one
// (recursive) critical section guards the slots, the record vector and every record's sessions.
// Nothing is sent while it is held: walks collect (node, generation) pairs under the lock and send
// after releasing it, so that a session that stops reading (whose send may wait up to the engine's
// send time-out) holds back only the thread that sends to it. The spare-record pool's lock is
// taken inside the table's.
//
// Connections are reached through Tnode_port, the seam to the socket engine: a session keeps its
// node together with the node's generation, and a send goes out only while the node still is the
// same connection (never to a recycled one). A node's owner words name its user record and
// session; they are set and cleared under the table's lock, and read under it.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "framework/thread.h"
#include "platform/sync.h"

struct tag_iocp_node;

namespace kv {

struct tag_user_record;

// The sessions one user may hold at once: a newer attach pushes the oldest out past them, so
// that one account cannot hold the engine's budget with attaches of many kinds.
constexpr size_t kSessionsPerUser = 16;

// One attached connection of a user.
struct tag_session {
  uint32_t kind = 0;          // 1 = desktop client
  char name[64] = {};         // client text of the attach
  uint32_t client_class = 0;  // 0..5
  uint16_t state = 0;         // presence; 4 = offline
  uint16_t value_b = 0;
  uint16_t value_c = 0;
  std::deque<uint64_t> pending;  // stored message row ids to deliver, oldest first
  uint64_t handed = 0;           // the stored row last read and handed out: told live after that, it is not sent again
  tag_iocp_node* node = nullptr;
  uint64_t generation = 0;    // the node's generation when the session was added
  bool answered = true;       // false until its attach reply went out: nothing is sent to it before
};

// A user with at least one record-holding session.
struct tag_user_record {
  uint32_t uid = 0;
  uint32_t group_key = 0;  // first department id given at the attach
  char account[64] = {};
  std::vector<tag_session*> sessions;
  // What the presence row of the user holds (written at the first attach and by presence
  // changes): a database reopen writes the rows again from these.
  char token[64] = {};       // the session token of the attach reply
  char address[64] = {};     // the peer address of the first attach
  uint16_t stored_state = 0;
};

// A connection to send to: the node and the generation it had when its session was made.
struct tag_send_target {
  tag_iocp_node* node;
  uint64_t generation;
};
using Tsend_targets = std::vector<tag_send_target>;

// The socket engine as the table sees it. Implemented by the kernel over the engine; tests fake it.
class Tnode_port {
 public:
  virtual ~Tnode_port() = default;
  // The node's current generation.
  virtual uint64_t generation(tag_iocp_node* node) = 0;
  // True while the node is the connection of that generation and its state lies in 0..10.
  virtual bool node_current(tag_iocp_node* node, uint64_t generation) = 0;
  // Sends on the node when it is still that connection; the engine's result (0 when refused).
  virtual int send(tag_iocp_node* node, uint64_t generation, const void* data, uint32_t length) = 0;
  // Takes the node up for the session: its owner words name the user record and the session and
  // its state becomes the session state, only while it still is the connection of the generation
  // and open. False (nothing changed) when it no longer is.
  virtual bool attach(tag_iocp_node* node, uint64_t generation, tag_user_record* user, tag_session* session) = 0;
};

class Tlst_userlist : public Tgui_timer {
 public:
  static constexpr size_t kSpareRecords = 15;
  static constexpr uint32_t kPresenceCommand = 14;
  static constexpr uint32_t kPresenceSize = 96;

  // `port` may be null (no engine: nothing is sent); it must outlive the table.
  Tlst_userlist(uint32_t listsize, Tnode_port* port);
  ~Tlst_userlist() override;
  void tick() override {}  // the timer is never armed

  // Adds a session for the node (of `generation`; 0: the node's current one); null when uid is not
  // below listsize, or when the node no longer is that open connection (nothing is added then).
  // Copies the client name and the account (at most 63 bytes each) when not empty. A session added
  // unanswered is sent nothing until answered() (its attach reply must be the first packet its
  // client reads).
  tag_user_record* add_session(uint32_t kind, std::string_view client_name, uint32_t client_class, uint32_t uid,
                               uint32_t group_key, std::string_view account, tag_iocp_node* node,
                               uint64_t generation = 0, bool answered = true);
  // The attach reply of the user's session on node (of generation) has been sent: from now on the
  // session is sent to. Nothing when the session is gone.
  void answered(uint32_t uid, const tag_iocp_node* node, uint64_t generation);
  // Removes the session from the record and frees it with its queue; the sessions left.
  int remove_session(tag_user_record* user, tag_session* session);
  // A session's presence (state and the two values a change carries); the caller may hold the lock.
  void set_session_state(tag_session* session, uint16_t state, uint16_t value_b, uint16_t value_c);
  // Sessions added and removed and presences set, counted under the lock as each is made: what
  // the user-state list shows has changed when it grows (see presence_version).
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

  // Builds the 14 notice and sends it to every other online user. State 4 removes the record
  // from the table when no session is left on it (a record whose connections still hold it
  // stays until its last session is removed).
  void set_user_state(uint32_t uid, uint16_t state, uint16_t detail, std::string_view text, uint16_t value_a,
                      uint16_t value_b, uint16_t value_c, uint16_t mode);

  // Every online user except skip_uid (0 skips nobody), all their sessions.
  void broadcast_to_online(const void* packet, uint32_t length, uint32_t skip_uid);
  // Online users whose group key equals `key`, kind-1 sessions only, except skip_uid.
  void send_to_group_key(uint32_t key, const void* packet, uint32_t length, uint32_t skip_uid);
  // The user's sessions, collected under the lock and sent to after it (state 4, node-less and
  // unanswered sessions skipped; kind-1 only when asked). True when a send went out (online_only:
  // and the user is online); false tells the caller nobody got it, so that it stores what it must.
  bool send_to_user(uint32_t uid, const void* packet, uint32_t length, bool kind1_only = false,
                    bool online_only = false);
  // A stored message told live with its row: as send_to_user, except to a session that was just
  // handed that row from the user's stored messages (it has the message already, which counts as
  // a send).
  bool send_row_to_user(uint32_t uid, uint64_t row, const void* packet, uint32_t length);
  // The caller holds the lock: appends the record's sessions to send to (as send_to_user picks
  // them). A node that is no longer the session's connection is forgotten.
  void collect_sessions(tag_user_record* user, bool kind1_only, Tsend_targets& out);
  // Sends to each target; called without the table's lock. The number of sends that went out.
  int send_to_targets(const Tsend_targets& targets, const void* packet, uint32_t length);

  // Runs fn with the user's record (null when none) under the table's lock; fn sends nothing
  // (it collects what to send, see collect_sessions).
  void with_user(uint32_t uid, const std::function<void(tag_user_record*)>& fn);
  // Every record of the table, under the lock (fn sends nothing).
  void for_each_user(const std::function<void(tag_user_record*)>& fn);
  // The slot of uid (null when none or uid out of range); the caller holds the lock.
  tag_user_record* find_locked(uint32_t uid) const { return uid < listsize_ ? slots_[uid] : nullptr; }
  std::unique_lock<CriticalSection> lock() { return std::unique_lock<CriticalSection>(lock_); }

  // A record is online when one of its sessions has a state below 4.
  static bool is_online(const tag_user_record* user);
  uint32_t listsize() const { return listsize_; }
  size_t online_count();  // records in the table
  size_t spare_count();

  // The 96-byte presence notice.
  static void build_presence(uint8_t* out, uint32_t uid, uint16_t state, uint16_t detail, std::string_view text,
                             uint16_t value_a, uint16_t mode, uint16_t value_b, uint16_t value_c);

 private:
  tag_user_record* take_spare();
  void give_spare(tag_user_record* record);

  CriticalSection lock_;
  std::vector<tag_user_record*> online_;
  std::unique_ptr<tag_user_record*[]> slots_;
  uint32_t listsize_;
  Tnode_port* port_;
  std::mutex spare_lock_;
  std::vector<tag_user_record*> spare_;
  std::atomic<uint64_t> changes_{0};
};

}  // namespace kv
