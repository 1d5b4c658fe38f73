// Numbers of the window messages that the client's session, protocol object and sign-in post to
// the main window (the owner handle they were given). Plain constants; any thread.
//
// Nothing here is sent: the connection thread never waits for the main window, which may be
// joining it at sign-out. Payloads are owned by their message (client/platform/messages.h).
#pragma once
#include <cstdint>
#include <string>

#include "client/platform/message_types.h"

namespace kv {

// Sign-in.
// Posted; (own user id, 0).
inline constexpr TMessageOf<2128, uint32_t, TNoArg> KVM_LOGIN_ACCEPTED;
// Posted; (the reason: 10 version mismatch, 5 a list failed; the list kind for 5).
inline constexpr TMessageOf<2132, uint32_t, uint32_t> KVM_LOGIN_REFUSED;
inline constexpr uint32_t KVM_SWITCH_TO_KERNEL = 2133; // posted; the main window answers with Trun_net::set_redirect
inline constexpr uint32_t KVM_ONLINE = 2134;           // posted; the presence list is in, the client is online
struct tag_newer_client;
// Posted; (the server's texts, owned; 0).
inline constexpr TMessageOf<2170, TOwned<tag_newer_client>, TNoArg, TMessageWay::kPostOnly> KVM_NEWER_CLIENT;
// Posted; (the u32 at offset 20 of a relayed 27: the sender's user id, 0).
inline constexpr TMessageOf<2078, uint32_t, TNoArg> KVM_RELAYED_PACKET;
// Posted; (the result of reply 13, 0).
inline constexpr TMessageOf<2254, uint32_t, TNoArg> KVM_ATTACH_REFUSED;

// Session connection (wParam 0, lParam 0).
inline constexpr uint32_t KVM_CONNECT_FAILED = 8049;   // 7025
inline constexpr uint32_t KVM_CONNECTION_CLOSED = 8050;  // 7026
inline constexpr uint32_t KVM_CONNECTION_FAILED = 8053;  // 7029

// The payload of KVM_NEWER_CLIENT: the server's version text and its update text.
struct tag_newer_client {
  std::string server_version;
  std::string update_text;
};

// The version-mismatch reason of KVM_LOGIN_REFUSED.
inline constexpr uint32_t kLoginReasonVersion = 10;
// The reason of KVM_LOGIN_REFUSED when a list the sign-in waits for could not be downloaded
// (lParam: the list kind); the main window shows its failure text for a server data failure.
inline constexpr uint32_t kLoginReasonListFailed = 5;

}  // namespace kv
