// The account packets: the own password change with the kernel, the login server's
// self-registration, the new-account notice and the directory administration
// the monitor, a satellite or the SDK link sends the kernel. Offsets count from the packet's start;
// fixed texts travel as UTF-8 in NUL-padded fields, cut to their field less one byte when written
// (a reader keeps at most the field's bytes and stops at the first NUL). A "trailing text" is
// NUL-terminated and runs to its terminator, which must lie inside the packet; its reader keeps
// at most the stated number of bytes.
//
// 17 client -> kernel  own password change (276 bytes): user (u32 at 16), the old password's
//          digest (128 at 20), the new one's (128 at 148). The answer is two words (profile
//          packets): user, result.
// 1009 client -> login server  the sign-up settings asked for (20 bytes: the fixed head, 0 at 16).
// 1010 login server -> client  the sign-up settings: the size of the fixed part (u32 at 12, 32), 1
//          when self-registration is on (u32 at 16), the number of departments (u32 at 20), 1 when
//          the list is zlib-compressed (u32 at 24), the compressed length (u32 at 28); the list
//          from the offset at 12 to the packet's end (absent when off or empty).
// 1011 client -> login server  a new account (260 bytes): account mode (u32 at 16: 0 or 1 the
//          account below, 2 a free number of the range), department (u32 at 20), account (64 at
//          24), display name (128 at 88), sex (byte at 216, nonzero: the first choice), the
//          password's 32-digit MD5 text (35 at 217), the range's first and last numbers (u32 at
//          252 and 256).
// 1012 login server -> client  the registration's result (92 bytes): 1 when it failed (u32 at 16),
//          the code (u32 at 20: 0 created, 1 failed, 2 the account exists, 4 sign-up is off, 5 the
//          department takes no accounts), the new user (u32 at 24), the account created (64 at 28).
// 1013 login server -> kernel -> clients  a new account (220 bytes): department (u32 at 16), user
//          (u32 at 20), account (64 at 24), display name (128 at 88), sex (byte at 216).
// 5001 -> kernel  display orders: the requester's value (u32 at 16), count (u16 at 20), then count
//          entries of 10 bytes: u32 kind (nonzero a department, 0 a user), u32 id, u16 order.
// 5002 kernel -> requester  two words (profile packets): value, 1 when any entry failed.
// 5003 -> kernel  create a department: value (u32 at 16), parent (u32 at 20), level (u32 at 24),
//          display order (u32 at 28), name (trailing text at 32, at most 127 bytes kept). The
//          answer (168 bytes): value, 1 when it failed, the new department (0 on failure), parent,
//          level, order (u32 at 16..36), name (128 at 40).
// 5004 -> kernel  delete a department (24 bytes): value (u32 at 16), department (u32 at 20). The
//          answer (28 bytes): value, 1 when it failed, department (u32 at 16, 20, 24).
// 5005 -> kernel  rename a department: value (u32 at 16), department (u32 at 20), name (trailing
//          text at 24, at most 127 bytes kept). The answer (156 bytes): value, 1 when it failed,
//          department (u32 at 16, 20, 24), name (128 at 28).
// 5006 -> kernel  does an account exist: account (trailing text at 24). The answer (232 bytes):
//          1 and 1 (u32 at 16 and 20) when exactly one user has it, else 0 and 0; the rest zero.
// 5008 -> kernel  reset a password: user (u32 at 16), the new password (trailing text at 20, at
//          most 127 bytes kept). The answer is two words: user, 1 when it failed.
// 5009 -> kernel  a department's chat restriction: department (u32 at 16), text (trailing text at
//          20, at most 511 bytes kept). The answer (536 bytes): department, 1 when it failed (u32
//          at 16 and 20), the text stored (512 at 24; zero when it failed).
//
// Plain functions: any thread.
#pragma once
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "framework/commands.h"
#include "framework/packet.h"

namespace kv {

// ---- 17 own password change

constexpr uint32_t kPasswordChangeSize = 276;
constexpr uint32_t kPasswordChangeActingAt = 16;
constexpr size_t kPasswordDigestField = 128;

struct tag_password_change_fields {
  uint32_t uid = 0;
  std::string old_digest;  // secrets, never logged
  std::string new_digest;
};

inline void write_password_change(uint8_t out[kPasswordChangeSize], const tag_password_change_fields& f) {
  std::fill(out, out + kPasswordChangeSize, uint8_t{0});
  write_fixed_head(out, kCmdPasswordChange, kPasswordChangeSize);
  store_u32(out + kPasswordChangeActingAt, f.uid);
  set_fixed_text(out + 20, kPasswordDigestField, f.old_digest);
  set_fixed_text(out + 148, kPasswordDigestField, f.new_digest);
}

// A request may end inside the new digest's field once it carries a byte of it (149 bytes).
constexpr uint32_t kPasswordChangeLeast = 149;

inline bool read_password_change(const uint8_t* packet, size_t length, tag_password_change_fields& out) {
  if (packet == nullptr || length < kPasswordChangeLeast) return false;
  out.uid = load_u32(packet + kPasswordChangeActingAt);
  out.old_digest = fixed_text(packet + 20, kPasswordDigestField);
  out.new_digest = fixed_text(packet + 148, std::min<size_t>(kPasswordDigestField, length - 148));
  return true;
}

// ---- 1009 sign-up settings asked for

constexpr uint32_t kRegisterInfoRequestSize = 20;

inline void write_register_info_request(uint8_t out[kRegisterInfoRequestSize]) {
  std::fill(out, out + kRegisterInfoRequestSize, uint8_t{0});
  write_fixed_head(out, kCmdRegisterInfo, kRegisterInfoRequestSize);
}

// ---- 1010 sign-up settings

constexpr uint32_t kRegisterInfoHead = 32;

struct tag_register_info_fields {
  uint32_t head = kRegisterInfoHead;  // where the list starts
  bool open = false;
  uint32_t count = 0;
  bool compressed = false;
  uint32_t packed_length = 0;
};

// The whole packet: the fixed part and `list` after it (at 32; f.head is what the packet says).
inline std::vector<uint8_t> write_register_info(const tag_register_info_fields& f, const uint8_t* list,
                                                size_t list_length) {
  std::vector<uint8_t> out(kRegisterInfoHead, 0);
  if (list != nullptr) out.insert(out.end(), list, list + list_length);
  write_packet_head(out.data(), kCmdRegisterInfoReply, static_cast<uint32_t>(out.size()));
  store_u32(out.data() + 12, f.head);
  store_u32(out.data() + 16, f.open ? 1 : 0);
  store_u32(out.data() + 20, f.count);
  store_u32(out.data() + 24, f.compressed ? 1 : 0);
  store_u32(out.data() + 28, f.packed_length);
  return out;
}

// False when the fixed part is short or the offset at 12 lies outside it or past the packet; the
// list is the bytes from out.head to `length`.
inline bool read_register_info(const uint8_t* packet, size_t length, tag_register_info_fields& out) {
  if (packet == nullptr || length < kRegisterInfoHead) return false;
  out.head = load_u32(packet + 12);
  if (out.head < kRegisterInfoHead || out.head > length) return false;
  out.open = load_u32(packet + 16) != 0;
  out.count = load_u32(packet + 20);
  out.compressed = load_u32(packet + 24) == 1;
  out.packed_length = load_u32(packet + 28);
  return true;
}

// ---- 1011 a new account

constexpr uint32_t kRegisterRequestSize = 260;
constexpr size_t kRegisterAccountField = 64;
constexpr size_t kRegisterNameField = 128;
constexpr size_t kRegisterPasswordField = 35;

struct tag_register_request_fields {
  uint32_t mode = 0;
  uint32_t did = 0;
  std::string account;
  std::string name;
  bool first_sex = false;
  std::string password;  // a digest, never logged
  uint32_t first = 0;
  uint32_t last = 0;
};

inline void write_register_request(uint8_t out[kRegisterRequestSize], const tag_register_request_fields& f) {
  std::fill(out, out + kRegisterRequestSize, uint8_t{0});
  write_fixed_head(out, kCmdRegisterAccount, kRegisterRequestSize);
  store_u32(out + 16, f.mode);
  store_u32(out + 20, f.did);
  set_fixed_text(out + 24, kRegisterAccountField, f.account);
  set_fixed_text(out + 88, kRegisterNameField, f.name);
  out[216] = f.first_sex ? 1 : 0;
  set_fixed_text(out + 217, kRegisterPasswordField, f.password);
  store_u32(out + 252, f.first);
  store_u32(out + 256, f.last);
}

inline bool read_register_request(const uint8_t* packet, size_t length, tag_register_request_fields& out) {
  if (packet == nullptr || length < kRegisterRequestSize) return false;
  out.mode = load_u32(packet + 16);
  out.did = load_u32(packet + 20);
  out.account = fixed_text(packet + 24, kRegisterAccountField);
  out.name = fixed_text(packet + 88, kRegisterNameField);
  out.first_sex = packet[216] != 0;
  out.password = fixed_text(packet + 217, kRegisterPasswordField);
  out.first = load_u32(packet + 252);
  out.last = load_u32(packet + 256);
  return true;
}

// ---- 1012 the registration's result

constexpr uint32_t kRegisterReplySize = 92;

struct tag_register_reply_fields {
  bool failed = true;
  uint32_t code = 0;
  uint32_t uid = 0;
  std::string account;
};

inline void write_register_reply(uint8_t out[kRegisterReplySize], const tag_register_reply_fields& f) {
  std::fill(out, out + kRegisterReplySize, uint8_t{0});
  write_fixed_head(out, kCmdRegisterReply, kRegisterReplySize);
  store_u32(out + 16, f.failed ? 1 : 0);
  store_u32(out + 20, f.code);
  store_u32(out + 24, f.uid);
  set_fixed_text(out + 28, kRegisterAccountField, f.account);
}

inline bool read_register_reply(const uint8_t* packet, size_t length, tag_register_reply_fields& out) {
  if (packet == nullptr || length < kRegisterReplySize) return false;
  out.failed = load_u32(packet + 16) != 0;
  out.code = load_u32(packet + 20);
  out.uid = load_u32(packet + 24);
  out.account = fixed_text(packet + 28, kRegisterAccountField);
  return true;
}

// ---- 1013 a new account

constexpr uint32_t kNewAccountSize = 220;

struct tag_new_account_fields {
  uint32_t did = 0;
  uint32_t uid = 0;
  std::string account;
  std::string name;
  uint8_t sex = 0;
};

inline void write_new_account(uint8_t out[kNewAccountSize], const tag_new_account_fields& f) {
  std::fill(out, out + kNewAccountSize, uint8_t{0});
  write_fixed_head(out, kCmdNewAccount, kNewAccountSize);
  store_u32(out + 16, f.did);
  store_u32(out + 20, f.uid);
  set_fixed_text(out + 24, kRegisterAccountField, f.account);
  set_fixed_text(out + 88, kRegisterNameField, f.name);
  out[216] = f.sex;
}

// The kernel passes the notice on from 24 bytes (department and user); a shorter one is refused.
constexpr uint32_t kNewAccountLeast = 24;
// A client takes the notice up to the sex byte.
constexpr uint32_t kNewAccountNeeded = 217;

// False below the department and user; the texts and the sex read empty when the packet ends
// before the sex byte.
inline bool read_new_account(const uint8_t* packet, size_t length, tag_new_account_fields& out) {
  if (packet == nullptr || length < kNewAccountLeast) return false;
  out.did = load_u32(packet + 16);
  out.uid = load_u32(packet + 20);
  const bool whole = length >= kNewAccountNeeded;
  out.account = whole ? fixed_text(packet + 24, kRegisterAccountField) : std::string();
  out.name = whole ? fixed_text(packet + 88, kRegisterNameField) : std::string();
  out.sex = whole ? packet[216] : 0;
  return true;
}

// ---- directory administration

// A trailing text at `at`: false when no terminator lies inside the packet; at most `keep` bytes.
inline bool read_trailing_text(const uint8_t* packet, size_t length, uint32_t at, size_t keep, std::string& out) {
  if (packet == nullptr) return false;
  TMemGet in(packet, static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX)), at);
  if (in.failed() || !in.get_string(out)) return false;
  if (out.size() > keep) out.resize(keep);
  return true;
}

// A packet of u32 fields at 16, 20, ... and a trailing text after them.
inline std::vector<uint8_t> write_words_and_text(uint32_t command, std::initializer_list<uint32_t> words,
                                                 std::string_view text) {
  std::vector<uint8_t> out(kPacketHeadSize + 4 + 4 * words.size() + text.size() + 1, 0);
  TMemPut put(out.data(), static_cast<uint32_t>(out.size()));
  put.put_zeros(kPacketHeadSize + 4);
  for (uint32_t w : words) put.put_u32(w);
  put.put_string(text);
  write_fixed_head(out.data(), command, static_cast<uint32_t>(out.size()));
  return out;
}

// 5001
struct tag_order_entry {
  uint32_t kind = 0;
  uint32_t id = 0;
  uint16_t order = 0;
};
struct tag_dept_order_fields {
  uint32_t value = 0;
  std::vector<tag_order_entry> entries;
};
constexpr uint32_t kDeptOrderHead = 22;
constexpr uint32_t kOrderEntrySize = 10;

inline std::vector<uint8_t> write_dept_order(const tag_dept_order_fields& f) {
  const size_t n = std::min<size_t>(f.entries.size(), 0xFFFF);
  std::vector<uint8_t> out(kDeptOrderHead + kOrderEntrySize * n, 0);
  TMemPut put(out.data(), static_cast<uint32_t>(out.size()));
  put.put_zeros(kPacketHeadSize + 4);
  put.put_u32(f.value);
  put.put_u16(static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) {
    put.put_u32(f.entries[i].kind);
    put.put_u32(f.entries[i].id);
    put.put_u16(f.entries[i].order);
  }
  write_fixed_head(out.data(), kCmdDeptOrder, static_cast<uint32_t>(out.size()));
  return out;
}

// False when the head is short or the count promises more entries than the packet holds.
inline bool read_dept_order(const uint8_t* packet, size_t length, tag_dept_order_fields& out) {
  out.entries.clear();
  if (packet == nullptr) return false;
  TMemGet in(packet, static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX)), 16);
  uint16_t n = 0;
  if (in.failed() || !in.get_u32(out.value) || !in.get_u16(n) || in.remaining() < kOrderEntrySize * n) return false;
  out.entries.resize(n);
  for (tag_order_entry& e : out.entries) {
    in.get_u32(e.kind);
    in.get_u32(e.id);
    in.get_u16(e.order);
  }
  return true;
}

// 5003
struct tag_dept_create_fields {
  uint32_t value = 0;
  uint32_t pdid = 0;
  uint32_t level = 0;
  uint32_t order = 0;
  std::string name;
  // the answer's own
  bool failed = false;
  uint32_t did = 0;
};
constexpr uint32_t kDeptCreateReplySize = 168;
constexpr size_t kDeptNameField = 128;
constexpr size_t kDeptNameKeep = 127;

inline std::vector<uint8_t> write_dept_create(const tag_dept_create_fields& f) {
  return write_words_and_text(kCmdDeptCreate, {f.value, f.pdid, f.level, f.order}, f.name);
}
inline bool read_dept_create(const uint8_t* packet, size_t length, tag_dept_create_fields& out) {
  if (packet == nullptr || length < 33) return false;
  out.value = load_u32(packet + 16);
  out.pdid = load_u32(packet + 20);
  out.level = load_u32(packet + 24);
  out.order = load_u32(packet + 28);
  return read_trailing_text(packet, length, 32, kDeptNameKeep, out.name);
}
inline void write_dept_create_reply(uint8_t out[kDeptCreateReplySize], const tag_dept_create_fields& f) {
  std::fill(out, out + kDeptCreateReplySize, uint8_t{0});
  write_fixed_head(out, kCmdDeptCreate, kDeptCreateReplySize);
  store_u32(out + 16, f.value);
  store_u32(out + 20, f.failed ? 1 : 0);
  store_u32(out + 24, f.did);
  store_u32(out + 28, f.pdid);
  store_u32(out + 32, f.level);
  store_u32(out + 36, f.order);
  set_fixed_text(out + 40, kDeptNameField, f.name);
}
inline bool read_dept_create_reply(const uint8_t* packet, size_t length, tag_dept_create_fields& out) {
  if (packet == nullptr || length < kDeptCreateReplySize) return false;
  out.value = load_u32(packet + 16);
  out.failed = load_u32(packet + 20) != 0;
  out.did = load_u32(packet + 24);
  out.pdid = load_u32(packet + 28);
  out.level = load_u32(packet + 32);
  out.order = load_u32(packet + 36);
  out.name = fixed_text(packet + 40, kDeptNameField);
  return true;
}

// 5004 and 5005 (5004 carries no name)
struct tag_dept_change_fields {
  uint32_t value = 0;
  uint32_t did = 0;
  std::string name;
  bool failed = false;  // the answer's own
};
constexpr uint32_t kDeptDeleteSize = 24;
constexpr uint32_t kDeptDeleteReplySize = 28;
constexpr uint32_t kDeptRenameReplySize = 156;

inline void write_dept_delete(uint8_t out[kDeptDeleteSize], const tag_dept_change_fields& f) {
  std::fill(out, out + kDeptDeleteSize, uint8_t{0});
  write_fixed_head(out, kCmdDeptDelete, kDeptDeleteSize);
  store_u32(out + 16, f.value);
  store_u32(out + 20, f.did);
}
inline bool read_dept_delete(const uint8_t* packet, size_t length, tag_dept_change_fields& out) {
  if (packet == nullptr || length < kDeptDeleteSize) return false;
  out.value = load_u32(packet + 16);
  out.did = load_u32(packet + 20);
  return true;
}
inline std::vector<uint8_t> write_dept_rename(const tag_dept_change_fields& f) {
  return write_words_and_text(kCmdDeptRename, {f.value, f.did}, f.name);
}
inline bool read_dept_rename(const uint8_t* packet, size_t length, tag_dept_change_fields& out) {
  if (packet == nullptr || length < 25) return false;
  out.value = load_u32(packet + 16);
  out.did = load_u32(packet + 20);
  return read_trailing_text(packet, length, 24, kDeptNameKeep, out.name);
}
// 5004's answer (28 bytes) or 5005's (156, with the name).
inline void write_dept_change_reply(uint8_t* out, uint32_t command, const tag_dept_change_fields& f) {
  const uint32_t size = command == kCmdDeptRename ? kDeptRenameReplySize : kDeptDeleteReplySize;
  std::fill(out, out + size, uint8_t{0});
  write_fixed_head(out, command, size);
  store_u32(out + 16, f.value);
  store_u32(out + 20, f.failed ? 1 : 0);
  store_u32(out + 24, f.did);
  if (command == kCmdDeptRename) set_fixed_text(out + 28, kDeptNameField, f.name);
}
inline bool read_dept_change_reply(const uint8_t* packet, size_t length, tag_dept_change_fields& out) {
  if (packet == nullptr || length < kDeptDeleteReplySize) return false;
  const bool rename = packet_command(packet) == kCmdDeptRename;
  if (rename && length < kDeptRenameReplySize) return false;
  out.value = load_u32(packet + 16);
  out.failed = load_u32(packet + 20) != 0;
  out.did = load_u32(packet + 24);
  out.name = rename ? fixed_text(packet + 28, kDeptNameField) : std::string();
  return true;
}

// 5006
constexpr uint32_t kAccountCheckReplySize = 232;

inline std::vector<uint8_t> write_account_check(std::string_view account) {
  return write_words_and_text(kCmdUidByAccount, {0, 0}, account);
}
inline bool read_account_check(const uint8_t* packet, size_t length, std::string& account) {
  if (packet == nullptr || length < 25) return false;
  return read_trailing_text(packet, length, 24, std::string::npos, account);
}
inline void write_account_check_reply(uint8_t out[kAccountCheckReplySize], bool exists) {
  std::fill(out, out + kAccountCheckReplySize, uint8_t{0});
  write_fixed_head(out, kCmdUidByAccount, kAccountCheckReplySize);
  store_u32(out + 16, exists ? 1 : 0);
  store_u32(out + 20, exists ? 1 : 0);
}
inline bool read_account_check_reply(const uint8_t* packet, size_t length, bool& exists) {
  if (packet == nullptr || length < kAccountCheckReplySize) return false;
  exists = load_u32(packet + 16) == 1 && load_u32(packet + 20) == 1;
  return true;
}

// 5008 and 5009: an id and a trailing text
struct tag_id_text_fields {
  uint32_t id = 0;
  std::string text;
  bool failed = false;  // 5009's answer's own
};
constexpr size_t kPasswordResetKeep = 127;
constexpr size_t kNoChatKeep = 511;
constexpr size_t kNoChatField = 512;
constexpr uint32_t kNoChatReplySize = 536;

inline std::vector<uint8_t> write_id_text(uint32_t command, const tag_id_text_fields& f) {
  std::vector<uint8_t> out(kPacketHeadSize + 8 + f.text.size() + 1, 0);
  TMemPut put(out.data(), static_cast<uint32_t>(out.size()));
  put.put_zeros(kPacketHeadSize + 4);
  put.put_u32(f.id);
  put.put_string(f.text);
  write_fixed_head(out.data(), command, static_cast<uint32_t>(out.size()));
  return out;
}
// `keep`: kPasswordResetKeep for 5008, kNoChatKeep for 5009.
inline bool read_id_text(const uint8_t* packet, size_t length, size_t keep, tag_id_text_fields& out) {
  if (packet == nullptr || length < 21) return false;
  out.id = load_u32(packet + 16);
  return read_trailing_text(packet, length, 20, keep, out.text);
}
inline void write_nochat_reply(uint8_t out[kNoChatReplySize], const tag_id_text_fields& f) {
  std::fill(out, out + kNoChatReplySize, uint8_t{0});
  write_fixed_head(out, kCmdDeptNoChat, kNoChatReplySize);
  store_u32(out + 16, f.id);
  store_u32(out + 20, f.failed ? 1 : 0);
  if (!f.failed) set_fixed_text(out + 24, kNoChatField, f.text);
}
inline bool read_nochat_reply(const uint8_t* packet, size_t length, tag_id_text_fields& out) {
  if (packet == nullptr || length < kNoChatReplySize) return false;
  out.id = load_u32(packet + 16);
  out.failed = load_u32(packet + 20) != 0;
  out.text = fixed_text(packet + 24, kNoChatField);
  return true;
}

}  // namespace kv
