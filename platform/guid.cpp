/*
 * Fills 16 bytes from the kernel's random source, marks them as a version-4 GUID and prints them
 * in order as upper-case hex.
 */
#include "platform/guid.h"

#include <cerrno>
#include <cstdio>
#include <sys/random.h>

#include "platform/log.h"

namespace kv {

std::string make_guid_text() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_syscall_error("getrandom", errno);
      return {};
    }
    // getrandom may deliver fewer bytes than asked, so the loop collects the rest.
    got += static_cast<size_t>(n);
  }
  // The high half of byte 6 becomes the version, 4: 0xAB turns into 0x4B. Byte 8 gets the variant
  // bits 10 on top: 0xFF turns into 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(out, 36);
}

}  // namespace kv
