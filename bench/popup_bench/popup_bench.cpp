// popup_bench: how long the interface thread is held at a time while the corner pop-ups work and
// while a system notice shakes, measured as the longest single event the application dispatched.
//   popups            pop-ups queued at once (the queue's limit, 11)
//   longest_block_ms  the longest event while 11 pop-ups slide in, live their 5 seconds on the
//                     queue's 1-second timer thread, slide out and free themselves
//   shake_block_ms    the longest event while a notice window shakes (eight moves 30 ms apart)
//   shake_offset_px   how far the notice window stands from its place once the shake ended (0)
// With --small (the test's size) the queue's second is 50 ms (its ticks are driven by the bench),
// so each pop-up lives a quarter of a second. Pop-ups that do not close, or a shake that does not
// end, in time end the program with 1 and no result line. Runs offscreen. Last line:
//   popup_bench popups=11 longest_block_ms=A shake_block_ms=B shake_offset_px=0
#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "client/people/sysmsg_form.h"
#include "client/shell/tooltip_form.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times every event dispatched from the event loop (nested dispatches count in their outer one).
class TimedApp : public QApplication {
 public:
  using QApplication::QApplication;
  double longest_ms = 0;
  bool notify(QObject* receiver, QEvent* e) override {
    if (depth_++ > 0) {
      const bool r = QApplication::notify(receiver, e);
      --depth_;
      return r;
    }
    const auto start = Clock::now();
    const bool r = QApplication::notify(receiver, e);
    --depth_;
    longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    return r;
  }

 private:
  int depth_ = 0;
};

// The queue whose ticks the bench drives (--small), every 50 ms; null: the queue's own timer.
kv::Tfun_tooltipform_queue* g_driven = nullptr;

// Runs the event loop until done() or the time is up; false on time-out.
template <class F>
bool run_until(F done, int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  auto next_tick = Clock::now() + std::chrono::milliseconds(50);
  while (!done()) {
    if (Clock::now() > end) return false;
    if (g_driven != nullptr && Clock::now() >= next_tick) {
      g_driven->tick();
      next_tick += std::chrono::milliseconds(50);
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int live_popups() {
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) n += dynamic_cast<kv::Tfrm_tooltipform*>(w) != nullptr;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  TimedApp app(argc, argv);
  const bool small = argc > 1 && std::strcmp(argv[1], "--small") == 0;
  kv::TMsgWindow owner;
  kv::Tfun_tooltipform_queue queue(owner.Handle());
  if (small) {
    queue.set_manual_ticks(true);
    g_driven = &queue;
  }
  queue.find_user = [](uint32_t uid, kv::tag_tooltip_user* out) {
    out->name = QStringLiteral("user %1").arg(uid);
    return true;
  };
  // A running client has painted its windows before the first pop-up comes: one pop-up lives
  // its time first, so the program's first paint of a window (its backing store, the
  // fonts' glyphs) is not counted as a pop-up's.
  queue.add_popup(99, 2, 5, QStringLiteral("a message"), 0);
  if (!run_until([&] { return queue.count() == 0 && live_popups() == 0; }, 20)) {
    std::fprintf(stderr, "popup_bench: the first pop-up did not close in time\n");
    return 1;
  }
  run_until([] { return false; }, 0);
  app.longest_ms = 0;
  int popups = 0;
  for (uint32_t i = 1; i <= 11; ++i) popups += queue.add_popup(i, 2, 5, QStringLiteral("a message"), 0) != nullptr;
  if (!run_until([&] { return queue.count() == 0 && live_popups() == 0; }, 20)) {
    std::fprintf(stderr, "popup_bench: the pop-ups did not close in time\n");
    return 1;
  }
  const double longest = app.longest_ms;

  g_driven = nullptr;

  auto* notice = kv::create_form<kv::Tfrm_showsystemmsgform>();
  notice->set_placement(400, 300, 5);
  notice->move(notice->get_position());
  notice->show();
  const QPoint place = notice->pos();
  run_until([] { return false; }, 0);
  app.longest_ms = 0;
  notice->shake();
  if (!run_until([&] { return !notice->shaking(); }, 10)) {
    std::fprintf(stderr, "popup_bench: the shake did not end\n");
    return 1;
  }
  const double shake = app.longest_ms;
  const int shake_offset = (notice->pos() - place).manhattanLength();
  delete notice;
  std::printf("popup_bench popups=%d longest_block_ms=%.2f shake_block_ms=%.2f shake_offset_px=%d\n", popups, longest,
              shake, shake_offset);
  return shake_offset == 0 && popups == static_cast<int>(kv::Tfun_tooltipform_queue::kMaxPopups) ? 0 : 1;
}
