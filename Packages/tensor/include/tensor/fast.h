#pragma once
// Fused operations the models call (MLX's fast namespace). All accumulate in float32 and
// return the input's dtype.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tensor/Array.h"

namespace tensor {
class ThreadPool;
}

namespace tensor::fast {

// x * rsqrt(mean(x^2, last axis) + eps) * weight
Array rms_norm(const Array& x, const std::optional<Array>& weight, float eps);
// (x - mean) * rsqrt(var + eps) * weight + bias over the last axis (biased variance).
Array layer_norm(const Array& x, const std::optional<Array>& weight, const std::optional<Array>& bias,
                 float eps);

// Rotary position embedding over the first `dims` features of the last axis of
// x [..., L, D]; position of row l is (offset + l) * scale, frequency j is
// base^(-2j / dims). traditional: rotates interleaved pairs (2j, 2j+1); otherwise the
// halves (j, j + dims/2). Features past `dims` pass through. When `freqs` ([dims / 2]) is
// given it replaces the base: the angle of pair j is position / freqs[j] (as scaled rotary
// variants compute their own periods).
Array rope(const Array& x, int dims, bool traditional, float base, float scale, int64_t offset,
           const std::optional<Array>& freqs = {});

// softmax(q k^T * scale + mask) v for q [B, Hq, L, D], k and v [B, Hkv, S, D] with Hq a
// multiple of Hkv (query head h reads key head h / (Hq / Hkv)). mask is "" (none),
// "causal" (query i sees keys j <= i + S - L), or given as `mask_array`: boolean (true
// keeps) or additive, broadcastable to [B, Hq, L, S].
Array scaled_dot_product_attention(const Array& q, const Array& k, const Array& v, float scale,
                                   const std::string& mask_mode = "",
                                   const std::optional<Array>& mask_array = {});

// The steps of a decoder layer on float32 arrays, each in one pass and on the pool for large
// arrays; other dtypes and layouts go through the plain ops.
// x * rsqrt(mean(x^2, last axis) + eps) * weight, the sum of squares in double in sixteen
// partial sums (the bits of rms_norm_row, not of the three-argument rms_norm).
Array rms_norm(const Array& x, const Array& weight, float eps, ThreadPool* pool);
// x + y for arrays of one shape.
Array add(const Array& x, const Array& y, ThreadPool* pool);
enum class Gate { silu, gelu_tanh };
// act(gate) * up, float32 out: silu, or GELU's tanh form.
Array gated_activation(Gate act, const Array& gate, const Array& up, ThreadPool* pool = nullptr);
// cap * tanh(x / cap), float32 out.
Array softcap(const Array& x, float cap, ThreadPool* pool = nullptr);

// The same kernels on runs of n float32 values.
// One row of rms_norm(x, weight, eps, pool): out = v / sqrt(mean(v^2) + eps) * w.
void rms_norm_row(const float* v, const float* w, int64_t n, float eps, float* out);
// e^x for x <= 0 (relative error ~1e-7; 0 below -87, so -inf gives 0; NaN stays NaN).
void exp_non_positive(const float* x, float* out, int64_t n);

// The layout of cached_attention: q float32 [query_heads, queries, head_dim]; keys and
// values float16, row j of kv head g at (g * capacity + j) * head_dim.
struct CachedAttentionShape {
  int64_t query_heads = 0, kv_heads = 0, head_dim = 0;
  int64_t queries = 0;   // new positions in this pass
  int64_t offset = 0;    // positions before them in the cache
  int64_t capacity = 0;  // the cache's rows per head
  int64_t window = 0;    // > 0: a query sees only its last `window` positions
  float scale = 1.0f;
  float softcap = 0.0f;  // > 0: each scaled score becomes softcap * tanh(score / softcap)
};

// Causal attention of new queries over the float16 cache they were just appended to, in
// float32, one tile of keys at a time (online softmax); out: float32 [queries,
// query_heads * head_dim]. `prepare`, if given, is called once for each kv head g before
// anything reads g's new keys and values or its query heads, on the pool's threads where
// each task holds all of a head's queries (decoding), so heads are prepared by the threads
// that read them next.
void cached_attention(const float* q, const uint16_t* keys, const uint16_t* values,
                      const CachedAttentionShape& shape, float* out, ThreadPool* pool,
                      const std::function<void(int64_t)>& prepare = {});
// Names the keys and values a decoding cached_attention over `shape` reads first as the
// pool's hints for the loop after the next one (call it before the step's q/k/v product).
void warm_cached_attention(const uint16_t* keys, const uint16_t* values, const CachedAttentionShape& shape,
                           ThreadPool* pool);

}  // namespace tensor::fast
