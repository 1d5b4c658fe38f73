// The socket calls of the direct transfer (listener, sender, receiver), one table filled once with
// the system's functions: tests swap single entries to inject faults (a refused accept, a failing
// send). Every call of client/transfer's direct transfer goes through socket_calls().
//
// async_select / cancel_async_select: socket notices as numbered window messages. A socket asks for
// notices of arriving data (FD_READ; for a listening socket FD_ACCEPT) or of its connection being
// made and closed (FD_CONNECT | FD_CLOSE); a QSocketNotifier on the calling thread (the user
// interface thread) watches it and hands each notice to the window as the message given, with
// wParam the socket and lParam the event in the low word and an error code in the high word. A
// level that stays (data not read) notices again on the next round of the event loop.
//
// The table: thread-safe to read (filled before any transfer runs; tests swap entries only while
// no transfer runs). The notices: user interface thread only.
#pragma once
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "client/platform/messages.h"
#include "client/transfer/core/transfer_records.h"

namespace kv {

// Socket events of the notices (low word of lParam).
enum : uint32_t {
  FD_READ = 0x01,
  FD_WRITE = 0x02,
  FD_ACCEPT = 0x08,
  FD_CONNECT = 0x10,
  FD_CLOSE = 0x20,
};
inline LPARAM socket_notice(uint32_t event, int error = 0) { return MAKELPARAM(static_cast<int>(event), error); }

struct tag_socket_calls {
  int (*socket)(int domain, int type, int protocol);
  int (*bind)(int fd, const sockaddr* address, socklen_t length);
  int (*listen)(int fd, int backlog);
  int (*accept)(int fd, sockaddr* address, socklen_t* length);
  int (*connect)(int fd, const sockaddr* address, socklen_t length);
  int (*close)(int fd);
  int (*shutdown)(int fd, int how);
  ssize_t (*send)(int fd, const void* data, size_t length, int flags);
  ssize_t (*recv)(int fd, void* data, size_t length, int flags);
  ssize_t (*sendto)(int fd, const void* data, size_t length, int flags, const sockaddr* to, socklen_t to_length);
  ssize_t (*recvfrom)(int fd, void* data, size_t length, int flags, sockaddr* from, socklen_t* from_length);
  int (*poll)(pollfd* fds, nfds_t count, int timeout_ms);
  int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t length);
  int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* length);
  int (*getsockname)(int fd, sockaddr* address, socklen_t* length);
  // Non-blocking mode on or off (the system's fcntl); 0 on success.
  int (*set_nonblocking)(int fd, bool on);
};

// The table (the system's functions until a test swaps an entry).
tag_socket_calls& socket_calls();
// Puts the system's functions back into every entry.
void reset_socket_calls();

// ---- helpers over the table ----

// An IPv4 socket address of a dotted text (empty: any address) and a port; false when the text is
// no IPv4 address.
bool make_ipv4_address(const std::string& text, uint16_t port, sockaddr_in& out);
std::string ipv4_text(uint32_t address_network_order);
// The socket's bound port (host order), 0 when it cannot be read.
uint16_t bound_port_of(int fd);
// Sets SO_SNDBUF or SO_RCVBUF to `size`, halving it while it is refused and above 0.
void set_buffer_size(int fd, int option, int size);
// The least buffer of a direct-transfer socket.
inline constexpr int kDirectSocketBuffer = 65536;
// Makes sure a TCP socket's SO_SNDBUF or SO_RCVBUF can hold at least `floor` bytes without ever
// making it smaller than the system would: where the system grows the buffer with the connection
// up to a limit of at least `floor` (the last field of net.ipv4.tcp_wmem / tcp_rmem), the socket
// is left to it (a size set by hand would stop that growth, and a fixed 64 KiB buffer makes a
// loopback transfer wait on every window); otherwise the buffer is set to `floor`.
void keep_buffer_floor(int fd, int option, int floor);
// Closes a connection that ends unfinished with a reset, so the peer learns at once even while it
// waits to write into a full window (an orderly close would leave it waiting for the window).
void close_abortively(int fd);
// Sends all n bytes: waits (in slices of 1 s) while the socket takes nothing, at most
// `idle_limit` slices in a row, and gives up at once when `stop` becomes true. False on an error,
// a closed connection, the idle limit or the stop.
bool send_whole(int fd, const void* data, size_t n, int idle_limit, const std::atomic<bool>* stop);
// Reads exactly n bytes, waiting as send_whole does.
bool recv_whole(int fd, void* data, size_t n, int idle_limit, const std::atomic<bool>* stop);

// ---- notices ----

// Asks for the notices of the record's socket as message `message` to `window`: FD_READ (or
// FD_ACCEPT on a listening socket) when the record's read mode is set, else FD_CONNECT | FD_CLOSE.
// Replaces what the socket asked for before. False when the socket is not valid.
bool async_select(HWND window, UINT message, const tagConnectInfo& record);
// The same for a listening socket: FD_ACCEPT | FD_CLOSE.
bool async_select_listen(HWND window, UINT message, int fd);
// No more notices for the socket; its mode becomes blocking again. True.
bool cancel_async_select(HWND window, const tagConnectInfo& record);
// Drops the notices of a socket number (before it is closed).
void forget_async_select(int fd);

}  // namespace kv
