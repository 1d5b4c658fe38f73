// Checks the packet tables of framework/*_packets.h share: a case's head, and its reader refusing
// every length shorter than the layout.
//
// Test thread only.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framework/packet.h"

namespace kvtest {

// The case a pair wrote: its head names `command`, carries the marker and its own length.
inline void expect_pair_head(const std::vector<uint8_t>& packet, uint32_t command) {
  ASSERT_GE(packet.size(), kv::kPacketHeadSize);
  EXPECT_EQ(kv::packet_command(packet.data()), command);
  EXPECT_TRUE(kv::packet_marker_ok(packet.data()));
  EXPECT_EQ(kv::packet_length(packet.data()), packet.size());
}

// `reads` refuses the case cut to every length below `shortest`. Each cut lies in a buffer of its
// own length, so that a reader looking past it trips the address checker.
template <typename Reads>
void expect_refused_below(const std::vector<uint8_t>& packet, size_t shortest, Reads&& reads) {
  for (size_t n = 0; n < shortest && n <= packet.size(); ++n) {
    const std::vector<uint8_t> cut(packet.begin(), packet.begin() + static_cast<long>(n));
    EXPECT_FALSE(reads(cut.data(), n)) << "cut at " << n;
  }
}

// A fixed-size case: `size` bytes of 0xEE, then `write` fills them, so that a byte the writer
// leaves out shows as 0xEE in the layout checks.
inline std::vector<uint8_t> fixed_packet(size_t size, const std::function<void(uint8_t*)>& write) {
  std::vector<uint8_t> b(size, 0xEE);
  write(b.data());
  return b;
}

// A row of a pair table: one case the writer made, the shortest length its reader takes, the
// reader (into a scratch record), the check that it reads back what was written, and the check of
// the bytes where the layout puts them.
struct PairRow {
  const char* what;
  uint32_t command;
  std::vector<uint8_t> bytes;  // written over 0xEE (fixed_packet), so an unwritten byte shows
  size_t shortest;             // the reader refuses every length below it
  std::function<bool(const uint8_t*, size_t)> read;
  std::function<void(const std::vector<uint8_t>&)> same;
  std::function<void(const std::vector<uint8_t>&)> layout;
};

// Each row: its head, read back whole, refused below its shortest length, every byte written,
// the same fields back and its layout.
inline void expect_pair_rows(const std::vector<PairRow>& rows) {
  for (const PairRow& r : rows) {
    SCOPED_TRACE(r.what);
    expect_pair_head(r.bytes, r.command);
    EXPECT_TRUE(r.read(r.bytes.data(), r.bytes.size()));
    expect_refused_below(r.bytes, r.shortest, r.read);
    for (uint8_t b : r.bytes) EXPECT_NE(b, 0xEE) << "a byte the writer left unwritten";
    r.same(r.bytes);
    r.layout(r.bytes);
  }
}

// A row of a table whose readers take the case at every length from `least` on (texts that may
// be cut short): `reads_back` reads it and compares with the case, `bytes` checks the layout.
struct ReadBackRow {
  uint32_t command;
  const char* what;
  std::vector<uint8_t> packet;
  size_t least;
  std::function<bool(const uint8_t*, size_t)> reads_back;
  std::function<void(const std::vector<uint8_t>&)> bytes;
};

inline void expect_read_back_rows(const std::vector<ReadBackRow>& rows) {
  for (const ReadBackRow& r : rows) {
    SCOPED_TRACE(std::to_string(r.command) + ": " + r.what);
    expect_pair_head(r.packet, r.command);
    EXPECT_TRUE(r.reads_back(r.packet.data(), r.packet.size()));
    for (size_t n = r.least; n < r.packet.size(); ++n) EXPECT_TRUE(r.reads_back(r.packet.data(), n)) << n;
    expect_refused_below(r.packet, r.least, r.reads_back);
    r.bytes(r.packet);
  }
}

}  // namespace kvtest
