#pragma once
// 16-bit float storage types and exact conversions (round to nearest even).

#include <bit>
#include <cstdint>
#include <cstring>

namespace tensor {

struct float16_t {
  uint16_t bits = 0;
};
struct bfloat16_t {
  uint16_t bits = 0;
};
// Booleans are stored as one byte; any non-zero byte (e.g. from a file) reads as true.
struct bool_t {
  uint8_t v = 0;
};

inline float half_to_float(uint16_t h) {
  const uint32_t sign = (uint32_t(h) & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1f;
  uint32_t mant = h & 0x3ff;
  uint32_t bits;
  if (exp == 0x1f) {
    bits = sign | 0x7f800000u | (mant << 13);
  } else if (exp != 0) {
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {
    // Subnormal: normalise.
    int e = -1;
    do {
      ++e;
      mant <<= 1;
    } while ((mant & 0x400) == 0);
    bits = sign | (uint32_t(112 - e) << 23) | ((mant & 0x3ff) << 13);
  }
  return std::bit_cast<float>(bits);
}

inline uint16_t float_to_half(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const uint16_t sign = uint16_t((x >> 16) & 0x8000u);
  const uint32_t ax = x & 0x7fffffffu;
  if (ax >= 0x7f800000u) {  // inf or NaN (NaN stays quiet NaN)
    return sign | 0x7c00 | (ax > 0x7f800000u ? 0x200 : 0);
  }
  if (ax >= 0x477ff000u) return sign | 0x7c00;  // rounds to beyond 65504
  if (ax < 0x38800000u) {
    // Subnormal half or zero: add to a magic number so the FPU rounds for us.
    const float magic = std::bit_cast<float>(0x3f000000u);  // 0.5: ulp 2^-24 after shift
    float v = std::bit_cast<float>(ax) + magic;
    return sign | uint16_t(std::bit_cast<uint32_t>(v) - 0x3f000000u);
  }
  const uint32_t mant_odd = (ax >> 13) & 1;
  uint32_t r = ax + 0xc8000fffu + mant_odd;  // rebias exponent (-112 << 23) and round
  return sign | uint16_t(r >> 13);
}

// Runs of n values, in SIMD where the target has F16C (src/half_convert.h).
// dst[i] = float16 src[i] as float32.
void widen_half(const uint16_t* src, float* dst, int64_t n);
// dst[i] = src[i] rounded to float16, to nearest even.
void narrow_to_half(const float* src, uint16_t* dst, int64_t n);

inline float bf16_to_float(uint16_t b) { return std::bit_cast<float>(uint32_t(b) << 16); }

inline uint16_t float_to_bf16(float f) {
  uint32_t x = std::bit_cast<uint32_t>(f);
  if ((x & 0x7fffffffu) > 0x7f800000u) return uint16_t((x >> 16) | 0x40);  // quiet NaN
  x += 0x7fffu + ((x >> 16) & 1);
  return uint16_t(x >> 16);
}

}  // namespace tensor
