/*
 * Computes CRC-32 byte by byte through a lookup table; the file form feeds the stream form, which
 * passes each block to crc32_update.
 */
#include "platform/crc32.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/log.h"

namespace kv {
namespace {
struct Table {
  uint32_t t[256];
  Table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Eight shift steps for one byte value, done ahead so that an update needs one lookup per
      // byte.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};
const Table kTable;
}  // namespace

uint32_t crc32_update(uint32_t crc, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Undoes the complement of the previous result so that pieces can be chained; a starting crc of
  // 0 becomes 0xFFFFFFFF.
  uint32_t c = ~crc;
  for (size_t i = 0; i < len; ++i) c = kTable.t[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint32_t crc32_of_stream(const crc32_reader& read) {
  uint32_t crc = 0;
  char buf[8192];
  for (;;) {
    const long n = read(buf, sizeof buf);
    // A count above the buffer's size also ends the loop, since using it would read past buf.
    if (n <= 0 || static_cast<size_t>(n) > sizeof buf) break;
    crc = crc32_update(crc, buf, static_cast<size_t>(n));
  }
  return crc;
}

uint32_t crc32_of_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A file that does not exist gives 0 without a log line.
    if (errno != ENOENT) log_syscall_error("open", errno, path);
    return 0;
  }
  const uint32_t crc = crc32_of_stream([fd, &path](char* buffer, size_t capacity) -> long {
    for (;;) {
      const ssize_t n = ::read(fd, buffer, capacity);
      if (n >= 0) return static_cast<long>(n);
      if (errno == EINTR) continue;
      log_syscall_error("read", errno, path);
      return 0;
    }
  });
  ::close(fd);
  return crc;
}

}  // namespace kv
