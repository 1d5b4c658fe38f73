// Commands 34 and 35, a client asking another user's client for its network details and the
// answer, as the clients send them and the kernel relays them (fixed layouts).
//
// 34, the question (24 bytes): the 16-byte fixed head, u32 the asking user, u32 the user asked.
// 35, the answer (288 bytes): the 16-byte fixed head, u32 the answering user, u32 the user who
// asked, the address the kernel saw the answer come from (32 bytes of dotted text at 24, filled by
// the kernel, zero as sent), its port (u32 at 56, filled by the kernel), the answering computer's
// own IPv4 text (32 bytes at 60), the local port of its session connection (u32 at 92) and the MAC
// addresses of its Ethernet interfaces (192 bytes of text at 96, 12 hexadecimal digits each,
// one blank between).
//
// Plain functions: any thread.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/commands.h"
#include "framework/packet.h"

namespace kv {

constexpr uint32_t kNetinfoQuerySize = 24;
constexpr uint32_t kNetinfoActingAt = 16;  // the asker of a question, the answerer of an answer
constexpr uint32_t kNetinfoReplySize = 288;
constexpr uint32_t kNetinfoSeenAddressField = 32;
constexpr uint32_t kNetinfoLanAddressField = 32;
constexpr uint32_t kNetinfoMacField = 192;

inline void write_netinfo_query(uint8_t out[kNetinfoQuerySize], uint32_t asker, uint32_t asked) {
  std::fill(out, out + kNetinfoQuerySize, uint8_t{0});
  write_fixed_head(out, kCmdNetInfoQuery, kNetinfoQuerySize);
  store_u32(out + 16, asker);
  store_u32(out + 20, asked);
}

// The two users of a question; false when the packet is shorter than its layout.
inline bool read_netinfo_query(const uint8_t* p, uint32_t length, uint32_t& asker, uint32_t& asked) {
  if (p == nullptr || length < kNetinfoQuerySize) return false;
  asker = load_u32(p + 16);
  asked = load_u32(p + 20);
  return true;
}

struct tag_netinfo_reply {
  uint32_t answerer = 0;
  uint32_t asker = 0;
  std::string seen_address;  // filled by the kernel
  uint32_t seen_port = 0;    // filled by the kernel
  std::string lan_address;   // at most 31 bytes
  uint32_t lan_port = 0;
  std::string mac_text;  // at most 191 bytes
};

inline void write_netinfo_reply(uint8_t out[kNetinfoReplySize], const tag_netinfo_reply& r) {
  std::fill(out, out + kNetinfoReplySize, uint8_t{0});
  write_fixed_head(out, kCmdRelayWithAddress, kNetinfoReplySize);
  store_u32(out + 16, r.answerer);
  store_u32(out + 20, r.asker);
  set_fixed_text(out + 24, kNetinfoSeenAddressField, r.seen_address);
  store_u32(out + 56, r.seen_port);
  set_fixed_text(out + 60, kNetinfoLanAddressField, r.lan_address);
  store_u32(out + 92, r.lan_port);
  set_fixed_text(out + 96, kNetinfoMacField, r.mac_text);
}

// The kernel's view of the answering client written into an answer of at least 60 bytes.
constexpr uint32_t kNetinfoSeenEnd = 60;
inline void set_netinfo_seen(uint8_t* p, std::string_view address, uint32_t port) {
  set_fixed_text(p + 24, kNetinfoSeenAddressField, address);
  store_u32(p + 56, port);
}

// false when the packet is too short for its fields.
inline bool read_netinfo_reply(const uint8_t* p, uint32_t length, tag_netinfo_reply& r) {
  if (length < kNetinfoReplySize) return false;
  r.answerer = load_u32(p + 16);
  r.asker = load_u32(p + 20);
  r.seen_address = fixed_text(p + 24, kNetinfoSeenAddressField);
  r.seen_port = load_u32(p + 56);
  r.lan_address = fixed_text(p + 60, kNetinfoLanAddressField);
  r.lan_port = load_u32(p + 92);
  r.mac_text = fixed_text(p + 96, kNetinfoMacField);
  return true;
}

}  // namespace kv
