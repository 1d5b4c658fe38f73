// The two exports of bin/libkvwebsvc.so: kvwebsvcStart builds the web service for the host
// program whose file it is given, kvwebsvcStop takes it down. Called once each, in this order, on
// the host's thread; everything else of the library stays hidden.
#include <cstdint>

#include "server/satellite/satellite.h"
#include "server/websvc/websvc.h"

namespace {
kv::websvc::Tsvr_main* g_main = nullptr;
}

extern "C" __attribute__((visibility("default"))) uint8_t kvwebsvcStart(const char16_t* path) {
  return kv::satellite_start_entry(g_main, path, 4 * 1040);
}

extern "C" __attribute__((visibility("default"))) void kvwebsvcStop() { kv::satellite_stop_entry(g_main); }
