// The cache of freed blocks: a reused block reads as zeros like a fresh one, and the cache
// stays within the limit.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <utility>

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

// A full cache makes room for a newly freed block by releasing the blocks kept longest ago
// (sizes that stopped coming back); a block larger than the whole limit is not kept.
TEST(BufferCache, ANewBlockPushesOutTheOldest) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  auto map = [](size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    return p;
  };
  const size_t previous = set_cache_limit(4 * page);
  clear_cache();
  void* one = map(page);
  void* two = map(2 * page);
  void* other = map(2 * page);
  ASSERT_TRUE(detail::keep_block(detail::BlockKind::mapping, one, page));
  ASSERT_TRUE(detail::keep_block(detail::BlockKind::mapping, two, 2 * page));
  ASSERT_TRUE(detail::keep_block(detail::BlockKind::mapping, other, 2 * page));  // 5 pages: `one` goes
  EXPECT_EQ(detail::cached_block_bytes(), 4 * page);
  EXPECT_EQ(detail::take_cached_block(detail::BlockKind::mapping, page, false), nullptr);
  EXPECT_EQ(detail::take_cached_block(detail::BlockKind::mapping, 2 * page, false), other);  // latest first
  EXPECT_EQ(detail::take_cached_block(detail::BlockKind::mapping, 2 * page, false), two);
  EXPECT_EQ(detail::cached_block_bytes(), 0u);
  void* big = map(5 * page);
  EXPECT_FALSE(detail::keep_block(detail::BlockKind::mapping, big, 5 * page));
  for (auto [p, n] : {std::pair{two, 2}, {other, 2}, {big, 5}}) munmap(p, size_t(n) * page);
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
