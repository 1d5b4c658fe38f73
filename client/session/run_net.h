// Trun_net: the client's one connection to the servers. It connects to the login server at the
// configured address and sends the login request; after the login-server phase of the sign-in it
// reconnects to the kernel on the same host at the kernel port of the login reply and attaches
// there (command 13). Every packet the client sends on this connection goes through send(); every
// packet received is handed, on the connection's own thread, to the protocol object's dispatcher
// with the connection's state, which says whose packets it takes (the login server's or the
// kernel's, before or after the attach).
// It is the production form of the windows' one sender (packet_sender.h, whose small requests it
// inherits), builds the web-service addresses, and holds three socket utilities (local IPv4 list,
// first free port, random port).
//
// Connection events and the whole command dispatch run on the connection's thread (the framework
// TCP client's); send() may be called from any thread: sends are serialised (one packet never
// interleaves with another) and a send racing a close either goes out whole or is not sent.
// The connection pointer is guarded by a lock; state and flags are atomics.
//
// Ownership: the main window creates the one instance with its own window handle (g_net) and
// deletes it when it closes. The settings object and the connection settings are the running
// client's globals (g_run_base, g_netsetting) unless others are given (two clients in one test).
// A connection is never deleted on its own thread: a close or reconnect asked from a handler
// retires it, and it is deleted by the next close/connect from another thread or by the destructor.
// Closing from the interface thread never waits on a connection thread that waits on it: a
// handler blocked in a send to one of that thread's windows gives up (TSendBreak) before the join.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/messages.h"
#include "client/session/packet_sender.h"

namespace kv {

class Trun_base;
class Tlgc_netsetting_client;
class Tptl_protocol;
class Ttcp_socket;

// Socket event of a further connection failure, handled like a close by the peer.
inline constexpr uint32_t kTcpFurtherFailure = 7029;

enum : uint32_t {
  kNetIdle = 0,           // no session
  kNetLogin = 1,          // connected to the login server, login sent
  kNetRedirect = 2,       // switch to the kernel requested
  kNetKernel = 3,         // connecting or connected to the kernel (attach sent on connect)
  kNetAttached = 4,       // attached
};

class Trun_net : public Tpacket_sender {
 public:
  explicit Trun_net(HWND owner, Trun_base* base = nullptr, Tlgc_netsetting_client* netsetting = nullptr);
  ~Trun_net() override;
  Trun_net(const Trun_net&) = delete;
  Trun_net& operator=(const Trun_net&) = delete;

  // The protocol object whose dispatcher gets the packets (null: g_protocol at each packet).
  void set_protocol(Tptl_protocol* protocol) { protocol_ = protocol; }
  Tptl_protocol* protocol() const;
  Trun_base* base() const override;
  Tlgc_netsetting_client* netsetting() const;
  HWND owner() const { return owner_; }

  // ---- life cycle ----
  void create_client();
  void delete_client();
  // Sets closing and ends the connection (the object stays until the next connect or close).
  void stop();
  // Sets closing, ends and deletes the connection, state 0.
  void close();
  // host_is_name cleared, state 0, cached address cleared.
  void reset();
  void connect();
  // State 2, then connect (the kernel port of the login reply).
  void set_redirect();
  void set_attached() { state_ = kNetAttached; }
  // The login account as typed (UTF-8), at most 127 bytes kept.
  void set_account(std::string_view account);
  std::string account() const;

  uint32_t get_local_port() const;
  // The server the connection was opened to: its host text into host; returns its port (0 without
  // a connection).
  uint32_t get_server_endpoint(std::string& host) const;

  // The byte count sent, or 0 without sending while closing, in state 0 or without a connection.
  uint32_t send(const void* packet, uint32_t length) override;
  using Tpacket_sender::send;

  // ---- web addresses ----
  // "http://HOST:WEBPORT/SCRIPT" with the cached address (else the configured host).
  std::u16string make_web_url(std::u16string_view script) const;
  // make_web_url("data/fun_data_download.php") + "?userid=UID&userpw=WEBPW&filename=AB".
  std::u16string make_download_url(std::u16string_view first, std::u16string_view second) const;

  // ---- sign-in requests ----
  void send_login();
  void send_attach();

  // ---- events ----
  static void on_client_event(uint32_t event, const void* data, uint32_t length, void* context);
  void on_event(uint32_t event, const void* data, uint32_t length);
  void on_data(const uint8_t* packet, uint32_t length);

  uint32_t state() const { return state_.load(); }
  bool closing() const { return closing_.load(); }
  bool host_is_name() const { return host_is_name_.load(); }
  bool has_connection() const;

  // Kept for the main window: set when it went offline after the connection was lost.
  std::atomic<uint8_t> signed_out{0};

  // Seams (set before connecting): the client's own IPv4 text for the login request (default: the
  // host name's first address) and the own user's first department id for the attach (default:
  // the protocol's user list, 0 when the user is not listed or has no department).
  std::function<std::string()> local_address_text;
  std::function<uint32_t(uint32_t uid)> first_dept_of;

 private:
  std::unique_ptr<Ttcp_socket> take_connection();
  void retire(std::unique_ptr<Ttcp_socket> connection);
  std::string server_host() const;

  HWND owner_;
  Trun_base* base_;
  Tlgc_netsetting_client* netsetting_;
  Tptl_protocol* protocol_ = nullptr;

  std::atomic<uint32_t> state_{kNetIdle};
  std::atomic<bool> closing_{false};
  std::atomic<bool> host_is_name_{false};

  mutable std::mutex lock_;                   // guards connection_, retired_, account_, resolved_
  std::unique_ptr<Ttcp_socket> connection_;
  std::vector<std::unique_ptr<Ttcp_socket>> retired_;
  std::string account_;
  std::string resolved_;                      // the dotted text the host name last resolved to
};

// The running client's session (set and cleared by the main window).
extern Trun_net* g_net;

// ---- socket utilities ----
using ipv4_callback = void (*)(const char* address, void* context);
// Calls back once per local IPv4 address (dotted text); returns how many were reported.
int list_local_ipv4(ipv4_callback callback, void* context);
// The first port at or above start that a TCP (or UDP) socket binds on the local address (any when
// empty); 65535 when none did; the start port unchanged when it is 65535 or more.
uint32_t first_bindable_port(bool udp, uint32_t start, std::string_view local_address);
// (pseudo-random + tick count) modulo (high + 1 - low), plus low; low when high is below low.
uint32_t random_port_in_range(uint32_t low, uint32_t high);

}  // namespace kv
