/*
 * Computes MD5 digests of memory and of files. Md5 takes data in pieces of any size: update
 * collects them into 64-byte blocks, transform mixes each block into the four state words, and
 * final adds the padding and the length and writes the state out. The helper functions run that
 * sequence on a fresh object. An object serves for one digest, because final does not reset it.
 */
#include "platform/md5.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kv {
namespace {
// Valid for c from 1 to 31, which the shifts in S keep to; 0 would shift by 32, which is
// undefined.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

const uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
const int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
                   14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                   4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
}  // namespace

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, count_(0) {}

void Md5::transform(const uint8_t block[64]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // The words are read low byte first whatever the machine's byte order, and the block needs no
    // alignment.
    m[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 | uint32_t(block[i * 4 + 2]) << 16 |
           uint32_t(block[i * 4 + 3]) << 24;
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    // Each group of 16 steps has its own mixing function and its own order of the message words:
    // step 17 takes word (5 * 17 + 1) % 16 = 6.
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // The registers move round by one place. b is changed last, since c needs its old value and
    // the sum starts from it.
    uint32_t tmp = d;
    d = c;
    c = b;
    b = b + rotl(a + f + K[i] + m[g], S[i]);
    a = tmp;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md5::update(const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // The fill of buffer_ follows from the byte count, so it must be taken before count_ grows. With
  // 60 bytes held and 10 more given, 4 complete the block and 6 stay in the buffer.
  size_t have = static_cast<size_t>(count_ % 64);
  count_ += len;
  if (have) {
    size_t take = 64 - have;
    if (take > len) take = len;
    std::memcpy(buffer_ + have, p, take);
    have += take;
    p += take;
    len -= take;
    // The block is still not full, so the bytes wait for the next call.
    if (have < 64) return;
    transform(buffer_);
  }
  // Whole blocks are hashed straight from the caller's memory without a copy.
  while (len >= 64) {
    transform(p);
    p += 64;
    len -= 64;
  }
  if (len) std::memcpy(buffer_, p, len);
}

void Md5::final(uint8_t digest[16]) {
  // Saved before the padding, because update counts the padding bytes too.
  uint64_t bits = count_ * 8;
  static const uint8_t pad[64] = {0x80};
  size_t have = static_cast<size_t>(count_ % 64);
  // Pads to 56 bytes modulo 64, which leaves 8 for the length. With 60 held there is no room, so
  // 60 bytes of padding reach 120 and the length ends the second block at 128. The most ever
  // needed is 64, the size of pad.
  size_t padlen = have < 56 ? 56 - have : 120 - have;
  update(pad, padlen);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (8 * i));
  // These 8 bytes complete the last block, so its transform has run before the state is read
  // below.
  update(len, 8);
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<uint8_t>(state_[i] >> (8 * j));
  }
}

std::string Md5::final_hex() {
  uint8_t d[16];
  final(d);
  static const char hex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[i * 2] = hex[d[i] >> 4];
    out[i * 2 + 1] = hex[d[i] & 15];
  }
  return out;
}

std::string md5_hex(const void* data, size_t len) {
  Md5 m;
  m.update(data, len);
  return m.final_hex();
}

std::string md5_hex_of_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  Md5 m;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      // A failed read gives an empty string, not the digest of the part read so far. An empty file
      // still gives 32 digits, so the two cannot be confused.
      return {};
    }
    if (n == 0) break;
    m.update(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return m.final_hex();
}

}  // namespace kv
