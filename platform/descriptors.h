// The process's descriptor budget (RLIMIT_NOFILE): what it may open, and raising the soft limit to
// the hard one at a server's start.
//
// Plain functions; thread-safe.
#pragma once
#include <cstdint>

namespace kv {

struct tag_descriptor_limits {
  uint64_t soft = 0;  // descriptors the process may open now (RLIM_INFINITY reads as UINT64_MAX)
  uint64_t hard = 0;  // the most the soft limit may be raised to
};

// The limits of the process; {0, 0} when they cannot be read (logged).
tag_descriptor_limits descriptor_limits();

// Raises the soft limit to the hard limit and logs both with `who`; returns the limits after.
// A failed raise is logged and leaves the limits as they were.
tag_descriptor_limits raise_descriptor_limit(const char* who);

}  // namespace kv
