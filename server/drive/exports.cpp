// The two exports of bin/libkvdrive.so: kvdriveStart builds the cloud-disk server for the host
// program whose file it is given, kvdriveStop takes it down. Called once each, in this order, on
// the host's thread; everything else of the library stays hidden.
#include <cstdint>

#include "server/satellite/satellite.h"
#include "server/drive/drive.h"

namespace {
kv::drive::Tsvr_main* g_main = nullptr;
}

extern "C" __attribute__((visibility("default"))) uint8_t kvdriveStart(const char16_t* path) {
  return kv::satellite_start_entry(g_main, path, 4 * 1040);
}

extern "C" __attribute__((visibility("default"))) void kvdriveStop() { kv::satellite_stop_entry(g_main); }
