// Fuzz target of the socket engine's packet framing: one engine in packet mode on loopback for the
// whole run; each input opens a connection and writes its bytes cut into arbitrary reads (the
// first two bytes choose the cuts), then closes its sending side. The engine must deliver exactly
// the whole packets a reader of the stream finds before the first bad head (a length below 12 or
// above 8192, or no marker) or the end, each whole, in order, and then close the connection.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "framework/packet.h"
#include "framework/utils.h"
#include "server/pump/engine.h"
#include "server/pump/kvpump.h"
#include "tests/fuzz/fuzz_wire.h"
#include "tests/fuzz/fuzz_world.h"

namespace {

struct Seen {
  std::mutex lock;
  std::string delivered;  // every packet delivered on the current connection, in order
  bool bad = false;       // a delivered node whose length or head did not hold
};

int on_recv(tag_iocp_node* node, int, void* context) {
  auto* s = static_cast<Seen*>(context);
  std::lock_guard<std::mutex> g(s->lock);
  if (node->length < static_cast<int>(kv::kPacketHeadSize) || node->length > kPumpBufferSize ||
      kv::load_u32(node->buffer) != static_cast<uint32_t>(node->length) || !kv::packet_marker_ok(node->buffer)) {
    s->bad = true;
  }
  s->delivered.append(reinterpret_cast<const char*>(node->buffer), static_cast<size_t>(std::max(node->length, 0)));
  return 0;
}

int on_close(tag_iocp_node*, int, void*) { return 0; }

struct Engine {
  Seen seen;
  std::unique_ptr<kvpump::Ttcp_iocp> engine;
  int port = 0;
  Engine() {
    port = kv::find_free_port(false, 41000, "127.0.0.1");
    engine = std::make_unique<kvpump::Ttcp_iocp>();
    if (!engine->start("127.0.0.1", port, 1)) kvfuzz::fail("engine start");
    engine->set_fun_proc(on_recv, on_close, &seen);
  }
  ~Engine() { engine->stop(); }
};

// What a reader of the stream takes as whole packets.
std::string expected_packets(const std::string& s) {
  size_t at = 0;
  while (s.size() - at >= 4) {
    uint32_t length = kv::load_u32(s.data() + at);
    if (length < kv::kPacketHeadSize || length > static_cast<uint32_t>(kPumpBufferSize)) break;
    if (s.size() - at < kv::kPacketHeadSize || !kv::packet_marker_ok(s.data() + at)) break;
    if (s.size() - at < length) break;
    at += length;
  }
  return s.substr(0, at);
}

}  // namespace

KV_FUZZ_WORLD(Engine)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 40000) return 0;
  Engine& world = kvfuzz::world<Engine>();
  kvfuzz::InputCursor in{data, size};
  uint32_t seed = in.u16();
  size_t max_cut = 1 + (seed & 0x7f) * 97;
  std::string stream = in.rest();
  {
    std::lock_guard<std::mutex> g(world.seen.lock);
    world.seen.delivered.clear();
    world.seen.bad = false;
  }
  kvfuzz::WireClient c(world.port);
  if (!c.connected()) kvfuzz::fail("connect");
  c.write_cut(stream, seed, max_cut);
  c.shutdown_write();
  // Whether the engine found a bad head or the end, it closes the connection.
  if (!c.wait_closed(10000)) kvfuzz::fail("the engine kept a finished connection open");
  std::string expected = expected_packets(stream);
  // The close is seen by the peer before the receive procedure has surely returned; the
  // procedure takes the lock for each packet, so the bytes settle once the count stops moving.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard<std::mutex> g(world.seen.lock);
      if (world.seen.delivered.size() >= expected.size()) break;
    }
    ::poll(nullptr, 0, 1);
  }
  std::lock_guard<std::mutex> g(world.seen.lock);
  if (world.seen.bad) kvfuzz::fail("a delivered packet's length or head does not hold");
  if (world.seen.delivered != expected) kvfuzz::fail("the packets delivered are not the whole packets sent");
  return 0;
}
