// Tgui_refreshqueue: turns bursts of contact-tree refresh requests from any thread into at most
// one refresh a second. A refresh posts the target message (the main window's 2103, which sorts
// the tree) instead of sending it, so the worker never waits on the interface thread and a window
// that is joining the worker cannot deadlock with it. A request that comes within a second of
// the last refresh is not lost: it leaves one trailing refresh that follows once the second is
// over, so the tree always ends a burst up to date.
//
// Trefresh_throttle is the timing rule alone (no thread, times given by the caller), so the rule
// can be checked against fixed times.
//
// Ownership: the main window makes one (g_refreshqueue) with its services and frees it at close;
// the destructor stops and joins the worker. request() is called from any thread; set_enabled
// and set_target from the interface thread. Thread-safe.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "client/platform/messages.h"

namespace kv {

class Trefresh_throttle {
 public:
  static constexpr uint64_t kGapMs = 1000;
  // A request at `now`: true when a refresh is due at once; otherwise a trailing refresh is kept.
  bool request(uint64_t now);
  // The refresh was done at `now`: the trailing one is taken with it.
  void refreshed(uint64_t now);
  // A trailing refresh is kept and its time has come.
  bool trailing_due(uint64_t now) const { return trailing_ && now - last_ >= kGapMs; }
  bool trailing() const { return trailing_; }
  // Milliseconds until the trailing refresh (0 when due or none kept).
  uint64_t wait_for_trailing(uint64_t now) const;
  void reset() { trailing_ = false; }

 private:
  uint64_t last_ = 0;
  bool ever_ = false;
  bool trailing_ = false;
};

class Tgui_refreshqueue {
 public:
  using Clock = std::function<uint64_t()>;  // milliseconds of a steady clock
  explicit Tgui_refreshqueue(Clock clock = {});
  ~Tgui_refreshqueue();
  Tgui_refreshqueue(const Tgui_refreshqueue&) = delete;
  Tgui_refreshqueue& operator=(const Tgui_refreshqueue&) = delete;

  // On: the worker starts (once) and requests are acted on. Off: requests are dropped, a kept
  // trailing refresh with them, and the worker ends.
  void set_enabled(bool on);
  bool enabled() const;
  void set_target(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  // Any thread. False when the queue is off.
  bool request();
  // Refreshes posted so far (diagnostics and tests).
  uint64_t refreshes() const;

 private:
  void run();
  uint64_t now() const;

  Clock clock_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::thread worker_;
  Trefresh_throttle throttle_;
  bool enabled_ = false;
  bool stop_ = false;
  bool signalled_ = false;
  HWND target_ = 0;
  UINT message_ = 0;
  WPARAM wparam_ = 0;
  LPARAM lparam_ = 0;
  uint64_t refreshes_ = 0;
};

}  // namespace kv
