// Fuzz target of the kernel's packet dispatch: each input is one packet (its command from the
// input's first word after the mode byte, a well-formed head, the rest as its body), sent on a
// fresh connection, whose sending side is then closed, or on the attached session (the mode byte's
// low bit), followed by a status request. The kernel must close the fresh connection, answer the
// status request or close the session, and keep answering.
// Several packets in one input (mode bit 1): the body is cut at each 0xFE 0xFE pair, each piece its
// own packet of the next command word.
#include <string>
#include <vector>

#include "kernel_fuzz_world.h"

KV_FUZZ_WORLD(kvfuzz::KernelWorld)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  kvfuzz::KernelWorld& w = kvfuzz::world<kvfuzz::KernelWorld>();
  kvfuzz::InputCursor in{data, size};
  uint8_t mode = in.byte();
  std::vector<std::string> packets = kvfuzz::packets_of_input(mode, in);
  if (mode & 1) {
    kvfuzz::WireClient* s = w.attached();
    if (!s) {
      kvfuzz::status_or_fail(w.road->port(), "kernel");
      return 0;
    }
    if (!w.send(*s, packets)) w.session.reset();
  } else {
    // Attaches on fresh connections name the other account: the session's own account must not
    // be slowed by their failures, or every attach again of the session would wait.
    for (std::string& p : packets) {
      auto* b = reinterpret_cast<uint8_t*>(p.data());
      uint32_t uid = 0;
      if (kv::read_attach_uid(b, p.size(), uid) && kv::packet_command(b) == kv::kCmdAttach && uid == kvfuzz::kFuzzUser)
        kv::write_attach_uid(b, kvfuzz::kFuzzPeerUser);
    }
    kvfuzz::WireClient c(w.road->port());
    if (!c.connected()) kvfuzz::fail("connect to the kernel");
    if (!kvfuzz::send_then_close(c, packets, 5000)) kvfuzz::status_or_fail(w.road->port(), "kernel");
  }
  return 0;
}
