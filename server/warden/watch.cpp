/*
 * Keeps the watch list's programs running, with one thread per entry that starts the program,
 * waits for its end and, when it is protected, starts it again. Tlst_watch turns the ini file into
 * entries, and on a reread compares the file with what runs, then stops, restarts or adds entries.
 * An entry's thread and the controlling thread share the stop flag and the process id: terminate()
 * sets the flag and signals the program, and run() clears the id after reaping it and wakes the
 * waiter. Leftover processes that no entry holds are found through /proc and ended by file name.
 */
#include "server/warden/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/profile.h"

extern char** environ;

namespace kv {
namespace {

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 names stay as they are.
std::string lowered(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A zombie (Z) keeps its /proc entry until its parent reaps it, so it counts as ended here, as
// does a process whose stat file can't be read.
bool alive(pid_t pid) {
  std::string stat;
  if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat, 4096)) return false;
  // The program name stands in parentheses and may itself hold a ')', so the last one is taken. In
  // "12 (a) b) S 1" it is at index 8 and the state letter at 10.
  size_t p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] != 'Z' && stat[p + 2] != 'X';
}

}  // namespace

std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> args;
  std::string cur;
  // in_word is kept apart from cur so that "" still yields an empty argument. Quotes don't end a
  // word: x"y z" becomes the single argument xy z.
  bool in_word = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      // Both escaped forms are tested before the closing quote; otherwise the first quote of a
      // pair would end the group. A backslash before any other character is kept as it stands.
      if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
        cur += '"';
        ++i;
      } else if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        cur += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (in_word) args.push_back(cur);
      cur.clear();
      in_word = false;
    } else if (c == '"') {
      quoted = true;
      in_word = true;
    } else {
      cur += c;
      in_word = true;
    }
  }
  // Also takes the last word when its closing quote is missing.
  if (in_word) args.push_back(cur);
  return args;
}

int kill_by_name(const std::string& name, unsigned wait_ms) {
  if (name.empty()) return 0;
  std::vector<pid_t> victims;
  DIR* d = ::opendir("/proc");
  if (!d) {
    log_syscall_error("opendir", errno, "/proc");
    return 0;
  }
  pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    // Skips the entries of /proc that are not process ids, such as "self" or "meminfo", and the
    // guard itself.
    if (!end || *end || v <= 0 || v == self) continue;
    char target[PATH_MAX];
    std::string link = std::string("/proc/") + e->d_name + "/exe";
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // The link can't be read for kernel threads or, without the needed rights, for other users'
    // processes; these are passed over.
    if (n <= 0) continue;
    std::string path(target, static_cast<size_t>(n));
    // Linux adds this suffix when the executable was removed or replaced while running. Without
    // cutting it off, a program updated in place would no longer match its name.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.resize(path.size() - deleted.size());
    if (lowered(base_name(path)) != name) continue;
    // Only programs of a Korvu installation: their folder carries the marker file.
    if (!file_exists(join_path(dir_name(path), "korvu.txt"))) continue;
    victims.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  for (pid_t p : victims)
    if (::kill(p, SIGTERM) != 0 && errno != ESRCH) log_syscall_error("kill", errno, "SIGTERM " + std::to_string(p));
  // One start time serves all victims, which have all had their SIGTERM by now. With wait_ms 10000
  // and three stubborn processes the whole wait is about 10 s, not 30.
  uint64_t begin = get_tick_count64();
  for (pid_t p : victims) {
    while (alive(p) && get_tick_count64() - begin < wait_ms) sleep_ms(10);
    if (alive(p) && ::kill(p, SIGKILL) != 0 && errno != ESRCH)
      log_syscall_error("kill", errno, "SIGKILL " + std::to_string(p));
  }
  return static_cast<int>(victims.size());
}

// ------------------------------------------------------------------------------------------------

unsigned next_restart_pause(unsigned previous_ms, uint64_t ran_ms) {
  // A long enough run returns 0, which also makes the next quick end begin again at the first
  // pause.
  if (ran_ms >= kWardenQuickEndMs) return 0;
  if (previous_ms == 0) return kWardenFirstPauseMs;
  // Testing against half the limit keeps the doubling from passing it: quick ends in a row give
  // 1000, 2000, 4000, 8000, 16000 and then 30000, since 16000 is at least 15000.
  return previous_ms >= kWardenLongestPauseMs / 2 ? kWardenLongestPauseMs : previous_ms * 2;
}

Tfun_process::Tfun_process(std::string section, std::string program, std::string command_line, bool protect,
                           std::string kill_name)
    : section_(std::move(section)),
      program_(std::move(program)),
      command_line_(std::move(command_line)),
      protect_(protect),
      kill_name_(std::move(kill_name)) {}

Tfun_process::~Tfun_process() {
  // The program has to end first, because the thread sits in waitpid until it does and join()
  // would wait as long. The join comes before the members that run() uses are destroyed.
  terminate();
  request_stop();
  join();
}

// Gives 0 while no program runs, which includes the pause before a restart.
pid_t Tfun_process::pid() const {
  std::lock_guard<std::mutex> l(lock_);
  return pid_;
}

void Tfun_process::run() {
  std::vector<std::string> args{program_};
  for (std::string& a : split_command_line(command_line_)) args.push_back(std::move(a));
  std::string folder = dir_name(program_);
  if (folder.empty()) folder = "/";
  // Each program writes its own file in the installation's log folder (beside bin/).
  std::string log_folder = join_path(dir_name(folder), "log");
  // A program /srv/kv/bin/a writes to /srv/kv/log/a.log.
  std::string log_file = join_path(log_folder, base_name(program_) + ".log");
  bool log_ok = make_dirs(log_folder);
  const std::function<uint64_t()> now = timing_.now_ms ? timing_.now_ms : [] { return get_tick_count64(); };
  unsigned pause = 0;

  while (!stop_.load()) {
    pid_t pid = -1;
    {
      // The program is started under the lock so that a terminate() either sees its id or has
      // set the stop flag before it could start.
      std::lock_guard<std::mutex> l(lock_);
      if (stop_.load()) return;
      tag_spawn_spec spec;
      spec.argv = args;
      spec.folder = folder;
      if (log_ok) {
        spec.output_file = log_file;
      } else {
        spec.output_fd = 2;  // no log folder: the guard's own output
      }
      int rc = spawn_program(spec, pid);
      if (rc != 0) {
        // Not retried until the next parameter change (spawn_program logged why).
        pid_ = 0;
        return;
      }
      pid_ = pid;
      starts_.fetch_add(1);
    }
    const uint64_t began = now();
    int status = 0;
    // A signal only interrupts the wait, so it is repeated. After any other error the program is
    // treated as ended.
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        log_syscall_error("waitpid", errno, program_);
        break;
      }
    }
    {
      // The id is cleared before the notify, so a waiting terminate() finds its condition true
      // when it wakes.
      std::lock_guard<std::mutex> l(lock_);
      pid_ = 0;
    }
    ended_.notify_all();
    if (!protect_) return;
    // A program that ended at once would otherwise be started again and again without rest.
    pause = next_restart_pause(pause, now() - began);
    if (pause != 0) {
      log_error("%s ended at once; started again in %u ms", program_.c_str(), pause);
      if (!(timing_.pause ? timing_.pause(pause) : pause_before_restart(pause))) return;
    }
  }
}

bool Tfun_process::pause_before_restart(unsigned ms) {
  std::unique_lock<std::mutex> l(lock_);
  // The condition looks only at stop_, so a notify for another reason doesn't shorten the pause.
  // wait_for gives true when stopped, hence the negation.
  return !ended_.wait_for(l, std::chrono::milliseconds(ms), [&] { return stop_.load(); });
}

void Tfun_process::terminate(unsigned wait_ms) {
  std::unique_lock<std::mutex> l(lock_);
  stop_ = true;
  ended_.notify_all();  // ends a pause before a restart
  pid_t pid = pid_;
  // Nothing runs, so there is nothing to wait for; the flag set above keeps run() from starting
  // the program again.
  if (!pid) return;
  // The entry's thread reaps the program, so the id stays ours until pid_ is cleared.
  if (::kill(pid, SIGTERM) != 0) log_syscall_error("kill", errno, "SIGTERM " + program_);
  // The wait releases the lock, which run() needs to clear pid_.
  if (!ended_.wait_for(l, std::chrono::milliseconds(wait_ms), [&] { return pid_ != pid; })) {
    log_error("%s did not end in %u ms after SIGTERM; killing it", program_.c_str(), wait_ms);
    if (::kill(pid, SIGKILL) != 0) log_syscall_error("kill", errno, "SIGKILL " + program_);
    ended_.wait_for(l, std::chrono::seconds(10), [&] { return pid_ != pid; });
  }
}

void Tfun_process::restart() {
  // Cleared before start(), since run() returns at its first check while the flag is set.
  stop_ = false;
  start();
}

// ------------------------------------------------------------------------------------------------

Tlst_watch::Tlst_watch(std::string ini_path, std::string program_folder)
    : ini_path_(std::move(ini_path)), program_folder_(std::move(program_folder)) {}

Tlst_watch::~Tlst_watch() { stop_all(); }

// The pointer stays valid while the list grows, because the vector holds owning pointers, and ends
// with stop_all().
Tfun_process* Tlst_watch::find(const std::string& section) const {
  for (const auto& p : list_)
    if (p->section() == section) return p.get();
  return nullptr;
}

void Tlst_watch::add_entry(const std::string& section) {
  // A missing key reads as -1 and so counts as not enabled.
  if (profile_get_int(ini_path_, section, "enabled", -1) != 1) return;
  if (profile_get_string(ini_path_, section, "state") != "run") return;
  std::string exename = profile_get_string(ini_path_, section, "exename");
  std::string param = profile_get_string(ini_path_, section, "param");
  int protect = profile_get_int(ini_path_, section, "protect", -1);
  std::string kill_name = profile_get_string(ini_path_, section, "killbyname");
  std::string program = join_path(program_folder_, exename);
  // The program path is measured with the program folder joined on: 519 bytes pass, 520 are
  // refused. A refused entry never enters the list, so a later reread tries it again.
  if (section.size() > kMaxSectionName || program.size() > kMaxProgramPath || param.size() > kMaxCommandLine ||
      kill_name.size() > kMaxKillName) {
    log_error("watch list entry [%s]: a value is longer than its field; entry not started", section.c_str());
    return;
  }
  if (exename.empty()) {
    log_error("watch list entry [%s]: no exename; entry not started", section.c_str());
    return;
  }
  auto entry = std::make_unique<Tfun_process>(section, program, param, protect == 1, kill_name);
  Tfun_process* p = entry.get();
  list_.push_back(std::move(entry));
  p->start();
}

void Tlst_watch::load() {
  int count = profile_get_int(ini_path_, "server", "count", 0);
  for (int i = 1; i <= count; ++i) {
    std::string section = profile_get_string(ini_path_, "server", "svr" + std::to_string(i));
    // Gaps in the numbering are skipped, and a section named twice gets one entry.
    if (section.empty() || find(section)) continue;
    add_entry(section);
  }
}

void Tlst_watch::stop_all() {
  for (const auto& p : list_) {
    // The entry is stopped before the search by name, so a protected program is not started again
    // behind it. Entries are stopped one after another, so their waits add up.
    p->terminate();
    if (!p->kill_name().empty()) kill_by_name(p->kill_name());
    sleep_ms(100);
  }
  list_.clear();  // each entry waits for its thread to end
}

// Visits only the sections that the file names now. An entry already in the list keeps the
// program, parameters and protection it was created with; its state alone decides between stop and
// restart.
void Tlst_watch::reread() {
  int count = profile_get_int(ini_path_, "server", "count", 0);
  for (int i = 1; i <= count; ++i) {
    std::string section = profile_get_string(ini_path_, "server", "svr" + std::to_string(i));
    if (section.empty()) continue;
    int enabled = profile_get_int(ini_path_, section, "enabled", -1);
    bool run = lowered(profile_get_string(ini_path_, section, "state")) == "run";
    std::string kill_name = profile_get_string(ini_path_, section, "killbyname");
    Tfun_process* p = find(section);
    if (!p) {
      if (enabled == 1 && run) add_entry(section);
      continue;
    }
    if (!run) {
      p->terminate();
      // The name comes fresh from the file, so its length is checked here again; add_entry()
      // checked only the earlier value. The stopped entry stays in the list for a later restart.
      if (!kill_name.empty() && kill_name.size() <= kMaxKillName) kill_by_name(kill_name);
    } else if (p->pid() == 0) {
      p->restart();
    }
  }
}

}  // namespace kv
