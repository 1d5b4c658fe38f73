// The engine's workers: waiting on the set, taking turns, reading, cutting packets, delivering and
// closing connection records.

#include "server/pump/engine_record.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "framework/packet.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace kvpump {

namespace {

// Events taken per wait. The later events of a batch wait while an earlier procedure runs (until
// the accept thread hands them to another worker, when it runs long); one per wait would end that,
// but makes the workers contend for the set's lock under load.
constexpr int kWorkerBatch = 8;
// Reads per turn before the worker turns to its other connections.
constexpr int kReadsPerEvent = 4;

}  // namespace

void Ttcp_iocp::worker_loop(tag_pump_worker* w) {
  // Named so that per-thread views of the process (/proc, top -H) tell the workers apart.
  pthread_setname_np(pthread_self(), "kvpump-worker");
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
  // Quiet time counts from the end of the call: a request that took long (waited for the
  // database) does not make its connection look idle.
  r->in_call = true;
  r->last_recv = kv::get_tick_count64();
  touch_for_call(r);
  call_recv_proc(node, first);
  r->last_recv = kv::get_tick_count64();
  r->in_call = false;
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
      if (r->prev)
        r->prev->next = r->next;
      else
        list_head_ = r->next;
      if (r->next) r->next->prev = r->prev;
      r->prev = r->next = nullptr;
      r->linked = false;
      --list_count_;
      const uint8_t counted = r->counted.load();
      if (counted == kCountedUntaken) {
        auto held = by_address_.find(r->address);
        if (held != by_address_.end() && --held->second == 0) by_address_.erase(held);
        --untaken_count_;
        unlink_untaken_locked(r);
      }
      if (counted != kCountedLeaving) --budget_count_;
      r->counted = kCountedLeaving;
    }
  }
  // Back to the pool at once (engine.h, "Records are recycled"): the worker holds the record's turn,
  // which the record keeps until it serves another connection.
  recycle_record(r);
}

}  // namespace kvpump
