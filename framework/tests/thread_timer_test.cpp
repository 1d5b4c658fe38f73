// The thread and timer bases. Every wait is bounded; none of these checks measures speed.
#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "framework/thread.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "testkit/eventually.h"

namespace kv {
namespace {

constexpr uint32_t kBound = 10000;
using kvtest::eventually;

class CountingThread : public Tfun_thread {
 public:
  explicit CountingThread(bool one_shot = false) : Tfun_thread(one_shot) {}
  ~CountingThread() override {
    request_stop();
    join();
  }
  void run() override {
    ++runs;
    ran.set();
    if (hold) release.wait(kBound);
  }
  std::atomic<int> runs{0};
  Event ran;
  Event release{true};
  std::atomic<bool> hold{false};
};

TEST(FrameworkThread, NeverStartedThreadIsDestroyedWithoutWaiting) {
  for (bool one_shot : {false, true}) {
    auto t = std::make_unique<CountingThread>(one_shot);
    EXPECT_FALSE(t->is_running());
    EXPECT_FALSE(t->started());
    EXPECT_EQ(t->one_shot(), one_shot);
    t.reset();  // nothing to join: returns at once
  }
  CountingThread t;
  EXPECT_TRUE(t.join());  // join with nothing to wait for
  t.request_stop();       // no events yet: only the flag
  EXPECT_TRUE(t.stop_requested());
  EXPECT_EQ(t.runs.load(), 0);
}

TEST(FrameworkThread, StartRunsOnceAndKeepsWaiting) {
  CountingThread t;
  t.start();
  EXPECT_TRUE(t.is_running());  // running from the moment start() returns
  ASSERT_TRUE(t.ran.wait(kBound));
  EXPECT_EQ(t.runs.load(), 1);
  EXPECT_TRUE(t.is_running());
  t.start();  // one more signal, one more run, same thread
  ASSERT_TRUE(t.ran.wait(kBound));
  EXPECT_EQ(t.runs.load(), 2);
}

TEST(FrameworkThread, QuickDoubleStartRunsOnceOrTwice) {
  for (int round = 0; round < 20; ++round) {
    CountingThread t;
    t.start();
    t.start();
    ASSERT_TRUE(t.ran.wait(kBound));
    sleep_ms(5);
    t.request_stop();
    t.join();
    // Two signals in quick succession may collapse into one run (auto-reset event).
    EXPECT_GE(t.runs.load(), 1);
    EXPECT_LE(t.runs.load(), 2);
  }
}

TEST(FrameworkThread, SignalsDuringARunGiveOneMoreRun) {
  CountingThread t;
  t.hold = true;
  t.start();
  ASSERT_TRUE(t.ran.wait(kBound));
  t.start();
  t.start();
  t.start();  // collapse into one pending signal
  t.hold = false;
  t.release.set();
  ASSERT_TRUE(eventually([&] { return t.runs.load() == 2; }));
  sleep_ms(20);
  EXPECT_EQ(t.runs.load(), 2);
}

TEST(FrameworkThread, OneShotEndsItsThreadAndCanStartAgain) {
  CountingThread t(true);
  t.start();
  ASSERT_TRUE(t.ran.wait(kBound));
  ASSERT_TRUE(eventually([&] { return !t.is_running() && !t.started(); }));
  EXPECT_EQ(t.runs.load(), 1);
  EXPECT_FALSE(t.stop_requested());  // cleared when the thread ends
  t.start();  // a new thread for the next run
  ASSERT_TRUE(t.ran.wait(kBound));
  ASSERT_TRUE(eventually([&] { return !t.is_running(); }));
  EXPECT_EQ(t.runs.load(), 2);
}

TEST(FrameworkThread, RestartAfterStop) {
  CountingThread t;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    t.start();
    ASSERT_TRUE(t.ran.wait(kBound));
    EXPECT_EQ(t.runs.load(), round);
    t.request_stop();
    EXPECT_TRUE(t.join());
    EXPECT_FALSE(t.is_running());
    EXPECT_FALSE(t.started());
  }
}

TEST(FrameworkThread, StopRequestedFromAnotherThreadDuringARun) {
  CountingThread t;
  t.hold = true;
  t.start();
  ASSERT_TRUE(t.ran.wait(kBound));
  std::thread stopper([&] { t.request_stop(); });
  stopper.join();
  t.release.set();
  EXPECT_TRUE(t.join());
  EXPECT_FALSE(t.is_running());
  EXPECT_EQ(t.runs.load(), 1);
}

TEST(FrameworkThread, DestroyedWhileRunning) {
  auto t = std::make_unique<CountingThread>();
  t->hold = true;
  t->start();
  ASSERT_TRUE(t->ran.wait(kBound));
  std::thread releaser([&] {
    sleep_ms(20);
    t->release.set();
  });
  releaser.join();
  t.reset();  // waits for the run, then for the thread
  SUCCEED();
}

TEST(FrameworkThread, JoinWithoutStopRequestEndsTheThread) {
  CountingThread t;
  t.start();
  ASSERT_TRUE(t.ran.wait(kBound));
  EXPECT_TRUE(t.join());
  EXPECT_FALSE(t.is_running());
}

TEST(FrameworkThread, PausedThreadRunsAfterStart) {
  CountingThread t;
  t.start();
  ASSERT_TRUE(t.ran.wait(kBound));
  t.pause();
  t.start();  // start clears the pause
  ASSERT_TRUE(t.ran.wait(kBound));
  EXPECT_EQ(t.runs.load(), 2);
}

// --- timers ---

class CountingTimer : public Tgui_timer {
 public:
  ~CountingTimer() override { disarm(); }
  void tick() override {
    int n = ++ticks;
    if (disarm_at && n == disarm_at) disarm();
    if (rearm) disarm();  // the slow-work discipline: disarm first, re-arm at the end
    if (block) {
      entered.set();
      release.wait(kBound);
    }
    if (rearm) arm(period());
    ++done;
  }
  std::atomic<int> ticks{0};
  std::atomic<int> done{0};
  int disarm_at = 0;
  bool rearm = false;
  bool block = false;
  Event entered;
  Event release{true};
};

TEST(FrameworkTimer, ArmTickDisarm) {
  CountingTimer t;
  EXPECT_FALSE(t.enabled());
  EXPECT_EQ(t.timer_id(), 0u);
  t.arm(2);
  EXPECT_TRUE(t.enabled());
  EXPECT_NE(t.timer_id(), 0u);
  EXPECT_EQ(t.period(), 2u);
  ASSERT_TRUE(eventually([&] { return t.done.load() >= 3; }));
  t.disarm();
  EXPECT_FALSE(t.enabled());
  EXPECT_EQ(t.timer_id(), 0u);
  int after = t.ticks.load();
  sleep_ms(20);
  EXPECT_EQ(t.ticks.load(), after);
  t.disarm();  // a second disarm does nothing
}

TEST(FrameworkTimer, RearmReplacesTheTimer) {
  CountingTimer t;
  t.arm(1000000);
  uint32_t first = t.timer_id();
  t.arm(2);
  EXPECT_NE(t.timer_id(), first);
  ASSERT_TRUE(eventually([&] { return t.done.load() >= 2; }));
}

TEST(FrameworkTimer, TickThatDisarmsItself) {
  CountingTimer t;
  t.disarm_at = 3;
  t.arm(2);
  ASSERT_TRUE(eventually([&] { return t.done.load() >= 3; }));
  sleep_ms(30);
  EXPECT_EQ(t.ticks.load(), 3);
  EXPECT_FALSE(t.enabled());
  EXPECT_EQ(t.timer_id(), 0u);
}

TEST(FrameworkTimer, TickThatRearmsItself) {
  CountingTimer t;
  t.rearm = true;
  t.arm(2);
  ASSERT_TRUE(eventually([&] { return t.done.load() >= 5; }));
  // Between a tick's disarm and its re-arm the timer is off for a moment; it comes back on.
  EXPECT_TRUE(eventually([&] { return t.enabled(); }));
  t.disarm();
  int after = t.done.load();
  sleep_ms(20);
  EXPECT_EQ(t.done.load(), after);
}

TEST(FrameworkTimer, DestroyedWhileItsTickRuns) {
  auto t = std::make_unique<CountingTimer>();
  t->block = true;
  t->arm(1);
  ASSERT_TRUE(t->entered.wait(kBound));
  std::atomic<bool> destroyed{false};
  CountingTimer* raw = t.get();
  std::thread destroyer([&] {
    t.reset();  // disarms: waits for the running tick before the memory goes
    destroyed = true;
  });
  sleep_ms(30);
  EXPECT_FALSE(destroyed.load());
  raw->release.set();
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
}

TEST(FrameworkTimer, DisarmedWhileATickRearms) {
  // The slow-work discipline re-arms at the end of the tick; a disarm from another thread during
  // that tick must win, or the new timer would tick on a destroyed object.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto t = std::make_unique<CountingTimer>();
    t->rearm = true;
    t->block = true;
    t->arm(1);
    ASSERT_TRUE(t->entered.wait(kBound));
    std::thread releaser([&] {
      sleep_ms(20);
      t->release.set();
    });
    t->disarm();
    releaser.join();
    EXPECT_FALSE(t->enabled());
    EXPECT_EQ(t->timer_id(), 0u);
    int after = t->done.load();
    sleep_ms(20);
    EXPECT_EQ(t->done.load(), after);
    t.reset();
  }
}

TEST(FrameworkTimer, DestroyedWhileArmed) {
  for (int i = 0; i < 50; ++i) {
    auto t = std::make_unique<CountingTimer>();
    t->arm(1);
    if (i % 2) eventually([&] { return t->done.load() >= 1; });
    t.reset();
  }
  SUCCEED();
}

// A class that is both: a thread signalled by its timer (the file cleaner's shape).
class Cleaner : public Tfun_thread, public Tgui_timer {
 public:
  ~Cleaner() override {
    disarm();
    request_stop();
    join();
  }
  void run() override { ++runs; }
  void tick() override { start(); }
  std::atomic<int> runs{0};
};

TEST(FrameworkTimer, TimerSignalsAThread) {
  Cleaner c;
  c.start();
  c.arm(2);
  ASSERT_TRUE(eventually([&] { return c.runs.load() >= 4; }));
}

}  // namespace
}  // namespace kv
