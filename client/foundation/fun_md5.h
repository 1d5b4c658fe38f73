// Tfun_md5: MD5 digests (RFC 1321) as 32 lower-case hexadecimal characters, over the platform's
// one MD5 implementation.
//
// Owner: whoever needs a digest makes one on the spot; no fields. Thread-safe: every call keeps
// its own context.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

class Tfun_md5 {
 public:
  // Digest of length bytes at data: 32 hex characters and a terminating zero at output (33
  // bytes). Nothing is written when output is null.
  void get_md5_string(const void* data, char* output, size_t length) const;
  // The same into a string (replaced).
  void get_md5_string(const void* data, std::string& output, size_t length) const;
  // Digest of a file's content, appended to output; output is left unchanged when the path is
  // empty or the file cannot be read.
  void get_file_md5_string(std::u16string_view path, std::string& output) const;
};

}  // namespace kv
