// The two exports of bin/libkvgate.so: kvgateStart builds the login server for the host program
// whose file it is given, kvgateStop takes it down. Called once each, in this order, on the host's
// thread; everything else of the library stays hidden.
#include <cstdint>

#include "server/satellite/satellite.h"
#include "server/gate/gate.h"

namespace {
kv::gate::Tsvr_main* g_main = nullptr;
}

extern "C" __attribute__((visibility("default"))) uint8_t kvgateStart(const char16_t* path) {
  return kv::satellite_start_entry(g_main, path, 4 * 260);
}

extern "C" __attribute__((visibility("default"))) void kvgateStop() { kv::satellite_stop_entry(g_main); }
