#include "platform/sync.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/log.h"

namespace kv {

// A multi-object wait parks one Waiter on every event it waits for; set() wakes it.
struct Event::Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
};

Event::Event(bool manual_reset, bool initially_set) : manual_(manual_reset), signalled_(initially_set) {}

Event::~Event() = default;

void Event::set() {
  std::vector<Waiter*> wake;
  {
    std::lock_guard<std::mutex> l(lock_);
    signalled_ = true;
    wake = waiters_;
    // Waiters stay registered until they remove themselves; they are woken while the event lock
    // is not held, and a waiter removes itself under this lock before it is destroyed.
    for (Waiter* w : wake) {
      std::lock_guard<std::mutex> wl(w->m);
      w->woken = true;
      w->cv.notify_all();
    }
    // Notified under the lock: a waiter that returns may destroy the event at once.
    if (manual_) cond_.notify_all(); else cond_.notify_one();
  }
}

void Event::reset() {
  std::lock_guard<std::mutex> l(lock_);
  signalled_ = false;
}

bool Event::is_set() const {
  std::lock_guard<std::mutex> l(lock_);
  return signalled_;
}

bool Event::try_consume_locked() {
  if (!signalled_) return false;
  if (!manual_) signalled_ = false;
  return true;
}

bool Event::wait(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> l(lock_);
  if (timeout_ms == kInfinite) {
    cond_.wait(l, [&] { return signalled_; });
  } else if (!cond_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return signalled_; })) {
    return false;
  }
  if (!manual_) signalled_ = false;
  return true;
}

void Event::add_waiter(Waiter* w) {
  std::lock_guard<std::mutex> l(lock_);
  waiters_.push_back(w);
}

void Event::remove_waiter(Waiter* w) {
  std::lock_guard<std::mutex> l(lock_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

int wait_for_any(Event* const* events, int count, uint32_t timeout_ms) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms == kInfinite ? 0 : timeout_ms);
  Event::Waiter waiter;
  for (int i = 0; i < count; ++i) events[i]->add_waiter(&waiter);
  int result = -1;
  for (;;) {
    {
      std::lock_guard<std::mutex> l(waiter.m);
      waiter.woken = false;
    }
    for (int i = 0; i < count && result < 0; ++i) {
      std::lock_guard<std::mutex> l(events[i]->lock_);
      if (events[i]->try_consume_locked()) result = i;
    }
    if (result >= 0) break;
    std::unique_lock<std::mutex> l(waiter.m);
    if (timeout_ms == kInfinite) {
      waiter.cv.wait(l, [&] { return waiter.woken; });
    } else if (!waiter.cv.wait_until(l, deadline, [&] { return waiter.woken; })) {
      l.unlock();
      for (int i = 0; i < count && result < 0; ++i) {
        std::lock_guard<std::mutex> el(events[i]->lock_);
        if (events[i]->try_consume_locked()) result = i;
      }
      break;
    }
  }
  for (int i = 0; i < count; ++i) events[i]->remove_waiter(&waiter);
  return result;
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(&m_); }

void CriticalSection::enter() {
  const pthread_t self = pthread_self();
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return;
  }
  if (const int err = pthread_mutex_lock(&m_)) {
    // Only a mutex that was never valid fails here: going on unguarded would corrupt what it guards.
    log_syscall_error("pthread_mutex_lock", err);
    std::abort();
  }
  owner_.store(self, std::memory_order_relaxed);
  depth_ = 1;
}

void CriticalSection::leave() {
  if (--depth_ > 0) return;
  owner_.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&m_);
}

bool CriticalSection::try_enter() {
  const pthread_t self = pthread_self();
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return true;
  }
  if (pthread_mutex_trylock(&m_) != 0) return false;
  owner_.store(self, std::memory_order_relaxed);
  depth_ = 1;
  return true;
}

}  // namespace kv
