#pragma once
// What the SIMD versions of the integer product share: x rounded once per call into
// panels of rows, the split of the output into tasks, and per-thread scratch.
//
// A panel of x holds, for every quad of k, one dword per row: the 4 int8 values that the
// weights' byte masks put in one dword (for 4 bits: k = 0, 2, 4, 6 of a word, then 1, 3,
// 5, 7; within a group the order of k does not change an integer sum), then per group
// each row's step dx and float sum.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>

#include "qmm.h"
#include "tensor/ThreadPool.h"
#include "tensor/memory.h"

namespace tensor::detail {

constexpr int kIr = 6;          // rows of x per panel (and per register tile)
constexpr int64_t kIkc = 1024;  // K slice a task packs its weights for, rounded to whole groups

struct Int8Panels {
  int64_t count = 0;          // panels
  int32_t* q;                 // [panels][K/4][kIr]: 4 int8 values of x a dword
  float* dx;                  // [panels][groups][kIr]
  float* xs;                  // same: the float sums of x
  int64_t q_words, g_floats;  // per panel
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// 64-byte aligned scratch that lives as long as its thread, so large blocks are not
// mapped and faulted in again on every call; trim() lets go of one grown too large.
struct Scratch {
  std::unique_ptr<float, FreeDeleter> data;
  size_t capacity = 0;  // in floats
  float* get(size_t n) {
    if (n > capacity) {
      data.reset(static_cast<float*>(std::aligned_alloc(64, (n * sizeof(float) + 63) / 64 * 64)));
      if (!data) throw std::bad_alloc();
      capacity = n;
      advise_huge_pages(data.get(), n * sizeof(float));
    }
    return data.get();
  }
  // n bytes, 64-byte aligned.
  char* bytes(size_t n) { return reinterpret_cast<char*>(get((n + sizeof(float) - 1) / sizeof(float))); }
  void trim(size_t keep_bytes) {
    if (capacity * sizeof(float) > keep_bytes) {
      data.reset();
      capacity = 0;
    }
  }
};

// Every row of x rounded (quantize_row_int8) and laid out in panels in `buffer`, rows past
// M as zeros; row by row on the pool, as a short x has too few panels to keep it busy.
Int8Panels round_x_int8(const QmmArgs& a, Scratch& buffer, ThreadPool* pool);

// How a product's output splits into tasks: blocks of nc columns (a multiple of the panel
// width nr, at most nc_max), and bands of x's panels when there are too few columns for
// about four tasks per thread (each band then packs its weights again). Threads take
// tasks one at a time, so a core slowed by other work holds up little.
struct TaskSplit {
  int64_t nc, col_blocks, panels_per_band, tasks;
};
TaskSplit split_tasks(int64_t N, int64_t panels, int threads, int64_t nc_max, int64_t nr);

// Runs tasks [0, n) on the pool, or on the calling thread without one.
inline void run_tasks(ThreadPool* pool, int64_t n, const std::function<void(int64_t, int64_t, int)>& f) {
  if (pool)
    pool->parallel_for(n, f, 1);
  else
    f(0, n, 0);
}

}  // namespace tensor::detail
