/*
 * Reduces the events of one connection attempt to a single yes or no. Each start discards the old
 * socket, clears the reported flag and opens a new connection; the answer then arrives through
 * event_proc and on_socket_event, or at once when the open call fails. The name look-up is
 * separate: a blocking getaddrinfo call that shares no state with the probe.
 */
#include "client/foundation/ping_socket.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "client/foundation/netsetting.h"
#include "framework/tcp_socket.h"
#include "platform/log.h"

namespace kv {

namespace {
constexpr uint32_t kEventFurtherFailure = 7029;
}

Tfun_ping_socket::Tfun_ping_socket(Tping_notify* window, uint32_t message) : window_(window), message_(message) {}

Tfun_ping_socket::~Tfun_ping_socket() { release_socket(); }

void Tfun_ping_socket::ping(const char* host) {
  std::memset(host_, 0, sizeof host_);
  if (host) std::strncpy(host_, host, sizeof host_ - 1);
  start_test();
}

// The old socket goes before the flag is cleared, so an event raised while it closes cannot use up
// the new run's only report.
void Tfun_ping_socket::start_test() {
  stop();
  release_socket();
  reported_.store(0);
  create_socket();
  std::string bind;
  if (g_netsetting) bind = g_netsetting->get_server_info()->bind_ip;
  if (!socket_->open(bind, 0, host_, port_)) report(0);
}

void Tfun_ping_socket::create_socket() {
  if (socket_) return;
  socket_ = std::make_unique<Ttcp_socket>(false);
  socket_->set_event_proc(&Tfun_ping_socket::event_proc, this);
}

void Tfun_ping_socket::release_socket() {
  if (!socket_) return;
  socket_->close();
  socket_.reset();
}

void Tfun_ping_socket::stop() {
  if (socket_) socket_->close();
}

void Tfun_ping_socket::event_proc(uint32_t event, const void* data, uint32_t length, void* context) {
  if (context) static_cast<Tfun_ping_socket*>(context)->on_socket_event(event, data, length);
}

void Tfun_ping_socket::report(uint32_t result) {
  uint32_t expected = 0;
  // Only the first caller moves the flag from 0 to 1, so a close that follows a successful connect
  // is not reported as a failure.
  if (!reported_.compare_exchange_strong(expected, 1)) return;
  if (window_) window_->post_ping_result(message_, result, this);
}

void Tfun_ping_socket::on_socket_event(uint32_t event, const void*, uint32_t) {
  switch (event) {
    case kTcpConnected:
      report(1);
      break;
    case kTcpError:
    case kTcpClosed:
    case kEventFurtherFailure:
    case kTcpResolveFailed:
      report(0);
      break;
    default:
      break;
  }
}

// The returned pointer leads into this object and the next call overwrites the text, so a caller
// that needs it longer must copy it.
const char* Tfun_sock_dns_s::resolve(const char* host) {
  std::memset(result_, 0, sizeof result_);
  if (host == nullptr || *host == 0) return result_;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host, nullptr, &hints, &list);
  if (rc != 0) {
    debug_printf("getaddrinfo(%s) failed: %s", host, gai_strerror(rc));
    return result_;
  }
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    ::inet_ntop(AF_INET, &sin->sin_addr, result_, sizeof result_);
    break;
  }
  ::freeaddrinfo(list);
  return result_;
}

bool Tfun_sock_dns_s::is_host_name(const char* text, int) {
  if (text == nullptr) return false;
  for (const char* p = text; *p; ++p) {
    if (*p >= 'a' && *p <= 'z') return true;
  }
  return false;
}

}  // namespace kv
