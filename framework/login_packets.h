// Command 12, the sign-in request a client sends to the login server (fixed layout, 344 bytes):
// the 16-byte fixed head (its size again at 12), the account (128 bytes of UTF-8 text at 16), the
// 32-digit MD5 text of the password (64 bytes at 144), the client's own address (128 bytes of text
// at 208), the local port of its connection (u32 at 336) and the client's protocol version (u32 at
// 340, 101). Texts are cut to their field less one byte and NUL-padded.
//
// Command 11, a server's status answer (28 bytes, written by write_status_reply of packet.h): the
// fixed head, 0 at 16, 1 at 20 when the server's database answers, the code page of its database
// text at 24.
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

constexpr uint32_t kLoginRequestSize = 344;
constexpr uint32_t kLoginRequestVersion = 101;
constexpr size_t kLoginAccountField = 128;
constexpr size_t kLoginDigestField = 64;
constexpr size_t kLoginAddressField = 128;

struct tag_login_request_fields {
  std::string account;
  std::string digest;  // the password's digest: a secret, never logged
  std::string address;
  uint32_t port = 0;
  uint32_t version = kLoginRequestVersion;
};

inline void write_login_request(uint8_t out[kLoginRequestSize], std::string_view account, std::string_view digest,
                                std::string_view address, uint32_t port) {
  std::fill(out, out + kLoginRequestSize, uint8_t{0});
  write_fixed_head(out, kCmdLogin, kLoginRequestSize);
  set_fixed_text(out + 16, kLoginAccountField, account);
  set_fixed_text(out + 144, kLoginDigestField, digest);
  set_fixed_text(out + 208, kLoginAddressField, address);
  store_u32(out + 336, port);
  store_u32(out + 340, kLoginRequestVersion);
}

// False when the packet is shorter than the layout.
inline bool read_login_request(const uint8_t* packet, size_t length, tag_login_request_fields& out) {
  if (packet == nullptr || length < kLoginRequestSize) return false;
  out.account = fixed_text(packet + 16, kLoginAccountField);
  out.digest = fixed_text(packet + 144, kLoginDigestField);
  out.address = fixed_text(packet + 208, kLoginAddressField);
  out.port = load_u32(packet + 336);
  out.version = load_u32(packet + 340);
  return true;
}

struct tag_status_reply_fields {
  uint32_t zero = 0;
  bool db_alive = false;
  uint32_t charset_code = 0;
};

inline bool read_status_reply(const uint8_t* packet, size_t length, tag_status_reply_fields& out) {
  if (packet == nullptr || length < kStatusReplySize) return false;
  out.zero = load_u32(packet + 16);
  out.db_alive = load_u32(packet + 20) == 1;
  out.charset_code = load_u32(packet + 24);
  return true;
}

}  // namespace kv
