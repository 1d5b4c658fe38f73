// Entry points of the club, contact-group and document handlers that other parts of the kernel
// call: the hooks of the message road (club members, replayed documents), the club delete of the
// reload command and the document store. All run on the engine worker (or timer) thread that calls
// them; each table they touch locks itself.
#pragma once
#include <cstdint>
#include <vector>

struct tag_iocp_node;

namespace kv {

class Tfun_worker;
class Tlst_userlist;
class Tsvr_main;

// The uid of the user of a client session connection whose session its user record still holds;
// 0 for any other connection.
uint32_t club_session_uid(Tlst_userlist* list, const tag_iocp_node* node);

// The owner of a club that is not deleted; 0 when there is none (or the statement failed).
uint32_t club_owner(Tfun_worker& worker, uint32_t cid);

// The reason a member change's added id is counted under when the club is full (an id no user has
// is counted under kDropUnknown); the rest of the change still holds.
inline constexpr const char* kDropClubFull = "past the club's member limit";

// Fills the kernel's hooks that the message road calls: the club members of a club message or
// notice (from the club cache) and the document store of a replayed document file. Called by the
// start once the club cache and the worker exist.
void install_club_hooks(Tsvr_main& main);

// Marks the club deleted. With a connection the requester must own the club and the 28-byte reply
// goes to the connection; without one (the reload command) the club is deleted unconditionally.
// True when the club was marked.
bool club_delete(Tfun_worker& worker, uint32_t cid, uint32_t requester, tag_iocp_node* node);

// The document store (1006) of a packet: stored once, one pending row per recipient, delivered to
// the online recipients. The sender must be the connection's session user; for a document replayed
// from a file (`node` null) it must be `replayer`, the user who asked for the replay. False when
// the packet was refused.
bool document_store(Tfun_worker& worker, const uint8_t* packet, uint32_t length, tag_iocp_node* node,
                    uint32_t replayer = 0);

}  // namespace kv
