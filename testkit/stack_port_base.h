// The port base of one installation of scripts/stack run by a test or a benchmark. A base reserves
// base .. base + kStackPortSpan - 1: the servers listen from base up to base + 120 (each takes the
// first free port at or above its own base) and the database from base + 200. Two runs never get
// the same base at once: each base has a lock file under /tmp, held with flock while the
// installation lives; a taken base moves the search to the next one.
//
// Owned by the caller (one per installation); not thread-safe. The lock is released when every
// copy of its descriptor is closed, so a process that stops the installation later (a watchdog)
// keeps it by inheriting the descriptor (see inherit()).
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace kvtest {

// Every port of an installation lies in [base, base + kStackPortSpan).
inline constexpr int kStackPortSpan = 250;
// The bases: kStackPortFirst + i * kStackPortSpan for i < kStackPortBases, all below the system's
// ephemeral range (32768 and up), so no outgoing connection holds a port a server is about to
// listen on.
inline constexpr int kStackPortFirst = 20000;
inline constexpr int kStackPortBases = (32768 - kStackPortFirst) / kStackPortSpan;

class StackPortBase {
 public:
  // Takes a free base, starting the search at a random one; base() is 0 when every base is taken.
  StackPortBase() {
    std::random_device rd;
    const int start = static_cast<int>(rd() % kStackPortBases);
    for (int i = 0; i < kStackPortBases && base_ == 0; ++i) {
      const int b = kStackPortFirst + ((start + i) % kStackPortBases) * kStackPortSpan;
      const std::string path = "/tmp/korvu-stack-" + std::to_string(b) + ".lock";
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) {
        std::fprintf(stderr, "open(%s) failed: %s\n", path.c_str(), std::strerror(errno));
        continue;
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) std::fprintf(stderr, "flock(%s) failed: %s\n", path.c_str(), std::strerror(errno));
        ::close(fd);
        continue;
      }
      fd_ = fd;
      base_ = b;
    }
  }
  ~StackPortBase() {
    if (fd_ >= 0) ::close(fd_);
  }
  StackPortBase(const StackPortBase&) = delete;
  StackPortBase& operator=(const StackPortBase&) = delete;

  int base() const { return base_; }
  // In a forked child before exec: the lock's descriptor stays open in the program it becomes, so
  // the base stays taken until that program ends too.
  void inherit() const {
    if (fd_ >= 0) ::fcntl(fd_, F_SETFD, 0);
  }

 private:
  int base_ = 0;
  int fd_ = -1;
};

}  // namespace kvtest
