// The two exports of bin/libkvlink.so: kvlinkStart builds the SDK server for the host
// program whose file it is given, kvlinkStop takes it down. Called once each, in this order, on
// the host's thread; everything else of the library stays hidden.
#include <cstdint>

#include "server/satellite/satellite.h"
#include "server/link/link.h"

namespace {
kv::link::Tsvr_main* g_main = nullptr;
}

extern "C" __attribute__((visibility("default"))) uint8_t kvlinkStart(const char16_t* path) {
  return kv::satellite_start_entry(g_main, path, 4 * 1040);
}

extern "C" __attribute__((visibility("default"))) void kvlinkStop() { kv::satellite_stop_entry(g_main); }
