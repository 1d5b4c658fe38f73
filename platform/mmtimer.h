// Periodic and one-shot timers whose callbacks run on one shared timer thread of the process,
// as the system's multimedia timers do: a slow callback delays the others.
//
// Thread-safe. time_kill_event() waits until a running callback of that timer has returned,
// unless it is called from the timer thread itself (a callback may kill its own or another timer).
#pragma once
#include <cstdint>

namespace kv {

using TimerProc = void (*)(uint32_t timer_id, uintptr_t user);

constexpr uint32_t kTimeOneShot = 0;
constexpr uint32_t kTimePeriodic = 1;

// Returns the timer's identifier (never 0), or 0 when the timer could not be made.
uint32_t time_set_event(uint32_t period_ms, uint32_t resolution_ms, TimerProc proc, uintptr_t user,
                        uint32_t flags);
// false when no such timer exists (already killed, or a one-shot that has fired).
bool time_kill_event(uint32_t timer_id);

}  // namespace kv
