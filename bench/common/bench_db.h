// The database a benchmark program runs against: the one named by KORVU_DB_HOST/PORT/USER/PASS,
// or, when none is named, a private MariaDB started through scripts/db in a temporary folder of
// its own, ended and removed again when the benchmark is done: by close_bench_database(), and by
// the benchmark's watcher (bench_reaper.h) when the benchmark ends without it, however it ends.
//
// Header-only; each benchmark program defines KORVU_SOURCE_DIR (the source tree, for
// scripts/db). Owner: the benchmark's main(); one thread.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/common/bench_reaper.h"

namespace kvbench {

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct BenchDatabase {
  std::string host, port, user, pass;
  long started_pid = 0;  // the private server's process, 0 when the named one is used
  std::string folder;    // the private server's folder
  pid_t start_group = 0;   // the process group of the private server's start, the server among them
  int folder_handle = -1;  // the watcher's handles (bench_reaper.h): the folder's removal
  int server_handle = -1;  // and the end of the start's process group
};

// Ends a private server (SIGTERM, SIGKILL after 10 s; the whole start when it failed half-way) and
// removes its folder.
inline void close_bench_database(BenchDatabase& db) {
  pid_t target = db.started_pid > 0 ? static_cast<pid_t>(db.started_pid) : -db.start_group;
  // The server is not this process's child: once ended it may stay a zombie a while.
  auto running = [target] {
    if (target < 0) return kill(target, 0) == 0;
    FILE* f = std::fopen(("/proc/" + std::to_string(target) + "/stat").c_str(), "r");
    if (!f) return false;
    char line[512] = {};
    bool zombie = false;
    if (std::fgets(line, sizeof line, f)) {
      const char* close = std::strrchr(line, ')');
      zombie = close && close[1] == ' ' && close[2] == 'Z';
    }
    std::fclose(f);
    return !zombie;
  };
  if (target != 0 && kill(target, SIGTERM) == 0) {
    int i = 0;
    for (; i < 100 && running(); ++i) usleep(100000);
    if (i == 100) {
      std::fprintf(stderr, "the private database server (%d) did not end within 10 s: killed\n",
                   static_cast<int>(target));
      kill(target, SIGKILL);
      for (i = 0; i < 50 && running(); ++i) usleep(100000);
    }
  }
  db.started_pid = 0;
  db.start_group = 0;
  at_end_forget(db.server_handle);
  db.server_handle = -1;
  if (!db.folder.empty()) {
    std::string cmd = "rm -rf " + shell_quote(db.folder);
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", db.folder.c_str());
    db.folder.clear();
  }
  at_end_forget(db.folder_handle);
  db.folder_handle = -1;
}

// Fills `db` from KORVU_DB_*; without them starts a private server in a folder made from
// `folder_template` (a mkdtemp template). false (reported under `program`) when none could be had.
// The start runs in a process group of its own that the server stays in, which the watcher ends
// (and then removes the folder) when the benchmark ends without close_bench_database(): also when
// it ends while the server starts.
inline bool open_bench_database(const char* program, const char* folder_template, BenchDatabase& db) {
  db.host = env("KORVU_DB_HOST");
  db.port = env("KORVU_DB_PORT");
  db.user = env("KORVU_DB_USER");
  db.pass = env("KORVU_DB_PASS");
  if (!db.host.empty() && !db.port.empty()) return true;
  std::string dir = folder_template;
  if (!mkdtemp(dir.data())) {
    kv::log_syscall_error("mkdtemp", errno, folder_template);
    return false;
  }
  db.folder = dir;
  db.folder_handle = at_end_run("rm -rf " + shell_quote(dir));
  if (db.folder_handle < 0) {
    std::fprintf(stderr, "%s: no watcher for the database's folder\n", program);
    close_bench_database(db);
    return false;
  }
  // The generated password comes back through the pipe, never on a command line.
  std::string script = std::string("source \"") + KORVU_SOURCE_DIR + "/scripts/db\" && korvu_db_start " +
                       shell_quote(dir) + " >/dev/null && echo $KORVU_DB_PORT $KORVU_DB_PID $KORVU_DB_PASS";
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    kv::log_syscall_error("pipe2", errno, "database start");
    close_bench_database(db);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  char arg0[] = "bash", arg1[] = "-c";
  char* argv[] = {arg0, arg1, script.data(), nullptr};
  pid_t starter = 0;
  int rc = posix_spawn(&starter, "/bin/bash", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  if (rc != 0) {
    kv::log_syscall_error("posix_spawn", rc, "/bin/bash (database start)");
    close(out[0]);
    close_bench_database(db);
    return false;
  }
  db.start_group = starter;
  db.server_handle = at_end_kill(starter, true);
  FILE* p = fdopen(out[0], "r");
  int db_port = 0;
  char pass[128] = {};
  bool read = p && std::fscanf(p, "%d %ld %127s", &db_port, &db.started_pid, pass) == 3;
  if (p)
    std::fclose(p);
  else
    close(out[0]);
  int status = 0;
  while (waitpid(starter, &status, 0) < 0 && errno == EINTR) {
  }
  if (!read || db.server_handle < 0) {
    std::fprintf(stderr, "%s: no database could be started%s\n", program,
                 db.server_handle < 0 ? " (no watcher for it)" : "");
    db.started_pid = 0;
    close_bench_database(db);
    return false;
  }
  db.host = "127.0.0.1";
  db.port = std::to_string(db_port);
  db.user = "korvu";
  db.pass = pass;
  return true;
}

}  // namespace kvbench
