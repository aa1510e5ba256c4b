// The cache of freed blocks: a reused block reads as zeros like a fresh one, and the cache
// stays within the limit.

#include <gtest/gtest.h>

#include "buffer_cache.h"
#include "tensor/Array.h"
#include "tensor/memory.h"
#include "tensor/ops.h"

namespace tensor {
namespace {

// Both kinds of block: a large one (an anonymous mapping) and a small one (from the heap).
TEST(BufferCache, ReusedBlockIsZeroAndTheLimitHolds) {
  for (const int64_t n : {int64_t(1) << 19, int64_t(1001)}) {
    SCOPED_TRACE(n);
    if (n * 4 < (1 << 20) && !detail::kKeepsHeapBlocks) continue;
    const size_t previous = set_cache_limit(64u << 20);
    clear_cache();
    const Shape shape{n};
    const void* first = nullptr;
    {
      Array a = Array::empty(shape, float32);
      float* p = a.mutable_data<float>();
      for (int64_t i = 0; i < a.size(); ++i) p[i] = 1.5f;
      first = a.raw();
    }
    EXPECT_GE(detail::cached_block_bytes(), size_t(n) * 4);
    {
      Array b = Array::empty(shape, float32);
      EXPECT_EQ(b.raw(), first);  // the freed block came back
      const float* p = b.data<float>();
      for (int64_t i = 0; i < b.size(); ++i) ASSERT_EQ(p[i], 0.0f) << "at " << i;
    }
    // A lower limit drops what no longer fits; a limit of 0 keeps nothing.
    set_cache_limit(0);
    EXPECT_EQ(detail::cached_block_bytes(), 0u);
    { Array c = Array::empty(shape, float32); }
    EXPECT_EQ(detail::cached_block_bytes(), 0u);
    set_cache_limit(previous);
  }
}

// Trimming releases the largest blocks first, whichever kind they are.
TEST(BufferCache, TrimReleasesTheLargestFirst) {
  if (!detail::kKeepsHeapBlocks) GTEST_SKIP() << "heap blocks are not kept in this build";
  const size_t previous = set_cache_limit(64u << 20);
  clear_cache();
  { Array big = Array::empty({1 << 19}, float32), small = Array::empty({1000}, float32); }
  EXPECT_EQ(detail::cached_block_bytes(), (size_t(2) << 20) + 4032);
  set_cache_limit(1u << 20);
  EXPECT_EQ(detail::cached_block_bytes(), 4032u);
  clear_cache();
  EXPECT_EQ(detail::cached_block_bytes(), 0u);
  set_cache_limit(previous);
}

TEST(CommitPages, LeavesContentsAsTheyAre) {
  // Unaligned ranges over written and unwritten pages, a range ending mid-page, and the
  // empty and null cases: what was written stays, what was not still reads as zeros.
  const size_t n = size_t(3) << 20;
  Array a = zeros({int64_t(n)}, uint8);
  uint8_t* p = a.mutable_data<uint8_t>();
  for (size_t i = 0; i < n; i += 4096 * 3) p[i + 7] = uint8_t(i / 4096 + 1);
  commit_pages(p + 100, 4096 * 5 + 3);
  commit_pages(p + n / 2 + 1, n / 2 - 1);
  commit_pages(p, 0);
  commit_pages(nullptr, 4096);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t want = (i % (4096 * 3) == 7) ? uint8_t((i - 7) / 4096 + 1) : 0;
    ASSERT_EQ(p[i], want) << i;
  }
}

}  // namespace
}  // namespace tensor
