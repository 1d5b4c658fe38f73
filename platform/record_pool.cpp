/*
 * Hands out fixed-size blocks carved from large mapped slabs. take prefers the block returned
 * last, then cuts from the current slab, and calls add_slab when less than one block is left; give
 * links a block into the free list. lock_ guards this state, and add_slab relies on take holding
 * it.
 */
#include "platform/record_pool.h"

#include <sys/mman.h>

#include <cerrno>
#include <map>
#include <new>

#include "platform/log.h"

namespace kv {
namespace {

constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t kLargestSlab = 4 * 1024 * 1024;

// A free block stores the list link in itself, so it must hold a pointer. With an alignment of 16,
// 20 becomes 32.
size_t rounded(size_t n) {
  if (n < sizeof(void*)) n = sizeof(void*);
  return (n + kAlign - 1) / kAlign * kAlign;
}

}  // namespace

RecordPool::RecordPool(size_t block_size, bool pooled) : block_(rounded(block_size)), pooled_(pooled) {}

void RecordPool::add_slab() {
  // Doubles until one block fits: 100000 bytes need 131072.
  size_t size = next_slab_;
  while (size < block_) size *= 2;
  // Faulted in by the one call: a page at a time is what the pool is for avoiding.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) {
    log_syscall_error("mmap", errno, "record pool slab");
    throw std::bad_alloc();
  }
  next_ = static_cast<char*>(p);
  end_ = next_ + size;
  if (next_slab_ < kLargestSlab) next_slab_ *= 2;
}

void* RecordPool::take() {
  if (!pooled_) return ::operator new(block_);
  std::lock_guard<std::mutex> g(lock_);
  if (free_ != nullptr) {
    Free* f = free_;
    free_ = f->next;
    return f;
  }
  if (next_ == nullptr || static_cast<size_t>(end_ - next_) < block_) add_slab();
  void* block = next_;
  next_ += block_;
  return block;
}

void RecordPool::give(void* block) {
  if (block == nullptr) return;
  if (!pooled_) {
    ::operator delete(block);
    return;
  }
  std::lock_guard<std::mutex> g(lock_);
  auto* f = static_cast<Free*>(block);
  // Overwrites the start of the block. Giving it twice would make the list loop.
  f->next = free_;
  free_ = f;
}

RecordPool& record_pool(size_t block_size) {
  static std::mutex lock;
  // Never freed: a record freed by a static destructor still finds its pool.
  static auto* pools = new std::map<size_t, RecordPool*>();
  // Rounding first lets sizes that round alike share one pool.
  const size_t size = rounded(block_size);
  std::lock_guard<std::mutex> g(lock);
  RecordPool*& pool = (*pools)[size];
  if (pool == nullptr) pool = new RecordPool(size);
  return *pool;
}

}  // namespace kv
