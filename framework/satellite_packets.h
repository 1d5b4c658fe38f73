// The packets between the kernel and the servers of the installation (the login server, the
// cloud-disk server, the SDK server and the monitor), and the notices a reload sends every online
// client (offsets from the start of the packet; the 12-byte head of packet.h comes first).
//
// 6501 / 6601 / 6701, a server registering (server -> kernel, 24 bytes as the servers build them):
// the 16-byte fixed head, u32 at 16: 1 from the login and cloud-disk servers, 800 from the SDK
// server (the kernel refuses another value); the login server's two status bytes at 21 and 22.
// 6501 reply (24 bytes): the 16-byte fixed head, u32 1 at 16, u32 0 at 20.
// 6601 reply (20 bytes): the 16-byte fixed head, u32 1 at 16.
// 6701 reply (24 bytes): the 16-byte fixed head, u32 800 at 16, u32 0 at 20.
// 4001, the monitor status (kernel -> monitor, 64 bytes): the 16-byte fixed head, u32 0 at 16, u32 1
// at 20, u32 at 24 the login server attached (0/1), u32 at 28 and 32 its status bytes, u32 at 36
// the cloud-disk server attached, u32 at 40 the database answering, u32 at 44 the SDK server
// attached, u32 at 48 the chat messages held for the database, u32 at 52 those the hold lost;
// the rest zero.
// 4009, the usage text (login server -> kernel -> monitor, stream): the text from 16 to its NUL or
// the packet's end. To a monitor that attaches later (144 bytes): the 16-byte fixed head and the
// stored text at 16 (128 bytes).
// 4002, a relay to a list of users (monitor -> kernel, stream): u32 F at 12, the size of the part
// each listed user gets (at least 16; that part is the packet's first F bytes, its length word set
// to F), u32 the count n at F, n u32 uids from F + 4.
// 4008, rights to a list of users (monitor -> kernel, stream): u32 F at 12 (at least 18), u16 the
// count n at 16, at F seven flag bytes and u16 the value, n u32 uids from F + 9.
// 4008, a rights notice (kernel -> client, 32 bytes): the 16-byte fixed head, u32 uid at 16, seven
// flag bytes at 20, a zero byte at 27, u16 value at 28, zero at 30.
// 4003, the reload (36 bytes): the 16-byte fixed head, u32 at 16 the sub-type (its low 16 bits
// count), u32 at 20 the club of sub-type 9, u32 at 24, 28, 32 the values of sub-type 16.
// What a reload sends every online client:
// 1008, the file limits (24 bytes): the 16-byte fixed head, u32 at 16 the largest file sent
// directly, u32 at 20 the largest file left for an offline user.
// 4007, the department order changed (32 bytes, or 32 + the snapshot): the 12-byte head, u32 at 12
// where the snapshot's bytes start (32 as written), u32 the snapshot's size at 16, u32 0 at 20,
// u32 at 24 1 when the snapshot's bytes follow, u32 0 at 28.
// 4010, a user moved (24 bytes): the 12-byte head, three u32 at 12, 16 and 20.
// 4004, a user's texts changed (monitor -> kernel -> client, at least 661 bytes; 664 as written
// here): the 16-byte fixed head, u32 the uid at 16, the name at 20 (128 bytes), the shown text at
// 148 (512 bytes), the sex byte at 660.
// 4005, a department changed (monitor -> kernel -> client, 164 bytes): the 16-byte fixed head, u16
// the change at 16 (0 added or changed, 1 removed, 2 renamed), u32 the department at 20, u32 its
// parent at 24, u16 its level at 28, its name at 30 (128 bytes), u16 its order at 160.
// 4006, a user joined a department (change 0) or left it (1) (484 bytes): the 16-byte fixed head,
// u16 the change at 16, u32 the uid at 20, u32 the department at 24, the name at 28 (128 bytes),
// the account at 156 (64 bytes), the shown text at 220 (256 bytes), u32 the order at 476, the sex
// byte at 480.
//
// Plain functions: any thread.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "framework/commands.h"
#include "framework/packet.h"

namespace kv {

// ---- registration ----------------------------------------------------------------------------

constexpr uint32_t kRegisterPacketSize = 24;
constexpr uint32_t kRegisterKindEnd = 20;    // the kind alone
constexpr uint32_t kRegisterStatusEnd = 23;  // up to the second status byte
constexpr uint32_t kLinkRegisterMagic = 800;
constexpr uint32_t kDriveAttachReplySize = 20;
constexpr uint32_t kAttachReplyWideSize = 24;  // the login and SDK servers' replies

struct tag_register_fields {
  uint32_t kind = 1;
  uint8_t status1 = 0;
  uint8_t status2 = 0;
};

inline void write_register(uint8_t* out, uint32_t command, uint32_t size, const tag_register_fields& f) {
  std::fill(out, out + size, uint8_t{0});
  write_fixed_head(out, command, size);
  store_u32(out + 16, f.kind);
  if (size >= kRegisterStatusEnd) {
    out[21] = f.status1;
    out[22] = f.status2;
  }
}

inline bool read_register_kind(const uint8_t* packet, size_t length, uint32_t& kind) {
  if (packet == nullptr || length < kRegisterKindEnd) return false;
  kind = load_u32(packet + 16);
  return true;
}

// The login server's registration with its status bytes.
inline bool read_register(const uint8_t* packet, size_t length, tag_register_fields& out) {
  if (packet == nullptr || length < kRegisterStatusEnd) return false;
  out.kind = load_u32(packet + 16);
  out.status1 = packet[21];
  out.status2 = packet[22];
  return true;
}

// The reply to a registration: `size` 20 (6601) or 24 (6501, 6701), `value` 1 or 800.
inline void write_register_reply(uint8_t* out, uint32_t command, uint32_t size, uint32_t value) {
  std::fill(out, out + size, uint8_t{0});
  write_fixed_head(out, command, size);
  store_u32(out + 16, value);
}

inline bool read_register_reply(const uint8_t* packet, size_t length, uint32_t& value) {
  if (packet == nullptr || length < kDriveAttachReplySize) return false;
  value = load_u32(packet + 16);
  return true;
}

// ---- 4001 and 4009 ---------------------------------------------------------------------------

constexpr uint32_t kMonitorStatusSize = 64;
constexpr uint32_t kMonitorTextSize = 144;
constexpr size_t kMonitorTextField = 128;
constexpr uint32_t kUsageTextAt = 16;

struct tag_monitor_status {
  uint32_t gate = 0;
  uint32_t gate_status1 = 0;
  uint32_t gate_status2 = 0;
  uint32_t drive = 0;
  uint32_t database = 0;
  uint32_t link = 0;
  uint32_t held = 0;
  uint32_t lost = 0;
};

inline void write_monitor_status(uint8_t out[kMonitorStatusSize], const tag_monitor_status& s) {
  std::fill(out, out + kMonitorStatusSize, uint8_t{0});
  write_fixed_head(out, kCmdMonitorAttach, kMonitorStatusSize);
  store_u32(out + 16, 0);
  store_u32(out + 20, 1);
  store_u32(out + 24, s.gate);
  store_u32(out + 28, s.gate_status1);
  store_u32(out + 32, s.gate_status2);
  store_u32(out + 36, s.drive);
  store_u32(out + 40, s.database);
  store_u32(out + 44, s.link);
  store_u32(out + 48, s.held);
  store_u32(out + 52, s.lost);
}

inline bool read_monitor_status(const uint8_t* packet, size_t length, tag_monitor_status& out) {
  if (packet == nullptr || length < kMonitorStatusSize) return false;
  out.gate = load_u32(packet + 24);
  out.gate_status1 = load_u32(packet + 28);
  out.gate_status2 = load_u32(packet + 32);
  out.drive = load_u32(packet + 36);
  out.database = load_u32(packet + 40);
  out.link = load_u32(packet + 44);
  out.held = load_u32(packet + 48);
  out.lost = load_u32(packet + 52);
  return true;
}

// The stored text to a monitor; `text` is cut to 127 bytes.
inline void write_monitor_text(uint8_t out[kMonitorTextSize], std::string_view text) {
  std::fill(out, out + kMonitorTextSize, uint8_t{0});
  write_fixed_head(out, kCmdMonitorText, kMonitorTextSize);
  set_fixed_text(out + 16, kMonitorTextField, text);
}

// The text of a 4009, to its NUL or the packet's end, without copying; false when the packet holds
// no byte of text.
inline bool read_usage_text(const uint8_t* packet, size_t length, std::string_view& text) {
  if (packet == nullptr || length <= kUsageTextAt) return false;
  const auto* start = reinterpret_cast<const char*>(packet + kUsageTextAt);
  text = std::string_view(start, strnlen(start, length - kUsageTextAt));
  return true;
}

// ---- 4008 ------------------------------------------------------------------------------------

constexpr uint32_t kRightsNoticeSize = 32;
constexpr size_t kRightsFlagCount = 7;

struct tag_rights_notice {
  uint32_t uid = 0;
  uint8_t flags[kRightsFlagCount] = {};
  uint16_t value = 0;
};

inline void write_rights_notice(uint8_t out[kRightsNoticeSize], const tag_rights_notice& n) {
  std::fill(out, out + kRightsNoticeSize, uint8_t{0});
  write_fixed_head(out, kCmdNoticeToList, kRightsNoticeSize);
  store_u32(out + 16, n.uid);
  std::memcpy(out + 20, n.flags, kRightsFlagCount);
  store_u16(out + 28, n.value);
}

inline bool read_rights_notice(const uint8_t* packet, size_t length, tag_rights_notice& out) {
  if (packet == nullptr || length < kRightsNoticeSize) return false;
  out.uid = load_u32(packet + 16);
  std::memcpy(out.flags, packet + 20, kRightsFlagCount);
  out.value = load_u16(packet + 28);
  return true;
}

// ---- 4002 and 4008 from the monitor -----------------------------------------------------------

constexpr uint32_t kListRelayLeast = 16;
constexpr uint32_t kListRightsLeast = 18;

struct tag_list_relay_fields {
  uint32_t part = 0;  // the size of the part relayed
  std::vector<uint32_t> uids;
};

// `part`: the first bytes of the packet as each listed user gets them (at least 16; the head and
// the size at 12 are written here). Empty when the part is shorter than that.
inline std::vector<uint8_t> write_list_relay(const std::vector<uint8_t>& part, const std::vector<uint32_t>& uids) {
  if (part.size() < kListRelayLeast || part.size() + 4 + 4 * uids.size() > UINT32_MAX) return {};
  std::vector<uint8_t> p(part);
  p.resize(part.size() + 4 + 4 * uids.size(), 0);
  write_packet_head(p.data(), kCmdRelayToList, static_cast<uint32_t>(p.size()));
  store_u32(&p[12], static_cast<uint32_t>(part.size()));
  store_u32(&p[part.size()], static_cast<uint32_t>(uids.size()));
  for (size_t i = 0; i < uids.size(); ++i) store_u32(&p[part.size() + 4 + 4 * i], uids[i]);
  return p;
}

// False when the part or the list does not fit in the packet.
inline bool read_list_relay(const uint8_t* packet, size_t length, tag_list_relay_fields& out) {
  if (packet == nullptr || length < kListRelayLeast) return false;
  const uint32_t part = load_u32(packet + 12);
  if (part < kListRelayLeast || part > length || length - part < 4) return false;
  const uint32_t count = load_u32(packet + part);
  if (count > (length - part - 4) / 4) return false;
  out.part = part;
  out.uids.resize(count);
  for (uint32_t i = 0; i < count; ++i) out.uids[i] = load_u32(packet + part + 4 + 4 * i);
  return true;
}

struct tag_list_rights_fields {
  uint32_t part = kListRightsLeast;  // where the flags start
  uint8_t flags[kRightsFlagCount] = {};
  uint16_t value = 0;
  std::vector<uint32_t> uids;
};

inline std::vector<uint8_t> write_list_rights(const tag_list_rights_fields& f) {
  if (f.part < kListRightsLeast || f.uids.size() > 0xFFFF) return {};
  std::vector<uint8_t> p(f.part + 9 + 4 * f.uids.size(), 0);
  write_packet_head(p.data(), kCmdNoticeToList, static_cast<uint32_t>(p.size()));
  store_u32(&p[12], f.part);
  store_u16(&p[16], static_cast<uint16_t>(f.uids.size()));
  std::memcpy(&p[f.part], f.flags, kRightsFlagCount);
  store_u16(&p[f.part + kRightsFlagCount], f.value);
  for (size_t i = 0; i < f.uids.size(); ++i) store_u32(&p[f.part + 9 + 4 * i], f.uids[i]);
  return p;
}

// False when the flags or the list do not fit in the packet.
inline bool read_list_rights(const uint8_t* packet, size_t length, tag_list_rights_fields& out) {
  if (packet == nullptr || length < kListRightsLeast) return false;
  const uint32_t part = load_u32(packet + 12);
  const uint16_t count = load_u16(packet + 16);
  if (part < kListRightsLeast || part > length || length - part < 9u + 4u * count) return false;
  out.part = part;
  std::memcpy(out.flags, packet + part, kRightsFlagCount);
  out.value = load_u16(packet + part + kRightsFlagCount);
  out.uids.resize(count);
  for (uint32_t i = 0; i < count; ++i) out.uids[i] = load_u32(packet + part + 9 + 4 * i);
  return true;
}

// ---- 4003 ------------------------------------------------------------------------------------

constexpr uint32_t kReloadPacketSize = 36;
constexpr uint32_t kReloadSubTypeEnd = 20;
constexpr uint32_t kReloadClubEnd = 24;

struct tag_reload {
  uint16_t sub_type = 0;  // the low 16 bits of its u32
  uint32_t club = 0;
  uint32_t values[3] = {};
};

inline void write_reload(uint8_t out[kReloadPacketSize], const tag_reload& r) {
  std::fill(out, out + kReloadPacketSize, uint8_t{0});
  write_fixed_head(out, kCmdReload, kReloadPacketSize);
  store_u32(out + 16, r.sub_type);
  store_u32(out + 20, r.club);
  for (int i = 0; i < 3; ++i) store_u32(out + 24 + 4 * i, r.values[i]);
}

// The sub-type alone (20 bytes), with the club (24 bytes), or the whole reload (36 bytes): each
// false when the packet is shorter than what it reads.
inline bool read_reload_sub_type(const uint8_t* packet, size_t length, uint16_t& sub_type) {
  if (packet == nullptr || length < kReloadSubTypeEnd) return false;
  sub_type = static_cast<uint16_t>(load_u32(packet + 16) & 0xFFFF);
  return true;
}
inline bool read_reload_club(const uint8_t* packet, size_t length, uint32_t& club) {
  if (packet == nullptr || length < kReloadClubEnd) return false;
  club = load_u32(packet + 20);
  return true;
}
inline bool read_reload(const uint8_t* packet, size_t length, tag_reload& out) {
  if (packet == nullptr || length < kReloadPacketSize) return false;
  out.sub_type = static_cast<uint16_t>(load_u32(packet + 16) & 0xFFFF);
  out.club = load_u32(packet + 20);
  for (int i = 0; i < 3; ++i) out.values[i] = load_u32(packet + 24 + 4 * i);
  return true;
}

// ---- what a reload sends every online client -------------------------------------------------

constexpr uint32_t kServerValuesSize = 24;

inline void write_server_values(uint8_t out[kServerValuesSize], uint32_t max_size, uint32_t offline_max_size) {
  std::fill(out, out + kServerValuesSize, uint8_t{0});
  write_fixed_head(out, kCmdServerValues, kServerValuesSize);
  store_u32(out + 16, max_size);
  store_u32(out + 20, offline_max_size);
}

inline bool read_server_values(const uint8_t* packet, size_t length, uint32_t& max_size, uint32_t& offline_max_size) {
  if (packet == nullptr || length < kServerValuesSize) return false;
  max_size = load_u32(packet + 16);
  offline_max_size = load_u32(packet + 20);
  return true;
}

constexpr uint32_t kOrgOrderHeadSize = 32;

// The notice with the snapshot's bytes when `data` is given (else the 32-byte head alone).
inline std::vector<uint8_t> write_org_order(uint32_t snapshot_size, const uint8_t* data) {
  std::vector<uint8_t> out(kOrgOrderHeadSize + (data ? snapshot_size : 0), 0);
  write_packet_head(out.data(), kCmdOrgOrder, static_cast<uint32_t>(out.size()));
  store_u32(out.data() + 12, kOrgOrderHeadSize);
  store_u32(out.data() + 16, snapshot_size);
  store_u32(out.data() + 24, data ? 1 : 0);
  if (data && snapshot_size > 0) std::memcpy(out.data() + kOrgOrderHeadSize, data, snapshot_size);
  return out;
}

struct tag_org_order {
  uint32_t snapshot_size = 0;
  const uint8_t* data = nullptr;  // inside the packet; null when the bytes do not travel along
};

// False when the packet is shorter than its head, or the bytes it says follow do not lie inside it
// where the u32 at 12 puts them.
inline bool read_org_order(const uint8_t* packet, size_t length, tag_org_order& out) {
  if (packet == nullptr || length < kOrgOrderHeadSize) return false;
  out.snapshot_size = load_u32(packet + 16);
  out.data = nullptr;
  if (load_u32(packet + 24) != 0) {
    const uint32_t at = load_u32(packet + 12);
    if (at < kPacketHeadSize || at > length || out.snapshot_size > length - at) return false;
    out.data = packet + at;
  }
  return true;
}

constexpr uint32_t kUserMovedSize = 24;

inline void write_user_moved(uint8_t out[kUserMovedSize], const uint32_t values[3]) {
  write_packet_head(out, kCmdUserMoved, kUserMovedSize);
  for (int i = 0; i < 3; ++i) store_u32(out + 12 + 4 * i, values[i]);
}

inline bool read_user_moved(const uint8_t* packet, size_t length, uint32_t values[3]) {
  if (packet == nullptr || length < kUserMovedSize) return false;
  for (int i = 0; i < 3; ++i) values[i] = load_u32(packet + 12 + 4 * i);
  return true;
}

// ---- 4004 ------------------------------------------------------------------------------------

constexpr uint32_t kUserTextsSize = 664;
constexpr uint32_t kUserTextsNeeded = 661;  // up to the sex byte
constexpr size_t kUserTextsNameField = 128;
constexpr size_t kUserTextsShowField = 512;

struct tag_user_texts {
  uint32_t uid = 0;
  std::string name;
  std::string show;
  uint8_t sex = 0;
};

inline void write_user_texts(uint8_t out[kUserTextsSize], const tag_user_texts& u) {
  std::fill(out, out + kUserTextsSize, uint8_t{0});
  write_fixed_head(out, kCmdUserTexts, kUserTextsSize);
  store_u32(out + 16, u.uid);
  set_fixed_text(out + 20, kUserTextsNameField, u.name);
  set_fixed_text(out + 148, kUserTextsShowField, u.show);
  out[660] = u.sex;
}

inline bool read_user_texts(const uint8_t* packet, size_t length, tag_user_texts& out) {
  if (packet == nullptr || length < kUserTextsNeeded) return false;
  out.uid = load_u32(packet + 16);
  out.name = fixed_text(packet + 20, kUserTextsNameField);
  out.show = fixed_text(packet + 148, kUserTextsShowField);
  out.sex = packet[660];
  return true;
}

// ---- 4005 and 4006 ---------------------------------------------------------------------------

constexpr uint32_t kDeptNoticeSize = 164;
constexpr size_t kDeptNoticeNameField = 128;

struct tag_dept_notice {
  uint16_t change = 0;
  uint32_t did = 0;
  uint32_t parent = 0;
  uint16_t level = 0;
  std::string name;
  uint16_t order = 0;
};

inline void write_dept_notice(uint8_t out[kDeptNoticeSize], const tag_dept_notice& d) {
  std::fill(out, out + kDeptNoticeSize, uint8_t{0});
  write_fixed_head(out, kCmdDeptChange, kDeptNoticeSize);
  store_u16(out + 16, d.change);
  store_u32(out + 20, d.did);
  store_u32(out + 24, d.parent);
  store_u16(out + 28, d.level);
  set_fixed_text(out + 30, kDeptNoticeNameField, d.name);
  store_u16(out + 160, d.order);
}

inline bool read_dept_notice(const uint8_t* packet, size_t length, tag_dept_notice& out) {
  if (packet == nullptr || length < kDeptNoticeSize - 2) return false;  // up to the order
  out.change = load_u16(packet + 16);
  out.did = load_u32(packet + 20);
  out.parent = load_u32(packet + 24);
  out.level = load_u16(packet + 28);
  out.name = fixed_text(packet + 30, kDeptNoticeNameField);
  out.order = load_u16(packet + 160);
  return true;
}

constexpr uint32_t kUserNoticeSize = 484;
constexpr uint32_t kUserNoticeNeeded = 481;  // up to the sex byte
constexpr size_t kUserNoticeNameField = 128;
constexpr size_t kUserNoticeAccountField = 64;
constexpr size_t kUserNoticeShowField = 256;

struct tag_user_notice {
  uint16_t change = 0;
  uint32_t uid = 0;
  uint32_t did = 0;
  std::string name;
  std::string account;
  std::string show;
  uint32_t order = 0;
  uint8_t sex = 0;
};

inline void write_user_notice(uint8_t out[kUserNoticeSize], const tag_user_notice& u) {
  std::fill(out, out + kUserNoticeSize, uint8_t{0});
  write_fixed_head(out, kCmdUserAdded, kUserNoticeSize);
  store_u16(out + 16, u.change);
  store_u32(out + 20, u.uid);
  store_u32(out + 24, u.did);
  set_fixed_text(out + 28, kUserNoticeNameField, u.name);
  set_fixed_text(out + 156, kUserNoticeAccountField, u.account);
  set_fixed_text(out + 220, kUserNoticeShowField, u.show);
  store_u32(out + 476, u.order);
  out[480] = u.sex;
}

inline bool read_user_notice(const uint8_t* packet, size_t length, tag_user_notice& out) {
  if (packet == nullptr || length < kUserNoticeNeeded) return false;
  out.change = load_u16(packet + 16);
  out.uid = load_u32(packet + 20);
  out.did = load_u32(packet + 24);
  out.name = fixed_text(packet + 28, kUserNoticeNameField);
  out.account = fixed_text(packet + 156, kUserNoticeAccountField);
  out.show = fixed_text(packet + 220, kUserNoticeShowField);
  out.order = load_u32(packet + 476);
  out.sex = packet[480];
  return true;
}

}  // namespace kv
