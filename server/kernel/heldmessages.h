// Tfun_heldmessages: chat messages the kernel took from a sender but could not store (the database
// was away), kept in the order they came until they can be written. A message is delivered only
// once it is stored (no recipient sees it before that, so none can see it twice), so a held message
// reaches its online recipients late, and its offline recipients find it stored when they sign in.
//
// The queue's own thread writes the oldest held message through the writer it was given: at once
// when woken (a message held, the database opened again) and every kRetryMs while the writer fails.
// A message whose writer leaves recipients without their row stays at the front with those
// recipients only. While anything is held, every new message joins the queue behind it
// (holding()), so that a sender's messages are stored and delivered in the order they came.
//
// The queue is bounded (kByteLimit bytes of inner packets): a message that finds it full is lost,
// logged with its sender and counted; so is whatever the last attempt of stop() cannot write.
// Nothing is kept on disk: a kernel killed while it holds messages loses them.
//
// Owner: the kernel worker (Tfun_worker); the kernel's stop ends it once the engine has stopped and
// before the delivery hooks and the database go. Threads: hold, holding and wake on engine workers
// (any thread); the writer runs on the queue's own thread, or on the caller's in stop().
// Thread-safe (one mutex over the queue and the counters).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "framework/thread.h"

namespace kv {

// A chat message on its way to the store: the stored message (mid 0 until it is written) and the
// recipients still without a pending row.
struct tag_held_message {
  uint32_t sender = 0;
  uint16_t ref = 0;                  // recipients the stored message counts
  uint64_t mid = 0;                  // the stored message, once written
  std::vector<uint8_t> inner;        // the inner packet as the sender built it
  std::vector<uint32_t> recipients;  // recipients whose row is still to be written
  std::string preview;               // the push text for offline recipients
  bool may_push = false;
};

class Tfun_heldmessages : public Tfun_thread {
 public:
  // Writes the message (and delivers it to the recipients whose rows it wrote); true when nothing
  // is left to write. It may write part of it: mid set, recipients cut to those without a row.
  using Twriter = std::function<bool(tag_held_message&)>;

  static constexpr size_t kByteLimit = size_t{32} << 20;
  static constexpr uint32_t kRetryMs = 500;

  explicit Tfun_heldmessages(Twriter writer, size_t byte_limit = kByteLimit);
  ~Tfun_heldmessages() override;

  // True while messages are held: a new message must be held behind them.
  bool holding();
  // Keeps the message to be written later; false (the message lost, logged and counted) when the
  // queue is full or stopped.
  bool hold(tag_held_message message);
  // The database is back: the oldest held message is tried now.
  void wake();
  // One last attempt at everything held, then the thread ends; what stays unwritten is logged.
  void stop();

  size_t held();
  uint64_t lost() const { return lost_.load(); }
  uint64_t written() const { return written_.load(); }

 protected:
  void run() override;

 private:
  // The front message through the writer; true when it is done (and was taken off the queue).
  bool write_front(std::unique_lock<std::mutex>& lock);
  void count_lost(const tag_held_message& m, const char* why);

  Twriter writer_;
  const size_t byte_limit_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<tag_held_message> queue_;
  size_t bytes_ = 0;
  bool woken_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  std::atomic<uint64_t> lost_{0};
  std::atomic<uint64_t> written_{0};
};

}  // namespace kv
