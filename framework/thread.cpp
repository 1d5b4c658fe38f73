#include "framework/thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/mmtimer.h"

namespace kv {

Tfun_thread::Tfun_thread(bool one_shot) : one_shot_(one_shot) {}

Tfun_thread::~Tfun_thread() {
  stop_ = true;
  join();
  run_event_.reset();
  stop_event_.reset();
}

void Tfun_thread::start() {
  stop_ = false;
  if (!started_.load()) {
    // A thread that ended by itself (stop request or one-shot) is reaped before a new one starts.
    if (thread_.joinable()) thread_.join();
    started_ = true;
    ended_ = false;
    run_event_ = std::make_unique<Event>(false, false);
    stop_event_ = std::make_unique<Event>(false, false);
    // Running from here on (the thread stores its own id when it begins and 0 when it ends).
    thread_id_ = ~uint64_t(0);
    thread_ = std::thread([this] { thread_main(); });
  }
  paused_ = false;
  run_event_->set();
}

void Tfun_thread::request_stop() {
  stop_ = true;
  if (run_event_ && stop_event_) {
    run_event_->set();
    stop_event_->set();
  }
}

bool Tfun_thread::join() {
  if (stop_event_) stop_event_->set();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) return true;  // never wait for oneself
    thread_.join();
  }
  return true;
}

void Tfun_thread::thread_main() {
  thread_id_ = static_cast<uint64_t>(::syscall(SYS_gettid));
  Event* events[2] = {run_event_.get(), stop_event_.get()};
  for (;;) {
    int which = wait_for_any(events, 2);
    if (which != 0) break;
    if (stop_) break;
    if (!paused_) {
      run();
      if (one_shot_) {
        stop_ = true;
        stop_event_->set();
      }
      continue;
    }
    while (!stop_ && paused_) sleep_ms(100);
  }
  stop_ = false;
  thread_id_ = 0;
  started_ = false;
  ended_ = true;
}

Tgui_timer::~Tgui_timer() { disarm(); }

bool Tgui_timer::on_tick_thread() const { return ticking_ == std::this_thread::get_id(); }

void Tgui_timer::arm() {
  uint32_t old;
  {
    std::lock_guard<std::mutex> l(lock_);
    if (closing_ > 0 && on_tick_thread()) return;  // a disarm from another thread wins
    enabled_ = false;
    old = timer_id_.exchange(0);
  }
  if (old) time_kill_event(old);
  uint32_t id = time_set_event(period_, 1, &Tgui_timer::callback, reinterpret_cast<uintptr_t>(this), kTimePeriodic);
  {
    std::lock_guard<std::mutex> l(lock_);
    if (!(closing_ > 0 && on_tick_thread())) {
      timer_id_ = id;
      enabled_ = id != 0;
      return;
    }
  }
  if (id) time_kill_event(id);  // disarmed meanwhile
}

void Tgui_timer::disarm() {
  uint32_t id;
  bool from_tick;
  {
    std::lock_guard<std::mutex> l(lock_);
    enabled_ = false;
    id = timer_id_.exchange(0);
    from_tick = on_tick_thread();
    if (!from_tick) ++closing_;
  }
  if (id) time_kill_event(id);  // waits for its running callback, except on the timer thread
  if (from_tick) return;
  std::unique_lock<std::mutex> l(lock_);
  // A tick of this object that is still running (on the timer thread, never this thread) ends
  // before the disarm returns.
  tick_done_.wait(l, [&] { return ticking_ == std::thread::id(); });
  --closing_;
}

void Tgui_timer::callback(uint32_t timer_id, uintptr_t user) {
  Tgui_timer* self = reinterpret_cast<Tgui_timer*>(user);
  {
    std::lock_guard<std::mutex> l(self->lock_);
    if (!self->enabled_.load() || self->timer_id_.load() != timer_id) return;
    self->ticking_ = std::this_thread::get_id();
  }
  self->tick();
  std::lock_guard<std::mutex> l(self->lock_);
  self->ticking_ = std::thread::id();
  self->tick_done_.notify_all();
}

}  // namespace kv
