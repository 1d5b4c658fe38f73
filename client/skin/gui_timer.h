// The client's periodic timer base: a subclass sets its interval and overrides tick(), which runs
// on the process's joinable timer thread (platform/mmtimer.h) at that period, never on the user
// interface thread. It is the framework's timer base (framework/thread.h) with the operation
// names the client's subclasses use: start/stop, set_interval(_seconds), set_event/kill_event.
// It lives in kv::client because kv::Tgui_timer is the framework class it extends.
//
// Ticks are delivered only while the timer is running; stop() clears the running flag before it
// kills the timer, and killing waits until a tick in progress has returned, so no tick starts or
// runs after stop() returns. A subclass calls stop() in its own destructor (before its members
// go); the base destructor kills any timer left armed.
//
// Ownership: the subclass's owner. start/stop/set_event may be called from any thread, and a tick
// may stop or re-arm its own timer. tick() must not touch windows: post a message instead.
#pragma once
#include <cstdint>

#include "framework/thread.h"

namespace kv::client {

class Tgui_timer : public ::kv::Tgui_timer {
 public:
  Tgui_timer() = default;
  ~Tgui_timer() override { stop(); }

  void set_interval(uint32_t ms) { interval_ = ms; }
  void set_interval_seconds(uint32_t seconds) { interval_ = seconds * 1000; }
  uint32_t interval() const { return interval_; }

  // Arms the timer with the stored interval.
  void start() { set_event(interval_); }
  void stop() { disarm(); }
  // Kills an armed timer, then arms a periodic timer of `ms`; returns its id (0 when the system
  // refused it: no tick arrives).
  uint32_t set_event(uint32_t ms) {
    arm(ms);
    return timer_id();
  }
  void kill_event() { disarm(); }
  bool running() const { return enabled(); }

 private:
  uint32_t interval_ = 1000;
};

}  // namespace kv::client
