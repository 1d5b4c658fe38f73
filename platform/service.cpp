/*
 * Installs, starts, stops and signals background services through one interface with two
 * back-ends, one built on plain files and forked processes, the other on unit files and systemctl.
 * In the file back-end the pid file ties the parts together: the supervisor forked by launch()
 * writes it and removes it, running_pid() believes it only while pid and start time match a live
 * process, and stop() waits for it to go. The status file carries the state from
 * service_report_status() in the program to query(). The systemd back-end stores no run state and
 * asks systemctl on each query.
 */
#include "platform/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/profile.h"

extern char** environ;

namespace kv {
namespace {

constexpr const char* kEnvName = "KORVU_SERVICE_NAME";
// Only launch() sets this variable; the unit text of the systemd back-end carries the name alone,
// so service_report_status() normally finds no path there and does nothing.
constexpr const char* kEnvStatus = "KORVU_SERVICE_STATUS";

// These words are the content of the status file, so state_of_text() must be able to read back
// whatever a program may report while it runs.
const char* state_text(ServiceState s) {
  switch (s) {
    case ServiceState::not_installed: return "not_installed";
    case ServiceState::stopped: return "stopped";
    case ServiceState::start_pending: return "start_pending";
    case ServiceState::stop_pending: return "stop_pending";
    case ServiceState::running: return "running";
    case ServiceState::continue_pending: return "continue_pending";
    case ServiceState::pause_pending: return "pause_pending";
    case ServiceState::paused: return "paused";
  }
  // Reached only for a value outside the enumerators.
  return "running";
}

// Used once a live process has been found, so "stopped" and "not_installed" are left out of the
// table. Those words, like unknown text, read as running.
ServiceState state_of_text(const std::string& t) {
  static const ServiceState all[] = {ServiceState::start_pending, ServiceState::stop_pending, ServiceState::running,
                                     ServiceState::continue_pending, ServiceState::pause_pending,
                                     ServiceState::paused};
  for (ServiceState s : all)
    if (t == state_text(s)) return s;
  return ServiceState::running;
}

// Field 3 (state) and field 22 (start time in clock ticks) of /proc/<pid>/stat.
bool read_proc_stat(pid_t pid, char& state, unsigned long long& start) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // For "12 (a) b) S 1 ..." the last parenthesis is the one before the state, so p lands on "S"
  // after the skip of two characters.
  char* p = std::strrchr(buf, ')');  // the program name may hold blanks and parentheses
  if (!p || p[1] != ' ') return false;
  p += 2;
  state = *p;
  // After the state come fields 4..21; field 22 is the start time.
  int field = 3;
  // Counting starts at field 3 and each blank adds one, so after 19 blanks p stands on the first
  // digit of field 22.
  while (*p && field < 22) {
    if (*p == ' ') ++field;
    ++p;
  }
  // The text ended before field 22, so there is no start time to return.
  if (field != 22) return false;
  start = std::strtoull(p, nullptr, 10);
  return true;
}

// A pid alone may have been given to another process since it was recorded; the start time tells
// the two apart.
bool process_alive(pid_t pid, unsigned long long start) {
  if (pid <= 0) return false;
  char state = 0;
  unsigned long long st = 0;
  if (!read_proc_stat(pid, state, st)) return false;
  // A zombie keeps its /proc entry until it is reaped but runs no code, so it counts as ended.
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  // A recorded start of 0 means launch() could not read the time; then the pid alone decides.
  return start == 0 || st == start;
}

// Quoting of one ExecStart word: in double quotes, with backslash and quote escaped, and the
// specifier and variable characters doubled.
std::string unit_quote(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    // Each test puts one extra character before the original: the word a"b%c becomes "a\"b%%c"
    // with its outer quotes.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  out += '"';
  return out;
}

// A line break inside an ExecStart word would end the line and turn the rest into another unit
// file entry. NUL needs its own search because the character list is a C string that ends at the
// first NUL.
bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos || s.find('\0') != std::string::npos; }

// Keeps a free text on its single line in service.ini or the unit file. Each bad character becomes
// one blank, so CR LF turns into two blanks and the length stays the same.
std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return s;
}

// A read-only file system counts as denied access too; other errors, such as ENOENT, give
// no_manager.
ServiceError access_error(int err) { return err == EACCES || err == EPERM || err == EROFS ? ServiceError::access_denied : ServiceError::no_manager; }

// ---------------------------------------------------------------------------------------------
// File back-end

class FileServiceManager : public ServiceManager {
 public:
  explicit FileServiceManager(std::string root) : root_(std::move(root)) {}
  const char* kind() const override { return "file"; }

  ServiceError open() override {
    if (root_.empty()) return fail(ServiceError::no_manager, ENOENT);
    if (!make_dirs(root_)) return fail(access_error(errno), errno);
    // Making an entry in a folder takes search permission as well as write permission, hence both
    // flags.
    if (::access(root_.c_str(), W_OK | X_OK) != 0) return fail(access_error(errno), errno);
    return ok();
  }

  ServiceError install(const ServiceSpec& svc) override {
    if (!is_service_name(svc.name)) return fail(ServiceError::bad_name, EINVAL);
    if (svc.argv.empty() || svc.argv[0].empty()) return fail(ServiceError::failed, EINVAL);
    // Only the form of the dependency's name is checked here; whether that service is registered
    // is found out in start_inner().
    if (!svc.dependency.empty() && !is_service_name(svc.dependency)) return fail(ServiceError::bad_name, EINVAL);
    ServiceError e = open();
    if (e != ServiceError::ok) return e;
    std::string dir = folder(svc.name);
    // Tested before anything is written, so an existing service keeps its command file.
    if (file_exists(ini(svc.name))) return fail(ServiceError::exists, EEXIST);
    if (!make_dirs(dir)) return fail(access_error(errno), errno);
    std::string command;
    for (const std::string& a : svc.argv) {
      // NUL ends each argument in the command file, so an argument holding one would come back as
      // two at the next start.
      if (a.find('\0') != std::string::npos) return fail(ServiceError::failed, EINVAL);
      command += a;
      command += '\0';
    }
    if (!write_file_atomic(join_path(dir, "command"), command)) return fail(ServiceError::failed, errno);
    std::string display = one_line(svc.display_name.empty() ? svc.name : svc.display_name);
    // The registration file is written last: it is what makes the service exist.
    std::string text = "[service]\nname=" + svc.name + "\ndisplay=" + display + "\ndependency=" + svc.dependency +
                       "\ndescription=" + one_line(svc.description) + "\n";
    if (!write_file_atomic(ini(svc.name), text)) return fail(ServiceError::failed, errno);
    return ok();
  }

  // Stops the program first, then removes the registration, then the leftovers. The order matters
  // because a program without its registration can no longer be reached by stop().
  ServiceError uninstall(const std::string& name) override {
    if (!is_service_name(name)) return fail(ServiceError::bad_name, EINVAL);
    if (!file_exists(ini(name))) return fail(ServiceError::not_found, ENOENT);
    ServiceState st;
    query(name, st);
    if (st != ServiceState::stopped) {
      ServiceError e = stop(name);
      // not_active is fine: the program may have ended by itself between query() and stop().
      if (e != ServiceError::ok && e != ServiceError::not_active) return e;
    }
    std::string dir = folder(name);
    // When this unlink fails the service is still registered and keeps its command file, so the
    // call can be repeated.
    if (::unlink(ini(name).c_str()) != 0) {
      int err = errno;
      log_syscall_error("unlink", err, ini(name));
      return fail(access_error(err) == ServiceError::access_denied ? ServiceError::access_denied : ServiceError::failed, err);
    }
    // With service.ini gone the service no longer exists, so failures from here on are ignored; a
    // folder that still holds other files simply stays.
    for (const char* f : {"command", "pid", "status", "output.log"}) ::unlink(join_path(dir, f).c_str());
    ::rmdir(dir.c_str());
    return ok();
  }

  ServiceError start(const std::string& name) override { return start_inner(name, 0); }

  ServiceError stop(const std::string& name) override {
    if (!is_service_name(name)) return fail(ServiceError::bad_name, EINVAL);
    if (!file_exists(ini(name))) return fail(ServiceError::not_found, ENOENT);
    pid_t pid;
    unsigned long long st;
    if (!running_pid(name, pid, st)) return fail(ServiceError::not_active, ESRCH);
    // Written before the signal so that query() shows stop_pending during the wait; the program
    // may overwrite it with reports of its own.
    write_status(name, ServiceState::stop_pending);
    // ESRCH means the program ended just before the signal, which wait_ended() then confirms.
    if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) log_syscall_error("kill", errno, "SIGTERM");
    if (!wait_ended(name, pid, st, kServiceStopWaitMs)) {
      log_error("service %s did not stop in %u ms; killing it", name.c_str(), kServiceStopWaitMs);
      if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) log_syscall_error("kill", errno, "SIGKILL");
      // SIGKILL cannot be caught, so a short second wait is enough for the supervisor to reap the
      // program and clear the pid file.
      if (!wait_ended(name, pid, st, 5000)) return fail(ServiceError::failed, ETIMEDOUT);
    }
    return ok();
  }

  // For these three controls ok means that the signal was sent. The state shown by query() changes
  // only when the program reports it.
  ServiceError pause(const std::string& name) override { return signal_service(name, SIGUSR1); }
  ServiceError resume(const std::string& name) override { return signal_service(name, SIGUSR2); }
  ServiceError param_change(const std::string& name) override { return signal_service(name, SIGHUP); }

  ServiceError query(const std::string& name, ServiceState& state) override {
    // Set before the checks so that the caller gets a defined state on the error returns as well.
    state = ServiceState::not_installed;
    if (!is_service_name(name)) return fail(ServiceError::bad_name, EINVAL);
    if (!file_exists(ini(name))) return fail(ServiceError::not_found, ENOENT);
    pid_t pid;
    unsigned long long st;
    if (!running_pid(name, pid, st)) {
      state = ServiceState::stopped;
      return ok();
    }
    std::string text;
    // The result is not checked because a missing status file is normal: launch() deletes the old
    // one, and a program that never reports is shown as running.
    read_file(join_path(folder(name), "status"), text, 64);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    state = text.empty() ? ServiceState::running : state_of_text(text);
    return ok();
  }

  ServiceError set_description(const std::string& name, const std::string& text) override {
    if (!is_service_name(name)) return fail(ServiceError::bad_name, EINVAL);
    if (!file_exists(ini(name))) return fail(ServiceError::not_found, ENOENT);
    if (!profile_write_string(ini(name), "service", "description", one_line(text).c_str()))
      return fail(ServiceError::failed, errno);
    return ok();
  }

 private:
  std::string folder(const std::string& name) const { return join_path(root_, name); }
  std::string ini(const std::string& name) const { return join_path(folder(name), "service.ini"); }
  std::string pid_file(const std::string& name) const { return join_path(folder(name), "pid"); }

  bool read_pid(const std::string& name, pid_t& pid, unsigned long long& start) const {
    std::string text;
    if (!read_file(pid_file(name), text, 128)) return false;
    long long p = 0;
    unsigned long long s = 0;
    // Both numbers must be present, as in "4321 98765". A pid of 0 or below is refused because
    // kill() would take it as a process group or as every process.
    if (std::sscanf(text.c_str(), "%lld %llu", &p, &s) != 2 || p <= 0) return false;
    pid = static_cast<pid_t>(p);
    start = s;
    return true;
  }

  bool running_pid(const std::string& name, pid_t& pid, unsigned long long& start) const {
    // read_pid() must come first, since it fills in the pid and start time that process_alive()
    // compares.
    return read_pid(name, pid, start) && process_alive(pid, start);
  }

  void write_status(const std::string& name, ServiceState s) {
    // A status that cannot be written is logged; the state is read from the process then.
    (void)write_file_atomic(join_path(folder(name), "status"), std::string(state_text(s)) + "\n");
  }

  // Ended: the supervisor removed the pid file after reaping the program; when the supervisor is
  // gone too, the program's death is enough (and the stale pid file is removed here).
  bool wait_ended(const std::string& name, pid_t pid, unsigned long long start, unsigned timeout_ms) {
    uint64_t begin = get_tick_count64();
    uint64_t dead_since = 0;
    for (;;) {
      pid_t p2;
      unsigned long long s2;
      // A pid file that is gone, or that names another pid or start time, means this run is over,
      // even when a new one has begun.
      bool same = read_pid(name, p2, s2) && p2 == pid && s2 == start;
      if (!same) return true;
      uint64_t now = get_tick_count64();
      if (!process_alive(pid, start)) {
        if (!dead_since) dead_since = now;
        // The supervisor gets a second to clean up by itself. If the death is first seen at tick
        // 500, the file is removed here at 1500 or soon after.
        if (now - dead_since >= 1000) {
          ::unlink(pid_file(name).c_str());
          return true;
        }
      }
      if (now - begin >= timeout_ms) return false;
      sleep_ms(10);
    }
  }

  ServiceError signal_service(const std::string& name, int sig) {
    if (!is_service_name(name)) return fail(ServiceError::bad_name, EINVAL);
    if (!file_exists(ini(name))) return fail(ServiceError::not_found, ENOENT);
    pid_t pid;
    unsigned long long st;
    if (!running_pid(name, pid, st)) return fail(ServiceError::not_active, ESRCH);
    if (::kill(pid, sig) != 0) {
      // Saved at once because the logging call may change errno.
      int err = errno;
      log_syscall_error("kill", err, name);
      return fail(ServiceError::failed, err);
    }
    return ok();
  }

  // Starts the dependency by calling itself, then the service. Each level first checks that its
  // service is registered and stopped.
  ServiceError start_inner(const std::string& name, int depth) {
    if (!is_service_name(name)) return fail(ServiceError::bad_name, EINVAL);
    if (!file_exists(ini(name))) return fail(ServiceError::not_found, ENOENT);
    ServiceState st;
    query(name, st);
    if (st != ServiceState::stopped) return fail(ServiceError::already_running, EALREADY);
    std::string dep = profile_get_string(ini(name), "service", "dependency");
    if (!dep.empty()) {
      // Ends circular dependencies. With A needing B and B needing A nothing is launched on the
      // way down, so both stay stopped and the calls go on until depth 9 fails with ELOOP, which
      // every level passes up through last_error_.
      if (depth > 8) return fail(ServiceError::failed, ELOOP);
      ServiceState ds;
      if (query(dep, ds) != ServiceError::ok) return fail(ServiceError::failed, ENOENT);
      if (ds == ServiceState::stopped) {
        ServiceError e = start_inner(dep, depth + 1);
        // already_running is accepted because another process may have started the dependency
        // since the query. Success means only that its exec worked; nothing waits for it to report
        // running.
        if (e != ServiceError::ok && e != ServiceError::already_running) return fail(ServiceError::failed, last_error_);
      }
    }
    std::string command;
    if (!read_file(join_path(folder(name), "command"), command, 1 << 20)) return fail(ServiceError::failed, errno);
    std::vector<std::string> args;
    size_t pos = 0;
    // Reverses the format written by install(): "/bin/a", NUL, "-x", NUL gives two arguments. Two
    // NULs in a row give an empty argument, and a last piece without NUL is taken to the end.
    while (pos < command.size()) {
      size_t end = command.find('\0', pos);
      if (end == std::string::npos) end = command.size();
      args.push_back(command.substr(pos, end - pos));
      pos = end + 1;
    }
    if (args.empty() || args[0].empty()) return fail(ServiceError::failed, ENOEXEC);
    return launch(name, args);
  }

  ServiceError launch(const std::string& name, const std::vector<std::string>& args);

  std::string root_;
};

// Everything the processes made by fork use is prepared before the first fork; after it only
// system calls run.
ServiceError FileServiceManager::launch(const std::string& name, const std::vector<std::string>& args) {
  // Four processes take part: the caller, a first child that exits at once, the supervisor and the
  // program. exec_pipe takes an exec error from the program to the supervisor, and result_pipe
  // takes the final errno, 0 for success, from the supervisor to the caller.
  std::string dir = folder(name);
  std::string status = join_path(dir, "status");
  std::string pidf = pid_file(name);
  // The pid file is written under this name and then renamed, so that a reader never sees half a
  // line.
  std::string pid_tmp = pidf + ".new";
  std::string log = join_path(dir, "output.log");
  std::string cwd = dir_name(args[0]);
  // chdir() fails on an empty path, which would keep the program from starting.
  if (cwd.empty()) cwd = "/";
  ::unlink(status.c_str());

  std::vector<char*> argv;
  // These pointers refer to the strings in args, which must stay unchanged until the forks are
  // done; execve() does not write through them.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string env_name = std::string(kEnvName) + "=" + name;
  std::string env_status = std::string(kEnvStatus) + "=" + status;
  std::vector<char*> envp;
  // Drops inherited copies of both variables, as when one service starts another; they would stand
  // before the new ones and getenv() would find them first. The test for '=' keeps longer names
  // that merely begin the same way.
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, kEnvName, std::strlen(kEnvName)) == 0 && (*e)[std::strlen(kEnvName)] == '=') continue;
    if (std::strncmp(*e, kEnvStatus, std::strlen(kEnvStatus)) == 0 && (*e)[std::strlen(kEnvStatus)] == '=') continue;
    envp.push_back(*e);
  }
  envp.push_back(env_name.data());
  envp.push_back(env_status.data());
  envp.push_back(nullptr);

  int result_pipe[2];
  // Close-on-exec keeps the service's program from holding the write end, which would hide the
  // supervisor's death from the caller.
  if (::pipe2(result_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    log_syscall_error("pipe2", err);
    return fail(ServiceError::failed, err);
  }
  pid_t a = ::fork();
  if (a < 0) {
    int err = errno;
    log_syscall_error("fork", err);
    ::close(result_pipe[0]);
    ::close(result_pipe[1]);
    return fail(ServiceError::failed, err);
  }
  if (a == 0) {
    // First child: a new session, then the supervisor as its child, so that the caller need not
    // reap the supervisor.
    ::close(result_pipe[0]);
    ::setsid();
    pid_t s = ::fork();
    // If this fork fails, the last write end of result_pipe closes with nothing written, and the
    // caller reports EIO.
    if (s != 0) ::_exit(s < 0 ? 1 : 0);
    // The supervisor.
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);  // nothing but SIGKILL ends it early
    int exec_pipe[2];
    int err = 0;
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) err = errno;
    // After a pipe error p is -1, so neither the program's branch nor the reading branch below
    // runs and err goes straight to the caller.
    pid_t p = err ? -1 : ::fork();
    if (!err && p < 0) err = errno;
    if (p == 0) {
      // The service's program.
      ::close(exec_pipe[0]);
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      // A log that cannot be opened does not stop the start; the output is discarded instead.
      if (out < 0) out = ::open("/dev/null", O_WRONLY);
      if (in >= 0) ::dup2(in, 0);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // the exec pipe stays open until exec succeeds
      // Ignored signals stay ignored across exec, so what the caller ignored is reset here. This
      // comes before the unblocking below, so that a pending signal cannot run one of the caller's
      // handlers in this process.
      for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
      // The signal mask also survives exec. Without this the program would keep the supervisor's
      // full mask and SIGTERM would never reach it.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (::chdir(cwd.c_str()) != 0) {
        int e = errno;
        (void)!::write(exec_pipe[1], &e, sizeof e);
        ::_exit(127);
      }
      ::execve(argv[0], argv.data(), envp.data());
      // execve() returns only when it failed; the errno goes to the supervisor as one int.
      int e = errno;
      (void)!::write(exec_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    // The supervisor closes its own write end first; while it held that end, the read below would
    // never see end of file after a good exec.
    if (p > 0) {
      ::close(exec_pipe[1]);
      int e = 0;
      ssize_t n;
      do n = ::read(exec_pipe[0], &e, sizeof e);
      while (n < 0 && errno == EINTR);
      if (n != static_cast<ssize_t>(sizeof e)) e = 0;  // end of file: the exec succeeded
      ::close(exec_pipe[0]);
      err = e;
    }
    unsigned long long start = 0;
    if (!err) {
      char state;
      // If this fails start stays 0, which process_alive() takes as matching any start time.
      read_proc_stat(p, state, start);
      char text[64];
      int len = std::snprintf(text, sizeof text, "%d %llu\n", static_cast<int>(p), start);
      int fd = ::open(pid_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, text, len) != len || ::close(fd) != 0 || ::rename(pid_tmp.c_str(), pidf.c_str()) != 0)
        err = errno ? errno : EIO;
      // Without a pid file no later stop() could find the program, so it must not go on running.
      if (err) ::kill(p, SIGKILL);
    }
    (void)!::write(result_pipe[1], &err, sizeof err);
    ::close(result_pipe[1]);
    if (err) {
      if (p > 0) ::waitpid(p, nullptr, 0);
      ::_exit(1);
    }
    // Done once the result is sent: a supervisor that kept the caller's output open would leave
    // anyone reading that output to its end waiting until the service stops.
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    ::close_range(3, ~0U, 0);
    // Blocks for the whole life of the program and reaps it.
    while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Forget the program unless a newer start has replaced the pid file meanwhile.
    char text[128];
    int fd = ::open(pidf.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t n = ::read(fd, text, sizeof text - 1);
      ::close(fd);
      if (n > 0) {
        text[n] = '\0';
        long long pp = 0;
        unsigned long long ss = 0;
        // The status file goes before the pid file. Once the pid file is gone stop() returns and a
        // new start may follow, whose status file must not be deleted here.
        if (std::sscanf(text, "%lld %llu", &pp, &ss) == 2 && pp == p && ss == start) {
          ::unlink(status.c_str());
          ::unlink(pidf.c_str());
        }
      }
    }
    ::_exit(0);
  }
  ::close(result_pipe[1]);
  // Only the first child is reaped, and it exits right after its fork, so this wait is short.
  while (::waitpid(a, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Stays EIO unless a whole int arrives, which covers both a timeout and a supervisor that died
  // without answering.
  int err = EIO;
  pollfd pfd{result_pipe[0], POLLIN, 0};
  int pr;
  do pr = ::poll(&pfd, 1, 10000);
  while (pr < 0 && errno == EINTR);
  // A closed pipe wakes poll() too; the read then returns 0 bytes and err keeps its value.
  if (pr > 0) {
    int e = 0;
    ssize_t n = ::read(result_pipe[0], &e, sizeof e);
    if (n == static_cast<ssize_t>(sizeof e)) err = e;
  }
  ::close(result_pipe[0]);
  if (err) {
    log_error("service %s: cannot start %s: errno %d (%s)", name.c_str(), args[0].c_str(), err, std::strerror(err));
    return fail(ServiceError::failed, err);
  }
  return ok();
}

// ---------------------------------------------------------------------------------------------
// systemd back-end

class SystemdServiceManager : public ServiceManager {
 public:
  SystemdServiceManager(std::string unit_dir, std::string systemctl)
      : unit_dir_(std::move(unit_dir)), systemctl_(std::move(systemctl)) {}
  const char* kind() const override { return "systemd"; }

  ServiceError open() override {
    // Unlike the file back-end, this one does not create a missing folder.
    if (!dir_exists(unit_dir_)) return fail(ServiceError::no_manager, ENOENT);
    if (::access(unit_dir_.c_str(), W_OK | X_OK) != 0) return fail(access_error(errno), errno);
    return ok();
  }

  ServiceError install(const ServiceSpec& svc) override {
    if (!is_service_name(svc.name)) return fail(ServiceError::bad_name, EINVAL);
    if (!svc.dependency.empty() && !is_service_name(svc.dependency)) return fail(ServiceError::bad_name, EINVAL);
    // The path goes as written into ExecStart=, and systemd does not know the installer's current
    // folder, so it must be absolute.
    if (svc.argv.empty() || svc.argv[0].empty() || svc.argv[0][0] != '/') return fail(ServiceError::failed, EINVAL);
    // Arguments with line breaks are refused, not blanked like the description, because changing
    // them would run a different command.
    for (const std::string& a : svc.argv)
      if (has_line_break(a)) return fail(ServiceError::failed, EINVAL);
    ServiceError e = open();
    if (e != ServiceError::ok) return e;
    if (file_exists(unit(svc.name))) return fail(ServiceError::exists, EEXIST);
    std::string exec;
    for (const std::string& a : svc.argv) {
      if (!exec.empty()) exec += ' ';
      exec += unit_quote(a);
    }
    std::string desc = one_line(svc.description.empty() ? (svc.display_name.empty() ? svc.name : svc.display_name)
                                                         : svc.description);
    std::string text = "[Unit]\nDescription=" + desc + "\nAfter=network.target";
    // A dependency "db" gives "After=network.target db.service" and "Requires=db.service". Both
    // are needed, since Requires= pulls the other unit in but sets no order.
    if (!svc.dependency.empty()) text += " " + svc.dependency + ".service\nRequires=" + svc.dependency + ".service";
    text += "\n\n[Service]\nType=simple\nExecStart=" + exec + "\nExecReload=/bin/kill -HUP $MAINPID\n";
    text += "Environment=" + unit_quote(std::string(kEnvName) + "=" + svc.name) + "\n";
    text += "WorkingDirectory=" + unit_quote(dir_name(svc.argv[0])) + "\n";
    // The stop signal goes to the service's own process, which ends its children itself; what is
    // left when the time is up is killed.
    text += "KillMode=mixed\nTimeoutStopSec=" + std::to_string(kServiceStopWaitMs / 1000) + "\n\n[Install]\nWantedBy=multi-user.target\n";
    if (!write_file_atomic(unit(svc.name), text)) return fail(access_error(errno) == ServiceError::access_denied ? ServiceError::access_denied : ServiceError::failed, errno);
    // The reload comes first so that systemd knows the new unit before it is enabled for boot.
    if (!ctl({"daemon-reload"}) || !ctl({"enable", svc.name + ".service"})) return fail(ServiceError::failed, last_error_);
    return ok();
  }

  ServiceError uninstall(const std::string& name) override {
    if (!is_service_name(name)) return fail(ServiceError::bad_name, EINVAL);
    if (!file_exists(unit(name))) return fail(ServiceError::not_found, ENOENT);
    // Both results are ignored, so a unit that is not running or not enabled can still be removed.
    // They run before the unlink because disable reads the [Install] section of the unit file.
    ctl({"stop", name + ".service"});
    ctl({"disable", name + ".service"});
    if (::unlink(unit(name).c_str()) != 0) {
      int err = errno;
      log_syscall_error("unlink", err, unit(name));
      return fail(ServiceError::failed, err);
    }
    ctl({"daemon-reload"});
    return ok();
  }

  // Needs no dependency handling of its own: systemd follows the Requires= line written by
  // install().
  ServiceError start(const std::string& name) override {
    ServiceState st;
    ServiceError e = query(name, st);
    if (e != ServiceError::ok) return e;
    if (st != ServiceState::stopped) return fail(ServiceError::already_running, EALREADY);
    return ctl({"start", name + ".service"}) ? ok() : fail(ServiceError::failed, last_error_);
  }

  ServiceError stop(const std::string& name) override {
    ServiceState st;
    ServiceError e = query(name, st);
    if (e != ServiceError::ok) return e;
    if (st == ServiceState::stopped) return fail(ServiceError::not_active, ESRCH);
    return ctl({"stop", name + ".service"}) ? ok() : fail(ServiceError::failed, last_error_);
  }

  ServiceError pause(const std::string& name) override { return signal_service(name, "SIGUSR1"); }
  ServiceError resume(const std::string& name) override { return signal_service(name, "SIGUSR2"); }
  ServiceError param_change(const std::string& name) override {
    ServiceState st;
    ServiceError e = query(name, st);
    if (e != ServiceError::ok) return e;
    if (st == ServiceState::stopped) return fail(ServiceError::not_active, ESRCH);
    // reload runs the unit's ExecReload line, which sends SIGHUP to the main process.
    return ctl({"reload", name + ".service"}) ? ok() : fail(ServiceError::failed, last_error_);
  }

  // ActiveState has no value for a paused program, so after pause() a service still shows as
  // running here.
  ServiceError query(const std::string& name, ServiceState& state) override {
    state = ServiceState::not_installed;
    if (!is_service_name(name)) return fail(ServiceError::bad_name, EINVAL);
    if (!file_exists(unit(name))) return fail(ServiceError::not_found, ENOENT);
    std::string out;
    int code = 0;
    if (!run_program({systemctl_, "show", "--property=ActiveState", name + ".service"}, &out, {}, 120000, code) ||
        code != 0)
      return fail(ServiceError::failed, code ? code : EIO);
    std::string active;
    size_t p = out.find("ActiveState=");
    if (p != std::string::npos) {
      size_t end = out.find('\n', p);
      // 12 is the length of "ActiveState=". For "ActiveState=active" with a line break at position
      // 18 and p at 0, 18 - 0 - 12 gives the 6 characters of "active".
      active = out.substr(p + 12, end == std::string::npos ? std::string::npos : end - p - 12);
    }
    // Everything not named here, including "inactive", "failed" and a missing property, ends up as
    // stopped.
    if (active == "active" || active == "reloading") state = ServiceState::running;
    else if (active == "activating") state = ServiceState::start_pending;
    else if (active == "deactivating") state = ServiceState::stop_pending;
    else state = ServiceState::stopped;
    return ok();
  }

  ServiceError set_description(const std::string& name, const std::string& text) override {
    if (!is_service_name(name)) return fail(ServiceError::bad_name, EINVAL);
    std::string body;
    if (!read_file(unit(name), body, 1 << 20)) return fail(ServiceError::not_found, ENOENT);
    // The leading line break makes the match start at the beginning of a line, so the same word
    // inside another entry is not taken.
    size_t p = body.find("\nDescription=");
    if (p == std::string::npos) return fail(ServiceError::failed, EINVAL);
    size_t end = body.find('\n', p + 1);
    // Replaces from after the line break up to the next one. With p at 6 and end at 22, the 15
    // characters of "Description=old" are exchanged and both line breaks stay.
    body.replace(p + 1, end - p - 1, "Description=" + one_line(text));
    if (!write_file_atomic(unit(name), body)) return fail(ServiceError::failed, errno);
    ctl({"daemon-reload"});
    return ok();
  }

 private:
  std::string unit(const std::string& name) const { return join_path(unit_dir_, name + ".service"); }

  // Runs systemctl with the given arguments and leaves the reason for a failure in last_error_,
  // which callers pass on to fail().
  bool ctl(std::vector<std::string> args) {
    args.insert(args.begin(), systemctl_);
    int code = 0;
    std::string out;
    if (!run_program(args, &out, {}, 120000, code)) {
      last_error_ = EIO;
      return false;
    }
    if (code != 0) {
      log_error("%s %s: exit code %d: %s", systemctl_.c_str(), args[1].c_str(), code, out.c_str());
      // Here last_error_ takes the exit code of systemctl, while a failure to run it at all gives
      // EIO.
      last_error_ = code;
      return false;
    }
    return true;
  }

  ServiceError signal_service(const std::string& name, const char* sig) {
    ServiceState st;
    ServiceError e = query(name, st);
    if (e != ServiceError::ok) return e;
    if (st == ServiceState::stopped) return fail(ServiceError::not_active, ESRCH);
    // Only the main process gets the signal, as in the file back-end, where kill() addresses the
    // one recorded pid.
    return ctl({"kill", "--kill-whom=main", std::string("--signal=") + sig, name + ".service"})
               ? ok()
               : fail(ServiceError::failed, last_error_);
  }

  std::string unit_dir_;
  std::string systemctl_;
};

}  // namespace

// The name becomes a folder or file name, so '/' must not pass. "." and ".." consist of allowed
// characters but would mean the service root or its parent, hence the separate test.
bool is_service_name(const std::string& name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  for (char c : name) {
    bool good = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                c == '.' || c == '@';
    if (!good) return false;
  }
  return true;
}

std::unique_ptr<ServiceManager> make_file_service_manager(const std::string& root) {
  return std::make_unique<FileServiceManager>(root);
}

std::unique_ptr<ServiceManager> make_systemd_service_manager(const std::string& unit_dir, const std::string& systemctl) {
  return std::make_unique<SystemdServiceManager>(unit_dir, systemctl);
}

// An empty variable counts as unset. open() is not called here, so an unusable folder shows up
// only in a later call.
std::unique_ptr<ServiceManager> open_service_manager() {
  const char* root = std::getenv("KORVU_SERVICE_ROOT");
  if (root && *root) return make_file_service_manager(root);
  const char* dir = std::getenv("KORVU_SERVICE_UNIT_DIR");
  const char* ctl = std::getenv("KORVU_SYSTEMCTL");
  return make_systemd_service_manager(dir && *dir ? dir : "/etc/systemd/system", ctl && *ctl ? ctl : "systemctl");
}

// When it returns false *name is left as it was; a null name is allowed for callers that need only
// the answer.
bool service_launched(std::string* name) {
  const char* n = std::getenv(kEnvName);
  if (!n || !*n) return false;
  if (name) *name = n;
  return true;
}

// Does nothing in a process without the status path, so a program may call it however it was
// started. Otherwise "paused" and a line break go into the file, and query() strips the line break
// again.
void service_report_status(ServiceState state) {
  const char* path = std::getenv(kEnvStatus);
  if (!path || !*path) return;
  (void)write_file_atomic(path, std::string(state_text(state)) + "\n");  // logged when it fails
}

}  // namespace kv
