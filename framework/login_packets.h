// Command 12, the sign-in request a client sends to the login server (fixed layout, 344 bytes):
// the 16-byte fixed head (its size again at 12), the account (128 bytes of UTF-8 text at 16), the
// 32-digit MD5 text of the password (64 bytes at 144), the client's own address (128 bytes of text
// at 208), the local port of its connection (u32 at 336) and the client's protocol version (u32 at
// 340, 101). Texts are cut to their field less one byte and NUL-padded.
//
// Command 12, the sign-in reply the login server sends (a stream body after the 12-byte head):
// u32 540 at 12 (the size its fixed part once had; readers ignore it), u32 at 16 0 signed in or 1
// refused, u32 the reason at 20 (0 when signed in), u32 the uid at 24 (0 in a refusal); then
//   signed in: the texts name, display name, sex, the server's client version and the update
//     address; u16 the peer-to-peer port, u16 the largest file, offline file and club file
//     (three u16), u32 1 when files always go through the server, u32 the personal,
//     department and shared disk sizes (three u32); the texts permission string, company name
//     and report text; u32 1 when no file server runs, and when it does: u32 1 when its address
//     is left out (and the address text when it is 0), u16 the file server's port; two u32 0;
//     u16 the remote-desktop port; u32 1 each for long messages, clubs and emoticons turned off;
//     u32 the directory's data version; u16 the kernel's port; u32 1 when the department advert
//     shows, its address text, u16 its width, u32 its scroll option, u32 its refresh period;
//     u16 the web port.
//   refused: the texts server version and update address, u16 0, u32 0; or nothing at all (28
//     bytes: the deny list's refusal, and the kernel's push-out notice of session_packets.h).
// Texts are NUL-terminated, with no fixed field; a reader cuts each to its own limit.
//
// Command 11, a server's status answer, is written by write_status_reply of packet.h and read by
// read_status_reply of session_packets.h.
//
// Plain functions: any thread.
#pragma once
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/commands.h"
#include "framework/packet.h"

namespace kv {

constexpr uint32_t kLoginRequestSize = 344;
constexpr uint32_t kLoginRequestVersion = 101;
constexpr size_t kLoginAccountField = 128;
constexpr size_t kLoginDigestField = 64;
constexpr size_t kLoginAddressField = 128;

constexpr uint32_t kLoginReplyFixedSize = 540;
constexpr uint32_t kLoginReplyBareSize = 28;  // a refusal with no texts
// Where the sign-in reply's texts start, after the u32 fields of its head.
constexpr uint32_t kLoginReplyTextsAt = 28;
// The reader's cuts of the texts (each keeps at most one byte less).
constexpr size_t kLoginNameCut = 128;
constexpr size_t kLoginShowCut = 1024;
constexpr size_t kLoginSexCut = 16;
constexpr size_t kLoginVersionCut = 64;
constexpr size_t kLoginUpdateCut = 2048;
constexpr size_t kLoginPermissionCut = 128;
constexpr size_t kLoginCompanyCut = 257;
constexpr size_t kLoginReportCut = 64;
constexpr size_t kLoginFileServerCut = 128;
constexpr size_t kLoginAdUrlCut = 1024;

struct tag_login_request_fields {
  std::string account;
  std::string digest;  // the password's digest: a secret, never logged
  std::string address;
  uint32_t port = 0;
  uint32_t version = kLoginRequestVersion;
};

inline void write_login_request(uint8_t out[kLoginRequestSize], std::string_view account, std::string_view digest,
                                std::string_view address, uint32_t port) {
  std::fill(out, out + kLoginRequestSize, uint8_t{0});
  write_fixed_head(out, kCmdLogin, kLoginRequestSize);
  set_fixed_text(out + 16, kLoginAccountField, account);
  set_fixed_text(out + 144, kLoginDigestField, digest);
  set_fixed_text(out + 208, kLoginAddressField, address);
  store_u32(out + 336, port);
  store_u32(out + 340, kLoginRequestVersion);
}

// False when the packet is shorter than the layout.
inline bool read_login_request(const uint8_t* packet, size_t length, tag_login_request_fields& out) {
  if (packet == nullptr || length < kLoginRequestSize) return false;
  out.account = fixed_text(packet + 16, kLoginAccountField);
  out.digest = fixed_text(packet + 144, kLoginDigestField);
  out.address = fixed_text(packet + 208, kLoginAddressField);
  out.port = load_u32(packet + 336);
  out.version = load_u32(packet + 340);
  return true;
}

// ---- 12, the reply

// What a signed-in reply carries after its five texts.
struct tag_login_grant {
  uint16_t p2p_port = 0;
  uint16_t max_size = 0, offline_max_size = 0, group_max_size = 0;
  uint32_t force_server = 0;
  uint32_t disk_sizes[3] = {0, 0, 0};  // personal, department, shared
  std::string permission, company, report;
  uint32_t no_file_server = 0;
  uint32_t clear = 0;       // present only while a file server runs
  std::string file_server;  // present only while a file server runs and clear is 0
  uint16_t file_port = 0;   // present only while a file server runs
  uint32_t unused1 = 0, unused2 = 0;
  uint16_t desk_port = 0;
  uint32_t no_long_message = 0, no_club = 0, no_emoji = 0;
  uint32_t data_version = 0;
  uint16_t kernel_port = 0;
  uint32_t ad_on = 0;
  std::string ad_url;
  uint16_t ad_width = 0;
  uint32_t ad_option = 0, ad_refresh = 0;
  uint16_t web_port = 0;
  bool operator==(const tag_login_grant&) const = default;
};

struct tag_login_reply_fields {
  bool refused = false;
  uint32_t reason = 0;
  uint32_t uid = 0;
  bool bare = false;            // a refusal that ends after the uid
  std::string name, show, sex;  // signed in only
  std::string version, update_url;
  tag_login_grant grant;  // signed in only
  bool operator==(const tag_login_reply_fields&) const = default;
};

namespace login_reply_detail {
inline bool get_text(TMemGet& g, std::string& out, size_t cut) {
  if (!g.get_string(out)) return false;
  if (out.size() > cut - 1) out.resize(cut - 1);
  return true;
}
}  // namespace login_reply_detail

// Appends the body to a builder whose head is written (position 12); false (the builder failed)
// when it does not fit. A refusal writes no grant, a bare one no texts either.
inline bool write_login_reply(TMemPut& out, const tag_login_reply_fields& f) {
  out.put_u32(kLoginReplyFixedSize);
  out.put_u32(f.refused ? 1 : 0);
  out.put_u32(f.reason);
  out.put_u32(f.uid);
  if (f.refused) {
    if (!f.bare) {
      out.put_string(f.version);
      out.put_string(f.update_url);
      out.put_u16(0);
      out.put_u32(0);
    }
    return !out.failed();
  }
  const tag_login_grant& g = f.grant;
  out.put_string(f.name);
  out.put_string(f.show);
  out.put_string(f.sex);
  out.put_string(f.version);
  out.put_string(f.update_url);
  out.put_u16(g.p2p_port);
  out.put_u16(g.max_size);
  out.put_u16(g.offline_max_size);
  out.put_u16(g.group_max_size);
  out.put_u32(g.force_server);
  for (uint32_t size : g.disk_sizes) out.put_u32(size);
  out.put_string(g.permission);
  out.put_string(g.company);
  out.put_string(g.report);
  out.put_u32(g.no_file_server);
  if (g.no_file_server == 0) {
    out.put_u32(g.clear);
    if (g.clear == 0) out.put_string(g.file_server);
    out.put_u16(g.file_port);
  }
  out.put_u32(g.unused1);
  out.put_u32(g.unused2);
  out.put_u16(g.desk_port);
  out.put_u32(g.no_long_message);
  out.put_u32(g.no_club);
  out.put_u32(g.no_emoji);
  out.put_u32(g.data_version);
  out.put_u16(g.kernel_port);
  out.put_u32(g.ad_on);
  out.put_string(g.ad_url);
  out.put_u16(g.ad_width);
  out.put_u32(g.ad_option);
  out.put_u32(g.ad_refresh);
  out.put_u16(g.web_port);
  return !out.failed();
}

// How much of a sign-in reply could be read.
enum class Tlogin_reply_read {
  cut_head,   // shorter than its result and reason: nothing is read
  refused,    // a refusal; its texts are empty where the packet ends before them
  cut_texts,  // signed in, but the packet ends inside the five texts
  cut_grant,  // signed in with its five texts, but the packet ends inside what follows
  signed_in,  // everything is there
};

inline Tlogin_reply_read read_login_reply(const uint8_t* packet, size_t length, tag_login_reply_fields& out) {
  using login_reply_detail::get_text;
  if (packet == nullptr || length < 24) return Tlogin_reply_read::cut_head;
  out.refused = load_u32(packet + 16) != 0;
  out.reason = load_u32(packet + 20);
  out.uid = length >= kLoginReplyTextsAt ? load_u32(packet + 24) : 0;
  const uint32_t n = length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
  TMemGet g(packet, n, kLoginReplyTextsAt);
  if (out.refused) {
    out.bare = length <= kLoginReplyTextsAt;
    if (!out.bare && get_text(g, out.version, kLoginVersionCut)) get_text(g, out.update_url, kLoginUpdateCut);
    return Tlogin_reply_read::refused;
  }
  bool texts = get_text(g, out.name, kLoginNameCut) && get_text(g, out.show, kLoginShowCut) &&
               get_text(g, out.sex, kLoginSexCut) && get_text(g, out.version, kLoginVersionCut) &&
               get_text(g, out.update_url, kLoginUpdateCut);
  if (!texts) return Tlogin_reply_read::cut_texts;
  tag_login_grant& v = out.grant;
  g.get_u16(v.p2p_port);
  g.get_u16(v.max_size);
  g.get_u16(v.offline_max_size);
  g.get_u16(v.group_max_size);
  g.get_u32(v.force_server);
  for (uint32_t& size : v.disk_sizes) g.get_u32(size);
  get_text(g, v.permission, kLoginPermissionCut);
  get_text(g, v.company, kLoginCompanyCut);
  get_text(g, v.report, kLoginReportCut);
  g.get_u32(v.no_file_server);
  if (!g.failed() && v.no_file_server == 0) {
    g.get_u32(v.clear);
    if (!g.failed() && v.clear == 0) get_text(g, v.file_server, kLoginFileServerCut);
    g.get_u16(v.file_port);
  }
  g.get_u32(v.unused1);
  g.get_u32(v.unused2);
  g.get_u16(v.desk_port);
  g.get_u32(v.no_long_message);
  g.get_u32(v.no_club);
  g.get_u32(v.no_emoji);
  g.get_u32(v.data_version);
  g.get_u16(v.kernel_port);
  g.get_u32(v.ad_on);
  get_text(g, v.ad_url, kLoginAdUrlCut);
  g.get_u16(v.ad_width);
  g.get_u32(v.ad_option);
  g.get_u32(v.ad_refresh);
  g.get_u16(v.web_port);
  return g.failed() ? Tlogin_reply_read::cut_grant : Tlogin_reply_read::signed_in;
}

}  // namespace kv
