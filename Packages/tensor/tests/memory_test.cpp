// The cache of freed large blocks: a reused block reads as zeros like a fresh one, and
// the cache stays within the limit.

#include <gtest/gtest.h>

#include "buffer_cache.h"
#include "tensor/Array.h"
#include "tensor/memory.h"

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

}  // namespace
}  // namespace tensor
