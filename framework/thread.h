// Tfun_thread: a worker thread that sleeps on two auto-reset events and runs run() once for each
// signal of its run event. Tgui_timer: a periodic timer whose tick() runs on the process's timer
// thread. One design serves the servers, the guard and the client.
//
// Ownership: the object that derives from them owns them; start/request_stop/join and
// arm/disarm may be called from any thread except the object's own worker thread (which would wait
// for itself) - a tick may disarm or re-arm its own timer. Flags are atomics polled across threads.
//
// A subclass must stop its thread (join) or disarm its timer in its own destructor, before its
// members are gone: a run() or tick() still running while the subclass is torn down would use them.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/sync.h"

namespace kv {

class Tfun_thread {
 public:
  explicit Tfun_thread(bool one_shot = false);
  virtual ~Tfun_thread();
  Tfun_thread(const Tfun_thread&) = delete;
  Tfun_thread& operator=(const Tfun_thread&) = delete;

  // The work of one wake-up.
  virtual void run() = 0;

  // Creates the events and the thread on first use, clears the stop and pause flags and signals
  // one run. On a running thread it only signals one more run.
  void start();
  // Asks the thread to leave its loop at its next wake-up.
  void request_stop();
  // Ends the wait and waits until the thread has ended. Always true.
  bool join();
  bool is_running() const { return thread_id_.load() != 0; }
  // Pauses runs: a signal received while paused waits (polling every 100 ms) until start().
  void pause() { paused_ = true; }

  bool stop_requested() const { return stop_.load(); }
  bool one_shot() const { return one_shot_; }
  bool started() const { return started_.load(); }

 private:
  void thread_main();

  bool one_shot_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  std::atomic<uint64_t> thread_id_{0};
  std::thread thread_;
  std::unique_ptr<Event> run_event_;
  std::unique_ptr<Event> stop_event_;
  std::atomic<bool> paused_{true};
  std::atomic<bool> ended_{false};
};

class Tgui_timer {
 public:
  Tgui_timer() = default;
  virtual ~Tgui_timer();
  Tgui_timer(const Tgui_timer&) = delete;
  Tgui_timer& operator=(const Tgui_timer&) = delete;

  virtual void tick() = 0;

  // Arms the periodic timer with `period` ms (re-arming kills an armed timer first).
  void arm();
  void arm(uint32_t period_ms) {
    period_ = period_ms;
    arm();
  }
  // Stops the ticks. From any thread but the timer thread it also waits for a running tick and
  // keeps that tick from re-arming; once it returns, no tick runs or will run.
  void disarm();

  uint32_t period() const { return period_; }
  void set_period(uint32_t period_ms) { period_ = period_ms; }
  bool enabled() const { return enabled_.load(); }
  uint32_t timer_id() const { return timer_id_.load(); }

 private:
  static void callback(uint32_t timer_id, uintptr_t user);
  bool on_tick_thread() const;  // called with lock_ held

  std::atomic<uint32_t> timer_id_{0};
  std::atomic<bool> enabled_{false};
  std::atomic<uint32_t> period_{1000};
  // A disarm from another thread waits for a running tick of this object and keeps that tick from
  // re-arming, so that no timer is left pointing at the object once disarm() has returned.
  std::mutex lock_;
  std::condition_variable tick_done_;
  std::thread::id ticking_;  // the timer thread while tick() runs
  int closing_ = 0;          // disarms from other threads in progress
};

}  // namespace kv
