#include "platform/version.h"

#include "korvu_version.h"
#include "platform/paths.h"

namespace kv {

const char* build_version() { return KORVU_VERSION_TEXT; }

bool read_file_version(const std::string& path, std::string& version) {
  std::string data;
  if (!read_file(path, data, 256u << 20)) return false;
  // Built at run time so that this function's own text is not mistaken for the stamp.
  std::string marker = "\x01KORVU";
  marker += "-VERSION=";
  size_t p = data.find(marker);
  if (p == std::string::npos) return false;
  size_t start = p + marker.size();
  size_t end = data.find('\x01', start);
  if (end == std::string::npos || end - start > 32) return false;
  version = data.substr(start, end - start);
  return true;
}

}  // namespace kv
