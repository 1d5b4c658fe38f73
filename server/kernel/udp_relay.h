// The peer-to-peer UDP port of the kernel.
//
// Tudp_socket: one UDP socket with its receiver thread. The thread receives datagrams, joins the
// pieces of packets that arrive split over several datagrams in a 32768-byte buffer, and hands
// each whole packet with its source address to the callback. Owned by Tfun_p2p_relay; the
// callback runs on the receiver thread under the socket's lock; send_to may be called from any
// thread. stop() (also run by the destructor) ends the thread within one poll slice.
//
// Tfun_p2p_relay: the kernel's receiver holder. 2001 is echoed to its source and relayed over TCP
// to the target's sessions as a 944-byte 2002 (or refused with 2014 by the transfer address
// filter); 2004 and 2005 are forwarded to an address written in them. It is no open relay: an
// endpoint (address and port) counts only after a 2001 from it, or a 2004 from it with the user at
// +20, named an attached user whose session connection comes from the same address, and 2004/2005
// travel only from such an endpoint to another one whose user is still attached. Owned by Tsvr_main (made at start after the
// worker, deleted first at stop). Runs on the receiver thread; the counters and the endpoint
// table are thread-safe for readers on other threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "framework/relay_packets.h"
#include "framework/thread.h"

namespace kv {

class Tsvr_main;

// Why the relay refused a datagram, beside the shared reasons of drop_counter.h.
inline constexpr const char* kDropP2pSender = "sender not attached from the datagram's address";
inline constexpr const char* kDropP2pSource = "source is no proven endpoint";
inline constexpr const char* kDropP2pTarget = "target is no proven endpoint";

class Tudp_socket : public Tfun_thread {
 public:
  static constexpr uint32_t kDatagramSize = 8192;
  static constexpr uint32_t kBufferSize = 32768;
  static constexpr int kBindAttempts = 100;
  static constexpr int kPollSliceMs = 100;

  using Tudp_recv_proc = void (*)(const char* source, uint16_t port, const uint8_t* packet, uint32_t length,
                                  void* context);

  // Binds at once (see bind_port); the thread starts with start().
  Tudp_socket(const std::string& address, int port, Tudp_recv_proc proc, void* context);
  ~Tudp_socket() override;

  // A UDP socket bound to the address (every address when empty) and the port, or the next port
  // up when that one is taken (at most kBindAttempts ports); false when none could be bound.
  bool bind_port(const std::string& address, int port);
  int bound_port() const { return port_; }
  bool bound() const { return fd_ >= 0; }

  void run() override { recv_loop(); }
  void recv_loop();
  void stop();

  // One sendto of the whole buffer; the bytes sent, or -1.
  int send_to(const char* address, uint16_t port, const void* data, uint32_t length);

  // One received datagram through the reassembly (the receiver thread's step; tests call it).
  void on_datagram(const char* source, uint16_t port, const uint8_t* data, uint32_t length);

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> quit_{false};
  std::mutex lock_;
  Tudp_recv_proc proc_;
  void* context_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t fill_ = 0;
};

class Tfun_p2p_relay {
 public:
  static constexpr size_t kMaxEndpoints = 65536;

  Tfun_p2p_relay(Tsvr_main& main, const std::string& address, int port);
  ~Tfun_p2p_relay();
  Tfun_p2p_relay(const Tfun_p2p_relay&) = delete;
  Tfun_p2p_relay& operator=(const Tfun_p2p_relay&) = delete;

  // Starts the receiver thread; false when no port could be bound.
  bool start();
  void stop();
  int bound_port() const { return socket_->bound_port(); }

  // The callback of the socket (context = this relay).
  static void udp_recv_proc(const char* source, uint16_t port, const uint8_t* packet, uint32_t length,
                            void* context);
  void on_p2p_datagram(const char* source, uint16_t port, const uint8_t* packet, uint32_t length);
  void relay_p2p_request(const char* source, uint16_t port, const uint8_t* packet, uint32_t length,
                         const tag_p2p_hello_fields& hello);
  bool is_outside_ip_filter(uint32_t uid);

  size_t endpoint_count();
  uint64_t forwarded() const { return forwarded_.load(); }
  // Datagrams refused by the relay's rules; each is also counted by reason in the kernel's drop
  // counts, as are datagrams of a command the relay does not serve (which dropped() leaves out).
  uint64_t dropped() const { return dropped_.load(); }

 private:
  void drop(uint32_t command, const char* reason, const char* source);

  struct tag_endpoint {
    uint32_t uid;
    std::string seen_from;  // the source address that proved the user
  };
  using Tkey = std::pair<uint32_t, uint16_t>;  // IPv4 address (network order), port

  // True when the user has a session whose connection comes from that address.
  bool user_attached_from(uint32_t uid, const std::string& address);
  void register_endpoint(const std::string& address, uint16_t port, uint32_t uid, const std::string& seen_from);
  // True when the endpoint was registered and its user is still attached from the same address.
  bool endpoint_live(const std::string& address, uint16_t port);

  Tsvr_main& main_;
  std::unique_ptr<Tudp_socket> socket_;
  std::mutex endpoints_lock_;
  std::map<Tkey, tag_endpoint> endpoints_;
  std::atomic<uint64_t> forwarded_{0};
  std::atomic<uint64_t> dropped_{0};
};

// The last login address of the user (the latest kvgateinfo row); false when none is recorded.
class Tfun_database;
bool db_last_login_ip(Tfun_database& db, uint32_t uid, std::string& out);

}  // namespace kv
