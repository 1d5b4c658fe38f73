// MD5 (RFC 1321 test suite) and CRC-32 vectors, over memory and over files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/crc32.h"
#include "platform/md5.h"
#include "platform/tests/test_support.h"

namespace kv {
namespace {

struct Md5Row {
  std::string input;
  const char* hex;
};

const Md5Row kMd5Rows[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(PlatformDigest, Md5Rfc1321Vectors) {
  test::TempDir dir;
  for (const Md5Row& r : kMd5Rows) {
    SCOPED_TRACE(r.input);
    EXPECT_EQ(md5_hex(r.input), r.hex);
    // Fed in pieces of every size from 1 to 7 bytes.
    for (size_t step = 1; step <= 7; ++step) {
      Md5 m;
      for (size_t i = 0; i < r.input.size(); i += step) m.update(r.input.data() + i, std::min(step, r.input.size() - i));
      EXPECT_EQ(m.final_hex(), r.hex) << step;
    }
    EXPECT_EQ(md5_hex_of_file(dir.write("m.bin", r.input)), r.hex);
  }
  EXPECT_EQ(md5_hex_of_file(dir.file("missing")), "");
}

TEST(PlatformDigest, Md5AcrossBlockBoundaries) {
  // Lengths around the 56- and 64-byte padding limits, against a one-call digest.
  for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 121u, 8191u, 8192u, 8193u}) {
    std::string s(len, 'k');
    for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>('a' + i % 26);
    Md5 a;
    a.update(s.data(), s.size() / 2);
    a.update(s.data() + s.size() / 2, s.size() - s.size() / 2);
    EXPECT_EQ(a.final_hex(), md5_hex(s)) << len;
  }
  EXPECT_EQ(md5_hex(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");
}

struct CrcRow {
  std::string input;
  uint32_t crc;
};

const CrcRow kCrcRows[] = {
    {"", 0x00000000u},
    {"123456789", 0xCBF43926u},
    {"a", 0xE8B7BE43u},
    {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    {std::string(32, '\0'), 0x190A55ADu},
};

TEST(PlatformDigest, Crc32Vectors) {
  test::TempDir dir;
  for (const CrcRow& r : kCrcRows) {
    SCOPED_TRACE(r.input);
    EXPECT_EQ(crc32_of(r.input.data(), r.input.size()), r.crc);
    uint32_t c = 0;
    for (char ch : r.input) c = crc32_update(c, &ch, 1);
    EXPECT_EQ(c, r.crc);
    EXPECT_EQ(crc32_of_file(dir.write("c.bin", r.input)), r.crc);
  }
  EXPECT_EQ(crc32_of_file(dir.file("missing")), 0u);
  std::string big(20000, 'z');  // several 8192-byte blocks
  EXPECT_EQ(crc32_of_file(dir.write("big.bin", big)), crc32_of(big.data(), big.size()));
}

// A stream ends at the first read that yields nothing: a file cut short while it is read, or a
// failing read, ends the loop with the checksum of what was read.
TEST(PlatformDigest, Crc32StreamEndsAtEmptyRead) {
  struct Row {
    const char* name;
    std::vector<long> reads;  // what each read answers (bytes of 'k'); the rest answer 0
    size_t counted;
  } rows[] = {
      {"nothing", {}, 0},
      {"cut after a block", {8192, 0, 8192}, 8192},
      {"short then cut", {8192, 100, 0}, 8292},
      {"failing read", {50, -1, 50}, 50},
      {"one byte at a time", {1, 1, 1}, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    size_t call = 0;
    size_t calls_after_end = 0;
    bool ended = false;
    const uint32_t crc = crc32_of_stream([&](char* buffer, size_t capacity) -> long {
      if (ended) ++calls_after_end;
      const long n = call < r.reads.size() ? r.reads[call] : 0;
      ++call;
      if (n <= 0) {
        ended = true;
        return n;
      }
      EXPECT_LE(static_cast<size_t>(n), capacity);
      std::memset(buffer, 'k', static_cast<size_t>(n));
      return n;
    });
    const std::string counted(r.counted, 'k');
    EXPECT_EQ(crc, crc32_of(counted.data(), counted.size()));
    EXPECT_EQ(calls_after_end, 0u);
  }
}

}  // namespace
}  // namespace kv
