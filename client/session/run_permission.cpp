/*
 * Turns the server's rights into flags and into the limit below which a status counts as online.
 * The three setters store flags, mark them present and then recompute the limit. The list of
 * answerable users stands apart, and a change of rights leaves it alone.
 */
#include "client/session/run_permission.h"

#include <algorithm>

namespace kv {

Trun_permission::Trun_permission() {
  for (auto& f : flags_) f.store(0, std::memory_order_relaxed);
}

// Rights beyond the end of a shorter text drop to 0. For "101" flags 0 and 2 become 1 and the
// other 22 become 0.
void Trun_permission::set_from_text(std::string_view text, bool has_text) {
  for (int i = 0; i < kRights; ++i) {
    uint8_t v = 0;
    if (has_text && static_cast<size_t>(i) < text.size()) {
      char c = text[static_cast<size_t>(i)];
      if (c >= '0' && c <= '9') v = static_cast<uint8_t>(c - '0');
    }
    flags_[static_cast<size_t>(i)].store(v, std::memory_order_relaxed);
  }
  has_flags_.store(true, std::memory_order_release);
  update_online_limit();
}

void Trun_permission::set_from_bytes(const uint8_t* bytes) {
  for (int i = 0; i < kRights; ++i) {
    flags_[static_cast<size_t>(i)].store(bytes ? bytes[i] : 0, std::memory_order_relaxed);
  }
  has_flags_.store(true, std::memory_order_release);
  update_online_limit();
}

void Trun_permission::set_flags_14_to_20(const bool values[7]) {
  // Before any rights arrived the flags are made (all zero) so that these seven take effect.
  has_flags_.store(true, std::memory_order_release);
  for (int i = 0; i < 7; ++i) {
    flags_[static_cast<size_t>(14 + i)].store(values[i] ? 1 : 0, std::memory_order_relaxed);
  }
  update_online_limit();
}

// Status 3 is what the choice decides: below 4 it counts as online, while with a limit of 3 it
// does not.
void Trun_permission::update_online_limit() {
  if (!has_flags()) return;
  online_limit_.store(flags_[login_viewhide].load(std::memory_order_relaxed) != 0 ? 4u : 3u,
                      std::memory_order_release);
}

bool Trun_permission::has(int n) const {
  if (!has_flags() || n < 0 || n >= kRights) return false;
  // A flag of 2 is kept raw for flag() but grants nothing here.
  return flags_[static_cast<size_t>(n)].load(std::memory_order_relaxed) == 1;
}

uint8_t Trun_permission::flag(int n) const {
  if (!has_flags() || n < 0 || n >= kRights) return 0;
  return flags_[static_cast<size_t>(n)].load(std::memory_order_relaxed);
}

bool Trun_permission::is_contact_allowed(uint32_t uid) const {
  std::lock_guard<std::mutex> g(answerable_lock_);
  return std::find(answerable_.begin(), answerable_.end(), uid) != answerable_.end();
}

void Trun_permission::allow_contact(uint32_t uid) {
  // Lookup and insertion share one lock, so two threads cannot both add the same user.
  std::lock_guard<std::mutex> g(answerable_lock_);
  if (std::find(answerable_.begin(), answerable_.end(), uid) == answerable_.end()) {
    answerable_.push_back(uid);
  }
}

std::vector<uint32_t> Trun_permission::answerable() const {
  std::lock_guard<std::mutex> g(answerable_lock_);
  return answerable_;
}

}  // namespace kv
