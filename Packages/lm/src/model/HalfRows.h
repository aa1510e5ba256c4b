#pragma once

#include <cstdint>

namespace lm::detail {

// float <-> float16 bits for runs of values, in SIMD where the target has F16C.
// Rounding is to nearest even, as tensor's own conversion does.
void widenHalf(const uint16_t* src, float* dst, int64_t n);
void narrowToHalf(const float* src, uint16_t* dst, int64_t n);

} // namespace lm::detail
