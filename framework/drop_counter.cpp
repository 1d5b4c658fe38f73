#include "framework/drop_counter.h"

#include "platform/log.h"

namespace kv {

void Tdrop_counter::drop(uint32_t command, const char* reason, std::string_view peer) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++counts_[{command, reason}];
    ++total_;
  }
  debug_printf("%s: %u from %.*s dropped: %s", who_, command, static_cast<int>(peer.size()), peer.data(), reason);
}

uint64_t Tdrop_counter::total() const {
  std::lock_guard<std::mutex> guard(lock_);
  return total_;
}

uint64_t Tdrop_counter::count(uint32_t command, const char* reason) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = counts_.find({command, reason});
  return it == counts_.end() ? 0 : it->second;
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
  return summary();
}

}  // namespace kv
