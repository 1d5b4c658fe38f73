// Records of the direct transfer between clients: the offer as the receiving client keeps it (and
// sends back, byte for byte, as its request on the direct connection), the 808-byte record that
// heads every file and folder of a transfer stream, the progress record of message 8027, the
// connection record of the listener and the receiver, and the notice of message 2251.
//
// The wire records are plain structures laid out exactly as they travel (little-endian, natural
// alignment gives the exact offsets, checked below); they are copied to and from the wire whole.
// Plain records; one owner at a time.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire records are copied whole");

class Ttcp_sender;

// The offer of a file or folder, made from a delivered 2002 (928 bytes).
struct tag_file_offer {
  uint32_t sender_uid = 0;       // +0
  uint32_t receiver_uid = 0;     // +4
  uint32_t key = 0;              // +8 the sending node's offer key
  uint32_t folder = 0;           // +12 1 a folder
  char sender_own[128] = {};     // +16 the sender's own address
  uint16_t lane_port = 0;        // +144 the sender's relayed-transfer port
  char sender_seen[128] = {};    // +146 the sender's address as the relay saw it
  uint16_t seen_port = 0;        // +274 its port as the relay saw it
  char receiver_seen[128] = {};  // +276 the receiver's address as the kernel knows it
  char name[516] = {};           // +404 UTF-8
  uint64_t size = 0;             // +920
};
static_assert(sizeof(tag_file_offer) == 928);
static_assert(offsetof(tag_file_offer, lane_port) == 144 && offsetof(tag_file_offer, seen_port) == 274);
static_assert(offsetof(tag_file_offer, name) == 404 && offsetof(tag_file_offer, size) == 920);

inline constexpr uint32_t kOfferRecordSize = sizeof(tag_file_offer);

// The record that heads each file and folder of a transfer stream (808 bytes).
struct tag_tcp_file_node {
  uint8_t marker[4] = {0x1C, 0x1F, 0x1E, 0x1D};  // +0
  uint8_t is_folder = 0;                         // +4
  uint8_t pad1[3] = {};
  uint64_t sequence = 0;          // +8 counted from 1 within a transfer
  uint64_t size = 0;              // +16 0 for a folder
  char name[260] = {};            // +24 relative to the sent root, UTF-8, "\" between levels
  char16_t local_path[260] = {};  // +284 on the sending machine (empty for folders)
  uint8_t flag = 0;               // +804
  uint8_t pad2[3] = {};
};
static_assert(sizeof(tag_tcp_file_node) == 808);
static_assert(offsetof(tag_tcp_file_node, name) == 24 && offsetof(tag_tcp_file_node, local_path) == 284);
static_assert(offsetof(tag_tcp_file_node, flag) == 804);

inline constexpr uint32_t kFileNodeSize = sizeof(tag_tcp_file_node);
// The receiver's acknowledgement of each record: "go" and its terminating zero.
inline constexpr uint8_t kRecordAck[3] = {'g', 'o', 0};

// The progress of a transfer (message 8027 carries a copy as its payload).
struct tag_file_progress {
  uint64_t done = 0;
  uint64_t total = 0;
  uint32_t speed = 0;  // bytes per second, 0 when not measured in this report
  uint8_t flag = 0;    // 1 when the receiving side reports
};

// One connection of the listener (accepted) or of the receiver (outgoing).
struct tagConnectInfo {
  Ttcp_sender* sender = nullptr;  // the listener's sender of this connection (null on the receiving side)
  int socket = -1;                // -1 once closed
  uint32_t peer_address = 0;      // IPv4, network order
  uint32_t peer_port = 0;         // network order in the low 16 bits
  uint32_t read_mode = 0;         // 1: notices of arriving data, 0: of connect and close
  uint32_t connected = 0;
};

// The notice of message 2251: a peer's valid request for one of the own offers. The connection is
// named by its id (the listener's start_send finds it, or finds it gone), never by a pointer.
struct tag_direct_request {
  uint32_t peer_uid = 0;       // request bytes 4-7: the receiving user
  uint32_t key = 0;            // request bytes 8-11: the offer key
  uint32_t connection_id = 0;  // the listener's connection
};

}  // namespace kv
