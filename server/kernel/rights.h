// Who may act for whom: the checks of the kernel's rules that read more than the connection's role
// (which the dispatch table checks itself, worker.h). Each command's row of the dispatch table names
// its rule (Twho); this file holds the rules that need the packet, the club tables or the user's
// rights, so that every handler that acts for a caller asks here. The caller is the user of the
// client session that sent the packet, or, for a replayed file, the user whose routed notice asked
// for it: both are held to the same rules.
//
// Free functions over the worker; they run on the engine worker of the handler that asks (the
// club cache and the database pool lock themselves). None of them changes anything.
#pragma once
#include <cstdint>
#include <string>

namespace kv {

class Tfun_worker;

// Join types of a club (imclub.jointype).
constexpr uint16_t kJoinOpen = 0;      // anyone may join by himself
constexpr uint16_t kJoinApproval = 1;  // the owner adds whom he accepted
constexpr uint16_t kJoinHidden = 2;    // not joinable on one's own request

// The facts of a live club that the rules read; false when there is no such club (or it is deleted,
// or the statement failed).
struct tag_club_facts {
  uint32_t owner = 0;
  uint16_t jointype = 0;
};
[[nodiscard]] bool read_club_facts(Tfun_worker& w, uint32_t cid, tag_club_facts& out);

// A member of the club (the club cache's set, loaded when the club is not cached yet).
[[nodiscard]] bool club_member(Tfun_worker& w, uint32_t cid, uint32_t uid);
// Posting to a club (a 1002 to the club, a routed notice of route 1): members only.
[[nodiscard]] bool may_post_to_club(Tfun_worker& w, uint32_t cid, uint32_t caller);
// Reading a club's notice or member list (307, 308): its members, and anyone for a live club he
// may join by himself (he would read the same after joining).
[[nodiscard]] bool may_read_club(Tfun_worker& w, uint32_t cid, uint32_t caller);
// Adding `joiner` to a live club (310) he is not a member of yet: the caller himself to an open
// club, or the owner anyone (the owner adds a requester he accepted, or anyone to a club of any join
// type).
[[nodiscard]] bool may_join_club(Tfun_worker& w, uint32_t cid, uint32_t joiner, uint32_t caller);
// Changing, updating or deleting a live club (301, 303, 306): its owner.
[[nodiscard]] bool may_change_club(Tfun_worker& w, uint32_t cid, uint32_t caller);
// Taking a member out of a club (302): the member himself, or the club's owner; nobody takes out
// someone who is not a member.
[[nodiscard]] bool may_leave_club(Tfun_worker& w, uint32_t cid, uint32_t leaving, uint32_t caller);

// The same rules' facts when the database may be away: 1 yes, 0 no, -1 the kernel cannot tell now
// (it has not cached the fact and the database does not answer). A message whose check cannot tell
// is held and checked once the database is back.
// A member of the club (the club cache's set, loaded now when the club is not cached yet).
[[nodiscard]] int club_membership(Tfun_worker& w, uint32_t cid, uint32_t uid);
// The owner of a live club, into `owner`; 0 when there is no such club.
[[nodiscard]] int club_owner_known(Tfun_worker& w, uint32_t cid, uint32_t& owner);
// The user holds the right (a flag of his permission row, or of the default ones).
[[nodiscard]] int user_right(Tfun_worker& w, uint32_t uid, int right);

// A chat record of the club type (payload type 1) is filed by its receivers under the club it
// names, so it travels only to that club: with target kind 1 and the club as the target. A message
// to a club (target kind 1) carries only such a record. True when `target_kind` and `target` of the
// outer message fit the payload's `type` and `club`.
inline constexpr uint32_t kPayloadClub = 1;
[[nodiscard]] bool club_record_fits(uint16_t target_kind, uint32_t target, uint32_t type, uint32_t club);

}  // namespace kv
