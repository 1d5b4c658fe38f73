// Loopback sockets for the test kit's peers, relays and stand-in servers: a listener on
// 127.0.0.1, a connection to a port of it, a port nobody listens on, and a random base port for a
// server's port range. Plain functions; any thread.
#pragma once

namespace kvtest {

// A listening TCP socket on 127.0.0.1:want_port (0: a free port), its port in *port; -1 when it
// could not be had.
int listen_loopback(int* port, int want_port = 0, int backlog = 16);
// A TCP connection to 127.0.0.1:port (from bind_ip when given); -1 when it was refused.
int connect_loopback(int port, const char* bind_ip = nullptr);
// A loopback TCP port nobody listens on at the moment.
int unused_port();
// The first free port (TCP, or UDP when udp) from a random base between 20000 and 50000, so that
// tests running side by side seldom meet.
int free_base_port(bool udp = false);

}  // namespace kvtest
