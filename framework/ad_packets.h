// The focus advert and advert notices between the kernel and a client.
//
// 951, the request (20 bytes, fixed): the 16-byte fixed head, u32 the asking user.
// 952, the focus settings (stream): the 12-byte head, u32 offset of the settings text (20), u32
// its length, then the text: the content of the client's focus settings file (at most 8192 bytes).
// 952 as the kernel writes it: the focus text from the settings (empty when they have none).
// 954, an advert notice (20 bytes, fixed): u32 at 16, the advert kind in its low 16 bits.
// 955, the chat-window advert settings (stream): the 12-byte head, four u16 (enabled 1 = on, second
// switch 1 = on, panel width, refresh period in seconds) and the page address, zero-terminated.
//
// Plain functions: any thread.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "framework/commands.h"
#include "framework/packet.h"

namespace kv {

constexpr uint32_t kAdFocusRequestSize = 20;
constexpr uint32_t kAdFocusHeadSize = 20;
constexpr uint32_t kAdFocusTextLimit = 8192;
constexpr uint32_t kAdNoticeSize = 20;
constexpr uint32_t kAdSettingsHeadSize = 20;
// Longest page address a client keeps (the rest of a longer one is cut).
constexpr uint32_t kAdSettingsAddressLimit = 1023;

inline void write_ad_focus_request(uint8_t out[kAdFocusRequestSize], uint32_t uid) {
  for (uint32_t i = 0; i < kAdFocusRequestSize; ++i) out[i] = 0;
  write_fixed_head(out, kCmdFocusText, kAdFocusRequestSize);
  store_u32(out + 16, uid);
}

// The settings text of a 952; false when the packet is shorter than its head, or the text does not
// lie inside the packet or passes the limit.
inline bool read_ad_focus(const uint8_t* p, uint32_t length, std::string_view& text) {
  if (p == nullptr || length < kAdFocusHeadSize) return false;
  const uint32_t offset = load_u32(p + 12), size = load_u32(p + 16);
  if (offset < kAdFocusHeadSize || offset > length || size > length - offset || size > kAdFocusTextLimit) return false;
  text = std::string_view(reinterpret_cast<const char*>(p) + offset, size);
  return true;
}

// Where a 952's text lies: its offset and length, written into a packet of at least 20 bytes.
inline void set_ad_focus_place(uint8_t* p, uint32_t offset, uint32_t size) {
  store_u32(p + 12, offset);
  store_u32(p + 16, size);
}

// The 952 answer carrying `text` (cut to the limit).
inline std::vector<uint8_t> write_ad_focus(std::string_view text) {
  if (text.size() > kAdFocusTextLimit) text = text.substr(0, kAdFocusTextLimit);
  std::vector<uint8_t> out(kAdFocusHeadSize + text.size(), 0);
  write_packet_head(out.data(), kCmdAdFocus, static_cast<uint32_t>(out.size()));
  set_ad_focus_place(out.data(), kAdFocusHeadSize, static_cast<uint32_t>(text.size()));
  if (!text.empty()) std::memcpy(out.data() + kAdFocusHeadSize, text.data(), text.size());
  return out;
}

inline void write_ad_notice(uint8_t out[kAdNoticeSize], uint16_t kind) {
  for (uint32_t i = 0; i < kAdNoticeSize; ++i) out[i] = 0;
  write_fixed_head(out, kCmdAdNotice, kAdNoticeSize);
  store_u16(out + 16, kind);
}

// The advert kind of a 954; false when the packet is shorter than its layout.
inline bool read_ad_notice(const uint8_t* p, uint32_t length, uint32_t& kind) {
  if (p == nullptr || length < kAdNoticeSize) return false;
  kind = load_u32(p + 16);
  return true;
}

struct tag_ad_settings {
  uint16_t enabled = 0;
  uint16_t second = 0;
  uint16_t width = 0;
  uint16_t refresh = 0;
  std::string address;  // cut to kAdSettingsAddressLimit bytes
};

// false when the packet is too short for the four numbers or the address ends outside it.
inline bool read_ad_settings(const uint8_t* p, uint32_t length, tag_ad_settings& s) {
  if (p == nullptr || length < kAdSettingsHeadSize) return false;
  TMemGet in(p, length, 12);
  if (!in.get_u16(s.enabled) || !in.get_u16(s.second) || !in.get_u16(s.width) || !in.get_u16(s.refresh)) return false;
  if (!in.get_string(s.address)) return false;
  if (s.address.size() > kAdSettingsAddressLimit) s.address.resize(kAdSettingsAddressLimit);
  return true;
}

// The 955 into a vector (the kernel's notice to departments), the address not cut.
inline std::vector<uint8_t> write_ad_settings_packet(const tag_ad_settings& s) {
  std::vector<uint8_t> out(kAdSettingsHeadSize + s.address.size() + 1, 0);
  write_packet_head(out.data(), kCmdMultiRelay, static_cast<uint32_t>(out.size()));
  store_u16(out.data() + 12, s.enabled);
  store_u16(out.data() + 14, s.second);
  store_u16(out.data() + 16, s.width);
  store_u16(out.data() + 18, s.refresh);
  if (!s.address.empty()) std::memcpy(out.data() + kAdSettingsHeadSize, s.address.data(), s.address.size());
  return out;
}

inline std::string write_ad_settings(const tag_ad_settings& s) {
  std::string out(kAdSettingsHeadSize + s.address.size() + 1, '\0');
  auto* b = reinterpret_cast<uint8_t*>(out.data());
  write_packet_head(b, kCmdMultiRelay, static_cast<uint32_t>(out.size()));
  store_u16(b + 12, s.enabled);
  store_u16(b + 14, s.second);
  store_u16(b + 16, s.width);
  store_u16(b + 18, s.refresh);
  for (size_t i = 0; i < s.address.size(); ++i) out[kAdSettingsHeadSize + i] = s.address[i];
  return out;
}

}  // namespace kv
