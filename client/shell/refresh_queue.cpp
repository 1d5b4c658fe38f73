/*
 * Merges bursts of requests into spaced posts made by a worker thread. request() asks the throttle
 * whether the gap has passed and either sets signalled_ or leaves a trailing mark, then wakes
 * run(), which posts the message and restarts the gap. mutex_ guards the flags, the throttle and
 * the target, so code that joins the worker must let go of it first.
 */
#include "client/shell/refresh_queue.h"

#include <chrono>

namespace kv {

bool Trefresh_throttle::request(uint64_t now) {
  if (!ever_ || now - last_ > kGapMs) return true;
  trailing_ = true;
  return false;
}

void Trefresh_throttle::refreshed(uint64_t now) {
  last_ = now;
  ever_ = true;
  trailing_ = false;
}

// With a refresh at 5000 and a request at 5300 this gives 700; from 6000 on it gives 0.
uint64_t Trefresh_throttle::wait_for_trailing(uint64_t now) const {
  if (!trailing_ || now - last_ >= kGapMs) return 0;
  return kGapMs - (now - last_);
}

Tgui_refreshqueue::Tgui_refreshqueue(Clock clock) : clock_(std::move(clock)) {}

Tgui_refreshqueue::~Tgui_refreshqueue() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    stop_ = true;
    enabled_ = false;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

uint64_t Tgui_refreshqueue::now() const {
  if (clock_) return clock_();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void Tgui_refreshqueue::set_enabled(bool on) {
  std::thread ended;
  {
    std::lock_guard<std::mutex> g(mutex_);
    enabled_ = on;
    if (on) {
      stop_ = false;
      if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
      return;
    }
    stop_ = true;
    signalled_ = false;
    throttle_.reset();
    // Moved out under the lock but joined after it: run() needs mutex_ to leave its wait, so a
    // join in here would deadlock.
    ended = std::move(worker_);
  }
  wake_.notify_all();
  if (ended.joinable()) ended.join();
}

bool Tgui_refreshqueue::enabled() const {
  std::lock_guard<std::mutex> g(mutex_);
  return enabled_;
}

void Tgui_refreshqueue::set_target(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  std::lock_guard<std::mutex> g(mutex_);
  target_ = window;
  message_ = message;
  wparam_ = wparam;
  lparam_ = lparam;
}

bool Tgui_refreshqueue::request() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (!enabled_) return false;
    if (!throttle_.request(now())) {
      // Kept as the trailing refresh: the worker wakes when its time comes.
    } else {
      signalled_ = true;
    }
  }
  wake_.notify_all();
  return true;
}

uint64_t Tgui_refreshqueue::refreshes() const {
  std::lock_guard<std::mutex> g(mutex_);
  return refreshes_;
}

void Tgui_refreshqueue::run() {
  std::unique_lock<std::mutex> g(mutex_);
  while (!stop_) {
    uint64_t wait = 1200;
    if (!signalled_ && throttle_.trailing()) wait = throttle_.wait_for_trailing(now());
    // Remembered before the wait: if a trailing mark appears during an idle 1200 ms wait, the
    // predicate ends it and the loop works out the shorter time.
    const bool had_trailing = throttle_.trailing();
    if (!signalled_ && (wait > 0 || !had_trailing))
      wake_.wait_for(g, std::chrono::milliseconds(wait > 0 ? wait : 1200), [&] {
        return stop_ || signalled_ || (had_trailing ? throttle_.trailing_due(now()) : throttle_.trailing());
      });
    if (stop_) break;
    const bool due = signalled_ || throttle_.trailing_due(now());
    if (!due) continue;
    signalled_ = false;
    if (!enabled_ || target_ == 0) continue;
    // Restarts the gap and clears the trailing mark, so a request already covered by this post
    // causes no second one.
    throttle_.refreshed(now());
    ++refreshes_;
    // A post: the worker never waits for the interface thread.
    PostMessage(target_, message_, wparam_, lparam_);
  }
}

}  // namespace kv
