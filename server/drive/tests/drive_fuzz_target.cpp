// Fuzz target of the cloud-disk server's requests: one server on loopback for the whole run over
// the private MariaDB (KORVU_DB_*) with the fixture of the cloud-disk tests (sessions, departments,
// quotas), without its kernel link. Each input is one or more packets (tests/fuzz/fuzz_wire.h) on
// a fresh connection, whose sending side is then closed; the server must close the connection and
// keep answering its status request.
#include <memory>
#include <string>

#include "server/drive/tests/drive_harness.h"
#include "tests/fuzz/fuzz_wire.h"
#include "tests/fuzz/fuzz_world.h"

namespace {

struct DriveWorld {
  kvtest::TestDatabase db;
  drivetest::Drive drive;
  DriveWorld() {
    if (!db.ok() || !drivetest::load_fixture(db)) kvfuzz::fail("no test database with the fixture");
    if (!drive.start(drivetest::settings_for(&db, 1), "[edisk]\ndiskport=" + std::to_string(kvtest::free_base_port()) + "\n")) {
      kvfuzz::fail("the cloud-disk server did not start");
    }
  }
};


}  // namespace

KV_FUZZ_WORLD(DriveWorld)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  DriveWorld& world = kvfuzz::world<DriveWorld>();
  kvfuzz::InputCursor in{data, size};
  uint8_t mode = in.byte();
  std::vector<std::string> packets = kvfuzz::packets_of_input(mode, in);
  kvfuzz::WireClient c(world.drive.port);
  if (!c.connected()) kvfuzz::fail("connect to the cloud-disk server");
  if (!kvfuzz::send_then_close(c, packets, 5000)) kvfuzz::status_or_fail(world.drive.port, "cloud-disk server");
  return 0;
}
