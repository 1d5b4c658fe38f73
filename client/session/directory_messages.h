// Numbers of the window messages that the list parsers and the presence, profile, directory, club
// and contact-group handlers post to the main window (the protocol object's owner). Plain
// constants; any thread. Users, departments and clubs are named by id, never by a pointer to a
// list's record (the interface thread may free the record before the message is handled); the
// 12-byte state change record is the message's payload (take_payload, client/platform/messages.h).
#pragma once
#include <cstdint>

namespace kv {

// List parsers.
inline constexpr uint32_t KVM_ORDER_APPLIED = 2136;      // (0, 0)
inline constexpr uint32_t KVM_GROUPS_LOADED = 2144;      // (22, 0)
inline constexpr uint32_t KVM_CLUBS_CHANGED = 2145;      // (0, 0)
inline constexpr uint32_t KVM_CLUB_SEARCH_DONE = 2149;   // (result count, 0)

// Presence, profile and directory changes.
inline constexpr uint32_t KVM_USER_STATE = 1038;         // (tag_state_change* payload, 0)
inline constexpr uint32_t KVM_STATUS_RESULT = 2057;      // (user id, result)
inline constexpr uint32_t KVM_NAME_RESULT = 2058;        // (user id, result)
inline constexpr uint32_t KVM_PASSWORD_RESULT = 2059;
inline constexpr uint32_t KVM_PHOTO_CHECKED = 2129;
inline constexpr uint32_t KVM_OWN_PHOTO_CHECKED = 2131;
inline constexpr uint32_t KVM_USER_RECORD = 2152;        // (user id, 0)
inline constexpr uint32_t KVM_PEER_NOTICE = 2172;
inline constexpr uint32_t KVM_RIGHTS_CHANGED = 2173;
inline constexpr uint32_t KVM_PROFILE = 2176;            // (user id, 0)
inline constexpr uint32_t KVM_PROFILE_RESULT = 2177;
inline constexpr uint32_t KVM_USER_TEXTS = 2178;         // (user id, 0)
inline constexpr uint32_t KVM_OWN_TEXTS = 2180;          // (user id, 0)
inline constexpr uint32_t KVM_DEPT_CHANGED = 2181;       // (department id, 0)
inline constexpr uint32_t KVM_DEPT_REMOVED = 2182;       // (department id, 0)
inline constexpr uint32_t KVM_DEPT_RENAMED = 2183;       // (department id, 0)
inline constexpr uint32_t KVM_USER_JOINED = 2184;        // (user id, 0)
inline constexpr uint32_t KVM_USER_REMOVED = 2185;       // (user id, 0)
inline constexpr uint32_t KVM_USER_LEFT_DEPT = 2187;     // (user id, old department id)
inline constexpr uint32_t KVM_USER_ENTERED_DEPT = 2188;  // (user id, new department id)
inline constexpr uint32_t KVM_OWN_RIGHTS = 2243;         // (0, 0)

// Clubs and contact groups.
inline constexpr uint32_t KVM_CLUB_TEXT = 2146;          // (club id, 0)
inline constexpr uint32_t KVM_CLUB_MEMBERS = 2147;       // (club id, count)
inline constexpr uint32_t KVM_OWN_CLUB_MEMBERS = 2148;   // (club id, 0)
inline constexpr uint32_t KVM_CLUB_JOINED_NEW = 2150;    // (club id, 0)
inline constexpr uint32_t KVM_CLUB_MEMBER_JOINED = 2151; // (club id, user id)
inline constexpr uint32_t KVM_GROUP_CREATED = 2156;      // (ok, group id)
inline constexpr uint32_t KVM_GROUP_RENAMED = 2157;      // (ok, group id)
inline constexpr uint32_t KVM_GROUP_DELETED = 2158;      // (ok, group id)
inline constexpr uint32_t KVM_GROUP_MEMBER_ADDED = 2159; // (ok, 0)
inline constexpr uint32_t KVM_GROUP_MEMBER_REMOVED = 2160;  // (ok, user id)
inline constexpr uint32_t KVM_GROUP_MEMBER_MOVED = 2164; // (ok, 0)
inline constexpr uint32_t KVM_CLUB_CREATED = 2204;       // (club id, 0)
inline constexpr uint32_t KVM_CLUB_CREATE_FAILED = 2205; // (failure value, 0)
inline constexpr uint32_t KVM_CLUB_LEFT = 2207;          // (ok, value)
inline constexpr uint32_t KVM_CLUB_MEMBER_GONE = 2208;   // (club id, user id); to a chat window (user id, value)
inline constexpr uint32_t KVM_CLUB_INFO = 2209;          // (club id, ok)
inline constexpr uint32_t KVM_CLUB_LIST_CHANGED = 2210;  // (0, 0)

// The state change record of KVM_USER_STATE (12 bytes; the message's payload).
struct tag_state_change {
  uint32_t uid = 0;
  uint32_t terminal_kind = 0;
  uint32_t change = 0;  // 1 came online, 0 went offline, 2 other
};
static_assert(sizeof(tag_state_change) == 12);

}  // namespace kv
