#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace lm::detail {

// e^x for x <= 0 in a form the compiler vectorises (sampling weighs a whole vocabulary
// and attention every score, each token); relative error ~1e-7, and 0 below float's
// range, so -inf weighs nothing. NaN stays NaN (and never reaches the integer step,
// where converting it would be undefined).
inline void expNonPositive(const float* x, float* out, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const float v = x[i] > -87.0f ? x[i] : -87.0f;
        // Round to nearest by adding and taking away 1.5 * 2^23 (std::floor does not vectorise).
        const float k = (v * 1.44269504f + 12582912.0f) - 12582912.0f;
        const float r = v - k * 0.693359375f + k * 2.12194440e-4f;
        float p = 1.9875691500e-4f;
        p = p * r + 1.3981999507e-3f;
        p = p * r + 8.3334519073e-3f;
        p = p * r + 4.1665795894e-2f;
        p = p * r + 1.6666665459e-1f;
        p = p * r + 5.0000001201e-1f;
        const float y = p * r * r + r + 1.0f;
        const float scale = std::bit_cast<float>(int32_t(k + 127.0f) << 23);
        out[i] = x[i] < -87.0f ? 0.0f : x[i] != x[i] ? x[i] : y * scale;
    }
}

} // namespace lm::detail
