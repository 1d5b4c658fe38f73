// The record pool: blocks are whole, aligned and apart across many slabs, a returned block is
// taken again before new memory, and a pool that is not pooling hands the heap's blocks through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "platform/record_pool.h"

namespace kv {
namespace {

TEST(RecordPool, BlocksAreWholeAlignedAndApartAcrossSlabs) {
  struct Row {
    const char* what;
    size_t size;
    size_t block;  // the size a block takes
    size_t count;  // enough to fill several slabs
  };
  const Row rows[] = {
      {"smaller than a pointer", 3, 16, 20000},
      {"a membership's size", 12, 16, 20000},
      {"a user's size, not a multiple of 16", 552, 560, 20000},
      {"larger than the first slab", 100000, 100000, 12},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    RecordPool pool(r.size, true);
    EXPECT_EQ(pool.block_size(), r.block);
    std::vector<char*> blocks;
    for (size_t i = 0; i < r.count; ++i) {
      auto* b = static_cast<char*>(pool.take());
      ASSERT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(std::max_align_t), 0u);
      std::memset(b, static_cast<int>(i & 0x7F), r.size);
      blocks.push_back(b);
    }
    // No block overlaps another: each still holds what was written into it.
    for (size_t i = 0; i < blocks.size(); ++i) {
      const char want = static_cast<char>(i & 0x7F);
      ASSERT_TRUE(std::all_of(blocks[i], blocks[i] + r.size, [want](char c) { return c == want; })) << i;
    }
    std::vector<char*> sorted = blocks;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < sorted.size(); ++i) ASSERT_GE(sorted[i] - sorted[i - 1], static_cast<ptrdiff_t>(r.block));
    // Returned blocks are taken again, the last returned first, before any new memory.
    pool.give(blocks[5]);
    pool.give(blocks[2]);
    EXPECT_EQ(pool.take(), blocks[2]);
    EXPECT_EQ(pool.take(), blocks[5]);
    EXPECT_EQ(std::set<char*>(blocks.begin(), blocks.end()).count(static_cast<char*>(pool.take())), 0u);
    pool.give(nullptr);
  }
}

TEST(RecordPool, NotPoolingPassesTheHeapThrough) {
  RecordPool pool(40, false);
  void* a = pool.take();
  void* b = pool.take();
  EXPECT_NE(a, b);
  std::memset(a, 1, 40);
  std::memset(b, 2, 40);
  pool.give(a);
  pool.give(b);
  pool.give(nullptr);
  // One pool per size for the process.
  EXPECT_EQ(&record_pool(40), &record_pool(33));
  EXPECT_NE(&record_pool(40), &record_pool(64));
  EXPECT_EQ(record_pool(12).block_size(), 16u);
}

}  // namespace
}  // namespace kv
