// Fuzz target over the client's packet reader and every reply handler: the input is taken as one
// received packet. It is read field by field with the reader and the cursor, its variable part
// is opened (plain or compressed), it goes through the dispatcher, and every handler of the
// command table is called with it whatever its command. Nothing may read outside the input.
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/foundation/dll_zlib.h"
#include "client/foundation/run_base.h"
#include "client/session/packet_io.h"
#include "client/session/ptl_handlers.h"
#include "client/session/run_net.h"

namespace {

struct FuzzWorld {
  std::string folder;
  std::unique_ptr<kv::Trun_base> base;
  std::unique_ptr<kv::Trun_net> net;
  std::unique_ptr<kv::Tptl_protocol> protocol;
  kv::Tdll_zlib zlib;

  FuzzWorld() {
    char tmpl[] = "/tmp/kvsess-fuzz-XXXXXX";
    char* p = mkdtemp(tmpl);
    folder = p ? p : "/tmp";
    base = std::make_unique<kv::Trun_base>(folder, folder);
    net = std::make_unique<kv::Trun_net>(0, base.get(), nullptr);
    zlib.load(u"");
    protocol = std::make_unique<kv::Tptl_protocol>(0, net.get(), base.get(), &zlib);
    protocol->local_version = "1.0";
    net->set_protocol(protocol.get());
  }
  ~FuzzWorld() {
    net.reset();
    protocol.reset();
    std::string cmd = "rm -rf '" + folder + "'";
    if (folder != "/tmp") (void)std::system(cmd.c_str());
  }
};

FuzzWorld& world() {
  static FuzzWorld w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  // A copy of exactly the input, so that any read past it is caught.
  std::vector<uint8_t> packet(data, data + size);
  const uint8_t* p = packet.empty() ? nullptr : packet.data();
  uint32_t length = static_cast<uint32_t>(packet.size());
  FuzzWorld& w = world();

  kv::Tget_protocol g(p, length);
  for (int i = 0; i < 64 && !g.failed(); ++i) {
    std::string s;
    uint32_t v32;
    uint16_t v16;
    uint64_t v64;
    switch (i % 4) {
      case 0: g.get_string(s); break;
      case 1: g.get_u32(v32); break;
      case 2: g.get_u16(v16); break;
      default: g.get_u64(v64); break;
    }
  }
  std::vector<uint8_t> storage;
  kv::TMemCursor c;
  if (kv::open_variable_part(p, length, &w.zlib, storage, c)) {
    std::string s;
    char small[16];
    while (c.get_string_cut(small, sizeof small) && c.get_string_cut(s, 64)) {
    }
  }

  w.protocol->dispatch_command(p, length);
  for (const kv::tag_ptl_route& r : kv::Tptl_protocol::default_routes()) r.handler(w.protocol.get(), p, length);
  w.protocol->recreate_queue();
  w.protocol->clear_stand_in_calls();
  return 0;
}
