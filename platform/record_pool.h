// RecordPool: blocks of one size for records a program keeps by the ten thousand (the
// directory's users and memberships). A sign-in of a large company
// makes them all at once; taken one by one from the heap, each new page of them costs its own
// page fault, and on a virtual machine those faults were most of the sign-in's time. A pool
// maps its slabs whole and faulted in (64 KiB first, doubling to 4 MiB), hands out blocks from
// them and keeps returned blocks for the next take; its memory is never given back.
//
// Built with AddressSanitizer, take and give go to the global operator new and delete, so the
// sanitizer still sees every record's life.
//
// A pool lives for the whole process (record_pool() makes one per block size on first use and
// never frees it: records may be freed by static destructors). Thread-safe.
#pragma once
#include <cstddef>
#include <mutex>

namespace kv {

class RecordPool {
 public:
#if defined(__SANITIZE_ADDRESS__)
  static constexpr bool kPooledByDefault = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  static constexpr bool kPooledByDefault = false;
#else
  static constexpr bool kPooledByDefault = true;
#endif
#else
  static constexpr bool kPooledByDefault = true;
#endif

  // pooled: false hands every take and give to the global operator new and delete (the default
  // under AddressSanitizer).
  explicit RecordPool(size_t block_size, bool pooled = kPooledByDefault);
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;

  // A block of block_size bytes aligned for any record; throws std::bad_alloc as operator new.
  void* take();
  // Returns a block of this pool; null is ignored.
  void give(void* block);
  size_t block_size() const { return block_; }

 private:
  struct Free {
    Free* next;
  };
  void add_slab();

  std::mutex lock_;
  size_t block_;
  bool pooled_;
  size_t next_slab_ = 64 * 1024;
  Free* free_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

// The process's pool for blocks of `block_size` bytes (one pool per size).
RecordPool& record_pool(size_t block_size);

}  // namespace kv
