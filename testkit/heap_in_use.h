// Heap bytes in use in the test's own process (a server run in-process included): what the
// allocator has handed out and not had back. The resident size would also count what a sanitizer
// keeps of freed memory, so the sanitizer's allocator is asked under ASan and TSan, the C library's
// otherwise. Any thread; a read of the allocator's counters.
#pragma once
#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator's own count (its runtime has it; its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace kvtest {

inline size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

}  // namespace kvtest
