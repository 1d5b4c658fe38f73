/*
 * Turns a received byte stream of fixed-size records and file contents into files and folders on
 * disk. The feed loop switches between two states: while an open writer still expects bytes, input
 * is file content; otherwise it fills the next record, which then makes a folder or opens a file.
 * Content goes to a temporary file beside the target and takes its final name only when complete,
 * without replacing an existing file. The first failure is remembered, removes the temporary file
 * and makes later feeding return false.
 */
#include "client/transfer/core/direct_stream.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "client/foundation/file_names.h"
#include "framework/packet.h"
#include "platform/codepage.h"
#include "platform/log.h"

namespace kv {

namespace {

// Limit in bytes for a path built from a record's name, checked after each part is added.
constexpr size_t kMaxPath = 4000;

// Empty parts are kept, so a doubled or trailing backslash yields an empty part that the name
// check later refuses. The result has at least one entry, even for an empty name, and target_of()
// relies on that.
std::vector<std::string> split_name(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t at = name.find('\\', start);
    parts.push_back(name.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

// Makes the folder when it is missing; an existing folder is taken, anything else (a file, a link)
// is refused.
bool ensure_folder(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link that points to a folder counts as a link and is
  // refused.
  if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  // Something may have created the path between the look and the mkdir, so its kind is checked
  // again.
  if (errno == EEXIST && ::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  log_syscall_error("mkdir", errno, path);
  return false;
}

// A bare name gives ".", "/a" gives "/", and "/x/a" gives "/x".
std::string parent_of(const std::string& path) {
  const size_t at = path.rfind('/');
  return at == std::string::npos ? std::string(".") : (at == 0 ? std::string("/") : path.substr(0, at));
}

std::string base_of(const std::string& path) {
  const size_t at = path.rfind('/');
  return at == std::string::npos ? path : path.substr(at + 1);
}

// "name(n).ext" of a path.
std::string numbered(const std::string& path, int n) {
  const std::string folder = parent_of(path);
  const std::string base = base_of(path);
  const size_t dot = base.rfind('.');
  // Only the last dot starts the extension, so "a.tar.gz" becomes "a.tar(1).gz". A leading dot is
  // part of the stem: ".profile" becomes ".profile(1)".
  const std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot);
  return folder + "/" + stem + "(" + std::to_string(n) + ")" + ext;
}

// Renames `from` to `to` without ever replacing a file: a taken name becomes "name(n).ext". The
// name it landed under into `landed`.
bool land(const std::string& from, const std::string& to, std::string& landed) {
  // The plain name is tried first, then (1) up to (9999). The rename itself detects a taken name,
  // so no gap lies between checking and claiming it.
  for (int n = 0; n < 10000; ++n) {
    const std::string target = n == 0 ? to : numbered(to, n);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      landed = target;
      return true;
    }
    if (errno == EEXIST) continue;
    // EINVAL and ENOSYS mean that the no-replace rename is not supported here, so these two go on
    // to the hard link; other errors end the attempt.
    if (errno != EINVAL && errno != ENOSYS) {
      log_syscall_error("renameat2", errno, target);
      return false;
    }
    // A file system without the no-replace rename: a hard link never replaces either.
    if (::link(from.c_str(), target.c_str()) == 0) {
      ::unlink(from.c_str());
      landed = target;
      return true;
    }
    if (errno == EEXIST) continue;
    log_syscall_error("link", errno, target);
    return false;
  }
  return false;
}

// A new empty file beside the target, under a name of its own.
bool make_temp(const std::string& target, std::string& out) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint32_t r = 0;
    // If no random bytes come, the attempt number stands in, so each retry still uses a different
    // name.
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = static_cast<uint32_t>(attempt);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", r);
    std::string base = base_of(target);
    // Leaves room for the additions: 180 bytes plus two dots, eight hex digits and ".part" make
    // 195, below the usual limit of 255 for a name.
    if (base.size() > 180) base.resize(180);
    const std::string temp = parent_of(target) + "/." + base + "." + suffix + ".part";
    // O_EXCL makes the open fail when the name exists, so an existing file is never taken over;
    // EEXIST leads to another suffix.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      out = temp;
      return true;
    }
    if (errno != EEXIST) {
      log_syscall_error("open", errno, temp);
      return false;
    }
  }
  return false;
}

}  // namespace

tag_file_progress progress_of(uint64_t done, uint64_t total, uint32_t elapsed_ms, bool receiving) {
  tag_file_progress p;
  p.done = done;
  p.total = total;
  p.flag = receiving ? 1 : 0;
  const double seconds = elapsed_ms * 0.001;
  // The speed is set only in the first 100 ms of each second and is the average since the start:
  // 3000000 done at 2050 ms gives 1463414, while at 2500 ms the field is left alone. The second
  // test avoids dividing by zero at the start.
  if (elapsed_ms % 1000 < 100 && seconds > 0) p.speed = static_cast<uint32_t>(static_cast<double>(done) / seconds);
  return p;
}

bool is_safe_name_part(const std::string& part) {
  // The limit of 255 counts bytes, not characters. Valid UTF-8 is required before the conversion
  // below.
  if (part.empty() || part == "." || part == ".." || part.size() > 255 || !is_valid_utf8(part)) return false;
  const std::u16string wide = utf8_to_utf16(part);
  return check_file_name(wide.c_str()) == 0;
}

Tfun_stream_receiver::~Tfun_stream_receiver() { abandon(); }

void Tfun_stream_receiver::set_file(const std::string& path) {
  folder_mode_ = false;
  file_path_ = path;
}

void Tfun_stream_receiver::set_folder(const std::string& folder) {
  folder_mode_ = true;
  folder_ = folder;
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
}

// Keeps the first reason but logs each one. It returns false so that callers can clean up and
// leave in one statement.
bool Tfun_stream_receiver::fail(const std::string& why) {
  if (error_.empty()) error_ = why;
  log_error("transfer: %s", why.c_str());
  abandon();
  return false;
}

// Also run by the destructor, so a transfer that is dropped midway leaves no temporary file. It
// may run repeatedly, since the writer and the name are cleared; a file that is already gone is no
// error.
void Tfun_stream_receiver::abandon() {
  if (writer_) writer_->close();
  writer_.reset();
  if (!temp_.empty() && ::unlink(temp_.c_str()) != 0 && errno != ENOENT) log_syscall_error("unlink", errno, temp_);
  temp_.clear();
}

bool Tfun_stream_receiver::target_of(const std::string& name, bool is_folder, std::string& out) {
  const std::vector<std::string> parts = split_name(name);
  // Every part is checked before the first folder is made, so a refused name leaves nothing behind
  // on disk.
  for (const std::string& part : parts) {
    if (!is_safe_name_part(part)) return false;
  }
  if (!ensure_folder(folder_)) return false;
  std::string path = folder_;
  // A file's last part is not a folder: the file "a\b\c.txt" makes a and a/b, while a folder
  // record of three parts makes all three.
  const size_t folders = is_folder ? parts.size() : parts.size() - 1;
  for (size_t i = 0; i < parts.size(); ++i) {
    path += "/" + parts[i];
    if (path.size() > kMaxPath) return false;
    if (i < folders && !ensure_folder(path)) return false;
  }
  if (folder_name_.empty()) folder_name_ = parts[0];
  out = path;
  return true;
}

bool Tfun_stream_receiver::begin_file(const std::string& target, uint64_t size) {
  target_ = target;
  if (!make_temp(target, temp_)) return fail("cannot create a file beside " + target);
  writer_ = std::make_unique<Tfun_writefile>();
  writer_->set_expected_size(size);
  if (!writer_->open(temp_)) return fail("cannot write " + temp_);
  ++files_;
  // An empty file has no content bytes to trigger its completion in feed(), so it is landed at
  // once.
  if (size == 0) return finish_file();
  return true;
}

bool Tfun_stream_receiver::finish_file() {
  writer_->close();
  writer_.reset();
  std::string landed;
  // The writer is closed before the rename. temp_ is cleared only after landing, so a failure here
  // still lets fail() remove the temporary file.
  if (!land(temp_, target_, landed)) return fail("cannot land " + target_);
  temp_.clear();
  // The landed name can differ from the requested one, for instance "a(1).txt" when "a.txt" was
  // taken.
  if (!folder_mode_) landed_file_ = landed;
  return true;
}

bool Tfun_stream_receiver::on_record_whole() {
  record_fill_ = 0;
  if (std::memcmp(record_.marker, kPacketMarkerBytes, 4) != 0) return fail("a record without its marker");
  ++records_;
  if (record_.is_folder > 1) return fail("a record of an unknown kind");
  const std::string name = fixed_text(record_.name, sizeof record_.name);
  if (record_.is_folder) {
    if (!folder_mode_) return fail("a folder record in a single-file transfer");
    std::string path;
    if (!target_of(name, true, path)) return fail("a refused folder name: " + name);
    return true;
  }
  // Taking the minimum keeps the unsigned subtraction from wrapping. With a total of 100 and 60
  // received, a size of 40 passes and 41 is refused.
  if (record_.size > total_ - std::min(total_, received_)) return fail("a file past the offer's total: " + name);
  std::string target;
  if (folder_mode_) {
    if (!target_of(name, false, target)) return fail("a refused file name: " + name);
  } else {
    if (files_ > 0) return fail("a second file in a single-file transfer");
    // In single-file mode the path comes from set_file(); the name in the record does not affect
    // where the file goes.
    target = file_path_;
  }
  return begin_file(target, record_.size);
}

bool Tfun_stream_receiver::feed(const uint8_t* data, size_t n, const std::function<bool()>& on_record) {
  if (!error_.empty()) return false;
  size_t at = 0;
  while (at < n) {
    if (writer_ && writer_->remaining() > 0) {
      // Takes no more than the current file still needs; what is left in the buffer belongs to the
      // next record.
      const size_t take = static_cast<size_t>(std::min<uint64_t>(writer_->remaining(), n - at));
      if (received_ + take > total_) return fail("bytes past the offer's total");
      bool complete = false;
      if (!writer_->write(data + at, static_cast<uint32_t>(take), complete)) return fail("cannot write " + target_);
      received_ += take;
      at += take;
      if (writer_->remaining() == 0 && !finish_file()) return false;
      continue;
    }
    // A record may arrive split over several calls. The part received so far stays in record_, and
    // record_fill_ tells where the next piece goes.
    const size_t take = std::min<size_t>(kFileNodeSize - record_fill_, n - at);
    std::memcpy(reinterpret_cast<uint8_t*>(&record_) + record_fill_, data + at, take);
    record_fill_ += static_cast<uint32_t>(take);
    at += take;
    if (record_fill_ < kFileNodeSize) break;
    if (!on_record_whole()) return false;
    // Called only after the record was accepted and its folder or file made, so a refused record
    // is not acknowledged.
    if (on_record && !on_record()) return fail("the acknowledgement could not be sent");
  }
  return true;
}

}  // namespace kv
