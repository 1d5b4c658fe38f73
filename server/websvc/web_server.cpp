// The web service's HTTP server with its head gate (web_server.h).

#include "server/websvc/web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/descriptors.h"
#include "platform/log.h"

namespace kv::websvc {

namespace {

constexpr int kGateTickMs = 100;  // how often the gate looks for heads that are late

std::string peer_address(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr, text, sizeof text);
  else if (a.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr, text, sizeof text);
  return text;
}

void ip_and_port(int fd, bool remote, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ip.clear();
  port = 0;
  int rc = remote ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
  }
  ip = text;
}

void close_socket(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  if (::close(fd) != 0) log_syscall_error("close", errno, "a web connection");
}

// One connection's stream for the library's request processing: reads through a small buffer (the
// library reads a request line a byte at a time), each wait bounded by the server's time-outs.
class Tweb_stream : public httplib::Stream {
 public:
  // `received`: what the gate has read of the connection already (its head, perhaps more), read
  // out first.
  Tweb_stream(int fd, int read_timeout_ms, int write_timeout_ms, std::string received)
      : fd_(fd),
        read_timeout_ms_(read_timeout_ms),
        write_timeout_ms_(write_timeout_ms),
        received_(std::move(received)) {}

  bool is_readable() const override {
    return received_at_ < received_.size() || begin_ < end_ || wait(POLLIN, read_timeout_ms_);
  }
  bool is_writable() const override { return wait(POLLOUT, write_timeout_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (received_at_ < received_.size()) {
      const size_t n = std::min(size, received_.size() - received_at_);
      std::memcpy(ptr, received_.data() + received_at_, n);
      received_at_ += n;
      return static_cast<ssize_t>(n);
    }
    if (begin_ == end_) {
      if (!wait(POLLIN, read_timeout_ms_)) return -1;
      if (size >= sizeof buffer_) return recv_some(ptr, size);
      ssize_t n = recv_some(buffer_, sizeof buffer_);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { ip_and_port(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { ip_and_port(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  bool wait(short events, int timeout_ms) const {
    pollfd p{fd_, events, 0};
    for (;;) {
      int rc = ::poll(&p, 1, timeout_ms);
      if (rc < 0 && errno == EINTR) continue;
      return rc > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
  }
  ssize_t recv_some(char* ptr, size_t size) {
    for (;;) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  int fd_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  std::string received_;
  size_t received_at_ = 0;
  char buffer_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
};

// A TaskQueue that runs each task at once on the caller's thread: the library's listening thread
// hands a connection over and goes back to accepting (process_and_close_socket only files it).
class Tinline_queue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

Ttcp_web_server::Ttcp_web_server(const tag_web_limits& limits) : limits_(limits) {
  per_address_ = std::max<uint32_t>(1, limits_.per_address);
  const uint64_t descriptors = limits_.descriptor_limit != 0 ? limits_.descriptor_limit : descriptor_limits().soft;
  if (descriptors != 0) {
    per_address_ = static_cast<uint32_t>(std::min<uint64_t>(per_address_, std::max<uint64_t>(4, descriptors / 16)));
    // The rest of the descriptors, less a reserve (an eighth, at least 32) for the files served,
    // the database connections and the listening socket: accept always finds a descriptor, and a
    // request taken in can open its file.
    const uint64_t reserve = std::max<uint64_t>(32, descriptors / 8);
    budget_ = descriptors > reserve + 4 ? descriptors - reserve : 4;
  }
  new_task_queue = [] { return new Tinline_queue(); };
  const size_t workers = std::max<size_t>(1, limits_.workers);
  worker_share_ = static_cast<uint32_t>(std::min<size_t>(UINT32_MAX, std::max<size_t>(1, workers / 4)));
  pool_ = std::make_unique<httplib::ThreadPool>(workers);
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) log_syscall_error("epoll_create1", errno, "the web service's head gate");
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) log_syscall_error("eventfd", errno, "the web service's head gate");
  if (epoll_fd_ >= 0 && wake_fd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd_;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) log_syscall_error("epoll_ctl", errno, "add wake-up");
  }
  gate_ = std::thread([this] { gate_loop(); });
}

Ttcp_web_server::~Ttcp_web_server() {
  close();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Ttcp_web_server::widen_backlog() {
  const int fd = svr_sock_.load();
  if (fd >= 0 && ::listen(fd, SOMAXCONN) != 0) log_syscall_error("listen", errno, "the web service's port");
}

void Ttcp_web_server::close() {
  if (closing_.exchange(true)) return;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0) log_syscall_error("write", errno, "eventfd");
  }
  if (gate_.joinable()) gate_.join();
  std::unordered_map<int, tag_waiting> left;
  {
    std::lock_guard<std::mutex> g(lock_);
    left.swap(waiting_);
  }
  for (auto& [fd, w] : left) drop(fd, w.address);
  if (pool_) pool_->shutdown();  // the requests in service end first
  std::vector<std::pair<int, std::string>> queued;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [address, service] : in_service_)
      for (auto& [fd, head] : service.queued) queued.emplace_back(fd, address);
    in_service_.clear();
  }
  for (auto& [fd, address] : queued) drop(fd, address);
}

bool Ttcp_web_server::process_and_close_socket(socket_t sock) {
  const std::string address = peer_address(sock);
  bool over = false, full = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    uint32_t& held = by_address_[address];
    full = open_ >= budget_;
    over = full || held >= per_address_ || closing_.load() || epoll_fd_ < 0;
    if (!over) {
      ++held;
      ++open_;
      waiting_[sock] = {get_tick_count64() + limits_.head_timeout_ms, address};
    } else if (held == 0) {
      by_address_.erase(address);
    }
  }
  if (full) {
    ++budget_refusals_;
    const uint64_t now = get_tick_count64();
    uint64_t last = budget_logged_at_.load();
    if ((last == 0 || now - last >= 1000) && budget_logged_at_.compare_exchange_strong(last, now))
      log_warn("kvwebsvc: %llu open connections fill the descriptor budget; connections refused (%llu so far)",
               static_cast<unsigned long long>(budget_), static_cast<unsigned long long>(budget_refusals_.load()));
    close_socket(sock);
    return false;
  }
  if (over) {
    ++address_refusals_;
    debug_printf("kvwebsvc: %s holds %u connections already; one more refused", address.c_str(), per_address_);
    close_socket(sock);
    return false;
  }
  // Edge-triggered: reported when more of the head arrives (and once at once when some is there).
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.fd = sock;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, sock, &ev) != 0) {
    log_syscall_error("epoll_ctl", errno, "add a web connection");
    std::string taken;
    if (take_waiting(sock, taken)) drop(sock, taken);
    return false;
  }
  return true;
}

int Ttcp_web_server::head_state(int fd) {
  // The bytes are taken out of the socket and kept with the connection, so each is looked at once
  // however thinly the head trickles in (looking again at all of it at each piece would cost the
  // gate the square of the head's length).
  std::lock_guard<std::mutex> g(lock_);
  auto it = waiting_.find(fd);
  if (it == waiting_.end()) return -1;
  std::string& head = it->second.head;
  char piece[4096];
  for (;;) {
    const size_t room = limits_.head_max > head.size() ? limits_.head_max - head.size() : 0;
    if (room == 0) return -1;
    ssize_t n = ::recv(fd, piece, std::min(room, sizeof piece), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    if (n == 0) return -1;  // the peer left before its head was whole
    looked_at_ += static_cast<uint64_t>(n);
    const size_t from = head.size() >= 3 ? head.size() - 3 : 0;
    head.append(piece, static_cast<size_t>(n));
    if (head.find("\r\n\r\n", from) != std::string::npos) return 1;
  }
}

bool Ttcp_web_server::take_waiting(int fd, std::string& address, std::string* head) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = waiting_.find(fd);
  if (it == waiting_.end()) return false;
  address = std::move(it->second.address);
  if (head) *head = std::move(it->second.head);
  waiting_.erase(it);
  return true;
}

void Ttcp_web_server::release(const std::string& address) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return;
  if (open_ > 0) --open_;
  if (--it->second == 0) by_address_.erase(it);
}

void Ttcp_web_server::drop(int fd, const std::string& address) {
  close_socket(fd);
  release(address);
}

void Ttcp_web_server::gate_loop() {
  if (epoll_fd_ < 0) return;
  epoll_event events[64];
  uint64_t last_look = get_tick_count64();
  while (!closing_.load()) {
    int n = ::epoll_wait(epoll_fd_, events, 64, kGateTickMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_syscall_error("epoll_wait", errno, "the web service's head gate");
      break;
    }
    for (int i = 0; i < n && !closing_.load(); ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd_) continue;
      const int state = head_state(fd);
      if (state == 0) continue;
      // Out of the set before it is passed on or closed: the number may be reused at once.
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr) != 0)
        log_syscall_error("epoll_ctl", errno, "remove a web connection");
      std::string address, head;
      if (!take_waiting(fd, address, &head)) continue;
      if (state < 0) {
        ++head_refusals_;
        drop(fd, address);
        continue;
      }
      dispatch(fd, address, std::move(head));
    }
    const uint64_t now = get_tick_count64();
    if (now - last_look < static_cast<uint64_t>(kGateTickMs)) continue;
    last_look = now;
    std::vector<std::pair<int, std::string>> late;
    {
      std::lock_guard<std::mutex> g(lock_);
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->second.deadline_ms <= now) {
          late.emplace_back(it->first, std::move(it->second.address));
          it = waiting_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& [fd, address] : late) {
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr) != 0)
        log_syscall_error("epoll_ctl", errno, "remove a late web connection");
      ++head_refusals_;
      debug_printf("kvwebsvc: no whole request head from %s within %u ms; closing", address.c_str(),
                   limits_.head_timeout_ms);
      drop(fd, address);
    }
  }
}

void Ttcp_web_server::dispatch(int fd, const std::string& address, std::string head) {
  {
    std::lock_guard<std::mutex> g(lock_);
    tag_in_service& service = in_service_[address];
    if (service.serving >= worker_share_) {
      service.queued.emplace_back(fd, std::move(head));
      return;
    }
    ++service.serving;
  }
  enqueue(fd, address, std::move(head));
}

void Ttcp_web_server::enqueue(int fd, const std::string& address, std::string head) {
  auto received = std::make_shared<std::string>(std::move(head));
  pool_->enqueue([this, fd, address, received] { serve(fd, address, std::move(*received)); });
}

void Ttcp_web_server::serve(int fd, const std::string& address, std::string head) {
  const int read_ms = static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000);
  const int write_ms = static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
  Tweb_stream stream(fd, std::max(1, read_ms), std::max(1, write_ms), std::move(head));
  bool connection_closed = false;
  process_request(stream, true, connection_closed, nullptr);
  drop(fd, address);
  // The worker passes to the address's next connection whose head is whole, if it has one. At
  // close the queued connections are closed instead (close() drops them after the workers end).
  int next = -1;
  std::string next_head;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = in_service_.find(address);
    if (it == in_service_.end()) return;
    tag_in_service& service = it->second;
    if (!service.queued.empty() && !closing_.load()) {
      next = service.queued.front().first;
      next_head = std::move(service.queued.front().second);
      service.queued.pop_front();
    } else {
      if (service.serving > 0) --service.serving;
      if (service.serving == 0 && service.queued.empty()) in_service_.erase(it);
    }
  }
  if (next >= 0) enqueue(next, address, std::move(next_head));
}

}  // namespace kv::websvc
