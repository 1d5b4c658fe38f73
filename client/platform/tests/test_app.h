// Shared start-up of the client platform tests: one application object per test program, the
// offscreen platform, and the fixed test font so text widths repeat.
#pragma once
#include <QCoreApplication>

#include <cstdint>
#include <functional>

namespace kv_test {

// Creates the QCoreApplication (core tests) once; the widgets tests use ui_app() instead.
QCoreApplication* core_app();

// Runs the event loop until `done` is true or `max_rounds` rounds of event processing have
// passed (each round handles the waiting events, then sleeps 5 ms when not done); true when `done` became true.
bool pump_until(const std::function<bool()>& done, int max_rounds = 2000);

}  // namespace kv_test
