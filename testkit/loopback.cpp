/*
 * Makes IPv4 TCP sockets on the loopback interface and hands them out as raw descriptors that the
 * caller must close; one that fails after its creation is closed here before -1 is returned.
 */
#include "testkit/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

#include "framework/utils.h"

namespace kvtest {

namespace {

sockaddr_in loopback_address(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

int listen_loopback(int* port, int want_port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopback_address(want_port);
  socklen_t len = sizeof a;
  // With want_port 0 the kernel picks the port, so getsockname comes last and overwrites the 0 in
  // `a`.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  if (port) *port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(int port, const char* bind_ip) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind_ip) {
    // sin_port stays 0: only the source address is asked for, the kernel picks the port.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, bind_ip, &local.sin_addr);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  sockaddr_in a = loopback_address(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int unused_port() {
  int port = 0;
  int fd = listen_loopback(&port);
  // Nothing holds the port after this close, so the caller should bind it soon; 0 is returned when
  // no listener was had.
  if (fd >= 0) ::close(fd);
  return port;
}

int free_base_port(bool udp) {
  std::random_device rd;
  // The remainder is 0 to 29999, so the search starts at 20000 to 49999.
  return kv::find_free_port(udp, 20000 + static_cast<int>(rd() % 30000), "");
}

}  // namespace kvtest
