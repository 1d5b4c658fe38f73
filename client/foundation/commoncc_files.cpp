// Tfun_commoncc: path parts, existence, folders, sizes, picture types, unique names, processes.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "client/foundation/fun_commoncc.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/log.h"

extern char** environ;

namespace kv {
namespace {

bool is_sep(char16_t c) { return c == u'/' || c == u'\\'; }

int last_sep(std::u16string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (is_sep(path[i])) return static_cast<int>(i);
  }
  return -1;
}

bool make_one_dir(const std::string& path) {
  if (path.empty()) return false;
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  // A file of this name also ends here; create_directory_path tells it from a folder by its final
  // check.
  if (errno == EEXIST) return true;
  log_syscall_error("mkdir", errno, path);
  return false;
}

// Deletes depth first what lies below the folder, but only paths longer than min_length bytes.
// With 20, /home/u/cache/a.txt (19) stays and /home/u/cache/abc.txt (21) goes. The top folder
// itself is exempt from the length test, yet rmdir removes it only when nothing was left in it.
bool delete_tree(const std::string& folder, size_t min_length, bool top) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return true;  // could not be listed: nothing to remove
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string full = folder + "/" + name;
    struct stat st;
    // lstat does not follow links: a link to a folder is unlinked itself, and what it points to
    // stays.
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Folders with a leading dot are kept, and with them the folders above.
      if (name[0] == '.') continue;
      delete_tree(full, min_length, false);
    } else if (full.size() > min_length) {
      if (::unlink(full.c_str()) != 0) log_syscall_error("unlink", errno, full);
    }
  }
  ::closedir(dir);
  if (!top && folder.size() <= min_length) return false;
  if (::rmdir(folder.c_str()) != 0) {
    if (errno != ENOTEMPTY) log_syscall_error("rmdir", errno, folder);
    return false;
  }
  return true;
}

// Returns the number of entries that are not folders and adds their sizes to total, which it does
// not clear. The limit applies to each call's own count, which includes what its subfolders gave;
// lstat keeps links from leading the recursion in a circle.
int folder_size(const std::string& folder, uint64_t& total) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  int count = 0;
  while (dirent* e = ::readdir(dir)) {
    // One entry past the listing's limit is read, so that a caller sees "more than 10000".
    if (count > 10000) break;
    std::string name = e->d_name;
    std::string full = folder + "/" + name;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (name[0] == '.' && name.size() <= 2) continue;
      count += folder_size(full, total);
    } else {
      total += static_cast<uint64_t>(st.st_size);
      ++count;
    }
  }
  ::closedir(dir);
  return count;
}

// Splits a parameter text at blanks; double quotes group words and are removed.
std::vector<std::string> split_params(const std::string& params) {
  std::vector<std::string> args;
  std::string cur;
  // have marks a started word apart from its text, so that an empty pair of quotes still gives an
  // argument: -a "b c" "" becomes three, the last one empty.
  bool quoted = false, have = false;
  for (char c : params) {
    if (c == '"') {
      quoted = !quoted;
      have = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (have) args.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) args.push_back(cur);
  return args;
}

// Starts argv[0] (searched in PATH when it holds no '/'); the child is reaped by a detached
// waiter unless the caller waits. Returns the pid or -1.
// Starts the program of argv_text[0] (searched on PATH) with those arguments, in the folder
// `working_folder` when one is given.
pid_t spawn(const std::vector<std::string>& argv_text, const std::string& working_folder = std::string()) {
  std::vector<char*> argv;
  // The pointers reach into argv_text, which must stay unchanged until the spawn has returned.
  for (const std::string& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Changes the folder in the child only; this process keeps its own.
  if (!working_folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawnp returns the error number itself, so rc is logged and not errno.
    log_syscall_error("posix_spawnp", rc, argv_text[0]);
    return -1;
  }
  return pid;
}

// An ended child stays a zombie until its parent waits for it; the detached thread does so without
// holding up the caller. The pid must not be waited for elsewhere after this.
void reap_later(pid_t pid) {
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

// Returns the last separator's index: /home/a.txt gives 5 and /home, or /home/ with backslash set.
// For -1 (no separator) and 0 (directly below the root) out stays untouched.
int Tfun_commoncc::extract_file_dir(std::u16string_view path, std::u16string& out, bool backslash) {
  int i = last_sep(path);
  if (i < 1) return i;
  out = path.substr(0, static_cast<size_t>(i));
  if (backslash) out += u'/';
  return i;
}

void Tfun_commoncc::extract_file_name(std::u16string_view path, std::u16string& out, bool no_extension) {
  int i = last_sep(path);
  std::u16string_view name = path.substr(static_cast<size_t>(i + 1));
  if (no_extension) {
    size_t dot = name.rfind(u'.');
    if (dot != std::u16string_view::npos) name = name.substr(0, dot);
  }
  out = name;
}

void Tfun_commoncc::extract_file_ext(std::u16string_view path, std::u16string& out, bool dot) {
  size_t i = path.rfind(u'.');
  if (i == std::u16string_view::npos || i < 1) return;
  out = path.substr(dot ? i : i + 1);
}

// Folders count too, so get_unique_file_name also avoids their names.
bool Tfun_commoncc::file_exists(std::u16string_view path) {
  if (path.empty()) return false;
  return ::access(to_system_path(path).c_str(), F_OK) == 0;
}

bool Tfun_commoncc::directory_exists(std::u16string_view path) {
  std::string p = to_system_path(path);
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return false;
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Tfun_commoncc::create_directory_path(std::u16string_view path) {
  std::string p = to_system_path(path);
  size_t first = p.find('/');
  if (first != std::string::npos) {
    // Creates the parents from the top: /a/b/c makes /a and /a/b here and the last folder after
    // the loop. A prefix that ends in a slash comes from a doubled one and is skipped.
    for (size_t i = p.find('/', first + 1); i != std::string::npos; i = p.find('/', i + 1)) {
      std::string part = p.substr(0, i);
      if (!part.empty() && part.back() != '/') make_one_dir(part);
    }
  }
  make_one_dir(p);
  return directory_exists(path);
}

bool Tfun_commoncc::create_file_dir(std::u16string_view file_path) {
  int i = last_sep(file_path);
  if (i < 1) return false;
  return create_directory_path(file_path.substr(0, static_cast<size_t>(i)));
}

bool Tfun_commoncc::delete_directory(std::u16string_view folder, size_t min_length) {
  std::string p = to_system_path(folder);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return false;
  return delete_tree(p, min_length, true);
}

uint64_t Tfun_commoncc::get_file_size(std::u16string_view path, bool& failed) {
  failed = false;
  std::string p = to_system_path(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    failed = true;
    return 0;
  }
  struct stat st;
  uint64_t size = 0;
  if (::fstat(fd, &st) == 0) {
    size = static_cast<uint64_t>(st.st_size);
  } else {
    log_syscall_error("fstat", errno, p);
  }
  ::close(fd);
  return size;
}

void Tfun_commoncc::get_last_error_text(std::u16string& out) {
  // Read first, since any later call may change errno.
  int err = errno;
  if (err == 0) {
    out.clear();
    return;
  }
  char buf[256];
  // The GNU strerror_r may return a text outside buf, so the returned pointer is used.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  out = utf8_to_utf16(text ? text : "");
}

int Tfun_commoncc::get_folder_size(std::u16string_view folder, uint64_t& total) {
  std::string p = to_system_path(folder);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return folder_size(p, total);
}

uint64_t Tfun_commoncc::get_disk_free_space(std::u16string_view path) {
  struct statvfs sv;
  std::string p = to_system_path(path);
  if (::statvfs(p.c_str(), &sv) != 0) {
    log_syscall_error("statvfs", errno, p);
    return 0;
  }
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize; the cast makes the
  // product 64 bits wide.
  return static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
}

// Goes by the leading bytes, not the name. A result from 0 to 4 is also the index into kExt; 5
// stands for unreadable or unknown and leaves ext alone.
int Tfun_commoncc::get_image_type(std::u16string_view path, std::u16string* ext) {
  std::FILE* f = std::fopen(to_system_path(path).c_str(), "rb");
  if (!f) return 5;
  unsigned char b[4] = {0, 0, 0, 0};
  size_t got = std::fread(b, 1, 4, f);
  std::fclose(f);
  int type = 5;
  if (got >= 2 && b[0] == 0x42 && b[1] == 0x4D) type = 0;
  else if (got >= 4 && b[0] == 0x47 && b[1] == 0x49 && b[2] == 0x46 && b[3] == 0x38) type = 1;
  else if (got >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) type = 2;
  else if (got >= 4 && b[0] == 0x89 && b[1] == 0x50 && b[2] == 0x4E && b[3] == 0x47) type = 3;
  else if (got >= 4 && b[0] == 0x49 && b[1] == 0x49 && b[2] == 0x2A && b[3] == 0x00) type = 4;
  static const char16_t* const kExt[5] = {u".bmp", u".gif", u".jpg", u".png", u".tif"};
  if (ext && type < 5) *ext = kExt[type];
  return type;
}

// Counts up until a name is free: a.txt, a(1).txt, a(2).txt. A number already there is raised, so
// a(9).txt is followed by a(10).txt, while a(x).txt becomes a(x)(1).txt. Nothing is created, so
// the name is not reserved for the caller.
bool Tfun_commoncc::get_unique_file_name(std::u16string_view path, std::u16string& out) {
  std::u16string candidate(path);
  // Each step re-checks existence; the bound keeps a folder full of numbered names from looping.
  for (int step = 0; step < 100000; ++step) {
    if (!file_exists(candidate)) {
      out = candidate;
      return true;
    }
    // Only the file name part counts: a '(' or '.' in a folder name is not the name's.
    size_t name_start = static_cast<size_t>(last_sep(candidate) + 1);
    size_t dot = candidate.rfind(u'.');
    if (dot == std::u16string::npos || dot < name_start) dot = candidate.size();
    size_t open = candidate.rfind(u'(', dot == candidate.size() ? std::u16string::npos : dot);
    bool numbered = false;
    std::u16string next;
    if (open != std::u16string::npos && open >= name_start && open >= 1) {
      size_t close = candidate.find(u')', open + 1);
      if (close != std::u16string::npos && close > open + 1 && close < dot) {
        uint64_t n = 0;
        bool digits = true;
        for (size_t k = open + 1; k < close; ++k) {
          char16_t c = candidate[k];
          // The bound is checked before the next digit is added, so n cannot overflow; a longer
          // number counts as plain text.
          if (c < u'0' || c > u'9' || n > 100000000000ULL) {
            digits = false;
            break;
          }
          n = n * 10 + static_cast<uint64_t>(c - u'0');
        }
        if (digits) {
          numbered = true;
          next = candidate.substr(0, open) + u"(" + utf8_to_utf16(std::to_string(n + 1)) + u")" +
                 candidate.substr(dot);
        }
      }
    }
    if (!numbered) next = candidate.substr(0, dot) + u"(1)" + candidate.substr(dot);
    candidate = next;
  }
  return false;
}

bool Tfun_commoncc::shell_open(std::u16string_view target, bool hidden) {
  if (hidden) {
    log_error("shell open: the desktop's opener cannot start a program hidden; not opened");
    return false;
  }
  // Success means that the opener was started, not that it could open the target.
  pid_t pid = spawn({"xdg-open", to_system_path(target)});
  if (pid < 0) return false;
  reap_later(pid);
  return true;
}

// Shows a folder in the desktop's file manager, started in the working folder when that exists (else
// in the folder). Exploring shows a folder: a file (which the opener would open, or run) is refused.
bool Tfun_commoncc::shell_explore(std::u16string_view folder, std::u16string_view working_folder) {
  if (!directory_exists(folder)) return false;
  const std::string cwd = directory_exists(working_folder) ? to_system_path(working_folder) : to_system_path(folder);
  pid_t pid = spawn({"xdg-open", to_system_path(folder)}, cwd);
  if (pid < 0) return false;
  reap_later(pid);
  return true;
}

// Polls every 10 ms until the child ends or the time is up. The result is true whenever the
// program was started, whatever its exit status; a timeout of 0 does not wait at all.
bool Tfun_commoncc::run_and_wait(std::u16string_view program, std::u16string_view params, uint32_t timeout_ms,
                                 int show) {
  std::vector<std::string> argv{to_system_path(program)};
  for (std::string& a : split_params(utf16_to_utf8(params))) argv.push_back(std::move(a));
  pid_t pid = spawn(argv);
  if (pid < 0) return false;
  if (timeout_ms == 0) {
    reap_later(pid);
    return true;
  }
  uint64_t deadline = get_tick_count64() + timeout_ms;
  while (true) {
    int status;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // When waitpid fails for another reason than an interruption, there is no child left to wait
    // for, so the loop ends.
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (get_tick_count64() >= deadline) break;
    sleep_ms(10);
  }
  reap_later(pid);  // still running after the time-out: it goes on, reaped when it ends
  return true;
}

// Passes everything on to run_and_wait, so no rights are added here to those of this process.
bool Tfun_commoncc::run_elevated_and_wait(std::u16string_view program, std::u16string_view params,
                                          uint32_t timeout_ms, int show) {
  return run_and_wait(program, params, timeout_ms, show);
}

}  // namespace kv
