// Events, wait_for_any, critical sections and the shared timer thread. Every wait is bounded.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/mmtimer.h"
#include "platform/sync.h"
#include "testkit/eventually.h"

namespace kv {
namespace {

constexpr uint32_t kBound = 10000;  // ms: a wait that should end at once never takes this long

struct EventRow {
  const char* name;
  bool manual;
  bool initially;
  bool set_before;
  bool first, second;  // results of two wait(0) in a row
};

const EventRow kEventRows[] = {
    {"auto, not set", false, false, false, false, false},
    {"auto, set: one wait consumes it", false, false, true, true, false},
    {"auto, initially set", false, true, false, true, false},
    {"manual, set: stays set", true, false, true, true, true},
    {"manual, initially set", true, true, false, true, true},
    {"manual, not set", true, false, false, false, false},
};

TEST(PlatformSync, EventTable) {
  for (const EventRow& r : kEventRows) {
    SCOPED_TRACE(r.name);
    Event e(r.manual, r.initially);
    if (r.set_before) e.set();
    EXPECT_EQ(e.wait(0), r.first);
    EXPECT_EQ(e.wait(0), r.second);
    e.reset();
    EXPECT_FALSE(e.is_set());
    EXPECT_FALSE(e.wait(0));
  }
}

struct AnyRow {
  const char* name;
  bool set0, set1, set2;
  bool manual1;
  int expected;
  bool left0, left1, left2;  // signalled afterwards
};

const AnyRow kAnyRows[] = {
    {"none", false, false, false, false, -1, false, false, false},
    {"second only", false, true, false, false, 1, false, false, false},
    {"all: lowest wins, only it is consumed", true, true, true, false, 0, false, true, true},
    {"last only", false, false, true, false, 2, false, false, false},
    {"manual event stays set", false, true, true, true, 1, false, true, true},
};

TEST(PlatformSync, WaitForAnyTable) {
  for (const AnyRow& r : kAnyRows) {
    SCOPED_TRACE(r.name);
    Event e0, e1(r.manual1), e2;
    if (r.set0) e0.set();
    if (r.set1) e1.set();
    if (r.set2) e2.set();
    Event* list[3] = {&e0, &e1, &e2};
    EXPECT_EQ(wait_for_any(list, 3, 0), r.expected);
    EXPECT_EQ(e0.is_set(), r.left0);
    EXPECT_EQ(e1.is_set(), r.left1);
    EXPECT_EQ(e2.is_set(), r.left2);
  }
}

TEST(PlatformSync, WaitForAnyWokenFromAnotherThread) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    Event run, stop;
    Event* list[2] = {&run, &stop};
    std::thread t([&] {
      sleep_ms(20);
      (which == 0 ? run : stop).set();
    });
    EXPECT_EQ(wait_for_any(list, 2, kBound), which);
    t.join();
    EXPECT_FALSE(run.is_set());
    EXPECT_FALSE(stop.is_set());
  }
}

TEST(PlatformSync, AutoResetReleasesOneWaiterPerSignal) {
  Event e;
  std::atomic<int> released{0};
  std::thread a([&] { if (e.wait(kBound)) ++released; });
  std::thread b([&] { if (e.wait(kBound)) ++released; });
  e.set();
  // One signal, one waiter: wait until it got through, then release the other.
  for (int i = 0; i < 1000 && released.load() == 0; ++i) sleep_ms(5);
  EXPECT_EQ(released.load(), 1);
  e.set();
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 2);
}

TEST(PlatformSync, EventDestroyedRightAfterTheWaiterReturns) {
  // The setter must be done with the event when the waiter is released.
  for (int i = 0; i < 200; ++i) {
    auto* e = new Event();
    std::thread t([e] { e->set(); });
    ASSERT_TRUE(e->wait(kBound));
    delete e;
    t.join();
  }
}

TEST(PlatformSync, CriticalSectionIsRecursiveAndExclusive) {
  CriticalSection cs;
  cs.enter();
  cs.enter();
  std::atomic<bool> other_got{true};
  std::thread t([&] { other_got = cs.try_enter(); if (other_got) cs.leave(); });
  t.join();
  EXPECT_FALSE(other_got.load());
  cs.leave();
  cs.leave();
  long counter = 0;
  std::thread t1([&] { for (int i = 0; i < 10000; ++i) { cs.enter(); ++counter; cs.leave(); } });
  std::thread t2([&] { for (int i = 0; i < 10000; ++i) { cs.enter(); ++counter; cs.leave(); } });
  t1.join();
  t2.join();
  EXPECT_EQ(counter, 20000);
}

// --- the shared timer thread ---

struct Probe {
  std::atomic<int> calls{0};
  std::atomic<int> done{0};  // raised as the very last step of a call
  Event fired{true};
  Event entered;
  Event release{true};  // manual: once released, every later call goes through
  bool block = false;
  uint32_t kill_self_at = 0;  // kill the own timer at this call
  std::atomic<bool> kill_result{false};
};

void probe_proc(uint32_t id, uintptr_t user) {
  Probe* p = reinterpret_cast<Probe*>(user);
  int n = ++p->calls;
  if (p->kill_self_at && static_cast<uint32_t>(n) == p->kill_self_at) p->kill_result = time_kill_event(id);
  p->fired.set();
  if (p->block) {
    p->entered.set();
    p->release.wait(kBound);
  }
  ++p->done;
}

void wait_done(Probe& p, int n) {
  for (int i = 0; i < 2000 && p.done.load() < n; ++i) sleep_ms(5);
}

TEST(PlatformTimer, OneShotFiresOnce) {
  Probe p;
  uint32_t id = time_set_event(5, 1, &probe_proc, reinterpret_cast<uintptr_t>(&p), kTimeOneShot);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(p.fired.wait(kBound));
  wait_done(p, 1);
  sleep_ms(50);
  EXPECT_EQ(p.calls.load(), 1);
  EXPECT_FALSE(time_kill_event(id));  // a one-shot that fired is gone
}

TEST(PlatformTimer, PeriodicUntilKilled) {
  Probe p;
  uint32_t id = time_set_event(2, 1, &probe_proc, reinterpret_cast<uintptr_t>(&p), kTimePeriodic);
  ASSERT_NE(id, 0u);
  for (int i = 0; i < 2000 && p.calls.load() < 3; ++i) sleep_ms(5);
  EXPECT_GE(p.calls.load(), 3);
  EXPECT_TRUE(time_kill_event(id));
  int after = p.calls.load();
  sleep_ms(30);
  EXPECT_EQ(p.calls.load(), after);  // kill returned: no call runs or starts afterwards
  EXPECT_FALSE(time_kill_event(id));
  EXPECT_FALSE(time_kill_event(0));
  EXPECT_EQ(time_set_event(5, 1, nullptr, 0, kTimePeriodic), 0u);
}

TEST(PlatformTimer, CallbackKillsItsOwnTimer) {
  Probe p;
  p.kill_self_at = 2;
  uint32_t id = time_set_event(2, 1, &probe_proc, reinterpret_cast<uintptr_t>(&p), kTimePeriodic);
  ASSERT_NE(id, 0u);
  wait_done(p, 2);
  sleep_ms(30);
  EXPECT_EQ(p.calls.load(), 2);
  EXPECT_TRUE(p.kill_result.load());
  EXPECT_FALSE(time_kill_event(id));
}

// The state letter of one thread of this process ('S' while it sleeps in a wait), 0 when unknown.
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() ? stat[p + 2] : 0;
}

TEST(PlatformTimer, KillWaitsForTheRunningCallback) {
  Probe p;
  p.block = true;
  uint32_t id = time_set_event(1, 1, &probe_proc, reinterpret_cast<uintptr_t>(&p), kTimePeriodic);
  ASSERT_TRUE(p.entered.wait(kBound));
  std::atomic<pid_t> killer_tid{0};
  std::atomic<bool> killed{false};
  std::atomic<int> running_at_return{-1};  // calls entered but not finished when the kill returned
  std::atomic<int> calls_at_return{0};
  std::thread killer([&] {
    killer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    time_kill_event(id);
    running_at_return = p.calls.load() - p.done.load();
    calls_at_return = p.calls.load();
    killed = true;
  });
  // The callback holds the kill: the killer ends up asleep inside it while the callback runs.
  ASSERT_TRUE(kvtest::eventually([&] { return killer_tid.load() != 0 && thread_state(killer_tid.load()) == 'S'; },
                                 kBound, 1));
  EXPECT_FALSE(killed.load());
  p.release.set();
  killer.join();
  EXPECT_TRUE(killed.load());
  EXPECT_EQ(running_at_return.load(), 0);  // the kill returned only after the callback had ended
  EXPECT_GE(calls_at_return.load(), 1);
  EXPECT_TRUE(kvtest::eventually([&] { return p.done.load() == p.calls.load(); }, kBound, 1));
  EXPECT_EQ(p.calls.load(), calls_at_return.load());  // and nothing was called after it
}

TEST(PlatformTimer, ManyTimersShareTheThread) {
  Probe probes[8];
  uint32_t ids[8];
  for (int i = 0; i < 8; ++i) {
    ids[i] = time_set_event(1 + i, 1, &probe_proc, reinterpret_cast<uintptr_t>(&probes[i]), kTimePeriodic);
    ASSERT_NE(ids[i], 0u);
  }
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 2000 && probes[i].calls.load() < 2; ++k) sleep_ms(5);
    EXPECT_GE(probes[i].calls.load(), 2) << i;
  }
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(time_kill_event(ids[i]));
}

}  // namespace
}  // namespace kv
