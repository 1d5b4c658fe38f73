// The fault road in short: 20 headless clients exchange messages on a stack under the guard while
// the kernel host is killed once, the login server once, a tenth of the connections are cut and
// the database is stopped for 10 s and started again. Nothing stored may be lost or shown twice,
// every client is back by the end, and the guard started the kernel host again for each kill. How
// fast the clients come back is a figure of fault_bench (relogin_s_max), not a bound here: on a
// machine shared with other test runs a restart can take any time. The accounting reads back every row the database
// logged, however long the answer.
//
// One process; the road's own threads are described in fault_road.h.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/fault_road.h"
#include "tests/e2e/stack_fixture.h"

namespace {

TEST(FaultRoad, KillsRestartsAndCutsLoseNothingStoredAndShowNothingTwice) {
  kvstack::Stack s;
  ASSERT_TRUE(s.up());
  kvfault::FaultPlan plan;
  plan.clients = 20;
  plan.seconds = 40;
  plan.kernel_kill_every_s = 20;  // one kill, at 20 s
  plan.club_size = 5;
  plan.send_every_ms = 500;
  plan.drain_s = 240;
  kvfault::FaultResult r = kvfault::run_fault_road(s.folder() + "/..", KORVU_SOURCE_DIR, plan);
  for (const std::string& p : r.problems) ADD_FAILURE() << p;
  ASSERT_TRUE(r.ran);
  std::printf("%s lost_in_outage=%llu unsent=%llu cuts=%d\n", r.line("fault_road").c_str(),
              (unsigned long long)r.lost_in_outage, (unsigned long long)r.unsent, r.cuts);
  EXPECT_GT(r.sent, 0u);
  EXPECT_GT(r.delivered, 0u);
  EXPECT_EQ(r.stored_lost, 0u);
  EXPECT_EQ(r.shown_twice, 0u);
  EXPECT_EQ(r.kernel_kills, 1);
  EXPECT_EQ(r.guard_restarts, r.kernel_kills);
  EXPECT_EQ(r.gate_kills, 1);
  EXPECT_EQ(r.db_restarts, 1);
  EXPECT_EQ(r.never_back, 0);
  // The accounting reads the database's answers whole: a long read-back loses no row.
  std::string wide;
  ASSERT_TRUE(kvfault::admin_sql(s.folder() + "/..", "select repeat('x', 3000000);", &wide));
  EXPECT_EQ(wide.size(), 3000001u);  // the row and its line end
}

}  // namespace
