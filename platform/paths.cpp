/*
 * Finds the install folder of the running program and provides path, folder and whole-file
 * helpers. The running program's path goes from module_path into program_folder_of, unless an
 * override guarded by g_override_lock is set. File replacement runs in a fixed order: fill a
 * temporary file with write_fully, close it, then rename it over the target, so a reader opens
 * either the old content or the new.
 */
#include "platform/paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log.h"

namespace kv {
namespace {
std::mutex g_override_lock;
std::string g_override;
}  // namespace

namespace {
std::string read_module_path() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL; the length it returns sets the size of the string.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    log_syscall_error("readlink", errno, "/proc/self/exe");
    return {};
  }
  return std::string(buf, static_cast<size_t>(n));
}
}  // namespace

std::string module_path() {
  // The running program's file does not change: it is read once (a failed read is tried again).
  static const std::string path = read_module_path();
  return path.empty() ? read_module_path() : path;
}

// "/opt/kv/bin/server" and "/opt/kv/tool" both give "/opt/kv"; "/bin/x" gives "/". The recursive
// calls pass an empty view, which ends in the first branch, so they go one level deep.
std::string program_folder_of(std::string_view module_file) {
  if (module_file.empty()) {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) {
      log_syscall_error("getcwd", errno);
      return ".";
    }
    return cwd;
  }
  std::string folder = dir_name(module_file);
  if (folder.empty()) return program_folder_of({});  // a bare file name lives in the current directory
  if (base_name(folder) == "bin") folder = dir_name(folder);
  if (folder.empty()) return program_folder_of({});  // "bin/x": bin/ of the current directory
  return folder;
}

std::string program_folder() {
  {
    std::lock_guard<std::mutex> l(g_override_lock);
    // The copy is made while the lock is held; the lock is released before the path is looked up.
    if (!g_override.empty()) return g_override;
  }
  return program_folder_of(module_path());
}

void set_program_folder_for_test(std::string folder) {
  std::lock_guard<std::mutex> l(g_override_lock);
  g_override = std::move(folder);
}

std::string join_path(std::string_view folder, std::string_view relative) {
  std::string rel(relative);
  for (char& c : rel) if (c == '\\') c = '/';
  std::string out(folder);
  while (!out.empty() && out.size() > 1 && out.back() == '/') out.pop_back();
  if (rel.empty()) return out;
  // After the trimming above, only the root folder "/" still ends in a slash. Dropping the slash
  // of "/etc" then gives "/etc" and not "//etc".
  bool slash_out = !out.empty() && out.back() == '/';
  if (rel.front() == '/' && slash_out) rel.erase(0, 1);
  else if (rel.front() != '/' && !slash_out) out += '/';
  out += rel;
  return out;
}

std::string base_name(std::string_view path) {
  size_t p = path.find_last_of("/\\");
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives an empty string, which callers take as
// the current directory or as no parent.
std::string dir_name(std::string_view path) {
  size_t p = path.find_last_of("/\\");
  if (p == std::string_view::npos) return {};
  if (p == 0) return "/";
  return std::string(path.substr(0, p));
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // A NUL would cut the name short once it is passed to a system call as a C string.
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  if (dir_exists(path)) return true;
  std::string parent = dir_name(path);
  // Works upwards to the nearest existing folder, then creates downwards. dir_name("/") is "/"
  // again, so the comparison with path stops the recursion at the root.
  if (!parent.empty() && parent != path && !dir_exists(parent) && !make_dirs(parent)) return false;
  // EEXIST is accepted because another thread or process may create the folder after the check
  // above. The last dir_exists tells a folder from a file of that name.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    log_syscall_error("mkdir", errno, path);
    return false;
  }
  return dir_exists(path);
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool dir_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file longer than max_bytes is cut there and still counts as success. A read error returns
// false with the bytes read so far left in out.
bool read_file(const std::string& path, std::string& out, size_t max_bytes) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  while (out.size() < max_bytes) {
    size_t want = std::min(sizeof buf, max_bytes - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_syscall_error("read", errno, path);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

namespace {

// The temporary file beside `path`, filled and moved over it; mode < 0 keeps the mode of a file
// being replaced (a settings file holding a password may be 0600), else the file gets `mode`.
bool write_atomic(const std::string& path, std::string_view data, int mode) {
  static std::atomic<unsigned> serial{0};
  // Process id and serial keep concurrent writers apart. The file sits beside the target because
  // rename cannot cross file systems.
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++serial);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode < 0 ? 0644 : mode);
  if (fd < 0) {
    log_syscall_error("open", errno, tmp);
    return false;
  }
  struct stat old;
  // The umask filters the mode given to open, so fchmod sets the exact bits while the file is
  // still empty.
  if (mode >= 0) {
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) log_syscall_error("fchmod", errno, tmp);
  } else if (::stat(path.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0) {
    log_syscall_error("fchmod", errno, tmp);
  }
  if (!write_fully(fd, data, tmp)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  // Some file systems report a failed write only at close, so this is checked before the old file
  // is replaced.
  if (::close(fd) != 0) {
    log_syscall_error("close", errno, tmp);
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    log_syscall_error("rename", errno, tmp + " -> " + path);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool write_fully(int fd, std::string_view data, const std::string& name) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_syscall_error("write", errno, name);
      return false;
    }
    // A write may take only part: with 10 bytes and 4 taken, the next round offers the last 6.
    done += static_cast<size_t>(n);
  }
  return true;
}

bool write_file_atomic(const std::string& path, std::string_view data) { return write_atomic(path, data, -1); }

bool write_file_atomic(const std::string& path, std::string_view data, unsigned mode) {
  // The mask keeps the value non-negative, so it cannot be mistaken for the -1 that means keeping
  // the old mode.
  return write_atomic(path, data, static_cast<int>(mode & 07777));
}

}  // namespace kv
