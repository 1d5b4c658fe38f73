// Helpers of the host, guard and installer tests: temporary install trees, copies of the built
// programs, child processes and bounded waits. Used by one test thread.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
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
#include "testkit/eventually.h"

extern char** environ;

namespace kvtest {

inline std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvhost.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return {};
  return buf.data();
}

inline void remove_tree(const std::string& dir) {
  if (dir.size() < 6) return;
  ::nftw(
      dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

inline bool copy_file(const std::string& from, const std::string& to, mode_t mode = 0755) {
  std::string data;
  if (!kv::read_file(from, data)) return false;
  kv::make_dirs(kv::dir_name(to));
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  return ::close(fd) == 0;
}

inline std::string build_bin(const std::string& name) {
  const char* b = std::getenv("KORVU_BUILD_DIR");
  return std::string(b ? b : ".") + "/bin/" + name;
}

// Starts a program with standard output and error into out_file (or /dev/null).
inline pid_t spawn(const std::vector<std::string>& args, const std::string& out_file = {}) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.empty() ? "/dev/null" : out_file.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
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
