// The client side of the sign-in and chat road, as bodies and small readers: the login request
// (12) and the fields of its reply, the session attach (13), one-to-one and club messages (outer
// and inner 1002), the acknowledgement (1003) and the stored-message fetch (25); and what the
// monitor sends when the directory changes: a department (4005), a user added to or removed from
// a department (4006) and a user moved (the reload 4003 of sub-type 16, which the kernel turns
// into 4010 to every online user). Used by the end-to-end tests and the stack load program.
//
// Free functions without state; thread-safe.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "framework/login_packets.h"
#include "framework/message_packets.h"
#include "framework/packet.h"
#include "framework/satellite_packets.h"
#include "platform/md5.h"

namespace kvstack {

using Bytes = std::vector<uint8_t>;

// A whole packet: the 12-byte head, then the body.
inline Bytes packet(uint32_t command, const Bytes& body) {
  Bytes p(12 + body.size());
  kv::write_packet_head(p.data(), command, static_cast<uint32_t>(p.size()));
  if (!body.empty()) std::memcpy(p.data() + 12, body.data(), body.size());
  return p;
}

struct Writer {
  Bytes b;
  Writer& u16(uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
    return *this;
  }
  Writer& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  Writer& str(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return *this;
  }
  Writer& bytes(const Bytes& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
};

// The digest a client sends for a typed password (32 lower-case hex digits).
inline std::string digest_of(const std::string& typed) { return kv::md5_hex(typed); }

// Body of the 344-byte sign-in request.
inline Bytes login_body(const std::string& account, const std::string& digest, const std::string& local_ip,
                        uint32_t local_port) {
  uint8_t packet[kv::kLoginRequestSize];
  kv::write_login_request(packet, account, digest, local_ip, local_port);
  return Bytes(packet + kv::kPacketHeadSize, packet + kv::kLoginRequestSize);
}

// What the test needs of a sign-in reply.
struct LoginResult {
  bool complete = false;  // every field read, nothing left over
  uint32_t result = 1, code = 0, uid = 0;
  uint16_t kernelport = 0;
};

inline LoginResult read_login_reply(const Bytes& p) {
  LoginResult r;
  kv::TMemGet g(p.data(), static_cast<uint32_t>(p.size()), 12);
  uint32_t fixed = 0, u = 0;
  uint16_t s = 0;
  std::string t;
  g.get_u32(fixed);
  g.get_u32(r.result);
  g.get_u32(r.code);
  g.get_u32(r.uid);
  if (r.result != 0) return r;
  for (int i = 0; i < 5; ++i) g.get_string(t);  // name, show, sex, version, update address
  for (int i = 0; i < 4; ++i) g.get_u16(s);     // p2p port, three size limits
  for (int i = 0; i < 4; ++i) g.get_u32(u);     // forced tray, three disk sizes
  for (int i = 0; i < 3; ++i) g.get_string(t);  // permission, company, report
  uint32_t disk_off = 1;
  g.get_u32(disk_off);
  if (disk_off == 0) {
    g.get_u32(u);
    g.get_string(t);
    g.get_u16(s);
  }
  g.get_u32(u);
  g.get_u32(u);
  g.get_u16(s);                                // desktop port
  for (int i = 0; i < 4; ++i) g.get_u32(u);   // three switches, data version
  g.get_u16(r.kernelport);
  g.get_u32(u);
  g.get_string(t);
  g.get_u16(s);
  g.get_u32(u);
  g.get_u32(u);
  g.get_u16(s);  // web port
  r.complete = !g.failed() && g.remaining() == 0;
  return r;
}

// Body of the session attach: uid, version, kind (1 desktop), the password digest, state.
inline Bytes attach_body(uint32_t uid, const std::string& digest, uint16_t kind = 1) {
  return Writer().u32(uid).u32(1).u16(kind).str(digest).u16(5).str("korvu").u16(0).b;
}

// The inner 1002 a client builds: status 0 and id 0 (the kernel fills them), then the text.
inline Bytes inner_message(const std::string& text) {
  return kv::write_inner_message(kv::kMessageStatusLive, 0, reinterpret_cast<const uint8_t*>(text.data()),
                                 static_cast<uint16_t>(text.size()));
}

// The outer 1002 body to users.
inline Bytes to_users(uint32_t sender, const std::vector<uint32_t>& to, const std::string& text) {
  Bytes inner = inner_message(text);
  Writer w;
  w.u16(0).u32(sender).u16(static_cast<uint16_t>(to.size())).u16(0);
  for (uint32_t uid : to) w.u32(uid);
  w.u16(0).u16(static_cast<uint16_t>(inner.size())).bytes(inner);
  return w.b;
}

// The outer 1002 body to a club.
inline Bytes to_club(uint32_t sender, uint32_t cid, const std::string& text) {
  Bytes inner = inner_message(text);
  return Writer().u16(1).u32(sender).u16(1).u16(0).u32(cid).u16(0).u16(static_cast<uint16_t>(inner.size())).bytes(inner).b;
}

// The acknowledgement of a delivered message, and the fetch of the next stored one (which
// acknowledges `previous` when it is not 0).
inline Bytes ack_body(uint32_t id) { return Writer().u32(id).str("").b; }
inline Bytes fetch_body(uint32_t uid, uint32_t previous) { return Writer().u32(uid).u32(previous).u16(0).b; }

// The body of a whole packet (what follows its 12-byte head).
inline Bytes body_of(const uint8_t* packet, size_t size) { return Bytes(packet + kv::kPacketHeadSize, packet + size); }

// 4005: a department added or changed (change 0), removed (1) or renamed (2).
inline Bytes dept_change_body(uint16_t change, uint32_t did, uint32_t parent, uint16_t level, const std::string& name,
                              uint16_t order) {
  uint8_t p[kv::kDeptNoticeSize];
  kv::write_dept_notice(p, {change, did, parent, level, name, order});
  return body_of(p, sizeof p);
}

// 4006: a user joins a department (change 0) or is removed (1).
inline Bytes user_added_body(uint16_t change, uint32_t uid, uint32_t did, const std::string& name,
                             const std::string& account, uint32_t order = 0, uint8_t sex = 1) {
  uint8_t p[kv::kUserNoticeSize];
  kv::write_user_notice(p, {change, uid, did, name, account, "", order, sex});
  return body_of(p, sizeof p);
}

// 4003 of sub-type 16: the user moved from one department to another.
inline Bytes user_moved_body(uint32_t uid, uint32_t from, uint32_t to) {
  uint8_t p[kv::kReloadPacketSize];
  kv::write_reload(p, {16, 0, {uid, from, to}});
  return body_of(p, sizeof p);
}

// Fields of a delivered 1002: status (0 live, 1 stored, 2 end of the stored queue), row id, text.
inline uint16_t delivered_status(const Bytes& p) {
  uint16_t status = 0xFFFF;
  return kv::read_inner_status(p.data(), p.size(), status) ? status : 0xFFFF;
}
inline uint32_t delivered_id(const Bytes& p) {
  kv::tag_inner_message m;
  return kv::read_inner_message(p.data(), p.size(), m) ? m.message_id : 0;
}
inline std::string delivered_text(const Bytes& p) {
  return p.size() > 20 ? std::string(p.begin() + 20, p.end()) : std::string();
}

}  // namespace kvstack
