// Tdrop_counter: counts the packets a server leaves unhandled, by command and reason, and writes
// a debug line for each, so that an operator can see what input was dropped and why.
//
// The keys are bounded whatever a peer sends: every command no row of the server names is counted
// under one key (kDropAnyUnknown with kDropUnknownCommand), as is every number above the largest
// command, so the counter never holds more keys than the server's commands times its reasons.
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
// A connection refused at accept: its address already holds as many connections as a server
// takes from one address.
inline constexpr const char* kDropAddressLimit = "over the connections one address may hold";

// A sign-in or attach refused at the door: too many held-back checks wait already (in all, or from
// its address). Counted, never logged one by one, so that a flood of them costs no log line each.
inline constexpr const char* kDropHeldBackFull = "refused: too many held-back checks wait";

// The one key under which commands the server does not serve are counted.
inline constexpr uint32_t kDropAnyUnknown = 0;

class Tdrop_counter {
 public:
  explicit Tdrop_counter(const char* who) : who_(who) {}

  // Counts one packet of `command` from `peer` dropped for `reason` and writes a debug line.
  void drop(uint32_t command, const char* reason, std::string_view peer = {});
  // Counts `n` such drops at once without a line each (the caller logs them).
  void drop_many(uint32_t command, const char* reason, uint64_t n);

  uint64_t total() const;
  // Counted under the key the drop was counted under (a command the server does not serve counts
  // with all the others).
  uint64_t count(uint32_t command, const char* reason) const;
  // Distinct (command, reason) keys held.
  size_t keys() const;
  // "command reason: count" items separated by "; ", in command order; empty when nothing dropped.
  std::string summary() const;
  // The summary when drops came since the last call that returned one; empty otherwise.
  std::string summary_if_changed();

 private:
  // The key a drop is counted under.
  static std::pair<uint32_t, std::string> key_of(uint32_t command, const char* reason);

  const char* who_;
  mutable std::mutex lock_;
  std::map<std::pair<uint32_t, std::string>, uint64_t> counts_;
  uint64_t total_ = 0;
  uint64_t reported_ = 0;
};

}  // namespace kv
