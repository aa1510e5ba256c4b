#include "tensor/memory.h"

#include <cblas.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>

#include "buffer_cache.h"

namespace tensor {

namespace {
std::atomic<size_t> g_cache_limit{128u << 20};  // glibc's ceiling for its own trim threshold
constexpr size_t kGlibcMmapFloor = size_t(128) << 10;
constexpr size_t kGlibcMmapCeiling = size_t(32) << 20;
}  // namespace

std::mutex& evaluation_lock() {
  static std::mutex m;
  return m;
}

namespace {
void apply_malloc_limits(size_t bytes) {
  // glibc keeps up to M_TRIM_THRESHOLD of free memory at the top of the heap. Setting it
  // also freezes glibc's mmap threshold at 128 KiB, which would hand every larger
  // temporary back to the kernel and fault its pages in again on the next step: raise it
  // with the limit (glibc accepts at most 32 MiB).
  const size_t clamped = bytes > size_t(INT_MAX) ? size_t(INT_MAX) : bytes;
  mallopt(M_TRIM_THRESHOLD, int(clamped));
  mallopt(M_MMAP_THRESHOLD, int(std::clamp(clamped, kGlibcMmapFloor, kGlibcMmapCeiling)));
}

// From the start, not only once an engine sets a limit: glibc's own defaults trim the heap
// top at 128 KiB, so a step's temporaries would fault their pages in again every step.
const bool g_malloc_limits_applied = (apply_malloc_limits(g_cache_limit.load()), true);
}  // namespace

size_t set_cache_limit(size_t bytes) {
  apply_malloc_limits(bytes);
  const size_t previous = g_cache_limit.exchange(bytes);
  detail::trim_cached_blocks(bytes);
  return previous;
}

size_t get_cache_limit() { return g_cache_limit.load(); }

void clear_cache() {
  detail::trim_cached_blocks(0);
  malloc_trim(0);
}

void set_blas_threads(int threads) { openblas_set_num_threads(threads < 1 ? 1 : threads); }

void commit_pages(void* p, size_t bytes) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels refuse it
#endif
  if (!p || bytes == 0) return;
  static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t b = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + bytes + page - 1) & ~(page - 1);
  madvise(reinterpret_cast<void*>(b), e - b, MADV_POPULATE_WRITE);
}

void advise_huge_pages(void* p, size_t bytes) {
  constexpr uintptr_t huge = uintptr_t(2) << 20;
  const uintptr_t b = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
  const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(huge - 1);
  if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

}  // namespace tensor
