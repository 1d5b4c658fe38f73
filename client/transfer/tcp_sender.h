// Ttcp_sender: serves one connection of the transfer listener. Once the peer's request named one
// of the own offers, the sending node hands it the file or folder (start_file / start_folder) and
// a thread of its own streams the transfer: each 808-byte record, the receiver's acknowledgement,
// then the file's bytes in pieces of at most 128 KiB read from mapped views. Progress goes to the
// owner window as 8027 with a copy of the progress record (at most every 100 ms, and once with
// done equal to total when the stream is complete).
//
// The thread never closes the socket: when the stream is complete it ends the sending direction
// (the receiver sees the end), and on any end it posts FD_CLOSE for its socket to the listener
// window, whose handler deletes the sender and closes the socket - once. Sends and reads are whole
// (a short send goes on, a short read waits for the rest), waiting in slices of 1 s, at most 180
// slices in a row without progress. A cancel (close_socket) shuts the socket down, which ends the
// thread at once.
//
// Ownership: the listener makes and deletes each sender on the user interface thread; the
// destructor stops and joins the thread and posts 2252 to the owner window. Thread-safety: the
// state and the sent counts are atomics read by the user interface thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "client/platform/messages.h"
#include "client/transfer/core/direct_stream.h"
#include "client/transfer/core/file_pool.h"
#include "client/transfer/core/transfer_records.h"

namespace kv {

// States of a transfer job.
enum : uint32_t {
  kJobRunning = 6,
  kJobCompleted = 9,
  kJobFailed = 10,
};

// Posts 8027 with a copy of the record as the message's payload, its address in wParam (the
// handler may take it over; otherwise it goes with the message). lParam = the elapsed whole
// seconds + 1.
void post_progress(HWND window, const tag_file_progress& progress, uint32_t elapsed_ms);

class Ttcp_sender {
 public:
  static constexpr int kIdleLimit = 180;   // slices of 1 s without progress
  static constexpr uint32_t kReportMs = 100;

  Ttcp_sender(HWND listener_window, HWND owner_window);
  ~Ttcp_sender();
  Ttcp_sender(const Ttcp_sender&) = delete;
  Ttcp_sender& operator=(const Ttcp_sender&) = delete;

  // A valid request arrived on the connection: the job is made (state running).
  void accept_request(tagConnectInfo* connection);
  // The node hands the transfer over (its window gets the progress from here on); false when there
  // is no job, the thread already runs, or nothing can be sent.
  bool start_file(const std::string& path, HWND owner_window);
  bool start_folder(const std::string& path, HWND owner_window);
  // Cancel: the socket is shut down and the thread ends at once.
  void close_socket();

  bool has_job() const { return connection_ != nullptr; }
  bool started() const { return thread_.joinable(); }
  uint32_t state() const { return state_.load(); }
  uint64_t sent() const { return sent_.load(); }
  uint64_t total() const { return total_.load(); }
  HWND owner_window() const { return owner_window_; }

 private:
  bool start(HWND owner_window);
  void send_thread();
  bool send_step();
  void report(bool final_report);

  HWND listener_window_;
  HWND owner_window_;
  tagConnectInfo* connection_ = nullptr;
  int socket_ = -1;
  std::unique_ptr<Tfun_filepool> pool_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> state_{0};
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> total_{0};
  uint32_t start_time_ = 0;
  uint32_t last_time_ = 0;
};

}  // namespace kv
