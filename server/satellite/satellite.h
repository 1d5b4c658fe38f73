// The frame the satellite servers (login, cloud-disk and SDK servers) share around their own
// work: the port they serve through kvpump (bound, started on the first free port from a
// configured base, the port in use written back under a "_run" key, stopped and freed again),
// the link to the kernel over Ttcp_socket (address from the settings, reopened by the owner's
// 3000 ms tick until the kernel answers the registration) and the two exports of their
// libraries (start once per process, stop).
//
// Free functions over state the caller owns: each server main object keeps its kvpump binding,
// engine object and link socket and calls these from its start, stop and tick. Threads: as the
// caller's; the pump helpers on the host's thread, open_core_link under the caller's link lock.
// Nothing here keeps state of its own.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "framework/config.h"
#include "framework/tcp_socket.h"
#include "framework/utils.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "server/pump/kvpump_binder.h"

namespace kv {

// The kernel a satellite links to: [base] kernelport_run of its settings (6866 when missing) and
// the configured address when it is one of this machine's, else loopback.
void satellite_core_address(const std::string& settings_path, const Tsvr_config* config, std::string& address,
                            int& port);

// Creates the link socket on first use (events to proc with context) and opens it towards the
// kernel; a port outside 1..65535 opens nothing. The caller holds its link lock.
void open_core_link(std::unique_ptr<Ttcp_socket>& link, tcp_event_proc proc, void* context,
                    const std::string& settings_path, const Tsvr_config* config);

// The satellites' tick: (re)opens the link when it is not registered, and also when the settings
// now name another kernel than the one the link was opened towards (the kernel started again on
// another port, or wrote its port only after the link had gone to the default one); `registered`
// is cleared then, so that the satellite registers anew. The caller holds its link lock.
void keep_core_link(std::unique_ptr<Ttcp_socket>& link, std::atomic<bool>& registered, tcp_event_proc proc,
                    void* context, const std::string& settings_path, const Tsvr_config* config);

// The satellites' stop: the link is taken out under `lock` and destroyed outside it, because
// destroying it waits for its thread, which may be waiting for `lock` (a registration sent from its
// connect event holds the lock while it reads the link).
void end_core_link(std::unique_ptr<Ttcp_socket>& link, std::mutex& lock);

// The kernel-link events every satellite handles alike: on connect it registers (when not yet
// registered), a broken or closed link forgets the registration, and the kernel's answer to the
// registration command sets it. Returns the packet's command for any other packet (the caller's
// own, such as a reload), 0 otherwise.
uint32_t satellite_core_event(uint32_t event, const void* data, uint32_t length, uint32_t register_command,
                              std::atomic<bool>& registered, const std::function<void()>& send_register);

// Fills the first `size` bytes of p with a registration packet: zeros, the packet head of
// `command`, the size again at 12 and the server kind at 16. The caller sets its flag bytes.
void write_register_packet(uint8_t* p, uint32_t command, uint32_t size, uint32_t kind);

// What a satellite serves on its kvpump port.
struct tag_satellite_port {
  const char* who = "";           // the server's name in log lines ("kvgate")
  const char* what = "the port";  // the port's name in log lines ("the login port")
  std::string ip;                 // configured address; 127.0.0.1 or a foreign one listens on all
  int base = 0;                   // first port tried
  std::string run_ini;            // where the port in use is written back
  const char* run_section = "base";
  const char* run_key = "";
  int packet_mode = 1;
  fun_recv_proc recv = nullptr;
  fun_close_proc close = nullptr;
  void* context = nullptr;
  std::atomic<bool>* serving = nullptr;  // set just before the engine starts, when given
  int per_address = 4096;                // open connections one address may hold ([base] maxperaddress)
};

// Binds <folder>/bin/libkvpump.so, finds the first free port from port_cfg.base, writes it back
// (`port` is set from then on) and starts an engine object on it with the procedures. false when
// the library or the engine object could not be had (logged; engine stays null).
bool start_satellite_pump(tag_kvpump_api& pump, Tinf_kvpump*& engine, const std::string& folder,
                          const tag_satellite_port& port_cfg, int& port);

// Stops and deletes the engine object (when there is one), then frees the library.
void stop_satellite_pump(tag_kvpump_api& pump, Tinf_kvpump*& engine);

// The start export of a satellite library: records the module path (cut to path_limit bytes)
// and builds the one main object of the process; a main object whose start fails (no settings)
// is deleted again. Always 1, as the host expects.
template <class Tmain>
uint8_t satellite_start_entry(Tmain*& main, const char16_t* path, size_t path_limit) {
  std::string module = path ? utf16_to_utf8(std::u16string_view(path)) : std::string();
  if (module.size() > path_limit) module.resize(path_limit);
  svr_module().path = module;
  if (main) return 1;  // started once per process
  main = new Tmain();
  if (!main->start(program_folder_of(module))) {
    delete main;  // no settings: nothing runs; the entry still reports 1
    main = nullptr;
  }
  return 1;
}

// The stop export: stops and deletes the main object and forgets the module path.
template <class Tmain>
void satellite_stop_entry(Tmain*& main) {
  if (main) {
    main->stop();
    delete main;
    main = nullptr;
  }
  svr_module().path.clear();
}

}  // namespace kv
