/*
 * Converts the sign-up, password and group messages between their wire bytes and the client's
 * structures. The department list arrives either in a reply packet or as a download; both ways go
 * through inflate_list when compressed and end in parse_signup_departments. The chosen department
 * then drives signup_account and build_signup_request. Nothing here keeps state between calls, and
 * the builders write into a buffer the caller provides, which must hold the whole packet.
 */
#include "client/people/account_wire.h"

#include <algorithm>
#include <cstring>

#include "framework/account_packets.h"
#include "framework/commands.h"
#include "framework/group_packets.h"
#include "framework/packet.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/md5.h"

namespace kv {

namespace {

// zlib's own result codes, repeated here because the library is reached only through a function
// pointer.
constexpr int kZlibOk = 0;
constexpr int kZlibBufferError = -5;
// Smallest record: three u32, an empty name, three u32, an empty prefix, two u32.
constexpr uint32_t kSmallestRecord = 12 + 1 + 12 + 1 + 8;

// Caps instead of wrapping: a plain cast would turn 4294967306 into 10.
uint32_t size32(size_t n) { return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n); }

// Inflates src into out, growing the buffer from a guess to at most kMaxSignupList bytes.
bool inflate_list(ZlibApi::uncompress_fn inflate, const uint8_t* src, size_t size, std::vector<uint8_t>& out) {
  if (inflate == nullptr) {
    log_error("sign-up list: compressed, but no zlib is bound");
    return false;
  }
  // The first guess is four times the packed size but at least 8192: 1000 bytes start with 8192,
  // 3000 with 12000.
  size_t room = std::clamp<size_t>(size * 4, 8192, kMaxSignupList);
  for (;;) {
    out.assign(room, 0);
    // zlib takes the capacity in this variable and returns the length in it, so it is set anew for
    // each try.
    unsigned long got = room;
    const int rc = inflate(out.data(), &got, src, static_cast<unsigned long>(size));
    if (rc == kZlibOk) {
      out.resize(got);
      return true;
    }
    // Only a full buffer is worth another try, and only below the limit; this also guarantees that
    // the loop ends.
    if (rc != kZlibBufferError || room >= kMaxSignupList) {
      log_error("sign-up list: the body does not inflate (%d)", rc);
      out.clear();
      return false;
    }
    // The cap gives one last try at exactly the limit when doubling would overshoot it.
    room = std::min<size_t>(room * 2, kMaxSignupList);
  }
}

}  // namespace

// Fills a local list and hands it over only when every record was read, so a failure leaves `out`
// empty, never half filled. A count of 0 is a valid, empty list.
bool parse_signup_departments(const uint8_t* body, size_t size, std::vector<tag_signup_dept>& out) {
  out.clear();
  TMemGet in(body, size32(size));
  uint32_t count = 0;
  if (body == nullptr || !in.get_u32(count)) return false;
  // Checked before reserve, so a false count cannot demand a huge allocation. The smallest record
  // is 34 bytes: with 100 bytes left, a count of 3 is refused.
  if (count > in.remaining() / kSmallestRecord) return false;
  std::vector<tag_signup_dept> list;
  list.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    tag_signup_dept d;
    std::string name, prefix;
    uint32_t on = 0;
    if (!in.get_u32(d.did) || !in.get_u32(d.pdid) || !in.get_u32(d.level) || !in.get_string(name) ||
        !in.get_u32(d.displayorder) || !in.get_u32(on) || !in.get_u32(d.regtype) || !in.get_string(prefix) ||
        !in.get_u32(d.regbegin) || !in.get_u32(d.regend))
      return false;
    d.regswitch = on != 0 ? 1 : 0;
    d.name = utf8_to_utf16(name);
    d.regprefix = utf8_to_utf16(prefix);
    list.push_back(std::move(d));
  }
  out = std::move(list);
  return true;
}

// Writes the layout parse_signup_departments reads, so the field order must change in both
// together. Numbers go lowest byte first (0x01020304 as 04 03 02 01), texts as UTF-8 ending in a
// zero byte.
std::vector<uint8_t> encode_signup_departments(const std::vector<tag_signup_dept>& list) {
  std::vector<uint8_t> out;
  const auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const auto text = [&](const std::u16string& t) {
    const std::string u = utf16_to_utf8(t);
    out.insert(out.end(), u.begin(), u.end());
    out.push_back(0);
  };
  u32(size32(list.size()));
  for (const tag_signup_dept& d : list) {
    u32(d.did);
    u32(d.pdid);
    u32(d.level);
    text(d.name);
    u32(d.displayorder);
    u32(d.regswitch);
    u32(d.regtype);
    text(d.regprefix);
    u32(d.regbegin);
    u32(d.regend);
  }
  return out;
}

SignupList parse_signup_list_reply(const uint8_t* packet, size_t length, ZlibApi::uncompress_fn inflate,
                                   std::vector<tag_signup_dept>& out) {
  out.clear();
  tag_register_info_fields info;
  if (!read_register_info(packet, length, info)) return SignupList::kBroken;
  // Closed is tested before the count, so a closed sign-up is reported as closed even when it
  // lists nothing.
  if (!info.open) return SignupList::kClosed;
  if (info.count == 0) return SignupList::kEmpty;
  const uint8_t* body = packet + info.head;
  const size_t body_size = length - info.head;
  bool read = false;
  if (info.compressed) {
    const uint32_t packed = info.packed_length;
    std::vector<uint8_t> raw;
    // The packed length comes from the packet, so it is held against the bytes really present
    // before zlib reads that far.
    if (packed == 0 || packed > body_size || !inflate_list(inflate, body, packed, raw)) return SignupList::kBroken;
    read = parse_signup_departments(raw.data(), raw.size(), out);
  } else {
    read = parse_signup_departments(body, body_size, out);
  }
  return read ? SignupList::kOk : SignupList::kBroken;
}

SignupList parse_signup_download(const uint8_t* blob, size_t size, ZlibApi::uncompress_fn inflate,
                                 std::vector<tag_signup_dept>& out) {
  out.clear();
  // The first four bytes hold the unpacked size; the check also keeps `size - 4` from wrapping.
  if (blob == nullptr || size < 4) return SignupList::kBroken;
  const uint32_t raw_size = load_u32(blob);
  if (raw_size == 0 || raw_size > kMaxSignupList) return SignupList::kBroken;
  std::vector<uint8_t> raw;
  // The unpacked length must match the announced one exactly, so a shortened or overlong list
  // counts as broken.
  if (!inflate_list(inflate, blob + 4, size - 4, raw) || raw.size() != raw_size) return SignupList::kBroken;
  if (!parse_signup_departments(raw.data(), raw.size(), out)) return SignupList::kBroken;
  return out.empty() ? SignupList::kEmpty : SignupList::kOk;
}

// Orders by level, then by displayorder; equal entries keep their received order. Level/order
// pairs 2/1, 1/5, 1/3 become 1/3, 1/5, 2/1.
void sort_signup_departments(std::vector<tag_signup_dept>& list) {
  std::stable_sort(list.begin(), list.end(), [](const tag_signup_dept& a, const tag_signup_dept& b) {
    return a.level != b.level ? a.level < b.level : a.displayorder < b.displayorder;
  });
}

std::u16string signup_account(const tag_signup_dept& dept, const std::u16string& typed) {
  switch (dept.regtype) {
    case 0:
      return typed;
    case 1:
      // A prefix the user already typed is not added twice: with prefix "kv", both "ann" and
      // "kvann" give "kvann". An empty prefix leaves the text as typed.
      if (typed.compare(0, dept.regprefix.size(), dept.regprefix) == 0) return typed;
      return dept.regprefix + typed;
    default:
      return {};
  }
}

// Hashes the UTF-8 bytes; hashing the UTF-16 units would give different digests even for plain
// ASCII.
std::string password_digest(const std::u16string& password) { return md5_hex(utf16_to_utf8(password)); }

bool build_signup_request(const tag_signup_dept& dept, const std::string& account_utf8, const std::string& name_utf8,
                          bool first_sex, const std::string& digest, uint8_t* out) {
  // Limits count UTF-8 bytes, not characters, and a text as long as its field is refused too.
  // `out` is untouched on failure.
  if (account_utf8.size() >= kSignupAccountField || name_utf8.size() >= kSignupNameField) return false;
  tag_register_request_fields f;
  f.mode = dept.regtype;
  f.did = dept.did;
  f.account = account_utf8;
  f.name = name_utf8;
  f.first_sex = first_sex;
  f.password = digest;
  f.first = dept.regbegin;
  f.last = dept.regend;
  write_register_request(out, f);
  return true;
}

// True means only that the reply could be read; whether the sign-up succeeded is in out.failed.
bool parse_signup_result(const uint8_t* packet, size_t length, tag_signup_result& out) {
  out = tag_signup_result();
  tag_register_reply_fields f;
  if (!read_register_reply(packet, length, f)) return false;
  out.failed = f.failed;
  out.reason = f.code;
  out.uid = f.uid;
  out.account = f.account;
  return true;
}

void build_password_request(uint32_t uid, const std::string& old_digest, const std::string& new_digest, uint8_t* out) {
  write_password_change(out, {uid, old_digest, new_digest});
}

// The length check uses this module's constants while the writer has its own; if they drifted
// apart, a caller's buffer could be too small for the packet.
static_assert(kGroupRequestSize == kGroupNameRequestSize && kGroupNameField == kGroupNameTextField);

// A gid of 0 asks for a new group, always of kGroupKindOwn whatever `kind` says; any other gid
// renames that group and passes `kind` on.
bool build_group_request(uint32_t uid, uint32_t gid, uint32_t kind, const std::string& name_utf8, uint8_t* out) {
  if (name_utf8.size() >= kGroupNameField) return false;
  write_group_name_request(out, gid == 0 ? kCmdGroupCreate : kCmdGroupRename,
                           {.owner = uid, .gid = gid, .value = gid == 0 ? kGroupKindOwn : kind, .name = name_utf8});
  return true;
}

}  // namespace kv
