// Fused normalisation, rotary embedding and attention.

#include "tensor/fast.h"

#include <cblas.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "elementwise.h"
#include "tensor/ops.h"

namespace tensor::fast {

using namespace detail;

namespace {
// Implements RMS and layer normalisation, rotary position embedding and multi-head attention on
// the CPU. Each operation checks its shapes, brings its inputs to float through dense(), computes
// into a float vector and stores that into an uninitialised array of the result dtype. Floating
// inputs keep their dtype in that choice, while integer and boolean ones become float32.
Dtype float_out(const Array& x) { return x.dtype().is_floating() ? x.dtype() : float32; }
}  // namespace

// Divides each row of the last axis by its root mean square, without subtracting the mean. With
// eps 0 and no weight, [3, 4] has mean square 12.5 and becomes about [0.849, 1.131].
Array rms_norm(const Array& x, const std::optional<Array>& weight, float eps) {
  if (x.ndim() < 1) throw std::invalid_argument("[rms_norm] x needs an axis");
  const int64_t D = x.shape(-1);
  if (weight && (weight->ndim() != 1 || weight->shape(0) != D))
    throw std::invalid_argument("[rms_norm] weight must have shape (" + std::to_string(D) + ")");
  Dense<float> d = dense<float>(x, x.shape());
  std::vector<float> w = weight ? weight->to_vector<float>() : std::vector<float>(size_t(D), 1.0f);
  std::vector<float> out(static_cast<size_t>(x.size()));
  // A zero-length last axis gives no rows, which also avoids dividing by zero.
  const int64_t rows = D ? x.size() / D : 0;
  for (int64_t r = 0; r < rows; ++r) {
    double ss = 0;
    for (int64_t i = 0; i < D; ++i) {
      // step is 0 when x holds a single element, so the index must be multiplied by it in every
      // read.
      const float v = d.p[(r * D + i) * d.step];
      ss += double(v) * v;
    }
    const float inv = 1.0f / std::sqrt(float(ss / double(D)) + eps);
    for (int64_t i = 0; i < D; ++i) out[r * D + i] = d.p[(r * D + i) * d.step] * inv * w[i];
  }
  // The weight's dtype takes part in promotion: a float16 x with a float32 weight gives float32.
  Array r =
      Array::uninitialized(x.shape(), weight ? promote_types(float_out(x), weight->dtype()) : float_out(x));
  store(out.data(), r);
  return r;
}

// Shifts each row of the last axis to mean 0 and scales it to variance 1, then applies weight and
// bias. The variance divides by D, not D - 1: [1, 3] has mean 2 and variance 1, giving about [-1,
// 1] for a tiny eps.
Array layer_norm(const Array& x, const std::optional<Array>& weight, const std::optional<Array>& bias,
                 float eps) {
  if (x.ndim() < 1) throw std::invalid_argument("[layer_norm] x needs an axis");
  const int64_t D = x.shape(-1);
  // Pointers to the optionals let one loop check both; an absent one is skipped and later replaced
  // by ones or zeros.
  for (const auto* p : {&weight, &bias})
    if (*p && ((*p)->ndim() != 1 || (*p)->shape(0) != D))
      throw std::invalid_argument("[layer_norm] weight and bias must have shape (" + std::to_string(D) + ")");
  Dense<float> d = dense<float>(x, x.shape());
  std::vector<float> w = weight ? weight->to_vector<float>() : std::vector<float>(size_t(D), 1.0f);
  std::vector<float> b = bias ? bias->to_vector<float>() : std::vector<float>(size_t(D), 0.0f);
  std::vector<float> out(static_cast<size_t>(x.size()));
  const int64_t rows = D ? x.size() / D : 0;
  for (int64_t r = 0; r < rows; ++r) {
    double m = 0;
    for (int64_t i = 0; i < D; ++i) m += d.p[(r * D + i) * d.step];
    m /= double(D);
    double v = 0;
    for (int64_t i = 0; i < D; ++i) {
      const double c = d.p[(r * D + i) * d.step] - m;
      v += c * c;
    }
    // eps sits inside the root, so with a positive eps a constant row comes out as the bias
    // instead of dividing by zero.
    const float inv = float(1.0 / std::sqrt(v / double(D) + double(eps)));
    for (int64_t i = 0; i < D; ++i) out[r * D + i] = float(d.p[(r * D + i) * d.step] - m) * inv * w[i] + b[i];
  }
  Array r = Array::uninitialized(x.shape(), float_out(x));
  store(out.data(), r);
  return r;
}

// Rotates pairs among the first dims features of each row by an angle that grows with the row's
// position.
Array rope(const Array& x, int dims, bool traditional, float base, float scale, int64_t offset,
           const std::optional<Array>& freqs) {
  if (x.ndim() < 2) throw std::invalid_argument("[rope] x must be [..., L, D]");
  const int64_t L = x.shape(-2), D = x.shape(-1);
  if (dims <= 0 || dims > D || dims % 2)
    throw std::invalid_argument("[rope] dims must be even and at most the feature size");
  Dense<float> d = dense<float>(x, x.shape());
  std::vector<float> out(static_cast<size_t>(x.size()));
  const int64_t half = dims / 2;
  std::vector<float> inv_freq(static_cast<size_t>(half));
  if (freqs) {
    if (freqs->ndim() != 1 || freqs->shape(0) != half)
      throw std::invalid_argument("[rope] freqs must have shape (" + std::to_string(half) + ")");
    auto f = freqs->to_vector<float>();
    // Supplied freqs are the reciprocals of the angle per position: an entry of 100 turns its pair
    // by 0.01 radians per step.
    for (int64_t j = 0; j < half; ++j) inv_freq[j] = 1.0f / f[j];
  } else {
    // With base 10000 and dims 4 the two pairs get 1 and 0.01.
    for (int64_t j = 0; j < half; ++j) inv_freq[j] = std::pow(base, -float(2 * j) / float(dims));
  }
  // Every head repeats the same positions: one cos/sin table for the L positions.
  std::vector<float> cosines(static_cast<size_t>(L * half)), sines(cosines.size());
  for (int64_t i = 0; i < L; ++i) {
    // offset continues the numbering of earlier tokens: with offset 5 the first row is position 5.
    // scale is applied after it is added.
    const float pos = float(offset + i) * scale;
    for (int64_t j = 0; j < half; ++j) {
      const float th = pos * inv_freq[j];
      cosines[i * half + j] = std::cos(th);
      sines[i * half + j] = std::sin(th);
    }
  }
  const int64_t rows = D ? x.size() / D : 0;
  for (int64_t r = 0; r < rows; ++r) {
    const float* in = d.p + r * D * d.step;
    // Rows run through the L positions before moving to the next head or batch, so r % L is the
    // position. When L is 0 there are no rows and the modulo is never reached.
    const float* cs = cosines.data() + (r % L) * half;
    const float* sn = sines.data() + (r % L) * half;
    float* o = out.data() + r * D;
    // Copying the whole row first lets features from dims upward pass through unrotated.
    for (int64_t i = 0; i < D; ++i) o[i] = in[i * d.step];
    for (int64_t j = 0; j < half; ++j) {
      const float c = cs[j], s = sn[j];
      // For dims 4, traditional pairs (0, 1) and (2, 3); otherwise the pairs are (0, 2) and (1,
      // 3).
      const int64_t i0 = traditional ? 2 * j : j, i1 = traditional ? 2 * j + 1 : j + half;
      const float a = in[i0 * d.step], b = in[i1 * d.step];
      o[i0] = a * c - b * s;
      o[i1] = a * s + b * c;
    }
  }
  Array r = Array::uninitialized(x.shape(), float_out(x));
  store(out.data(), r);
  return r;
}

// Scores each query head against its key head, applies the masks, takes a softmax over the S keys
// and mixes the values. q is [B, Hq, L, D], k is [B, Hk, S, D] and v is [B, Hk, S, Dv], where Dv
// may differ from D.
Array scaled_dot_product_attention(const Array& q, const Array& k, const Array& v, float scale,
                                   const std::string& mask_mode, const std::optional<Array>& mask_array) {
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4)
    throw std::invalid_argument("[scaled_dot_product_attention] q, k, v must be [B, H, L, D]");
  const int64_t B = q.shape(0), Hq = q.shape(1), L = q.shape(2), D = q.shape(3);
  const int64_t Hk = k.shape(1), S = k.shape(2), Dv = v.shape(3);
  if (k.shape(0) != B || v.shape(0) != B || k.shape(3) != D || v.shape(1) != Hk || v.shape(2) != S)
    throw std::invalid_argument("[scaled_dot_product_attention] q, k, v shapes do not agree");
  // The zero test must come first, since the modulo would divide by zero.
  if (Hk == 0 || Hq % Hk != 0)
    throw std::invalid_argument("[scaled_dot_product_attention] query heads must be a multiple of key heads");
  if (!mask_mode.empty() && mask_mode != "causal")
    throw std::invalid_argument("[scaled_dot_product_attention] unknown mask mode \"" + mask_mode + "\"");
  const bool causal = mask_mode == "causal";
  Dense<float> qd = dense<float>(q, q.shape()), kd = dense<float>(k, k.shape()),
               vd = dense<float>(v, v.shape());
  std::vector<float> qb, kb, vb;
  // BLAS reads a plain matrix, so an operand with step 0 is written out into buf. The returned
  // pointer borrows from d or buf, which must both outlive the head loop.
  auto flat = [](Dense<float>& d, int64_t n, std::vector<float>& buf) {
    if (d.step == 0) {
      buf.assign(size_t(n), d.p[0]);
      return static_cast<const float*>(buf.data());
    }
    return d.p;
  };
  const float* qp = flat(qd, q.size(), qb);
  const float* kp = flat(kd, k.size(), kb);
  const float* vp = flat(vd, v.size(), vb);
  std::vector<float> madd;
  std::vector<uint8_t> mkeep;
  bool has_add = false, has_bool = false;
  if (mask_array) {
    // Expanding the mask to every batch and head lets mbase index it directly. A boolean mask
    // keeps the nonzero entries; any other dtype is added to the scores.
    Array m = broadcast_to(*mask_array, {B, Hq, L, S});
    if (mask_array->dtype() == bool_) {
      has_bool = true;
      auto mv = m.to_vector<int32_t>();
      mkeep.assign(mv.begin(), mv.end());
    } else {
      has_add = true;
      madd = m.to_vector<float>();
    }
  }
  std::vector<float> out(static_cast<size_t>(B * Hq * L * Dv));
  std::vector<float> scores(static_cast<size_t>(L * S));
  const float neg_inf = -std::numeric_limits<float>::infinity();
  for (int64_t b = 0; b < B; ++b)
    for (int64_t h = 0; h < Hq; ++h) {
      const int64_t hk = h / (Hq / Hk);
      const float* Q = qp + (b * Hq + h) * L * D;
      const float* K = kp + (b * Hk + hk) * S * D;
      const float* V = vp + (b * Hk + hk) * S * Dv;
      // Writes scale * Q * K^T as an L by S matrix. The beta of 0 discards what the previous head
      // left in scores. Empty sizes bypass BLAS, which requires leading dimensions of at least 1.
      if (L && S && D)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(L), int(S), int(D), scale, Q, int(D), K,
                    int(D), 0.0f, scores.data(), int(S));
      else
        std::fill(scores.begin(), scores.end(), 0.0f);
      const int64_t mbase = (b * Hq + h) * L * S;
      for (int64_t i = 0; i < L; ++i) {
        float* row = scores.data() + i * S;
        float mx = neg_inf;
        for (int64_t j = 0; j < S; ++j) {
          // The queries line up with the last L keys: with L 2 and S 5, query 0 sees keys 0 to 3
          // and query 1 sees all five.
          if (causal && j > i + S - L) row[j] = neg_inf;
          if (has_add) row[j] += madd[mbase + i * S + j];
          // Runs after the additive step, so an excluded key ends at minus infinity and gets
          // weight 0 beside any finite score.
          if (has_bool && !mkeep[mbase + i * S + j]) row[j] = neg_inf;
          mx = std::max(mx, row[j]);
        }
        float sum = 0;
        for (int64_t j = 0; j < S; ++j) sum += (row[j] = std::exp(row[j] - mx));
        const float inv = 1.0f / sum;
        for (int64_t j = 0; j < S; ++j) row[j] *= inv;
      }
      float* O = out.data() + (b * Hq + h) * L * Dv;
      // Without keys the product is skipped and the output keeps its initial zeros.
      if (L && S && Dv)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(L), int(Dv), int(S), 1.0f, scores.data(),
                    int(S), V, int(Dv), 0.0f, O, int(Dv));
    }
  Array r = Array::uninitialized({B, Hq, L, Dv}, float_out(q));
  store(out.data(), r);
  return r;
}

}  // namespace tensor::fast
