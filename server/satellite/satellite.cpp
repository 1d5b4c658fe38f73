/*
 * Keeps a satellite server tied to the kernel on one side and serving its own clients on the
 * other. The link part works as a cycle: keep_core_link opens the socket through open_core_link,
 * the socket's events reach satellite_core_event, and the registered flag set there decides what
 * the next keep_core_link does. The pump part is a pair: start_satellite_pump binds the library
 * and then makes the engine, and stop_satellite_pump undoes this in the opposite order.
 */
#include "server/satellite/satellite.h"

#include <cstring>

#include "framework/packet.h"
#include "framework/satellite_packets.h"
#include "platform/log.h"
#include "platform/profile.h"

namespace kv {

void satellite_core_address(const std::string& settings_path, const Tsvr_config* config, std::string& address,
                            int& port) {
  port = profile_get_int(settings_path, "base", "kernelport_run", 6866);
  std::string ip = config ? config->ipaddr : "";
  address = !ip.empty() && is_local_address(ip) ? ip : "127.0.0.1";
}

void open_core_link(std::unique_ptr<Ttcp_socket>& link, tcp_event_proc proc, void* context,
                    const std::string& settings_path, const Tsvr_config* config) {
  // The socket object outlives a lost connection, so the procedure is set once, before the first
  // open, and later calls only open it again.
  if (!link) {
    link = std::make_unique<Ttcp_socket>();
    link->set_event_proc(proc, context);
  }
  std::string address;
  int port = 0;
  satellite_core_address(settings_path, config, address, port);
  // Checked before the cast below, which would turn -1 into 4294967295.
  if (port < 1 || port > 65535) return;
  link->open(address, -1, address, static_cast<uint32_t>(port));
}

void keep_core_link(std::unique_ptr<Ttcp_socket>& link, std::atomic<bool>& registered, tcp_event_proc proc,
                    void* context, const std::string& settings_path, const Tsvr_config* config) {
  if (registered && link) {
    std::string address;
    int port = 0;
    satellite_core_address(settings_path, config, address, port);
    // A link opened to port 6866 while the settings now say 6870 fails this test and is opened
    // anew below.
    if (link->get_port() == static_cast<uint32_t>(port) && link->get_host() == address) return;
    debug_printf("kernel link: the kernel is now at %s:%d; linking anew", address.c_str(), port);
    // Must be cleared before the link opens: satellite_core_event sends a registration on connect
    // only while the flag is false.
    registered = false;
  } else if (registered) {
    return;
  }
  open_core_link(link, proc, context, settings_path, config);
}

void end_core_link(std::unique_ptr<Ttcp_socket>& link, std::mutex& lock) {
  std::unique_ptr<Ttcp_socket> ended;
  {
    std::lock_guard<std::mutex> guard(lock);
    // Leaves link null, so whoever takes the lock next finds no socket.
    ended = std::move(link);
  }
  ended.reset();
}

uint32_t satellite_core_event(uint32_t event, const void* data, uint32_t length, uint32_t register_command,
                              std::atomic<bool>& registered, const std::function<void()>& send_register) {
  switch (event) {
    case kTcpConnected:
      if (!registered) send_register();
      return 0;
    case kTcpError:
    case kTcpClosed:
      registered = false;
      return 0;
    case kTcpPacket: {
      // The length is tested before packet_command reads the head; a short packet yields 0, like
      // an event already dealt with.
      if (!data || length < kPacketHeadSize) return 0;
      uint32_t command = packet_command(data);
      if (command != register_command) return command;
      registered = true;
      return 0;
    }
    default:
      return 0;
  }
}

void write_register_packet(uint8_t* p, uint32_t command, uint32_t size, uint32_t kind) {
  tag_register_fields fields;
  fields.kind = kind;
  write_register(p, command, size, fields);
}

bool start_satellite_pump(tag_kvpump_api& pump, Tinf_kvpump*& engine, const std::string& folder,
                          const tag_satellite_port& port_cfg, int& port) {
  if (!bind_kvpump(pump, folder)) {
    log_error("%s: %s not bound; %s stays closed", port_cfg.who, pump.library.path().c_str(), port_cfg.what);
    return false;
  }
  std::string ip = port_cfg.ip;
  // The same ip goes to the port search and to the engine's start, so the port is looked for on
  // the address it will be served on.
  if (ip == "127.0.0.1" || !is_local_address(ip)) ip.clear();
  port = find_free_port(false, port_cfg.base, ip);
  profile_write_int(port_cfg.run_ini, port_cfg.run_section, port_cfg.run_key, port);
  if (!pump.create_iocp_obj(&engine) || !engine) {
    log_error("%s: create_iocp_obj failed", port_cfg.who);
    // A null engine makes stop_satellite_pump skip the engine and free only the library, which is
    // still bound here.
    engine = nullptr;
    return false;
  }
  if (port_cfg.serving) *port_cfg.serving = true;
  engine->set_address_limit(port_cfg.per_address);
  engine->start(ip.c_str(), port, port_cfg.packet_mode);
  engine->set_fun_proc(port_cfg.recv, port_cfg.close, port_cfg.context);
  return true;
}

void stop_satellite_pump(tag_kvpump_api& pump, Tinf_kvpump*& engine) {
  if (engine) {
    // The engine is deleted through a function of the library, so this has to come before
    // free_kvpump.
    engine->stop();
    if (pump.delete_iocp_obj) pump.delete_iocp_obj(&engine);
    engine = nullptr;
  }
  if (pump.bound()) free_kvpump(pump);
}

}  // namespace kv
