#pragma once
// What the SIMD versions of the integer product share: x rounded once per call into
// panels of rows, the split of the output into tasks, their loop, and per-thread scratch.
//
// A panel of x holds, for every quad of k, one dword per row: the 4 int8 values that the
// weights' byte masks put in one dword (for 4 bits: k = 0, 2, 4, 6 of a word, then 1, 3,
// 5, 7; within a group the order of k does not change an integer sum), then per group
// each row's step dx and float sum.

#include <algorithm>
#include <atomic>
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

// Where a weight panel starts: packed row r0 and input k0 (r0 < 0: none).
struct PanelAt {
  int64_t r0 = -1, k0 = 0;
};

// One register tile of the product: the rows of an x panel (A: quads, DX and XS: per
// group) times a weight panel (B: quads, S and Bi: per group) over `groups` groups of
// `quads` quads, into `rows` rows and `cols` columns of C, added to what C holds when
// `accumulate`.
struct Int8Tile {
  const int32_t* A;
  const uint32_t* B;
  const float *S, *Bi, *DX, *XS;
  float* C;
  int64_t ldc, groups;
  int quads, rows, cols;
  bool accumulate;
};

// The integer product's loop, shared by its SIMD versions: x rounded once, then tasks of
// up to NcMax columns, each packing its weights slice by slice into panels of Nr columns
// with pack(a, r0, k0, kc, w, s, b, next) (next: the panel packed after it, to fetch
// ahead) and multiplying Mc rows of x at a time with them through tile(Int8Tile).
template <int64_t Nr, int64_t NcMax, int64_t Mc, class Pack, class Tile>
void run_int8_product(const QmmArgs& a, ThreadPool* pool, Pack pack, Tile tile) {
  const int64_t M = a.M, N = a.N, K = a.K, gs = a.w.group_size;
  if (M <= 0 || N <= 0) return;
  if (K <= 0) {
    std::fill(a.out, a.out + M * N, 0.0f);
    return;
  }
  const int threads = pool ? pool->size() : 1;
  thread_local Scratch packed_x;
  const Int8Panels xp = round_x_int8(a, packed_x, pool);
  const TaskSplit split = split_tasks(N, xp.count, threads, NcMax, Nr);
  const int64_t kc_max = std::max<int64_t>(gs, kIkc / gs * gs);
  std::atomic<int64_t> next_task{0};
  run_tasks(pool, std::min<int64_t>(threads, split.tasks), [&](int64_t, int64_t, int) {
    thread_local Scratch weights;
    const int64_t w_words = split.nc * kc_max / 4, sb_floats = split.nc * (kc_max / gs);
    char* wbuf = weights.bytes(size_t((w_words + 2 * sb_floats) * 4));
    uint32_t* wp = reinterpret_cast<uint32_t*>(wbuf);
    float* sp = reinterpret_cast<float*>(wbuf + w_words * 4);
    float* bp = sp + sb_floats;
    for (int64_t t = next_task.fetch_add(1); t < split.tasks; t = next_task.fetch_add(1)) {
      const int64_t n0 = (t % split.col_blocks) * split.nc, band = t / split.col_blocks;
      const int64_t cols = std::min(split.nc, N - n0);
      const int64_t p_begin = band * split.panels_per_band,
                    p_end = std::min(xp.count, p_begin + split.panels_per_band);
      for (int64_t k0 = 0; k0 < K; k0 += kc_max) {
        const int64_t kc = std::min(kc_max, K - k0), kg = kc / gs;
        for (int64_t j = 0; j < cols; j += Nr) {
          PanelAt next{n0 + j + Nr, k0};
          if (j + Nr >= cols) next = k0 + kc < K ? PanelAt{n0, k0 + kc} : PanelAt{};
          pack(a, n0 + j, k0, kc, wp + j * kc / 4, sp + j * kg, bp + j * kg, next);
        }
        for (int64_t pm = p_begin; pm < p_end; pm += Mc / kIr) {
          const int64_t pm_end = std::min(p_end, pm + Mc / kIr);
          for (int64_t j = 0; j < cols; j += Nr)
            for (int64_t p = pm; p < pm_end; ++p)
              tile(Int8Tile{xp.q + p * xp.q_words + k0 / 4 * kIr, wp + j * kc / 4, sp + j * kg, bp + j * kg,
                            xp.dx + p * xp.g_floats + k0 / gs * kIr, xp.xs + p * xp.g_floats + k0 / gs * kIr,
                            a.out + p * kIr * N + n0 + j, N, kg, int(gs / 4),
                            int(std::min<int64_t>(kIr, M - p * kIr)), int(std::min<int64_t>(Nr, cols - j)),
                            k0 > 0});
        }
      }
    }
  });
  packed_x.trim(size_t(32) << 20);
}

}  // namespace tensor::detail
