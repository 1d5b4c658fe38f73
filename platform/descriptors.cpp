// The descriptor budget of the process (platform/descriptors.h).

#include "platform/descriptors.h"

#include <sys/resource.h>

#include <cerrno>

#include "platform/log.h"

namespace kv {

namespace {

// Mapping "no limit" to the largest value keeps it above any finite limit in a comparison.
uint64_t limit_value(rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(v); }

}  // namespace

tag_descriptor_limits descriptor_limits() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    log_syscall_error("getrlimit", errno, "RLIMIT_NOFILE");
    return {};
  }
  return {limit_value(rl.rlim_cur), limit_value(rl.rlim_max)};
}

tag_descriptor_limits raise_descriptor_limit(const char* who) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    log_syscall_error("getrlimit", errno, "RLIMIT_NOFILE");
    return descriptor_limits();
  }
  const uint64_t before = limit_value(rl.rlim_cur);
  // When the soft limit already equals the hard one there is nothing to set.
  if (rl.rlim_cur != rl.rlim_max) {
    // The copy keeps the hard limit as it was; only the soft one changes.
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
      log_syscall_error("setrlimit", errno, "RLIMIT_NOFILE to the hard limit");
  }
  // Read again, not assumed, so a failed raise still reports the limits in force. With soft 1024
  // and hard 4096, a successful raise logs soft 4096 (was 1024).
  tag_descriptor_limits now = descriptor_limits();
  log_info("%s: descriptors: soft limit %llu (was %llu), hard limit %llu", who,
           static_cast<unsigned long long>(now.soft), static_cast<unsigned long long>(before),
           static_cast<unsigned long long>(now.hard));
  return now;
}

}  // namespace kv
