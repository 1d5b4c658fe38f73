/*
 * Streams one file or folder over an accepted connection on a thread of its own. accept_request
 * notes the connection, start_file or start_folder fills the pool and launches the thread, and the
 * thread repeats send_step until the pool is complete, a step fails or stop_ is set. After each
 * record the step waits for the receiver's acknowledgement before going on.
 */
#include "client/transfer/tcp_sender.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "client/transfer/socket_calls.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace kv {

void post_progress(HWND window, const tag_file_progress& progress, uint32_t elapsed_ms) {
  // 2500 ms gives 3, and the value is never 0.
  const uintptr_t seconds = elapsed_ms / 1000 + 1;
  KVM_FILE_PROGRESS.post(window, std::make_unique<tag_file_progress>(progress), seconds);
}

Ttcp_sender::Ttcp_sender(HWND listener_window, HWND owner_window)
    : listener_window_(listener_window), owner_window_(owner_window) {}

Ttcp_sender::~Ttcp_sender() {
  PostMessage(owner_window_, KVM_DIRECT_SENDER_GONE, 0, 0);
  // Set before the shutdown, so a thread woken by it finds the stop. A thread that has finished is
  // still joinable and must be joined too.
  stop_ = true;
  if (thread_.joinable()) {
    if (socket_ >= 0) socket_calls().shutdown(socket_, SHUT_RDWR);
    thread_.join();
  }
}

void Ttcp_sender::accept_request(tagConnectInfo* connection) {
  connection_ = connection;
  socket_ = connection != nullptr ? connection->socket : -1;
  state_ = kJobRunning;
  start_time_ = last_time_ = get_tick_count();
}

bool Ttcp_sender::start_file(const std::string& path, HWND owner_window) {
  if (!has_job() || started()) return false;
  pool_ = std::make_unique<Tfun_filepool>();
  // A failure here leaves no thread running, so a later start is still accepted and begins with a
  // new pool.
  if (!pool_->add_file(path)) return false;
  return start(owner_window);
}

bool Ttcp_sender::start_folder(const std::string& path, HWND owner_window) {
  if (!has_job() || started()) return false;
  pool_ = std::make_unique<Tfun_filepool>();
  if (!pool_->add_folder(path)) return false;
  return start(owner_window);
}

bool Ttcp_sender::start(HWND owner_window) {
  // The thread owns the socket from here on: the listener no longer watches it, or the peer's
  // acknowledgement would read to it as a request sent out of turn and close the connection.
  if (socket_ >= 0) forget_async_select(socket_);
  owner_window_ = owner_window;
  total_ = pool_->total();
  start_time_ = last_time_ = get_tick_count();
  // Comes last: the pool, window and times are not atomic, and the thread may read them as soon as
  // it exists.
  thread_ = std::thread([this] { send_thread(); });
  return true;
}

void Ttcp_sender::close_socket() {
  stop_ = true;
  if (socket_ >= 0) socket_calls().shutdown(socket_, SHUT_RDWR);
}

void Ttcp_sender::report(bool final_report) {
  const uint32_t now = get_tick_count();
  // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x60 is 112 ms.
  // Once sent reaches total, only the final report goes out.
  if (!final_report && (now - last_time_ < kReportMs || sent_.load() >= total_.load())) return;
  last_time_ = now;
  post_progress(owner_window_, progress_of(sent_.load(), total_.load(), now - start_time_, false), now - start_time_);
}

bool Ttcp_sender::send_step() {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  bool is_record = false;
  if (!pool_->next_chunk(data, length, is_record)) return false;
  if (!send_whole(socket_, data, length, kIdleLimit, &stop_)) return false;
  if (is_record) {
    total_ = pool_->total();  // a file that could not be read at its turn left the total
    uint8_t ack[sizeof kRecordAck];
    if (!recv_whole(socket_, ack, sizeof ack, kIdleLimit, &stop_)) return false;
    if (std::memcmp(ack, kRecordAck, sizeof ack) != 0) {
      log_error("transfer: a wrong acknowledgement from the receiver");
      return false;
    }
  } else {
    // The pool moves on only after the whole piece was sent; records do not update sent_.
    pool_->advance(length);
    sent_ = pool_->sent();
  }
  report(false);
  return true;
}

void Ttcp_sender::send_thread() {
  while (!stop_.load()) {
    // A complete pool that has finished no item does not count as success. The stop is tested
    // first, so a cancel after the last piece still ends as failed.
    if (pool_->complete() && pool_->done_count() > 0) {
      state_ = kJobCompleted;
      break;
    }
    if (!send_step()) break;
  }
  if (state_.load() == kJobCompleted) {
    sent_ = pool_->sent();
    total_ = pool_->total();
    report(true);
    socket_calls().shutdown(socket_, SHUT_WR);  // the receiver sees the end of the stream
  } else {
    state_ = kJobFailed;
  }
  // Posted, not sent: the handler may delete this object, whose destructor joins this thread, and
  // waiting for it here would deadlock.
  PostMessage(listener_window_, KVM_SOCKET_NOTICE, static_cast<WPARAM>(socket_), socket_notice(FD_CLOSE));
}

}  // namespace kv
