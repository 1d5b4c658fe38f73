/*
 * Gathers received pieces in memory and writes them to one file in large blocks. Bytes count as
 * accepted when they are taken and as written once flush has put them on disk; the second count
 * decides completion. The expected size must be set before the pieces arrive, since it caps what
 * is written and triggers the last flush.
 */
#include "client/transfer/core/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log.h"

namespace kv {

Tfun_writefile::Tfun_writefile() : buffer_(new uint8_t[kBufferSize]) {}

Tfun_writefile::~Tfun_writefile() { close(); }

bool Tfun_writefile::open(const std::string& path) {
  path_ = path;
  close();
  // Set before the attempts, so remaining() also counts down after a failed open.
  opened_ = true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Emptied only when it holds something: truncating a file makes its file system write all of
    // it back when it is closed, in the receiving thread's time.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      struct stat st {};
      if (::fstat(fd_, &st) == 0 && st.st_size == 0) return true;
      if (::ftruncate(fd_, 0) == 0) return true;
      log_syscall_error("ftruncate", errno, path);
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    const int err = errno;
    log_syscall_error("open", err, path);
    // A second attempt makes sense only if a file was there and could be deleted, such as a
    // read-only one in a writable folder.
    if (attempt > 0 || ::access(path.c_str(), F_OK) != 0 || ::unlink(path.c_str()) != 0) return false;
  }
  return false;
}

bool Tfun_writefile::flush(const uint8_t* bytes, uint32_t count, bool& complete) {
  complete = false;
  if (!opened_) return false;
  const uint64_t room = expected_ > written_ ? expected_ - written_ : 0;
  // Keeps the file from growing past its expected size.
  if (count > room) count = static_cast<uint32_t>(room);
  bool ok = fd_ >= 0;
  uint32_t done = 0;
  while (ok && done < count) {
    const ssize_t n = ::write(fd_, bytes + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log_syscall_error("write", errno, path_);
      ok = false;
      break;
    }
    done += static_cast<uint32_t>(n);
  }
  if (ok) {
    written_ += count;
    if (written_ >= expected_) {
      complete_ = true;
      complete = true;
    }
  }
  fill_ = 0;
  return ok;
}

bool Tfun_writefile::write(const uint8_t* data, uint32_t n, bool& complete) {
  complete = false;
  // Added in 64 bits so that a huge n cannot wrap. With 1000000 bytes held and 100000 arriving,
  // the sum passes 1048576: the held bytes are flushed and the call below buffers the new ones in
  // the emptied buffer.
  if (fill_ + static_cast<uint64_t>(n) < kBufferSize) {
    std::memcpy(buffer_.get() + fill_, data, n);
    fill_ += n;
    accepted_ += n;
    if (accepted_ == expected_) return flush(buffer_.get(), fill_, complete);
    return true;
  }
  if (fill_ > 0 && !flush(buffer_.get(), fill_, complete)) return false;
  if (n < kBufferSize) return write(data, n, complete);
  accepted_ += n;
  return flush(data, n, complete);
}

uint64_t Tfun_writefile::remaining() const {
  if (!opened_ || accepted_ >= expected_) return 0;
  return expected_ - accepted_;
}

void Tfun_writefile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace kv
