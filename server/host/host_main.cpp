// A host program of one server library. The same source, compiled once, serves five programs
// (korvuhost, kvlinkhost, kvgatehost, kvdrivehost, kvwebsvchost); each program names its library,
// its start and stop entries and its application name in a small source of its own (kv_host_*).
//
// The host runs only when its whole command line is the single word "-kvwarden" (the guard starts
// it so). It binds the crash library first and installs its crash capture, binds its server
// library, calls the start entry with its own file path, waits until it is told to quit (SIGTERM
// or SIGINT: the guard's stop, or a console), calls the stop entry, frees the library and removes
// the crash capture. Before any of it, it raises its descriptor limit to the hard limit (logged).
// A start entry that answers 0 (the server cannot start, as a second kernel on
// one installation) ends the host at once with exit code 1, its reason in the log.
//
// Threads: everything here runs on the main thread. SIGTERM, SIGINT and SIGHUP are blocked before
// any library is loaded, so every thread the server starts inherits the mask and the main thread
// takes them with sigwait.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/binder.h"
#include "platform/codepage.h"
#include "platform/descriptors.h"
#include "platform/log.h"
#include "platform/paths.h"

// The hosted library, its two entries and the application name, defined once per host program
// (a small source that CMake writes for each; see server/host/CMakeLists.txt).
extern "C" const char kv_host_library[];
extern "C" const char kv_host_start[];
extern "C" const char kv_host_stop[];
extern "C" const char kv_host_appname[];

namespace {

// Exports of the crash library (wide texts are UTF-16).
using KvInitCrash = int (*)(const char16_t* run_library, const char16_t* pack_library);
using KvUnintCrash = void (*)();
using KvtrapInitialize = void* (*)(uint8_t flag, const char16_t* folder, const char16_t* app_name);
using KvtrapUninitialize = void* (*)();
using KvtrapRestartInstance = const char16_t* (*)();

// Entries of a server library.
using StartEntry = uint8_t (*)(const char16_t* module_path);
using StopEntry = void (*)();

// The kvtrap binding; its library is freed at process exit when it is still held.
struct TrapBinding {
  kv::Library library;
  KvInitCrash init_crash = nullptr;
  KvUnintCrash unint_crash = nullptr;
  KvtrapInitialize initialize = nullptr;
  KvtrapUninitialize uninitialize = nullptr;
  KvtrapRestartInstance restart_instance = nullptr;
  auto entries() { return std::tie(init_crash, unint_crash, initialize, uninitialize, restart_instance); }
};
TrapBinding g_trap;

struct ComponentBinding {
  kv::Library library;
  StartEntry start = nullptr;
  StopEntry stop = nullptr;
  auto entries() { return std::tie(start, stop); }
};
ComponentBinding g_component;

std::string g_module_path;

void load_kvtrap(const std::string& folder) {
  static const char* const names[] = {"kvInitCrash", "kvUnintCrash", "kvtrapInitialize", "kvtrapUninitialize",
                                      "kvtrapRestartInstance"};
  std::string path = kv::library_path(folder, "kvtrap");
  if (!kv::bind_api(g_trap, path, names)) {
    // The host goes on without crash capture: the server is more use running than not.
    kv::log_error("%s: %s; running without crash capture", path.c_str(), g_trap.library.error().c_str());
    return;
  }

  std::u16string run_path = kv::utf8_to_utf16(kv::library_path(folder, "kvrun"));
  std::u16string pack_path = kv::utf8_to_utf16(kv::library_path(folder, "kvpack"));
  g_trap.init_crash(run_path.c_str(), pack_path.c_str());
  // The crash library writes its dumps into "crash" under this folder (the program folder).
  kv::make_dirs(folder);
  std::u16string crash_folder = kv::utf8_to_utf16(folder + "/");
  std::u16string app_name = kv::utf8_to_utf16(kv_host_appname);
  g_trap.initialize(0, crash_folder.c_str(), app_name.c_str());
}

bool load_component(const std::string& folder) {
  load_kvtrap(folder);
  const char* const names[] = {kv_host_start, kv_host_stop};
  std::string path = kv::library_path(folder, kv_host_library);
  if (!kv::bind_api(g_component, path, names)) {
    kv::log_error("%s: %s", path.c_str(), g_component.library.error().c_str());
    return false;
  }
  std::u16string module = kv::utf8_to_utf16(g_module_path);
  if (g_component.start(module.c_str()) == 0) {
    kv::log_error("%s: %s refused to start; the host ends", path.c_str(), kv_host_start);
    return false;
  }
  return true;
}

void unload_component() {
  if (g_component.library.loaded()) {
    if (g_component.stop) g_component.stop();
    kv::free_api(g_component);
  }
  if (g_trap.unint_crash) g_trap.unint_crash();
  if (g_trap.uninitialize) g_trap.uninitialize();
}

// Waits until the process is told to quit.
void wait_for_quit(const sigset_t& set) {
  for (;;) {
    int sig = 0;
    int rc = sigwait(&set, &sig);
    if (rc != 0) {
      kv::log_syscall_error("sigwait", rc);
      return;
    }
    if (sig == SIGTERM || sig == SIGINT) return;
    // SIGHUP: a console that went away is no reason to stop the server.
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The command line is everything after the program's own name; it must be exactly "-kvwarden".
  if (argc != 2 || std::strcmp(argv[1], "-kvwarden") != 0) return 0;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) {
    kv::log_syscall_error("pthread_sigmask", rc);
    return 1;
  }

  // A server holds a descriptor per connection: it may use all the system lets it have. Its
  // engine sizes what one address may hold from the limit it finds.
  kv::raise_descriptor_limit(kv_host_appname);

  g_module_path = kv::module_path();
  std::string folder = kv::program_folder_of(g_module_path);
  bool loaded = load_component(folder);
  if (!loaded) {
    unload_component();
    return 1;
  }
  wait_for_quit(set);
  unload_component();
  return 0;
}
