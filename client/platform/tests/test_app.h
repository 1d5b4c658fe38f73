// Shared start-up of the client platform tests: one application object per test program, the
// offscreen platform, and the fixed test font so text widths repeat.
#pragma once
#include <QCoreApplication>

#include <cstdint>
#include <functional>

class QImage;
class QRect;

namespace kv_test {

// Creates the QCoreApplication (core tests) once; the widgets tests use ui_app() instead.
QCoreApplication* core_app();

// Runs the event loop until `done` is true or `max_rounds` rounds of event processing have
// passed (each round handles the waiting events, then sleeps 5 ms when not done); true when `done` became true.
bool pump_until(const std::function<bool()>& done, int max_rounds = 2000);

// Painting at a device pixel ratio of 2: the blocks of 2 x 2 device pixels within `area` (device
// pixels, aligned to even coordinates; the whole picture when empty) that are not one colour. A
// picture drawn at 1x and only enlarged has none; text, an anti-aliased edge or a line one device
// pixel wide drawn at the screen's resolution gives many. Widgets tests only (test_app_ui.cpp).
int mixed_blocks(const QImage& picture, const QRect& area);

}  // namespace kv_test
