// Ttcp_recver: fetches an accepted offer straight from the sender's transfer listener. It connects
// (on the user interface thread, with socket notices as message 2249 to the receiving node's
// window, which passes them to on_socket_event), and a thread of its own sends the 928-byte offer
// record as its request, then reads the stream of records and file bytes into a
// Tfun_stream_receiver, acknowledging each record with "go".
//
// The connect time-out runs on the client's periodic timer (600 ms): the sixth tick without a
// connection posts 2253 to the node, which then takes the relayed path; nothing has been written by
// then. Progress goes to the node as 8027 with a copy of the record (flag 1), at most every 100 ms
// while bytes arrive, and once with done equal to total when the sender has ended a whole stream
// (so an empty file or a tree of empty folders completes too). A whole stream carries at most the
// offer's total: less when a file the sender could not read at its turn went empty, and the last
// report's total is then what the stream carried.
//
// Ownership: the receiving node owns it; connect, on_socket_event, close_socket and the destructor
// run on the user interface thread, tick() on the timer thread, the stream on the receiving
// thread. The socket's one owner is this object, on the user interface thread: the thread's last
// act is an FD_CLOSE notice of its socket to the node, whose handler (on_socket_event) joins the
// thread and closes the socket; the destructor does the same for a notice never handled. State
// and counters are atomics.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "client/platform/messages.h"
#include "client/skin/gui_timer.h"
#include "client/transfer/core/direct_stream.h"
#include "client/transfer/core/transfer_records.h"

namespace kv {

class Ttcp_recver : public client::Tgui_timer {
 public:
  static constexpr uint32_t kTickMs = 600;
  static constexpr uint32_t kConnectTicks = 5;  // the sixth tick gives up
  static constexpr int kIdleLimit = 120;        // slices of 1 s without data
  static constexpr uint32_t kReadSize = 1048576;
  static constexpr uint32_t kReportMs = 100;

  explicit Ttcp_recver(HWND owner_window);
  ~Ttcp_recver() override;

  // The single file's target path (UTF-8); true.
  bool prepare_file(const std::string& path);
  // The folder the tree lands in; true.
  bool prepare_folder(const std::string& folder);
  // The offer record, sent as the request; its size is the total.
  void set_request(const tag_file_offer& offer);
  // The local address the connection comes from (empty: any).
  void set_bind_address(const std::string& address) { bind_address_ = address; }

  // Starts connecting (see above); false when no socket could be made or the connect failed at once.
  bool connect(const std::string& host, uint16_t port);
  // Message 2249 from the node's window: 0 when it carries an error, else 1.
  int on_socket_event(WPARAM wparam, LPARAM lparam);
  void tick() override;

  // The path the single file landed under (the target chosen until it landed).
  std::string get_local_path() const;
  // Cancel: the socket is shut down; the thread ends at once.
  void close_socket();
  void close_file() {}

  uint32_t state() const { return state_.load(); }
  uint64_t received() const { return received_.load(); }
  uint64_t total() const { return total_; }
  bool connecting() const { return connect_state_.load() == kConnecting; }
  bool timed_out() const { return connect_state_.load() == kTimedOut; }
  const std::string& error() const { return stream_.error(); }
  const Tfun_stream_receiver& stream() const { return stream_; }

 private:
  enum { kIdle, kConnecting, kConnected, kTimedOut };

  void on_connected();
  void close_connection();
  void recv_thread();
  void report(bool final_report);

  HWND owner_window_;
  std::string bind_address_;
  std::string local_path_;
  tag_file_offer request_;
  uint64_t total_ = 0;
  tagConnectInfo connection_;
  std::atomic<int> connect_state_{kIdle};
  std::atomic<uint32_t> connect_ticks_{0};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> state_{0};
  std::atomic<uint64_t> received_{0};
  Tfun_stream_receiver stream_;
  uint32_t start_time_ = 0;
  uint32_t last_time_ = 0;
};

}  // namespace kv
