/*
 * Starts child programs with a uniform set-up and, when asked, collects their output and waits for
 * them within a time limit. run_program fills a tag_spawn_spec for spawn_program, drains the pipe
 * if there is one, then polls for the exit and kills a child that overruns. A caller using
 * spawn_program directly gets the pid and has to reap the child itself.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"
#include "platform/log.h"

extern char** environ;

namespace kv {

int spawn_program(const tag_spawn_spec& spec, pid_t& pid) {
  pid = -1;
  if (spec.argv.empty() || spec.argv[0].empty()) return EINVAL;
  std::vector<char*> argv;
  // The pointers borrow the strings in spec, which must stay unchanged until the spawn returns.
  for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child performs these actions in the order they are added, so the order below matters.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (spec.output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, spec.output_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, spec.output_fd, 2);
  } else {
    const char* target = spec.output_file.empty() ? "/dev/null" : spec.output_file.c_str();
    posix_spawn_file_actions_addopen(&fa, 1, target, O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  // Comes after the output file is opened: a relative output_file is resolved in the caller's
  // folder, a relative program path containing '/' in the new one.
  if (!spec.folder.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.folder.c_str());
  // Must follow the dup2 actions, since it closes output_fd itself in the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  // Ignored signals and the signal mask survive an exec, so both are reset for the child.
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = spec.argv[0].find('/') == std::string::npos
               ? posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ)
               : posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    log_syscall_error("posix_spawn", rc, spec.argv[0]);
    pid = -1;
  }
  return rc;
}

bool run_program(const std::vector<std::string>& args, std::string* output, const std::string& output_file,
                 unsigned timeout_ms, int& exit_code) {
  exit_code = -1;
  if (args.empty() || args[0].empty()) return false;
  int out_pipe[2] = {-1, -1};
  if (output && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    log_syscall_error("pipe2", errno);
    return false;
  }
  tag_spawn_spec spec;
  spec.argv = args;
  spec.output_fd = output ? out_pipe[1] : -1;
  spec.output_file = output_file;
  pid_t pid = -1;
  int rc = spawn_program(spec, pid);
  // While this end stays open here, the read below would not see end of file.
  if (output) ::close(out_pipe[1]);
  if (rc != 0) {
    if (output) ::close(out_pipe[0]);
    return false;
  }
  uint64_t begin = get_tick_count64();
  bool timed_out = false;
  // The pipe is drained before waiting, because a child blocked on a full pipe would not exit.
  if (output) {
    char buf[4096];
    for (;;) {
      uint64_t used = get_tick_count64() - begin;
      if (used >= timeout_ms) {
        timed_out = true;
        break;
      }
      pollfd pfd{out_pipe[0], POLLIN, 0};
      int pr = ::poll(&pfd, 1, static_cast<int>(timeout_ms - used));
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) {
        timed_out = pr == 0;
        break;
      }
      ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Past 1 MiB the output is still read but dropped, so the child can go on writing.
      if (output->size() < (1u << 20)) output->append(buf, static_cast<size_t>(n));
    }
    ::close(out_pipe[0]);
  }
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      log_syscall_error("waitpid", errno, args[0]);
      return false;
    }
    // Closing its output does not mean the child has ended, so the same limit covers this wait
    // too. After SIGKILL the blocking waitpid reaps it.
    if (timed_out || get_tick_count64() - begin >= timeout_ms) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    sleep_ms(5);
  }
  if (timed_out) {
    log_error("%s did not end in %u ms", args[0].c_str(), timeout_ms);
    return false;
  }
  // Exit status 3 gives 3; death by SIGKILL (9) gives 137.
  exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

}  // namespace kv
