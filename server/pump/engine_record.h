// The engine's connection record and the helpers its parts share (engine.cpp: settings, start and
// stop; engine_accept.cpp: the accept thread; engine_workers.cpp: reading and delivering;
// engine_sends.cpp: sends and closes from the owners; engine_pools.cpp: free records and buffers).
// Internal to the engine: only its own files include it.
//
// Ownership: records are made and freed by the engine's pools (engine.h says when); a node lies
// inside its record. Threads: the worker serving a connection, the accept thread and any sender or
// owner share a record; the fields below say which lock or atomic guards each.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/log.h"
#include "server/pump/engine.h"

namespace kvpump {

// After a failed send the packets the peer sent before it left are still delivered, up to this
// many bytes read after the failure; then the connection is closed.
constexpr int kDrainLimit = 65536;

inline void shut_socket(int fd) {
  if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) kv::log_syscall_error("shutdown", errno);
}

inline void wake(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  if (::write(fd, &one, sizeof one) < 0 && errno != EAGAIN) kv::log_syscall_error("write", errno, "eventfd");
}

// One block per connection. Allocated zeroed (calloc) so that pages of the receive buffer that a
// connection never fills are never touched; the buffer is cleaned only as far as it was written.
struct tag_iocp_record {
  std::atomic<int> live{0};       // the accepted socket while the connection may be used; 0 once closing
  alignas(8) tag_iocp_node node;  // left as allocated (zero)
  int fd = -1;                    // the socket, closed only by the worker that closes the record
  std::mutex send_lock;           // serialises sends, and guards fd and live against the close
  // Reports of the socket not yet answered by a read; nonzero while a worker serves it. The worker
  // whose report finds 0 serves the connection; a report that finds it served only counts, and the
  // serving worker reads again before it hands the turn back (on_readable).
  std::atomic<uint32_t> turn{0};
  // A report said the stream ended or failed: a short read is then not the end of what there is to
  // read (the end itself is read next), since no later report comes for it.
  std::atomic<bool> hangup{false};
  int close_count = 0;
  std::atomic<int> close_hint{0};  // reason to report when the engine itself shut the socket down
  // When the connection last had a receive call end (its accept before the first): the idle
  // check counts from it.
  std::atomic<uint64_t> last_recv{0};
  std::atomic<bool> in_call{false};    // a receive call is running: the idle check leaves it alone
  uint8_t* assembly = nullptr;         // packet mode: taken from the pool while a partial packet waits (at its start)
  int assembled = 0;
  int dirty = 0;    // bytes of node.buffer that may be nonzero
  int drained = 0;  // bytes read after a failed send
  bool first = true;
  bool linked = false;
  uint32_t address = 0;  // the peer's IPv4 address (network order), under the engine's list lock
  tag_iocp_record* prev = nullptr;
  tag_iocp_record* next = nullptr;
  // How the connection counts (engine.h, "Connections nobody took up"): written under the engine's
  // list lock, read by its worker as a receive call begins.
  std::atomic<uint8_t> counted{0};
  // Among the connections not taken up, the last active first (under the engine's list lock).
  tag_iocp_record* untaken_prev = nullptr;
  tag_iocp_record* untaken_next = nullptr;
};

// How a listed connection counts. Only the first counts in its address's share and in the part
// of the budget that connections not taken up may hold.
constexpr uint8_t kCountedUntaken = 0;  // not taken up, whatever words its owner set: may make room for a newcomer
constexpr uint8_t kCountedTakenUp = 1;  // taken up through set_owner: counts only in the whole budget
constexpr uint8_t kCountedLeaving = 2;  // shut down to make room: no longer counted anywhere

inline int reason_or_hint(tag_iocp_record* r, int reason) {
  int hint = r->close_hint.load();
  return hint ? hint : reason;
}

// Whether the worker may go on reading and delivering. A failed send shuts the socket down, but
// the bytes the peer sent before that (an acknowledgement, a last request) are still read and
// delivered until the end of the stream; an owner's close, a zeroed socket field or state 10 stop
// delivery at once.
inline bool may_deliver(tag_iocp_record* r) {
  if (load_state(&r->node) == kNodeStateQuiet || load_socket(&r->node) == 0) return false;
  if (r->live.load() != 0) return true;
  return r->close_hint.load() == kCloseSendFailed && r->drained < kDrainLimit;
}

}  // namespace kvpump
