/*
 * Ages out files below the program folder: each pass first deletes old files under data/temp, then
 * applies the rules of filesetting.ini to data/transfer. One recursive walk serves both and hands
 * every regular file to the temp or the rules routine. Folders and files are opened relative to
 * the parent's descriptor without following links, so a swapped path component cannot lead the
 * walk elsewhere. The rules are members reloaded in every pass, so they must be loaded before the
 * transfer walk.
 */
#include "server/kernel/filecleaner.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace kv {

namespace {

// Bounds the recursion and the descriptors held, since each level keeps its folder open while its
// subfolders are walked. The start folder is depth 0, so depth 63 is the deepest one entered.
constexpr int kMaxDepth = 64;

// Copies an open file into a new file `dest` (never replacing one); false, with nothing left
// behind, on any failure.
bool copy_to_new_file(int src_fd, const std::string& dest, mode_t mode) {
  // O_EXCL makes an existing dest fail here, so the unlink at the end can only hit the file
  // created by this call. The mask drops the file type bits: 0100644 becomes 0644.
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  if (out < 0) {
    log_syscall_error("open", errno, dest);
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(src_fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      log_syscall_error("read", errno, dest);
      ok = false;
      break;
    }
    // A write may take fewer bytes than asked: after 40000 of 65536, the next round writes the
    // remaining 25536.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        log_syscall_error("write", errno, dest);
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  // A delayed write error may show up only at close; it has to count as a failure because the
  // caller removes the source after a success.
  if (::close(out) != 0 && ok) {
    log_syscall_error("close", errno, dest);
    ok = false;
  }
  if (!ok) ::unlink(dest.c_str());
  return ok;
}

}  // namespace

Tfun_cleanfile::Tfun_cleanfile(std::string program_folder) : folder_(std::move(program_folder)) { arm(kPeriodMs); }

// A running pass uses this class's members, so it must have ended before they are destroyed.
Tfun_cleanfile::~Tfun_cleanfile() {
  disarm();
  request_stop();
  join();
}

// Returns false without a settings file, and the pass then leaves the transfer folder alone. In an
// existing file, a missing saveday means 7 and a missing expdel means 0, the move mode.
bool Tfun_cleanfile::load_rules() {
  saveday_ = 0;
  expmoveto_.clear();
  std::string file = join_path(folder_, "/config/filesetting.ini");
  have_rules_ = file_exists(file);
  if (!have_rules_) return false;
  saveday_ = profile_get_int(file, "setting", "saveday", 7);
  expdel_ = profile_get_int(file, "setting", "expdel", 0);
  if (expdel_ == 0) {
    expmoveto_ = profile_get_string(file, "setting", "expmoveto", "");
    // The setting is a folder written as a prefix (it ends with a separator); either separator.
    for (char& c : expmoveto_) {
      if (c == '\\') c = '/';
    }
  }
  return true;
}

void Tfun_cleanfile::run() {
  ++passes_;
  // The temp folder needs no settings, so it is cleaned even when the rules cannot be loaded.
  walk(join_path(folder_, "/data/temp"), Twalk::temp);
  if (!load_rules()) return;
  walk_folder(join_path(folder_, "/data/transfer"));
}

void Tfun_cleanfile::walk_folder(const std::string& folder) { walk(folder, Twalk::rules); }

void Tfun_cleanfile::walk(const std::string& folder, Twalk how) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) log_syscall_error("open", errno, folder);
    return;
  }
  walk_fd(fd, folder, 0, how);  // closes fd
}

// Takes ownership of dir_fd: closedir closes it with the stream, so it stays valid for the calls
// on the entries until then.
void Tfun_cleanfile::walk_fd(int dir_fd, const std::string& folder, int depth, Twalk how) {
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    log_syscall_error("fdopendir", errno, folder);
    ::close(dir_fd);
    return;
  }
  // The names first, so that moves and deletes do not disturb the listing.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      // Folders starting with a dot are skipped with all they contain; files starting with a dot
      // are still handled.
      if (name[0] == '.' || depth + 1 >= kMaxDepth) continue;
      int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        log_syscall_error("openat", errno, folder + "/" + name);
        continue;
      }
      walk_fd(sub, folder + "/" + name, depth + 1, how);
    } else if (S_ISREG(st.st_mode)) {
      if (how == Twalk::temp) {
        clean_temp_file(dir_fd, folder, name);
      } else {
        clean_file(dir_fd, folder, name);
      }
    }
    // Links, devices, pipes and sockets are never handled.
  }
  ::closedir(dir);
}

void Tfun_cleanfile::clean_file(int dir_fd, const std::string& folder, const std::string& name) {
  std::string path = folder + "/" + name;
  // O_NONBLOCK keeps the open from hanging if a pipe has taken the file's place since the listing.
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    log_syscall_error("openat", errno, path);
    return;
  }
  int64_t created = 0;
  // A saveday of zero or less turns expiry off.
  if (!created_at(fd, path, created) || saveday_ <= 0) {
    ::close(fd);
    return;
  }
  // Division drops the part day: with saveday 7, a file aged 7 days and 23 hours counts as 7 and
  // stays until 8 full days have passed.
  int64_t age_days = (unix_time_now() - created) / kSecondsPerDay;
  if (age_days <= saveday_) {
    ::close(fd);
    return;
  }
  // 1 deletes and 0 moves, if a target is set; any other value leaves the file in place.
  if (expdel_ == 1) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) log_syscall_error("unlinkat", errno, path);
  } else if (expdel_ == 0 && !expmoveto_.empty()) {
    // A file that cannot be moved stays in place; the next pass tries again.
    move_file(dir_fd, name, path, expmoveto_ + name);
  }
  ::close(fd);
}

bool Tfun_cleanfile::created_at(int fd, const std::string& path, int64_t& created) {
  struct statx sx {};
  // The empty path with AT_EMPTY_PATH queries the open descriptor itself, not whatever now bears
  // the name.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_CTIME | STATX_TYPE, &sx) != 0) {
    log_syscall_error("statx", errno, path);
    return false;
  }
  if (!S_ISREG(sx.stx_mode)) return false;
  // Not every file system records a birth time; the fallback is the last status change, which can
  // make a file look younger than it is.
  created = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
  return true;
}

void Tfun_cleanfile::clean_temp_file(int dir_fd, const std::string& folder, const std::string& name) {
  std::string path = folder + "/" + name;
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) log_syscall_error("openat", errno, path);  // a replay may take it meanwhile
    return;
  }
  int64_t created = 0;
  if (created_at(fd, path, created) && unix_time_now() - created > kTempSeconds) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) log_syscall_error("unlinkat", errno, path);
  }
  ::close(fd);
}

bool Tfun_cleanfile::move_file(int dir_fd, const std::string& name, const std::string& path,
                               const std::string& dest) {
  // The no-replace flag makes the check for an existing target and the rename one atomic step.
  if (::renameat2(dir_fd, name.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Saved at once, because later calls may overwrite errno.
  int err = errno;
  if (err == EEXIST) {
    debug_printf("cleaner: %s is not moved: %s exists", path.c_str(), dest.c_str());
    return false;
  }
  if (err == EINVAL || err == ENOSYS || err == EXDEV) {
    // Another file system (or one without the no-replace rename): copy into a new file, then
    // remove the source.
    int src = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (src < 0) {
      log_syscall_error("openat", errno, path);
      return false;
    }
    struct stat st {};
    bool ok = ::fstat(src, &st) == 0 && copy_to_new_file(src, dest, st.st_mode);
    ::close(src);
    if (!ok) return false;
    // The source goes only after the copy is complete and closed, so a failed copy never costs the
    // file.
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
      log_syscall_error("unlinkat", errno, path);
      return false;
    }
    return true;
  }
  log_syscall_error("renameat2", err, path + " -> " + dest);
  return false;
}

}  // namespace kv
