// The benchmark watcher of bench/common/bench_reaper.h: whichever way a benchmark ends, the
// process it registered is ended and the command it registered is run (here: its folder removed),
// and nothing is done for what it forgot. The benchmark is bench_reaper_probe, a program of its
// own run in a process group of its own.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testkit/eventually.h"
#include "testkit/temp_dir.h"

extern char** environ;

namespace {

// The state letter of /proc/PID/stat and its process group; false when there is no such process.
bool read_stat(pid_t pid, char& state, pid_t& group) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  char buf[1024] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string s(buf, n);
  size_t close = s.rfind(')');
  if (close == std::string::npos) return false;
  int ppid = 0, pgrp = 0;
  if (std::sscanf(s.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return false;
  group = pgrp;
  return true;
}

bool alive(pid_t pid) {
  char state = 0;
  pid_t group = 0;
  return read_stat(pid, state, group) && state != 'Z';
}

// Whether any live process is in the process group `group`.
bool group_alive(pid_t group) {
  DIR* d = opendir("/proc");
  if (!d) return true;
  bool found = false;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    char state = 0;
    pid_t g = 0;
    if (read_stat(static_cast<pid_t>(pid), state, g) && g == group && state != 'Z') found = true;
  }
  closedir(d);
  return found;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

struct Probe {
  pid_t pid = 0;
  FILE* out = nullptr;  // the probe's standard output
};

Probe start_probe(const std::string& how, const std::string& folder, const std::string& sleeper) {
  Probe p;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return p;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string program = KV_REAPER_PROBE;
  std::vector<char*> argv = {program.data(), const_cast<char*>(how.c_str()), const_cast<char*>(folder.c_str()),
                             const_cast<char*>(sleeper.c_str()), nullptr};
  if (posix_spawn(&p.pid, program.c_str(), &actions, &attr, argv.data(), environ) != 0) p.pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  p.out = fdopen(fds[0], "r");
  return p;
}

pid_t read_pid(FILE* f) {
  int pid = 0;
  return f && std::fscanf(f, "%d", &pid) == 1 ? pid : 0;
}

struct Row {
  const char* what;
  const char* how;      // how the probe ends (see bench_reaper_probe.cpp)
  const char* sleeper;  // plain, group or stubborn
  int signal;           // sent to the probe once it has registered; 0: none
  bool to_group;        // the signal goes to the probe's whole process group
  bool cleaned;         // the sleeper ends and the folder goes
};

const Row kRows[] = {
    {"the benchmark returns from main", "return", "plain", 0, false, true},
    {"the benchmark calls exit(3)", "exit", "plain", 0, false, true},
    {"another thread of the benchmark calls exit(3)", "thread_exit", "plain", 0, false, true},
    {"the benchmark aborts", "abort", "plain", 0, false, true},
    {"an exception leaves main", "throw", "plain", 0, false, true},
    {"the benchmark crashes", "crash", "plain", 0, false, true},
    {"the benchmark is sent SIGINT", "wait", "plain", SIGINT, false, true},
    {"the benchmark is sent SIGTERM", "wait", "plain", SIGTERM, false, true},
    {"the benchmark is killed (SIGKILL)", "wait", "plain", SIGKILL, false, true},
    {"the benchmark's whole process group is killed", "wait", "plain", SIGKILL, true, true},
    {"a registered process group ends whole", "exit", "group", 0, false, true},
    {"a process that ignores SIGTERM is killed", "exit", "stubborn", 0, false, true},
    {"a child forked by the benchmark does not hold the work back", "fork", "plain", 0, false, true},
    {"what the benchmark forgot is left alone", "forget", "plain", 0, false, false},
};

TEST(BenchReaper, EndsWhatTheBenchmarkRegisteredHoweverItEnds) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    std::string folder = kvtest::make_temp_dir("kvreaper");
    ASSERT_FALSE(folder.empty());
    Probe probe = start_probe(row.how, folder, row.sleeper);
    ASSERT_GT(probe.pid, 0);
    pid_t sleeper = read_pid(probe.out);
    ASSERT_GT(sleeper, 0) << "the probe printed no sleeper";
    pid_t forked = std::string(row.how) == "fork" ? read_pid(probe.out) : 0;
    if (row.signal) ASSERT_EQ(kill(row.to_group ? -probe.pid : probe.pid, row.signal), 0);
    int status = 0;
    ASSERT_EQ(waitpid(probe.pid, &status, 0), probe.pid);
    std::fclose(probe.out);
    const bool group = std::string(row.sleeper) == "group";
    auto sleeper_alive = [&] { return group ? group_alive(sleeper) : alive(sleeper); };
    if (row.cleaned) {
      // A stubborn sleeper gets SIGKILL 10 s after SIGTERM.
      EXPECT_TRUE(kvtest::eventually([&] { return !sleeper_alive() && !exists(folder); }, 30000))
          << "sleeper alive: " << sleeper_alive() << ", folder there: " << exists(folder);
    } else {
      EXPECT_TRUE(kvtest::stays([&] { return sleeper_alive() && exists(folder); }, 1000));
    }
    if (forked > 0) {
      EXPECT_TRUE(alive(forked)) << "the forked child was to live on";
      kill(forked, SIGKILL);
    }
    kill(group ? -sleeper : sleeper, SIGKILL);
    kvtest::remove_tree(folder);
  }
}

}  // namespace
