// Sign-in guards of the login server: the address deny list (Tlst_ipfilter, config/ipfilter.dat)
// and the slow-down of repeated failed sign-ins (Tlst_login_throttle).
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
#include <unordered_map>
#include <vector>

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

// Failed sign-ins counted per peer address and per account. After `free_failures` failures in a
// row (forgotten after `forget_ms` without one) the next check of that address or account waits
// base_delay_ms, doubling with each further failure up to max_delay_ms; attempts that arrive
// while one waits are spaced by the same delay. The reply stays what it would have been; only its
// time moves. Times are milliseconds of the caller's monotonic clock.
class Tlst_login_throttle {
 public:
  struct tag_policy {
    uint32_t free_failures = 5;
    uint32_t base_delay_ms = 1000;
    uint32_t max_delay_ms = 30000;
    uint32_t forget_ms = 900000;
    size_t max_entries = 65536;
  };
  Tlst_login_throttle() = default;
  explicit Tlst_login_throttle(const tag_policy& policy) : policy_(policy) {}

  // The time at which this attempt may be checked (`now` when nothing holds it back); an attempt
  // that must wait takes its slot, so that the next one waits longer.
  uint64_t admit(std::string_view address, std::string_view account, uint64_t now);
  // A wrong password (address and account) or an unknown account (address only: account empty).
  void failed(std::string_view address, std::string_view account, uint64_t now);
  // A good password forgets the account's failures.
  void succeeded(std::string_view account);
  uint32_t failures(std::string_view key_kind_address_or_account, bool is_account) const;

 private:
  struct tag_entry {
    uint32_t failures = 0;
    uint64_t last_failure = 0;
    uint64_t next_allowed = 0;
    uint32_t delay = 0;
  };
  void count_failure(const std::string& key, uint64_t now);
  void prune(uint64_t now);

  tag_policy policy_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, tag_entry> entries_;
};

}  // namespace kv::gate
