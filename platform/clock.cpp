/*
 * Supplies ticks, wall-clock time and time texts through one replaceable clock. The tick and time
 * functions ask current_clock(), which returns the clock set for a test or else the system one;
 * sleep_ms waits in real time regardless.
 */
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace kv {
namespace {
class SystemClock : public Clock {
 public:
  uint64_t tick_ms() override {
    timespec ts;
    // The monotonic clock does not jump when the system time is set, so tick differences stay
    // usable. 12 s and 345678901 ns give 12345.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  }
  int64_t unix_time() override { return static_cast<int64_t>(::time(nullptr)); }
  int64_t unix_time_ms() override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
};
SystemClock g_system_clock;
std::atomic<Clock*> g_clock{nullptr};
}  // namespace

Clock& current_clock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : g_system_clock;
}

// Null brings the system clock back. The clock is not owned and must outlive its use; the release
// store pairs with the acquire load, so other threads see it fully set up.
void set_clock_for_test(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

// Wraps to 0 after about 49.7 days. Unsigned subtraction still gives the right span across it: 5 -
// 0xFFFFFFFB is 10.
uint32_t get_tick_count() { return static_cast<uint32_t>(current_clock().tick_ms()); }
uint64_t get_tick_count64() { return current_clock().tick_ms(); }
int64_t unix_time_now() { return current_clock().unix_time(); }

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string time_text(const std::tm& fields) {
  char buf[64];
  // tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 print as 2024-01.
  std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", fields.tm_year + 1900, fields.tm_mon + 1,
                fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
  return buf;
}

std::string local_time_text(int64_t unix_time) {
  time_t t = static_cast<time_t>(unix_time);
  struct tm lt {};
  localtime_r(&t, &lt);
  return time_text(lt);
}

std::string local_time_text() { return local_time_text(unix_time_now()); }

}  // namespace kv
