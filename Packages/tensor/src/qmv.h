#pragma once
// The quantized matrix-vector kernel: one signature, a scalar reference that always
// builds and a SIMD version compiled when the target has it.

#include <cstdint>
#include <type_traits>
#include <vector>

#include "tensor/Dtype.h"

namespace tensor::detail {

// Value k of a packed row. MLX packs a row as one little-endian bit stream, value k in bits
// [k * bits, (k + 1) * bits); at 3 and 6 bits a value may straddle two words.
inline uint32_t packed_value(const uint32_t* row, int64_t k, int bits) {
  const int64_t bit = k * bits;
  const int off = int(bit & 31);
  uint64_t v = row[bit >> 5] >> off;
  if (off + bits > 32) v |= uint64_t(row[(bit >> 5) + 1]) << (32 - off);
  return uint32_t(v) & ((1u << bits) - 1);
}

// Whether the kernels for this width multiply x rounded to int16 per group (see QmvArgs):
// 3, 4 and 6 bits do; 2 and 8 bits use x as it is.
inline bool int16_activations(int bits) { return bits == 3 || bits == 4 || bits == 6; }

// x prepared for the 3-, 4- and 6-bit kernels, once per product and shared by every thread:
// xq = round(x / dx) per group in natural order; xe the same values laid out for the SIMD
// kernels (each full 128-value block as 4 runs of 32: run s holds values 4i+s; a trailing
// 64-value block as 4 runs of 16; the rest natural); dx and xsum per group.
struct QmvActivations {
  std::vector<int16_t> xq, xe;
  std::vector<float> dx, xsum;
};
// The fastest version this build has; the others are compared with the scalar one.
void prepare_activations(const float* x, int64_t K, int group_size, QmvActivations& out);
void prepare_activations_scalar(const float* x, int64_t K, int group_size, QmvActivations& out);
void prepare_activations_avx512(const float* x, int64_t K, int group_size, QmvActivations& out);
// Only out.xsum, all the 8-bit kernels read of prepared activations.
void prepare_group_sums(const float* x, int64_t K, int group_size, QmvActivations& out);
// The sums of x over each group of group_size (a multiple of 16) into out[K / group_size].
void group_sums_avx512(const float* x, int64_t K, int group_size, float* out);
using ActivationPreparer = void (*)(const float*, int64_t, int, QmvActivations&);
struct NamedActivationPreparer {
  const char* name;
  ActivationPreparer fn;
};
// Every version this build has, the scalar one first.
std::vector<NamedActivationPreparer> activation_preparers();

// The packed rows [row0, row1) of a quantized matrix times x.
struct QmvArgs {
  const float* x = nullptr;      // [K]
  const uint32_t* w = nullptr;   // [N, K * bits / 32]
  const void* scales = nullptr;  // [N, K / group_size], dtype `scale_type`
  const void* biases = nullptr;  // same
  Dtype scale_type = float32;    // float32, float16 or bfloat16
  float* y = nullptr;            // [N]
  int64_t K = 0;
  int group_size = 64;
  int bits = 4;
  // x prepared (for 8 bits only its group sums are read, for 2 bits nothing); null: each
  // call prepares it.
  const QmvActivations* act = nullptr;
  // Row streams one thread walks side by side (2 or 4; the int16 AVX-512 kernels). Four
  // keep one core's memory requests flowing best; with every core reading, two each
  // measured faster (fewer streams competing for the memory's open rows). For qmv_pair,
  // 4 takes two neighbouring rows of each range at a time.
  int stripes = 4;
};

// y[r] = sum_k x[k] * (scale * q[r, k] + bias) for r in [row0, row1).
//
// For 3, 4 and 6 bits, x is first rounded to 16-bit integers per group (xq = round(x / dx)
// with dx = max|x| / 32767 over the group), so the products sum exactly in integers:
//   y[r] = sum_g scale_g * dx_g * sum_k(q * xq) + bias_g * sum_k(x)
// The bias term uses the exact float sums. Every version computes this same formula, so
// they agree to float rounding; 2 and 8 bits use x as it is.
void qmv_rows_scalar(const QmvArgs& a, int64_t row0, int64_t row1);
// The SIMD versions, defined only where qmv_avx2.cpp / qmv_avx512.cpp are compiled in.
void qmv_rows_avx2(const QmvArgs& a, int64_t row0, int64_t row1);
void qmv_rows_avx512(const QmvArgs& a, int64_t row0, int64_t row1);

// Rows [r0, r0 + len) and [s0, s0 + len) (r0 + len <= s0) walked side by side, as two
// streams; rows below `limit` (the matrix's) may be fetched ahead. Same results as
// qmv_rows over both ranges.
void qmv_pair(const QmvArgs& a, int64_t r0, int64_t s0, int64_t len, int64_t limit);
void qmv_pair_avx512(const QmvArgs& a, int64_t r0, int64_t s0, int64_t len, int64_t limit);

using QmvKernel = void (*)(const QmvArgs&, int64_t, int64_t);
struct NamedQmvKernel {
  const char* name;
  QmvKernel fn;
};
// Every version this build has, the fastest last (tests compare each with the scalar one).
std::vector<NamedQmvKernel> qmv_kernels();
// The fastest version this build has.
void qmv_rows(const QmvArgs& a, int64_t row0, int64_t row1);

// Rounds x to int16 per group as described above; xq has K entries, dx and xsum K / gs.
void quantize_activations(const float* x, int64_t K, int group_size, int16_t* xq, float* dx, float* xsum);

// Half-precision activations and results of the decode path, n values (t is float16 or
// bfloat16): the generic conversion goes one value at a time, which costs microseconds per
// product at these sizes. Widening is exact; narrowing to float16 rounds to nearest even.
void widen_to_float(const uint16_t* src, Dtype t, float* dst, int64_t n);
void narrow_to_float16(const float* src, uint16_t* dst, int64_t n);

// Dequantizes packed rows [row0, row1) into out (row-major, K floats per row).
void dequantize_rows(const QmvArgs& a, int64_t row0, int64_t row1, float* out);

inline float load_scale(const void* p, Dtype t, int64_t i);

// f(std::integral_constant<Dtype::Val, t>{}) for the scale type t (float16, bfloat16, else
// float32): the kernels are compiled once per scale type.
template <class F>
inline void with_scale_type(Dtype t, F&& f) {
  using V = Dtype::Val;
  if (t == float16) return f(std::integral_constant<V, V::float16>{});
  if (t == bfloat16) return f(std::integral_constant<V, V::bfloat16>{});
  return f(std::integral_constant<V, V::float32>{});
}

}  // namespace tensor::detail

#include "tensor/Half.h"

namespace tensor::detail {
inline float load_scale(const void* p, Dtype t, int64_t i) {
  if (t == float16) return half_to_float(static_cast<const uint16_t*>(p)[i]);
  if (t == bfloat16) return bf16_to_float(static_cast<const uint16_t*>(p)[i]);
  return static_cast<const float*>(p)[i];
}
}  // namespace tensor::detail
