// The profile packets between the client and the kernel. Offsets count from the packet's start;
// texts travel as UTF-8 in NUL-padded fields, cut to their field less one byte when written (a
// reader keeps at most the field's bytes and stops at the first NUL).
//
// Two words (24 bytes, the fixed head, then u32 at 16 and u32 at 20), used by:
//   17 kernel -> client  the own password change's result: user id, result (0 done, 1 refused,
//                        2 the database failed)
//   22 kernel -> client  the own profile save's result: user id, 1 stored or 0
//   29 kernel -> client  a user's photo checksum was stored: user id, 1
//   31 kernel -> client  a photo checksum compared: user id, 1 changed, 2 current, 3 no photo
// 16 both  display name and signature (668 bytes): user id (u32 at 16), display name (128 at 20,
//          empty: the name stays), signature (512 at 148), status (u16 at 660), result (u32 at 664,
//          the kernel's answer: 1 stored, 0 not). A request may end before the result (664 bytes).
//          The kernel answers the sender and tells the online users with the same layout.
// 19 client -> kernel  profile query (28 bytes): the asker's own id (u32 at 16, echoed), the user
//          (u32 at 20), the version the asker holds (u32 at 24).
// 20 kernel -> client  the profile, sent when the stored version is newer: the size of the fixed
//          part (u32 at 12, 32), echo (u32 at 16), user (u32 at 20), version asked (u32 at 24),
//          stored version (u32 at 28); then from the offset at 12: u32 age, ten NUL-terminated
//          texts (telephone, job, fax, e-mail, mobile, birthday, province, city, web site,
//          others), u32 stored version.
// 21 client -> kernel  profile save: the size of the fixed part (u32 at 12, 28), user (u32 at 16),
//          1 when the basic part follows (u32 at 20), 1 when the extended part follows (u32 at 24);
//          from the offset at 12: the basic part (u32 sex, NUL-terminated name, signature,
//          telephone, job, mobile), then the extended part (u32 age and the ten texts of 20).
// 23 kernel -> clients  a user's changed profile (536 bytes): user (u32 at 16), sex (byte at 20),
//          display name (128 at 21), signature (256 at 149), telephone (32 at 405), job (64 at
//          437), mobile (32 at 501); the last three bytes are zero.
// 24 client -> kernel  a remark on another user (152 bytes): the remarking user (u32 at 16), the
//          user remarked on (u32 at 20), the remark (128 at 24; empty: the remark goes). A
//          request may end inside the remark field once it carries a byte of it (25 bytes).
// 28 client -> kernel  the own photo checksum (84 bytes): user (u32 at 16), checksum text (64 at
//          20). A request may end inside the checksum field once it carries a byte of it (21).
// 30 client -> kernel  is this photo current? (84 bytes): user (u32 at 16), the asker's checksum
//          text (64 at 20). A request may end before the checksum field (20 bytes: empty text).
// 36 client -> kernel  which of these users have a photo file; 37 kernel -> client the users that
//          have one: from 12, u16 count, then count u32 user ids.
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

// ---- two words

constexpr uint32_t kTwoWordsSize = 24;

struct tag_two_words_fields {
  uint32_t first = 0;   // the user (or the requester's value)
  uint32_t second = 0;  // the result
};

inline void write_two_words(uint8_t out[kTwoWordsSize], uint32_t command, uint32_t first, uint32_t second) {
  std::fill(out, out + kTwoWordsSize, uint8_t{0});
  write_fixed_head(out, command, kTwoWordsSize);
  store_u32(out + 16, first);
  store_u32(out + 20, second);
}

inline bool read_two_words(const uint8_t* packet, size_t length, tag_two_words_fields& out) {
  if (packet == nullptr || length < kTwoWordsSize) return false;
  out.first = load_u32(packet + 16);
  out.second = load_u32(packet + 20);
  return true;
}

// The text of a field that a packet may end inside: at most `field` bytes, never past `length`.
inline std::string text_within(const uint8_t* packet, size_t length, size_t at, size_t field) {
  if (length <= at) return {};
  return fixed_text(packet + at, std::min(field, length - at));
}

// ---- 16 display name and signature

constexpr uint32_t kNameChangeSize = 668;
constexpr uint32_t kNameChangeRequestSize = 664;  // a request may leave out the result
constexpr uint32_t kNameChangeActingAt = 16;
constexpr size_t kNameChangeNameField = 128;
constexpr size_t kNameChangeShowField = 512;

struct tag_name_change_fields {
  uint32_t uid = 0;
  std::string name;
  std::string show;
  uint16_t status = 0;
  uint32_t result = 0;
};

inline void write_name_change(uint8_t out[kNameChangeSize], const tag_name_change_fields& f) {
  std::fill(out, out + kNameChangeSize, uint8_t{0});
  write_fixed_head(out, kCmdNameChange, kNameChangeSize);
  store_u32(out + kNameChangeActingAt, f.uid);
  set_fixed_text(out + 20, kNameChangeNameField, f.name);
  set_fixed_text(out + 148, kNameChangeShowField, f.show);
  store_u16(out + 660, f.status);
  store_u32(out + 664, f.result);
}

// False when the packet is shorter than a request (664 bytes); the result reads 0 when absent.
inline bool read_name_change(const uint8_t* packet, size_t length, tag_name_change_fields& out) {
  if (packet == nullptr || length < kNameChangeRequestSize) return false;
  out.uid = load_u32(packet + kNameChangeActingAt);
  out.name = fixed_text(packet + 20, kNameChangeNameField);
  out.show = fixed_text(packet + 148, kNameChangeShowField);
  out.status = load_u16(packet + 660);
  out.result = length >= kNameChangeSize ? load_u32(packet + 664) : 0;
  return true;
}

// ---- 19 profile query

constexpr uint32_t kProfileQueryPacketSize = 28;
constexpr uint32_t kProfileQueryAskerAt = 16;

struct tag_profile_query_fields {
  uint32_t asker = 0;  // echoed in the reply
  uint32_t uid = 0;
  uint32_t version = 0;
};

inline void write_profile_query(uint8_t out[kProfileQueryPacketSize], const tag_profile_query_fields& f) {
  std::fill(out, out + kProfileQueryPacketSize, uint8_t{0});
  write_fixed_head(out, kCmdProfileRead, kProfileQueryPacketSize);
  store_u32(out + kProfileQueryAskerAt, f.asker);
  store_u32(out + 20, f.uid);
  store_u32(out + 24, f.version);
}

inline bool read_profile_query(const uint8_t* packet, size_t length, tag_profile_query_fields& out) {
  if (packet == nullptr || length < kProfileQueryPacketSize) return false;
  out.asker = load_u32(packet + kProfileQueryAskerAt);
  out.uid = load_u32(packet + 20);
  out.version = load_u32(packet + 24);
  return true;
}

// ---- the ten texts of the extended profile (20 and 21)

constexpr size_t kProfileTextCount = 10;

struct tag_profile_texts {
  uint32_t age = 0;
  // telephone, job, fax, e-mail, mobile, birthday, province, city, web site, others
  std::string texts[kProfileTextCount];
};

inline void put_profile_texts(TMemPut& out, const tag_profile_texts& t) {
  out.put_u32(t.age);
  for (const std::string& s : t.texts) out.put_string(s);
}

inline bool get_profile_texts(TMemGet& in, tag_profile_texts& t) {
  if (!in.get_u32(t.age)) return false;
  for (std::string& s : t.texts) {
    if (!in.get_string(s)) return false;
  }
  return true;
}

// ---- 20 profile reply

constexpr uint32_t kProfileReplyHead = 32;

struct tag_profile_reply_fields {
  uint32_t echo = 0;
  uint32_t uid = 0;
  uint32_t asked_version = 0;
  uint32_t version = 0;  // the stored one, in the fixed part and again after the texts
  tag_profile_texts profile;
};

// The whole packet; empty when it does not fit `limit` bytes.
inline std::vector<uint8_t> write_profile_reply(const tag_profile_reply_fields& f, uint32_t limit) {
  std::vector<uint8_t> buffer(limit, 0);
  TMemPut out(buffer.data(), limit);
  out.put_zeros(kPacketHeadSize);
  out.put_u32(kProfileReplyHead);
  out.put_u32(f.echo);
  out.put_u32(f.uid);
  out.put_u32(f.asked_version);
  out.put_u32(f.version);
  put_profile_texts(out, f.profile);
  out.put_u32(f.version);
  if (out.failed()) return {};
  write_packet_head(buffer.data(), kCmdProfile, out.length());
  buffer.resize(out.length());
  return buffer;
}

// False when the fixed part, the offset at 12 or the stream after it does not fit the packet.
inline bool read_profile_reply(const uint8_t* packet, size_t length, tag_profile_reply_fields& out) {
  if (packet == nullptr || length < kProfileReplyHead) return false;
  TMemGet in(packet, static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX)));
  uint32_t head = 0;
  if (!in.u32_at(12, head) || head < kProfileReplyHead || !in.seek(head)) return false;
  out.echo = load_u32(packet + 16);
  out.uid = load_u32(packet + 20);
  out.asked_version = load_u32(packet + 24);
  out.version = load_u32(packet + 28);
  uint32_t again = 0;
  return get_profile_texts(in, out.profile) && in.get_u32(again);
}

// ---- 21 profile save

constexpr uint32_t kProfileSaveFixed = 28;
constexpr uint32_t kProfileSaveActingAt = 16;
constexpr size_t kProfileBasicTextCount = 5;

struct tag_profile_save_fields {
  uint32_t uid = 0;
  bool has_basic = false;
  uint32_t sex = 0;
  std::string basic[kProfileBasicTextCount];  // name, signature, telephone, job, mobile
  bool has_extended = false;
  tag_profile_texts extended;
};

// The whole packet; empty when it does not fit `limit` bytes.
inline std::vector<uint8_t> write_profile_save(const tag_profile_save_fields& f, uint32_t limit) {
  std::vector<uint8_t> buffer(limit, 0);
  TMemPut out(buffer.data(), limit);
  out.put_zeros(kPacketHeadSize);
  out.put_u32(kProfileSaveFixed);
  out.put_u32(f.uid);
  out.put_u32(f.has_basic ? 1 : 0);
  out.put_u32(f.has_extended ? 1 : 0);
  if (f.has_basic) {
    out.put_u32(f.sex);
    for (const std::string& s : f.basic) out.put_string(s);
  }
  if (f.has_extended) put_profile_texts(out, f.extended);
  if (out.failed()) return {};
  write_packet_head(buffer.data(), kCmdProfileUpdate, out.length());
  buffer.resize(out.length());
  return buffer;
}

// False when the fixed part, the offset at 12 or a part its flag announces does not fit.
inline bool read_profile_save(const uint8_t* packet, size_t length, tag_profile_save_fields& out) {
  if (packet == nullptr || length < kProfileSaveFixed) return false;
  TMemGet in(packet, static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX)));
  uint32_t head = 0;
  if (!in.u32_at(12, head) || head < kProfileSaveFixed || !in.seek(head)) return false;
  out.uid = load_u32(packet + kProfileSaveActingAt);
  out.has_basic = load_u32(packet + 20) != 0;
  out.has_extended = load_u32(packet + 24) != 0;
  if (out.has_basic) {
    if (!in.get_u32(out.sex)) return false;
    for (std::string& s : out.basic) {
      if (!in.get_string(s)) return false;
    }
  }
  return !out.has_extended || get_profile_texts(in, out.extended);
}

// ---- 23 a user's changed profile

constexpr uint32_t kUserInfoSize = 536;

struct tag_user_info_fields {
  uint32_t uid = 0;
  uint8_t sex = 0;
  std::string name, show, tel, jobs, mobile;
};

inline void write_user_info(uint8_t out[kUserInfoSize], const tag_user_info_fields& f) {
  std::fill(out, out + kUserInfoSize, uint8_t{0});
  write_fixed_head(out, kCmdUserInfo, kUserInfoSize);
  store_u32(out + 16, f.uid);
  out[20] = f.sex;
  set_fixed_text(out + 21, 128, f.name);
  set_fixed_text(out + 149, 256, f.show);
  set_fixed_text(out + 405, 32, f.tel);
  set_fixed_text(out + 437, 64, f.jobs);
  set_fixed_text(out + 501, 32, f.mobile);
}

inline bool read_user_info(const uint8_t* packet, size_t length, tag_user_info_fields& out) {
  if (packet == nullptr || length < kUserInfoSize) return false;
  out.uid = load_u32(packet + 16);
  out.sex = packet[20];
  out.name = fixed_text(packet + 21, 128);
  out.show = fixed_text(packet + 149, 256);
  out.tel = fixed_text(packet + 405, 32);
  out.jobs = fixed_text(packet + 437, 64);
  out.mobile = fixed_text(packet + 501, 32);
  return true;
}

// ---- 24 remark

constexpr uint32_t kRemarkSize = 152;
constexpr uint32_t kRemarkLeast = 25;
constexpr uint32_t kRemarkActingAt = 16;
constexpr size_t kRemarkTextField = 128;

struct tag_remark_fields {
  uint32_t owner = 0;
  uint32_t uid = 0;
  std::string text;
};

inline void write_remark(uint8_t out[kRemarkSize], const tag_remark_fields& f) {
  std::fill(out, out + kRemarkSize, uint8_t{0});
  write_fixed_head(out, kCmdRemarkSet, kRemarkSize);
  store_u32(out + kRemarkActingAt, f.owner);
  store_u32(out + 20, f.uid);
  set_fixed_text(out + 24, kRemarkTextField, f.text);
}

inline bool read_remark(const uint8_t* packet, size_t length, tag_remark_fields& out) {
  if (packet == nullptr || length < kRemarkLeast) return false;
  out.owner = load_u32(packet + kRemarkActingAt);
  out.uid = load_u32(packet + 20);
  out.text = text_within(packet, length, 24, kRemarkTextField);
  return true;
}

// ---- 28 own photo checksum, 30 photo check

constexpr uint32_t kPhotoCrcSize = 84;
constexpr uint32_t kPhotoCrcLeast = 21;    // 28
constexpr uint32_t kPhotoCheckLeast = 20;  // 30
constexpr uint32_t kPhotoCrcActingAt = 16;
constexpr size_t kPhotoCrcField = 64;

struct tag_photo_crc_fields {
  uint32_t uid = 0;
  std::string crc;
};

// 28 or 30.
inline void write_photo_crc(uint8_t out[kPhotoCrcSize], uint32_t command, const tag_photo_crc_fields& f) {
  std::fill(out, out + kPhotoCrcSize, uint8_t{0});
  write_fixed_head(out, command, kPhotoCrcSize);
  store_u32(out + kPhotoCrcActingAt, f.uid);
  set_fixed_text(out + 20, kPhotoCrcField, f.crc);
}

// `least`: kPhotoCrcLeast for 28, kPhotoCheckLeast for 30.
inline bool read_photo_crc(const uint8_t* packet, size_t length, uint32_t least, tag_photo_crc_fields& out) {
  if (packet == nullptr || length < least || length < kPhotoCheckLeast) return false;
  out.uid = load_u32(packet + kPhotoCrcActingAt);
  out.crc = text_within(packet, length, 20, kPhotoCrcField);
  return true;
}

// ---- 36 and 37 user lists

// The whole packet: count at 12, then the ids; at most 65535 ids travel.
inline std::vector<uint8_t> write_uid_list(uint32_t command, const std::vector<uint32_t>& uids) {
  const size_t n = std::min<size_t>(uids.size(), 0xFFFF);
  std::vector<uint8_t> buffer(kPacketHeadSize + 2 + 4 * n, 0);
  TMemPut out(buffer.data(), static_cast<uint32_t>(buffer.size()));
  out.put_zeros(kPacketHeadSize);
  out.put_u16(static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) out.put_u32(uids[i]);
  write_packet_head(buffer.data(), command, out.length());
  return buffer;
}

// False when the count or the ids it promises do not fit the packet.
inline bool read_uid_list(const uint8_t* packet, size_t length, std::vector<uint32_t>& out) {
  out.clear();
  if (packet == nullptr) return false;
  TMemGet in(packet, static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX)), kPacketHeadSize);
  uint16_t count = 0;
  if (in.failed() || !in.get_u16(count) || static_cast<uint32_t>(count) * 4 > in.remaining()) return false;
  out.resize(count);
  for (uint32_t& uid : out) in.get_u32(uid);
  return true;
}

}  // namespace kv
