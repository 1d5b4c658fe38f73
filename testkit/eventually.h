// kvtest::eventually: waits for a condition, never for a fixed time. The condition is checked at
// once and then every few milliseconds until it holds or `timeout_ms` has passed (a bound for a
// broken run, not a pacing: a passing run never waits it out).
#pragma once
#include <functional>

namespace kvtest {

bool eventually(const std::function<bool()>& condition, unsigned timeout_ms = 10000, unsigned poll_ms = 5);

}  // namespace kvtest
