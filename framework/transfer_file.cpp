#include "framework/transfer_file.h"

#include "framework/packet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

// The bytes read ahead of a reader, one chunk per thread, shared by every reader the thread
// serves: a reader holds no buffer of its own, so a connection that opens a file and then asks for
// nothing more costs a descriptor, not a chunk. The chunk names the open file it holds (a number
// given at each open) and the file offset of its first byte; a reader finds its bytes there while
// no other reader on the thread has read since, and reads them again from the file otherwise.
struct tag_read_ahead {
  uint64_t file = 0;  // 0: holds nothing
  uint64_t start = 0;
  uint32_t fill = 0;
  uint32_t capacity = 0;
  std::unique_ptr<uint8_t[]> bytes;
};
thread_local tag_read_ahead t_read_ahead;
std::atomic<uint64_t> g_files_opened{0};

}  // namespace

Tfile_reader::Tfile_reader(uint32_t chunk_size) : chunk_size_(chunk_size ? chunk_size : 4096) {}

Tfile_reader::~Tfile_reader() { close(); }

bool Tfile_reader::open(const std::string& path) {
  close();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log_syscall_error("open", errno, path);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    log_syscall_error("fstat", errno, path);
    ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  file_ = ++g_files_opened;
  size_ = static_cast<uint64_t>(st.st_size);
  delivered_ = 0;
  return true;
}

bool Tfile_reader::read(uint8_t* out, uint32_t want, uint32_t& got, bool& end) {
  got = 0;
  end = false;
  if (fd_ < 0) return false;
  tag_read_ahead& ahead = t_read_ahead;
  while (got < want && delivered_ < size_) {
    if (ahead.file != file_ || delivered_ < ahead.start || delivered_ >= ahead.start + ahead.fill) {
      // Read the next chunk from where this reader stands, never past the size taken at open.
      if (ahead.capacity < chunk_size_) {
        ahead.file = 0;
        ahead.bytes.reset(new uint8_t[chunk_size_]);
        ahead.capacity = chunk_size_;
      }
      uint64_t left = size_ - delivered_;
      uint32_t ask = left < chunk_size_ ? static_cast<uint32_t>(left) : chunk_size_;
      ssize_t n;
      do {
        n = ::pread(fd_, ahead.bytes.get(), ask, static_cast<off_t>(delivered_));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        ahead.file = 0;
        if (n < 0) log_syscall_error("pread", errno, "transfer file");
        return false;  // unreadable, or the file became shorter than announced
      }
      ahead.file = file_;
      ahead.start = delivered_;
      ahead.fill = static_cast<uint32_t>(n);
    }
    const uint32_t at = static_cast<uint32_t>(delivered_ - ahead.start);
    uint32_t take = ahead.fill - at;
    if (take > want - got) take = want - got;
    std::memcpy(out + got, ahead.bytes.get() + at, take);
    got += take;
    delivered_ += take;
  }
  end = delivered_ >= size_;
  return true;
}

void Tfile_reader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (t_read_ahead.file == file_) t_read_ahead.file = 0;
  file_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Writer

Tfile_writer::Tfile_writer() = default;

Tfile_writer::~Tfile_writer() { abort(); }

bool Tfile_writer::create(const std::string& final_path, uint64_t expected) {
  abort();
  std::string folder = dir_name(final_path);
  std::random_device rd;
  for (int attempt = 0; attempt < 8; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, ".kvpart-%08x%08x", rd(), rd());
    std::string temp = join_path(folder, name);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (!buffer_) buffer_.reset(new uint8_t[kBufferSize]);
      fd_ = fd;
      temp_path_ = temp;
      final_path_ = final_path;
      expected_ = expected;
      received_ = 0;
      failed_ = false;
      fill_ = 0;
      return true;
    }
    if (errno != EEXIST) {
      log_syscall_error("open", errno, temp);
      return false;
    }
  }
  return false;
}

bool Tfile_writer::flush() {
  uint32_t done = 0;
  while (done < fill_) {
    ssize_t n = ::write(fd_, buffer_.get() + done, fill_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log_syscall_error("write", errno, temp_path_);
      failed_ = true;
      return false;
    }
    done += static_cast<uint32_t>(n);
  }
  fill_ = 0;
  return true;
}

bool Tfile_writer::write(const uint8_t* data, uint32_t length) {
  if (fd_ < 0 || failed_) return false;
  uint64_t room = expected_ - received_;
  if (length > room) length = static_cast<uint32_t>(room);
  if (length == 0) return true;
  if (fill_ + length > kBufferSize - 1 && !flush()) return false;
  if (length >= kBufferSize) {
    // A piece of the buffer's size or more goes straight to the file.
    uint32_t done = 0;
    while (done < length) {
      ssize_t n = ::write(fd_, data + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        log_syscall_error("write", errno, temp_path_);
        failed_ = true;
        return false;
      }
      done += static_cast<uint32_t>(n);
    }
  } else {
    std::memcpy(buffer_.get() + fill_, data, length);
    fill_ += length;
  }
  received_ += length;
  if (received_ >= expected_) return flush();
  return true;
}

bool Tfile_writer::commit(const std::string& final_path, bool replace, bool& exists) {
  exists = false;
  if (fd_ < 0 || failed_ || !done()) return false;
  if (fill_ > 0 && !flush()) return false;
  if (replace) {
    if (::rename(temp_path_.c_str(), final_path.c_str()) != 0) {
      log_syscall_error("rename", errno, final_path);
      return false;
    }
  } else {
    // link() refuses an existing name: two uploads of one name never replace each other.
    if (::link(temp_path_.c_str(), final_path.c_str()) != 0) {
      if (errno == EEXIST) {
        exists = true;
      } else {
        log_syscall_error("link", errno, final_path);
      }
      return false;
    }
    if (::unlink(temp_path_.c_str()) != 0) log_syscall_error("unlink", errno, temp_path_);
  }
  ::close(fd_);
  fd_ = -1;
  temp_path_.clear();
  final_path_ = final_path;
  return true;
}

void Tfile_writer::abort() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_path_.empty()) {
    if (::unlink(temp_path_.c_str()) != 0 && errno != ENOENT) log_syscall_error("unlink", errno, temp_path_);
    temp_path_.clear();
  }
  fill_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Names

bool transfer_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

bool area_relative_path(std::string_view name, std::string& out) {
  out.clear();
  if (name.empty()) return false;
  auto is_sep = [](char c) { return c == '\\' || c == '/'; };
  if (name[0] == '/') return false;  // an absolute path of this system
  size_t pos = 0;
  if (is_sep(name[0])) {
    if (name.size() > 1 && is_sep(name[1])) return false;  // a share or an absolute root
    pos = 1;
  }
  if (pos >= name.size()) return false;
  while (pos <= name.size()) {
    size_t end = pos;
    while (end < name.size() && !is_sep(name[end])) ++end;
    std::string_view part = name.substr(pos, end - pos);
    if (!transfer_name_ok(part)) return false;
    if (!out.empty()) out += '/';
    out.append(part);
    if (end >= name.size()) break;
    pos = end + 1;
  }
  return !out.empty() && out.size() <= 1024;
}

std::string transfer_token(TMemGet& in) {
  std::string token;
  if (!in.get_string(token) || token.size() > 63) return std::string();
  return token;
}

}  // namespace kv
