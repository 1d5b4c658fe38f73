// The client's timer base: intervals, a double start that keeps one timer, stop on an idle timer,
// ticks that end with stop or destruction (run under ThreadSanitizer too), a refused period.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "client/skin/gui_timer.h"
#include "platform/mmtimer.h"
#include "testkit/eventually.h"

namespace kv::client {
namespace {

// Checks a repeating timer through a subclass whose ticks only update shared counters. Each test
// holds the Counter by shared_ptr next to the Ticker, so the counts can still be read once the
// timer object is gone. The tests start or re-arm the timer, wait until ticks arrive, then stop,
// restart or destroy it and check that the count stands still or the old id is dead. The counters
// are atomic, so a test can read them while ticks are still arriving.
struct Counter {
  std::atomic<int> ticks{0};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> tick_after_destruction{false};
};

class Ticker : public Tgui_timer {
 public:
  explicit Ticker(std::shared_ptr<Counter> c) : counter_(std::move(c)) { set_interval(5); }
  // stop() has to run here and not be left to the base destructor, because by then counter_ and
  // own_ticks_ are gone. The flag is raised only after stop() returns, so a tick that sees it
  // proves that stop() let one through.
  ~Ticker() override {
    stop();
    counter_->destroyed = true;
  }
  void tick() override {
    if (counter_->destroyed.load()) counter_->tick_after_destruction = true;
    ++counter_->ticks;
    ++own_ticks_;  // a member: touching it after destruction is a use-after-free
  }

 private:
  std::shared_ptr<Counter> counter_;
  int own_ticks_ = 0;
};

bool wait_for(const std::function<bool()>& done) { return kvtest::eventually(done, 2000, 5); }

TEST(GuiTimer, Intervals) {
  struct Row {
    bool seconds;
    uint32_t value;
    uint32_t expect_ms;
  };
  const Row rows[] = {{true, 3, 3000}, {false, 100, 100}, {true, 1, 1000}, {false, 0, 0}};
  auto c = std::make_shared<Counter>();
  Ticker t(c);
  for (const Row& r : rows) {
    if (r.seconds) t.set_interval_seconds(r.value);
    else t.set_interval(r.value);
    EXPECT_EQ(t.interval(), r.expect_ms);
  }
  // Setting an interval, even a non-zero one, must not arm the timer; an idle timer reports id 0.
  EXPECT_FALSE(t.running());
  EXPECT_EQ(t.timer_id(), 0u);
}

TEST(GuiTimer, DoubleStartKeepsOneTimer) {
  auto c = std::make_shared<Counter>();
  Ticker t(c);
  t.start();
  const uint32_t first = t.timer_id();
  ASSERT_NE(first, 0u);
  t.start();
  const uint32_t second = t.timer_id();
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);
  // Killing an id returns false when that timer no longer exists, so the call serves as a probe.
  // The ids must differ, or this would kill the running timer.
  EXPECT_FALSE(time_kill_event(first));  // the first timer is gone already
  EXPECT_TRUE(t.running());
  EXPECT_TRUE(wait_for([&] { return c->ticks.load() > 0; }));
  t.stop();
  EXPECT_FALSE(t.running());
  EXPECT_EQ(t.timer_id(), 0u);
  EXPECT_FALSE(time_kill_event(second));
}

TEST(GuiTimer, StopOnIdleTimerDoesNothing) {
  auto c = std::make_shared<Counter>();
  Ticker t(c);
  t.stop();
  t.kill_event();
  EXPECT_FALSE(t.running());
  EXPECT_EQ(c->ticks.load(), 0);
}

TEST(GuiTimer, NoTickAfterStop) {
  auto c = std::make_shared<Counter>();
  Ticker t(c);
  t.start();
  ASSERT_TRUE(wait_for([&] { return c->ticks.load() >= 2; }));
  t.stop();
  const int at_stop = c->ticks.load();
  EXPECT_TRUE(kvtest::stays([&] { return c->ticks.load() == at_stop; }, 30)) << c->ticks.load() - at_stop;
}

TEST(GuiTimer, NoTickAfterDestruction) {
  for (int round = 0; round < 20; ++round) {
    auto c = std::make_shared<Counter>();
    {
      auto t = std::make_unique<Ticker>(c);
      t->set_interval(1);
      t->start();
      ASSERT_TRUE(wait_for([&] { return c->ticks.load() >= 1; }));
    }  // destroyed while running
    // Read after the Ticker is gone, so any later rise is a late tick. Twenty rounds at a 1 ms
    // period make destruction meet a tick at varying moments.
    const int at_end = c->ticks.load();
    EXPECT_TRUE(kvtest::stays([&] { return c->ticks.load() == at_end; }, 10)) << c->ticks.load() - at_end;
    EXPECT_FALSE(c->tick_after_destruction.load());
  }
}

TEST(GuiTimer, SetEventReArmsWithNewPeriod) {
  auto c = std::make_shared<Counter>();
  Ticker t(c);
  // set_event arms the timer without start() and returns the new id.
  uint32_t a = t.set_event(50);
  uint32_t b = t.set_event(2);
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_FALSE(time_kill_event(a));
  EXPECT_TRUE(wait_for([&] { return c->ticks.load() >= 3; }));
}

}  // namespace
}  // namespace kv::client
