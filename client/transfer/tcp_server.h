// Ttcp_server: the direct-transfer listener of a signed-in client. A peer that accepted one of the
// own offers connects here and sends the 928-byte offer record as its request; a valid request
// gets a Ttcp_sender, which the sending node then starts (start_send).
//
// - The listener binds once: from the asked port upward, the first port that binds is kept, and
//   port() is the port it got (the one to announce).
// - Notices of the listening socket and the accepted sockets come as message 2249 to the message
//   window (socket_calls.h); the window passes them to on_socket_event.
// - A request is read whole (it may come in pieces, within request_time_limit_ms) and served only
//   when it is exactly 928 bytes, names the own user at +0, the offer's peer at +4 and an offer key
//   at +8 that is listed here and not yet served; a key is served once. Anything else closes the
//   connection at once.
// - A served connection waits for its start; a peer that closes or sends anything before it closes
//   the connection. Every connection's socket is closed once, by the listener, when its record goes
//   (the sending thread only posts FD_CLOSE when it ends).
//
// Ttcp_windows: the message-only window that receives the notices and owns the listener.
//
// Ownership: the main window makes one Ttcp_windows at each sign-in (g_tcp_windows), which owns the
// listener, which owns its connection records and their senders. User interface thread only.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/platform/messages.h"
#include "client/transfer/core/transfer_records.h"
#include "client/transfer/tcp_sender.h"

class QTimer;

namespace kv {

// Where the main window's listener starts looking for a free port.
inline constexpr uint32_t kDirectTransferFirstPort = 3600;

class Ttcp_server {
 public:
  static constexpr int kBacklog = 100;
  static constexpr uint32_t kLastPort = 65534;

  // Opens the listener on `port` or the next free one up (on the bind address, any when empty) and
  // asks for its notices; a listener without a socket serves nobody (see port()).
  Ttcp_server(uint32_t port, HWND message_window, HWND owner_window, const std::string& bind_address = "");
  ~Ttcp_server();
  Ttcp_server(const Ttcp_server&) = delete;
  Ttcp_server& operator=(const Ttcp_server&) = delete;

  // Test seam: while set, every accepted connection is closed at once (a listener no peer can
  // reach). Only the road tests set it, through the program's test control.
  static bool& refuse_connections();

  // The port it listens on; 0 when none could be bound.
  uint16_t port() const { return port_; }
  bool listening() const { return socket_ >= 0; }

  // One notice (message 2249): 0 when it carries an error, else 1.
  int on_socket_event(WPARAM wparam, LPARAM lparam);
  tagConnectInfo* find(int socket) const;
  size_t connection_count() const { return connections_.size(); }

  // The own offers a request may name; a key is served once.
  void add_offer(uint32_t key, uint32_t own_uid, uint32_t peer_uid);
  void remove_offer(uint32_t key);
  // The sending node starts the connection a 2251 named (its window gets the progress); false when
  // the connection is gone or already started.
  bool start_send(uint32_t connection_id, const std::string& path, bool folder, HWND node_window);
  // The sending node cancels that connection's transfer.
  bool cancel_send(uint32_t connection_id);
  Ttcp_sender* sender_of(uint32_t connection_id) const;

  // A request not whole by then closes its connection.
  int request_time_limit_ms = 10000;

 private:
  struct tag_offer {
    uint32_t own_uid = 0;
    uint32_t peer_uid = 0;
    bool served = false;
  };
  struct tag_pending {
    std::vector<uint8_t> bytes;
    uint32_t since = 0;
    uint32_t id = 0;
    bool served = false;
  };

  bool open_listen(uint32_t port, const std::string& bind_address);
  void accept_one();
  void on_read(int socket);
  void on_close(int socket);
  void serve(tagConnectInfo* record, const tag_file_offer& request);
  void remove(tagConnectInfo* record);
  void check_deadlines();

  int socket_ = -1;
  uint16_t port_ = 0;
  HWND message_window_;
  HWND owner_window_;
  std::vector<tagConnectInfo*> connections_;
  std::map<tagConnectInfo*, tag_pending> pending_;
  std::map<uint32_t, tag_offer> offers_;
  uint32_t next_id_ = 0;
  std::unique_ptr<QTimer> deadline_timer_;
};

class Ttcp_windows : public TMsgWindow {
 public:
  explicit Ttcp_windows(HWND owner);
  ~Ttcp_windows() override;

  // The window exists from construction; the class name is kept for what it is worth.
  bool create_window(const char* class_name);
  // Creates the listener on `port` or the next free port up; false when none could be bound.
  bool start_server(uint32_t port, const std::string& bind_address = "");
  void delete_server();
  Ttcp_server* server() const { return server_.get(); }
  // The port the listener got (0 without one).
  uint32_t port() const { return server_ ? server_->port() : 0; }
  HWND window() const { return Handle(); }
  HWND owner() const { return owner_; }

 protected:
  void WndProc(TMessage& msg) override;

 private:
  HWND owner_;
  std::string class_name_;
  std::unique_ptr<Ttcp_server> server_;
};

}  // namespace kv
