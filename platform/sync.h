// Events and critical sections with the semantics of the system objects they stand in for.
//
// Event: auto-reset (a wait consumes the signal; one waiter is released) or manual-reset (stays
// signalled until reset). CriticalSection: recursive lock owned by one thread at a time.
// Both are thread-safe; an object must outlive every wait on it.
#pragma once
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

class CriticalSection {
 public:
  void enter() { m_.lock(); }
  void leave() { m_.unlock(); }
  bool try_enter() { return m_.try_lock(); }
  // For std::lock_guard / std::unique_lock.
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }

 private:
  std::recursive_mutex m_;
};

}  // namespace kv
