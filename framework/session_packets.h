// The session packets between a client and the kernel: the attach, presence, the push-out notice,
// the peer address relay and the status answer (offsets from the start of the packet; the 12-byte
// head of packet.h comes first; integers little-endian).
//
// 13, the attach (client -> kernel, stream): u32 uid at 12, u32 the user's first department at 16,
// u16 the session kind at 20 (the desktop client sends 1), then the client text (NUL-terminated,
// at most 63 bytes; the desktop client puts the password digest of its sign-in there, the kernel's
// proof), u16 the client class (values above 5 count as 5), the account (NUL-terminated, at most 63
// bytes) and u16 the initial presence state.
// 13, the attach reply (kernel -> client, 84 bytes, fixed): the 16-byte fixed head, u32 result at
// 16 (0 attached, 1 refused), the session token at 20 (64 bytes of text).
// 12, the push-out notice (kernel -> the replaced session, 28 bytes): the 12-byte head, u32 540
// at 12 (the login reply's fixed size), u32 1 at 16 (failure), u32 1 at 20 (reason: signed in
// elsewhere), u32 the uid at 24.
// 14, a user's presence (kernel -> clients, 96 bytes, fixed): the 16-byte fixed head, u32 uid at
// 16, u16 state at 20 (4 offline), u16 state detail at 22, the state text at 24 (64 bytes), u16
// value A at 88, u16 the mode at 90 (3 the user has a session below state 4, else 0), u16 value B
// at 92, u16 value C at 94.
// 15, the own presence change (client -> kernel, 96 bytes, the kernel reads 95): the 16-byte fixed
// head, u32 uid at 16, u16 state at 20, u16 detail at 22, the state text at 24 (64 bytes), u16
// value A at 88 (the desktop client's terminal kind, 5), u16 value B at 90 (its direct-transfer
// port), u16 value C at 92, byte at 94 (0 the state is also stored, else not), byte at 95 zero.
// 11, the status answer of any server (28 bytes, written by write_status_reply of packet.h): the
// 16-byte fixed head, u32 0 at 16, u32 at 20 1 when its database answers (a reader takes any value
// but 0 as an answering database), u32 its code page at 24.
// 27, a notice for the desktop sessions of a user, and 33, a notice for one user (client -> kernel
// -> the target's sessions, 24 bytes as a client writes them, readers take longer ones): the
// 16-byte fixed head, then 27: u32 the target at 16, u32 the sender at 20; 33: u32 the sender at
// 16, u32 the target at 20.
// A server packet of fixed layout with a variable part (several kernel replies): u32 where the
// variable part starts at 12, u32 at 24 not zero when the part is zlib-compressed, u32 its
// compressed length at 28.
// Texts are cut to their field less one byte and NUL-padded.
//
// Plain functions: any thread.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/commands.h"
#include "framework/packet.h"

namespace kv {

// ---- 27, 33 ----------------------------------------------------------------------------------

constexpr uint32_t kRelayNoticeSize = 24;
constexpr uint32_t kRelayDesktopActingAt = 20;
constexpr uint32_t kRelayToUserActingAt = 16;

struct tag_relay_notice_fields {
  uint32_t sender = 0;
  uint32_t target = 0;
  bool operator==(const tag_relay_notice_fields&) const = default;
};

namespace relay_notice_detail {
inline std::vector<uint8_t> write(uint32_t command, uint32_t first, uint32_t second) {
  std::vector<uint8_t> p(kRelayNoticeSize, 0);
  write_fixed_head(p.data(), command, kRelayNoticeSize);
  store_u32(&p[16], first);
  store_u32(&p[20], second);
  return p;
}
}  // namespace relay_notice_detail

inline std::vector<uint8_t> write_relay_desktop(const tag_relay_notice_fields& f) {
  return relay_notice_detail::write(kCmdRelayDesktop, f.target, f.sender);
}
inline bool read_relay_desktop(const uint8_t* packet, size_t length, tag_relay_notice_fields& out) {
  if (packet == nullptr || length < kRelayNoticeSize) return false;
  out.target = load_u32(packet + 16);
  out.sender = load_u32(packet + kRelayDesktopActingAt);
  return true;
}
inline std::vector<uint8_t> write_relay_to_user(const tag_relay_notice_fields& f) {
  return relay_notice_detail::write(kCmdRelayToUser, f.sender, f.target);
}
inline bool read_relay_to_user(const uint8_t* packet, size_t length, tag_relay_notice_fields& out) {
  if (packet == nullptr || length < kRelayNoticeSize) return false;
  out.sender = load_u32(packet + kRelayToUserActingAt);
  out.target = load_u32(packet + 20);
  return true;
}

// ---- 13 --------------------------------------------------------------------------------------

constexpr uint32_t kAttachUidOffset = 12;
constexpr size_t kAttachTextLimit = 63;  // the client text and the account
constexpr uint16_t kAttachClassLimit = 5;

struct tag_attach_fields {
  uint32_t uid = 0;
  uint32_t dept = 0;
  uint16_t kind = 1;
  std::string client_text;  // a secret when it holds the password digest
  uint16_t client_class = 5;
  std::string account;
  uint16_t initial_state = 0;
};

// Appends the attach body to a builder whose head is written (a Tput_packet or the client's);
// false when it does not fit.
inline bool put_attach_body(TMemPut& out, const tag_attach_fields& f) {
  return out.put_u32(f.uid) && out.put_u32(f.dept) && out.put_u16(f.kind) &&
         out.put_string(std::string_view(f.client_text).substr(0, kAttachTextLimit)) && out.put_u16(f.client_class) &&
         out.put_string(std::string_view(f.account).substr(0, kAttachTextLimit)) && out.put_u16(f.initial_state);
}

inline std::vector<uint8_t> write_attach(const tag_attach_fields& f) {
  std::vector<uint8_t> out(kPacketHeadSize + 14 + 2 * (kAttachTextLimit + 1), 0);
  TMemPut put(out.data(), static_cast<uint32_t>(out.size()));
  put.put_zeros(kPacketHeadSize);
  put_attach_body(put, f);
  out.resize(put.length());
  write_packet_head(out.data(), kCmdAttach, static_cast<uint32_t>(out.size()));
  return out;
}

// False when a field or a text's terminator lies past the length. Texts are cut to 63 bytes and
// the client class to 5.
inline bool read_attach(const uint8_t* packet, size_t length, tag_attach_fields& out) {
  if (packet == nullptr || length < kPacketHeadSize) return false;
  TMemGet in(packet, static_cast<uint32_t>(length), kPacketHeadSize);
  if (!in.get_u32(out.uid) || !in.get_u32(out.dept) || !in.get_u16(out.kind) || !in.get_string(out.client_text) ||
      !in.get_u16(out.client_class) || !in.get_string(out.account) || !in.get_u16(out.initial_state))
    return false;
  if (out.client_text.size() > kAttachTextLimit) out.client_text.resize(kAttachTextLimit);
  if (out.account.size() > kAttachTextLimit) out.account.resize(kAttachTextLimit);
  if (out.client_class > kAttachClassLimit) out.client_class = kAttachClassLimit;
  return true;
}

// The uid alone (16 bytes), as a test world that renames an attach reads and writes it.
inline bool read_attach_uid(const uint8_t* packet, size_t length, uint32_t& uid) {
  if (packet == nullptr || length < kAttachUidOffset + 4) return false;
  uid = load_u32(packet + 12);
  return true;
}
inline void write_attach_uid(uint8_t* packet, uint32_t uid) { store_u32(packet + 12, uid); }

constexpr uint32_t kAttachReplySize = 84;
constexpr size_t kAttachTokenField = 64;

struct tag_attach_reply_fields {
  uint32_t result = 0;  // 0 attached, 1 refused
  std::string token;
};

inline void write_attach_reply(uint8_t out[kAttachReplySize], uint32_t result, std::string_view token) {
  std::fill(out, out + kAttachReplySize, uint8_t{0});
  write_fixed_head(out, kCmdAttach, kAttachReplySize);
  store_u32(out + 16, result);
  set_fixed_text(out + 20, kAttachTokenField, token);
}

// The result alone needs 20 bytes, the token the whole reply.
constexpr uint32_t kAttachResultEnd = 20;

inline bool read_attach_result(const uint8_t* packet, size_t length, uint32_t& result) {
  if (packet == nullptr || length < kAttachResultEnd) return false;
  result = load_u32(packet + 16);
  return true;
}

inline bool read_attach_reply(const uint8_t* packet, size_t length, tag_attach_reply_fields& out) {
  if (packet == nullptr || length < kAttachReplySize) return false;
  out.result = load_u32(packet + 16);
  out.token = fixed_text(packet + 20, kAttachTokenField);
  return true;
}

// ---- 12, the push-out notice -----------------------------------------------------------------

constexpr uint32_t kPushOutSize = 28;
constexpr uint32_t kPushOutLoginReplySize = 540;  // what the login reply's fixed size says
constexpr uint32_t kPushOutReason = 1;

struct tag_push_out_fields {
  uint32_t reply_size = kPushOutLoginReplySize;
  uint32_t failed = 1;
  uint32_t reason = kPushOutReason;
  uint32_t uid = 0;
};

// The four fields into a packet of at least 28 bytes whose head is written (the notice, or a
// refusal of the login server in the same shape).
inline void set_push_out_fields(uint8_t* out, const tag_push_out_fields& f) {
  store_u32(out + 12, f.reply_size);
  store_u32(out + 16, f.failed);
  store_u32(out + 20, f.reason);
  store_u32(out + 24, f.uid);
}

inline void write_push_out(uint8_t out[kPushOutSize], uint32_t uid) {
  std::fill(out, out + kPushOutSize, uint8_t{0});
  write_packet_head(out, kCmdLogin, kPushOutSize);
  tag_push_out_fields f;
  f.uid = uid;
  set_push_out_fields(out, f);
}

inline bool read_push_out(const uint8_t* packet, size_t length, tag_push_out_fields& out) {
  if (packet == nullptr || length < kPushOutSize) return false;
  out.reply_size = load_u32(packet + 12);
  out.failed = load_u32(packet + 16);
  out.reason = load_u32(packet + 20);
  out.uid = load_u32(packet + 24);
  return true;
}

// ---- 14 and 15 -------------------------------------------------------------------------------

constexpr uint32_t kPresenceSize = 96;
constexpr size_t kPresenceTextField = 64;
constexpr uint16_t kPresenceModeOnline = 3;

struct tag_presence_fields {
  uint32_t uid = 0;
  uint16_t state = 0;
  uint16_t detail = 0;
  std::string text;
  uint16_t value_a = 0;
  uint16_t mode = 0;
  uint16_t value_b = 0;
  uint16_t value_c = 0;
};

inline void write_presence(uint8_t out[kPresenceSize], const tag_presence_fields& f) {
  std::fill(out, out + kPresenceSize, uint8_t{0});
  write_fixed_head(out, kCmdUserState, kPresenceSize);
  store_u32(out + 16, f.uid);
  store_u16(out + 20, f.state);
  store_u16(out + 22, f.detail);
  set_fixed_text(out + 24, kPresenceTextField, f.text);
  store_u16(out + 88, f.value_a);
  store_u16(out + 90, f.mode);
  store_u16(out + 92, f.value_b);
  store_u16(out + 94, f.value_c);
}

inline bool read_presence(const uint8_t* packet, size_t length, tag_presence_fields& out) {
  if (packet == nullptr || length < kPresenceSize) return false;
  out.uid = load_u32(packet + 16);
  out.state = load_u16(packet + 20);
  out.detail = load_u16(packet + 22);
  out.text = fixed_text(packet + 24, kPresenceTextField);
  out.value_a = load_u16(packet + 88);
  out.mode = load_u16(packet + 90);
  out.value_b = load_u16(packet + 92);
  out.value_c = load_u16(packet + 94);
  return true;
}

constexpr uint32_t kStateChangeSize = 96;
constexpr uint32_t kStateChangeReadSize = 95;  // the last byte is never read
constexpr uint32_t kStateChangeActingAt = 16;
constexpr uint16_t kStateChangeDesktopKind = 5;

struct tag_state_change_fields {
  uint32_t uid = 0;
  uint16_t state = 0;
  uint16_t detail = 0;
  std::string text;
  uint16_t value_a = 0;
  uint16_t value_b = 0;
  uint16_t value_c = 0;
  uint8_t not_stored = 0;  // 0: the state is also stored for the next sign-in
};

inline void write_state_change(uint8_t out[kStateChangeSize], const tag_state_change_fields& f) {
  std::fill(out, out + kStateChangeSize, uint8_t{0});
  write_fixed_head(out, kCmdStateChange, kStateChangeSize);
  store_u32(out + 16, f.uid);
  store_u16(out + 20, f.state);
  store_u16(out + 22, f.detail);
  set_fixed_text(out + 24, kPresenceTextField, f.text);
  store_u16(out + 88, f.value_a);
  store_u16(out + 90, f.value_b);
  store_u16(out + 92, f.value_c);
  out[94] = f.not_stored;
}

inline bool read_state_change(const uint8_t* packet, size_t length, tag_state_change_fields& out) {
  if (packet == nullptr || length < kStateChangeReadSize) return false;
  out.uid = load_u32(packet + 16);
  out.state = load_u16(packet + 20);
  out.detail = load_u16(packet + 22);
  out.text = fixed_text(packet + 24, kPresenceTextField);
  out.value_a = load_u16(packet + 88);
  out.value_b = load_u16(packet + 90);
  out.value_c = load_u16(packet + 92);
  out.not_stored = packet[94];
  return true;
}

// ---- 11, the status answer -------------------------------------------------------------------

struct tag_status_reply {
  bool db_alive = false;
  uint32_t charset_code = 0;
};

inline bool read_status_reply(const uint8_t* packet, size_t length, tag_status_reply& out) {
  if (packet == nullptr || length < kStatusReplySize) return false;
  out.db_alive = load_u32(packet + 20) != 0;
  out.charset_code = load_u32(packet + 24);
  return true;
}

// ---- the variable part of a fixed-layout server packet ---------------------------------------

constexpr uint32_t kVariablePartHeadSize = 32;

struct tag_variable_part_head {
  uint32_t start = kVariablePartHeadSize;
  uint32_t compressed = 0;
  uint32_t compressed_length = 0;
};

// Writes the three fields into a packet of at least 32 bytes (the other bytes are left as they are).
inline void write_variable_part_head(uint8_t* packet, const tag_variable_part_head& h) {
  store_u32(packet + 12, h.start);
  store_u32(packet + 24, h.compressed);
  store_u32(packet + 28, h.compressed_length);
}

inline bool read_variable_part_head(const uint8_t* packet, size_t length, tag_variable_part_head& out) {
  if (packet == nullptr || length < kVariablePartHeadSize) return false;
  out.start = load_u32(packet + 12);
  out.compressed = load_u32(packet + 24);
  out.compressed_length = load_u32(packet + 28);
  return true;
}

}  // namespace kv
