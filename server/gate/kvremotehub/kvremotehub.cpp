// bin/libkvremotehub.so: the remote-desktop server of the login server. Remote desktop is not
// available in this system: the server cannot be created, and says so once; the login server then
// reports remote desktop as off (to the kernel, the monitor and the clients).
//
// Entries (C names): CreateKvdeskServer(port) -> null (no server); DeleteKvdeskServer() does
// nothing. Threads: any thread; no state.
#include <atomic>

#include "platform/log.h"

extern "C" {

__attribute__((visibility("default"))) void* CreateKvdeskServer(int port) {
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) {
    kv::log_error("kvremotehub: remote desktop is not available in this installation; port %d stays closed", port);
  }
  return nullptr;
}

__attribute__((visibility("default"))) void DeleteKvdeskServer() {}

}  // extern "C"
