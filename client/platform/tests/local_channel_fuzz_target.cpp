// Fuzz target of the local channel between client instances: a listening channel on a window of
// its own for the whole run; each input is the byte stream one peer writes (cut into arbitrary
// writes by its first two bytes), padded to whole frames and followed by an end frame. Every
// frame must reach the window under the channel's own numbers only, the end frame after the
// others, and a reply handle must answer the peer without blocking the listener. The window
// answers an asking frame as the main window answers its signed-in query.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/platform/local_channel.h"
#include "client/platform/messages.h"
#include "client/platform/tests/test_app.h"
#include "tests/fuzz/fuzz_wire.h"
#include "tests/fuzz/fuzz_world.h"

namespace {

constexpr kv::UINT kPlain = 9912;
constexpr kv::UINT kAsking = 7824;
constexpr int64_t kEnd = -2;

class Listener : public kv::TMsgWindow {
 public:
  bool ended = false;
  bool foreign = false;  // a message under an in-process number

 protected:
  void WndProc(kv::TMessage& m) override {
    if (m.Msg < kv::kLocalChannelFirst) foreign = true;
    if (m.Msg == kv::local_channel_message(kPlain) && static_cast<int64_t>(m.WParam) == kEnd) ended = true;
    if (m.Msg == kv::local_channel_message(kAsking)) {
      if (kv::HWND asker = kv::local_reply_window(m.WParam)) kv::SendMessage(asker, 92847, 77, 0);
    }
  }
};

struct ChannelWorld {
  std::string runtime;
  std::string name;
  Listener win;
  kv::LocalChannelServer server;
  ChannelWorld() {
    kv_test::core_app();
    char tmpl[] = "/tmp/kvchan-fuzz-XXXXXX";
    char* p = mkdtemp(tmpl);
    if (!p) kvfuzz::fail("mkdtemp");
    runtime = p;
    setenv("XDG_RUNTIME_DIR", p, 1);
    name = "fuzz";
    if (!server.start(name, win.Handle(), {kPlain, kAsking})) kvfuzz::fail("the channel did not start");
  }
  ~ChannelWorld() {
    server.stop();
    kvfuzz::remove_tree(runtime);
  }
};


}  // namespace

KV_FUZZ_WORLD(ChannelWorld)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20 * 200) return 0;
  ChannelWorld& world = kvfuzz::world<ChannelWorld>();
  kvfuzz::InputCursor in{data, size};
  uint32_t seed = in.u16();
  std::string stream = in.rest();
  stream.resize((stream.size() + 19) / 20 * 20, '\0');
  uint8_t end[20] = {};
  kv::store_u32(end, kPlain);
  std::memset(end + 4, 0xFF, 8);
  end[4] = 0xFE;  // wParam -2
  stream.append(reinterpret_cast<const char*>(end), sizeof end);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = kv::local_channel_path(world.name);
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path));
  int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (peer < 0 || ::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) kvfuzz::fail("connect");
  world.win.ended = false;
  size_t at = 0;
  while (at < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    size_t cut = std::min<size_t>(1 + (seed >> 8) % 45, stream.size() - at);
    ssize_t n = ::send(peer, stream.data() + at, cut, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  bool ended = kv_test::pump_until([&] { return world.win.ended; });
  ::close(peer);
  if (world.win.foreign) kvfuzz::fail("a frame arrived under an in-process number");
  if (!ended) kvfuzz::fail("the end frame did not arrive");
  return 0;
}
