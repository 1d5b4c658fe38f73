// Tfun_ackbatch: the recipients' acknowledgements (1003) written together. A club message to
// hundreds of online members brings hundreds of acknowledgements of one stored message within a
// few milliseconds; written one by one, each takes three or four statements, all of them on the
// same immess row, and they hold the database pool while the next message wants to be stored.
// The batcher queues (row id, session uid) pairs and its own thread writes them a batch at a time:
//
//   1. one delete of all the batch's immesser rows, each row bound to the uid that acknowledged it
//      ("iid in (...) and (iid, rid) in ((iid, uid), ...)"), which returns the mid of every row it
//      really deleted: a row of another user, or one already gone, is not deleted and not counted;
//   2. per count of rows removed (nearly always only count 1), one delete of the touched messages
//      whose count that many rows use up, and one update that lowers the others by that count;
//   3. when an update lowered a message, one delete of the touched messages whose count reached 0
//      (another release may lower a message between the two statements of step 2).
//
// Each statement stands on its own, so releases on other threads (the acknowledgement that a 25
// carries, written at once by the old routine) never lose a decrement, and the three steps are one
// transaction on one connection: rows and counts change together or not at all. A batch that lost
// a lock conflict with another transaction (a deadlock, a lock wait that ran out) is written again
// as a batch, up to kBatchAttempts times in all. When the batch fails otherwise, or keeps losing,
// every acknowledgement of the batch is written again on its own with the single-row
// routine (db_ack_recipient), so nothing acknowledged is lost; each failure is logged.
//
// The queue holds at most `limit` acknowledgements: an acknowledgement that finds it full waits
// (at most kFlushWaitMs) for the writer to make room, then is written at once on the caller's
// thread. Nothing acknowledged is dropped, and a database that cannot keep up holds back the
// senders instead of growing the queue without end.
//
// Readers of pending rows (the stored delivery of 25) call flush_user() first, so that a row the
// user has acknowledged is never handed out again. stop() writes everything queued before the
// thread ends; an acknowledgement queued after stop() is written at once on the caller's thread.
//
// Owner: the kernel worker (Tfun_worker), which stops it before its database goes. Threads:
// enqueue/flush/flush_user on engine workers (any thread), the writes on the batcher's own thread;
// stop on the host's thread. Thread-safe (one mutex over the queue and the counters).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "framework/thread.h"

namespace kv {

class Tfun_database;

// One acknowledgement: the pending row and the session uid that acknowledged it.
struct tag_ack {
  uint64_t iid = 0;
  uint32_t rid = 0;
};

// The batch statements over acknowledgements (steps 1-3 above), on the caller's thread. Returns
// the number of rows deleted, or -1 when the batch failed (nothing changed; the caller writes the
// acknowledgements one by one). `error`, when given, gets the server's error number of the failure
// (0 on success, or when no connection came free).
int64_t db_ack_batch(Tfun_database& db, const std::vector<tag_ack>& acks, unsigned* error = nullptr);

class Tfun_ackbatch : public Tfun_thread {
 public:
  // The longest an acknowledgement waits for others to join its batch.
  static constexpr uint32_t kGatherMs = 3;
  // A batch holds at most this many acknowledgements; a full batch is written at once.
  static constexpr size_t kBatchRows = 1000;
  // The longest a flush waits for the writer.
  static constexpr uint32_t kFlushWaitMs = 10000;
  // A batch that lost a lock conflict is written again, as a batch, up to this many times in all.
  static constexpr int kBatchAttempts = 4;

  // Acknowledgements queued at most.
  static constexpr size_t kQueueLimit = 100000;

  explicit Tfun_ackbatch(Tfun_database& db, size_t limit = kQueueLimit);
  ~Tfun_ackbatch() override;

  // Queues the acknowledgement of row iid by the session's user rid.
  void enqueue(uint64_t iid, uint32_t rid);
  // Returns once every acknowledgement of rid queued before the call has been written (at once
  // when rid has none waiting). False when the wait ran out.
  bool flush_user(uint32_t rid);
  // Returns once everything queued before the call has been written. False when the wait ran out.
  bool flush();
  // Writes everything queued and ends the thread.
  void stop();

  // Rows deleted so far; batches written again row by row; batches written again as a batch after
  // a lock conflict (each try again counts once).
  uint64_t rows_deleted() const { return rows_deleted_.load(); }
  uint64_t batches_retried() const { return batches_retried_.load(); }
  uint64_t conflict_retries() const { return conflict_retries_.load(); }
  size_t queued();
  // Test seam: the batch delete fails (as a statement the server refuses would), so that the
  // row-by-row retry runs.
  void set_batch_fault_for_test(bool on) { batch_fault_ = on; }
  // Test seam: the writer takes nothing from the queue while held (a database that cannot keep up).
  void hold_writer_for_test(bool on);

 protected:
  void run() override;

 private:
  // Writes one batch (on the writer's thread, or on the caller's after stop).
  void write(const std::vector<tag_ack>& batch);
  bool wait_done(std::unique_lock<std::mutex>& lock, uint64_t target);

  Tfun_database& db_;
  std::mutex lock_;
  std::condition_variable wake_;  // the writer: work queued, a flush asked for, or stop
  std::condition_variable done_;  // the flushes: a batch was written
  std::condition_variable room_;  // enqueues waiting for a full queue: the writer took a batch
  const size_t limit_;
  bool held_ = false;
  std::vector<tag_ack> queue_;
  // Acknowledgements are numbered as they are queued; done_seq_ is the last one written (batches
  // are written in queue order). last_of_user_ maps a uid to its last queued number until written.
  uint64_t queued_seq_ = 0;
  uint64_t done_seq_ = 0;
  std::unordered_map<uint32_t, uint64_t> last_of_user_;
  bool flush_wanted_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  std::atomic<uint64_t> rows_deleted_{0};
  std::atomic<uint64_t> batches_retried_{0};
  std::atomic<uint64_t> conflict_retries_{0};
  std::atomic<bool> batch_fault_{false};
};

}  // namespace kv
