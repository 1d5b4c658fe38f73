// What a server serving a kvpump port does first with each received packet, before its own
// handling: the kernel, the login server and the cloud-disk server route alike. Pure functions of
// the node; called on the engine's worker threads, inside the receive procedure.
#pragma once
#include <cstdint>

#include "framework/commands.h"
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

}  // namespace kv
