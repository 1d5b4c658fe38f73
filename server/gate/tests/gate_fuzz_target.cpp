// Fuzz target of the login server's requests: one login server on loopback for the whole run over
// the private MariaDB (KORVU_DB_*) with the fixture directory of the login tests, without its
// kernel link. Each input is one or more packets (tests/fuzz/fuzz_wire.h) on a fresh connection:
// sign-in 12, the transfers 1009-1013 and 1500-1512, anything else; then the sending side is
// closed. The server must close the connection and keep answering its status request.
#include <memory>
#include <string>

#include "gate_harness.h"
#include "platform/profile.h"
#include "server/gate/gate.h"
#include "tests/fuzz/fuzz_wire.h"
#include "tests/fuzz/fuzz_world.h"

namespace {

struct GateWorld {
  kvtest::TestDatabase db;
  gatetest::GateFolder folder;
  std::unique_ptr<kv::gate::Tsvr_main> main;
  int port = 0;
  GateWorld() {
    if (!db.ok() || !gatetest::load_fixture(db)) kvfuzz::fail("no test database with the fixture");
    folder.write("/config/svrconfig.ini", gatetest::gate_settings(db, gatetest::free_base_port(), 6866));
    folder.write("/config/preconfig.ini", "[config]\ncompanyname=Example Co\n");
    main = std::make_unique<kv::gate::Tsvr_main>();
    kv::gate::tag_gate_options o;
    o.connect_core = false;
    if (!main->start(folder.path(), o)) kvfuzz::fail("the login server did not start");
    port = main->login_port();
  }
  ~GateWorld() { main->stop(); }
};


}  // namespace

KV_FUZZ_WORLD(GateWorld)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  GateWorld& world = kvfuzz::world<GateWorld>();
  kvfuzz::InputCursor in{data, size};
  uint8_t mode = in.byte();
  std::vector<std::string> packets = kvfuzz::packets_of_input(mode, in);
  kvfuzz::WireClient c(world.port);
  if (!c.connected()) kvfuzz::fail("connect to the login server");
  if (!kvfuzz::send_then_close(c, packets, 5000)) kvfuzz::status_or_fail(world.port, "login server");
  return 0;
}
