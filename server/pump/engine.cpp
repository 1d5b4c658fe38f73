#include "server/pump/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "framework/packet.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace kvpump {

namespace {

constexpr int kPoolBatch = 15;        // records made when the pool runs dry
constexpr int kAssemblyKeep = 32;     // free assembly buffers kept
// Connections waiting to be accepted. The accept thread takes them one at a time, so the listen
// queue is the only buffer for a burst of connects: a short queue makes the kernel drop SYNs and
// clients retry a second later. Take what the system allows.
constexpr int kListenBacklog = SOMAXCONN;
// Events taken per wait. The later events of a batch wait while an earlier procedure runs (until
// the accept thread hands them to another worker, when it runs long); one per wait would end that,
// but makes the workers contend for the set's lock under load.
constexpr int kWorkerBatch = 8;
// How often the accept thread looks for a worker held up in one procedure (while connections are
// open): the connections that worker took wait at most about twice this long before another
// worker serves them.
constexpr int kHandOverMs = 5;
// Worker threads at most. A worker that finds no report waiting goes to sleep in epoll_wait, and
// a report for a set with a sleeping worker wakes one: the more workers wait, the more reports
// each cost a sleep and a wake-up of their own, where a busy worker would have taken several in
// one wait. Measured on the kernel with 10,000 users sending 60,000 messages a second on 8
// processors: 8 workers used 294 % of a processor and the p99 of send-to-receive passed 50 ms;
// 4 used 262 % and held it at 45 ms (the host made 0.37 sleeps a message in its workers instead
// of 0.59). A receive procedure that waits (for the database, for room in the kernel's message
// writer) holds up its worker, so fewer workers also means fewer such waits at once.
constexpr uint32_t kMaxWorkers = 4;
constexpr int kAcceptsPerRound = 256;
// Edge-triggered: a socket is reported when data (or its end) arrives, and stays in the set while it
// is served, so that no worker has to re-arm it (a call that takes the set's lock, for which the
// workers waited on each other under load). Who serves it is settled by its turn (on_readable).
constexpr uint32_t kArmEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
// Reads per turn before the worker turns to its other connections.
constexpr int kReadsPerEvent = 4;
// After a failed send the packets the peer sent before it left are still delivered, up to this
// many bytes read after the failure; then the connection is closed.
constexpr int kDrainLimit = 65536;

// Single-word node fields are shared between the worker, senders and the owner: they are read and
// written whole with atomic operations. A node always lies 8-aligned inside its record.
template <typename T>
T* node_field(const tag_iocp_node* node, size_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(const_cast<tag_iocp_node*>(node)) + offset);
}
int32_t load_state(const tag_iocp_node* n) {
  return __atomic_load_n(node_field<int32_t>(n, offsetof(tag_iocp_node, state)), __ATOMIC_ACQUIRE);
}
void store_state(tag_iocp_node* n, int32_t v) {
  __atomic_store_n(node_field<int32_t>(n, offsetof(tag_iocp_node, state)), v, __ATOMIC_RELEASE);
}
uint32_t load_socket(const tag_iocp_node* n) {
  return __atomic_load_n(node_field<uint32_t>(n, offsetof(tag_iocp_node, socket)), __ATOMIC_ACQUIRE);
}
void store_socket(tag_iocp_node* n, uint32_t v) {
  __atomic_store_n(node_field<uint32_t>(n, offsetof(tag_iocp_node, socket)), v, __ATOMIC_RELEASE);
}
uint32_t load_generation(const tag_iocp_node* n) {
  return __atomic_load_n(node_field<uint32_t>(n, offsetof(tag_iocp_node, generation)), __ATOMIC_ACQUIRE);
}
void store_generation(tag_iocp_node* n, uint32_t v) {
  __atomic_store_n(node_field<uint32_t>(n, offsetof(tag_iocp_node, generation)), v, __ATOMIC_RELEASE);
}
uintptr_t load_owner(const tag_iocp_node* n) {
  return __atomic_load_n(node_field<uintptr_t>(n, offsetof(tag_iocp_node, owner)), __ATOMIC_ACQUIRE);
}
void* load_record(const tag_iocp_node* n) {
  return __atomic_load_n(node_field<void*>(n, offsetof(tag_iocp_node, record)), __ATOMIC_ACQUIRE);
}
void store_record(tag_iocp_node* n, void* v) {
  __atomic_store_n(node_field<void*>(n, offsetof(tag_iocp_node, record)), v, __ATOMIC_RELEASE);
}
void store_owner(tag_iocp_node* n, uintptr_t v) {
  __atomic_store_n(node_field<uintptr_t>(n, offsetof(tag_iocp_node, owner)), v, __ATOMIC_RELEASE);
}
// The second owner word is not 8-aligned in the packed node, and the engine never reads it: a plain
// copy (its readers take their own lock).
void store_owner2(tag_iocp_node* n, uintptr_t v) {
  std::memcpy(reinterpret_cast<char*>(n) + offsetof(tag_iocp_node, owner2), &v, sizeof v);
}

void shut_socket(int fd) {
  if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) kv::log_syscall_error("shutdown", errno);
}

void wake(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  if (::write(fd, &one, sizeof one) < 0 && errno != EAGAIN) kv::log_syscall_error("write", errno, "eventfd");
}

}  // namespace

// One block per connection. Allocated zeroed (calloc) so that pages of the receive buffer that a
// connection never fills are never touched; the buffer is cleaned only as far as it was written.
struct tag_iocp_record {
  std::atomic<int> live{0};        // the accepted socket while the connection may be used; 0 once closing
  alignas(8) tag_iocp_node node;   // left as allocated (zero)
  int fd = -1;                     // the socket, closed only by the worker that closes the record
  std::mutex send_lock;            // serialises sends, and guards fd and live against the close
  // Reports of the socket not yet answered by a read; nonzero while a worker serves it. The worker
  // whose report finds 0 serves the connection; a report that finds it served only counts, and the
  // serving worker reads again before it hands the turn back (on_readable).
  std::atomic<uint32_t> turn{0};
  // A report said the stream ended or failed: a short read is then not the end of what there is to
  // read (the end itself is read next), since no later report comes for it.
  std::atomic<bool> hangup{false};
  int close_count = 0;
  std::atomic<int> close_hint{0};  // reason to report when the engine itself shut the socket down
  std::atomic<uint64_t> last_recv{0};
  std::atomic<bool> delivered{false};  // something was delivered to the owner since the accept
  uint8_t* assembly = nullptr;         // packet mode: taken from the pool while a partial packet waits (at its start)
  int assembled = 0;
  int dirty = 0;                   // bytes of node.buffer that may be nonzero
  int drained = 0;                 // bytes read after a failed send
  bool first = true;
  bool linked = false;
  tag_iocp_record* prev = nullptr;
  tag_iocp_record* next = nullptr;
};

namespace {

tag_iocp_record* new_record() {
  void* p = std::calloc(1, sizeof(tag_iocp_record));
  if (!p) return nullptr;
  return new (p) tag_iocp_record;
}

// Only at stop: while the engine runs a record is recycled, never freed.
void delete_record(tag_iocp_record* r) {
  r->~tag_iocp_record();
  std::free(r);
}

int reason_or_hint(tag_iocp_record* r, int reason) {
  int hint = r->close_hint.load();
  return hint ? hint : reason;
}

// Whether the worker may go on reading and delivering. A failed send shuts the socket down, but
// the bytes the peer sent before that (an acknowledgement, a last request) are still read and
// delivered until the end of the stream; an owner's close, a zeroed socket field or state 10 stop
// delivery at once.
bool may_deliver(tag_iocp_record* r) {
  if (load_state(&r->node) == kNodeStateQuiet || load_socket(&r->node) == 0) return false;
  if (r->live.load() != 0) return true;
  return r->close_hint.load() == kCloseSendFailed && r->drained < kDrainLimit;
}

}  // namespace

int worker_count_for(uint32_t processors) {
  if (processors < 1) processors = 1;
  uint32_t n = 2 * processors + 2;
  return static_cast<int>(n > kMaxWorkers ? kMaxWorkers : n);
}

tag_pump_settings settings_from_environment() {
  tag_pump_settings s;
  auto read = [](const char* name, uint32_t& out) {
    const char* text = std::getenv(name);
    if (!text || !*text) return;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (*end != '\0' || v < 1 || v > 0xFFFFFFFFul) {
      kv::log_error("kvpump: %s=\"%s\" is not a number of milliseconds; ignored", name, text);
      return;
    }
    out = static_cast<uint32_t>(v);
  };
  read("KORVU_PUMP_IDLE_MS", s.idle_ms);
  read("KORVU_PUMP_SEND_TIMEOUT_MS", s.send_timeout_ms);
  s.sweep_ms = std::max<uint32_t>(1, std::min<uint32_t>(s.sweep_ms, s.idle_ms / 3));
  return s;
}

Tthd_work::~Tthd_work() {
  request_stop();
  join();
}

void Tthd_work::run() { engine_->run_server(); }

Ttcp_iocp::Ttcp_iocp(const tag_pump_settings& settings) : settings_(settings) {
  if (settings_.sweep_ms == 0) settings_.sweep_ms = 1;
}

Ttcp_iocp::~Ttcp_iocp() { stop(); }

void Ttcp_iocp::call_recv_proc(tag_iocp_node* node, int first) {
  fun_recv_proc proc = recv_proc_.load();
  if (proc) proc(node, first, context_.load());
}

void Ttcp_iocp::call_close_proc(tag_iocp_node* node, int reason) {
  fun_close_proc proc = close_proc_.load();
  if (!proc) return;
  int32_t state = load_state(node);
  bool listed = (state >= 3 && state <= 7) || state == kNodeStateClosed;
  if (load_owner(node) != 0 || listed) proc(node, reason, context_.load());
}

void Ttcp_iocp::set_fun_proc(fun_recv_proc recv_proc, fun_close_proc close_proc, void* context) {
  context_ = context;
  close_proc_ = close_proc;
  recv_proc_ = recv_proc;
}

bool Ttcp_iocp::start(const char* ip, int port, int packet_mode) {
  if (started_) return false;
  started_ = true;
  std::memset(ip_, 0, sizeof ip_);
  if (ip) std::strncpy(ip_, ip, sizeof ip_ - 1);
  port_ = port;
  packet_mode_ = packet_mode != 0;
  last_sweep_ = kv::get_tick_count64();
  accept_wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (accept_wake_fd_ < 0) kv::log_syscall_error("eventfd", errno, "accept thread wake-up");
  try {
    accept_thread_ = std::make_unique<Tthd_work>(this);
    accept_thread_->start();
  } catch (const std::exception& e) {
    kv::log_error("kvpump: the accept thread could not be started: %s", e.what());
    accept_thread_.reset();
    return false;
  }
  return true;
}

void Ttcp_iocp::stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  stop_ = true;
  wake(accept_wake_fd_);
  if (accept_thread_) {
    accept_thread_->request_stop();
    accept_thread_->join();
    accept_thread_.reset();
  }
  end_workers();
  free_all();
}

// ---- accept side -------------------------------------------------------------------------------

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
  bool ok = option(SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR") && option(SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE") &&
            option(IPPROTO_TCP, TCP_KEEPIDLE, 5, "TCP_KEEPIDLE") &&
            option(IPPROTO_TCP, TCP_KEEPINTVL, 2, "TCP_KEEPINTVL") &&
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
      kv::log_syscall_error("accept4", e);
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: wait a little instead of spinning on the ready socket.
        pollfd pf{accept_wake_fd_, POLLIN, 0};
        ::poll(&pf, accept_wake_fd_ >= 0 ? 1 : 0, 100);
      }
      break;
    }
    accept_one(fd, peer);
    ++accepted;
  }
  if (accepted > 0) {
    int listed, pending;
    {
      std::lock_guard<std::mutex> g(list_lock_);
      listed = list_count_;
    }
    {
      std::lock_guard<std::mutex> g(pending_lock_);
      pending = static_cast<int>(pending_.size());
    }
    kv::debug_printf("高并发：列表大小: %d  待删除：%d \r\n", listed, pending);
  }
}

void Ttcp_iocp::accept_one(int fd, const sockaddr_in& peer) {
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
    n.owner = 0;
    store_state(&n, kNodeStateNew);
    n.owner2 = 0;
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
    r->delivered = false;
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
  }
  // A record that was closed kept its turn: a report of its old socket that a worker took before the
  // close finds it served and leaves it alone. A report that comes only now serves the new socket
  // once more, which reads nothing.
  r->hangup.store(false, std::memory_order_relaxed);
  r->turn.store(0, std::memory_order_release);
  epoll_event ev{};
  ev.events = kArmEvents;
  ev.data.ptr = r;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    kv::log_syscall_error("epoll_ctl", errno, "add an accepted socket");
    close_record(r, kCloseAssociate, false);
  }
}

void Ttcp_iocp::sweep() {
  uint64_t now = kv::get_tick_count64();
  {
    // Idle check: a connection that has had nothing delivered within the idle time of its accept
    // is shut down; its worker then closes it. Once it sent a request, or its owner took it up, a
    // quiet connection stays. A record whose send is in progress is looked at again next time.
    std::lock_guard<std::mutex> g(list_lock_);
    for (tag_iocp_record* r = list_head_; r; r = r->next) {
      if (r->delivered.load() || load_owner(&r->node) != 0 || load_state(&r->node) != kNodeStateNew) continue;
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
  std::vector<tag_iocp_record*> closed;
  {
    std::lock_guard<std::mutex> g(pending_lock_);
    closed.swap(pending_);
  }
  for (tag_iocp_record* r : closed) recycle_record(r);
}

// ---- workers -----------------------------------------------------------------------------------

void Ttcp_iocp::worker_loop(tag_pump_worker* w) {
  epoll_event events[kWorkerBatch];
  for (;;) {
    // While it holds connections with more to read the wait only looks for new reports.
    bool holding;
    {
      std::lock_guard<std::mutex> g(w->lock);
      holding = !w->ready.empty() || !w->later.empty();
    }
    int n = ::epoll_wait(epoll_fd_, events, kWorkerBatch, holding ? 0 : -1);
    if (stop_) {
      kv::debug_printf("<<********出来了…… 4 ****************************************** \r\n");
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      kv::log_syscall_error("epoll_wait", errno);
      return;
    }
    bool handed = false;
    {
      std::lock_guard<std::mutex> g(w->lock);
      for (int i = 0; i < n; ++i) {
        void* ptr = events[i].data.ptr;
        if (!ptr) continue;  // the wake-up: the stop flag is seen at the top
        if (ptr == &hand_over_fd_) {
          handed = true;
          continue;
        }
        auto* r = static_cast<tag_iocp_record*>(ptr);
        if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) r->hangup.store(true, std::memory_order_relaxed);
        // Served by another worker: that one reads again before it lets go.
        if (r->turn.fetch_add(1, std::memory_order_acq_rel) != 0) continue;
        w->ready.push_back(r);
      }
    }
    if (handed) {
      uint64_t count;
      if (::read(hand_over_fd_, &count, sizeof count) < 0 && errno != EAGAIN)
        kv::log_syscall_error("read", errno, "worker hand-over");
      std::vector<tag_iocp_record*> taken;
      {
        std::lock_guard<std::mutex> g(hand_over_lock_);
        taken.swap(handed_over_);
      }
      std::lock_guard<std::mutex> g(w->lock);
      w->ready.insert(w->ready.end(), taken.begin(), taken.end());
    }
    if (!serve_ready(w)) return;
    // Then the connections that filled their reads, one more turn each.
    {
      std::lock_guard<std::mutex> g(w->lock);
      w->ready.insert(w->ready.end(), w->later.begin(), w->later.end());
      w->later.clear();
    }
    if (!serve_ready(w)) return;
  }
}

bool Ttcp_iocp::serve_ready(tag_pump_worker* w) {
  for (;;) {
    tag_iocp_record* r;
    {
      std::lock_guard<std::mutex> g(w->lock);
      if (w->ready.empty()) return true;
      r = w->ready.front();
      w->ready.pop_front();
    }
    if (stop_) return false;
    w->serving.store(true, std::memory_order_relaxed);
    on_readable(r, w);
    w->served.fetch_add(1, std::memory_order_relaxed);
    w->serving.store(false, std::memory_order_relaxed);
  }
}

void Ttcp_iocp::hand_over_held() {
  bool handed = false;
  for (auto& w : workers_) {
    // Still in the procedure it was in at the last look: it may wait for long (the database, a
    // full queue), and the connections it holds must not wait with it.
    uint64_t mark = w->serving.load(std::memory_order_relaxed) ? w->served.load(std::memory_order_relaxed)
                                                               : tag_pump_worker::kNotServing;
    bool held = mark != tag_pump_worker::kNotServing && mark == w->checked;
    w->checked = mark;
    if (!held) continue;
    std::vector<tag_iocp_record*> taken;
    {
      std::lock_guard<std::mutex> g(w->lock);
      taken.assign(w->ready.begin(), w->ready.end());
      taken.insert(taken.end(), w->later.begin(), w->later.end());
      w->ready.clear();
      w->later.clear();
    }
    if (taken.empty()) continue;
    std::lock_guard<std::mutex> g(hand_over_lock_);
    handed_over_.insert(handed_over_.end(), taken.begin(), taken.end());
    handed = true;
  }
  if (handed) wake(hand_over_fd_);
}

void Ttcp_iocp::on_readable(tag_iocp_record* r, tag_pump_worker* w) {
  // Reports counted so far: a report that comes while this worker reads raises the count, and the
  // worker then keeps the turn and reads once more.
  uint32_t seen = r->turn.load(std::memory_order_acquire);
  if (!may_deliver(r)) {
    close_record(r, reason_or_hint(r, kClosePeer), false);
    return;
  }
  r->last_recv = kv::get_tick_count64();
  // A read that fills the room may have left more in the socket: read on a few times, then let the
  // other connections have their turn.
  int result = 0;
  for (int i = 0; i < kReadsPerEvent; ++i) {
    result = read_once(r, w);
    if (result != 1) break;
  }
  if (result < 0) return;  // closed: the record keeps its turn until it serves another connection
  // More may wait (the socket is reported again only when more data or its end arrives): the worker
  // keeps the connection and comes back to it after the others.
  const bool more = result == 1 || (result == 2 && r->hangup.load(std::memory_order_acquire));
  if (more || !r->turn.compare_exchange_strong(seen, 0, std::memory_order_acq_rel, std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(w->lock);
    w->later.push_back(r);
  }
}

int Ttcp_iocp::read_once(tag_iocp_record* r, tag_pump_worker* w) {
  tag_iocp_node* node = &r->node;
  // Packet mode reads after the partial packet waiting in the assembly buffer, or into the
  // worker's buffer when none waits; text mode reads into the node. Either way at most
  // kAssemblySize bytes are held undelivered.
  bool into_assembly = packet_mode_ && r->assembled > 0;
  uint8_t* dst = !packet_mode_ ? node->buffer : into_assembly ? r->assembly + r->assembled : w->scratch;
  int room = !packet_mode_ ? kPumpBufferSize : kAssemblySize - (into_assembly ? r->assembled : 0);
  ssize_t n;
  do {
    n = ::recv(r->fd, dst, static_cast<size_t>(room), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return 0;
    if (r->close_hint.load() != 0) {
      // The engine shut the socket down itself (idle or failed send): already reported.
    } else if (e == ECONNRESET || e == ETIMEDOUT) {
      // A peer that resets or vanishes is an ordinary end of a connection (reason 5).
      kv::debug_printf("recv failed: errno %d (%s): %s:%u", e, std::strerror(e), node->peer_ip, node->peer_port);
    } else {
      kv::log_syscall_error("recv", e, std::string(node->peer_ip) + ":" + std::to_string(node->peer_port));
    }
    close_record(r, reason_or_hint(r, kClosePeer), false);
    return -1;
  }
  if (n == 0) {
    close_record(r, reason_or_hint(r, kClosePeer), false);
    return -1;
  }
  int got = static_cast<int>(n);
  if (r->live.load() == 0) r->drained += got;
  bool framing_ok = true;
  if (!packet_mode_) {
    r->dirty = std::max(r->dirty, got);
    deliver(r, got);
  } else if (into_assembly) {
    r->assembled += got;
    framing_ok = cut_packets(r, r->assembly, &r->assembled);
  } else {
    int left = got;
    framing_ok = cut_packets(r, w->scratch, &left);
    if (framing_ok && left > 0 && may_deliver(r)) {
      // A partial packet (less than one largest packet) waits for the next read.
      r->assembly = take_assembly();
      if (!r->assembly) {
        kv::log_error("kvpump: no memory for an assembly buffer; closing %s:%u", node->peer_ip, node->peer_port);
        close_record(r, kCloseRecvFailed, false);
        return -1;
      }
      std::memcpy(r->assembly, w->scratch, static_cast<size_t>(left));
      r->assembled = left;
    }
  }
  if (packet_mode_ && r->assembled == 0 && r->assembly) {
    give_assembly(r->assembly);
    r->assembly = nullptr;
  }
  if (load_state(node) == kNodeStateQuiet) {
    close_record(r, 0, true);
    return -1;
  }
  if (!framing_ok) {
    kv::debug_printf("kvpump: %s:%u sent data that is not a packet; closing", node->peer_ip, node->peer_port);
    close_record(r, kCloseFraming, false);
    return -1;
  }
  if (!may_deliver(r)) {
    close_record(r, reason_or_hint(r, kClosePeer), false);
    return -1;
  }
  return got == room ? 1 : 2;
}

bool Ttcp_iocp::cut_packets(tag_iocp_record* r, uint8_t* data, int* size) {
  tag_iocp_node* node = &r->node;
  bool ok = true;
  int at = 0;
  int end = *size;
  while (end - at >= 4) {
    const uint8_t* a = data + at;
    uint32_t length = kv::load_u32(a);
    if (length < kv::kPacketHeadSize || length > static_cast<uint32_t>(kPumpBufferSize)) {
      ok = false;
      break;
    }
    if (end - at < static_cast<int>(kv::kPacketHeadSize)) break;
    if (!kv::packet_marker_ok(a)) {
      ok = false;
      break;
    }
    int len = static_cast<int>(length);
    if (len > end - at) break;
    std::memcpy(node->buffer, a, static_cast<size_t>(len));
    r->dirty = std::max(r->dirty, len);
    at += len;
    deliver(r, len);
    if (!may_deliver(r)) break;
  }
  if (at > 0 && end > at) std::memmove(data, data + at, static_cast<size_t>(end - at));
  *size = end - at;
  return ok;
}

void Ttcp_iocp::deliver(tag_iocp_record* r, int length) {
  tag_iocp_node* node = &r->node;
  // The bytes after the data are zero, as if the buffer had been cleared before the read.
  if (r->dirty > length) std::memset(node->buffer + length, 0, static_cast<size_t>(r->dirty - length));
  r->dirty = length;
  node->length = length;
  int first = r->first ? 1 : 0;
  r->first = false;
  r->delivered = true;
  call_recv_proc(node, first);
}

void Ttcp_iocp::close_record(tag_iocp_record* r, int reason, bool silent) {
  {
    std::lock_guard<std::mutex> g(r->send_lock);
    r->live = 0;
    if (r->fd >= 0) {
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, r->fd, nullptr) != 0 && errno != ENOENT)
        kv::log_syscall_error("epoll_ctl", errno, "remove a connection");
      if (::close(r->fd) != 0) kv::log_syscall_error("close", errno, "connection socket");
      r->fd = -1;
    }
  }
  if (!silent && r->close_count == 0) {
    std::lock_guard<std::mutex> g(close_lock_);
    call_close_proc(&r->node, reason);
  }
  ++r->close_count;
  if (r->assembly) {
    give_assembly(r->assembly);
    r->assembly = nullptr;
    r->assembled = 0;
  }
  {
    std::lock_guard<std::mutex> g(list_lock_);
    if (r->linked) {
      if (r->prev) r->prev->next = r->next;
      else list_head_ = r->next;
      if (r->next) r->next->prev = r->prev;
      r->prev = r->next = nullptr;
      r->linked = false;
      --list_count_;
    }
  }
  std::lock_guard<std::mutex> g(pending_lock_);
  store_state(&r->node, kNodeStateClosed);
  pending_.push_back(r);
}

// ---- sends and closes from the owners ----------------------------------------------------------

int Ttcp_iocp::send_message(tag_iocp_node* node, const void* data, int length, bool check_generation,
                            uint32_t generation) {
  if (length > kPumpMaxSend) {
    kv::log_error("kvpump: a send of %d bytes refused: at most %d bytes go in one send", length, kPumpMaxSend);
    return 0;
  }
  if (!node || !data || length < 1) return 0;
  if (load_state(node) == kNodeStateClosed) return 0;
  auto* r = static_cast<tag_iocp_record*>(load_record(node));
  if (!r || &r->node != node) return 0;
  std::lock_guard<std::mutex> g(r->send_lock);
  if (check_generation && load_generation(node) != generation) return 0;
  if (load_state(node) == kNodeStateClosed) return 0;
  int fd = r->live.load();
  if (fd == 0) return 0;
  if (load_socket(node) == 0) return -1;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  int left = length;
  uint64_t deadline = kv::get_tick_count64() + settings_.send_timeout_ms;
  auto fail = [&]() {
    int zero = 0;
    r->close_hint.compare_exchange_strong(zero, kCloseSendFailed);
    shut_socket(fd);
    r->live = 0;
    return -1;
  };
  while (left > 0) {
    ssize_t n = ::send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      left -= static_cast<int>(n);
      continue;
    }
    int e = n < 0 ? errno : EPIPE;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      uint64_t now = kv::get_tick_count64();
      if (now >= deadline) {
        kv::log_error("kvpump: a send of %d bytes to %s:%u did not complete in %u ms; closing the connection", length,
                      node->peer_ip, node->peer_port, settings_.send_timeout_ms);
        return fail();
      }
      pollfd pf{fd, POLLOUT, 0};
      if (::poll(&pf, 1, static_cast<int>(std::min<uint64_t>(deadline - now, 1000))) < 0 && errno != EINTR) {
        kv::log_syscall_error("poll", errno, "send");
        return fail();
      }
      continue;
    }
    kv::log_syscall_error("send", e, std::string(node->peer_ip) + ":" + std::to_string(node->peer_port));
    return fail();
  }
  return length;
}

void Ttcp_iocp::close_node(tag_iocp_node* node, bool check_generation, uint32_t generation) {
  if (!node) return;
  auto* r = static_cast<tag_iocp_record*>(load_record(node));
  if (!r || &r->node != node) return;
  std::lock_guard<std::mutex> g(r->send_lock);
  if (check_generation && load_generation(node) != generation) return;
  int fd = r->live.load();
  if (fd == 0) return;
  shut_socket(fd);
  r->live = 0;
}

int Ttcp_iocp::set_owner(tag_iocp_node* node, uint32_t generation, uintptr_t owner, uintptr_t owner2, int32_t state) {
  if (!node) return 0;
  auto* r = static_cast<tag_iocp_record*>(load_record(node));
  if (!r || &r->node != node) return 0;
  std::lock_guard<std::mutex> g(r->send_lock);
  if (load_generation(node) != generation || load_state(node) == kNodeStateClosed) return 0;
  if (owner != 0 && r->live.load() == 0) return 0;
  store_owner2(node, owner2);
  store_owner(node, owner);
  store_state(node, state);
  return 1;
}

void Ttcp_iocp::shut_node_socket(tag_iocp_node* node) {
  if (!node) return;
  auto* r = static_cast<tag_iocp_record*>(load_record(node));
  if (!r || &r->node != node) return;
  std::lock_guard<std::mutex> g(r->send_lock);
  if (load_socket(node) == 0) return;
  // The socket itself is closed by the engine's worker, which then reports reason 5: closing it
  // here would let a new connection reuse the number while the engine still holds it.
  int fd = r->live.load();
  if (fd != 0) shut_socket(fd);
  store_socket(node, 0);
}

// ---- pools -------------------------------------------------------------------------------------

tag_iocp_record* Ttcp_iocp::take_record() {
  std::lock_guard<std::mutex> g(pool_lock_);
  if (!pool_head_) {
    for (int i = 0; i < kPoolBatch; ++i) {
      tag_iocp_record* r = new_record();
      if (!r) break;
      r->next = pool_head_;
      pool_head_ = r;
      ++pool_count_;
    }
  }
  tag_iocp_record* r = pool_head_;
  if (r) {
    pool_head_ = r->next;
    r->next = nullptr;
    --pool_count_;
  }
  return r;
}

void Ttcp_iocp::recycle_record(tag_iocp_record* r) {
  {
    std::lock_guard<std::mutex> g(r->send_lock);
    tag_iocp_node& n = r->node;
    if (r->dirty > 0) std::memset(n.buffer, 0, static_cast<size_t>(r->dirty));
    r->dirty = 0;
    n.owner = 0;
    n.owner2 = 0;
    store_socket(&n, 0);
    n.length = 0;
    std::memset(n.peer_ip, 0, sizeof n.peer_ip);
    n.peer_port = 0;
    store_record(&n, nullptr);
    store_generation(&n, 0);
    store_state(&n, kNodeStateNew);
    r->close_count = 0;
    r->close_hint = 0;
    r->first = true;
  }
  // Kept for the next connection, never freed while the engine runs: a holder may still name it.
  std::lock_guard<std::mutex> g(pool_lock_);
  r->next = pool_head_;
  pool_head_ = r;
  ++pool_count_;
}

uint8_t* Ttcp_iocp::take_assembly() {
  {
    std::lock_guard<std::mutex> g(assembly_lock_);
    if (!assembly_free_.empty()) {
      uint8_t* b = assembly_free_.back();
      assembly_free_.pop_back();
      return b;
    }
  }
  return static_cast<uint8_t*>(std::malloc(kAssemblySize));
}

void Ttcp_iocp::give_assembly(uint8_t* buffer) {
  {
    std::lock_guard<std::mutex> g(assembly_lock_);
    if (assembly_free_.size() < kAssemblyKeep) {
      assembly_free_.push_back(buffer);
      return;
    }
  }
  std::free(buffer);
}

void Ttcp_iocp::free_all() {
  // Runs after the accept thread and every worker have ended: nothing else touches the records.
  for (tag_iocp_record* r = list_head_; r;) {
    tag_iocp_record* next = r->next;
    if (r->fd >= 0 && ::close(r->fd) != 0) kv::log_syscall_error("close", errno, "connection socket at stop");
    if (r->assembly) std::free(r->assembly);
    delete_record(r);
    r = next;
  }
  list_head_ = nullptr;
  list_count_ = 0;
  for (tag_iocp_record* r : pending_) delete_record(r);
  pending_.clear();
  for (tag_iocp_record* r = pool_head_; r;) {
    tag_iocp_record* next = r->next;
    delete_record(r);
    r = next;
  }
  pool_head_ = nullptr;
  pool_count_ = 0;
  for (uint8_t* b : assembly_free_) std::free(b);
  assembly_free_.clear();
  for (auto& w : workers_) std::free(w->scratch);
  workers_.clear();
  handed_over_.clear();
  for (int* fd : {&listen_fd_, &epoll_fd_, &worker_wake_fd_, &hand_over_fd_, &accept_wake_fd_}) {
    if (*fd >= 0 && ::close(*fd) != 0) kv::log_syscall_error("close", errno);
    *fd = -1;
  }
}

int Ttcp_iocp::open_connections() {
  std::lock_guard<std::mutex> g(list_lock_);
  return list_count_;
}

int Ttcp_iocp::pending_deletes() {
  std::lock_guard<std::mutex> g(pending_lock_);
  return static_cast<int>(pending_.size());
}

int Ttcp_iocp::free_records() {
  std::lock_guard<std::mutex> g(pool_lock_);
  return pool_count_;
}

}  // namespace kvpump
