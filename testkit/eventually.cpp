/*
 * Polls the caller's condition on the calling thread against a steady-clock deadline, so a change
 * of the wall clock neither stretches nor cuts the wait.
 */
#include "testkit/eventually.h"

#include <chrono>
#include <thread>

namespace kvtest {

bool eventually(const std::function<bool()>& condition, unsigned timeout_ms, unsigned poll_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (condition()) return true;
    // One last look decides: the condition may have turned true between the check above and this
    // clock reading.
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
}

bool stays(const std::function<bool()>& condition, unsigned window_ms, unsigned poll_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(window_ms);
  for (;;) {
    if (!condition()) return false;
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
}

}  // namespace kvtest
