// tag_db_message: the client's record of one chat message (8312 bytes, fields back to back). The
// protocol side fills it for incoming messages, the chat window for outgoing ones, and the local
// message table keeps it as one row.
//
// A plain record with no owner of its own: whoever allocates it (zero-filled) frees it, or hands
// it over with a posted window message, after which the receiver frees it. Not thread-safe; one
// thread at a time.
#pragma once
#include <cstdint>

namespace kv {

// Message kinds (tag_db_message::type).
enum : int32_t {
  kMsgPersonal = 0,    // one-to-one; recvid = peer
  kMsgClub = 1,        // sendcid = recvid = club id
  kMsgMultiParty = 2,  // sent to a list of users; a receiver makes it type 0 to itself
  kMsgAutoReply = 3,
  kMsgNotice = 4,  // the payload is a notice, not a text
  kMsgJoinRequest = 5,
  kMsgJoinAccepted = 6,
  kMsgJoinRefused = 7,
};

struct tag_db_message {
  uint32_t id;         // kernel message id on receipt; the local row id once stored
  uint32_t sendcid;    // club id of a club message, else 0
  uint32_t sendid;     // sender user id
  uint32_t recvid;     // receiver user id, or the club id of a club message
  char time[32];       // sender's local time, "%d-%02d-%02d %02d:%02d:%02d"
  int32_t type;        // kind, see above
  int32_t showed;      // 1 once shown in a chat window
  char customobj[64];  // custom-object package name (club data for kinds 5-7)
  char message[8192];  // UTF-8 text, zero-terminated
};
static_assert(sizeof(tag_db_message) == 8312, "the message record keeps its 8312 bytes");

// Stored form of chat texts: ' travels and is stored as 0x16, " as 0x17.
inline constexpr char kStoredApostrophe = 0x16;
inline constexpr char kStoredQuote = 0x17;

}  // namespace kv
