// The engine's accept side: the accept thread's loop, the workers' start and end, the listening
// socket, taking connections in and the idle sweep.

#include "server/pump/engine_record.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/clock.h"
#include "platform/log.h"

namespace kvpump {

namespace {

// Connections waiting to be accepted. The accept thread takes them one at a time, so the listen
// queue is the only buffer for a burst of connects: a short queue makes the kernel drop SYNs and
// clients retry a second later. Take what the system allows.
constexpr int kListenBacklog = SOMAXCONN;
// How often the accept thread looks for a worker held up in one procedure (while connections are
// open): the connections that worker took wait at most about twice this long before another
// worker serves them.
constexpr int kHandOverMs = 5;
constexpr int kAcceptsPerRound = 256;
// The quietest connections not taken up that a newcomer looks at for its place.
constexpr int kRoomLooks = 64;
// Edge-triggered: a socket is reported when data (or its end) arrives, and stays in the set while it
// is served, so that no worker has to re-arm it (a call that takes the set's lock, for which the
// workers waited on each other under load). Who serves it is settled by its turn (on_readable).
constexpr uint32_t kArmEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

}  // namespace

void Ttcp_iocp::run_server() {
  if (stop_) return;
  if (!create_workers()) {
    run_ended_ = true;
    return;
  }
  if (stop_ || !open_listener()) {
    end_workers();
    run_ended_ = true;
    return;
  }
  listening_ = true;
  bool failed = false;
  while (!stop_) {
    uint64_t now = kv::get_tick_count64();
    uint64_t since = now - last_sweep_;
    int timeout = since >= settings_.sweep_ms ? 0 : static_cast<int>(settings_.sweep_ms - since);
    // While connections are open, look for held-up workers every kHandOverMs.
    const bool watch = open_connections() > 0;
    if (watch) timeout = std::min(timeout, kHandOverMs);
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {accept_wake_fd_, POLLIN, 0}};
    int rc = ::poll(fds, accept_wake_fd_ >= 0 ? 2 : 1, timeout);
    if (stop_) break;
    if (rc < 0) {
      if (errno == EINTR) continue;
      kv::log_syscall_error("poll", errno, "accept wait");
      failed = true;
      break;
    }
    if (rc > 0 && (fds[0].revents & POLLIN)) accept_ready();
    now = kv::get_tick_count64();
    if (watch && now - last_hand_over_ >= static_cast<uint64_t>(kHandOverMs)) {
      hand_over_held();
      last_hand_over_ = now;
    }
    if (now - last_sweep_ >= settings_.sweep_ms) {
      sweep();
      last_sweep_ = now;
    }
  }
  listening_ = false;
  if (failed) end_workers();
  run_ended_ = true;
}

bool Ttcp_iocp::create_workers() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    kv::log_syscall_error("epoll_create1", errno);
    return false;
  }
  worker_wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (worker_wake_fd_ < 0) {
    kv::log_syscall_error("eventfd", errno, "worker wake-up");
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: once written, every worker wakes and sees the stop flag
  ev.data.ptr = nullptr;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, worker_wake_fd_, &ev) != 0) {
    kv::log_syscall_error("epoll_ctl", errno, "add worker wake-up");
    return false;
  }
  hand_over_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (hand_over_fd_ < 0) {
    kv::log_syscall_error("eventfd", errno, "worker hand-over");
    return false;
  }
  ev.events = EPOLLIN | EPOLLET;  // each write wakes one waiting worker
  ev.data.ptr = &hand_over_fd_;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, hand_over_fd_, &ev) != 0) {
    kv::log_syscall_error("epoll_ctl", errno, "add worker hand-over");
    return false;
  }
  uint32_t processors = settings_.processors;
  if (processors == 0) {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    processors = n > 0 ? static_cast<uint32_t>(n) : 1;
  }
  int count = worker_count_for(processors);
  for (int i = 0; i < count; ++i) {
    workers_.push_back(std::make_unique<tag_pump_worker>());
    tag_pump_worker* raw = workers_.back().get();
    if (packet_mode_) {
      raw->scratch = static_cast<uint8_t*>(std::malloc(kAssemblySize));
      if (!raw->scratch) {
        kv::log_error("kvpump: no memory for worker %d's read buffer", i);
        end_workers();
        return false;
      }
    }
    try {
      raw->thread = std::thread([this, raw] { worker_loop(raw); });
      ++workers_started_;
    } catch (const std::system_error& e) {
      kv::log_error("kvpump: worker thread %d could not be created: %s", i, e.what());
      end_workers();
      return false;
    }
  }
  return true;
}

// Ends the worker threads; their read buffers are freed at stop.
void Ttcp_iocp::end_workers() {
  if (workers_.empty()) return;
  stop_ = true;
  wake(worker_wake_fd_);
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

bool Ttcp_iocp::open_listener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    kv::log_syscall_error("socket", errno, "listening socket");
    return false;
  }
  std::string where = std::string(ip_[0] ? ip_ : "*") + ":" + std::to_string(port_);
  auto option = [&](int level, int name, int value, const char* what) {
    if (::setsockopt(fd, level, name, &value, sizeof value) == 0) return true;
    kv::log_syscall_error("setsockopt", errno, std::string(what) + " " + where);
    return false;
  };
  // Accepted sockets inherit these options from the listening socket.
  bool ok =
      option(SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR") && option(SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE") &&
      option(IPPROTO_TCP, TCP_KEEPIDLE, 5, "TCP_KEEPIDLE") && option(IPPROTO_TCP, TCP_KEEPINTVL, 2, "TCP_KEEPINTVL") &&
      option(SOL_SOCKET, SO_SNDBUF, 16384, "SO_SNDBUF") && option(SOL_SOCKET, SO_RCVBUF, 16384, "SO_RCVBUF") &&
      option(IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
  if (ok) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (ip_[0] && ::inet_pton(AF_INET, ip_, &addr.sin_addr) != 1) {
      kv::log_error("kvpump: the listening address \"%s\" is not a dotted IPv4 address", ip_);
      ok = false;
    } else if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      kv::log_syscall_error("bind", errno, where);
      ok = false;
    } else if (::listen(fd, kListenBacklog) != 0) {
      kv::log_syscall_error("listen", errno, where);
      ok = false;
    }
  }
  if (!ok) {
    ::close(fd);
    return false;
  }
  listen_fd_ = fd;
  // Held for the moment the process runs out of descriptors (shed_one).
  spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (spare_fd_ < 0) kv::log_syscall_error("open", errno, "/dev/null, the spare descriptor");
  return true;
}

void Ttcp_iocp::accept_ready() {
  int accepted = 0;
  for (int i = 0; i < kAcceptsPerRound && !stop_; ++i) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      if (e == EINTR || e == ECONNABORTED) continue;
      if (e == EMFILE || e == ENFILE) {
        budget_errno_ = e;
        ++budget_refused_;
        const bool shed = shed_one();
        log_budget_refusals(kv::get_tick_count64(), false);
        if (shed) continue;
        break;
      }
      kv::log_syscall_error("accept4", e);
      if (e == ENOBUFS || e == ENOMEM) {
        // Out of memory: wait a little instead of spinning on the ready socket.
        pollfd pf{accept_wake_fd_, POLLIN, 0};
        ::poll(&pf, accept_wake_fd_ >= 0 ? 1 : 0, 100);
      }
      break;
    }
    accept_one(fd, peer);
    ++accepted;
  }
  if (accepted > 0) {
    int listed;
    {
      std::lock_guard<std::mutex> g(list_lock_);
      listed = list_count_;
    }
    kv::debug_printf("高并发：列表大小: %d  记录：%llu \r\n", listed, static_cast<unsigned long long>(records_made()));
  }
}

bool Ttcp_iocp::shed_one() {
  if (spare_fd_ >= 0) {
    ::close(spare_fd_);
    spare_fd_ = -1;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0 && ::close(fd) != 0) kv::log_syscall_error("close", errno, "a connection shed for want of descriptors");
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && spare_fd_ >= 0) return true;
  }
  // No spare to give up (the system as a whole is out, or it was never had): the connection waits
  // in the queue, and the accept thread waits a little instead of spinning on it.
  pollfd pf{accept_wake_fd_, POLLIN, 0};
  ::poll(&pf, accept_wake_fd_ >= 0 ? 1 : 0, 100);
  if (spare_fd_ < 0) spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return false;
}

void Ttcp_iocp::log_budget_refusals(uint64_t now, bool force) {
  const uint64_t refused = budget_refused_.load();
  if (refused == budget_logged_ || (!force && now - budget_logged_at_ < 1000 && budget_logged_at_ != 0)) return;
  if (budget_errno_ != 0)
    kv::log_syscall_error("accept4", budget_errno_,
                          std::to_string(refused - budget_logged_) + " connections refused: no descriptor for them");
  else
    kv::log_warn(
        "kvpump: %llu connections refused: %llu open connections (at most %llu), %llu of them not taken up (at most "
        "%llu), and none of those could give its place",
        static_cast<unsigned long long>(refused - budget_logged_), static_cast<unsigned long long>(refused_open_),
        static_cast<unsigned long long>(connection_budget_), static_cast<unsigned long long>(refused_untaken_),
        static_cast<unsigned long long>(untaken_budget_));
  budget_errno_ = 0;
  budget_logged_ = refused;
  budget_logged_at_ = now;
}

void Ttcp_iocp::accept_one(int fd, const sockaddr_in& peer) {
  // Only this thread adds connections, so an address under its limit here stays under it until
  // the connection is listed below.
  const uint32_t address = peer.sin_addr.s_addr;
  bool over = false, full = false;
  {
    std::lock_guard<std::mutex> g(list_lock_);
    auto held = by_address_.find(address);
    over = held != by_address_.end() && held->second >= per_address();
    if (!over) {
      full = budget_count_ >= connection_budget_ || untaken_count_ >= untaken_budget_;
      // A newcomer may be a sign-in: the connection not taken up that has been quiet longest makes
      // room for it.
      if (full) full = !make_room_locked();
      if (full) {
        refused_open_ = budget_count_;
        refused_untaken_ = untaken_count_;
      }
    }
  }
  if (full) {
    if (::close(fd) != 0) kv::log_syscall_error("close", errno, "a connection over the descriptor budget");
    ++budget_refused_;
    log_budget_refusals(kv::get_tick_count64(), false);
    return;
  }
  if (over) {
    if (::close(fd) != 0) kv::log_syscall_error("close", errno, "a refused connection");
    ::inet_ntop(AF_INET, &peer.sin_addr, refused_from_, sizeof refused_from_);
    ++refused_;
    return;
  }
  if (fd < 3) {
    // Zero means "no socket" in a node: keep accepted sockets off the standard descriptors.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) kv::log_syscall_error("fcntl", errno, "F_DUPFD_CLOEXEC");
    ::close(fd);
    if (moved < 0) return;
    fd = moved;
  }
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    kv::log_syscall_error("setsockopt", errno, "TCP_NODELAY on an accepted socket");
  tag_iocp_record* r = take_record();
  if (!r) {
    kv::log_error("kvpump: no memory for a connection record; connection refused");
    ::close(fd);
    return;
  }
  uint32_t generation = ++generation_;
  if (generation == 0) generation = ++generation_;
  {
    std::lock_guard<std::mutex> g(r->send_lock);
    tag_iocp_node& n = r->node;
    store_owner(&n, 0);
    store_state(&n, kNodeStateNew);
    store_owner2(&n, 0);
    store_socket(&n, static_cast<uint32_t>(fd));
    n.length = 0;
    std::memset(n.peer_ip, 0, sizeof n.peer_ip);
    ::inet_ntop(AF_INET, &peer.sin_addr, n.peer_ip, sizeof n.peer_ip);
    n.peer_port = ntohs(peer.sin_port);
    store_record(&n, r);
    store_generation(&n, generation);
    r->fd = fd;
    r->close_count = 0;
    r->close_hint = 0;
    r->first = true;
    r->assembled = 0;
    r->drained = 0;
    r->last_recv = kv::get_tick_count64();
    r->in_call = false;
    r->live = fd;
  }
  {
    std::lock_guard<std::mutex> g(list_lock_);
    r->prev = nullptr;
    r->next = list_head_;
    if (list_head_) list_head_->prev = r;
    list_head_ = r;
    r->linked = true;
    ++list_count_;
    r->address = address;
    ++by_address_[address];
    ++budget_count_;
    ++untaken_count_;
    r->counted = kCountedUntaken;
    link_untaken_locked(r);
  }
  // A record that was closed kept its turn: a report of its old socket that a worker took before the
  // close finds it served and leaves it alone. This thread holds the turn while it adds the socket
  // to the set, so that it alone may close the record when that fails; it hands the turn back after,
  // or, when reports came meanwhile (of the new socket, or late ones of the old, which read
  // nothing), hands the connection to a worker with the turn, so that none is lost.
  r->hangup.store(false, std::memory_order_relaxed);
  r->turn.store(1, std::memory_order_release);
  epoll_event ev{};
  ev.events = kArmEvents;
  ev.data.ptr = r;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    kv::log_syscall_error("epoll_ctl", errno, "add an accepted socket");
    close_record(r, kCloseAssociate, false);
    return;
  }
  uint32_t held = 1;
  if (!r->turn.compare_exchange_strong(held, 0, std::memory_order_acq_rel, std::memory_order_acquire)) {
    {
      std::lock_guard<std::mutex> g(hand_over_lock_);
      handed_over_.push_back(r);
    }
    wake(hand_over_fd_);
  }
}

bool Ttcp_iocp::make_room_locked() {
  // A few of the quietest are looked at: one whose packet its owner is handling (a sign-in being
  // checked) or whose send is in progress is passed over this time. A connection whose request
  // has arrived and waits for a free worker to read it (a sign-in sent while every worker is busy)
  // is not quiet: it gives its place only when every one looked at has a request waiting, so that
  // a newcomer still finds room.
  for (const bool pass_over_waiting : {true, false}) {
    int looked = 0;
    for (tag_iocp_record* r = untaken_tail_; r && looked < kRoomLooks; r = r->untaken_prev, ++looked) {
      if (r->in_call.load()) continue;
      std::unique_lock<std::mutex> s(r->send_lock, std::try_to_lock);
      if (!s.owns_lock()) continue;
      const int fd = r->live.load();
      int waiting = 0;
      if (pass_over_waiting && fd != 0 && ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) continue;
      if (fd != 0) {
        int zero = 0;
        r->close_hint.compare_exchange_strong(zero, kCloseIdle);
        shut_socket(fd);
        r->live = 0;
      }
      // Its worker closes it; it no longer counts from here.
      unlink_untaken_locked(r);
      auto held = by_address_.find(r->address);
      if (held != by_address_.end() && --held->second == 0) by_address_.erase(held);
      --untaken_count_;
      --budget_count_;
      r->counted = kCountedLeaving;
      ++room_made_;
      return true;
    }
  }
  return false;
}

void Ttcp_iocp::link_untaken_locked(tag_iocp_record* r) {
  r->untaken_prev = nullptr;
  r->untaken_next = untaken_head_;
  if (untaken_head_) untaken_head_->untaken_prev = r;
  untaken_head_ = r;
  if (!untaken_tail_) untaken_tail_ = r;
}

void Ttcp_iocp::unlink_untaken_locked(tag_iocp_record* r) {
  if (r->untaken_prev)
    r->untaken_prev->untaken_next = r->untaken_next;
  else
    untaken_head_ = r->untaken_next;
  if (r->untaken_next)
    r->untaken_next->untaken_prev = r->untaken_prev;
  else
    untaken_tail_ = r->untaken_prev;
  r->untaken_prev = r->untaken_next = nullptr;
}

void Ttcp_iocp::take_up_locked(tag_iocp_record* r) {
  if (!r->linked || r->counted.load() != kCountedUntaken) return;  // taken up (or leaving) already
  unlink_untaken_locked(r);
  auto held = by_address_.find(r->address);
  if (held != by_address_.end() && --held->second == 0) by_address_.erase(held);
  --untaken_count_;
  r->counted = kCountedTakenUp;
}

void Ttcp_iocp::touch_locked(tag_iocp_record* r) {
  if (!r->linked || r->counted.load() != kCountedUntaken || untaken_head_ == r) return;
  unlink_untaken_locked(r);
  link_untaken_locked(r);
}

void Ttcp_iocp::touch_for_call(tag_iocp_record* r) {
  // Connections taken up (sessions) never come back: their packets take no lock here.
  if (r->counted.load() != kCountedUntaken) return;
  std::lock_guard<std::mutex> g(list_lock_);
  touch_locked(r);
}

int Ttcp_iocp::untaken_connections() {
  std::lock_guard<std::mutex> g(list_lock_);
  return static_cast<int>(untaken_count_);
}

void Ttcp_iocp::sweep() {
  uint64_t now = kv::get_tick_count64();
  const uint64_t refused = refused_.load();
  if (refused != refused_logged_) {
    kv::log_warn("kvpump: %llu connections refused: their address held %u connections already (the last from %s)",
                 static_cast<unsigned long long>(refused - refused_logged_), per_address(), refused_from_);
    refused_logged_ = refused;
  }
  const uint64_t made = room_made_.load();
  if (made != room_logged_) {
    kv::log_warn(
        "kvpump: %llu connections not taken up closed to make room, the quietest first: they hold %llu at most",
        static_cast<unsigned long long>(made - room_logged_), static_cast<unsigned long long>(untaken_budget_));
    room_logged_ = made;
  }
  log_budget_refusals(now, false);
  {
    // Idle check: a connection nobody took up that has had no receive call for the idle time
    // (since its accept, or since its last call ended) is shut down; its worker then closes it.
    // What it sent before does not keep it: only a connection its owner took up stays however
    // quiet it is. A record whose send is in progress is looked at again next time.
    std::lock_guard<std::mutex> g(list_lock_);
    for (tag_iocp_record* r = list_head_; r; r = r->next) {
      if (r->in_call.load() || load_owner(&r->node) != 0 || load_state(&r->node) != kNodeStateNew) continue;
      // A worker may have stamped a read after `now` was taken: that connection is not idle.
      uint64_t last = r->last_recv.load();
      if (r->live.load() == 0 || last >= now || now - last < settings_.idle_ms) continue;
      std::unique_lock<std::mutex> s(r->send_lock, std::try_to_lock);
      if (!s.owns_lock()) continue;
      int fd = r->live.load();
      if (fd == 0) continue;
      kv::debug_printf("kvpump: %s:%u sent nothing for %u ms; closing", r->node.peer_ip, r->node.peer_port,
                       settings_.idle_ms);
      int zero = 0;
      r->close_hint.compare_exchange_strong(zero, kCloseIdle);
      shut_socket(fd);
      r->live = 0;
    }
  }
}

}  // namespace kvpump
