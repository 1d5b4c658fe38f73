// Fuzz target of the kernel's peer-to-peer UDP port: each input is a run of datagrams (each a
// 16-bit length and its bytes) from one of two sources (the mode byte: the address of the attached
// session, so that endpoints can register, or another), handed to a receiver socket of the relay
// as its thread hands them, through the reassembly of split packets to the relay's handlers.
// Afterwards the kernel must still answer on its TCP port.
#include <string>

#include "kernel_fuzz_world.h"
#include "server/kernel/udp_relay.h"

namespace {
std::unique_ptr<kv::Tudp_socket> g_socket;
}

extern "C" void kv_fuzz_release() {
  g_socket.reset();
  kvfuzz::end_world<kvfuzz::KernelWorld>();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  kvfuzz::KernelWorld& w = kvfuzz::world<kvfuzz::KernelWorld>();
  if (!w.attached()) kvfuzz::fail("attach");
  if (!g_socket) {
    g_socket = std::make_unique<kv::Tudp_socket>("127.0.0.1", kv::find_free_port(true, 43000, "127.0.0.1"),
                                                 &kv::Tfun_p2p_relay::udp_recv_proc, w.road->kernel().p2p());
  }
  kvfuzz::InputCursor in{data, size};
  uint8_t mode = in.byte();
  const char* source = (mode & 1) ? kvfuzz::kSessionAddress : "127.0.0.3";
  uint16_t port = static_cast<uint16_t>(4000 + (mode >> 1));
  while (in.n > 0) {
    size_t n = in.u16() % (kv::Tudp_socket::kDatagramSize + 1);
    n = std::min(n, in.n);
    g_socket->on_datagram(source, port, in.p, static_cast<uint32_t>(n));
    in.p += n;
    in.n -= n;
  }
  static int runs = 0;
  if (++runs % 64 == 0) kvfuzz::status_or_fail(w.road->port(), "kernel");
  return 0;
}
