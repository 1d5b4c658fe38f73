// The contact-group commands 601-606 between a client and the kernel: a user's own folders of
// contacts, created, renamed and deleted, and contacts added to, taken out of or moved between
// them. Every packet has a fixed layout: the 16-byte fixed head (its size again at 12), then:
//
// 601 add, 602 remove, 603 move a contact, client -> kernel (28 bytes): u32 the owner of the groups
//   (the user acting) at 16, u32 the contact at 20, u32 the group at 24 (603: the new group).
// 601, 602, 603 reply, kernel -> client (32 bytes): u32 failed at 16 (0 done, 1 failed), u32 the
//   owner at 20, u32 the contact at 24, u32 the group at 28.
// 604 create, 606 rename, client -> kernel (156 bytes): u32 the owner at 16, u32 the group at 20
//   (0 in a 604), u32 at 24 the group's kind (604; 3 for a group the user made) or a value the
//   reply echoes (606), the group's name at 28 (128 bytes of UTF-8 text).
// 604, 606 reply, kernel -> client (156 bytes): u32 failed at 16, u32 the group at 20 (the new one
//   for a 604, 0 when it failed), u32 the request's value at 24 (604: the kind), the name at 28
//   (128 bytes of text).
// 605 delete, client -> kernel (24 bytes): u32 the owner at 16, u32 the group at 20.
// 605 reply, kernel -> client (24 bytes): u32 failed at 16, u32 the group at 20.
//
// Texts are cut to their field less one byte and NUL-padded; a text read stops at its first NUL or
// at the end of its field. Readers return false when the packet is shorter than the layout.
//
// Plain functions: any thread.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/commands.h"
#include "framework/packet.h"

namespace kv {

constexpr uint32_t kGroupMemberRequestSize = 28;  // 601, 602, 603
constexpr uint32_t kGroupMemberReplySize = 32;
constexpr uint32_t kGroupNameRequestSize = 156;  // 604, 606
constexpr uint32_t kGroupNameReplySize = 156;
constexpr uint32_t kGroupDeleteRequestSize = 24;  // 605
constexpr uint32_t kGroupDeleteReplySize = 24;
constexpr size_t kGroupNameTextField = 128;
// Every request names the user acting at the same place: the kernel's dispatch checks it there.
constexpr uint32_t kGroupActingAt = 16;

// ---- 601, 602, 603

struct tag_group_member_fields {
  uint32_t owner = 0;
  uint32_t uid = 0;  // the contact
  uint32_t gid = 0;
  bool operator==(const tag_group_member_fields&) const = default;
};

inline void write_group_member_request(uint8_t out[kGroupMemberRequestSize], uint32_t command,
                                       const tag_group_member_fields& f) {
  std::fill(out, out + kGroupMemberRequestSize, uint8_t{0});
  write_fixed_head(out, command, kGroupMemberRequestSize);
  store_u32(out + kGroupActingAt, f.owner);
  store_u32(out + 20, f.uid);
  store_u32(out + 24, f.gid);
}

inline bool read_group_member_request(const uint8_t* packet, size_t length, tag_group_member_fields& out) {
  if (packet == nullptr || length < kGroupMemberRequestSize) return false;
  out.owner = load_u32(packet + kGroupActingAt);
  out.uid = load_u32(packet + 20);
  out.gid = load_u32(packet + 24);
  return true;
}

struct tag_group_member_reply_fields {
  bool failed = false;
  uint32_t owner = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool operator==(const tag_group_member_reply_fields&) const = default;
};

inline void write_group_member_reply(uint8_t out[kGroupMemberReplySize], uint32_t command,
                                     const tag_group_member_reply_fields& f) {
  std::fill(out, out + kGroupMemberReplySize, uint8_t{0});
  write_fixed_head(out, command, kGroupMemberReplySize);
  store_u32(out + 16, f.failed ? 1 : 0);
  store_u32(out + 20, f.owner);
  store_u32(out + 24, f.uid);
  store_u32(out + 28, f.gid);
}

inline bool read_group_member_reply(const uint8_t* packet, size_t length, tag_group_member_reply_fields& out) {
  if (packet == nullptr || length < kGroupMemberReplySize) return false;
  out.failed = load_u32(packet + 16) != 0;
  out.owner = load_u32(packet + 20);
  out.uid = load_u32(packet + 24);
  out.gid = load_u32(packet + 28);
  return true;
}

// ---- 604, 606

struct tag_group_name_fields {
  uint32_t owner = 0;
  uint32_t gid = 0;    // 0 in a 604
  uint32_t value = 0;  // 604: the group's kind; 606: echoed
  std::string name{};  // UTF-8
  bool operator==(const tag_group_name_fields&) const = default;
};

inline void write_group_name_request(uint8_t out[kGroupNameRequestSize], uint32_t command,
                                     const tag_group_name_fields& f) {
  std::fill(out, out + kGroupNameRequestSize, uint8_t{0});
  write_fixed_head(out, command, kGroupNameRequestSize);
  store_u32(out + kGroupActingAt, f.owner);
  store_u32(out + 20, f.gid);
  store_u32(out + 24, f.value);
  set_fixed_text(out + 28, kGroupNameTextField, f.name);
}

inline bool read_group_name_request(const uint8_t* packet, size_t length, tag_group_name_fields& out) {
  if (packet == nullptr || length < kGroupNameRequestSize) return false;
  out.owner = load_u32(packet + kGroupActingAt);
  out.gid = load_u32(packet + 20);
  out.value = load_u32(packet + 24);
  out.name = fixed_text(packet + 28, kGroupNameTextField);
  return true;
}

struct tag_group_name_reply_fields {
  bool failed = false;
  uint32_t gid = 0;
  uint32_t value = 0;
  std::string name{};
  bool operator==(const tag_group_name_reply_fields&) const = default;
};

inline void write_group_name_reply(uint8_t out[kGroupNameReplySize], uint32_t command,
                                   const tag_group_name_reply_fields& f) {
  std::fill(out, out + kGroupNameReplySize, uint8_t{0});
  write_fixed_head(out, command, kGroupNameReplySize);
  store_u32(out + 16, f.failed ? 1 : 0);
  store_u32(out + 20, f.gid);
  store_u32(out + 24, f.value);
  set_fixed_text(out + 28, kGroupNameTextField, f.name);
}

inline bool read_group_name_reply(const uint8_t* packet, size_t length, tag_group_name_reply_fields& out) {
  if (packet == nullptr || length < kGroupNameReplySize) return false;
  out.failed = load_u32(packet + 16) != 0;
  out.gid = load_u32(packet + 20);
  out.value = load_u32(packet + 24);
  out.name = fixed_text(packet + 28, kGroupNameTextField);
  return true;
}

// ---- 605

struct tag_group_delete_fields {
  uint32_t owner = 0;
  uint32_t gid = 0;
  bool operator==(const tag_group_delete_fields&) const = default;
};

inline void write_group_delete_request(uint8_t out[kGroupDeleteRequestSize], const tag_group_delete_fields& f) {
  std::fill(out, out + kGroupDeleteRequestSize, uint8_t{0});
  write_fixed_head(out, kCmdGroupDelete, kGroupDeleteRequestSize);
  store_u32(out + kGroupActingAt, f.owner);
  store_u32(out + 20, f.gid);
}

inline bool read_group_delete_request(const uint8_t* packet, size_t length, tag_group_delete_fields& out) {
  if (packet == nullptr || length < kGroupDeleteRequestSize) return false;
  out.owner = load_u32(packet + kGroupActingAt);
  out.gid = load_u32(packet + 20);
  return true;
}

struct tag_group_delete_reply_fields {
  bool failed = false;
  uint32_t gid = 0;
  bool operator==(const tag_group_delete_reply_fields&) const = default;
};

inline void write_group_delete_reply(uint8_t out[kGroupDeleteReplySize], const tag_group_delete_reply_fields& f) {
  std::fill(out, out + kGroupDeleteReplySize, uint8_t{0});
  write_fixed_head(out, kCmdGroupDelete, kGroupDeleteReplySize);
  store_u32(out + 16, f.failed ? 1 : 0);
  store_u32(out + 20, f.gid);
}

inline bool read_group_delete_reply(const uint8_t* packet, size_t length, tag_group_delete_reply_fields& out) {
  if (packet == nullptr || length < kGroupDeleteReplySize) return false;
  out.failed = load_u32(packet + 16) != 0;
  out.gid = load_u32(packet + 20);
  return true;
}

}  // namespace kv
