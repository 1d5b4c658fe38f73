// Tdrop_counter: counts the packets a server leaves unhandled, by command and reason, and writes
// a debug line for each, so that an operator can see what input was dropped and why.
//
// Owner: the object that handles the packets (the kernel's worker, a satellite's main object).
// Threads: any; the counts are kept under a lock (a drop is the rare path).
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace kv {

// Reasons shared by the handlers.
inline constexpr const char* kDropShort = "too short or malformed";
inline constexpr const char* kDropNotAllowed = "not allowed for the connection";
inline constexpr const char* kDropNotOwn = "names another user than the session's";
inline constexpr const char* kDropUnknown = "names no known user, club or object";
inline constexpr const char* kDropState = "not expected in the connection's state";

class Tdrop_counter {
 public:
  explicit Tdrop_counter(const char* who) : who_(who) {}

  // Counts one packet of `command` from `peer` dropped for `reason` and writes a debug line.
  void drop(uint32_t command, const char* reason, std::string_view peer = {});

  uint64_t total() const;
  uint64_t count(uint32_t command, const char* reason) const;
  // "command reason: count" items separated by "; ", in command order; empty when nothing dropped.
  std::string summary() const;
  // The summary when drops came since the last call that returned one; empty otherwise.
  std::string summary_if_changed();

 private:
  const char* who_;
  mutable std::mutex lock_;
  std::map<std::pair<uint32_t, std::string>, uint64_t> counts_;
  uint64_t total_ = 0;
  uint64_t reported_ = 0;
};

}  // namespace kv
