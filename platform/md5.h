// MD5 (RFC 1321): the one digest of the system, for passwords, packages and file digests.
// Plain value type; not shared between threads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

class Md5 {
 public:
  Md5();
  void update(const void* data, size_t len);
  void final(uint8_t digest[16]);
  std::string final_hex();  // 32 lower-case hex digits

 private:
  void transform(const uint8_t block[64]);
  uint32_t state_[4];
  uint64_t count_;  // bytes
  uint8_t buffer_[64];
};

std::string md5_hex(const void* data, size_t len);
inline std::string md5_hex(std::string_view s) { return md5_hex(s.data(), s.size()); }
// The digest of a whole file, or empty when it cannot be read.
std::string md5_hex_of_file(const std::string& path);

}  // namespace kv
