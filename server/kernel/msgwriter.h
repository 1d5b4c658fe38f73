// Tfun_msgwriter: the chat messages (1002 to a user, a list or a club) written in groups. Stored one
// by one, every message waits for its own statements and its own durable commit on one pool
// connection, and the database's round trips, not the kernel, set the rate. The writer gathers the
// messages that arrive while its previous group is being written (under load for up to kGatherMs
// more, or until a group is full) and stores a group in one transaction on one connection:
//
//   1. one insert of all the group's messages (immess), their keys consecutive from the first,
//      which returns the keys (and senders) of the rows it stored, in their order;
//   2. one insert of all their recipient rows (immesser), a statement per 10,000 rows, which
//      returns each row's key, message and uid: each recipient gets its row id, and every row
//      returned must be the one of its recipient;
//   3. one commit.
//
// Only after the commit is any recipient told: each message then goes to its online recipients
// with their row ids (the push for the offline ones), in the order the group holds them. The
// statements are plain text sent in one round trip each (a prepared statement would cost three:
// prepare, execute, close): their values are the kernel's own numbers and the inner packets as
// hexadecimal literals, so nothing a sender wrote can change a statement.
//
// Order: a sender's messages always go through the same lane (sender uid modulo the lane count),
// and each lane writes its groups one after another, so a sender's messages are stored and told in
// the order they came. The lanes write in parallel, each on its own pool connection.
//
// Failure: a group that lost a lock conflict (deadlock, lock wait time-out) is written again as a
// group (kGroupAttempts). A group whose transaction fails otherwise is rolled back and its messages are written one by
// one with the single-message routine (store_chat_message). What that cannot write is not stored now: its recipients
// online at that moment are told at once on the sender's strand, live and without a row (message id 0), and the copy
// for the others goes to the held messages (heldmessages.h), which store it once the database is back; once one
// message of the group cannot be written, the rest of the group goes the same way. While a sender has messages held,
// a lane hands his messages the same way to the held queue behind them, so that no message overtakes an older one of
// its sender in the store; the other senders' messages are written as usual. A commit whose answer is lost is checked
// on a fresh connection before the group is written again, so that a group is never stored twice; when the database
// cannot tell (it went away with the answer), the group goes whole to the held messages marked unsure: each is looked
// for before it is written again, and its recipients are told (with their rows) only once the look has found it stored
// or it has been written.
//
// Telling: a lane hands each stored message to the deliveries, a few threads that tell the
// recipients; a sender's messages are told one after another in the order they were stored (one
// strand per sender), different senders' in parallel. A recipient that stops reading holds back
// only the deliveries of the senders writing to it: a sender with kDeliveryBacklog messages waiting
// to be told waits in submit() (its connection is not read meanwhile), as it waited in its own
// send before.
//
// Each group's insert and commit times, its size and its lane's queue go to the log
// (commitfigures.h): a slow commit holds back every message of its group, and the groups of the
// other lanes waiting for the same flush of the server's log.
//
// A lane holds at most kQueueLimit messages: a sender that finds its lane full waits for room (the
// database holds back the senders instead of the queue growing without end). stop() writes
// everything queued; a message submitted after stop() is written at once on the caller's thread.
//
// Owner: the kernel worker (Tfun_worker); the kernel's stop ends it once the engine has stopped and
// before the held messages, the delivery hooks and the database go. Threads: submit and flush on
// engine workers (any thread); the groups are written on the lanes' own threads; stop on the host's
// thread. Thread-safe (one mutex per lane).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "framework/thread.h"
#include "server/kernel/commitfigures.h"
#include "server/kernel/heldmessages.h"

namespace kv {

class Tfun_database;

// Writes the group in one transaction (steps 1-3 above) on the caller's thread. On success every
// message has its mid and iids[i] holds the row id of each recipient of message i, in the order of
// its recipients; false (nothing stored) otherwise, with the reason in `why` and the server's error
// number in `error` (0 when the server gave none). A commit whose answer was lost and that the
// database cannot confirm either way leaves every message with unsure_mid (and unsure_iid) set to
// the rows it may have. `before_commit`, when set, runs just before the commit, with each message's
// rows in unsure_mid and unsure_iid (cleared again once the commit is answered); when it answers
// false, nothing is committed.
bool db_store_group(Tfun_database& db, std::vector<tag_held_message>& group, std::vector<std::vector<uint64_t>>& iids,
                    std::string& why, const std::function<bool()>& before_commit = {}, unsigned* error = nullptr);

class Tfun_msgwriter {
 public:
  // The single-message path (stores and delivers; true when nothing is left to write).
  using Tstore = std::function<bool(tag_held_message&)>;
  // Tells the recipients of a stored message: iids[i] is the row of recipient i. A message with
  // mid 0 has no rows: its recipients are told live without one.
  using Tdeliver = std::function<void(tag_held_message&, const std::vector<uint64_t>& iids)>;
  // True when the user has a session now.
  using Tonline = std::function<bool(uint32_t uid)>;

  // The longest the first message of a group waits for others, when the lane's last group held
  // more than one message (messages are coming faster than one group a commit). An idle lane
  // writes a lone message at once: the time a group takes to write is the window in which the
  // next group gathers.
  static constexpr uint32_t kGatherMs = 1;
  // A group holds at most this many messages, recipient rows and bytes of inner packets.
  static constexpr size_t kGroupMessages = 400;
  static constexpr size_t kGroupRows = 4000;
  static constexpr size_t kGroupBytes = size_t{2} << 20;
  // A group the server gave up for a lock conflict with another transaction (a deadlock, a lock
  // wait that ran out) is written again, as a group, up to this many times in all.
  static constexpr int kGroupAttempts = 4;
  // Messages queued per lane at most.
  static constexpr size_t kQueueLimit = 20000;
  // Threads that tell the recipients, and messages of one sender waiting to be told at most.
  static constexpr unsigned kDeliveryThreads = 8;
  static constexpr size_t kDeliveryBacklog = 64;
  // Ready senders one delivery thread takes at a time.
  static constexpr size_t kStrandsPerTurn = 16;
  // Idle strands (senders with nothing to tell) kept in the table at most.
  static constexpr size_t kIdleStrandsKept = 16384;
  static constexpr uint32_t kWaitLogMs = 10000;

  Tfun_msgwriter(Tfun_database& db, Tfun_heldmessages& held, Tstore store, Tdeliver deliver, Tonline online,
                 unsigned lanes);
  ~Tfun_msgwriter();
  Tfun_msgwriter(const Tfun_msgwriter&) = delete;
  Tfun_msgwriter& operator=(const Tfun_msgwriter&) = delete;

  // Queues the message on its sender's lane (waiting first while the sender has kDeliveryBacklog
  // messages still to be told).
  void submit(tag_held_message message);
  // Tells the recipients of a stored message on its sender's strand (at once, on the caller's
  // thread, once stopped).
  void post_delivery(tag_held_message message, std::vector<uint64_t> iids);
  // The same for a stored group (iids[i] the rows of message i), under one lock.
  void post_deliveries(std::vector<tag_held_message>& group, std::vector<std::vector<uint64_t>>& iids);
  // Returns once every message submitted before the call has been written (or handed to the held
  // queue) and, when sender is not 0, every message of that sender stored so far has been told.
  // False when the wait ran out (kWaitLogMs).
  bool flush(uint32_t sender = 0);
  // Writes everything queued, tells what is stored, and ends the lanes and the deliveries.
  void stop();
  // Returns once every delivery posted before the call has been made. False when the wait ran out.
  bool flush_deliveries();

  // Messages waiting in the lanes' queues (not yet taken into a group).
  size_t queued();
  unsigned lanes() const { return static_cast<unsigned>(lanes_.size()); }
  uint64_t groups_written() const { return groups_.load(); }
  uint64_t messages_grouped() const { return grouped_.load(); }
  uint64_t groups_fallen_back() const { return fallbacks_.load(); }
  uint64_t groups_retried() const { return retries_.load(); }
  // Groups whose commit the database could not confirm (handed to the held messages unsure).
  uint64_t groups_unsure() const { return unsure_.load(); }

  // Test seam: every group fails before its commit (as a statement the server refused would).
  void set_group_fault_for_test(bool on) { group_fault_ = on; }
  // Test seam: a lane that reaches a commit waits there while the gate is closed;
  // waiting_at_commit() counts the lanes waiting.
  void close_commit_gate_for_test(bool closed);
  int waiting_at_commit();
  // Test seam: a delivery thread about to tell stored messages waits there while the gate is
  // closed; waiting_to_tell() counts the threads waiting.
  void close_telling_gate_for_test(bool closed);
  int waiting_to_tell();

 private:
  struct Tlane;
  void lane_loop(Tlane& lane);
  bool flush_lanes();
  // `queued`: the messages left on the lane behind the group (for the figures).
  void write_group(std::vector<tag_held_message>& group, size_t queued = 0);
  // A message (or what is left of it) that is not stored now: its online recipients are told live
  // on the sender's strand, the copy for the others is held.
  void hold_unstored(tag_held_message m);
  void at_commit();
  void at_telling();
  void delivery_loop();
  // Puts a stored message on its sender's strand (delivery_lock_ held); true when the strand became
  // ready and a delivery thread must be woken.
  bool queue_on_strand(tag_held_message&& message, std::vector<uint64_t>&& iids);

  struct Tjob {
    tag_held_message message;
    std::vector<uint64_t> iids;
  };
  struct Tstrand {
    std::vector<Tjob> jobs;  // taken whole by the thread that tells them
    size_t backlog = 0;      // jobs queued and being told; 0: idle (kept, see kIdleStrandsKept)
  };

  Tfun_database& db_;
  Tfun_heldmessages& held_;
  Tstore store_;
  Tdeliver deliver_;
  Tonline online_;
  std::vector<std::unique_ptr<Tlane>> lanes_;
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> groups_{0};
  std::atomic<uint64_t> grouped_{0};
  std::atomic<uint64_t> fallbacks_{0};
  std::atomic<uint64_t> retries_{0};
  std::atomic<uint64_t> unsure_{0};
  std::atomic<bool> group_fault_{false};
  CommitFigures figures_;
  std::mutex delivery_lock_;
  std::condition_variable delivery_wake_;  // the delivery threads: a strand is ready, or stop
  std::condition_variable delivery_done_;  // submits and flushes: deliveries were made
  std::unordered_map<uint32_t, Tstrand> strands_;
  // Strands with kDeliveryBacklog jobs or more: while there is none, a submit has no sender to hold
  // back and does not take delivery_lock_ (changed under delivery_lock_).
  std::atomic<size_t> congested_{0};
  std::deque<uint32_t> ready_;  // senders whose strand has jobs and no thread
  uint64_t delivery_posted_ = 0;
  uint64_t delivery_made_ = 0;
  bool delivery_stopping_ = false;
  bool delivery_stopped_ = false;
  std::vector<std::thread> delivery_threads_;
  std::mutex gate_lock_;
  std::condition_variable gate_wake_;
  bool gate_closed_ = false;
  int gate_waiting_ = 0;
  bool telling_closed_ = false;
  int telling_waiting_ = 0;
};

}  // namespace kv
