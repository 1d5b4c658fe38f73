#include "server/gate/guard.h"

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

}  // namespace kv::gate
