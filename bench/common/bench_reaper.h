// What a benchmark started (a server, a database, a folder) is ended when the benchmark ends,
// however it ends: a normal return, exit() from any thread, std::abort, a crash, an uncaught
// exception, SIGINT/SIGTERM or SIGKILL of the benchmark.
//
// Nothing the benchmark process does at its end can be relied on for that, so the work is done
// by a watcher: a small bash process started at the first registration, in a session of its own
// (a signal to the benchmark's process group or a kill of the benchmark's process tree does not
// reach it) and not the benchmark's child (a benchmark that waits for all its children does not
// wait for it). Its standard input is one end of a socket pair whose other end only the
// benchmark holds (close-on-exec, and closed in children made by fork()); the benchmark sends it
// one line per registration. When that end closes, the benchmark is gone: the watcher does what
// is still registered, last registered first, and exits. Its output goes to the benchmark's
// standard error, never to its standard output (whose last line is the result line); whoever
// reads the benchmark's output to its end therefore also waits for the watcher's work.
//
// Header-only. Owner: the benchmark process (one watcher per process, started on first use).
// Any thread may call; a child made by fork() starts from nothing (its own watcher on first use).
#pragma once
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/log.h"

extern char** environ;

namespace kvbench {

namespace reaper_detail {

// The watcher. Lines: "k ID PID G" (end PID; its process group when G is 1), "r ID COMMAND" (run
// COMMAND through /bin/sh), "f ID" (forget ID). The outer bash closes every descriptor the
// benchmark left open to it but standard error (a listening socket or a pipe must not outlive the
// benchmark), puts the watcher in the background and ends, so the watcher is nobody's child but
// init's (or a subreaper's).
inline constexpr const char kWatcherScript[] = R"SH(
for fd in /proc/$$/fd/*; do
  fd=${fd##*/}
  [[ "$fd" =~ ^[0-9]+$ ]] && ((fd > 2)) && eval "exec $fd>&-"
done
exec 3<&0 </dev/null
{
  trap '' HUP INT PIPE
  exec 1>&2
  declare -a what=()
  while IFS= read -r line <&3; do
    op=${line%% *}; rest=${line#* }; id=${rest%% *}; arg=${rest#* }
    [[ "$id" =~ ^[0-9]+$ ]] || continue
    case "$op" in
      k|r) what[$id]="$op $arg" ;;
      f) unset "what[$id]" ;;
    esac
  done
  exec 3<&-
  # Whether PID (G 0) or a process of the group PID (G 1) lives; a zombie does not count.
  alive() {
    local f s state ppid pgrp
    if [[ "$2" != 1 ]]; then
      read -r s 2>/dev/null <"/proc/$1/stat" || return 1
      s=${s##*) }
      [[ "$s" != Z* ]]
      return
    fi
    for f in /proc/[0-9]*/stat; do
      read -r s 2>/dev/null <"$f" || continue
      read -r state ppid pgrp _ <<<"${s##*) }"
      [[ "$pgrp" == "$1" && "$state" != Z ]] && return 0
    done
    return 1
  }
  end() {
    local target=$1
    [[ "$2" == 1 ]] && target=-$1
    kill -TERM -- "$target" 2>/dev/null || return 0
    local now deadline=$((${EPOCHREALTIME//[!0-9]/} + 10000000))
    while alive "$1" "$2"; do
      now=${EPOCHREALTIME//[!0-9]/}
      ((now >= deadline)) && break
      sleep 0.1
    done
    alive "$1" "$2" || return 0
    kill -KILL -- "$target" 2>/dev/null
  }
  ids=("${!what[@]}")
  for ((i = ${#ids[@]} - 1; i >= 0; --i)); do
    entry=${what[${ids[i]}]}
    case "$entry" in
      k\ *) read -r _ pid group <<<"$entry"; end "$pid" "$group" ;;
      r\ *) /bin/sh -c "${entry#r }" ;;
    esac
  done
} &
)SH";

struct State {
  std::mutex lock;
  int fd = -1;          // the benchmark's end of the socket pair; -1 before the first use
  bool broken = false;  // the watcher could not be started: every registration fails
  int next_id = 0;
};

inline State& state() {
  static State s;
  return s;
}

// fork(): the parent keeps its watcher; the child (which could otherwise hold the watcher's
// socket open after the benchmark is gone) closes it and starts afresh.
inline void before_fork() { state().lock.lock(); }
inline void after_fork_parent() { state().lock.unlock(); }
inline void after_fork_child() {
  State& s = state();
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.broken = false;
  s.lock.unlock();
}

// Starts the watcher; with s.lock held.
inline bool start_watcher(State& s) {
  if (s.fd >= 0) return true;
  if (s.broken) return false;
  static std::once_flag atfork_once;
  std::call_once(atfork_once, [] { ::pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    kv::log_syscall_error("socketpair", errno, "bench watcher");
    s.broken = true;
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  char arg0[] = "kvbench-watcher";
  char arg1[] = "-c";
  std::string script = kWatcherScript;
  char* argv[] = {arg0, arg1, script.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, "/bin/bash", &actions, &attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(sv[1]);
  if (rc != 0) {
    kv::log_syscall_error("posix_spawn", rc, "/bin/bash (bench watcher)");
    ::close(sv[0]);
    s.broken = true;
    return false;
  }
  // The outer bash ends at once, leaving the watcher in the background.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      kv::log_syscall_error("waitpid", errno, "bench watcher");
      break;
    }
  }
  s.fd = sv[0];
  return true;
}

// Sends one line; with s.lock held.
inline bool send_line(State& s, const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::send(s.fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      kv::log_syscall_error("send", errno, "bench watcher");
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

inline int add(const std::string& body) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (!start_watcher(s)) return -1;
  int id = s.next_id++;
  std::string line = body.substr(0, 1) + " " + std::to_string(id) + body.substr(1) + "\n";
  return send_line(s, line) ? id : -1;
}

}  // namespace reaper_detail

// Ends `pid` (SIGTERM, then SIGKILL after 10 s; the process group `pid` when `group`) when the
// benchmark ends, however it ends. Returns the handle for at_end_forget(), or -1 (logged) when no
// watcher could be had.
[[nodiscard]] inline int at_end_kill(pid_t pid, bool group = false) {
  if (pid <= 0) return -1;
  return reaper_detail::add("k " + std::to_string(pid) + (group ? " 1" : " 0"));
}

// Runs `command` through /bin/sh when the benchmark ends, however it ends (e.g. "rm -rf DIR").
// One line: a command holding a line break is refused (-1).
[[nodiscard]] inline int at_end_run(const std::string& command) {
  if (command.find('\n') != std::string::npos || command.find('\r') != std::string::npos) return -1;
  return reaper_detail::add("r " + command);
}

// The benchmark ended it itself: nothing to do for this handle at the end (a pid may be reused).
inline void at_end_forget(int handle) {
  if (handle < 0) return;
  reaper_detail::State& s = reaper_detail::state();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.fd >= 0) reaper_detail::send_line(s, "f " + std::to_string(handle) + "\n");
}

// The text of `path` quoted for /bin/sh (for commands of at_end_run()).
inline std::string shell_quote(const std::string& path) {
  std::string q = "'";
  for (char c : path) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace kvbench
