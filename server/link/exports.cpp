// The two exports of bin/libkvlink.so: kvlinkStart builds the SDK server for the host
// program whose file it is given, kvlinkStop takes it down. Called once each, in this order, on
// the host's thread; everything else of the library stays hidden.
#include <cstdint>
#include <string>

#include "framework/utils.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "server/link/link.h"

namespace {
kv::link::Tsvr_main* g_main = nullptr;
}

extern "C" __attribute__((visibility("default"))) uint8_t kvlinkStart(const char16_t* path) {
  std::string module = path ? kv::utf16_to_utf8(std::u16string_view(path)) : std::string();
  if (module.size() > 4 * 1040) module.resize(4 * 1040);
  kv::svr_module().path = module;
  if (g_main) return 1;  // started once per process
  g_main = new kv::link::Tsvr_main();
  if (!g_main->start(kv::program_folder_of(module))) {
    delete g_main;  // no settings: nothing runs; the entry still reports 1
    g_main = nullptr;
  }
  return 1;
}

extern "C" __attribute__((visibility("default"))) void kvlinkStop() {
  if (g_main) {
    delete g_main;
    g_main = nullptr;
  }
  kv::svr_module().path.clear();
}
