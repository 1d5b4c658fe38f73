// The engine's pools: free connection records and assembly buffers, freeing all at stop, and the
// counts the observers read.

#include "server/pump/engine_record.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/log.h"

namespace kvpump {

namespace {

constexpr int kPoolBatch = 15;     // records made when the pool runs dry
constexpr int kAssemblyKeep = 32;  // free assembly buffers kept

tag_iocp_record* new_record() {
  void* p = std::calloc(1, sizeof(tag_iocp_record));
  if (!p) return nullptr;
  return new (p) tag_iocp_record;
}

// Only at stop: while the engine runs a record is recycled, never freed.
void delete_record(tag_iocp_record* r) {
  r->~tag_iocp_record();
  std::free(r);
}

}  // namespace

tag_iocp_record* Ttcp_iocp::take_record() {
  std::lock_guard<std::mutex> g(pool_lock_);
  if (!pool_head_) {
    for (int i = 0; i < kPoolBatch; ++i) {
      tag_iocp_record* r = new_record();
      if (!r) break;
      r->next = pool_head_;
      pool_head_ = r;
      ++pool_count_;
      records_made_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  tag_iocp_record* r = pool_head_;
  if (r) {
    pool_head_ = r->next;
    r->next = nullptr;
    --pool_count_;
  }
  return r;
}

void Ttcp_iocp::recycle_record(tag_iocp_record* r) {
  {
    // Called by the worker that closed the record, at once. It stays closed (state 9) to its
    // holders until it serves another connection; the generation 0 and the record word cleared
    // refuse their sends, closes and owner words from here.
    std::lock_guard<std::mutex> g(r->send_lock);
    tag_iocp_node& n = r->node;
    if (r->dirty > 0) std::memset(n.buffer, 0, static_cast<size_t>(r->dirty));
    r->dirty = 0;
    store_owner(&n, 0);
    store_owner2(&n, 0);
    store_socket(&n, 0);
    n.length = 0;
    std::memset(n.peer_ip, 0, sizeof n.peer_ip);
    n.peer_port = 0;
    store_record(&n, nullptr);
    store_generation(&n, 0);
    store_state(&n, kNodeStateClosed);
    r->close_count = 0;
    r->close_hint = 0;
    r->first = true;
  }
  // Kept for the next connection, never freed while the engine runs: a holder may still name it.
  std::lock_guard<std::mutex> g(pool_lock_);
  r->next = pool_head_;
  pool_head_ = r;
  ++pool_count_;
}

uint8_t* Ttcp_iocp::take_assembly() {
  {
    std::lock_guard<std::mutex> g(assembly_lock_);
    if (!assembly_free_.empty()) {
      uint8_t* b = assembly_free_.back();
      assembly_free_.pop_back();
      return b;
    }
  }
  return static_cast<uint8_t*>(std::malloc(kAssemblySize));
}

void Ttcp_iocp::give_assembly(uint8_t* buffer) {
  {
    std::lock_guard<std::mutex> g(assembly_lock_);
    if (assembly_free_.size() < kAssemblyKeep) {
      assembly_free_.push_back(buffer);
      return;
    }
  }
  std::free(buffer);
}

void Ttcp_iocp::free_all() {
  // Runs after the accept thread and every worker have ended: nothing else touches the records.
  for (tag_iocp_record* r = list_head_; r;) {
    tag_iocp_record* next = r->next;
    if (r->fd >= 0 && ::close(r->fd) != 0) kv::log_syscall_error("close", errno, "connection socket at stop");
    if (r->assembly) std::free(r->assembly);
    delete_record(r);
    r = next;
  }
  list_head_ = nullptr;
  list_count_ = 0;
  budget_count_ = 0;
  untaken_count_ = 0;
  untaken_head_ = untaken_tail_ = nullptr;
  by_address_.clear();
  for (tag_iocp_record* r = pool_head_; r;) {
    tag_iocp_record* next = r->next;
    delete_record(r);
    r = next;
  }
  pool_head_ = nullptr;
  pool_count_ = 0;
  for (uint8_t* b : assembly_free_) std::free(b);
  assembly_free_.clear();
  for (auto& w : workers_) std::free(w->scratch);
  workers_.clear();
  handed_over_.clear();
  for (int* fd : {&listen_fd_, &spare_fd_, &epoll_fd_, &worker_wake_fd_, &hand_over_fd_, &accept_wake_fd_}) {
    if (*fd >= 0 && ::close(*fd) != 0) kv::log_syscall_error("close", errno);
    *fd = -1;
  }
}

int Ttcp_iocp::open_connections() {
  std::lock_guard<std::mutex> g(list_lock_);
  return list_count_;
}

uint64_t Ttcp_iocp::records_made() const { return records_made_.load(std::memory_order_relaxed); }

int Ttcp_iocp::free_records() {
  std::lock_guard<std::mutex> g(pool_lock_);
  return pool_count_;
}

}  // namespace kvpump
