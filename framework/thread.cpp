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

Tgui_timer::~Tgui_timer() {
  uint32_t id = timer_id_.exchange(0);
  enabled_ = false;
  if (id) time_kill_event(id);
}

void Tgui_timer::arm() {
  uint32_t old = timer_id_.exchange(0);
  if (old) {
    enabled_ = false;
    time_kill_event(old);
  }
  uint32_t id = time_set_event(period_, 1, &Tgui_timer::callback, reinterpret_cast<uintptr_t>(this), kTimePeriodic);
  timer_id_ = id;
  enabled_ = id != 0;
}

void Tgui_timer::disarm() {
  enabled_ = false;
  uint32_t id = timer_id_.exchange(0);
  if (id) time_kill_event(id);
}

void Tgui_timer::callback(uint32_t timer_id, uintptr_t user) {
  Tgui_timer* self = reinterpret_cast<Tgui_timer*>(user);
  if (self->enabled_.load() && self->timer_id_.load() == timer_id) self->tick();
}

}  // namespace kv
