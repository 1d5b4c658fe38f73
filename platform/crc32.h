// CRC-32 (IEEE 802.3, reflected table, initial 0xFFFFFFFF, final complement): package entries,
// photo and logo checksums. Pure functions; thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace kv {

// Continues a CRC: crc32_update(0, ...) starts one; the result is final after each call.
uint32_t crc32_update(uint32_t crc, const void* data, size_t len);
inline uint32_t crc32_of(const void* data, size_t len) { return crc32_update(0, data, len); }
// CRC-32 of a whole file; 0 when it cannot be opened.
uint32_t crc32_of_file(const std::string& path);
// CRC-32 of the bytes a reader yields: read(buffer, capacity) answers the count it put there; the
// loop ends at the first read that yields nothing (end of file, a file cut short meanwhile, or a
// failing read), so a file that shrinks while it is read never keeps it waiting.
using crc32_reader = std::function<long(char* buffer, size_t capacity)>;
uint32_t crc32_of_stream(const crc32_reader& read);

}  // namespace kv
