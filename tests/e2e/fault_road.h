// The fault road: headless clients (the client's own session, protocol object, local store and
// message transceiver, no windows) sign in to a running installation of scripts/stack and exchange
// numbered one-to-one and club messages at a steady rate while faults are injected on a schedule:
// the kernel host killed with SIGKILL (the guard starts it again), the login server killed, the
// database stopped and started again, client connections cut. A client whose session ends signs in
// again on its own, as the main window does after a lost connection.
//
// While the database is away the kernel tells online recipients at once, live and without a row;
// the road counts those it shows then (live_in_outage). They have no row, so the accounting below
// does not see them, and a recipient that had one live never gets a row for it as well.
//
// Accounting: the installation's database logs, through triggers the road adds, every stored
// message and every recipient row the kernel writes (a message counts as stored once its row is
// in). After the run, with every client signed in once more and its stored messages fetched, each
// logged recipient row must be in that recipient's local store exactly once, and shown to its
// window exactly once. Messages a sender handed to its session that never got a row and that no
// recipient was shown (the kernel died with them in flight) are counted as in_flight_lost, not
// hidden; those without a row that were shown live are live_only (a club message shown live to
// some members counts there).
//
// run_fault_road is called on one thread and blocks for the whole run; inside it runs one driver
// thread (every window message of every client: sign-in steps, re-sign-in, sends), the fault
// schedule on the calling thread, and the clients' own connection and worker threads.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kvfault {

struct FaultPlan {
  int clients = 200;
  int seconds = 180;            // sending time; the faults fall inside it
  int kernel_kill_every_s = 30; // 0: no kernel kills
  int db_restarts = 1;
  int db_down_s = 10;
  bool kill_in_outage = false;  // the kernel host also killed halfway through each database outage
  int away_in_outage = 0;       // clients signed out for each outage (they sign in once it is over)
  int gate_kills = 1;           // login server killed with SIGKILL
  int cuts = 1;                 // rounds of cut client connections (a tenth of the clients each)
  int send_every_ms = 2000;     // each client sends one message this often
  int club_every = 5;           // every Nth message of a client goes to its club
  int club_size = 10;           // clients per club
  int relogin_first_ms = 1000;  // a lost session signs in again after this, then every 2 s
  int drain_s = 120;            // bound of the final delivery wait
};

struct FaultResult {
  bool ran = false;  // the road got through its set-up (else `problems` says why)
  int clients = 0;
  uint64_t sent = 0;           // messages a sender's session took
  uint64_t unsent = 0;         // sends refused because the session was down at that moment
  uint64_t stored = 0;         // stored messages (rows logged)
  uint64_t stored_rows = 0;    // recipient rows logged
  uint64_t delivered = 0;      // recipient rows found in their recipient's local store
  uint64_t stored_lost = 0;    // recipient rows never found in their recipient's store
  uint64_t shown_twice = 0;    // recipient rows stored or shown more than once
  uint64_t in_flight_lost = 0;  // sent messages that never got a row and were shown to nobody
  uint64_t live_only = 0;       // sent messages without a row that were shown live
  uint64_t lost_in_outage = 0; // of those, sent while the database was away
  int kernel_kills = 0;
  int guard_restarts = 0;      // new kernel host processes the guard started after a kill
  int gate_kills = 0;
  int db_restarts = 0;
  uint64_t live_in_outage = 0;  // messages shown live to a recipient while the database was away
  int cuts = 0;                // connections cut
  double relogin_s_max = 0;    // longest time from a session's end to the client's being online
                               // again, less the time the database was away meanwhile
  int never_back = 0;          // clients not online again at the end
  std::vector<std::string> problems;

  // "fault_bench clients=C sent=S stored=T delivered=D stored_lost=0 shown_twice=0 ... live_in_outage=N"
  std::string line(const char* name) const;
};

// root: the folder given to "scripts/stack up --root" (the installation runs). source_dir: the
// checkout (for scripts/stack). Accounts load<first>.. are added for the clients.
FaultResult run_fault_road(const std::string& root, const std::string& source_dir, const FaultPlan& plan);

// SQL as the database's administrator over the installation's private socket (root: as for
// run_fault_road); the tab-separated rows of "-N -B", whole however long, into *out when given.
bool admin_sql(const std::string& root, const std::string& sql, std::string* out = nullptr);

// Process ids whose program file is `exe` (read from /proc).
std::vector<int> processes_running(const std::string& exe);

}  // namespace kvfault
