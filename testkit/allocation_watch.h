// The largest single allocation a piece of code makes, seen through the address checker's
// allocation hook, so that a test can hold a reader of outside bytes to a fixed bound (a count read
// from a packet must not size a buffer before it is checked against the bytes).
//
// The hook sees every thread's allocations and counts those of the thread that armed the watch
// (another thread's work, a library's worker, is not the code under test); one watch at a time,
// and the process-wide hook is installed once and stays. Without the address checker nothing is
// watched and available() is false.
#pragma once
#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define KVTEST_ALLOCATION_WATCH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVTEST_ALLOCATION_WATCH 1
#endif
#endif

#if defined(KVTEST_ALLOCATION_WATCH)
// The address checker's runtime has the hook; its header is not always installed.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace kvtest {

namespace allocation_detail {
inline thread_local bool armed = false;  // the executable's own: no allocation to reach it
inline std::atomic<size_t> largest{0};
inline void on_allocation(const volatile void*, size_t size) {
  if (!armed) return;
  size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}
inline void on_free(const volatile void*) {}
inline bool install() {
#if defined(KVTEST_ALLOCATION_WATCH)
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_allocation, on_free) != 0;
  return installed;
#else
  return false;
#endif
}
}  // namespace allocation_detail

// Watches from construction to destruction; largest() is the largest allocation seen meanwhile.
class AllocationWatch {
 public:
  AllocationWatch() {
    available_ = allocation_detail::install();
    allocation_detail::largest.store(0);
    allocation_detail::armed = true;
  }
  ~AllocationWatch() { allocation_detail::armed = false; }
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;

  bool available() const { return available_; }
  size_t largest() const { return allocation_detail::largest.load(); }

 private:
  bool available_ = false;
};

}  // namespace kvtest
