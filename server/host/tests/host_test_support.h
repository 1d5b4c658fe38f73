// Helpers of the host, guard and installer tests: temporary install trees, copies of the built
// programs, child processes and bounded waits. Used by one test thread.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "testkit/eventually.h"
#include "testkit/temp_dir.h"

namespace kvtest {

// Copies a file (a program or library into a test tree) with the mode given.
inline bool copy_file(const std::string& from, const std::string& to, mode_t mode = 0755) {
  std::string data;
  if (!kv::read_file(from, data)) return false;
  kv::make_dirs(kv::dir_name(to));
  return kv::write_file_atomic(to, data, mode);
}

inline std::string build_bin(const std::string& name) {
  const char* b = std::getenv("KORVU_BUILD_DIR");
  return std::string(b ? b : ".") + "/bin/" + name;
}

// Starts a program with standard output and error into out_file (or /dev/null); -1 when it
// could not be started.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& out_file = {}) {
  kv::tag_spawn_spec spec;
  spec.argv = args;
  spec.output_file = out_file;
  pid_t pid = -1;
  return kv::spawn_program(spec, pid) == 0 ? pid : -1;
}

// Waits for a child; on time-out kills it and returns false.
inline bool wait_exit(pid_t pid, unsigned timeout_ms, int& status) {
  bool ended = kvtest::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return ended;
}

inline std::vector<std::string> read_lines(const std::string& path) {
  std::string text;
  std::vector<std::string> lines;
  if (!kv::read_file(path, text)) return lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

inline bool process_alive(pid_t pid) {
  std::string stat;
  if (!kv::read_file("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
  size_t p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] != 'Z';
}

inline std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
  ::closedir(d);
  return names;
}

}  // namespace kvtest
