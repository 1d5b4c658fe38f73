// kvtest::eventually: waits for a condition, never for a fixed time. The condition is checked at
// once and then every few milliseconds until it holds or `timeout_ms` has passed (a bound for a
// broken run, not a pacing: a passing run never waits it out); kvtest::stays, its counterpart, shows
// that something does not happen within a bounded window.
#pragma once
#include <functional>

namespace kvtest {

bool eventually(const std::function<bool()>& condition, unsigned timeout_ms = 10000, unsigned poll_ms = 5);

// The other side: that nothing more arrives. Checks `condition` at once and every few
// milliseconds for `window_ms`, and is false as soon as it fails once. The window is the one fixed
// time a test may spend: how long a late arrival is given to show itself.
bool stays(const std::function<bool()>& condition, unsigned window_ms = 200, unsigned poll_ms = 5);

}  // namespace kvtest
