// How the road's handlers see the connection that sent a packet and reach other users: the
// attached session of a node (checked under the online-user table's lock, so that a connection
// whose session was pushed out or closed is never taken for its user), and sends to one user.
//
// Free functions over the online-user table; thread-safe as the table is.
#pragma once
#include <cstdint>
#include <functional>

#include "server/kernel/userlist.h"
#include "server/pump/kvpump.h"

namespace kv {

// Runs fn(user, session) under the table's lock when the node is an attached session that its
// user record still holds; false (fn not run) otherwise.
bool with_node_session(Tlst_userlist* list, tag_iocp_node* node,
                       const std::function<void(tag_user_record*, tag_session*)>& fn);
// The user id of the node's attached session; false when the node is not one.
bool node_session_uid(Tlst_userlist* list, tag_iocp_node* node, uint32_t& uid);
// Sends to the user's sessions (state 4 skipped; kind-1 only when asked). False when the user has
// no record in the table (offline, or a uid outside the table).
bool send_to_user(Tlst_userlist* list, uint32_t uid, const void* data, uint32_t length, bool kind1_only = false);

}  // namespace kv
