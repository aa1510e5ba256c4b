#pragma once
// Fused operations the models call (MLX's fast namespace). All accumulate in float32 and
// return the input's dtype.

#include <optional>
#include <string>

#include "tensor/Array.h"

namespace tensor::fast {

// x * rsqrt(mean(x^2, last axis) + eps) * weight
Array rms_norm(const Array& x, const std::optional<Array>& weight, float eps);
// (x - mean) * rsqrt(var + eps) * weight + bias over the last axis (biased variance).
Array layer_norm(const Array& x, const std::optional<Array>& weight,
                 const std::optional<Array>& bias, float eps);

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

}  // namespace tensor::fast
