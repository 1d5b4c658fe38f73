// Time seam: the tick count and the wall clock come from here, so tests can inject time.
//
// Thread-safe. The clock is swapped only by tests, before the code under test runs.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

namespace kv {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t tick_ms() = 0;     // monotonic milliseconds
  virtual int64_t unix_time() = 0;    // seconds since 1970, UTC
  virtual int64_t unix_time_ms() { return unix_time() * 1000; }  // the same in milliseconds
};

Clock& current_clock();
// nullptr restores the system clock. The caller keeps ownership.
void set_clock_for_test(Clock* clock);

// Milliseconds of the monotonic clock, cut to 32 bits like the system tick count.
uint32_t get_tick_count();
uint64_t get_tick_count64();
int64_t unix_time_now();

// Milliseconds from `then` to `now`; 0 when `then` is the later one, as when another thread took
// its time after this one read the clock and wrote it first.
inline uint64_t ms_between(uint64_t then, uint64_t now) { return now > then ? now - then : 0; }

void sleep_ms(uint32_t ms);

// "YYYY-MM-DD hh:mm:ss" of broken-down time fields.
std::string time_text(const std::tm& fields);
// The same in local time: of `unix_time`, or of the clock's now.
std::string local_time_text(int64_t unix_time);
std::string local_time_text();

}  // namespace kv
