#include "server/gate/guard.h"

#include <algorithm>

#include "platform/paths.h"

namespace kv::gate {

void Tlst_ipfilter::load(const std::string& path) {
  std::string text;
  std::vector<std::string> fresh;
  if (read_file(path, text, kReadLimit)) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) break;  // an empty line ends the list
      if (line.size() > kPatternChars) line.resize(kPatternChars);
      fresh.push_back(std::move(line));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  patterns_.swap(fresh);
}

bool Tlst_ipfilter::contains(std::string_view address) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const std::string& p : patterns_) {
    std::string_view head(p);
    size_t star = head.find('*');
    if (star != std::string_view::npos) head = head.substr(0, star);
    if (address.substr(0, head.size()) == head && address.size() >= head.size()) return true;
  }
  return false;
}

std::vector<std::string> Tlst_ipfilter::patterns() const {
  std::lock_guard<std::mutex> guard(lock_);
  return patterns_;
}

// ---------------------------------------------------------------------------------------------

namespace {
std::string address_key(std::string_view a) { return "a:" + std::string(a); }
std::string account_key(std::string_view a) { return "u:" + std::string(a); }
}  // namespace

uint64_t Tlst_login_throttle::admit(std::string_view address, std::string_view account, uint64_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  uint64_t due = now;
  // The later of the two holds decides; both slots are taken.
  for (const std::string& key : {address_key(address), account_key(account)}) {
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.next_allowed > due) due = it->second.next_allowed;
  }
  if (due == now) return now;
  for (const std::string& key : {address_key(address), account_key(account)}) {
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.next_allowed > now) it->second.next_allowed = due + it->second.delay;
  }
  return due;
}

void Tlst_login_throttle::count_failure(const std::string& key, uint64_t now) {
  tag_entry& e = entries_[key];
  if (e.failures > 0 && now - e.last_failure > policy_.forget_ms) e = tag_entry{};
  e.failures++;
  e.last_failure = now;
  if (e.failures > policy_.free_failures) {
    uint32_t steps = std::min<uint32_t>(e.failures - policy_.free_failures - 1, 16);
    uint64_t delay = static_cast<uint64_t>(policy_.base_delay_ms) << steps;
    e.delay = static_cast<uint32_t>(std::min<uint64_t>(delay, policy_.max_delay_ms));
    e.next_allowed = std::max(e.next_allowed, now + e.delay);
  }
}

void Tlst_login_throttle::failed(std::string_view address, std::string_view account, uint64_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  if (entries_.size() >= policy_.max_entries) prune(now);
  count_failure(address_key(address), now);
  if (!account.empty()) count_failure(account_key(account), now);
}

void Tlst_login_throttle::succeeded(std::string_view account) {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.erase(account_key(account));
}

uint32_t Tlst_login_throttle::failures(std::string_view key, bool is_account) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(is_account ? account_key(key) : address_key(key));
  return it == entries_.end() ? 0 : it->second.failures;
}

void Tlst_login_throttle::prune(uint64_t now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.last_failure > policy_.forget_ms && it->second.next_allowed <= now)
      it = entries_.erase(it);
    else
      ++it;
  }
  // Still full: the oldest half goes (a flood of distinct keys must not grow the table forever).
  if (entries_.size() >= policy_.max_entries) {
    std::vector<std::pair<uint64_t, std::string>> ages;
    for (auto& [k, e] : entries_) ages.emplace_back(e.last_failure, k);
    std::sort(ages.begin(), ages.end());
    for (size_t i = 0; i < ages.size() / 2; ++i) entries_.erase(ages[i].second);
  }
}

}  // namespace kv::gate
