/*
 * Wraps the platform's MD5 helpers, turning wide paths into system paths before a file is read.
 */
#include "client/foundation/fun_md5.h"

#include <cstring>

#include "client/foundation/fun_commoncc.h"
#include "platform/md5.h"

namespace kv {

void Tfun_md5::get_md5_string(const void* data, char* output, size_t length) const {
  if (!output) return;
  std::string hex = md5_hex(data, length);
  std::memcpy(output, hex.data(), 32);
  output[32] = '\0';
}

void Tfun_md5::get_md5_string(const void* data, std::string& output, size_t length) const {
  output = md5_hex(data, length);
}

void Tfun_md5::get_file_md5_string(std::u16string_view path, std::string& output) const {
  if (path.empty()) return;
  std::string hex = md5_hex_of_file(to_system_path(path));
  // Any length other than 32 counts as failure and appends nothing, so the caller's text never
  // gets a partial digest.
  if (hex.size() == 32) output += hex;
}

}  // namespace kv
