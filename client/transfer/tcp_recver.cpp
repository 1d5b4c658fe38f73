#include "client/transfer/tcp_recver.h"

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "client/transfer/socket_calls.h"
#include "client/transfer/tcp_sender.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace kv {

Ttcp_recver::Ttcp_recver(HWND owner_window) : owner_window_(owner_window) { set_interval(kTickMs); }

Ttcp_recver::~Ttcp_recver() {
  stop();  // the timer: no tick runs once this returns
  stop_ = true;
  if (connection_.socket >= 0) {
    forget_async_select(connection_.socket);
    socket_calls().shutdown(connection_.socket, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
  close_connection();
}

// A transfer that did not complete ends with a reset: a sender blocked on a full window would
// otherwise wait for it until the orphaned connection timed out.
void Ttcp_recver::close_connection() {
  if (connection_.socket < 0) return;
  if (state_.load() == kJobCompleted) socket_calls().close(connection_.socket);
  else close_abortively(connection_.socket);
  connection_.socket = -1;
}

bool Ttcp_recver::prepare_file(const std::string& path) {
  local_path_ = path;
  stream_.set_file(path);
  state_ = kJobRunning;
  start_time_ = last_time_ = get_tick_count();
  return true;
}

bool Ttcp_recver::prepare_folder(const std::string& folder) {
  stream_.set_folder(folder);
  state_ = kJobRunning;
  start_time_ = last_time_ = get_tick_count();
  return true;
}

void Ttcp_recver::set_request(const tag_file_offer& offer) {
  request_ = offer;
  total_ = offer.size;
  stream_.set_total(offer.size);
}

bool Ttcp_recver::connect(const std::string& host, uint16_t port) {
  sockaddr_in to{};
  if (!make_ipv4_address(host, port, to) || host.empty()) {
    log_error("direct transfer: %s is no IPv4 address", host.c_str());
    return false;
  }
  connection_.peer_address = to.sin_addr.s_addr;
  connection_.peer_port = to.sin_port;
  connection_.read_mode = 0;
  const int fd = socket_calls().socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_syscall_error("socket", errno, "direct transfer");
    return false;
  }
  connection_.socket = fd;
  if (socket_calls().set_nonblocking(fd, true) != 0) {
    log_syscall_error("fcntl", errno, "O_NONBLOCK of the direct transfer");
    return false;
  }
  keep_buffer_floor(fd, SO_RCVBUF, kDirectSocketBuffer);
  if (!bind_address_.empty()) {
    sockaddr_in local{};
    if (!make_ipv4_address(bind_address_, 0, local) ||
        socket_calls().bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      log_syscall_error("bind", errno, "direct transfer from " + bind_address_);
      return false;
    }
  }
  if (!async_select(owner_window_, KVM_SOCKET_NOTICE, connection_)) return false;
  const int rc = socket_calls().connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (rc != 0 && errno != EINPROGRESS && errno != EWOULDBLOCK) {
    log_syscall_error("connect", errno, "direct transfer to " + host + ":" + std::to_string(port));
    forget_async_select(fd);
    return false;
  }
  connect_ticks_ = 0;
  connect_state_ = kConnecting;
  start();
  return true;
}

int Ttcp_recver::on_socket_event(WPARAM wparam, LPARAM lparam) {
  if (HIWORD(static_cast<uintptr_t>(lparam)) != 0) return 0;
  if (static_cast<int>(wparam) != connection_.socket || connection_.socket < 0) return 1;
  if (LOWORD(static_cast<uintptr_t>(lparam)) == FD_CLOSE && thread_.joinable()) {
    // The receiving thread ended (its last act is this notice): the socket closes here, so a
    // sender still writing to it learns at once that the transfer is over.
    thread_.join();
    close_connection();
    return 1;
  }
  if (LOWORD(static_cast<uintptr_t>(lparam)) == FD_CONNECT) {
    int expected = kConnecting;
    if (connect_state_.compare_exchange_strong(expected, kConnected)) {
      stop();
      on_connected();
    }
  }
  return 1;
}

void Ttcp_recver::tick() {
  if (connect_state_.load() != kConnecting) return;
  if (++connect_ticks_ <= kConnectTicks) return;
  int expected = kConnecting;
  if (!connect_state_.compare_exchange_strong(expected, kTimedOut)) return;
  stop();
  state_ = kJobFailed;
  PostMessage(owner_window_, KVM_DIRECT_FAILED, 0, 0);
}

void Ttcp_recver::on_connected() {
  cancel_async_select(owner_window_, connection_);
  connection_.connected = 1;
  start_time_ = last_time_ = get_tick_count();
  thread_ = std::thread([this] { recv_thread(); });
}

void Ttcp_recver::report(bool final_report) {
  const uint32_t now = get_tick_count();
  if (!final_report && (now - last_time_ < kReportMs || received_.load() >= total_)) return;
  last_time_ = now;
  // The last report's total is what the whole stream carried, so done equals total there.
  const uint64_t total = final_report ? received_.load() : total_;
  post_progress(owner_window_, progress_of(received_.load(), total, now - start_time_, true), now - start_time_);
}

void Ttcp_recver::recv_thread() {
  const int fd = connection_.socket;
  // Not cleared: only what the reads fill is ever touched.
  const std::unique_ptr<uint8_t[]> buffer(new uint8_t[kReadSize]);
  bool whole = false;
  bool heard = false;  // a byte came from the sender
  if (send_whole(fd, &request_, sizeof request_, kIdleLimit, &stop_)) {
    auto ack = [&] { return send_whole(fd, kRecordAck, sizeof kRecordAck, kIdleLimit, &stop_); };
    int idle = 0;
    while (!stop_.load() && idle < kIdleLimit) {
      // The socket is read first and waited for (in slices of 1 s) only when it has nothing.
      const ssize_t got = socket_calls().recv(fd, buffer.get(), kReadSize, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLIN, 0};
        const int ready = socket_calls().poll(&p, 1, 1000);
        if (ready < 0 && errno != EINTR) {
          log_syscall_error("poll", errno, "direct transfer");
          break;
        }
        if (ready == 0) ++idle;
        continue;
      }
      idle = 0;
      if (got > 0) heard = true;
      if (got == 0) {
        // The sender ended the stream: whole when nothing is half-received. It may carry less than
        // the offer's total (a file the sender could not read at its turn went empty), never more.
        whole = stream_.at_boundary() && stream_.records() > 0 && stream_.received() <= total_;
        break;
      }
      if (got < 0) {
        if (errno != ECONNRESET) log_syscall_error("recv", errno, "direct transfer");
        break;
      }
      if (!stream_.feed(buffer.get(), static_cast<size_t>(got), ack)) break;
      received_ = stream_.received();
      report(false);
    }
  }
  if (whole) {
    received_ = stream_.received();
    report(true);  // posted before the state says so: whoever sees the state finds the report queued
    state_ = kJobCompleted;
  } else {
    state_ = kJobFailed;
    stream_.abandon();
    // The sender's listener took the connection but served nothing (it closed it, or it broke):
    // the direct path failed as if it had not connected, and the node turns to the relay.
    if (!heard && !stop_.load()) PostMessage(owner_window_, KVM_DIRECT_FAILED, 0, 0);
  }
  PostMessage(owner_window_, KVM_SOCKET_NOTICE, static_cast<WPARAM>(fd), socket_notice(FD_CLOSE));
}

std::string Ttcp_recver::get_local_path() const {
  if (state_.load() == kJobCompleted && !stream_.file_path().empty()) return stream_.file_path();
  return local_path_;
}

void Ttcp_recver::close_socket() {
  stop_ = true;
  if (connection_.socket >= 0) socket_calls().shutdown(connection_.socket, SHUT_RDWR);
}

}  // namespace kv
