// The cloud-disk notices and the file notice a client sends through the kernel (the photo checks
// 28 and 30 are in profile_packets.h).
// Fixed packets carry the 16-byte fixed head (their size again at 12); texts are cut to their
// field less one byte and NUL-padded; every byte not named is zero.
//
// 2505, a change on the shared disk (client -> kernel -> every online user, 540 bytes): u32 the
// own user at 16, u16 the change at 20, the path (512 bytes of UTF-8 at 22), u32 the size at 536.
// 2506, a change on a department's disk (client -> kernel -> the department, 544 bytes): u32 the
// department at 16, u32 the own user at 20, u16 the change at 24, the path (512 bytes at 26), u32
// the size at 540.
// 2507, a rename on a disk (client -> kernel -> the disk's users, 1052 bytes): u32 the department
// at 16, u32 the own user at 20, u16 the disk's area at 24 (0 the shared disk, 1 a department's),
// the old path (512 bytes at 26), the new path (512 bytes at 538), u8 zero at 1050, u8 1 for a
// folder at 1051.
// 1007, a file notice (client -> kernel -> the other party, or stored for it; 32 bytes and two
// texts, at most 128 bytes as the client writes it): u16 the status at 12 and u32 the pending row
// at 14 (zero as the client writes them; the kernel stamps them as on a document when it hands a
// stored notice out), u32 the first id at 18 (the stored document it closes, 0 for none), u32 the
// second id at 22 (the other party), u16 the kind at 26, u32 the sender at 28, then the local time
// text and the transfer's name, each NUL-terminated.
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

constexpr uint32_t kDiskFileNoticeSize = 540;
constexpr uint32_t kDiskShareNoticeSize = 544;
constexpr uint32_t kDiskRenameNoticeSize = 1052;
constexpr uint32_t kFileNoticeHeadSize = 32;
constexpr uint32_t kFileNoticeMaxSize = 128;  // the largest the client writes
constexpr size_t kDiskPathField = 512;

// Where the packets name the user acting (the kernel's dispatch rows check these).
constexpr uint32_t kDiskFileNoticeActingAt = 16;
constexpr uint32_t kDiskShareNoticeActingAt = 20;
constexpr uint32_t kDiskRenameNoticeActingAt = 20;
constexpr uint32_t kFileNoticeActingAt = 28;

// ---- 2505
struct tag_disk_file_notice_fields {
  uint32_t own = 0;
  uint16_t change = 0;
  std::string path;
  uint32_t size = 0;
};

inline void write_disk_file_notice(uint8_t out[kDiskFileNoticeSize], const tag_disk_file_notice_fields& f) {
  std::fill(out, out + kDiskFileNoticeSize, uint8_t{0});
  write_fixed_head(out, kCmdDiskFileNotice, kDiskFileNoticeSize);
  store_u32(out + kDiskFileNoticeActingAt, f.own);
  store_u16(out + 20, f.change);
  set_fixed_text(out + 22, kDiskPathField, f.path);
  store_u32(out + 536, f.size);
}

inline bool read_disk_file_notice(const uint8_t* packet, size_t length, tag_disk_file_notice_fields& out) {
  if (packet == nullptr || length < kDiskFileNoticeSize) return false;
  out.own = load_u32(packet + kDiskFileNoticeActingAt);
  out.change = load_u16(packet + 20);
  out.path = fixed_text(packet + 22, kDiskPathField);
  out.size = load_u32(packet + 536);
  return true;
}

// ---- 2506
struct tag_disk_share_notice_fields {
  uint32_t dept = 0;
  uint32_t own = 0;
  uint16_t change = 0;
  std::string path;
  uint32_t size = 0;
};

inline void write_disk_share_notice(uint8_t out[kDiskShareNoticeSize], const tag_disk_share_notice_fields& f) {
  std::fill(out, out + kDiskShareNoticeSize, uint8_t{0});
  write_fixed_head(out, kCmdDiskShareNotice, kDiskShareNoticeSize);
  store_u32(out + 16, f.dept);
  store_u32(out + kDiskShareNoticeActingAt, f.own);
  store_u16(out + 24, f.change);
  set_fixed_text(out + 26, kDiskPathField, f.path);
  store_u32(out + 540, f.size);
}

inline bool read_disk_share_notice(const uint8_t* packet, size_t length, tag_disk_share_notice_fields& out) {
  if (packet == nullptr || length < kDiskShareNoticeSize) return false;
  out.dept = load_u32(packet + 16);
  out.own = load_u32(packet + kDiskShareNoticeActingAt);
  out.change = load_u16(packet + 24);
  out.path = fixed_text(packet + 26, kDiskPathField);
  out.size = load_u32(packet + 540);
  return true;
}

// ---- 2507
struct tag_disk_rename_notice_fields {
  uint32_t dept = 0;
  uint32_t own = 0;
  uint16_t area = 0;
  std::string old_path;
  std::string new_path;
  bool folder = false;
};

inline void write_disk_rename_notice(uint8_t out[kDiskRenameNoticeSize], const tag_disk_rename_notice_fields& f) {
  std::fill(out, out + kDiskRenameNoticeSize, uint8_t{0});
  write_fixed_head(out, kCmdDiskRenameNotice, kDiskRenameNoticeSize);
  store_u32(out + 16, f.dept);
  store_u32(out + kDiskRenameNoticeActingAt, f.own);
  store_u16(out + 24, f.area);
  set_fixed_text(out + 26, kDiskPathField, f.old_path);
  set_fixed_text(out + 538, kDiskPathField, f.new_path);
  out[1051] = f.folder ? 1 : 0;
}

inline bool read_disk_rename_notice(const uint8_t* packet, size_t length, tag_disk_rename_notice_fields& out) {
  if (packet == nullptr || length < kDiskRenameNoticeSize) return false;
  out.dept = load_u32(packet + 16);
  out.own = load_u32(packet + kDiskRenameNoticeActingAt);
  out.area = load_u16(packet + 24);
  out.old_path = fixed_text(packet + 26, kDiskPathField);
  out.new_path = fixed_text(packet + 538, kDiskPathField);
  out.folder = packet[1051] != 0;
  return true;
}

// ---- what the kernel reads of 2505, 2506 and 2507 to pass them on

// The department (2506, 2507; 0 in a 2505), the sender and, when the packet holds it, the area
// (2507). False when the packet ends before the sender: the kernel relays a notice as it came,
// whatever its length past the fields it routes by.
struct tag_disk_notice_route {
  uint32_t dept = 0;
  uint32_t own = 0;
  bool has_area = false;
  uint16_t area = 0;
};

inline bool read_disk_notice_route(const uint8_t* packet, size_t length, tag_disk_notice_route& out) {
  if (packet == nullptr || length < kPacketHeadSize) return false;
  const uint32_t command = packet_command(packet);
  const uint32_t own_at = command == kCmdDiskFileNotice     ? kDiskFileNoticeActingAt
                          : command == kCmdDiskRenameNotice ? kDiskRenameNoticeActingAt
                                                            : kDiskShareNoticeActingAt;
  if (length < own_at + 4) return false;
  out.dept = command == kCmdDiskFileNotice ? 0 : load_u32(packet + 16);
  out.own = load_u32(packet + own_at);
  out.has_area = command == kCmdDiskRenameNotice && length >= 26;
  out.area = out.has_area ? load_u16(packet + 24) : 0;
  return true;
}

// ---- 1007
struct tag_file_notice_fields {
  uint32_t first_id = 0;   // the stored document the notice closes
  uint32_t second_id = 0;  // the other party
  uint16_t kind = 0;
  uint32_t sender = 0;
  std::string time_text;
  std::string name;
  uint16_t status = 0;     // the kernel's stamp on a stored notice
  uint32_t stored_id = 0;  // likewise
};

// Empty when the texts do not fit in kFileNoticeMaxSize bytes: a name is never sent cut.
inline std::vector<uint8_t> write_file_notice(const tag_file_notice_fields& f) {
  const size_t size = kFileNoticeHeadSize + f.time_text.size() + 1 + f.name.size() + 1;
  if (size > kFileNoticeMaxSize) return {};
  std::vector<uint8_t> p(size, 0);
  write_packet_head(p.data(), kCmdDocumentDelete, static_cast<uint32_t>(size));
  store_u16(&p[12], f.status);
  store_u32(&p[14], f.stored_id);
  store_u32(&p[18], f.first_id);
  store_u32(&p[22], f.second_id);
  store_u16(&p[26], f.kind);
  store_u32(&p[kFileNoticeActingAt], f.sender);
  std::memcpy(&p[kFileNoticeHeadSize], f.time_text.data(), f.time_text.size());
  std::memcpy(&p[kFileNoticeHeadSize + f.time_text.size() + 1], f.name.data(), f.name.size());
  return p;
}

// False when the fixed part is short. A text that runs to the packet's end without its NUL ends
// the reading there: the name is then left empty (and a time text cut short with it).
inline bool read_file_notice(const uint8_t* packet, size_t length, tag_file_notice_fields& out) {
  if (packet == nullptr || length < kFileNoticeHeadSize) return false;
  out.status = load_u16(packet + 12);
  out.stored_id = load_u32(packet + 14);
  out.first_id = load_u32(packet + 18);
  out.second_id = load_u32(packet + 22);
  out.kind = load_u16(packet + 26);
  out.sender = load_u32(packet + kFileNoticeActingAt);
  out.time_text.clear();
  out.name.clear();
  const char* at = reinterpret_cast<const char*>(packet + kFileNoticeHeadSize);
  const char* end = reinterpret_cast<const char*>(packet + length);
  const char* nul = std::find(at, end, '\0');
  if (nul == end) return true;
  const char* name_end = std::find(nul + 1, end, '\0');
  if (name_end == end) return true;
  out.time_text.assign(at, nul);
  out.name.assign(nul + 1, name_end);
  return true;
}

}  // namespace kv
