// The tiled attention over a float16 cache: online softmax a tile of keys at a time, tasks
// per kv head and query block on the pool, and for decoding tiles shared out between threads.
// The AVX-512 paths are inline here, under the target's macro, as they sit in the tile loop.

#include "cached_attention.h"

#include "pointwise.h"
#include "tensor/Half.h"
#include "tensor/ThreadPool.h"

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace tensor::detail {

using fast::CachedAttentionShape;

namespace {

constexpr int64_t kKeyTile = 64;
constexpr int64_t kQueryBlock = 32;
// Below this many rows per task a tile's scores come from direct dot products; above it
// from a transposed key tile, which costs a transpose but vectorises across keys.
constexpr int64_t kRowsForTranspose = 8;
// Heads with fewer tiles are attended whole by one task each (see attend_sharing_tiles).
constexpr int64_t kTilesToShare = 4;
// How much of each of its heads' keys, and as much of their values, a worker fetches
// ahead: the front of the head, which it walks first, within its share of its core's cache.
constexpr int64_t kWarmBytesPerHead = int64_t(192) << 10;

void spin_pause() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// Asks for cached rows [from, from + count) of keys and values, each D float16 values.
void prefetch_rows(const uint16_t* K, const uint16_t* V, int64_t from, int64_t count, int64_t D) {
  if (count <= 0) return;  // `from` may then be past the cache's last row
  const char* k = reinterpret_cast<const char*>(K + from * D);
  const char* v = reinterpret_cast<const char*>(V + from * D);
  for (int64_t b = 0; b < count * D * 2; b += 64) {
    __builtin_prefetch(k + b);
    __builtin_prefetch(v + b);
  }
}

// Reads one byte of each line of cached rows [from, from + count), keys and values, before
// a tile is scored. The prefetches issued while the previous tile was scored get only part
// of this one on its way; with nothing between them these loads send for the rest at
// once, so it arrives at the rate a core streams memory, where the scoring loop's own
// misses would go out a few at a time between its multiply-adds. (One core, decoding
// attention over a cold cache: 166 us a layer; 115 us with this pass; 131-151 us with it
// but without the prefetches.)
void touch_rows(const uint16_t* K, const uint16_t* V, int64_t from, int64_t count, int64_t D) {
  const volatile char* k = reinterpret_cast<const volatile char*>(K + from * D);
  const volatile char* v = reinterpret_cast<const volatile char*>(V + from * D);
  for (int64_t b = 0; b < count * D * int64_t(sizeof(uint16_t)); b += 64) {
    (void)k[b];
    (void)v[b];
  }
}

float dot(const float* a, const float* b, int64_t n) {
  float part[16] = {};
  int64_t d = 0;
  for (; d + 16 <= n; d += 16)
    for (int t = 0; t < 16; ++t) part[t] += a[d + t] * b[d + t];
  float sum = 0;
  for (; d < n; ++d) sum += a[d] * b[d];
  for (float p : part) sum += p;
  return sum;
}

// Scores of 4 query rows against a transposed key tile: each key value loaded feeds four
// rows, and the four accumulator rows stay in registers.
void score_four_rows(const float* const q[4], const float* kt, int64_t D, float* scores) {
#if defined(__AVX512F__)
  static_assert(kKeyTile == 64);
  __m512 acc[4][4];
  for (auto& row : acc)
    for (auto& v : row) v = _mm512_setzero_ps();
  for (int64_t d = 0; d < D; ++d) {
    const float* kd = kt + d * kKeyTile;
    const __m512 k0 = _mm512_loadu_ps(kd), k1 = _mm512_loadu_ps(kd + 16), k2 = _mm512_loadu_ps(kd + 32),
                 k3 = _mm512_loadu_ps(kd + 48);
    for (int r = 0; r < 4; ++r) {
      const __m512 x = _mm512_set1_ps(q[r][d]);
      acc[r][0] = _mm512_fmadd_ps(x, k0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(x, k1, acc[r][1]);
      acc[r][2] = _mm512_fmadd_ps(x, k2, acc[r][2]);
      acc[r][3] = _mm512_fmadd_ps(x, k3, acc[r][3]);
    }
  }
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) _mm512_storeu_ps(scores + r * kKeyTile + c * 16, acc[r][c]);
  return;
#endif
  float a0[kKeyTile] = {}, a1[kKeyTile] = {}, a2[kKeyTile] = {}, a3[kKeyTile] = {};
  for (int64_t d = 0; d < D; ++d) {
    const float x0 = q[0][d], x1 = q[1][d], x2 = q[2][d], x3 = q[3][d];
    const float* kd = kt + d * kKeyTile;
    for (int64_t j = 0; j < kKeyTile; ++j) {
      a0[j] += x0 * kd[j];
      a1[j] += x1 * kd[j];
      a2[j] += x2 * kd[j];
      a3[j] += x3 * kd[j];
    }
  }
  std::copy(a0, a0 + kKeyTile, scores);
  std::copy(a1, a1 + kKeyTile, scores + kKeyTile);
  std::copy(a2, a2 + kKeyTile, scores + 2 * kKeyTile);
  std::copy(a3, a3 + kKeyTile, scores + 3 * kKeyTile);
}

// o[d0, d0 + W) += sum_j p[j] * v[j][d0, d0 + W), the W outputs held in registers.
template <int64_t W>
void accumulate_values(float* o, const float* p, const float* vf, int64_t nk, int64_t D, int64_t d0) {
#if defined(__AVX512F__)
  if constexpr (W == 64) {
    __m512 r0 = _mm512_loadu_ps(o + d0), r1 = _mm512_loadu_ps(o + d0 + 16), r2 = _mm512_loadu_ps(o + d0 + 32),
           r3 = _mm512_loadu_ps(o + d0 + 48);
    for (int64_t j = 0; j < nk; ++j) {
      const __m512 pj = _mm512_set1_ps(p[j]);
      const float* v = vf + j * D + d0;
      r0 = _mm512_fmadd_ps(pj, _mm512_loadu_ps(v), r0);
      r1 = _mm512_fmadd_ps(pj, _mm512_loadu_ps(v + 16), r1);
      r2 = _mm512_fmadd_ps(pj, _mm512_loadu_ps(v + 32), r2);
      r3 = _mm512_fmadd_ps(pj, _mm512_loadu_ps(v + 48), r3);
    }
    _mm512_storeu_ps(o + d0, r0);
    _mm512_storeu_ps(o + d0 + 16, r1);
    _mm512_storeu_ps(o + d0 + 32, r2);
    _mm512_storeu_ps(o + d0 + 48, r3);
    return;
  }
#endif
  float reg[W];
  for (int64_t t = 0; t < W; ++t) reg[t] = o[d0 + t];
  for (int64_t j = 0; j < nk; ++j) {
    const float pj = p[j];
    const float* v = vf + j * D + d0;
    for (int64_t t = 0; t < W; ++t) reg[t] += pj * v[t];
  }
  for (int64_t t = 0; t < W; ++t) o[d0 + t] = reg[t];
}

#if defined(__AVX512F__)
// Decoding reads each cached row once for a couple of query rows: widen the float16
// values in registers instead of through a buffer.
// The masked forms: GCC 12 warns about the undefined lanes the plain ones start from.
inline __m512 widen16(const uint16_t* h) {
  return _mm512_maskz_cvtph_ps(0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h)));
}

inline float sum_lanes(__m512 v) {
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, v);
  const __m256 s8 = _mm256_add_ps(_mm256_load_ps(lanes), _mm256_load_ps(lanes + 8));
  __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
  s4 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
  s4 = _mm_add_ss(s4, _mm_movehdup_ps(s4));
  return _mm_cvtss_f32(s4);
}

float dot_half(const float* q, const uint16_t* k, int64_t D) {
  __m512 acc = _mm512_setzero_ps();
  for (int64_t d = 0; d < D; d += 16) acc = _mm512_fmadd_ps(_mm512_loadu_ps(q + d), widen16(k + d), acc);
  return sum_lanes(acc);
}

// 16 vectors' lane sums as one vector (lane j holds the sum of v[j]): three rounds of
// pairwise adds instead of sixteen separate horizontal sums. (The all-lanes masked forms:
// GCC 12 warns about the undefined lanes the plain ones start from.)
inline __m512 sum_lanes16(const __m512 v[16]) {
  __m512 x[8], y[4];
  for (int i = 0; i < 8; ++i)  // per 128-bit block: lanes 0, 2 from v[2i], lanes 1, 3 from v[2i + 1]
    x[i] = _mm512_add_ps(_mm512_maskz_unpacklo_ps(0xFFFF, v[2 * i], v[2 * i + 1]),
                         _mm512_maskz_unpackhi_ps(0xFFFF, v[2 * i], v[2 * i + 1]));
  for (int i = 0; i < 4; ++i)  // per block: one lane each for v[4i] .. v[4i + 3]
    y[i] = _mm512_add_ps(_mm512_shuffle_ps(x[2 * i], x[2 * i + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm512_shuffle_ps(x[2 * i], x[2 * i + 1], _MM_SHUFFLE(3, 2, 3, 2)));
  const __m512 s01 = _mm512_add_ps(_mm512_maskz_shuffle_f32x4(0xFFFF, y[0], y[1], _MM_SHUFFLE(1, 0, 1, 0)),
                                   _mm512_maskz_shuffle_f32x4(0xFFFF, y[0], y[1], _MM_SHUFFLE(3, 2, 3, 2)));
  const __m512 s23 = _mm512_add_ps(_mm512_maskz_shuffle_f32x4(0xFFFF, y[2], y[3], _MM_SHUFFLE(1, 0, 1, 0)),
                                   _mm512_maskz_shuffle_f32x4(0xFFFF, y[2], y[3], _MM_SHUFFLE(3, 2, 3, 2)));
  return _mm512_add_ps(_mm512_maskz_shuffle_f32x4(0xFFFF, s01, s23, _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm512_maskz_shuffle_f32x4(0xFFFF, s01, s23, _MM_SHUFFLE(3, 1, 3, 1)));
}

// One query row's scores against 16 consecutive cached keys: sixteen running sums side by
// side, where one dot product at a time would wait on each multiply-add before the next.
inline void score_sixteen(const float* q, const uint16_t* k, int64_t D, float* scores) {
  __m512 acc[16];
#pragma GCC unroll 16
  for (int j = 0; j < 16; ++j) acc[j] = _mm512_setzero_ps();
  for (int64_t d = 0; d < D; d += 16) {
    const __m512 qd = _mm512_loadu_ps(q + d);
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) acc[j] = _mm512_fmadd_ps(qd, widen16(k + j * D + d), acc[j]);
  }
  _mm512_storeu_ps(scores, sum_lanes16(acc));
}

// o += sum_j p[j] * v[j] with the C running sums of a row in registers, each advanced once
// per key, so consecutive keys do not wait on one another.
template <int C>
void accumulate_half_values_fixed(float* o, const float* p, const uint16_t* v, int64_t nk) {
  __m512 r[C];
#pragma GCC unroll 16
  for (int c = 0; c < C; ++c) r[c] = _mm512_loadu_ps(o + 16 * c);
  for (int64_t j = 0; j < nk; ++j) {
    const __m512 pj = _mm512_set1_ps(p[j]);
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) r[c] = _mm512_fmadd_ps(pj, widen16(v + j * C * 16 + 16 * c), r[c]);
  }
#pragma GCC unroll 16
  for (int c = 0; c < C; ++c) _mm512_storeu_ps(o + 16 * c, r[c]);
}

void accumulate_half_values(float* o, const float* p, const uint16_t* v, int64_t nk, int64_t D) {
  switch (D) {
    case 64: return accumulate_half_values_fixed<4>(o, p, v, nk);
    case 128: return accumulate_half_values_fixed<8>(o, p, v, nk);
    case 256: return accumulate_half_values_fixed<16>(o, p, v, nk);
    default: break;
  }
  for (int64_t d0 = 0; d0 < D; d0 += 16) {
    __m512 r = _mm512_loadu_ps(o + d0);
    for (int64_t j = 0; j < nk; ++j) r = _mm512_fmadd_ps(_mm512_set1_ps(p[j]), widen16(v + j * D + d0), r);
    _mm512_storeu_ps(o + d0, r);
  }
}

// Two query rows' scores against 8 consecutive cached keys, each key chunk widened once
// for both rows (decoding with two query heads per kv head reads every key for two rows).
inline void score_pair_eight(const float* qa, const float* qb, const uint16_t* k, int64_t D, float* sa,
                             float* sb) {
  __m512 acc[16];
#pragma GCC unroll 16
  for (int j = 0; j < 16; ++j) acc[j] = _mm512_setzero_ps();
  for (int64_t d = 0; d < D; d += 16) {
    const __m512 xa = _mm512_loadu_ps(qa + d), xb = _mm512_loadu_ps(qb + d);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      const __m512 kj = widen16(k + j * D + d);
      acc[j] = _mm512_fmadd_ps(xa, kj, acc[j]);
      acc[8 + j] = _mm512_fmadd_ps(xb, kj, acc[8 + j]);
    }
  }
  // Lanes 0-7 of the sums are row a's, 8-15 row b's.
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, sum_lanes16(acc));
  std::copy(lanes, lanes + 8, sa);
  std::copy(lanes + 8, lanes + 16, sb);
}

// oa += sum_j pa[j] * v[j] and ob += sum_j pb[j] * v[j], D = 16 * C, each value row widened
// once for both.
template <int C>
void accumulate_pair_fixed(float* oa, float* ob, const float* pa, const float* pb, const uint16_t* v,
                           int64_t nk) {
  __m512 ra[C], rb[C];
#pragma GCC unroll 16
  for (int c = 0; c < C; ++c) {
    ra[c] = _mm512_loadu_ps(oa + 16 * c);
    rb[c] = _mm512_loadu_ps(ob + 16 * c);
  }
  for (int64_t j = 0; j < nk; ++j) {
    const __m512 a = _mm512_set1_ps(pa[j]), b = _mm512_set1_ps(pb[j]);
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c) {
      const __m512 vc = widen16(v + j * C * 16 + 16 * c);
      ra[c] = _mm512_fmadd_ps(a, vc, ra[c]);
      rb[c] = _mm512_fmadd_ps(b, vc, rb[c]);
    }
  }
#pragma GCC unroll 16
  for (int c = 0; c < C; ++c) {
    _mm512_storeu_ps(oa + 16 * c, ra[c]);
    _mm512_storeu_ps(ob + 16 * c, rb[c]);
  }
}

// Both rows' value sums at once where a kernel holds them in registers (two rows of 256
// would not fit); false leaves them to the one-row version.
bool accumulate_pair(float* oa, float* ob, const float* pa, const float* pb, const uint16_t* v, int64_t nk,
                     int64_t D) {
  switch (D) {
    case 64: accumulate_pair_fixed<4>(oa, ob, pa, pb, v, nk); return true;
    case 128: accumulate_pair_fixed<8>(oa, ob, pa, pb, v, nk); return true;
    default: return false;
  }
}
#endif

// Scales a tile row's scores of the keys it sees, entries [from, to) of n, and sets the
// others to -inf; returns the largest. (Written for the vector unit, as is sum_of: as
// scalar loops these cost a decoding head about as much as its dot products.)
float scale_seen(float* sr, int64_t n, int64_t from, int64_t to, float scale) {
  const float neg_inf = -std::numeric_limits<float>::infinity();
#if defined(__AVX512F__)
  const __m512 none = _mm512_set1_ps(neg_inf), factor = _mm512_set1_ps(scale);
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m512 most = none;
  for (int64_t c = 0; c < n; c += 16) {
    const __m512i j = _mm512_add_epi32(lane, _mm512_set1_epi32(int32_t(c)));
    const __mmask16 stored = _mm512_cmplt_epi32_mask(j, _mm512_set1_epi32(int32_t(n)));
    const __mmask16 seen = stored & _mm512_cmpge_epi32_mask(j, _mm512_set1_epi32(int32_t(from))) &
                           _mm512_cmplt_epi32_mask(j, _mm512_set1_epi32(int32_t(to)));
    const __m512 v = _mm512_mask_mul_ps(none, seen, _mm512_maskz_loadu_ps(stored, sr + c), factor);
    _mm512_mask_storeu_ps(sr + c, stored, v);
    most = _mm512_maskz_max_ps(0xFFFF, v, most);  // a NaN score is passed over, as std::max does
  }
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, most);
  return *std::max_element(lanes, lanes + 16);
#else
  float most = neg_inf;
  for (int64_t j = 0; j < n; ++j) {
    sr[j] = j >= from && j < to ? sr[j] * scale : neg_inf;
    most = std::max(most, sr[j]);
  }
  return most;
#endif
}

float sum_of(const float* v, int64_t n) {
#if defined(__AVX512F__)
  __m512 sum = _mm512_setzero_ps();
  for (int64_t c = 0; c < n; c += 16) {
    const __mmask16 in = n - c >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - c)) - 1);
    sum = _mm512_add_ps(sum, _mm512_maskz_loadu_ps(in, v + c));
  }
  return sum_lanes(sum);
#else
  float sum = 0;
  for (int64_t j = 0; j < n; ++j) sum += v[j];
  return sum;
#endif
}

// One part of a head's keys, for attention split over its keys: each row's running
// maximum score, sum of exponentials and unnormalised value sums, merged afterwards.
struct PartialRows {
  float* maxima;  // [R]
  float* sums;    // [R]
  float* acc;     // [R, D]
};

// A head's tiles shared between the task that walks them from the front and threads
// done early that take them from the back (see attend_sharing_tiles).
struct TileSpan {
  std::atomic<uint64_t> span{0};  // front tile << 32 | end tile, counted from the head's first
  bool take_front() {
    uint64_t w = span.load(std::memory_order_relaxed);
    while ((w >> 32) < (w & 0xffffffff))
      if (span.compare_exchange_weak(w, w + (uint64_t(1) << 32), std::memory_order_acq_rel)) return true;
    return false;
  }
};

// Queries [i0, i0 + nq) of kv head g (with every query head sharing it) over the keys in
// [key_from, key_to) (key_from a multiple of kKeyTile) that they see. Writes the normalised
// rows into `out`, or with `partial` that part's unnormalised state there instead. With
// `front`, each tile is first claimed from it, and the walk stops at the first refused.
void attend_block(const float* q, const uint16_t* keys, const uint16_t* values, const CachedAttentionShape& s,
                  int64_t g, int64_t i0, int64_t nq, float* out, int64_t key_from, int64_t key_to,
                  const PartialRows* partial, TileSpan* front = nullptr) {
  const int64_t D = s.head_dim, L = s.queries;
  const int64_t rep = s.query_heads / s.kv_heads;
  const int64_t R = rep * nq;
  const float neg_inf = -std::numeric_limits<float>::infinity();
  const uint16_t* K = keys + g * s.capacity * D;
  const uint16_t* V = values + g * s.capacity * D;

#if defined(__AVX512F__)
  const bool direct = R < kRowsForTranspose && D % 16 == 0;
#else
  const bool direct = false;
#endif
  // Widened tiles only where they are used: a decoding task runs once per layer per
  // token, and zero-filling buffers it never reads would cost more than its work.
  const size_t tile = direct ? 0 : size_t(kKeyTile * D);
  // One buffer per thread, kept between calls: a decoding step runs this per head and per
  // stolen tile in every layer, and allocating each time showed up beside its reads.
  const size_t sizes[7] = {size_t(R * D),        tile,      tile,     R >= kRowsForTranspose ? tile : 0,
                           size_t(R * kKeyTile), size_t(R), size_t(R)};
  thread_local std::vector<float> scratch;
  thread_local std::vector<char> live_rows;
  size_t total = 0;
  for (size_t n : sizes) total += n;
  if (scratch.size() < total) scratch.resize(total);
  std::span<float> parts[7];
  for (size_t i = 0, at = 0; i < 7; at += sizes[i], ++i) parts[i] = {scratch.data() + at, sizes[i]};
  std::span<float> acc = parts[0], kf = parts[1], vf = parts[2], kt = parts[3], scores = parts[4],
                   row_max = parts[5], row_sum = parts[6];
  std::fill(scratch.begin(), scratch.begin() + ptrdiff_t(total), 0.0f);
  std::fill(row_max.begin(), row_max.end(), neg_inf);
  live_rows.assign(size_t(R), 0);       // within its capacity after the first call
  std::vector<char>& live = live_rows;  // rows whose values this tile adds to
  auto query_row = [&](int64_t r) { return q + ((g * rep + r / nq) * L + i0 + r % nq) * D; };

  const int64_t first_pos = s.offset + i0;
  const int64_t last_pos = std::min(s.offset + i0 + nq, key_to) - 1;  // the last key read
  const int64_t begin = std::max(key_from, s.window > 0 ? std::max<int64_t>(0, first_pos - s.window + 1) : 0);
  for (int64_t j0 = begin / kKeyTile * kKeyTile; j0 <= last_pos; j0 += kKeyTile) {
    if (front && !front->take_front()) break;
    const int64_t nk = std::min(kKeyTile, last_pos + 1 - j0);
    // The cache rows come from memory: ask for the next tile's while this one computes.
    // The direct path asks a few rows at a time as it scores (see below): a whole
    // tile's prefetches at once would fill the core's miss queue and stall the scoring
    // behind them. What has not arrived by the next tile, touch_rows waits for there.
    const int64_t next = std::min(kKeyTile, std::max<int64_t>(0, last_pos + 1 - j0 - kKeyTile));
    auto prefetch_next = [&](int64_t j, int64_t count) {
      prefetch_rows(K, V, j0 + kKeyTile + j, std::clamp<int64_t>(next - j, 0, count), D);
    };
    if (direct) {
      touch_rows(K, V, j0, nk, D);
    } else {
      prefetch_next(0, kKeyTile);
      widen_half(K + j0 * D, kf.data(), nk * D);
      widen_half(V + j0 * D, vf.data(), nk * D);
    }

    if (R >= kRowsForTranspose) {
      for (int64_t j = 0; j < nk; ++j)
        for (int64_t d = 0; d < D; ++d) kt[size_t(d * kKeyTile + j)] = kf[size_t(j * D + d)];
      int64_t r = 0;
      for (; r + 4 <= R; r += 4) {
        const float* rows[4] = {query_row(r), query_row(r + 1), query_row(r + 2), query_row(r + 3)};
        score_four_rows(rows, kt.data(), D, scores.data() + r * kKeyTile);
      }
      for (; r < R; ++r) {
        float row[kKeyTile] = {};
        const float* qr = query_row(r);
        for (int64_t d = 0; d < D; ++d) {
          const float qv = qr[d];
          const float* kd = kt.data() + d * kKeyTile;
          for (int64_t j = 0; j < kKeyTile; ++j) row[j] += qv * kd[j];
        }
        std::copy(row, row + nk, scores.data() + r * kKeyTile);
      }
    } else {
      int64_t r = 0;
#if defined(__AVX512F__)
      if (direct) {
        for (; r + 2 <= R; r += 2) {
          const float *qa = query_row(r), *qb = query_row(r + 1);
          float* sa = scores.data() + r * kKeyTile;
          float* sb = sa + kKeyTile;
          int64_t j = 0;
          for (; j + 8 <= nk; j += 8) {
            if (r == 0) prefetch_next(j, 8);
            score_pair_eight(qa, qb, K + (j0 + j) * D, D, sa + j, sb + j);
          }
          if (r == 0) prefetch_next(j, kKeyTile);
          for (; j < nk; ++j) {
            sa[j] = dot_half(qa, K + (j0 + j) * D, D);
            sb[j] = dot_half(qb, K + (j0 + j) * D, D);
          }
        }
      }
#endif
      for (; r < R; ++r) {
        const float* qr = query_row(r);
        int64_t j = 0;
#if defined(__AVX512F__)
        if (direct) {
          for (; j + 16 <= nk; j += 16) {
            if (r == 0) prefetch_next(j, 16);
            score_sixteen(qr, K + (j0 + j) * D, D, scores.data() + r * kKeyTile + j);
          }
          if (r == 0) prefetch_next(j, kKeyTile);
        }
#endif
        for (; j < nk; ++j) {
#if defined(__AVX512F__)
          if (direct) {
            scores[size_t(r * kKeyTile + j)] = dot_half(qr, K + (j0 + j) * D, D);
            continue;
          }
#endif
          scores[size_t(r * kKeyTile + j)] = dot(qr, kf.data() + j * D, D);
        }
      }
    }

    std::fill(live.begin(), live.end(), 0);
    for (int64_t r = 0; r < R; ++r) {
      const int64_t pos = s.offset + i0 + r % nq;
      float* sr = scores.data() + r * kKeyTile;
      // The keys this row sees are tile entries [seen_from, seen_to).
      const int64_t seen_from = s.window > 0 ? std::max<int64_t>(0, pos - s.window + 1 - j0) : 0;
      const int64_t seen_to = std::min(nk, pos + 1 - j0);
      if (seen_from >= seen_to) continue;
      float tile_max = scale_seen(sr, nk, seen_from, seen_to, s.scale);
      if (s.softcap > 0 && tile_max != neg_inf)
        tile_max = softcap_values(sr + seen_from, sr + seen_from, seen_to - seen_from, s.softcap);
      if (tile_max == neg_inf) continue;
      const float new_max = std::max(row_max[size_t(r)], tile_max);
      const float correction = row_max[size_t(r)] == neg_inf ? 0.0f : std::exp(row_max[size_t(r)] - new_max);
      row_max[size_t(r)] = new_max;
      for (int64_t j = 0; j < nk; ++j) sr[j] -= new_max;
      exp_non_positive(sr, sr, nk);
      row_sum[size_t(r)] = row_sum[size_t(r)] * correction + sum_of(sr, nk);
      float* o = acc.data() + r * D;
      if (correction != 1.0f)
        for (int64_t d = 0; d < D; ++d) o[d] *= correction;
      if (direct) {
        live[size_t(r)] = 1;  // its values are summed below, with its pair's
        continue;
      }
      int64_t d0 = 0;
      for (; d0 + 64 <= D; d0 += 64) accumulate_values<64>(o, sr, vf.data(), nk, D, d0);
      for (; d0 + 16 <= D; d0 += 16) accumulate_values<16>(o, sr, vf.data(), nk, D, d0);
      for (; d0 < D; ++d0) accumulate_values<1>(o, sr, vf.data(), nk, D, d0);
    }
#if defined(__AVX512F__)
    if (direct)
      for (int64_t r = 0; r < R; ++r) {
        float* o = acc.data() + r * D;
        const float* sr = scores.data() + r * kKeyTile;
        if (r + 1 < R && live[size_t(r)] && live[size_t(r + 1)] &&
            accumulate_pair(o, o + D, sr, sr + kKeyTile, V + j0 * D, nk, D)) {
          ++r;
          continue;
        }
        if (live[size_t(r)]) accumulate_half_values(o, sr, V + j0 * D, nk, D);
      }
#endif
  }

  if (partial) {
    std::copy(row_max.begin(), row_max.end(), partial->maxima);
    std::copy(row_sum.begin(), row_sum.end(), partial->sums);
    std::copy(acc.begin(), acc.end(), partial->acc);
    return;
  }
  const int64_t width = s.query_heads * D;
  for (int64_t r = 0; r < R; ++r) {
    const int64_t head = g * rep + r / nq, i = i0 + r % nq;
    const float inv = row_sum[size_t(r)] > 0 ? 1.0f / row_sum[size_t(r)] : 0.0f;
    const float* o = acc.data() + r * D;
    float* dst = out + i * width + head * D;
    for (int64_t d = 0; d < D; ++d) dst[d] = o[d] * inv;
  }
}

// prepare(g) for every kv head g, spread over the pool: the heads a step needs prepared
// before anything reads the cache.
void prepare_every_head(int64_t kv_heads, const std::function<void(int64_t)>& prepare,
                        tensor::ThreadPool* pool) {
  auto run = [&](int64_t g0, int64_t g1, int) {
    for (int64_t g = g0; g < g1; ++g) prepare(g);
  };
  if (pool)
    pool->parallel_for(kv_heads, run, 1);
  else
    run(0, kv_heads, 0);
}

// The first key a decoding step reads (a multiple of kKeyTile), and how many tiles of keys
// from there it reads; 0 tiles if it does not share them out (see attend_sharing_tiles).
struct SharedTiles {
  int64_t first_key = 0, tiles = 0;
};
SharedTiles shared_tiles(const CachedAttentionShape& s, const tensor::ThreadPool* pool) {
  if (s.queries > kQueryBlock || !pool || pool->size() < 2) return {};
  const int64_t first_key =
      s.window > 0 ? std::max<int64_t>(0, s.offset - s.window + 1) / kKeyTile * kKeyTile : 0;
  const int64_t tiles = (s.offset + s.queries - first_key + kKeyTile - 1) / kKeyTile;
  return {first_key, tiles >= kTilesToShare ? tiles : 0};
}

// The kv heads worker w attends first: w, w + threads, ... (see warm_cached_attention).
int64_t preferred_head(int64_t worker, int64_t k, int64_t threads) { return worker + k * threads; }

// Decoding: one task per kv head, which prepares the head and walks its key tiles from
// the front, while threads done with their own head take single tiles from the back of
// the head with the most left, so that the loop ends nearly together on cores of unequal
// speed. Each stolen tile leaves its own partial state; whoever finishes a head's last
// tile merges them. A task takes the head its worker was told to fetch ahead if no other
// has, else the first one left.
void attend_sharing_tiles(const float* q, const uint16_t* keys, const uint16_t* values,
                          const CachedAttentionShape& s, const SharedTiles& shared, float* out,
                          tensor::ThreadPool& pool, const std::function<void(int64_t)>& prepare) {
  const int64_t D = s.head_dim, H = s.kv_heads, nq = s.queries;
  const int64_t R = s.query_heads / H * nq;
  const int64_t first_key = shared.first_key, tiles = shared.tiles;
  const int64_t end_key = s.offset + nq;
  auto tile_start = [&](int64_t t) { return first_key + t * kKeyTile; };

  // Per head: the owner's state, then one per tile, each written before it is read
  // (kept between calls: a decoding step makes one of these per layer).
  const size_t stride = size_t(R * (D + 2));
  thread_local std::vector<float> kept;
  if (kept.size() < size_t(H * (tiles + 1)) * stride) kept.resize(size_t(H * (tiles + 1)) * stride);
  float* state = kept.data();  // the workers must see this thread's buffer
  auto partial_of = [&](int64_t g, int64_t slot) {
    float* base = state + size_t(g * (tiles + 1) + slot) * stride;
    return PartialRows{base, base + R, base + 2 * R};
  };
  thread_local int64_t kept_heads = 0;
  thread_local std::unique_ptr<TileSpan[]> kept_spans;
  thread_local std::unique_ptr<std::atomic<int64_t>[]> kept_finished;
  thread_local std::unique_ptr<std::atomic<bool>[]> kept_ready, kept_owned;
  if (kept_heads < H) {
    kept_spans.reset(new TileSpan[size_t(H)]);
    kept_finished.reset(new std::atomic<int64_t>[size_t(H)]);
    kept_ready.reset(new std::atomic<bool>[size_t(H)]);
    kept_owned.reset(new std::atomic<bool>[size_t(H)]);
    kept_heads = H;
  }
  // Plain pointers: the workers must see this thread's arrays, not their own.
  TileSpan* spans = kept_spans.get();
  std::atomic<int64_t>* finished = kept_finished.get();
  std::atomic<bool>*ready = kept_ready.get(), *owned = kept_owned.get();
  for (int64_t g = 0; g < H; ++g) {
    spans[size_t(g)].span.store(uint64_t(tiles), std::memory_order_relaxed);
    finished[size_t(g)].store(0, std::memory_order_relaxed);
    ready[size_t(g)].store(false, std::memory_order_relaxed);
    owned[size_t(g)].store(false, std::memory_order_relaxed);
  }
  // Each of the H owning tasks takes one head, so one is always left for it.
  const int64_t threads = pool.size();
  auto take_head = [&](int worker) {
    for (int64_t k = 0, g = preferred_head(worker, 0, threads); g < H;
         g = preferred_head(worker, ++k, threads))
      if (!owned[size_t(g)].exchange(true, std::memory_order_relaxed)) return g;
    int64_t g = 0;
    while (owned[size_t(g)].exchange(true, std::memory_order_relaxed)) ++g;
    return g;
  };

  auto merge = [&](int64_t g) {
    const int64_t rep = s.query_heads / H, width = s.query_heads * D;
    const int64_t owner_end = int64_t(spans[size_t(g)].span.load(std::memory_order_relaxed) >> 32);
    const float neg_inf = -std::numeric_limits<float>::infinity();
    thread_local std::vector<float> row;
    row.resize(static_cast<size_t>(D));
    for (int64_t r = 0; r < R; ++r) {
      // The owner's state (slot 0) and each stolen tile's (slots owner_end + 1 ...).
      auto each = [&](auto&& f) {
        f(partial_of(g, 0));
        for (int64_t t = owner_end; t < tiles; ++t) f(partial_of(g, t + 1));
      };
      float top = neg_inf;
      each([&](const PartialRows& p) { top = std::max(top, p.maxima[r]); });
      float sum = 0;
      std::fill(row.begin(), row.end(), 0.0f);
      if (top != neg_inf)
        each([&](const PartialRows& p) {
          if (p.maxima[r] == neg_inf) return;
          const float weight = std::exp(p.maxima[r] - top);
          sum += weight * p.sums[r];
          for (int64_t d = 0; d < D; ++d) row[size_t(d)] += weight * p.acc[r * D + d];
        });
      const float inv = sum > 0 ? 1.0f / sum : 0.0f;
      float* dst = out + (r % nq) * width + (g * rep + r / nq) * D;
      for (int64_t d = 0; d < D; ++d) dst[d] = row[size_t(d)] * inv;
    }
  };
  auto finish = [&](int64_t g, int64_t count) {
    if (count > 0 && finished[size_t(g)].fetch_add(count, std::memory_order_acq_rel) + count == tiles)
      merge(g);
  };

  // Tasks [0, H) own a head each; any beyond (fewer heads than threads) only take tiles.
  auto run = [&](int64_t t0, int64_t t1, int worker) {
    for (int64_t t = t0; t < std::min(t1, H); ++t) {
      const int64_t g = take_head(worker);
      if (prepare) prepare(g);
      ready[size_t(g)].store(true, std::memory_order_release);
      const PartialRows mine = partial_of(g, 0);
      attend_block(q, keys, values, s, g, 0, nq, out, first_key, end_key, &mine, &spans[size_t(g)]);
      finish(g, int64_t(spans[size_t(g)].span.load(std::memory_order_acquire) >> 32));
    }
    // Then single tiles from the back of the prepared head with the most left, while
    // its owner would still have two or more to walk. Only a task that owns no head
    // waits for heads still being prepared: every owning task was claimed before it,
    // and each takes and prepares a head.
    const bool may_wait = t0 >= H;
    while (true) {
      int64_t victim = -1;
      uint64_t seen = 0, most = 1;
      bool unprepared = false;
      for (int64_t g = 0; g < H; ++g) {
        if (!ready[size_t(g)].load(std::memory_order_acquire)) {
          unprepared = true;
          continue;
        }
        const uint64_t w = spans[size_t(g)].span.load(std::memory_order_acquire);
        const uint64_t left = (w & 0xffffffff) - std::min(w & 0xffffffff, w >> 32);
        if (left > most) {
          most = left;
          victim = g;
          seen = w;
        }
      }
      if (victim < 0) {
        if (!may_wait || !unprepared) return;
        spin_pause();
        continue;
      }
      const uint64_t end = (seen & 0xffffffff) - 1;
      if (!spans[size_t(victim)].span.compare_exchange_strong(seen, (seen & ~uint64_t(0xffffffff)) | end,
                                                              std::memory_order_acq_rel))
        continue;
      const PartialRows stolen = partial_of(victim, int64_t(end) + 1);
      attend_block(q, keys, values, s, victim, 0, nq, out, tile_start(int64_t(end)),
                   std::min(end_key, tile_start(int64_t(end) + 1)), &stolen);
      finish(victim, 1);
    }
  };
  pool.parallel_for(std::max<int64_t>(H, pool.size()), run, 1);
}

}  // namespace

void warm_cached_attention_tiled(const uint16_t* keys, const uint16_t* values,
                                 const CachedAttentionShape& shape, tensor::ThreadPool* pool) {
  // With fewer kv heads than threads, workers with no head of their own come to the loop
  // first (the others are still fetching) and take the heads fetched for other workers
  // (measured: 8 threads, 2 heads, none attended by the worker that fetched it).
  const SharedTiles shared = shared_tiles(shape, pool);
  if (shared.tiles == 0 || shape.kv_heads < pool->size()) return;
  const int64_t threads = pool->size(), per_worker = tensor::ThreadPool::kWarmRegions / 2;
  const size_t bytes = size_t(std::min(
      kWarmBytesPerHead, (shape.offset - shared.first_key) * shape.head_dim * int64_t(sizeof(uint16_t))));
  thread_local std::vector<tensor::ThreadPool::Region> regions;  // kept: one call per layer per token
  regions.assign(size_t(threads * tensor::ThreadPool::kWarmRegions), {});
  for (int64_t w = 1; w < threads; ++w)
    for (int64_t k = 0; k < per_worker && preferred_head(w, k, threads) < shape.kv_heads; ++k) {
      const int64_t row = preferred_head(w, k, threads) * shape.capacity + shared.first_key;
      const size_t at = size_t(w * tensor::ThreadPool::kWarmRegions + 2 * k);
      regions[at] = {keys + row * shape.head_dim, bytes};
      regions[at + 1] = {values + row * shape.head_dim, bytes};
    }
  pool->warm(regions, true);
}

void cached_attention_tiled(const float* q, const uint16_t* keys, const uint16_t* values,
                            const CachedAttentionShape& shape, float* out, tensor::ThreadPool* pool,
                            const std::function<void(int64_t)>& prepare) {
  const SharedTiles shared = shared_tiles(shape, pool);
  if (shared.tiles > 0) {
    attend_sharing_tiles(q, keys, values, shape, shared, out, *pool, prepare);
    return;
  }
  const int64_t blocks = (shape.queries + kQueryBlock - 1) / kQueryBlock;
  const int64_t tasks = shape.kv_heads * blocks;
  const bool prepare_in_task = prepare && blocks == 1;
  if (prepare && !prepare_in_task) prepare_every_head(shape.kv_heads, prepare, pool);
  auto run = [&](int64_t t0, int64_t t1, int) {
    for (int64_t t = t0; t < t1; ++t) {
      // Later query blocks see more keys: alternate heavy and light ones so every
      // contiguous chunk of tasks carries a similar load.
      const int64_t u = t % 2 == 0 ? t / 2 : tasks - 1 - t / 2;
      const int64_t block = blocks - 1 - u / shape.kv_heads, g = u % shape.kv_heads;
      const int64_t i0 = block * kQueryBlock;
      if (prepare_in_task) prepare(g);
      attend_block(q, keys, values, shape, g, i0, std::min(kQueryBlock, shape.queries - i0), out, 0,
                   shape.offset + shape.queries, nullptr);
    }
  };
  if (pool)
    pool->parallel_for(tasks, run, 1);
  else
    run(0, tasks, 0);
}

}  // namespace tensor::detail
