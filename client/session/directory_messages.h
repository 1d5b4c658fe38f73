// Numbers of the window messages that the list parsers and the presence, profile, directory, club
// and contact-group handlers post to the main window (the protocol object's owner). Plain
// constants; any thread. Users, departments and clubs are named by id, never by a pointer to a
// list's record (the interface thread may free the record before the message is handled); the
// 12-byte state change record is the message's payload (take_payload, client/platform/messages.h).
// A number that carries an id is a typed constant (client/platform/message_types.h): it is posted
// and read through the constant only.
#pragma once
#include <cstdint>

#include "client/platform/message_types.h"

namespace kv {

struct tag_club_refusal_fields;  // framework/club_packets.h

// List parsers.
inline constexpr uint32_t KVM_ORDER_APPLIED = 2136;      // (0, 0)
inline constexpr uint32_t KVM_GROUPS_LOADED = 2144;      // (22, 0)
inline constexpr uint32_t KVM_CLUBS_CHANGED = 2145;      // (0, 0)
// (result count, 0)
inline constexpr TMessageOf<2149, uint32_t, TNoArg> KVM_CLUB_SEARCH_DONE;

// Presence, profile and directory changes.
struct tag_state_change;
// (the state change record, owned; 0).
inline constexpr TMessageOf<1038, TOwned<tag_state_change>, TNoArg, TMessageWay::kPostOnly> KVM_USER_STATE;
// (user id, result)
inline constexpr TMessageOf<2057, uint32_t, uint32_t> KVM_STATUS_RESULT;
// (user id, result)
inline constexpr TMessageOf<2058, uint32_t, uint32_t> KVM_NAME_RESULT;
// (user id, result)
inline constexpr TMessageOf<2059, uint32_t, uint32_t> KVM_PASSWORD_RESULT;
// (user id, photo value)
inline constexpr TMessageOf<2129, uint32_t, uint32_t> KVM_PHOTO_CHECKED;
// (user id, photo value)
inline constexpr TMessageOf<2131, uint32_t, uint32_t> KVM_OWN_PHOTO_CHECKED;
// (user id, 0)
inline constexpr TMessageOf<2152, uint32_t, TNoArg> KVM_USER_RECORD;
// (sender id, target user id)
inline constexpr TMessageOf<2172, uint32_t, uint32_t> KVM_PEER_NOTICE;
inline constexpr uint32_t KVM_RIGHTS_CHANGED = 2173;
// (user id, 0)
inline constexpr TMessageOf<2176, uint32_t, TNoArg> KVM_PROFILE;
// (user id, result)
inline constexpr TMessageOf<2177, uint32_t, uint32_t> KVM_PROFILE_RESULT;
// (user id, 0)
inline constexpr TMessageOf<2178, uint32_t, TNoArg> KVM_USER_TEXTS;
// (user id, 0)
inline constexpr TMessageOf<2180, uint32_t, TNoArg> KVM_OWN_TEXTS;
// (department id, 0)
inline constexpr TMessageOf<2181, uint32_t, TNoArg> KVM_DEPT_CHANGED;
// (department id, 0)
inline constexpr TMessageOf<2182, uint32_t, TNoArg> KVM_DEPT_REMOVED;
// (department id, 0)
inline constexpr TMessageOf<2183, uint32_t, TNoArg> KVM_DEPT_RENAMED;
// (user id, 0)
inline constexpr TMessageOf<2184, uint32_t, TNoArg> KVM_USER_JOINED;
// (user id, 0)
inline constexpr TMessageOf<2185, uint32_t, TNoArg> KVM_USER_REMOVED;
// (user id, old department id)
inline constexpr TMessageOf<2187, uint32_t, uint32_t> KVM_USER_LEFT_DEPT;
// (user id, new department id)
inline constexpr TMessageOf<2188, uint32_t, uint32_t> KVM_USER_ENTERED_DEPT;
inline constexpr uint32_t KVM_OWN_RIGHTS = 2243;         // (0, 0)

// Clubs and contact groups.
// (club id, 0)
inline constexpr TMessageOf<2146, uint32_t, TNoArg> KVM_CLUB_TEXT;
// (club id, count)
inline constexpr TMessageOf<2147, uint32_t, uint32_t> KVM_CLUB_MEMBERS;
// (club id, 0)
inline constexpr TMessageOf<2148, uint32_t, TNoArg> KVM_OWN_CLUB_MEMBERS;
// (club id, 0)
inline constexpr TMessageOf<2150, uint32_t, TNoArg> KVM_CLUB_JOINED_NEW;
// (club id, user id)
inline constexpr TMessageOf<2151, uint32_t, uint32_t> KVM_CLUB_MEMBER_JOINED;
// (ok, group id)
inline constexpr TMessageOf<2156, bool, uint32_t> KVM_GROUP_CREATED;
// (ok, group id)
inline constexpr TMessageOf<2157, bool, uint32_t> KVM_GROUP_RENAMED;
// (ok, group id)
inline constexpr TMessageOf<2158, bool, uint32_t> KVM_GROUP_DELETED;
// (ok, 0)
inline constexpr TMessageOf<2159, bool, TNoArg> KVM_GROUP_MEMBER_ADDED;
// (ok, user id)
inline constexpr TMessageOf<2160, bool, uint32_t> KVM_GROUP_MEMBER_REMOVED;
// (ok, 0)
inline constexpr TMessageOf<2164, bool, TNoArg> KVM_GROUP_MEMBER_MOVED;
// (club id, 0)
inline constexpr TMessageOf<2204, uint32_t, TNoArg> KVM_CLUB_CREATED;
// (failure value, 0)
inline constexpr TMessageOf<2205, uint32_t, TNoArg> KVM_CLUB_CREATE_FAILED;
// (ok, club id)
inline constexpr TMessageOf<2207, bool, uint32_t> KVM_CLUB_LEFT;
// (club id, user id) to the main window; the same number to the club's chat window: (user id, value).
inline constexpr TMessageOf<2208, uint32_t, uint32_t> KVM_CLUB_MEMBER_GONE;
inline constexpr TMessageOf<2208, uint32_t, uint32_t> KVM_CHAT_MEMBER_GONE;
// (club id, ok)
inline constexpr TMessageOf<2209, uint32_t, bool> KVM_CLUB_INFO;
inline constexpr uint32_t KVM_CLUB_LIST_CHANGED = 2210;  // (0, 0)
// (the kernel's 311: the users a 301 or 310 of this client did not let in and why, 0)
inline constexpr TMessageOf<2211, TOwned<tag_club_refusal_fields>, TNoArg, TMessageWay::kPostOnly> KVM_CLUB_REFUSED;

// The state change record of KVM_USER_STATE (12 bytes; the message's payload).
struct tag_state_change {
  uint32_t uid = 0;
  uint32_t terminal_kind = 0;
  uint32_t change = 0;  // 1 came online, 0 went offline, 2 other
};
static_assert(sizeof(tag_state_change) == 12);

}  // namespace kv
