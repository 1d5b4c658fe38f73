/*
 * Carries HTTP/1.1 requests and responses over one non-blocking IPv4 TCP socket. Opening a URL
 * checks it, chooses the host or the proxy to connect to and leaves a connected socket; after that
 * the extra header lines are collected, a request is written and the response header is read into
 * head_. Body bytes then come from the same read-ahead buffer that served the header, so nothing
 * received along with the header is lost. Extra headers have to be added after the open, which
 * clears them. Every wait for the socket ends in one poll loop that watches the time-out and the
 * abort flag.
 */
#include "server/web/socket_http.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/registry.h"

namespace kvweb {
namespace {
constexpr size_t kReadAhead = 65536;
constexpr int kSliceMs = 50;
}  // namespace

// ---------------------------------------------------------------- CTcpipSocket

CTcpipSocket::~CTcpipSocket() { close(); }

// Drops unread read-ahead bytes too, so the next connection can't be answered with data left from
// this one. abort_ stays as it is; create() clears it.
void CTcpipSocket::close() {
  if (fd_ >= 0) {
    if (::close(fd_) != 0) kv::log_syscall_error("close", errno, "http socket");
    fd_ = -1;
  }
  connected_ = false;
  ahead_pos_ = ahead_len_ = 0;
}

HRESULT CTcpipSocket::create() {
  if (fd_ >= 0) {
    abort_ = true;
    close();
  }
  abort_ = false;
  connected_ = false;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    kv::log_syscall_error("socket", errno);
    return E_FAIL;
  }
  int one = 1;
  // With Nagle's algorithm off, a short request leaves at once. A failure here costs speed only,
  // so it is logged and the socket is still used.
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    kv::log_syscall_error("setsockopt", errno, "TCP_NODELAY");
  }
  return S_OK;
}

HRESULT CTcpipSocket::resolve(const std::string& name, uint32_t& address) {
  if (abort_) return E_ABORT;
  if (name.empty()) return E_INVALIDARG;
  in_addr a;
  // A dotted address is taken as it stands, without a name lookup. Results stay in network order,
  // the form connect() puts into sin_addr.
  if (::inet_pton(AF_INET, name.c_str(), &a) == 1) {
    address = a.s_addr;
    return S_OK;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    kv::debug_printf("getaddrinfo %s failed: %s", name.c_str(), ::gai_strerror(rc));
    return E_FAIL;
  }
  // The AF_INET hint makes the cast valid: every result is a sockaddr_in. The first one is used.
  address = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(res);
  return S_OK;
}

// `start` is the caller's, so several waits within one operation share one time budget. With
// timeout_ms 120 and 90 ms spent, the slice is min(50, 30) = 30 ms; a negative time-out polls in
// 50 ms slices until an event or an abort, and 0 returns without polling.
int CTcpipSocket::wait(short events, uint64_t start, int32_t timeout_ms, short* revents) {
  for (;;) {
    if (abort_) return -1;
    int slice = kSliceMs;
    if (timeout_ms >= 0) {
      uint64_t spent = kv::get_tick_count64() - start;
      if (spent >= static_cast<uint64_t>(timeout_ms)) return 0;
      slice = static_cast<int>(std::min<uint64_t>(kSliceMs, static_cast<uint64_t>(timeout_ms) - spent));
    }
    pollfd p{fd_, events, 0};
    int rc = ::poll(&p, 1, slice);
    if (rc < 0) {
      // The time spent is worked out again on each round, so signals don't lengthen the time-out.
      if (errno == EINTR) continue;
      kv::log_syscall_error("poll", errno, "http socket");
      return -1;
    }
    if (rc > 0) {
      *revents = p.revents;
      return 1;
    }
  }
}

HRESULT CTcpipSocket::connect(uint32_t address, uint16_t port, int32_t timeout_ms) {
  if (fd_ < 0 && create() != S_OK) return E_FAIL;
  const uint64_t start = kv::get_tick_count64();
  peer_ = address;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  // On a non-blocking socket EINPROGRESS is the normal answer; the handshake goes on and the
  // socket turns writable when it is decided.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS &&
      errno != EWOULDBLOCK) {
    kv::log_syscall_error("connect", errno, "http socket");
    return E_FAIL;
  }
  short rev = 0;
  int w = wait(POLLOUT, start, timeout_ms, &rev);
  if (w == 0) return RPC_E_TIMEOUT;
  if (w < 0) return abort_ ? E_ABORT : E_FAIL;
  int err = 0;
  socklen_t len = sizeof err;
  // A refused connection makes the socket writable as well, so only SO_ERROR tells success from
  // failure.
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    kv::log_syscall_error("getsockopt", errno, "SO_ERROR");
    return E_FAIL;
  }
  if (err != 0) {
    kv::debug_printf("http connect failed: errno %d (%s)", err, std::strerror(err));
    return E_FAIL;
  }
  connected_ = true;
  return S_OK;
}

// Returns at least one byte, or 0 for end of stream, time-out, error and abort alike. It may
// return fewer bytes than asked.
uint32_t CTcpipSocket::receive_some(uint8_t* buffer, uint32_t size, int32_t timeout_ms) {
  if (!connected_ || !buffer || size == 0) return 0;
  // Buffered bytes go out before any recv, which keeps the stream in order when a small read is
  // followed by a large direct one. If 1000 bytes arrive for a 1-byte read, the next 999
  // single-byte reads need no system call.
  if (ahead_pos_ < ahead_len_) {
    size_t n = std::min<size_t>(size, ahead_len_ - ahead_pos_);
    std::memcpy(buffer, ahead_.data() + ahead_pos_, n);
    ahead_pos_ += n;
    return static_cast<uint32_t>(n);
  }
  // Large reads go straight to the caller; small ones fill the read-ahead buffer.
  const bool direct = size >= kReadAhead;
  if (!direct && ahead_.size() < kReadAhead) ahead_.resize(kReadAhead);
  const uint64_t start = kv::get_tick_count64();
  for (;;) {
    if (abort_) return 0;
    ssize_t n = direct ? ::recv(fd_, buffer, size, 0) : ::recv(fd_, ahead_.data(), ahead_.size(), 0);
    if (n > 0) {
      if (direct) return static_cast<uint32_t>(n);
      ahead_pos_ = 0;
      ahead_len_ = static_cast<size_t>(n);
      size_t k = std::min<size_t>(size, ahead_len_);
      std::memcpy(buffer, ahead_.data(), k);
      ahead_pos_ = k;
      return static_cast<uint32_t>(k);
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      kv::log_syscall_error("recv", errno, "http socket");
      return 0;
    }
    short rev = 0;
    if (wait(POLLIN, start, timeout_ms, &rev) <= 0) return 0;
    // Data that arrived before an error is still read; an error with nothing to read ends the
    // call.
    if ((rev & (POLLERR | POLLNVAL)) && !(rev & POLLIN)) return 0;
  }
}

// All or nothing: if the stream ends or the time runs out early, the result is 0, although part of
// the buffer has been written.
uint32_t CTcpipSocket::receive_all(uint8_t* buffer, uint32_t size, int32_t timeout_ms) {
  if (!connected_ || !buffer) return 0;
  const uint64_t start = kv::get_tick_count64();
  uint32_t done = 0;
  while (done < size) {
    int32_t left = timeout_ms;
    if (timeout_ms >= 0) {
      uint64_t spent = kv::get_tick_count64() - start;
      if (spent >= static_cast<uint64_t>(timeout_ms)) return 0;
      // Each piece gets what is left of the whole budget: with 3000 ms and 1200 spent, 1800
      // remain.
      left = static_cast<int32_t>(timeout_ms - static_cast<int32_t>(spent));
    }
    uint32_t n = receive_some(buffer + done, size - done, left);
    if (n == 0) return 0;
    done += n;
  }
  return size;
}

uint32_t CTcpipSocket::send_all(const uint8_t* bytes, uint32_t size, int32_t timeout_ms) {
  if (!connected_ || !bytes) return 0;
  const uint64_t start = kv::get_tick_count64();
  uint32_t done = 0;
  while (done < size) {
    if (abort_) return 0;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would by default end the process.
    ssize_t n = ::send(fd_, bytes + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      kv::log_syscall_error("send", errno, "http socket");
      return 0;
    }
    short rev = 0;
    if (wait(POLLOUT, start, timeout_ms, &rev) <= 0) return 0;
    if (rev & (POLLERR | POLLHUP | POLLNVAL)) return 0;
  }
  return size;
}

// ---------------------------------------------------------------- CSocketHttp

CSocketHttp::~CSocketHttp() { socket_.close(); }

// Every failure gives E_HANDLE and leaves the socket closed. Only plain "http" is accepted, as
// nothing here speaks TLS.
HRESULT CSocketHttp::open(const char16_t* url) {
  extra_.clear();
  reset_response();
  if (!url) return E_HANDLE;
  if (socket_.create() != S_OK) return E_HANDLE;
  std::u16string w(url);
  UrlParts parts;
  if (!url_text_clean(w) || !split_url(kv::utf16_to_utf8(w), parts) || parts.scheme != "http") {
    socket_.close();
    return E_HANDLE;
  }
  url_ = parts;
  target_ = parts.target;
  connect_host_ = parts.host;
  connect_port_ = parts.port;
  kv::ProxySetting proxy = kv::read_proxy_setting();
  if (proxy.enabled) {
    std::string host;
    uint16_t port = 0;
    // A proxy needs the whole URL in the request line, while url_ keeps the origin host for the
    // Host header. Proxy text that can't be parsed leaves the direct connection in place.
    if (parse_proxy_text(proxy.server, host, port)) {
      connect_host_ = host;
      connect_port_ = port;
      target_ = kv::utf16_to_utf8(w);
      if (target_.size() > kMaxTargetBytes) {
        socket_.close();
        return E_HANDLE;
      }
    }
  }
  uint32_t address = 0;
  if (socket_.resolve(connect_host_, address) != S_OK || socket_.connect(address, connect_port_, timeout_) != S_OK) {
    socket_.close();
    return E_HANDLE;
  }
  return S_OK;
}

HRESULT CSocketHttp::close() {
  socket_.close();
  extra_.clear();
  reset_response();
  return S_OK;
}

// Lines pile up in extra_ and go out with every GET and POST until the next open() or close(). A
// refused text leaves the earlier lines untouched.
HRESULT CSocketHttp::add_header(const char16_t* text) {
  if (!text) return E_INVALIDARG;
  std::string lines;
  if (!normalise_header_lines(kv::utf16_to_codepage(text, kv::kCodePageAnsi), lines)) return E_INVALIDARG;
  extra_ += lines;
  return S_OK;
}

// The old response is dropped first, so a failed send can't leave the previous status to be read.
// With `wait` false the caller goes on to send a body.
HRESULT CSocketHttp::send_request(const std::string& text, bool wait) {
  reset_response();
  if (socket_.send_all(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), timeout_) !=
      text.size()) {
    return E_HANDLE;
  }
  if (wait && read_response_header() != S_OK) return E_HANDLE;
  return S_OK;
}

HRESULT CSocketHttp::send_get(bool wait) {
  std::string req = "GET " + target_ + " HTTP/1.1\r\nHost: " + host_header() +
                    "\r\nAccept:*/*\r\nUser-Agent: Mozilla/4.0\r\nConnection: Keep-Alive\r\nCache-Control: no-cache\r\n" +
                    extra_ + "\r\n";
  return send_request(req, wait);
}

// No Content-Length is written here; a request with a body has to bring it through add_header().
HRESULT CSocketHttp::send_post(bool wait) {
  std::string req = "POST " + target_ + " HTTP/1.1\r\nHost: " + host_header() +
                    "\r\nUser-Agent: Mozilla/4.0\r\nPragma: no-cache\r\n" + extra_ + "\r\n";
  return send_request(req, wait);
}

HRESULT CSocketHttp::send_body(const uint8_t* bytes, uint32_t length, bool wait) {
  if (!bytes) return E_HANDLE;
  reset_response();
  if (socket_.send_all(bytes, length, timeout_) != length) return E_HANDLE;
  if (wait && read_response_header() != S_OK) return E_HANDLE;
  return S_OK;
}

// For bodies sent in pieces: unlike send_body() it neither resets the response nor waits for one.
// It returns `size` or 0, never a partial count.
uint32_t CSocketHttp::write(const uint8_t* bytes, uint32_t size) {
  if (!socket_.connected() || !bytes) return 0;
  return socket_.send_all(bytes, size, timeout_);
}

HRESULT CSocketHttp::read_response_header() {
  // Byte by byte (from the read-ahead buffer) until a blank line; interim 1xx answers are skipped.
  for (;;) {
    head_.clear();
    const uint64_t start = kv::get_tick_count64();
    int line_len = 0;
    for (;;) {
      if (head_.size() >= kMaxHeader) return E_FAIL;
      int32_t left = timeout_;
      if (timeout_ >= 0) {
        uint64_t spent = kv::get_tick_count64() - start;
        if (spent >= static_cast<uint64_t>(timeout_)) return E_FAIL;
        left = static_cast<int32_t>(timeout_ - static_cast<int32_t>(spent));
      }
      uint8_t c;
      if (socket_.receive_some(&c, 1, left) != 1) return E_FAIL;
      head_.push_back(static_cast<char>(c));
      if (c == '\n') {
        // CR isn't counted, so a bare LF also ends a line. For "HTTP/1.1 200 OK\r\n\r\n" line_len
        // is 15 at the first LF and 0 at the second, which ends the header.
        if (line_len == 0) break;
        line_len = 0;
      } else if (c != '\r') {
        ++line_len;
      }
    }
    uint32_t status = header_status(head_);
    // 101 is final although it is a 1xx: after it the connection no longer carries HTTP. Each
    // skipped interim answer starts a new time budget.
    if (status < 100 || status >= 200 || status == 101) return S_OK;
  }
}

// Gives `size` bytes or 0, so asking for more than the body still holds loses the tail.
uint32_t CSocketHttp::read_body(uint8_t* buffer, uint32_t size) { return socket_.receive_all(buffer, size, timeout_); }

// The limit counts the CR too: a limit of 2 still accepts "\r\n" as an empty line.
bool CSocketHttp::read_line(std::string& line, size_t limit) {
  line.clear();
  for (;;) {
    uint8_t c;
    if (socket_.receive_some(&c, 1, timeout_) != 1) return false;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (line.size() >= limit) return false;
    line.push_back(static_cast<char>(c));
  }
}

bool CSocketHttp::read_chunked_body(std::string& out) {
  out.clear();
  std::string line;
  for (;;) {
    if (!read_line(line, 259)) return false;
    size_t semi = line.find(';');
    std::string hex = line.substr(0, semi);
    while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\t')) hex.pop_back();
    // Eight hex digits at most keep n within 32 bits, so the cast for receive_all() loses nothing.
    // "1F4;x=y" is cut to "1F4" and adds up as 1, 31, 500.
    if (hex.empty() || hex.size() > 8) return false;
    uint64_t n = 0;
    for (char c : hex) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      n = n * 16 + static_cast<uint64_t>(d);
    }
    if (n == 0) break;
    // Checked before the resize, so an announced length can't by itself force a huge allocation.
    if (out.size() + n > kMaxChunkedBody) return false;
    size_t at = out.size();
    out.resize(at + n);
    if (socket_.receive_all(reinterpret_cast<uint8_t*>(&out[at]), static_cast<uint32_t>(n), timeout_) != n) return false;
    // The chunk's data must be followed directly by a line end; a chunk longer than announced
    // fails here.
    if (!read_line(line, 2) || !line.empty()) return false;
  }
  // Trailer lines up to the blank line.
  for (int i = 0; i < 100; ++i) {
    // Trailers are read and thrown away. Left unread, they would stand in front of the next
    // response on this connection.
    if (!read_line(line, 8192)) return false;
    if (line.empty()) return true;
  }
  return false;
}

}  // namespace kvweb
