// Events and critical sections with the semantics of the system objects they stand in for.
//
// Event: auto-reset (a wait consumes the signal; one waiter is released) or manual-reset (stays
// signalled until reset). CriticalSection: recursive lock owned by one thread at a time.
// Both are thread-safe; an object must outlive every wait on it.
#pragma once
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kv {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class Event {
 public:
  explicit Event(bool manual_reset = false, bool initially_set = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  void set();
  void reset();
  // true when the event was signalled within timeout_ms (kInfinite waits for ever).
  bool wait(uint32_t timeout_ms = kInfinite);
  bool is_set() const;

 private:
  friend int wait_for_any(Event* const* events, int count, uint32_t timeout_ms);
  struct Waiter;
  bool try_consume_locked();
  void add_waiter(Waiter* w);
  void remove_waiter(Waiter* w);

  mutable std::mutex lock_;
  std::condition_variable cond_;
  bool manual_;
  bool signalled_;
  std::vector<Waiter*> waiters_;  // multi-object waits parked on this event
};

// Waits until one of the events is signalled; returns its index, or -1 on time-out.
// When several are signalled the lowest index wins (and only that one is consumed).
int wait_for_any(Event* const* events, int count, uint32_t timeout_ms = kInfinite);

// The lock is taken by spinning a moment before sleeping (an adaptive mutex): the sections it
// guards are short, and under contention a thread that sleeps at once costs two context switches
// and a wake-up system call for a wait shorter than either.
class CriticalSection {
 public:
  CriticalSection() = default;
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void enter();
  void leave();
  bool try_enter();
  // For std::lock_guard / std::unique_lock.
  void lock() { enter(); }
  void unlock() { leave(); }
  bool try_lock() { return try_enter(); }

 private:
  pthread_mutex_t m_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
  // The holder; only the holder stores its own id, so a thread that reads its own id holds the lock.
  std::atomic<pthread_t> owner_{0};
  uint32_t depth_ = 0;  // entries of the holder (changed by the holder only)
};

}  // namespace kv
