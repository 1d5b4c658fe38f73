/*
 * Holds address prefixes read from a file and tests addresses against them; a reload replaces the
 * whole list at once.
 */
#include "server/gate/guard.h"

#include <algorithm>

#include "framework/utils.h"
#include "platform/paths.h"

namespace kv::gate {

void Tlst_ipfilter::load(const std::string& path) {
  std::vector<std::string> fresh = read_address_list(path, kReadLimit);
  for (std::string& line : fresh) {
    if (line.size() > kPatternChars) line.resize(kPatternChars);
  }
  std::lock_guard<std::mutex> guard(lock_);
  // The file was read and cut before locking, so lookups wait only for this swap.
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

}  // namespace kv::gate
