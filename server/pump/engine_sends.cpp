// The engine's sends and closes from the owners: any thread, under the record's send lock.

#include "server/pump/engine_record.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/clock.h"
#include "platform/log.h"

namespace kvpump {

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
  // A connection let go is quiet from now: it was kept while taken up, however long.
  if (owner == 0 && state == kNodeStateNew) r->last_recv = kv::get_tick_count64();
  // Taken up: it leaves its address's share for good (the owner takes up this way only what its
  // users or its own installation bound: sessions, sign-ins, the monitor, satellite links). A
  // connection not taken up that the owner set words for was active now.
  std::lock_guard<std::mutex> lg(list_lock_);
  if (owner != 0)
    take_up_locked(r);
  else
    touch_locked(r);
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

}  // namespace kvpump
