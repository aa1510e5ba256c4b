// The cache of freed large blocks: a reused block reads as zeros like a fresh one, and
// the cache stays within the limit.

#include <gtest/gtest.h>

#include "buffer_cache.h"
#include "tensor/Array.h"
#include "tensor/memory.h"
#include "tensor/ops.h"

namespace tensor {
namespace {

TEST(BufferCache, ReusedBlockIsZeroAndTheLimitHolds) {
  const size_t previous = set_cache_limit(64u << 20);
  clear_cache();
  const Shape big{1 << 19};  // 2 MiB of float32: a mapped block
  const void* first = nullptr;
  {
    Array a = Array::empty(big, float32);
    float* p = a.mutable_data<float>();
    for (int64_t i = 0; i < a.size(); ++i) p[i] = 1.5f;
    first = a.raw();
  }
  EXPECT_GE(detail::cached_mapping_bytes(), size_t(2) << 20);
  {
    Array b = Array::empty(big, float32);
    EXPECT_EQ(b.raw(), first);  // the freed block came back
    const float* p = b.data<float>();
    for (int64_t i = 0; i < b.size(); ++i) ASSERT_EQ(p[i], 0.0f) << "at " << i;
  }
  // A lower limit drops what no longer fits; a limit of 0 keeps nothing.
  set_cache_limit(0);
  EXPECT_EQ(detail::cached_mapping_bytes(), 0u);
  { Array c = Array::empty(big, float32); }
  EXPECT_EQ(detail::cached_mapping_bytes(), 0u);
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
