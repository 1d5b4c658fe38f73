/*
 * Puts the system's socket functions behind one replaceable table, builds whole-buffer sends and
 * reads with an idle limit on it, and turns socket readiness into window messages. async_select or
 * async_select_listen stores window, message and mode in a map keyed by descriptor and enables
 * that entry's notifiers; when one fires, the entry is looked up again and the notice goes to the
 * window. The map has no lock, so the notice functions must stay on one thread. An entry must be
 * forgotten before its descriptor is closed, because the system can give the same number to the
 * next socket.
 */
#include "client/transfer/socket_calls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <map>

#include "platform/log.h"

namespace kv {

namespace {

// Reads the flags first and changes one bit, so the descriptor's other status flags survive.
int system_set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags);
}

// accept4 sets close-on-exec in the same call, leaving no moment in which a child process started
// by another thread could inherit the connection.
int system_accept(int fd, sockaddr* address, socklen_t* length) { return ::accept4(fd, address, length, SOCK_CLOEXEC); }

tag_socket_calls system_calls() {
  tag_socket_calls t{};
  t.socket = ::socket;
  t.bind = ::bind;
  t.listen = ::listen;
  t.accept = system_accept;
  t.connect = ::connect;
  t.close = ::close;
  t.shutdown = ::shutdown;
  t.send = ::send;
  t.recv = ::recv;
  t.sendto = ::sendto;
  t.recvfrom = ::recvfrom;
  t.poll = ::poll;
  t.setsockopt = ::setsockopt;
  t.getsockopt = ::getsockopt;
  t.getsockname = ::getsockname;
  t.set_nonblocking = system_set_nonblocking;
  return t;
}

// Waits until the socket is ready for `events`, in slices of 1 s: true when ready; false on an
// error, the idle limit or the stop.
bool wait_ready(int fd, short events, int idle_limit, const std::atomic<bool>* stop) {
  for (int idle = 0; idle < idle_limit; ++idle) {
    if (stop != nullptr && stop->load()) return false;
    pollfd p{fd, events, 0};
    const int ready = socket_calls().poll(&p, 1, 1000);
    if (ready < 0) {
      // An interrupted poll also uses up one of the idle_limit slices.
      if (errno == EINTR) continue;
      log_syscall_error("poll", errno, "transfer socket");
      return false;
    }
    // poll also returns a positive count for a hang-up or socket error; the caller's next send or
    // recv then gets the actual error.
    if (ready > 0) return true;
  }
  return false;
}

// One socket's notices: a read notifier and a write notifier, made on first use and kept until the
// socket is forgotten.
struct tag_watch {
  HWND window = 0;
  UINT message = 0;
  bool listening = false;
  bool read_mode = false;
  QPointer<QSocketNotifier> reader;
  QPointer<QSocketNotifier> writer;
};

std::map<int, tag_watch>& watches() {
  static std::map<int, tag_watch> map;
  return map;
}

// Disables first so that no activation comes before the deletion. The deletion is deferred because
// a notice's handler can end up here while the notifier is still emitting its signal.
void drop(QPointer<QSocketNotifier>& n) {
  if (n) {
    n->setEnabled(false);
    n->deleteLater();
  }
  n = nullptr;
}

void on_readable(int fd) {
  auto it = watches().find(fd);
  if (it == watches().end()) return;
  // A copy, because the window's handler may forget the socket and erase the entry while the
  // message is being handled.
  const tag_watch w = it->second;
  // FD_CLOSE is for a socket that neither listens nor reads. Its reader is switched off below
  // because nobody takes the data, so the readable level would fire again on each round of the
  // event loop.
  uint32_t event = FD_CLOSE;
  if (w.listening) {
    event = FD_ACCEPT;
  } else if (w.read_mode) {
    event = FD_READ;
  } else {
    // Waiting for the close: whatever arrives ends the connection's wait.
    if (it->second.reader) it->second.reader->setEnabled(false);
  }
  SendMessage(w.window, w.message, static_cast<WPARAM>(fd), socket_notice(event));
}

void on_writable(int fd) {
  auto it = watches().find(fd);
  if (it == watches().end()) return;
  const tag_watch w = it->second;
  if (it->second.writer) it->second.writer->setEnabled(false);  // a connection is made once
  // SO_ERROR holds the outcome of a non-blocking connect: 0 when it succeeded, else an errno value
  // such as ECONNREFUSED, which travels in the notice's high word.
  int error = 0;
  socklen_t length = sizeof error;
  if (socket_calls().getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  SendMessage(w.window, w.message, static_cast<WPARAM>(fd), socket_notice(FD_CONNECT, error));
}

// Finds or makes the entry with both notifiers off, since Qt creates them enabled. The lambdas
// hold only the number and search the map when they fire, so an activation after the entry is gone
// does nothing. The returned reference stays valid while other entries come and go, as std::map
// does not move its elements.
tag_watch& watch_of(int fd) {
  tag_watch& w = watches()[fd];
  if (!w.reader) {
    w.reader = new QSocketNotifier(fd, QSocketNotifier::Read);
    w.reader->setEnabled(false);
    QObject::connect(w.reader.data(), &QSocketNotifier::activated, [fd]() { on_readable(fd); });
  }
  if (!w.writer) {
    w.writer = new QSocketNotifier(fd, QSocketNotifier::Write);
    w.writer->setEnabled(false);
    QObject::connect(w.writer.data(), &QSocketNotifier::activated, [fd]() { on_writable(fd); });
  }
  return w;
}

}  // namespace

tag_socket_calls& socket_calls() {
  static tag_socket_calls table = system_calls();
  return table;
}

void reset_socket_calls() { socket_calls() = system_calls(); }

bool make_ipv4_address(const std::string& text, uint16_t port, sockaddr_in& out) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  if (text.empty()) {
    out.sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  // inet_pton gives 1 only for a valid dotted address; on failure out already has its family and
  // port filled in.
  return inet_pton(AF_INET, text.c_str(), &out.sin_addr) == 1;
}

std::string ipv4_text(uint32_t address_network_order) {
  in_addr a{};
  a.s_addr = address_network_order;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

uint16_t bound_port_of(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (socket_calls().getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    log_syscall_error("getsockname", errno, "transfer socket");
    return 0;
  }
  return ntohs(a.sin_port);
}

// With 65536 refused it tries 32768, then 16384, and so on; at 0 it gives up silently and the
// socket keeps the size it had.
void set_buffer_size(int fd, int option, int size) {
  while (size > 0 && socket_calls().setsockopt(fd, SOL_SOCKET, option, &size, sizeof size) != 0) size /= 2;
}

namespace {

// The last of the three numbers of a tcp_wmem / tcp_rmem setting; 0 when it cannot be read.
long tcp_buffer_limit(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  long low = 0, initial = 0, high = 0;
  const int n = std::fscanf(f, "%ld %ld %ld", &low, &initial, &high);
  std::fclose(f);
  // A partly read setting counts as unreadable, and the 0 makes keep_buffer_floor set the size
  // itself.
  return n == 3 ? high : 0;
}

}  // namespace

void keep_buffer_floor(int fd, int option, int floor) {
  // Both limits are read once per process, so a later change of the system setting is not noticed.
  static const long send_limit = tcp_buffer_limit("/proc/sys/net/ipv4/tcp_wmem");
  static const long receive_limit = tcp_buffer_limit("/proc/sys/net/ipv4/tcp_rmem");
  const long limit = option == SO_SNDBUF ? send_limit : receive_limit;
  if (limit >= floor) return;
  set_buffer_size(fd, option, floor);
}

void close_abortively(int fd) {
  if (fd < 0) return;
  // Linger on with a time of 0 makes close drop unsent data and send a reset. If the option is
  // refused, the socket is still closed, only in the ordinary way.
  const linger abort_now{1, 0};
  if (socket_calls().setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now) != 0) {
    log_syscall_error("setsockopt", errno, "SO_LINGER of a transfer socket");
  }
  if (socket_calls().close(fd) != 0) log_syscall_error("close", errno, "transfer socket");
}

// A short send moves the offset on: if 50000 of 131072 bytes are taken, the next call offers the
// remaining 81072. With n of 0 it returns true without a call.
bool send_whole(int fd, const void* data, size_t n, int idle_limit, const std::atomic<bool>* stop) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  // The socket is tried first and waited for only when it takes nothing: while the peer keeps up,
  // a piece costs one call.
  while (done < n) {
    if (stop != nullptr && stop->load()) return false;
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a process-ending signal;
    // MSG_DONTWAIT keeps the call from blocking even on a socket in blocking mode, so stop is
    // still checked.
    const ssize_t sent = socket_calls().send(fd, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Each wait counts its idle slices from zero, so a slow peer that keeps taking bytes never
        // reaches the limit.
        if (!wait_ready(fd, POLLOUT, idle_limit, stop)) return false;
        continue;
      }
      if (errno != EPIPE && errno != ECONNRESET) log_syscall_error("send", errno, "transfer socket");
      return false;
    }
    if (sent == 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

bool recv_whole(int fd, void* data, size_t n, int idle_limit, const std::atomic<bool>* stop) {
  uint8_t* p = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < n) {
    if (stop != nullptr && stop->load()) return false;
    const ssize_t got = socket_calls().recv(fd, p + done, n - done, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait_ready(fd, POLLIN, idle_limit, stop)) return false;
        continue;
      }
      if (errno != ECONNRESET) log_syscall_error("recv", errno, "transfer socket");
      return false;
    }
    // The peer ended its stream before n bytes came; the caller is not told how many had already
    // been stored.
    if (got == 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool async_select(HWND window, UINT message, const tagConnectInfo& record) {
  if (record.socket < 0) return false;
  if (socket_calls().set_nonblocking(record.socket, true) != 0) {
    log_syscall_error("fcntl", errno, "O_NONBLOCK of a transfer socket");
    return false;
  }
  tag_watch& w = watch_of(record.socket);
  w.window = window;
  w.message = message;
  w.listening = false;
  w.read_mode = record.read_mode != 0;
  w.reader->setEnabled(true);
  // A connected socket is writable nearly all the time, so watching it for writing would report a
  // connection again at once.
  w.writer->setEnabled(!w.read_mode && record.connected == 0);
  return true;
}

// Unlike async_select, leaves the descriptor's blocking mode as it is.
bool async_select_listen(HWND window, UINT message, int fd) {
  if (fd < 0) return false;
  tag_watch& w = watch_of(fd);
  w.window = window;
  w.message = message;
  w.listening = true;
  w.read_mode = false;
  w.reader->setEnabled(true);
  w.writer->setEnabled(false);
  return true;
}

bool cancel_async_select(HWND, const tagConnectInfo& record) {
  forget_async_select(record.socket);
  if (record.socket >= 0 && socket_calls().set_nonblocking(record.socket, false) != 0) {
    log_syscall_error("fcntl", errno, "blocking mode of a transfer socket");
  }
  return true;
}

// A number without an entry is ignored, so forgetting twice or passing -1 does no harm.
void forget_async_select(int fd) {
  auto it = watches().find(fd);
  if (it == watches().end()) return;
  drop(it->second.reader);
  drop(it->second.writer);
  watches().erase(it);
}

}  // namespace kv
