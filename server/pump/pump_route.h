// What a server serving a kvpump port does first with each received packet, before its own
// handling, and how it answers and closes: the kernel, the login server, the cloud-disk server and
// the SDK server route, send and close alike. pump_route is a pure function of the node; the
// others call the engine object, whose sends and closes are thread-safe. Called on the engine's
// worker threads (inside the receive procedure) or any thread of the server's own.
#pragma once
#include <cstdint>
#include <cstdlib>

#include "framework/commands.h"
#include "framework/drop_counter.h"
#include "framework/packet.h"
#include "server/pump/kvpump.h"

namespace kv {

enum class PumpRoute {
  kClose,     // a length outside the head and the receive buffer, or a command above the largest
  kTransfer,  // a chunked transfer command (kCmdTransferFirst..kCmdTransferLast)
  kStatus,    // the status request: the server answers write_status_reply
  kOwn,       // any other command: the server's own dispatch
};

inline PumpRoute pump_route(const tag_iocp_node& node, uint32_t largest_command) {
  if (node.length < static_cast<int32_t>(kPacketHeadSize) || node.length > kPumpBufferSize) return PumpRoute::kClose;
  const uint32_t command = packet_command(node.buffer);
  if (command >= kCmdTransferFirst && command <= kCmdTransferLast) return PumpRoute::kTransfer;
  if (command > largest_command) return PumpRoute::kClose;
  if (command == kCmdStatus) return PumpRoute::kStatus;
  return PumpRoute::kOwn;
}

// Sends `length` bytes to the node's connection: 0 without an engine, a node, data or bytes; else
// what the engine's send returns. With a generation, only while the node still serves the
// connection of that generation.
inline int pump_send(Tinf_kvpump* engine, tag_iocp_node* node, const void* data, uint32_t length) {
  if (!engine || !node || !data || length == 0) return 0;
  return engine->send_message(node, data, static_cast<int>(length));
}
inline int pump_send(Tinf_kvpump* engine, tag_iocp_node* node, uint32_t generation, const void* data, uint32_t length) {
  if (!engine || !node || !data || length == 0) return 0;
  return engine->send_message_gen(node, generation, data, static_cast<int>(length));
}

// Closes the node's connection (the engine then calls the close procedure); with a generation,
// only while the node still serves the connection of that generation.
inline void pump_close(Tinf_kvpump* engine, tag_iocp_node* node) {
  if (engine && node) engine->close_node(node);
}
inline void pump_close(Tinf_kvpump* engine, tag_iocp_node* node, uint32_t generation) {
  if (engine && node) engine->close_node_gen(node, generation);
}

// The engine's idle time (KORVU_PUMP_IDLE_MS when set, as the engine reads it; 180 s otherwise):
// the owners close the connections they keep for a transfer after the same quiet time.
inline uint32_t pump_idle_ms() {
  const char* v = std::getenv("KORVU_PUMP_IDLE_MS");
  const long ms = v ? std::strtol(v, nullptr, 10) : 0;
  return ms > 0 ? static_cast<uint32_t>(ms) : 180000u;
}

// Counts in `drops` the connections the engine refused for their address since the last call
// (`seen` is the caller's running total, kept for the next call); the engine logs them itself.
inline void count_address_refusals(Tinf_kvpump* engine, Tdrop_counter& drops, uint64_t& seen) {
  if (!engine) return;
  const uint64_t refused = engine->address_refusals();
  if (refused > seen) drops.drop_many(0, kDropAddressLimit, refused - seen);
  seen = refused;
}

// Sets the node's owner words and state while it serves the connection of `generation` (the
// engine's set_owner_gen); false without an engine or a node, or when the engine refuses.
inline bool pump_set_owner(Tinf_kvpump* engine, tag_iocp_node* node, uint32_t generation, uintptr_t owner,
                           uintptr_t owner2, int32_t state) {
  return engine && node && engine->set_owner_gen(node, generation, owner, owner2, state) == 1;
}

// The receive procedure's routing: a packet out of bounds closes its connection, a transfer
// command goes to on_transfer(), the status request is answered (alive() says whether the
// server's database answers, charset_code is the server's code page) and any other command goes to
// on_own(command).
template <class Transfer, class Alive, class Own>
void route_pump_packet(Tinf_kvpump* engine, tag_iocp_node* node, uint32_t largest_command, uint32_t charset_code,
                       Transfer&& on_transfer, Alive&& alive, Own&& on_own) {
  switch (pump_route(*node, largest_command)) {
    case PumpRoute::kClose:
      pump_close(engine, node);
      break;
    case PumpRoute::kTransfer:
      on_transfer();
      break;
    case PumpRoute::kStatus: {
      uint8_t reply[kStatusReplySize];
      write_status_reply(reply, alive(), charset_code);
      pump_send(engine, node, reply, sizeof reply);
      break;
    }
    case PumpRoute::kOwn:
      on_own(packet_command(node->buffer));
      break;
  }
}

}  // namespace kv
