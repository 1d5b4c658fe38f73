// Finding the processes of one program file, for the end-to-end tests and the fault program.
// Free functions without state; thread-safe.
#pragma once
#include <dirent.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kvstack {

// Processes whose program file is `exe`, read straight from /proc (a shell loop forking one
// readlink per process takes longer than a test can wait on a loaded machine).
inline std::vector<pid_t> processes_of(const std::string& exe) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || !end || *end != '\0') continue;
    char link[4096];
    std::string at = std::string("/proc/") + e->d_name + "/exe";
    ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    if (std::string(link, static_cast<size_t>(n)) == exe) out.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return out;
}

}  // namespace kvstack
