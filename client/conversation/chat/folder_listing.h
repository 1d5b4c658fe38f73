// The one folder listing of the emoticon sets, the favourites and the quick replies: the names in
// a folder, "." and ".." left out by name (never by their place in the listing), sorted so that
// every run shows the same order. Any thread.
#pragma once
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/log.h"

namespace kv {

// False, names empty, when the folder cannot be opened (logged).
inline bool list_folder(const std::string& folder, std::vector<std::string>& names) {
  names.clear();
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    log_syscall_error("opendir", errno, folder);
    return false;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return true;
}

// The folder with a trailing "/" (an empty folder stays empty).
inline std::string with_slash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// The ASCII letters of a name in lower case; other bytes stay.
inline std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace kv
