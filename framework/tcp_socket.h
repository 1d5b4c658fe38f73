// Tselect_socket / Ttcp_socket: the system's TCP client. One outgoing connection with its own
// thread, a bound local port, a five-second connect, a receive loop, and whole packets handed to
// the owner's event procedure. The satellites' kernel link and the client's sessions, list
// downloads, transfers and probes all use it.
//
// Events (always raised on the socket's own thread):
//   7024 connected; 7025 connect failed or the connection broke (length = the last local port when
//   the network is down, else 0); 7026 the peer closed while the owner had not; 7027 one whole
//   packet (data valid only during the call); 7035 host name not resolved; 7036 host name resolved
//   (data = dotted address text).
//
// Ownership: one owner creates, opens and deletes it; the event procedure must not delete it.
// open(), close(), send_bytes() and destruction may come from any of the owner's threads;
// sends are serialised and complete (one packet never interleaves with another).
// A packet whose length is below 12 or above 16384, or whose marker is wrong, ends the connection
// with 7025.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>

#include "framework/thread.h"

namespace kv {

constexpr uint32_t kTcpConnected = 7024;
constexpr uint32_t kTcpError = 7025;
constexpr uint32_t kTcpClosed = 7026;
constexpr uint32_t kTcpPacket = 7027;
constexpr uint32_t kTcpResolveFailed = 7035;
constexpr uint32_t kTcpResolved = 7036;

constexpr uint32_t kTcpMaxPacket = 16384;
constexpr uint32_t kTcpAssemblySize = 40960;

using tcp_event_proc = void (*)(uint32_t event, const void* data, uint32_t length, void* context);

class Tselect_socket {
 public:
  Tselect_socket();
  virtual ~Tselect_socket();
  Tselect_socket(const Tselect_socket&) = delete;
  Tselect_socket& operator=(const Tselect_socket&) = delete;

  // Closes an open socket, makes a new one bound to the local address (empty = any) and port,
  // with an 8 KB receive buffer, SO_REUSEADDR and keep-alive. false when it cannot.
  bool bind_local(uint32_t port, const std::string& local_address);
  bool set_keep_alive();
  // Connects the bound socket with a 5 s time-out: 0 when connected (7024 raised), the socket
  // error number otherwise, or -1 on time-out.
  int connect_to(const std::string& address, uint32_t port);
  // Sends the whole buffer; the number of bytes sent, 0 when there is no socket, -1 on failure.
  int send_bytes(const void* data, uint32_t length);

  // A null procedure or context keeps the old one.
  void set_event_proc(tcp_event_proc proc, void* context);
  bool connected() const;

 protected:
  struct Fd;
  void raise(uint32_t event, const void* data, uint32_t length);
  // Ends the current socket: shutdown wakes a waiting receive loop; the descriptor is closed when
  // its last user lets go of it.
  void drop_socket(bool by_self);
  void recv_loop();
  bool take_packet();

  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_by_self_{false};
  mutable std::mutex sock_lock_;
  std::shared_ptr<Fd> sock_;
  std::mutex send_lock_;
  sockaddr_in local_{};
  sockaddr_in remote_{};
  tcp_event_proc proc_ = nullptr;
  void* context_ = nullptr;
  std::unique_ptr<uint8_t[]> assembly_;
  uint32_t fill_ = 0;
};

class Ttcp_socket : public Tselect_socket, public Tfun_thread {
 public:
  explicit Ttcp_socket(bool one_shot = false);
  ~Ttcp_socket() override;

  // Binds a local port (random in 1100..65534 when below 1) and signals the thread to connect to
  // host:port. Returns true when the thread was signalled. A connect that finds the bound port in
  // use by an earlier connection to the same peer binds the next free port and tries again.
  bool open(const std::string& local_address, int local_port, const std::string& host, uint32_t port);
  // Ends the connection as the owner: no 7026 follows.
  void close();
  std::string get_host() const;
  // The port of the last open().
  uint32_t get_port() const;
  int last_result() const { return last_result_.load(); }
  uint32_t last_local_port() const { return last_local_port_.load(); }

  void run() override;

  uint32_t port_low = 1100;
  uint32_t port_high = 65534;

 private:
  uint32_t random_port() const;
  // Binds the first free local port from lport on (another address or a random port after a few
  // failures); false when none could be bound.
  bool bind_free_port(uint32_t lport, std::string laddr);

  std::atomic<int> last_result_{-1};
  mutable std::mutex text_lock_;
  std::string host_;
  uint32_t port_ = 0;
  std::string local_address_;
  std::atomic<uint32_t> last_local_port_{0};
};

}  // namespace kv
