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
  // The first well-formed stamp counts: the marker text may also occur elsewhere in the file.
  for (size_t p = data.find(marker); p != std::string::npos; p = data.find(marker, p + 1)) {
    size_t start = p + marker.size();
    size_t end = data.find('\x01', start);
    if (end == std::string::npos || end == start || end - start > 32) continue;
    std::string v = data.substr(start, end - start);
    if (v.find_first_not_of("0123456789.") != std::string::npos) continue;
    version = v;
    return true;
  }
  return false;
}

}  // namespace kv
