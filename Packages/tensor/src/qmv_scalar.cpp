// Scalar reference of the quantized matrix-vector product; always built.

#include "qmv.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tensor::detail {

// Computes y = Wx for packed weights in plain C++, with one scale and bias per group of each row.
// At the widths int16_activations selects, x is first rounded to int16 per group and the dot
// products are exact integers; at the others x stays float. The rounded form comes from the caller
// through act, or is made on the spot when act is null. Dequantization unpacks the same rows to
// floats by its own byte-wise route.
void quantize_activations(const float* x, int64_t K, int group_size, int16_t* xq, float* dx, float* xsum) {
  for (int64_t g = 0; g < K / group_size; ++g) {
    const float* v = x + g * group_size;
    float m = 0, s = 0;
    for (int i = 0; i < group_size; ++i) {
      m = std::max(m, std::fabs(v[i]));
      s += v[i];
    }
    const float d = m / 32767.0f;
    const float inv = d > 0 ? 1.0f / d : 0.0f;
    for (int i = 0; i < group_size; ++i) {
      // Non-finite inputs give 0 here; the float sum still carries them into y.
      const float q = std::nearbyint(v[i] * inv);
      xq[g * group_size + i] = std::isfinite(q) ? int16_t(std::clamp(q, -32767.0f, 32767.0f)) : 0;
    }
    dx[g] = d;
    xsum[g] = s;
  }
}

void prepare_activations_scalar(const float* x, int64_t K, int group_size, QmvActivations& out) {
  const int64_t groups = K / group_size;
  out.xq.resize(static_cast<size_t>(K));
  out.xe.resize(static_cast<size_t>(K));
  out.dx.resize(static_cast<size_t>(groups));
  out.xsum.resize(static_cast<size_t>(groups));
  quantize_activations(x, K, group_size, out.xq.data(), out.dx.data(), out.xsum.data());
  const int16_t* q = out.xq.data();
  int16_t* e = out.xe.data();
  // Whole blocks of 128 are regrouped by index modulo 4 into four runs of 32, so e[0], e[1] hold
  // q[0], q[4] and e[32], e[33] hold q[1], q[5].
  const int64_t full = K / 128 * 128;
  for (int64_t b = 0; b < full; b += 128)
    for (int s = 0; s < 4; ++s)
      for (int i = 0; i < 32; ++i) e[b + s * 32 + i] = q[b + 4 * i + s];
  int64_t k = full;
  // Fewer than 128 values remain, so one block of 64 at most fits; K = 224 splits into 128, 64 and
  // a tail of 32 copied in order.
  if (k + 64 <= K) {
    for (int s = 0; s < 4; ++s)
      for (int i = 0; i < 16; ++i) e[k + s * 16 + i] = q[k + 4 * i + s];
    k += 64;
  }
  for (; k < K; ++k) e[k] = q[k];
}

namespace {
// 3, 4 and 6 bits: x rounded to int16 per group, exact integer sums per group.
void qmv_rows_int16_scalar(const QmvArgs& a, int64_t row0, int64_t row1) {
  const int64_t K = a.K, gs = a.group_size, groups = K / gs, words = K * a.bits / 32;
  QmvActivations own;
  // The rounding covers all of x whatever the row range, so a caller that splits rows over several
  // calls saves repeating it by passing act.
  if (!a.act) prepare_activations_scalar(a.x, K, a.group_size, own);
  const QmvActivations& p = a.act ? *a.act : own;
  for (int64_t r = row0; r < row1; ++r) {
    const uint32_t* w = a.w + r * words;
    float acc = 0;
    for (int64_t g = 0; g < groups; ++g) {
      // Cannot overflow for groups of 128 even at 6 bits: 63 * 32767 * 128 is about 264 million,
      // well under the int32 limit.
      int32_t dot = 0;
      for (int64_t k = g * gs; k < (g + 1) * gs; ++k)
        dot += int32_t(packed_value(w, k, a.bits)) * p.xq[size_t(k)];
      // dx turns the integer sum back into units of x. The bias multiplies the float sum of x, so
      // rounding x does not affect that term.
      acc += load_scale(a.scales, a.scale_type, r * groups + g) * p.dx[size_t(g)] * float(dot) +
             load_scale(a.biases, a.scale_type, r * groups + g) * p.xsum[size_t(g)];
    }
    a.y[r] = acc;
  }
}
}  // namespace

void qmv_rows_scalar(const QmvArgs& a, int64_t row0, int64_t row1) {
  if (int16_activations(a.bits)) return qmv_rows_int16_scalar(a, row0, row1);
  const int64_t words = a.K * a.bits / 32;
  const int64_t groups = a.K / a.group_size;
  for (int64_t r = row0; r < row1; ++r) {
    const uint32_t* w = a.w + r * words;
    float acc = 0;
    for (int64_t g = 0; g < groups; ++g) {
      const float s = load_scale(a.scales, a.scale_type, r * groups + g);
      const float b = load_scale(a.biases, a.scale_type, r * groups + g);
      float dot = 0, xs = 0;
      for (int64_t k = g * a.group_size; k < (g + 1) * a.group_size; ++k) {
        dot += a.x[k] * float(packed_value(w, k, a.bits));
        xs += a.x[k];
      }
      acc += s * dot + b * xs;
    }
    // y is indexed by the absolute row, so calls on disjoint row ranges can share one y.
    a.y[r] = acc;
  }
}

void dequantize_rows(const QmvArgs& a, int64_t row0, int64_t row1, float* out) {
  // A pack is the fewest whole bytes holding whole values: one word at 2, 4 and 8 bits
  // (32 / bits values), three bytes at 3 and 6 bits (24 / bits values), lowest bits first.
  const int pack_bits = 32 % a.bits == 0 ? 32 : 24;
  const int per_pack = pack_bits / a.bits;
  const uint32_t mask = (1u << a.bits) - 1;
  const int64_t row_bytes = a.K * a.bits / 8;
  const int64_t groups = a.K / a.group_size;
  for (int64_t r = row0; r < row1; ++r) {
    const uint8_t* w = reinterpret_cast<const uint8_t*>(a.w) + r * row_bytes;
    // Unlike y in the products, out starts at row0: with row0 = 5, row 5 lands at out[0].
    float* o = out + (r - row0) * a.K;
    for (int64_t g = 0; g < groups; ++g) {
      const float s = load_scale(a.scales, a.scale_type, r * groups + g);
      const float b = load_scale(a.biases, a.scale_type, r * groups + g);
      // Stepping by whole packs needs group_size to be a multiple of per_pack, or a pack would
      // spill into the next group's values; 32 fits every width, as packs hold 4 to 16 values.
      for (int64_t k = g * a.group_size; k < (g + 1) * a.group_size; k += per_pack) {
        const uint8_t* p = w + k / per_pack * (pack_bits / 8);
        uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
        // Read only for four-byte packs; in a three-byte pack this byte belongs to the next pack,
        // or lies past the end of the weights.
        if (pack_bits == 32) v |= uint32_t(p[3]) << 24;
        for (int j = 0; j < per_pack; ++j) o[k + j] = s * float((v >> (j * a.bits)) & mask) + b;
      }
    }
  }
}

}  // namespace tensor::detail
