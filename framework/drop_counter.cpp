/*
 * Folds each dropped packet into a (command, reason) count in a sorted map, with a running total
 * beside it. Adding and looking up share the same key folding, and one mutex guards the counts,
 * the total and the last reported total.
 */
#include "framework/drop_counter.h"

#include <cstring>

#include "framework/command_rows.h"
#include "framework/commands.h"
#include "platform/log.h"

namespace kv {

std::pair<uint32_t, std::string> Tdrop_counter::key_of(uint32_t command, const char* reason) {
  // A null reason counts as empty text, since a std::string cannot be built from a null pointer.
  const char* why = reason ? reason : "";
  // A number chosen by the peer never becomes a key of its own: a command the server does not
  // serve, or one above every command, counts with all the others.
  if (command > kCmdLargest || std::strcmp(why, kDropUnknownCommand) == 0) command = kDropAnyUnknown;
  return {command, why};
}

void Tdrop_counter::drop(uint32_t command, const char* reason, std::string_view peer) {
  drop_many(command, reason, 1);
  // Shows the command as received, even when it was counted under the shared key.
  debug_printf("%s: %u from %.*s dropped: %s", who_, command, static_cast<int>(peer.size()), peer.data(),
               reason ? reason : "");
}

void Tdrop_counter::drop_many(uint32_t command, const char* reason, uint64_t n) {
  if (n == 0) return;
  auto key = key_of(command, reason);
  std::lock_guard<std::mutex> guard(lock_);
  counts_[std::move(key)] += n;
  total_ += n;
}

uint64_t Tdrop_counter::total() const {
  std::lock_guard<std::mutex> guard(lock_);
  return total_;
}

uint64_t Tdrop_counter::count(uint32_t command, const char* reason) const {
  const auto key = key_of(command, reason);
  std::lock_guard<std::mutex> guard(lock_);
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

size_t Tdrop_counter::keys() const {
  std::lock_guard<std::mutex> guard(lock_);
  return counts_.size();
}

std::string Tdrop_counter::summary() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::string out;
  for (const auto& [key, n] : counts_) {
    if (!out.empty()) out += "; ";
    out += std::to_string(key.first) + " " + key.second + ": " + std::to_string(n);
  }
  return out;
}

std::string Tdrop_counter::summary_if_changed() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (total_ == reported_) return std::string();
    reported_ = total_;
  }
  // summary() locks the same non-recursive mutex, so the block above must release it first. A drop
  // landing in between appears here and still makes the next call report.
  return summary();
}

}  // namespace kv
