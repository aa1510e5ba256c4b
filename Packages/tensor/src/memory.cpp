#include "tensor/memory.h"

#include <cblas.h>
#include <malloc.h>

#include <atomic>
#include <climits>

namespace tensor {

namespace {
std::atomic<size_t> g_cache_limit{128u << 20};  // glibc's ceiling for its own trim threshold
}

std::mutex& evaluation_lock() {
  static std::mutex m;
  return m;
}

size_t set_cache_limit(size_t bytes) {
  // glibc keeps up to M_TRIM_THRESHOLD of free memory at the top of the heap.
  mallopt(M_TRIM_THRESHOLD, int(bytes > size_t(INT_MAX) ? INT_MAX : bytes));
  return g_cache_limit.exchange(bytes);
}

size_t get_cache_limit() { return g_cache_limit.load(); }

void clear_cache() { malloc_trim(0); }

void set_blas_threads(int threads) { openblas_set_num_threads(threads < 1 ? 1 : threads); }

}  // namespace tensor
