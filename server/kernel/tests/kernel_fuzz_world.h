// The kernel the kernel's fuzz targets drive: one running kernel on loopback for the whole run,
// over the private MariaDB of the test environment (KORVU_DB_*; the handlers read and write real
// rows), with two accounts and one session attached from 127.0.0.2 (fresh connections come from
// 127.0.0.1, so that the failed attaches of the inputs slow only that address). Made on first use,
// ended by kv_fuzz_release (see tests/fuzz/fuzz_world.h); one thread.
#pragma once
#include <memory>
#include <string>

#include "road_harness.h"
#include "tests/fuzz/fuzz_wire.h"
#include "tests/fuzz/fuzz_world.h"

namespace kvfuzz {

constexpr uint32_t kFuzzUser = 101;
constexpr uint32_t kFuzzPeerUser = 102;
constexpr const char* kSessionAddress = "127.0.0.2";

struct KernelWorld {
  kvtest::TestDatabase db;
  std::unique_ptr<roadtest::Road> road;
  std::unique_ptr<WireClient> session;  // attached as kFuzzUser, remade when the kernel closed it

  KernelWorld() {
    if (!db.ok()) fail("no test database (KORVU_DB_* not set or the server is not running)");
    road = std::make_unique<roadtest::Road>(db);
    for (int i = 0; i < 1000 && !road->ready(); ++i) ::poll(nullptr, 0, 10);
    if (!road->ready()) fail("the kernel did not start");
    road->add_user(kFuzzUser);
    road->add_user(kFuzzPeerUser);
  }

  // The attached session, attaching again when needed; null when the kernel refused it.
  WireClient* attached() {
    if (session) return session.get();
    auto c = std::make_unique<WireClient>(road->port(), kSessionAddress);
    kvtest::Bytes b;
    b.u32(kFuzzUser).u32(1).u16(1).text(roadtest::digest_of("secret")).u16(5).text("user101").u16(0);
    if (!c->write(make_packet(13, std::string(b.get().begin(), b.get().end())))) return nullptr;
    std::vector<uint8_t> r = c->read_packet(13, 10000);
    if (r.size() < 20 || kv::load_u32(r.data() + 16) != 0) {
      std::fprintf(stderr, "fuzz: the attach was refused (%zu bytes, result %u)\n", r.size(),
                   r.size() >= 20 ? kv::load_u32(r.data() + 16) : 0u);
      return nullptr;
    }
    session = std::move(c);
    return session.get();
  }

  // Sends the packets and then the status request: true when its reply came, false when the
  // kernel closed the connection. A kernel that does neither within the time must still answer on
  // a fresh connection.
  bool send(WireClient& c, const std::vector<std::string>& packets) {
    int r = send_then_status(c, packets, 500);
    if (r < 0) status_or_fail(road->port(), "kernel");
    return r == 1;
  }
};

}  // namespace kvfuzz
