// A stand-in benchmark for bench_reaper_test: registers a sleeper process it starts and the
// folder it is given with the watcher of bench/common/bench_reaper.h, prints the sleeper's pid and
// ends the way it is told.
//
// bench_reaper_probe HOW FOLDER SLEEPER
//   HOW: return, exit, thread_exit, abort, throw, crash, wait (until a signal ends it), forget
//        (forgets both and returns), fork (leaves a forked child behind that lives on, prints its
//        pid second, and returns)
//   SLEEPER: plain (sleep), group (a shell and two sleeps in a process group of their own, ended
//            as a group), stubborn (a sleep that ignores SIGTERM)
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/common/bench_reaper.h"

namespace {

pid_t start_sleeper(const std::string& kind) {
  std::string script = "exec sleep 600";
  if (kind == "group") script = "sleep 600 & sleep 600; wait";
  if (kind == "stubborn") script = "trap '' TERM; exec sleep 600";
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (kind == "group") {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  char sh[] = "/bin/sh", c[] = "-c";
  char* argv[] = {sh, c, script.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    kv::log_syscall_error("posix_spawn", rc, "/bin/sh");
    std::exit(100);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_reaper_probe HOW FOLDER SLEEPER\n");
    return 2;
  }
  const std::string how = argv[1], folder = argv[2], kind = argv[3];
  int folder_handle = kvbench::at_end_run("rm -rf " + kvbench::shell_quote(folder));
  pid_t sleeper = start_sleeper(kind);
  int sleeper_handle = kvbench::at_end_kill(sleeper, kind == "group");
  if (folder_handle < 0 || sleeper_handle < 0) return 101;
  std::printf("%d\n", static_cast<int>(sleeper));
  std::fflush(stdout);
  if (how == "exit") std::exit(3);
  if (how == "thread_exit") {
    std::thread t([] { std::exit(3); });
    t.join();
  }
  if (how == "abort") std::abort();
  if (how == "throw") throw std::runtime_error("the probe ends by an uncaught exception");
  if (how == "crash") raise(SIGSEGV);
  if (how == "wait")
    for (;;) pause();
  if (how == "forget") {
    kvbench::at_end_forget(sleeper_handle);
    kvbench::at_end_forget(folder_handle);
  }
  if (how == "fork") {
    pid_t child = fork();
    if (child == 0) {
      for (;;) pause();
    }
    std::printf("%d\n", static_cast<int>(child));
    std::fflush(stdout);
  }
  return 0;
}
