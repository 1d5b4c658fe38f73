// Sign-in guards of the login server: the address deny list (Tlst_ipfilter, config/ipfilter.dat)
// and the slow-down of repeated failed sign-ins (Tlst_login_throttle, shared with the kernel's
// attach: framework/login_throttle.h).
//
// Owner: the login server's main object (the deny list) and the worker (the throttle), made at
// start. Threads: load() at start and on the link thread (reload 14); contains(), admit(),
// failed() and succeeded() on the engine workers at the same time. Both are thread-safe (one
// lock each).
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/login_throttle.h"

namespace kv::gate {

class Tlst_ipfilter {
 public:
  static constexpr size_t kReadLimit = 8192;    // bytes of the file read
  static constexpr size_t kPatternChars = 63;   // one pattern (a 64-byte entry with its zero)

  // Reads the file anew under the lock: each line (LF or CR LF) is a pattern, cut to 63
  // characters; an empty line ends the list. A missing file leaves the list empty.
  void load(const std::string& path);
  // True when a pattern matches: its part before the first '*' (or the whole pattern) equals the
  // start of the address.
  bool contains(std::string_view address) const;
  std::vector<std::string> patterns() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> patterns_;
};

using kv::Tlst_login_throttle;

}  // namespace kv::gate
