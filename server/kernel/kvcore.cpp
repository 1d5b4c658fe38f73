// The two exports of bin/libkvcore.so: kvcoreStart builds the kernel for the host program whose
// file it is given (0 when it cannot start: another kernel runs on the installation), kvcoreStop
// takes it down. Called once each, in this order, on the host's
// thread; everything else of the library stays hidden.
#include <cstdint>
#include <memory>
#include <string>

#include "framework/utils.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "server/kernel/kernel.h"

namespace {
kv::Tsvr_main* g_main = nullptr;
}

extern "C" __attribute__((visibility("default"))) uint8_t kvcoreStart(const char16_t* path) {
  std::string module = path ? kv::utf16_to_utf8(std::u16string_view(path)) : std::string();
  if (module.size() > 4 * 260) module.resize(4 * 260);
  kv::svr_module().path = module;
  if (g_main) return 1;  // started once per process
  g_main = new kv::Tsvr_main();
  if (!g_main->start(kv::program_folder_of(module))) {
    // Another kernel runs on this installation: nothing was started.
    delete g_main;
    g_main = nullptr;
    return 0;
  }
  return 1;
}

extern "C" __attribute__((visibility("default"))) void kvcoreStop() {
  kv::svr_module().path.clear();
  if (!g_main) return;
  g_main->stop();
  delete g_main;
  g_main = nullptr;
}
