// Checks the packet tables of framework/*_packets.h share: a case's head, and its reader refusing
// every length shorter than the layout.
//
// Test thread only.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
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

}  // namespace kvtest
