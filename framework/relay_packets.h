// The rendezvous of a direct transfer: the datagrams two clients exchange through the kernel's UDP
// relay or straight to each other, and the packets of the offer that travel over the connections
// to the kernel. Every packet starts with the 12-byte head; the fixed ones repeat their size at 12.
// Texts are cut to their field less one byte and NUL-padded; every byte not named is zero.
//
// 2001, the offer (client -> kernel UDP port, 688 bytes as the client writes it; the relay reads
// up to 682): u32 sender at 16, u32 receiver at 20, u32 the offer's key at 24, u32 1 for a folder
// at 28, the file's name (512 bytes of UTF-8 text at 32), u64 the size at 544 (low word first), the
// sender's own address (128 bytes of dotted text at 552), u16 the sender's lane port at 680.
// 2002, the offer as delivered (kernel -> the receiver's sessions over TCP, 944 bytes): u32
// sender at 16, u32 receiver at 20, u32 key at 24, u32 folder at 28, the sender's address as the
// relay saw it (128 bytes at 32), u16 its port at 160, the sender's own address (128 bytes at 162),
// u16 the sender's lane port at 290, the receiver's address as the kernel knows it (128 bytes at
// 292), the name (504 bytes at 420), 12 bytes zero at 924, u64 the size at 936.
// 2003, a probe (receiver -> sender, straight, 412 bytes): u32 sender at 16, u32 receiver at 20,
// u16 the probe's kind at 24, the sender's relay-seen address (128 bytes at 26), the receiver's
// address as the kernel knows it (128 bytes at 154), the receiver's own address (128 bytes at 282),
// u16 the receiver's lane port at 410.
// 2004 and 2005, forwarded by the relay (284 bytes): u32 sender at 16, u32 receiver at 20, where a
// 2004 goes (128 bytes of address at 24, u16 port at 152), and where a 2005 goes (128 bytes at 154,
// u16 port at 282), stamped into a 2004 by the relay with the source it came from.
// 2006, 2007, 2008, the answers (client -> client, 24 bytes): u32 sender at 16, u32 receiver at 20.
// Every datagram of the exchange names the offer's two users at 16 and 20.
// 10000, the offer's keep-alive (sender -> relay, 20 bytes): u32 sender at 16.
// 2011 (receiver -> sender, refused) and 2012 (sender -> receiver, cancelled), through the kernel
// (32 bytes): u32 first user at 16, u32 second user at 20, u32 key at 24, u32 flag at 28.
// 2013, gone offline (sender -> receiver, through the kernel, 28 bytes): the same without the flag.
// 2014, the relay's refusal (kernel -> the sender's sessions, 28 + n bytes): u32 28 at 12, u32
// sender at 16, u32 receiver at 20, u16 n at 24, u16 zero at 26, then the n bytes of the
// administrator's text, no NUL.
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

constexpr uint32_t kP2pHelloSize = 688;
constexpr uint32_t kP2pHelloReadSize = 682;  // the last field the relay reads ends here
constexpr uint32_t kP2pAddressSize = 944;
constexpr uint32_t kP2pProbeSize = 412;
constexpr uint32_t kP2pForwardSize = 284;
constexpr uint32_t kP2pAnswerSize = 24;
constexpr uint32_t kP2pKeepAliveSize = 20;
constexpr uint32_t kFileOfferSignalSize = 32;
constexpr uint32_t kFileOfferFinishSize = 28;
constexpr uint32_t kP2pRefusalHeadSize = 28;
constexpr size_t kP2pAddressField = 128;
constexpr size_t kP2pHelloNameField = 512;
constexpr size_t kP2pAddressNameField = 504;

// Where the packets name the user acting (the kernel's dispatch rows check these).
constexpr uint32_t kP2pAddressActingAt = 16;
constexpr uint32_t kP2pAddressTargetAt = 292;
constexpr uint32_t kFileOfferAnswerActingAt = 16;  // 2011: the receiver refusing
constexpr uint32_t kFileOfferCancelActingAt = 20;  // 2012: the sender cancelling
constexpr uint32_t kFileOfferFinishActingAt = 20;  // 2013: the sender gone offline

namespace relay_detail {
inline void put_u64(uint8_t* at, uint64_t v) {
  store_u32(at, static_cast<uint32_t>(v));
  store_u32(at + 4, static_cast<uint32_t>(v >> 32));
}
inline uint64_t get_u64(const uint8_t* at) { return load_u32(at) | static_cast<uint64_t>(load_u32(at + 4)) << 32; }
inline std::vector<uint8_t> fixed(uint32_t command, uint32_t size) {
  std::vector<uint8_t> p(size, 0);
  write_fixed_head(p.data(), command, size);
  return p;
}
}  // namespace relay_detail

// ---- 2001
struct tag_p2p_hello_fields {
  uint32_t sender = 0;
  uint32_t receiver = 0;
  uint32_t key = 0;
  uint32_t folder = 0;
  std::string name;
  uint64_t size = 0;
  std::string own_address;
  uint16_t own_port = 0;
};

inline std::vector<uint8_t> write_p2p_hello(const tag_p2p_hello_fields& f) {
  std::vector<uint8_t> p = relay_detail::fixed(kCmdP2pHello, kP2pHelloSize);
  store_u32(&p[16], f.sender);
  store_u32(&p[20], f.receiver);
  store_u32(&p[24], f.key);
  store_u32(&p[28], f.folder);
  set_fixed_text(&p[32], kP2pHelloNameField, f.name);
  relay_detail::put_u64(&p[544], f.size);
  set_fixed_text(&p[552], kP2pAddressField, f.own_address);
  store_u16(&p[680], f.own_port);
  return p;
}

inline bool read_p2p_hello(const uint8_t* packet, size_t length, tag_p2p_hello_fields& out) {
  if (packet == nullptr || length < kP2pHelloReadSize) return false;
  out.sender = load_u32(packet + 16);
  out.receiver = load_u32(packet + 20);
  out.key = load_u32(packet + 24);
  out.folder = load_u32(packet + 28);
  out.name = fixed_text(packet + 32, kP2pHelloNameField);
  out.size = relay_detail::get_u64(packet + 544);
  out.own_address = fixed_text(packet + 552, kP2pAddressField);
  out.own_port = load_u16(packet + 680);
  return true;
}

// ---- 2002
struct tag_p2p_address_fields {
  uint32_t sender = 0;
  uint32_t receiver = 0;
  uint32_t key = 0;
  uint32_t folder = 0;
  std::string sender_seen;
  uint16_t seen_port = 0;
  std::string sender_own;
  uint16_t lane_port = 0;
  std::string receiver_seen;
  std::string name;
  uint64_t size = 0;
};

inline void write_p2p_address(uint8_t out[kP2pAddressSize], const tag_p2p_address_fields& f) {
  std::fill(out, out + kP2pAddressSize, uint8_t{0});
  write_fixed_head(out, kCmdP2pAddress, kP2pAddressSize);
  store_u32(out + 16, f.sender);
  store_u32(out + 20, f.receiver);
  store_u32(out + 24, f.key);
  store_u32(out + 28, f.folder);
  set_fixed_text(out + 32, kP2pAddressField, f.sender_seen);
  store_u16(out + 160, f.seen_port);
  set_fixed_text(out + 162, kP2pAddressField, f.sender_own);
  store_u16(out + 290, f.lane_port);
  set_fixed_text(out + kP2pAddressTargetAt, kP2pAddressField, f.receiver_seen);
  set_fixed_text(out + 420, kP2pAddressNameField, f.name);
  relay_detail::put_u64(out + 936, f.size);
}

// The receiver's address of a 2002 written again (the kernel fills it in as it delivers).
inline bool set_p2p_address_receiver(uint8_t* packet, size_t length, std::string_view address) {
  if (packet == nullptr || length < kP2pAddressTargetAt + kP2pAddressField) return false;
  std::memset(packet + kP2pAddressTargetAt, 0, kP2pAddressField);
  set_fixed_text(packet + kP2pAddressTargetAt, kP2pAddressField, address);
  return true;
}

// What the kernel reads of a 2002 to pass it on: the two users and the receiver's address. False
// when the packet ends before the receiver's address.
struct tag_p2p_route {
  uint32_t sender = 0;
  uint32_t target = 0;
  std::string target_address;
};
inline bool read_p2p_route(const uint8_t* packet, size_t length, tag_p2p_route& out) {
  if (packet == nullptr || length < kP2pAddressTargetAt + kP2pAddressField) return false;
  out.sender = load_u32(packet + kP2pAddressActingAt);
  out.target = load_u32(packet + 20);
  out.target_address = fixed_text(packet + kP2pAddressTargetAt, kP2pAddressField);
  return true;
}

inline bool read_p2p_address(const uint8_t* packet, size_t length, tag_p2p_address_fields& out) {
  if (packet == nullptr || length < kP2pAddressSize) return false;
  out.sender = load_u32(packet + 16);
  out.receiver = load_u32(packet + 20);
  out.key = load_u32(packet + 24);
  out.folder = load_u32(packet + 28);
  out.sender_seen = fixed_text(packet + 32, kP2pAddressField);
  out.seen_port = load_u16(packet + 160);
  out.sender_own = fixed_text(packet + 162, kP2pAddressField);
  out.lane_port = load_u16(packet + 290);
  out.receiver_seen = fixed_text(packet + kP2pAddressTargetAt, kP2pAddressField);
  // The name may run on into the zero bytes before the size.
  out.name = fixed_text(packet + 420, 936 - 420);
  out.size = relay_detail::get_u64(packet + 936);
  return true;
}

// ---- 2003
struct tag_p2p_probe_fields {
  uint32_t sender = 0;
  uint32_t receiver = 0;
  uint16_t kind = 0;
  std::string sender_seen;
  std::string receiver_seen;
  std::string receiver_own;
  uint16_t receiver_lane_port = 0;
};

inline std::vector<uint8_t> write_p2p_probe(const tag_p2p_probe_fields& f) {
  std::vector<uint8_t> p = relay_detail::fixed(kCmdP2pDirectProbe, kP2pProbeSize);
  store_u32(&p[16], f.sender);
  store_u32(&p[20], f.receiver);
  store_u16(&p[24], f.kind);
  set_fixed_text(&p[26], kP2pAddressField, f.sender_seen);
  set_fixed_text(&p[154], kP2pAddressField, f.receiver_seen);
  set_fixed_text(&p[282], kP2pAddressField, f.receiver_own);
  store_u16(&p[410], f.receiver_lane_port);
  return p;
}

inline bool read_p2p_probe(const uint8_t* packet, size_t length, tag_p2p_probe_fields& out) {
  if (packet == nullptr || length < kP2pProbeSize) return false;
  out.sender = load_u32(packet + 16);
  out.receiver = load_u32(packet + 20);
  out.kind = load_u16(packet + 24);
  out.sender_seen = fixed_text(packet + 26, kP2pAddressField);
  out.receiver_seen = fixed_text(packet + 154, kP2pAddressField);
  out.receiver_own = fixed_text(packet + 282, kP2pAddressField);
  out.receiver_lane_port = load_u16(packet + 410);
  return true;
}

// ---- 2004, 2005
struct tag_p2p_forward_fields {
  uint32_t sender = 0;
  uint32_t receiver = 0;
  std::string to_address;
  uint16_t to_port = 0;
  std::string from_address;
  uint16_t from_port = 0;
};

// `command` is 2004 or 2005.
inline std::vector<uint8_t> write_p2p_forward(uint32_t command, const tag_p2p_forward_fields& f) {
  std::vector<uint8_t> p = relay_detail::fixed(command, kP2pForwardSize);
  store_u32(&p[16], f.sender);
  store_u32(&p[20], f.receiver);
  set_fixed_text(&p[24], kP2pAddressField, f.to_address);
  store_u16(&p[152], f.to_port);
  set_fixed_text(&p[154], kP2pAddressField, f.from_address);
  store_u16(&p[282], f.from_port);
  return p;
}

inline bool read_p2p_forward(const uint8_t* packet, size_t length, tag_p2p_forward_fields& out) {
  if (packet == nullptr || length < kP2pForwardSize) return false;
  out.sender = load_u32(packet + 16);
  out.receiver = load_u32(packet + 20);
  out.to_address = fixed_text(packet + 24, kP2pAddressField);
  out.to_port = load_u16(packet + 152);
  out.from_address = fixed_text(packet + 154, kP2pAddressField);
  out.from_port = load_u16(packet + 282);
  return true;
}

// The relay's stamp on a 2004: where it came from, as the answering 2005's destination.
inline bool stamp_p2p_forward_source(uint8_t* packet, size_t length, std::string_view address, uint16_t port) {
  if (packet == nullptr || length < kP2pForwardSize) return false;
  std::memset(packet + 154, 0, kP2pAddressField);
  set_fixed_text(packet + 154, kP2pAddressField, address);
  store_u16(packet + 282, port);
  return true;
}

// ---- 2006, 2007, 2008 and the two users of every datagram of the exchange
inline std::vector<uint8_t> write_p2p_answer(uint32_t command, uint32_t sender, uint32_t receiver) {
  std::vector<uint8_t> p = relay_detail::fixed(command, kP2pAnswerSize);
  store_u32(&p[16], sender);
  store_u32(&p[20], receiver);
  return p;
}

inline bool read_p2p_uids(const uint8_t* packet, size_t length, uint32_t& sender, uint32_t& receiver) {
  if (packet == nullptr || length < kP2pAnswerSize) return false;
  sender = load_u32(packet + 16);
  receiver = load_u32(packet + 20);
  return true;
}

// The two users written over those of any datagram of the exchange.
inline bool set_p2p_uids(uint8_t* packet, size_t length, uint32_t sender, uint32_t receiver) {
  if (packet == nullptr || length < kP2pAnswerSize) return false;
  store_u32(packet + 16, sender);
  store_u32(packet + 20, receiver);
  return true;
}

// ---- 10000
inline std::vector<uint8_t> write_p2p_keep_alive(uint32_t sender) {
  std::vector<uint8_t> p = relay_detail::fixed(kCmdEcho, kP2pKeepAliveSize);
  store_u32(&p[16], sender);
  return p;
}

inline bool read_p2p_keep_alive(const uint8_t* packet, size_t length, uint32_t& sender) {
  if (packet == nullptr || length < kP2pKeepAliveSize) return false;
  sender = load_u32(packet + 16);
  return true;
}

// ---- 2011, 2012, 2013
struct tag_file_offer_signal_fields {
  uint32_t first = 0;
  uint32_t second = 0;
  uint32_t key = 0;
  uint32_t flag = 0;  // not on a 2013
};

// The size of the signal `command` (2013 has no flag).
constexpr uint32_t file_offer_signal_size(uint32_t command) {
  return command == kCmdFileOfferFinish ? kFileOfferFinishSize : kFileOfferSignalSize;
}

inline std::vector<uint8_t> write_file_offer_signal(uint32_t command, const tag_file_offer_signal_fields& f) {
  const uint32_t size = file_offer_signal_size(command);
  std::vector<uint8_t> p = relay_detail::fixed(command, size);
  store_u32(&p[16], f.first);
  store_u32(&p[20], f.second);
  store_u32(&p[24], f.key);
  if (size == kFileOfferSignalSize) store_u32(&p[28], f.flag);
  return p;
}

// Reads a 2011, 2012 or 2013 by the command in its head.
inline bool read_file_offer_signal(const uint8_t* packet, size_t length, tag_file_offer_signal_fields& out) {
  if (packet == nullptr || length < kPacketHeadSize) return false;
  const uint32_t size = file_offer_signal_size(packet_command(packet));
  if (length < size) return false;
  out.first = load_u32(packet + 16);
  out.second = load_u32(packet + 20);
  out.key = load_u32(packet + 24);
  out.flag = size == kFileOfferSignalSize ? load_u32(packet + 28) : 0;
  return true;
}

// ---- 2014
struct tag_p2p_refusal_fields {
  uint32_t sender = 0;
  uint32_t receiver = 0;
  std::string text;
};

// The text is cut at 65535 bytes.
inline std::vector<uint8_t> write_p2p_refusal(const tag_p2p_refusal_fields& f) {
  const size_t n = std::min<size_t>(f.text.size(), 0xFFFF);
  std::vector<uint8_t> p(kP2pRefusalHeadSize + n, 0);
  write_packet_head(p.data(), kCmdP2pPeer, static_cast<uint32_t>(p.size()));
  store_u32(&p[12], kP2pRefusalHeadSize);
  store_u32(&p[16], f.sender);
  store_u32(&p[20], f.receiver);
  store_u16(&p[24], static_cast<uint16_t>(n));
  if (n != 0) std::memcpy(&p[kP2pRefusalHeadSize], f.text.data(), n);
  return p;
}

// The text is what of its declared length was received.
inline bool read_p2p_refusal(const uint8_t* packet, size_t length, tag_p2p_refusal_fields& out) {
  if (packet == nullptr || length < kP2pRefusalHeadSize) return false;
  out.sender = load_u32(packet + 16);
  out.receiver = load_u32(packet + 20);
  const size_t declared = load_u16(packet + 24);
  const size_t available = length - kP2pRefusalHeadSize;
  out.text.assign(reinterpret_cast<const char*>(packet + kP2pRefusalHeadSize), std::min(declared, available));
  return true;
}

}  // namespace kv
