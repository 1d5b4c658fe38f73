// fault_bench: the system under faults. scripts/stack starts an installation in a temporary
// folder (private MariaDB, the guard and its hosts); N headless clients (the client's session,
// store and message transceiver) sign in and exchange numbered one-to-one and club messages at a
// steady rate while the kernel host is killed with SIGKILL on a schedule (the guard starts it
// again), the login server is killed, the database is stopped and started again and client
// connections are cut; a client whose session ends signs in again. Afterwards every stored
// message must be in each of its recipients' local stores exactly once (tests/e2e/fault_road.h).
//
//   fault_bench [--clients N (200)] [--seconds S (180)] [--kill-every K (30)] [--db-restarts R (1)]
//               [--db-down-s D (10)] [--kill-in-outage 0|1 (0)] [--away-in-outage N (0)]
//               [--send-every-ms M (2000)] [--port-base B (a free base of testkit/stack_port_base.h)]
// --kill-in-outage 1 also kills the kernel host halfway through each database outage;
// --away-in-outage N signs N clients out for each outage (their copies are held meanwhile).
// Last line: fault_bench clients=C sent=S stored=T delivered=D stored_lost=L shown_twice=W
//            in_flight_lost=F kernel_kills=K guard_restarts=G db_restarts=R relogin_s_max=M
//            live_in_outage=O (messages shown live while the database was away)
//            never_back=N (clients not online again at the end)
//
// One process; the road's threads are described in fault_road.h.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/common/bench_reaper.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "testkit/stack_port_base.h"
#include "tests/e2e/fault_road.h"

int main(int argc, char** argv) {
  kvfault::FaultPlan plan;
  int port_base = 0;  // 0: a free base, held while the installation lives
  bool keep = false;  // --keep 1: the stopped installation stays for its logs
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--clients") plan.clients = v;
    else if (a == "--seconds") plan.seconds = v;
    else if (a == "--kill-every") plan.kernel_kill_every_s = v;
    else if (a == "--db-restarts") plan.db_restarts = v;
    else if (a == "--db-down-s")
      plan.db_down_s = v;
    else if (a == "--kill-in-outage")
      plan.kill_in_outage = v != 0;
    else if (a == "--away-in-outage")
      plan.away_in_outage = v;
    else if (a == "--send-every-ms") plan.send_every_ms = v;
    else if (a == "--port-base") port_base = v;
    else if (a == "--keep") keep = v != 0;
    else {
      std::fprintf(stderr, "fault_bench: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (plan.clients < 2 || plan.seconds < 1 || plan.send_every_ms < 10 || (port_base != 0 && port_base < 1024) ||
      plan.db_down_s < 1) {
    std::fprintf(stderr,
                 "usage: fault_bench [--clients N>=2] [--seconds S] [--kill-every K] [--db-restarts R] "
                 "[--db-down-s D] [--kill-in-outage 0|1] [--away-in-outage N] [--send-every-ms M] "
                 "[--port-base B]\n");
    return 2;
  }
  const kvtest::StackPortBase free_base;
  if (port_base == 0) port_base = free_base.base();
  if (port_base == 0) {
    std::fprintf(stderr, "fault_bench: every stack port base is taken\n");
    return 1;
  }
  std::string bin = kv::dir_name(kv::dir_name(kv::module_path())) + "/bin";
  std::string script = std::string(KORVU_SOURCE_DIR) + "/scripts/stack";
  char tmpl[] = "/tmp/kvfaultbench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string root = tmpl;
  // However the run ends, the installation stops and (unless kept) its folder goes.
  const int at_end = kvbench::at_end_run(kvbench::shell_quote(script) + " down --root " + kvbench::shell_quote(root) +
                                         " >/dev/null 2>&1" + (keep ? "" : "; rm -rf " + kvbench::shell_quote(root)));
  auto finish = [&](int rc) {
    int code = 0;
    kv::run_program({script, "down", "--root", root}, nullptr, root + "/down.log", 120000, code);
    if (!keep) kv::run_program({"rm", "-rf", root}, nullptr, "", 60000, code);
    kvbench::at_end_forget(at_end);
    return rc;
  };
  std::printf("starting the system in %s\n", root.c_str());
  std::fflush(stdout);
  int code = -1;
  if (!kv::run_program({script, "up", "--bin", bin, "--root", root, "--port-base", std::to_string(port_base)}, nullptr,
                       root + "/up.log", 240000, code) ||
      code != 0) {
    std::string log;
    kv::read_file(root + "/up.log", log, 1 << 16);
    std::fprintf(stderr, "scripts/stack up failed:\n%s\n", log.c_str());
    return finish(1);
  }
  kvfault::FaultResult r = kvfault::run_fault_road(root, KORVU_SOURCE_DIR, plan);
  for (const std::string& p : r.problems) std::printf("problem: %s\n", p.c_str());
  std::printf("unsent=%llu lost_in_outage=%llu live_only=%llu stored_rows=%llu gate_kills=%d cuts=%d never_back=%d\n",
              (unsigned long long)r.unsent, (unsigned long long)r.lost_in_outage, (unsigned long long)r.live_only,
              (unsigned long long)r.stored_rows, r.gate_kills, r.cuts, r.never_back);
  if (r.ran) std::printf("%s never_back=%d\n", r.line("fault_bench").c_str(), r.never_back);
  std::fflush(stdout);
  return finish(r.ran ? 0 : 1);
}
