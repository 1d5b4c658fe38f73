// The club commands 300-310 between a client and the kernel: clubs are group chats with an owner,
// a name, a notice text, a join type (0 open, 1 joined when the owner accepts, 2 joined only when
// the owner adds) and members. Offsets are from the packet's start; the fixed layouts begin with
// the 16-byte fixed head (their size again at 12).
//
// 300 create, client -> kernel (672 bytes): u32 the owner (the user acting) at 16, the name at 20
//   (128 bytes), the notice at 148 (512 bytes), u16 the join type at 660, zero to the end. The
//   kernel reads up to the join type (662 bytes).
// 300 reply, kernel -> client (672 bytes): u32 failed at 16 (0 created, 1 failed), u32 the reason
//   at 20 (30: the owner has a club of that name already), u32 the new club at 24, u16 the join
//   type at 28, the name at 30 (128 bytes), the notice at 158 (514 bytes); a failed reply carries
//   no join type, name or notice.
// 301 member change, client -> kernel (variable): u32 the fixed part's size F at 12 (668 as the
//   client writes it), u32 the club at 16, u32 the user acting at 20, u32 a value passed on to the
//   members at 24, text 1 at 28 (128 bytes), text 2 at 156 (512 bytes); at F u32 the number of
//   users added and their u32 ids, then u32 the number removed and theirs. The kernel reads text 1
//   within F and text 2 from 156 to F, and the lists at whatever F says (at least 28, at most the
//   packet).
// 302 leave, both ways (28 bytes): u32 the club at 16, u32 the user leaving at 20, u32 a value for
//   the members' clients at 24 (they read its low byte). The kernel takes a request of 24 bytes
//   (value 0) and tells the members with its own 28-byte 302.
// 303 update, client -> kernel (672 bytes): u32 the club at 16, u32 the owner (the user acting) at
//   20, the name at 24 (128 bytes), the notice at 152 (512 bytes), u16 the join type at 664, u32 a
//   value the reply echoes at 668 (the client's window that asked).
// 303 reply and notice, kernel -> client (672 bytes): u32 failed at 16, u32 the club at 20, u32 the
//   owner at 24, the name at 28 (128 bytes), the notice at 156 (512 bytes), u32 the request's value
//   at 668.
// 306 delete, client -> kernel (24 bytes): u32 the club at 16, u32 the user acting at 20.
// 306 reply, kernel -> client (28 bytes): u32 failed at 16, u32 the club at 20, u32 the user at 24.
// 307 notice and 308 member list requests, client -> kernel (24 bytes): u32 the club at 16, u32 a
//   value the reply echoes at 20 (the client's own user).
// 307 reply, kernel -> client (536 bytes): u32 the club at 16, u32 the echoed value at 20, the
//   notice at 24 (512 bytes).
// 308 member list and 309 member change notice, kernel -> client (variable): a 32-byte head: u32
//   32 at 12, u32 the club at 16, u32 a value at 20 (308: the request's value; 309: the user who
//   changed the members), u32 1 at 24 when the body is zlib-compressed, else 0, u32 the body's
//   compressed length at 28 (0 when it is not compressed); the body from 32. The plain body of 308
//   is a member list; that of 309 the u32 value passed on by the 301, text 1 and its NUL, text 2
//   and its NUL, then a member list. A member list: u16 the number of members n, then n records of
//   6 bytes: u32 the user at 0, u16 the member type at 4 (2 the owner, 0 a member).
// 310 join, both ways (160 bytes): u32 the club at 16, u32 its owner at 20, u32 the user joining at
//   24, u16 the club's type at 28, u16 its join type at 30, the club's name at 32 (128 bytes). The
//   kernel takes a request of 32 bytes (the name then as long as the packet holds).
// 311 refusal, kernel -> client (36 + 8n bytes): the users a 301 or 310 did not let in and why,
//   sent to the connection that asked: u32 the club at 16, u32 the command refused (301 or 310)
//   at 20, u32 the club's member limit at 24, u32 its members after the request at 28, u32 n at
//   32, then n records of 8 bytes: u32 the user at 0, u32 the reason at 4 (kClubRefused...). Sent
//   whenever a 301 or 310 of a signed-in user leaves someone out, whatever the reason; the limit
//   and the members are 0 when the kernel did not read them. A 301 refused as a whole lists every
//   user it added or removed, with the reason (kClubRefusedGone, kClubRefusedNotAllowed or
//   kClubRefusedNotNow).
//
// Names and notices travel as the byte strings the kernel stores: the client writes them in its
// code page and, in 300 and 303, with ' as the byte 0x16 and " as 0x17 (the client's builders do
// that; these functions copy bytes). A text is cut to its field less one byte and NUL-padded; a text
// read stops at its first NUL or at the end of its field. Readers return false when the packet is
// shorter than the layout or a list runs past its end.
//
// Plain functions: any thread.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "framework/commands.h"
#include "framework/packet.h"

namespace kv {

constexpr uint32_t kClubCreateSize = 672;           // 300, both ways
constexpr uint32_t kClubCreateRequestNeeded = 662;  // up to the join type
constexpr uint32_t kClubMembersFixed = 668;         // 301's fixed part as written
constexpr uint32_t kClubMembersNeeded = 28;         // 301: up to the value passed on
constexpr uint32_t kClubLeaveSize = 28;             // 302
constexpr uint32_t kClubLeaveNeeded = 24;
constexpr uint32_t kClubUpdateSize = 672;       // 303, both ways
constexpr uint32_t kClubRequestSize = 24;       // 306, 307, 308 requests
constexpr uint32_t kClubDeleteReplySize = 28;   // 306
constexpr uint32_t kClubNoticeReplySize = 536;  // 307
constexpr uint32_t kClubMemberHeadSize = 32;    // 308, 309
constexpr uint32_t kClubMemberRecordSize = 6;
constexpr uint32_t kClubJoinSize = 160;  // 310
constexpr uint32_t kClubJoinNeeded = 32;
constexpr uint32_t kClubRefusedFixed = 36;  // 311 up to its records
constexpr uint32_t kClubRefusedRecordSize = 8;
constexpr uint32_t kClubRefusedMost = 4096;  // records one 311 carries at most
constexpr size_t kClubNameTextField = 128;
constexpr size_t kClubNoticeTextField = 512;
constexpr size_t kClubCreatedNoticeField = 514;  // the notice of the 300 reply
// Where each request names the user acting (the kernel's dispatch checks these fields).
constexpr uint32_t kClubCreateActingAt = 16;   // 300
constexpr uint32_t kClubMembersActingAt = 20;  // 301
constexpr uint32_t kClubUpdateActingAt = 20;   // 303
constexpr uint32_t kClubDeleteActingAt = 20;   // 306

// ---- 300

struct tag_club_create_fields {
  uint32_t owner = 0;
  std::string name{};
  std::string notice{};
  uint16_t jointype = 0;
  bool operator==(const tag_club_create_fields&) const = default;
};

inline void write_club_create_request(uint8_t out[kClubCreateSize], const tag_club_create_fields& f) {
  std::fill(out, out + kClubCreateSize, uint8_t{0});
  write_fixed_head(out, kCmdClubCreate, kClubCreateSize);
  store_u32(out + kClubCreateActingAt, f.owner);
  set_fixed_text(out + 20, kClubNameTextField, f.name);
  set_fixed_text(out + 148, kClubNoticeTextField, f.notice);
  store_u16(out + 660, f.jointype);
}

inline bool read_club_create_request(const uint8_t* packet, size_t length, tag_club_create_fields& out) {
  if (packet == nullptr || length < kClubCreateRequestNeeded) return false;
  out.owner = load_u32(packet + kClubCreateActingAt);
  out.name = fixed_text(packet + 20, kClubNameTextField);
  out.notice = fixed_text(packet + 148, kClubNoticeTextField);
  out.jointype = load_u16(packet + 660);
  return true;
}

struct tag_club_created_fields {
  bool failed = false;
  uint32_t reason = 0;
  uint32_t cid = 0;
  uint16_t jointype = 0;
  std::string name{};
  std::string notice{};
  bool operator==(const tag_club_created_fields&) const = default;
};

inline void write_club_create_reply(uint8_t out[kClubCreateSize], const tag_club_created_fields& f) {
  std::fill(out, out + kClubCreateSize, uint8_t{0});
  write_fixed_head(out, kCmdClubCreate, kClubCreateSize);
  store_u32(out + 16, f.failed ? 1 : 0);
  store_u32(out + 20, f.reason);
  store_u32(out + 24, f.cid);
  store_u16(out + 28, f.jointype);
  set_fixed_text(out + 30, kClubNameTextField, f.name);
  set_fixed_text(out + 158, kClubCreatedNoticeField, f.notice);
}

inline bool read_club_create_reply(const uint8_t* packet, size_t length, tag_club_created_fields& out) {
  if (packet == nullptr || length < kClubCreateSize) return false;
  out.failed = load_u32(packet + 16) != 0;
  out.reason = load_u32(packet + 20);
  out.cid = load_u32(packet + 24);
  out.jointype = load_u16(packet + 28);
  out.name = fixed_text(packet + 30, kClubNameTextField);
  out.notice = fixed_text(packet + 158, kClubCreatedNoticeField);
  return true;
}

// ---- 301

struct tag_club_members_fields {
  uint32_t fixed = kClubMembersFixed;  // where the lists begin (read; the writer puts 668)
  uint32_t cid = 0;
  uint32_t requester = 0;
  uint32_t passed = 0;  // passed on to the members in the 309
  std::string text1{};  // the club's name as the client knows it
  std::string text2{};  // its notice
  std::vector<uint32_t> added{};
  std::vector<uint32_t> removed{};
  bool operator==(const tag_club_members_fields&) const = default;
};

inline std::vector<uint8_t> write_club_members_request(const tag_club_members_fields& f) {
  const size_t total = kClubMembersFixed + 8 + 4 * (f.added.size() + f.removed.size());
  std::vector<uint8_t> p(total, 0);
  write_packet_head(p.data(), kCmdClubMembers, static_cast<uint32_t>(total));
  store_u32(p.data() + 12, kClubMembersFixed);
  store_u32(p.data() + 16, f.cid);
  store_u32(p.data() + kClubMembersActingAt, f.requester);
  store_u32(p.data() + 24, f.passed);
  set_fixed_text(p.data() + 28, kClubNameTextField, f.text1);
  set_fixed_text(p.data() + 156, kClubNoticeTextField, f.text2);
  uint8_t* at = p.data() + kClubMembersFixed;
  for (const std::vector<uint32_t>* list : {&f.added, &f.removed}) {
    store_u32(at, static_cast<uint32_t>(list->size()));
    at += 4;
    for (uint32_t id : *list) {
      store_u32(at, id);
      at += 4;
    }
  }
  return p;
}

// False when the packet is shorter than 28 bytes, its fixed size lies outside 28..length or a list
// runs past the packet's end.
inline bool read_club_members_request(const uint8_t* packet, size_t length, tag_club_members_fields& out) {
  if (packet == nullptr || length < kClubMembersNeeded || length > 0xFFFFFFFFu) return false;
  const uint32_t n = static_cast<uint32_t>(length);
  TMemGet in(packet, n);
  uint32_t fixed = 0;
  in.u32_at(12, fixed);
  if (fixed < kClubMembersNeeded || fixed > n) return false;
  out.fixed = fixed;
  out.cid = load_u32(packet + 16);
  out.requester = load_u32(packet + kClubMembersActingAt);
  out.passed = load_u32(packet + 24);
  out.text1 = fixed_text(packet + 28, std::min<uint32_t>(kClubNameTextField, fixed - 28));
  out.text2 = fixed > 156 ? fixed_text(packet + 156, fixed - 156) : std::string();
  in.seek(fixed);
  for (std::vector<uint32_t>* list : {&out.added, &out.removed}) {
    uint32_t count = 0;
    if (!in.get_u32(count) || count > in.remaining() / 4) return false;
    list->resize(count);
    for (uint32_t& uid : *list) in.get_u32(uid);
  }
  return !in.failed();
}

// ---- 302

struct tag_club_leave_fields {
  uint32_t cid = 0;
  uint32_t uid = 0;    // the user leaving
  uint32_t value = 0;  // 0 when the request stops before it
  bool operator==(const tag_club_leave_fields&) const = default;
};

inline void write_club_leave(uint8_t out[kClubLeaveSize], const tag_club_leave_fields& f) {
  std::fill(out, out + kClubLeaveSize, uint8_t{0});
  write_fixed_head(out, kCmdClubLeave, kClubLeaveSize);
  store_u32(out + 16, f.cid);
  store_u32(out + 20, f.uid);
  store_u32(out + 24, f.value);
}

inline bool read_club_leave(const uint8_t* packet, size_t length, tag_club_leave_fields& out) {
  if (packet == nullptr || length < kClubLeaveNeeded) return false;
  out.cid = load_u32(packet + 16);
  out.uid = load_u32(packet + 20);
  out.value = length >= kClubLeaveSize ? load_u32(packet + 24) : 0;
  return true;
}

// ---- 303

struct tag_club_update_fields {
  uint32_t cid = 0;
  uint32_t owner = 0;
  std::string name{};
  std::string notice{};
  uint16_t jointype = 0;
  uint32_t value = 0;  // echoed in the reply
  bool operator==(const tag_club_update_fields&) const = default;
};

inline void write_club_update_request(uint8_t out[kClubUpdateSize], const tag_club_update_fields& f) {
  std::fill(out, out + kClubUpdateSize, uint8_t{0});
  write_fixed_head(out, kCmdClubUpdate, kClubUpdateSize);
  store_u32(out + 16, f.cid);
  store_u32(out + kClubUpdateActingAt, f.owner);
  set_fixed_text(out + 24, kClubNameTextField, f.name);
  set_fixed_text(out + 152, kClubNoticeTextField, f.notice);
  store_u16(out + 664, f.jointype);
  store_u32(out + 668, f.value);
}

inline bool read_club_update_request(const uint8_t* packet, size_t length, tag_club_update_fields& out) {
  if (packet == nullptr || length < kClubUpdateSize) return false;
  out.cid = load_u32(packet + 16);
  out.owner = load_u32(packet + kClubUpdateActingAt);
  out.name = fixed_text(packet + 24, kClubNameTextField);
  out.notice = fixed_text(packet + 152, kClubNoticeTextField);
  out.jointype = load_u16(packet + 664);
  out.value = load_u32(packet + 668);
  return true;
}

struct tag_club_updated_fields {
  bool failed = false;
  uint32_t cid = 0;
  uint32_t owner = 0;  // the user who asked
  std::string name{};
  std::string notice{};
  uint32_t value = 0;
  bool operator==(const tag_club_updated_fields&) const = default;
};

inline void write_club_update_reply(uint8_t out[kClubUpdateSize], const tag_club_updated_fields& f) {
  std::fill(out, out + kClubUpdateSize, uint8_t{0});
  write_fixed_head(out, kCmdClubUpdate, kClubUpdateSize);
  store_u32(out + 16, f.failed ? 1 : 0);
  store_u32(out + 20, f.cid);
  store_u32(out + 24, f.owner);
  set_fixed_text(out + 28, kClubNameTextField, f.name);
  set_fixed_text(out + 156, kClubNoticeTextField, f.notice);
  store_u32(out + 668, f.value);
}

inline bool read_club_update_reply(const uint8_t* packet, size_t length, tag_club_updated_fields& out) {
  if (packet == nullptr || length < kClubUpdateSize) return false;
  out.failed = load_u32(packet + 16) != 0;
  out.cid = load_u32(packet + 20);
  out.owner = load_u32(packet + 24);
  out.name = fixed_text(packet + 28, kClubNameTextField);
  out.notice = fixed_text(packet + 156, kClubNoticeTextField);
  out.value = load_u32(packet + 668);
  return true;
}

// ---- 306, 307, 308 requests

struct tag_club_request_fields {
  uint32_t cid = 0;
  uint32_t value = 0;  // 306: the user acting; 307, 308: echoed
  bool operator==(const tag_club_request_fields&) const = default;
};

// `command` is kCmdClubDelete, kCmdClubNotice or kCmdClubMemberList.
inline void write_club_request(uint8_t out[kClubRequestSize], uint32_t command, const tag_club_request_fields& f) {
  std::fill(out, out + kClubRequestSize, uint8_t{0});
  write_fixed_head(out, command, kClubRequestSize);
  store_u32(out + 16, f.cid);
  store_u32(out + kClubDeleteActingAt, f.value);
}

inline bool read_club_request(const uint8_t* packet, size_t length, tag_club_request_fields& out) {
  if (packet == nullptr || length < kClubRequestSize) return false;
  out.cid = load_u32(packet + 16);
  out.value = load_u32(packet + kClubDeleteActingAt);
  return true;
}

// ---- 306 reply

struct tag_club_deleted_fields {
  bool failed = false;
  uint32_t cid = 0;
  uint32_t requester = 0;
  bool operator==(const tag_club_deleted_fields&) const = default;
};

inline void write_club_delete_reply(uint8_t out[kClubDeleteReplySize], const tag_club_deleted_fields& f) {
  std::fill(out, out + kClubDeleteReplySize, uint8_t{0});
  write_fixed_head(out, kCmdClubDelete, kClubDeleteReplySize);
  store_u32(out + 16, f.failed ? 1 : 0);
  store_u32(out + 20, f.cid);
  store_u32(out + 24, f.requester);
}

inline bool read_club_delete_reply(const uint8_t* packet, size_t length, tag_club_deleted_fields& out) {
  if (packet == nullptr || length < kClubDeleteReplySize) return false;
  out.failed = load_u32(packet + 16) != 0;
  out.cid = load_u32(packet + 20);
  out.requester = load_u32(packet + 24);
  return true;
}

// ---- 307 reply

struct tag_club_notice_fields {
  uint32_t cid = 0;
  uint32_t value = 0;
  std::string notice{};
  bool operator==(const tag_club_notice_fields&) const = default;
};

inline void write_club_notice_reply(uint8_t out[kClubNoticeReplySize], const tag_club_notice_fields& f) {
  std::fill(out, out + kClubNoticeReplySize, uint8_t{0});
  write_fixed_head(out, kCmdClubNotice, kClubNoticeReplySize);
  store_u32(out + 16, f.cid);
  store_u32(out + 20, f.value);
  set_fixed_text(out + 24, kClubNoticeTextField, f.notice);
}

inline bool read_club_notice_reply(const uint8_t* packet, size_t length, tag_club_notice_fields& out) {
  if (packet == nullptr || length < kClubNoticeReplySize) return false;
  out.cid = load_u32(packet + 16);
  out.value = load_u32(packet + 20);
  out.notice = fixed_text(packet + 24, kClubNoticeTextField);
  return true;
}

// ---- 308, 309

struct tag_club_member_head_fields {
  uint32_t cid = 0;
  uint32_t value = 0;
  bool compressed = false;
  uint32_t packed_length = 0;  // 0 when not compressed
  bool operator==(const tag_club_member_head_fields&) const = default;
};

// The head of a 308 or 309 of `total` bytes (head and body); the body goes from
// kClubMemberHeadSize.
inline void write_club_member_head(uint8_t out[kClubMemberHeadSize], uint32_t command, uint32_t total,
                                   const tag_club_member_head_fields& f) {
  std::fill(out, out + kClubMemberHeadSize, uint8_t{0});
  write_packet_head(out, command, total);
  store_u32(out + 12, kClubMemberHeadSize);
  store_u32(out + 16, f.cid);
  store_u32(out + 20, f.value);
  store_u32(out + 24, f.compressed ? 1 : 0);
  store_u32(out + 28, f.compressed ? f.packed_length : 0);
}

inline bool read_club_member_head(const uint8_t* packet, size_t length, tag_club_member_head_fields& out) {
  if (packet == nullptr || length < kClubMemberHeadSize) return false;
  out.cid = load_u32(packet + 16);
  out.value = load_u32(packet + 20);
  out.compressed = load_u32(packet + 24) == 1;
  out.packed_length = load_u32(packet + 28);
  return true;
}

struct tag_club_member_record {
  uint32_t uid = 0;
  uint16_t type = 0;
  bool operator==(const tag_club_member_record&) const = default;
};

// Appends a member list (at most 65535 records; more are left out).
inline void append_club_member_list(std::vector<uint8_t>& out, const std::vector<tag_club_member_record>& members) {
  const size_t n = std::min<size_t>(members.size(), 0xFFFF);
  size_t at = out.size();
  out.resize(at + 2 + kClubMemberRecordSize * n);
  store_u16(out.data() + at, static_cast<uint16_t>(n));
  at += 2;
  for (size_t i = 0; i < n; ++i, at += kClubMemberRecordSize) {
    store_u32(out.data() + at, members[i].uid);
    store_u16(out.data() + at + 4, members[i].type);
  }
}

// A member list from the reader's position; false when it is cut short.
inline bool read_club_member_list(TMemGet& in, std::vector<tag_club_member_record>& out) {
  uint16_t count = 0;
  if (!in.get_u16(count) || count > in.remaining() / kClubMemberRecordSize) return false;
  out.resize(count);
  for (tag_club_member_record& m : out) {
    in.get_u32(m.uid);
    in.get_u16(m.type);
  }
  return !in.failed();
}

// The plain body of a 309 up to its member list.
inline void append_club_details_start(std::vector<uint8_t>& out, uint32_t passed, std::string_view text1,
                                      std::string_view text2) {
  const size_t at = out.size();
  out.resize(at + 4);
  store_u32(out.data() + at, passed);
  for (std::string_view text : {text1, text2}) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
  }
}

// ---- 310

struct tag_club_join_fields {
  uint32_t cid = 0;
  uint32_t owner = 0;
  uint32_t uid = 0;  // the user joining
  uint16_t type = 0;
  uint16_t jointype = 0;
  std::string name{};
  bool operator==(const tag_club_join_fields&) const = default;
};

inline void write_club_join(uint8_t out[kClubJoinSize], const tag_club_join_fields& f) {
  std::fill(out, out + kClubJoinSize, uint8_t{0});
  write_fixed_head(out, kCmdClubJoin, kClubJoinSize);
  store_u32(out + 16, f.cid);
  store_u32(out + 20, f.owner);
  store_u32(out + 24, f.uid);
  store_u16(out + 28, f.type);
  store_u16(out + 30, f.jointype);
  set_fixed_text(out + 32, kClubNameTextField, f.name);
}

inline bool read_club_join(const uint8_t* packet, size_t length, tag_club_join_fields& out) {
  if (packet == nullptr || length < kClubJoinNeeded) return false;
  out.cid = load_u32(packet + 16);
  out.owner = load_u32(packet + 20);
  out.uid = load_u32(packet + 24);
  out.type = load_u16(packet + 28);
  out.jointype = load_u16(packet + 30);
  out.name = fixed_text(packet + 32, std::min<size_t>(kClubNameTextField, length - kClubJoinNeeded));
  return true;
}

// ---- 311

// Why a user was not let in.
constexpr uint32_t kClubRefusedNoUser = 1;      // no user has the id
constexpr uint32_t kClubRefusedFull = 2;        // the club holds as many members as its limit
constexpr uint32_t kClubRefusedGone = 3;        // the club no longer exists (deleted meanwhile)
constexpr uint32_t kClubRefusedNotAllowed = 4;  // the sender may not let him in (not his club)
constexpr uint32_t kClubRefusedMember = 5;      // he is a member already
constexpr uint32_t kClubRefusedNotNow = 6;      // the kernel could not check or write it now

struct tag_club_refused_user {
  uint32_t uid = 0;
  uint32_t reason = 0;
  bool operator==(const tag_club_refused_user&) const = default;
};

struct tag_club_refusal_fields {
  uint32_t cid = 0;
  uint32_t command = 0;  // kCmdClubMembers or kCmdClubJoin
  uint32_t limit = 0;
  uint32_t members = 0;
  std::vector<tag_club_refused_user> refused{};  // at most kClubRefusedMost are written
  bool operator==(const tag_club_refusal_fields&) const = default;
};

inline std::vector<uint8_t> write_club_refusal(const tag_club_refusal_fields& f) {
  const size_t n = std::min<size_t>(f.refused.size(), kClubRefusedMost);
  std::vector<uint8_t> out(kClubRefusedFixed + kClubRefusedRecordSize * n, 0);
  write_fixed_head(out.data(), kCmdClubRefused, static_cast<uint32_t>(out.size()));
  store_u32(out.data() + 16, f.cid);
  store_u32(out.data() + 20, f.command);
  store_u32(out.data() + 24, f.limit);
  store_u32(out.data() + 28, f.members);
  store_u32(out.data() + 32, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    uint8_t* at = out.data() + kClubRefusedFixed + kClubRefusedRecordSize * i;
    store_u32(at, f.refused[i].uid);
    store_u32(at + 4, f.refused[i].reason);
  }
  return out;
}

// False when the packet is shorter than its records or says more than kClubRefusedMost.
inline bool read_club_refusal(const uint8_t* packet, size_t length, tag_club_refusal_fields& out) {
  if (packet == nullptr || length < kClubRefusedFixed) return false;
  const uint32_t n = load_u32(packet + 32);
  if (n > kClubRefusedMost || (length - kClubRefusedFixed) / kClubRefusedRecordSize < n) return false;
  out.cid = load_u32(packet + 16);
  out.command = load_u32(packet + 20);
  out.limit = load_u32(packet + 24);
  out.members = load_u32(packet + 28);
  out.refused.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* at = packet + kClubRefusedFixed + kClubRefusedRecordSize * i;
    out.refused[i] = {.uid = load_u32(at), .reason = load_u32(at + 4)};
  }
  return true;
}

}  // namespace kv
