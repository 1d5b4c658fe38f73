// The chat message packets between a client and the kernel (offsets from the start of the packet;
// the 12-byte head of packet.h comes first; integers little-endian).
//
// 1002, the outer message (client -> kernel, stream): u16 the target kind at 12 (1 a club, else
// users), u32 the sender at 14, u16 the count of targets at 18, u16 the list flag at 20; when the
// flag is 1 the list name (NUL-terminated, at most 63 bytes); the targets: exactly one u32 (a user,
// or the club) when the count is 0 or 1, else count u32 users; u16 the preview flag; when it is 1
// the preview text (NUL-terminated, at most 511 bytes); u16 the inner length L and the L bytes of
// the inner packet.
// 1002, the inner packet (client -> kernel inside the outer one; kernel -> client, stream): u16 the
// delivery status at 12 (0 live, 1 from storage, 2 the end of the stored messages), u32 the message
// id at 14 (written by the kernel per recipient, 0 when nothing is stored), u16 the length n of the
// payload at 18, then n bytes of the zlib-compressed payload at 20.
// 1002, the end of the stored messages (kernel -> client, 14 bytes): the head, u16 2 at 12.
// The payload (inside the inner packet, once inflated): the message head of 20 bytes (u32 type,
// u32 the club, u32 the sender, u32 the recipient, u32 the sender's presence state), then three
// NUL-terminated texts: the message, its time and the custom object.
// 1003, the acknowledgement (client -> kernel, stream): u32 the message id at 12, then the custom
// object (NUL-terminated, at most 63 bytes).
// 25, the next stored message (client -> kernel, stream): u32 the own uid at 12, u32 the id of the
// stored message just received at 16 (0 at the first), u16 the text flag at 20 (the kernel reads
// up to 20), when it is 1 a NUL-terminated text.
// 1006, a document stored (client -> kernel): u32 its sender at 12 (the rest: stored documents).
//
// Readers and writers of the inner packet work on raw pointers and never allocate: they run once
// per message and per recipient.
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

// ---- the inner packet ------------------------------------------------------------------------

constexpr uint32_t kInnerHeadSize = 20;
constexpr uint32_t kInnerStatusEnd = 14;  // the status alone (the end of the stored messages)
constexpr uint16_t kMessageStatusLive = 0;
constexpr uint16_t kMessageStatusStored = 1;
constexpr uint16_t kMessageStatusEnd = 2;

struct tag_inner_message {
  uint16_t status = kMessageStatusLive;
  uint32_t message_id = 0;
  const uint8_t* packed = nullptr;  // inside the packet read
  uint16_t packed_length = 0;
};

// The delivery status alone; false when the packet is shorter than 14 bytes.
inline bool read_inner_status(const uint8_t* packet, size_t length, uint16_t& status) {
  if (packet == nullptr || length < kInnerStatusEnd) return false;
  status = load_u16(packet + 12);
  return true;
}

// False when the packet is shorter than its head or the payload ends past its length.
inline bool read_inner_message(const uint8_t* packet, size_t length, tag_inner_message& out) {
  if (packet == nullptr || length < kInnerHeadSize) return false;
  const uint16_t n = load_u16(packet + 18);
  if (kInnerHeadSize + size_t{n} > length) return false;
  out.status = load_u16(packet + 12);
  out.message_id = load_u32(packet + 14);
  out.packed_length = n;
  out.packed = packet + kInnerHeadSize;
  return true;
}

// Sets the status and the message id of an inner packet of at least 18 bytes, as the kernel does
// for each recipient.
inline void set_inner_delivery(uint8_t* packet, uint16_t status, uint32_t message_id) {
  store_u16(packet + 12, status);
  store_u32(packet + 14, message_id);
}
inline void set_inner_message_id(uint8_t* packet, uint32_t message_id) { store_u32(packet + 14, message_id); }

// Appends the inner body to a builder whose head is written; false when it does not fit.
inline bool put_inner_body(TMemPut& out, uint16_t status, uint32_t message_id, const uint8_t* packed,
                           uint16_t packed_length) {
  return out.put_u16(status) && out.put_u32(message_id) && out.put_u16(packed_length) &&
         (packed_length == 0 || out.put_bytes(packed, packed_length));
}

inline std::vector<uint8_t> write_inner_message(uint16_t status, uint32_t message_id, const uint8_t* packed,
                                                uint16_t packed_length, uint32_t command = kCmdMessage) {
  std::vector<uint8_t> out(kInnerHeadSize + packed_length, 0);
  TMemPut put(out.data(), static_cast<uint32_t>(out.size()));
  put.put_zeros(kPacketHeadSize);
  put_inner_body(put, status, message_id, packed, packed_length);
  write_packet_head(out.data(), command, static_cast<uint32_t>(out.size()));
  return out;
}

constexpr uint32_t kEndOfQueueSize = 14;

inline void write_end_of_queue(uint8_t out[kEndOfQueueSize]) {
  write_packet_head(out, kCmdMessage, kEndOfQueueSize);
  store_u16(out + 12, kMessageStatusEnd);
}

// ---- the payload's message head --------------------------------------------------------------

constexpr uint32_t kMessageHeadBytes = 20;

struct tag_message_head {
  uint32_t type = 0;
  uint32_t club = 0;
  uint32_t sender = 0;
  uint32_t recipient = 0;
  uint32_t sender_status = 0;
};

inline void write_message_head(uint8_t out[kMessageHeadBytes], const tag_message_head& h) {
  store_u32(out, h.type);
  store_u32(out + 4, h.club);
  store_u32(out + 8, h.sender);
  store_u32(out + 12, h.recipient);
  store_u32(out + 16, h.sender_status);
}

inline bool read_message_head(const uint8_t* payload, size_t length, tag_message_head& out) {
  if (payload == nullptr || length < kMessageHeadBytes) return false;
  out.type = load_u32(payload);
  out.club = load_u32(payload + 4);
  out.sender = load_u32(payload + 8);
  out.recipient = load_u32(payload + 12);
  out.sender_status = load_u32(payload + 16);
  return true;
}

// A whole payload: the head and the three texts, each with its terminator.
inline std::vector<uint8_t> write_message_payload(const tag_message_head& h, std::string_view text,
                                                  std::string_view time, std::string_view object) {
  std::vector<uint8_t> out(kMessageHeadBytes + text.size() + time.size() + object.size() + 3, 0);
  write_message_head(out.data(), h);
  uint8_t* p = out.data() + kMessageHeadBytes;
  for (std::string_view s : {text, time, object}) {
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size() + 1;
  }
  return out;
}

// ---- the outer message -----------------------------------------------------------------------

constexpr uint32_t kOuterSenderOffset = 14;
constexpr size_t kOuterListNameLimit = 63;
constexpr size_t kOuterPreviewLimit = 511;

struct tag_outer_message {
  uint16_t target_kind = 0;
  uint32_t sender = 0;
  uint16_t count = 1;
  uint16_t list_flag = 0;  // 1: the list name is there
  std::string list_name;
  std::vector<uint32_t> targets;  // one when the count is 0 or 1
  uint16_t preview_flag = 0;      // 1: the preview text is there
  std::string preview;
  const uint8_t* inner = nullptr;  // inside the packet read, or the caller's bytes to write
  uint16_t inner_length = 0;
};

// Where a cut-short outer message ends.
enum class Touter_read { ok, head, list_name, target, targets, preview, inner };

// What a writer takes: views of the caller's texts, targets and inner bytes, so a sender copies
// nothing to write a message.
struct tag_outer_message_view {
  uint16_t target_kind = 0;
  uint32_t sender = 0;
  uint16_t count = 1;
  uint16_t list_flag = 0;
  std::string_view list_name;
  const uint32_t* targets = nullptr;
  size_t target_count = 0;
  uint16_t preview_flag = 0;
  std::string_view preview;
  const uint8_t* inner = nullptr;
  uint16_t inner_length = 0;
};

inline tag_outer_message_view outer_view(const tag_outer_message& m) {
  tag_outer_message_view v;
  v.target_kind = m.target_kind;
  v.sender = m.sender;
  v.count = m.count;
  v.list_flag = m.list_flag;
  v.list_name = m.list_name;
  v.targets = m.targets.data();
  v.target_count = m.targets.size();
  v.preview_flag = m.preview_flag;
  v.preview = m.preview;
  v.inner = m.inner;
  v.inner_length = m.inner_length;
  return v;
}

// Appends the outer body to a builder whose head is written; false when it does not fit. A count
// of 0 or 1 writes one target (0 when none is given); a longer count writes count targets (0 for
// those not given).
inline bool put_outer_body(TMemPut& out, const tag_outer_message_view& m) {
  bool ok = out.put_u16(m.target_kind) && out.put_u32(m.sender) && out.put_u16(m.count) && out.put_u16(m.list_flag);
  if (ok && m.list_flag == 1) ok = out.put_string(m.list_name.substr(0, kOuterListNameLimit));
  const size_t n = m.count <= 1 ? 1 : m.count;
  for (size_t i = 0; ok && i < n; ++i) ok = out.put_u32(i < m.target_count ? m.targets[i] : 0);
  ok = ok && out.put_u16(m.preview_flag);
  if (ok && m.preview_flag == 1) ok = out.put_string(m.preview.substr(0, kOuterPreviewLimit));
  return ok && out.put_u16(m.inner_length) && (m.inner_length == 0 || out.put_bytes(m.inner, m.inner_length));
}

// The room an outer message needs.
inline size_t outer_message_size(const tag_outer_message_view& m) {
  const size_t targets = m.count <= 1 ? 1 : m.count;
  return kPacketHeadSize + 14 + std::min(m.list_name.size(), kOuterListNameLimit) + 1 + 4 * targets +
         std::min(m.preview.size(), kOuterPreviewLimit) + 1 + m.inner_length;
}

inline std::vector<uint8_t> write_outer_message(const tag_outer_message_view& m) {
  std::vector<uint8_t> out(outer_message_size(m), 0);
  TMemPut put(out.data(), static_cast<uint32_t>(out.size()));
  put.put_zeros(kPacketHeadSize);
  put_outer_body(put, m);
  out.resize(put.length());
  write_packet_head(out.data(), kCmdMessage, static_cast<uint32_t>(out.size()));
  return out;
}
inline std::vector<uint8_t> write_outer_message(const tag_outer_message& m) {
  return write_outer_message(outer_view(m));
}

// Texts longer than their fields are cut (63 and 511 bytes). The inner bytes stay in the packet.
inline Touter_read read_outer_message(const uint8_t* packet, size_t length, tag_outer_message& out) {
  if (packet == nullptr || length < kPacketHeadSize) return Touter_read::head;
  TMemGet in(packet, static_cast<uint32_t>(length), kPacketHeadSize);
  if (!in.get_u16(out.target_kind) || !in.get_u32(out.sender) || !in.get_u16(out.count) || !in.get_u16(out.list_flag))
    return Touter_read::head;
  out.list_name.clear();
  if (out.list_flag == 1) {
    if (!in.get_string(out.list_name)) return Touter_read::list_name;
    if (out.list_name.size() > kOuterListNameLimit) out.list_name.resize(kOuterListNameLimit);
  }
  // The list is sized only once the packet holds it: a count the bytes cannot carry sizes nothing.
  const size_t targets = out.count <= 1 ? 1 : out.count;
  if (in.remaining() / 4 < targets) {
    out.targets.clear();
    return out.count <= 1 ? Touter_read::target : Touter_read::targets;
  }
  out.targets.assign(targets, 0);
  for (uint32_t& uid : out.targets) in.get_u32(uid);
  out.preview.clear();
  if (!in.get_u16(out.preview_flag)) return Touter_read::preview;
  if (out.preview_flag == 1) {
    if (!in.get_string(out.preview)) return Touter_read::preview;
    if (out.preview.size() > kOuterPreviewLimit) out.preview.resize(kOuterPreviewLimit);
  }
  if (!in.get_u16(out.inner_length) || out.inner_length > in.remaining()) return Touter_read::inner;
  out.inner = in.current();
  return Touter_read::ok;
}

// The sender an outer message (1002, or the older 1001) or a document store (1006) names; false
// when the packet is too short for it or is neither.
inline bool read_content_sender(const uint8_t* packet, size_t length, uint32_t& sender) {
  if (packet == nullptr || length < kPacketHeadSize) return false;
  const uint32_t command = packet_command(packet);
  if ((command == kCmdMessage || command == kCmdMessageOld) && length >= kOuterSenderOffset + 4) {
    sender = load_u32(packet + 14);
    return true;
  }
  if (command == kCmdDocument && length >= 16) {
    sender = load_u32(packet + 12);
    return true;
  }
  return false;
}

// ---- 1003 ------------------------------------------------------------------------------------

constexpr uint32_t kMessageAckIdEnd = 16;  // the kernel reads the id alone
constexpr size_t kMessageAckObjectLimit = 63;

struct tag_message_ack {
  uint32_t message_id = 0;
  std::string_view object;  // inside the packet; empty when the packet carries none
};

inline bool put_message_ack_body(TMemPut& out, uint32_t message_id, std::string_view object) {
  return out.put_u32(message_id) && out.put_string(object.substr(0, kMessageAckObjectLimit));
}

inline std::vector<uint8_t> write_message_ack(uint32_t message_id, std::string_view object) {
  std::vector<uint8_t> out(kMessageAckIdEnd + kMessageAckObjectLimit + 1, 0);
  TMemPut put(out.data(), static_cast<uint32_t>(out.size()));
  put.put_zeros(kPacketHeadSize);
  put_message_ack_body(put, message_id, object);
  out.resize(put.length());
  write_packet_head(out.data(), kCmdMessageAck, static_cast<uint32_t>(out.size()));
  return out;
}

// The text that starts at `at`, to its NUL, cut to `limit`; empty when no NUL lies in the packet.
inline std::string_view packet_text_view(const uint8_t* packet, size_t length, size_t at, size_t limit) {
  if (at >= length) return {};
  const auto* start = reinterpret_cast<const char*>(packet + at);
  const size_t n = strnlen(start, length - at);
  if (n == length - at) return {};
  return std::string_view(start, n < limit ? n : limit);
}

// False when the id lies past the length; the object is seen when its terminator is there. Reads
// in place: it runs once per message.
inline bool read_message_ack(const uint8_t* packet, size_t length, tag_message_ack& out) {
  if (packet == nullptr || length < kMessageAckIdEnd) return false;
  out.message_id = load_u32(packet + 12);
  out.object = packet_text_view(packet, length, kMessageAckIdEnd, kMessageAckObjectLimit);
  return true;
}

// ---- 25 --------------------------------------------------------------------------------------

constexpr uint32_t kFetchStoredActingAt = 12;
constexpr uint32_t kFetchStoredReadEnd = 20;  // the kernel reads up to the id
constexpr uint32_t kFetchStoredLimit = 2196;  // the longest request a client sends

struct tag_fetch_stored {
  uint32_t uid = 0;
  uint32_t message_id = 0;  // the stored message just received; 0 at the first
  uint16_t text_flag = 0;
  std::string_view text;  // inside the packet read, or the caller's text to write
};

inline bool put_fetch_stored_body(TMemPut& out, const tag_fetch_stored& f) {
  if (!out.put_u32(f.uid) || !out.put_u32(f.message_id) || !out.put_u16(f.text_flag)) return false;
  return f.text_flag != 1 || out.put_string(f.text);
}

inline std::vector<uint8_t> write_fetch_stored(const tag_fetch_stored& f) {
  std::vector<uint8_t> out(kFetchStoredReadEnd + 2 + f.text.size() + 1, 0);
  TMemPut put(out.data(), static_cast<uint32_t>(out.size()));
  put.put_zeros(kPacketHeadSize);
  put_fetch_stored_body(put, f);
  out.resize(put.length());
  write_packet_head(out.data(), kCmdFetchStored, static_cast<uint32_t>(out.size()));
  return out;
}

// False when the packet ends before the id; the flag and the text are seen when they are there.
// Reads in place: it runs once per stored message.
inline bool read_fetch_stored(const uint8_t* packet, size_t length, tag_fetch_stored& out) {
  if (packet == nullptr || length < kFetchStoredReadEnd) return false;
  out.uid = load_u32(packet + 12);
  out.message_id = load_u32(packet + 16);
  out.text_flag = length >= kFetchStoredReadEnd + 2 ? load_u16(packet + 20) : 0;
  out.text =
      out.text_flag == 1 ? packet_text_view(packet, length, kFetchStoredReadEnd + 2, length) : std::string_view();
  return true;
}

}  // namespace kv
