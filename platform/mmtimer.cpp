#include "platform/mmtimer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kv {
namespace {
using SteadyClock = std::chrono::steady_clock;

struct TimerEntry {
  uint32_t period_ms;
  TimerProc proc;
  uintptr_t user;
  bool periodic;
  SteadyClock::time_point due;
};

// The one timer thread of a module (program or shared library). Created on first use; stopped
// and joined when the module is unloaded or the process exits, so that no thread is left running
// in code that is no longer mapped.
class TimerThread {
 public:
  static TimerThread& instance();
  static void shutdown_instance();

  uint32_t add(uint32_t period, TimerProc proc, uintptr_t user, bool periodic) {
    if (!proc) return 0;
    std::lock_guard<std::mutex> l(m_);
    uint32_t id;
    do {
      id = ++next_id_;
    } while (id == 0 || timers_.count(id));
    if (period == 0) period = 1;
    timers_[id] = TimerEntry{period, proc, user, periodic, SteadyClock::now() + std::chrono::milliseconds(period)};
    cv_.notify_all();
    return id;
  }

  bool kill(uint32_t id) {
    std::unique_lock<std::mutex> l(m_);
    bool found = timers_.erase(id) > 0;
    if (std::this_thread::get_id() != thread_id_) {
      done_cv_.wait(l, [&] { return running_id_ != id; });
    }
    cv_.notify_all();
    return found;
  }

 private:
  TimerThread() {
    thread_ = std::thread([this] { loop(); });
    thread_id_ = thread_.get_id();
  }

  // Ends the loop and waits for it (unless called on the timer thread itself).
  void shutdown() {
    {
      std::lock_guard<std::mutex> l(m_);
      quit_ = true;
      cv_.notify_all();
    }
    if (std::this_thread::get_id() == thread_id_) {
      thread_.detach();
    } else if (thread_.joinable()) {
      thread_.join();
    }
  }

  void loop() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      if (quit_) return;
      if (timers_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto next = timers_.begin();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.due < next->second.due) next = it;
      }
      auto now = SteadyClock::now();
      if (next->second.due > now) {
        // A copy: the entry may be killed (and freed) while the wait has the lock released.
        const auto due = next->second.due;
        cv_.wait_until(l, due);
        continue;
      }
      uint32_t id = next->first;
      TimerEntry e = next->second;
      if (e.periodic) {
        next->second.due += std::chrono::milliseconds(e.period_ms);
        if (next->second.due < now) next->second.due = now + std::chrono::milliseconds(e.period_ms);
      } else {
        timers_.erase(next);
      }
      running_id_ = id;
      l.unlock();
      e.proc(id, e.user);
      l.lock();
      running_id_ = 0;
      done_cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::map<uint32_t, TimerEntry> timers_;
  uint32_t next_id_ = 0;
  uint32_t running_id_ = 0;
  std::thread::id thread_id_;
  std::thread thread_;
  bool quit_ = false;
};

std::mutex g_instance_lock;
TimerThread* g_instance = nullptr;

TimerThread& TimerThread::instance() {
  std::lock_guard<std::mutex> l(g_instance_lock);
  if (!g_instance) g_instance = new TimerThread();
  return *g_instance;
}

void TimerThread::shutdown_instance() {
  TimerThread* t;
  {
    std::lock_guard<std::mutex> l(g_instance_lock);
    t = g_instance;
    g_instance = nullptr;
  }
  if (!t) return;
  bool on_timer_thread = std::this_thread::get_id() == t->thread_id_;
  t->shutdown();
  if (!on_timer_thread) delete t;  // on its own thread it is left to the process's end
}

__attribute__((destructor)) void stop_timer_thread_at_unload() { TimerThread::shutdown_instance(); }
}  // namespace

uint32_t time_set_event(uint32_t period_ms, uint32_t /*resolution_ms*/, TimerProc proc, uintptr_t user,
                        uint32_t flags) {
  return TimerThread::instance().add(period_ms, proc, user, (flags & kTimePeriodic) != 0);
}

bool time_kill_event(uint32_t timer_id) {
  if (timer_id == 0) return false;
  return TimerThread::instance().kill(timer_id);
}

}  // namespace kv
