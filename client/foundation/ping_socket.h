// Reachability probe and name look-up.
//
// Tfun_ping_socket opens one TCP connection to port 80 of a host and reports, exactly once per
// start, whether it came up: result 1 on the connected event, 0 on the first failure event (connect
// failure, close by the peer, name not resolved). The report goes to a Tping_notify, which the
// main window turns into its numbered window message (message, result, probe). After a success the
// connection stays open until stop(), a new start or deletion.
//
// Tfun_sock_dns_s resolves a host name to its first IPv4 address and tells a host name from an
// address text.
//
// Ownership: the main window creates one probe per check and deletes it after the answer. ping,
// start_test, stop and deletion run on the owner's thread; the report comes from the socket's own
// thread. The reported flag is atomic, so at most one report leaves per start.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace kv {

class Ttcp_socket;
class Tfun_ping_socket;

// The receiver of a probe's answer (the main window turns it into its numbered message).
class Tping_notify {
 public:
  virtual ~Tping_notify() = default;
  // Called on the probe's socket thread; result 1 = connected, 0 = failed.
  virtual void post_ping_result(uint32_t message, uint32_t result, Tfun_ping_socket* probe) = 0;
};

class Tfun_ping_socket {
 public:
  Tfun_ping_socket(Tping_notify* window, uint32_t message);
  virtual ~Tfun_ping_socket();
  Tfun_ping_socket(const Tfun_ping_socket&) = delete;
  Tfun_ping_socket& operator=(const Tfun_ping_socket&) = delete;

  // Stores the host (cut to 255 bytes) and starts a test.
  void ping(const char* host);
  void start_test();
  void create_socket();
  void release_socket();
  void stop();
  void on_socket_event(uint32_t event, const void* data, uint32_t length);

  const char* host() const { return host_; }
  bool reported() const { return reported_.load() != 0; }
  uint32_t message() const { return message_; }
  // The probed port: 80. Tests point it at a loopback listener.
  void set_port(uint32_t port) { port_ = port; }

 private:
  static void event_proc(uint32_t event, const void* data, uint32_t length, void* context);
  void report(uint32_t result);

  std::unique_ptr<Ttcp_socket> socket_;
  char host_[256] = {};
  Tping_notify* window_;
  uint32_t message_;
  std::atomic<uint32_t> reported_{0};
  uint32_t port_ = 80;
};

class Tfun_sock_dns_s {
 public:
  // The first IPv4 address of the name as dotted text; empty when the look-up failed.
  const char* resolve(const char* host);
  // True when the text holds at least one of the letters a-z (length is not used).
  static bool is_host_name(const char* text, int length = 0);

 private:
  char result_[34] = {};
};

}  // namespace kv
