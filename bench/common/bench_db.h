// The database a benchmark program runs against: the one named by KORVU_DB_HOST/PORT/USER/PASS,
// or, when none is named, a private MariaDB started through scripts/db in a temporary folder of
// its own, ended and removed again when the benchmark is done.
//
// Header-only; each benchmark program defines KORVU_SOURCE_DIR (the source tree, for
// scripts/db). Owner: the benchmark's main(); one thread.
#pragma once
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kvbench {

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct BenchDatabase {
  std::string host, port, user, pass;
  long started_pid = 0;  // the private server's process, 0 when the named one is used
  std::string folder;    // the private server's folder
};

// Fills `db` from KORVU_DB_*; without them starts a private server in a folder made from
// `folder_template` (a mkdtemp template). false (reported under `program`) when none could be had.
inline bool open_bench_database(const char* program, const char* folder_template, BenchDatabase& db) {
  db.host = env("KORVU_DB_HOST");
  db.port = env("KORVU_DB_PORT");
  db.user = env("KORVU_DB_USER");
  db.pass = env("KORVU_DB_PASS");
  if (!db.host.empty() && !db.port.empty()) return true;
  std::string dir = folder_template;
  if (!mkdtemp(dir.data())) return false;
  db.folder = dir;
  // The generated password comes back through the pipe, never on a command line.
  std::string cmd = std::string("bash -c 'source \"") + KORVU_SOURCE_DIR + "/scripts/db\" && korvu_db_start \"" +
                    dir + "\" >/dev/null && echo $KORVU_DB_PORT $KORVU_DB_PID $KORVU_DB_PASS'";
  FILE* p = popen(cmd.c_str(), "r");
  int db_port = 0;
  char pass[128] = {};
  if (!p || std::fscanf(p, "%d %ld %127s", &db_port, &db.started_pid, pass) != 3) {
    if (p) pclose(p);
    std::fprintf(stderr, "%s: no database could be started\n", program);
    return false;
  }
  pclose(p);
  db.host = "127.0.0.1";
  db.port = std::to_string(db_port);
  db.user = "korvu";
  db.pass = pass;
  return true;
}

// Ends a private server (waiting up to 10 s for it) and removes its folder.
inline void close_bench_database(BenchDatabase& db) {
  if (db.started_pid > 0) {
    kill(static_cast<pid_t>(db.started_pid), SIGTERM);
    for (int i = 0; i < 100 && kill(static_cast<pid_t>(db.started_pid), 0) == 0; ++i) usleep(100000);
    db.started_pid = 0;
  }
  if (!db.folder.empty()) {
    std::string cmd = "rm -rf '" + db.folder + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", db.folder.c_str());
    db.folder.clear();
  }
}

}  // namespace kvbench
