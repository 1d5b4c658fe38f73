// The kernel the kernel's fuzz targets drive: one running kernel on loopback for the whole run,
// over the private MariaDB of the test environment (KORVU_DB_*; the handlers read and write real
// rows), with two accounts and one session attached from 127.0.0.2 (fresh connections come from
// 127.0.0.1, so that the failed attaches of the inputs slow only that address). Made on first use,
// ended by kv_fuzz_release (see tests/fuzz/fuzz_world.h); one thread.
#pragma once
#include <memory>
#include <string>

#include "framework/session_packets.h"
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
    kv::tag_attach_fields f;
    f.uid = kFuzzUser;
    f.dept = 1;
    f.kind = 1;
    f.client_text = roadtest::digest_of("secret");
    f.client_class = 5;
    f.account = "user101";
    f.initial_state = 0;
    const std::vector<uint8_t> attach = kv::write_attach(f);
    if (!c->write(std::string(attach.begin(), attach.end()))) return nullptr;
    std::vector<uint8_t> r = c->read_packet(13, 10000);
    uint32_t result = 1;
    if (!kv::read_attach_result(r.data(), r.size(), result) || result != 0) {
      std::fprintf(stderr, "fuzz: the attach was refused (%zu bytes, result %u)\n", r.size(), result);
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
