// Command 32, the routed notice, as the client sends it and the kernel relays it (92 bytes, fixed
// layout): the 16-byte fixed head, u32 route (0 one user, 1 a club, 2 several users), u32 target
// (the user or the club; 0 for several), u32 kind (1 a chat package, 19-21 a package file of the
// web service's temporary folder), then the name (UTF-8, at most 63 bytes, zero-padded to 64).
// Plain functions: any thread.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>

#include "framework/commands.h"
#include "framework/packet.h"

namespace kv {

constexpr uint32_t kRoutedNoticeSize = 92;
constexpr uint32_t kRoutedNameField = 64;

struct tag_routed_notice {
  uint32_t route = 0;
  uint32_t target = 0;
  uint32_t kind = 0;
  std::string name;  // at most 63 bytes
};

inline void write_routed_notice(uint8_t out[kRoutedNoticeSize], const tag_routed_notice& n) {
  std::fill(out, out + kRoutedNoticeSize, uint8_t{0});
  write_fixed_head(out, kCmdRoutedMessage, kRoutedNoticeSize);
  store_u32(out + 16, n.route);
  store_u32(out + 20, n.target);
  store_u32(out + 24, n.kind);
  set_fixed_text(out + 28, kRoutedNameField, n.name.substr(0, kRoutedNameField - 1));
}

// false when the packet is too short.
inline bool read_routed_notice(const uint8_t* p, uint32_t length, tag_routed_notice& n) {
  if (length < kRoutedNoticeSize) return false;
  n.route = load_u32(p + 16);
  n.target = load_u32(p + 20);
  n.kind = load_u32(p + 24);
  n.name = fixed_text(p + 28, kRoutedNameField);
  if (n.name.size() > kRoutedNameField - 1) n.name.resize(kRoutedNameField - 1);
  return true;
}

}  // namespace kv
