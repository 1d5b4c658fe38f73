// Records of the direct transfer that the session's handlers and the transfer sockets hand to the
// main window by window message; the receiver owns each (and frees it, or hands it on).
//
// Plain records; one owner at a time.
#pragma once
#include <cstdint>

namespace kv {

// A peer's request for a transfer (command 2002, and the direct-transfer socket's request),
// fields in the order of the command's body.
struct tag_direct_request {
  uint32_t peer_uid = 0;   // packet +16
  uint32_t value1 = 0;     // +20
  uint32_t file_id = 0;    // +24
  uint32_t value3 = 0;     // +28
  char text_a[128] = {};   // +162, when not empty
  uint16_t value_a = 0;    // +290
  char file_name[128] = {};  // +32
  uint16_t value_b = 0;    // +160
  char text_b[128] = {};   // +292, when not empty
  char text_c[516] = {};   // +420
  uint32_t tail[2] = {};   // +936, +940
};

}  // namespace kv
