/*
 * Runs one outgoing TCP connection whose worker thread resolves the host, connects and then
 * receives, while other threads may send or close. The current descriptor sits in sock_ under
 * sock_lock_; each user copies the shared pointer and then works without that lock, so dropping
 * the socket does not pull the descriptor away from a running call. A socket has to be bound
 * before it can connect: open() binds, stores the target and starts the thread, and run() takes
 * over from there. Received bytes either go straight to the event procedure as one packet or
 * gather in assembly_ until a packet is whole.
 */
#include "framework/tcp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "framework/packet.h"
#include "framework/utils.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace kv {

// The descriptor of one connection; closed when the last holder (owner, receive loop, a sender)
// lets go, so a descriptor number is never reused while someone still uses it.
struct Tselect_socket::Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0 && ::close(fd) != 0) log_syscall_error("close", errno);
  }
  int fd;
};

namespace {
constexpr int kConnectTimeoutMs = 5000;
// Local ports tried after the first when the connect finds its port in use.
constexpr int kRebindRounds = 16;
constexpr int kSendTimeoutMs = 10000;

// The size test comes first, so the length and marker are read only when a full head is present.
// The stated length must equal n exactly: a 40-byte read holding two 20-byte packets fails here
// and goes through assembly_.
bool whole_packet(const uint8_t* p, uint32_t n) {
  return n >= kPacketHeadSize && load_u32(p) == n && packet_marker_ok(p);
}
}  // namespace

Tselect_socket::Tselect_socket() : assembly_(new uint8_t[kTcpAssemblySize]()) {}

Tselect_socket::~Tselect_socket() {
  stop_ = true;
  closed_by_self_ = false;
  drop_socket(false);
}

void Tselect_socket::set_event_proc(tcp_event_proc proc, void* context) {
  if (proc) proc_ = proc;
  if (context) context_ = context;
}

bool Tselect_socket::connected() const {
  std::lock_guard<std::mutex> l(sock_lock_);
  return sock_ != nullptr;
}

void Tselect_socket::raise(uint32_t event, const void* data, uint32_t length) {
  if (proc_) proc_(event, data, length, context_);
}

// Takes the pointer out under the lock and shuts down outside it. closed_by_self_ changes only
// when a socket was really there, so a second drop does not overwrite the reason recorded by the
// first. The receive loop reads that flag to decide whether to report the end.
void Tselect_socket::drop_socket(bool by_self) {
  std::shared_ptr<Fd> old;
  {
    std::lock_guard<std::mutex> l(sock_lock_);
    old = std::move(sock_);
    sock_.reset();
    if (old) closed_by_self_ = by_self;
  }
  if (old) ::shutdown(old->fd, SHUT_RDWR);
}

bool Tselect_socket::bind_local(uint32_t port, const std::string& local_address) {
  drop_socket(false);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_syscall_error("socket", errno);
    return false;
  }
  // From here on the descriptor belongs to the holder, so each early return below closes it. sock_
  // is set only after the bind succeeds, and other threads never see a half-prepared socket.
  auto holder = std::make_shared<Fd>(fd);
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) log_syscall_error("setsockopt", errno, "SO_REUSEADDR");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (local_address.empty()) {
    a.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (::inet_pton(AF_INET, local_address.c_str(), &a.sin_addr) != 1) {
    log_error("bind_local: bad local address %s", local_address.c_str());
    return false;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    log_syscall_error("bind", errno, local_address + ":" + std::to_string(port));
    return false;
  }
  int rcv = 8192;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv) != 0) log_syscall_error("setsockopt", errno, "SO_RCVBUF");
  local_ = a;
  {
    std::lock_guard<std::mutex> l(sock_lock_);
    sock_ = holder;
    closed_by_self_ = false;
  }
  // Must follow the assignment of sock_, because set_keep_alive() looks the socket up there. Its
  // result is not used: a connection without keep-alive still counts as bound.
  set_keep_alive();
  return true;
}

bool Tselect_socket::set_keep_alive() {
  std::shared_ptr<Fd> s;
  {
    std::lock_guard<std::mutex> l(sock_lock_);
    s = sock_;
  }
  if (!s) return false;
  // Probing starts after 5 idle seconds and repeats every 2 seconds; the number of unanswered
  // probes that ends the connection stays at the system's setting.
  int on = 1, idle = 5, interval = 2;
  bool ok = true;
  if (::setsockopt(s->fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    log_syscall_error("setsockopt", errno, "SO_KEEPALIVE");
    ok = false;
  }
  if (::setsockopt(s->fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(s->fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) {
    log_syscall_error("setsockopt", errno, "TCP_KEEPIDLE/TCP_KEEPINTVL");
    ok = false;
  }
  return ok;
}

int Tselect_socket::connect_to(const std::string& address, uint32_t port) {
  std::shared_ptr<Fd> s;
  {
    std::lock_guard<std::mutex> l(sock_lock_);
    s = sock_;
  }
  if (!s) return -1;
  sockaddr_in r{};
  r.sin_family = AF_INET;
  r.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &r.sin_addr) != 1) return -1;
  remote_ = r;
  // The socket is non-blocking just for the connect, so that poll() can bound the wait. Blocking
  // mode returns before the event is raised, since recv_loop() relies on a recv() that waits.
  int flags = ::fcntl(s->fd, F_GETFL);
  ::fcntl(s->fd, F_SETFL, flags | O_NONBLOCK);
  int result;
  if (::connect(s->fd, reinterpret_cast<sockaddr*>(&r), sizeof r) == 0) {
    result = 0;
  } else if (errno == EINPROGRESS) {
    pollfd p{s->fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, kConnectTimeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
      // Becoming writable means the attempt has ended, not that it succeeded; SO_ERROR tells
      // which. A refused connect arrives here with n == 1 and err == ECONNREFUSED.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      result = err;
    } else {
      result = -1;
    }
  } else {
    result = errno;
  }
  ::fcntl(s->fd, F_SETFL, flags & ~O_NONBLOCK);
  if (result == 0) raise(kTcpConnected, nullptr, 0);
  return result;
}

int Tselect_socket::send_bytes(const void* data, uint32_t length) {
  std::shared_ptr<Fd> s;
  {
    std::lock_guard<std::mutex> l(sock_lock_);
    s = sock_;
  }
  if (!s || s->fd < 0) return 0;
  // Held for the whole buffer, not per send() call, so a packet that goes out in several pieces
  // stays in one run on the wire.
  std::lock_guard<std::mutex> l(send_lock_);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  while (done < length) {
    // MSG_NOSIGNAL turns a broken link into an error return instead of SIGPIPE, and MSG_DONTWAIT
    // leaves the waiting to the poll() below. If 6000 of 10000 bytes are accepted, the next call
    // starts at p + 6000 with 4000 left.
    ssize_t n = ::send(s->fd, p + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pf{s->fd, POLLOUT, 0};
      // The time-out covers one wait without room, not the whole send, so a slow peer that keeps
      // taking bytes is not cut off.
      int r = ::poll(&pf, 1, kSendTimeoutMs);
      if (r > 0) continue;
      if (r < 0 && errno == EINTR) continue;
      log_error("send: time-out after %u of %u bytes; closing", done, length);
    } else {
      log_syscall_error("send", errno);
    }
    ::shutdown(s->fd, SHUT_RDWR);  // the receive loop reports the broken link
    return -1;
  }
  return static_cast<int>(done);
}

// Hands over the packet at the front of assembly_ and moves the rest down. Returns true only when
// bytes remain, telling the caller to check the new head and call again. The caller must already
// have checked the length, because len bytes are copied into work, which holds kTcpMaxPacket.
bool Tselect_socket::take_packet() {
  if (stop_) return false;
  if (fill_ < kPacketHeadSize) return false;
  uint32_t len = load_u32(assembly_.get());
  if (len > fill_) return false;
  uint8_t work[kTcpMaxPacket];
  std::memcpy(work, assembly_.get(), len);
  raise(kTcpPacket, work, len);
  fill_ -= len;
  if (fill_ > 0) {
    std::memmove(assembly_.get(), assembly_.get() + len, fill_);
    std::memset(assembly_.get() + fill_, 0, kTcpAssemblySize - fill_);
    return true;
  }
  if (!stop_) std::memset(assembly_.get(), 0, kTcpAssemblySize);
  return false;
}

void Tselect_socket::recv_loop() {
  std::shared_ptr<Fd> s;
  {
    std::lock_guard<std::mutex> l(sock_lock_);
    s = sock_;
  }
  if (!s) return;
  fill_ = 0;
  std::memset(assembly_.get(), 0, kTcpAssemblySize);
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kTcpMaxPacket]);
  bool broken = false;  // framing error: end with 7025
  while (!stop_) {
    ssize_t n = ::recv(s->fd, buf.get(), kTcpMaxPacket, 0);
    if (n < 0 && errno == EINTR) continue;
    // Checked before the result is looked at, so an owner's close() that woke recv() by its
    // shutdown ends the loop without an event.
    if (stop_) break;
    bool still_ours;
    {
      std::lock_guard<std::mutex> l(sock_lock_);
      still_ours = sock_ == s;
    }
    if (n <= 0) {
      if (still_ours && !closed_by_self_) {
        // Dropped before the event, so connected() is already false when the procedure runs. A
        // failed send_bytes() ends here too: it shuts the link down but leaves sock_ in place.
        drop_socket(false);
        raise(kTcpClosed, nullptr, 0);
      } else if (!still_ours && !closed_by_self_) {
        // Replaced by a new open(): the old connection still ends with one 7026.
        raise(kTcpClosed, nullptr, 0);
      }
      break;
    }
    uint32_t count = static_cast<uint32_t>(n);
    // The direct path is open only while nothing waits in assembly_; otherwise these bytes
    // continue an earlier packet and must be joined to it.
    if (fill_ == 0 && whole_packet(buf.get(), count)) {
      if (count > kTcpMaxPacket) {
        broken = true;
        break;
      }
      raise(kTcpPacket, buf.get(), count);
      continue;
    }
    // Fits without a check: the loop below leaves less than one packet waiting, at most 16383
    // bytes, and a read adds at most 16384, giving 32767 of the 40960.
    std::memcpy(assembly_.get() + fill_, buf.get(), count);
    fill_ += count;
    // Check the head of what waits: a bad length or marker can never become a packet.
    for (;;) {
      if (fill_ >= kPacketHeadSize) {
        uint32_t len = load_u32(assembly_.get());
        if (len < kPacketHeadSize || len > kTcpMaxPacket || !packet_marker_ok(assembly_.get())) {
          broken = true;
          break;
        }
      } else if (fill_ >= 4) {
        uint32_t len = load_u32(assembly_.get());
        if (len < kPacketHeadSize || len > kTcpMaxPacket) {
          broken = true;
          break;
        }
      }
      if (!take_packet()) break;
    }
    if (broken) break;
  }
  if (broken && !stop_) {
    log_error("tcp client: malformed packet from the peer; closing the connection");
    drop_socket(false);
    raise(kTcpError, nullptr, 0);
  }
}

Ttcp_socket::Ttcp_socket(bool one_shot) : Tfun_thread(one_shot) {}

// The thread runs run() on this object, so it is woken by the shutdown and joined here, before the
// members it uses are destroyed.
Ttcp_socket::~Ttcp_socket() {
  Tselect_socket::stop_ = true;
  closed_by_self_ = false;
  drop_socket(false);
  Tfun_thread::request_stop();
  Tfun_thread::join();
}

uint32_t Ttcp_socket::random_port() const {
  // The span counts both ends: with 1100 and 65534 it is 64435, so v = 64434 gives 65534 and v =
  // 64435 wraps to 1100.
  uint32_t span = port_high - port_low + 1;
  long v = static_cast<long>(get_tick_count()) + std::rand();
  if (v < 0) v = -v;
  return port_low + static_cast<uint32_t>(v % span);
}

bool Ttcp_socket::bind_free_port(uint32_t lport, std::string laddr) {
  int rounds = 0;
  for (;;) {
    uint32_t probe = find_free_port(false, lport, laddr.c_str());
    if (probe <= 65534 && bind_local(probe, laddr)) {
      last_local_port_ = probe;
      return true;
    }
    last_local_port_ = probe;
    // The fourth failed try gives up. Until then the search moves on from the last probe, or
    // restarts at a random port with any local address when the probe lies above 65534.
    if (++rounds > 3) {
      log_error("tcp client: no local port could be bound");
      return false;
    }
    lport = probe <= 65534 ? probe + 1 : random_port();
    if (probe > 65534) laddr.clear();
  }
}

bool Ttcp_socket::open(const std::string& local_address, int local_port, const std::string& host, uint32_t port) {
  Tselect_socket::stop_ = false;
  uint32_t lport = local_port < 1 ? random_port() : static_cast<uint32_t>(local_port);
  std::string laddr;
  {
    std::lock_guard<std::mutex> l(text_lock_);
    if (!local_address.empty()) local_address_ = local_address;
    laddr = local_address_;
  }
  if (!bind_free_port(lport, laddr)) return false;
  {
    std::lock_guard<std::mutex> l(text_lock_);
    if (!host.empty()) host_ = host;
    if (port > 0) port_ = port;
  }
  // Started last, after the bind and the target are in place, because run() copies host, port and
  // local address once at its beginning.
  Tfun_thread::start();
  return true;
}

void Ttcp_socket::close() {
  // Set before the shutdown, so the receive loop sees it as soon as it wakes.
  Tselect_socket::stop_ = true;
  drop_socket(true);
  sleep_ms(1);
  Tfun_thread::request_stop();
}

std::string Ttcp_socket::get_host() const {
  std::lock_guard<std::mutex> l(text_lock_);
  return host_;
}

uint32_t Ttcp_socket::get_port() const {
  std::lock_guard<std::mutex> l(text_lock_);
  return port_;
}

void Ttcp_socket::run() {
  std::string host, laddr;
  uint32_t port;
  {
    std::lock_guard<std::mutex> l(text_lock_);
    host = host_;
    port = port_;
    laddr = local_address_;
  }
  std::string address = host;
  bool is_name = false;
  for (char c : host) {
    if (c >= 'a' && c <= 'z') {
      is_name = true;
      break;
    }
  }
  if (is_name) {
    addrinfo hints{};
    // IPv4 only, which is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
      if (res) ::freeaddrinfo(res);
      raise(kTcpResolveFailed, nullptr, 0);
      return;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
    ::freeaddrinfo(res);
    address = text;
    raise(kTcpResolved, text, 0);
  }
  int result = connect_to(address, port);
  // The local port still names an earlier connection to this peer (one that waits out its close,
  // say): the next free port is bound and the connect tried again, here on this thread, so that a
  // one-shot socket too ends with 7024 or 7025 and nobody waits for it in vain.
  for (int round = 0; (result == EADDRINUSE || result == EADDRNOTAVAIL) && round < kRebindRounds; ++round) {
    if (Tselect_socket::stop_) return;
    // Starts one above the port just tried. bind_local() drops the old socket first, so each round
    // connects a fresh one.
    if (!bind_free_port(last_local_port_.load() + 1, laddr)) break;
    result = connect_to(address, port);
  }
  last_result_ = result;
  if (Tselect_socket::stop_) return;
  if (result == 0) {
    recv_loop();
    return;
  }
  drop_socket(true);
  raise(kTcpError, nullptr,
        (result == ENETDOWN || result == ENETUNREACH) ? last_local_port_.load() : 0);
}

}  // namespace kv
