// Counter-based random numbers (Threefry-2x32-20).

#include "tensor/random.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "elementwise.h"
#include "tensor/ops.h"

namespace tensor::random {

namespace {

// Turns a two-word key and a running counter into 32-bit words, then shapes those words into
// integers, uniform or Gaussian floats, or categorical samples. A draw with a given key repeats
// exactly, because words depends on nothing but the key and the counter. Without a key, words
// takes a fresh one from next_key, which splits a process-wide key under a mutex; seed replaces
// that key under the same mutex.
inline uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Threefry-2x32 with 20 rounds: the key schedule adds k0, k1, k0^k1^0x1BD11BDA in
// rotation every four rounds, plus the injection count.
std::pair<uint32_t, uint32_t> threefry(uint32_t k0, uint32_t k1, uint32_t c0, uint32_t c1) {
  static constexpr int R[8] = {13, 15, 26, 6, 17, 29, 16, 24};
  const uint32_t ks[3] = {k0, k1, 0x1BD11BDAu ^ k0 ^ k1};
  uint32_t x0 = c0 + ks[0], x1 = c1 + ks[1];
  for (int round = 0; round < 20; ++round) {
    x0 += x1;
    x1 = rotl(x1, R[round % 8]) ^ x0;
    if (round % 4 == 3) {
      // s runs from 1 to 5 over the 20 rounds; at s = 1 the words added are ks[1] and ks[2] + 1.
      const int s = round / 4 + 1;
      x0 += ks[s % 3];
      x1 += ks[(s + 1) % 3] + uint32_t(s);
    }
  }
  return {x0, x1};
}

std::mutex& global_mutex() {
  static std::mutex m;
  return m;
}
// Hold global_mutex() while using the returned reference. It starts as key(0), so an unseeded
// program repeats its draws from run to run.
Array& global_key() {
  static Array k = key(0);
  return k;
}

std::pair<uint32_t, uint32_t> key_words(const Array& k) {
  if (k.dtype() != uint32 || k.size() != 2)
    throw std::invalid_argument("[random] a key is a uint32 array of two values");
  auto v = k.to_vector<uint32_t>();
  return {v[0], v[1]};
}

Array next_key() {
  std::lock_guard<std::mutex> lock(global_mutex());
  Array ks = random::split(global_key(), 2);
  // Row 0 becomes the new global key and row 1 goes to the caller, so the key handed out is not
  // the one the next call splits.
  global_key() = reshape(take(ks, Array(0), 0), {2});
  return reshape(take(ks, Array(1), 0), {2});
}

std::vector<uint32_t> words(int64_t n, const std::optional<Array>& k) {
  auto [k0, k1] = key_words(k ? *k : next_key());
  std::vector<uint32_t> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i += 2) {
    // One block yields two words, so the counter is i / 2, spread over two 32-bit halves. For n =
    // 3 the blocks are 0 and 1, and the second word of block 1 is dropped.
    auto [a, b] = threefry(k0, k1, uint32_t(i >> 1), uint32_t(uint64_t(i) >> 33));
    out[i] = a;
    if (i + 1 < n) out[i + 1] = b;
  }
  return out;
}

inline float unit(uint32_t w) {  // [0, 1)
  // The top 23 bits become the mantissa of a float in [1, 2). For w = 0x80000000 that float is
  // 1.5, giving 0.5.
  return std::bit_cast<float>((w >> 9) | 0x3f800000u) - 1.0f;
}

}  // namespace

Array key(uint64_t s) {
  return Array::from_vector(std::vector<uint32_t>{uint32_t(s >> 32), uint32_t(s)}, {2}, uint32);
}

void seed(uint64_t s) {
  std::lock_guard<std::mutex> lock(global_mutex());
  global_key() = key(s);
}

Array split(const Array& k, int num) {
  if (num < 1) throw std::invalid_argument("[random.split] num must be positive");
  auto [k0, k1] = key_words(k);
  std::vector<uint32_t> out(static_cast<size_t>(num) * 2);
  for (int i = 0; i < num; ++i) {
    auto [a, b] = threefry(k0, k1, uint32_t(i), 0x53504c54u);  // a counter stream of its own
    out[2 * i] = a;
    out[2 * i + 1] = b;
  }
  return Array::from_vector(out, {num, 2}, uint32);
}

Array bits(const Shape& shape, const std::optional<Array>& k) {
  return Array::from_vector(words(shape_size(shape), k), shape, uint32);
}

Array uniform(const Shape& shape, float low, float high, Dtype dtype, const std::optional<Array>& k) {
  if (!dtype.is_floating()) throw std::invalid_argument("[random.uniform] dtype must be floating");
  auto w = words(shape_size(shape), k);
  std::vector<float> v(w.size());
  for (size_t i = 0; i < w.size(); ++i) v[i] = low + unit(w[i]) * (high - low);
  return Array::from_vector(v, shape, dtype);
}

Array normal(const Shape& shape, Dtype dtype, float loc, float scale, const std::optional<Array>& k) {
  if (!dtype.is_floating()) throw std::invalid_argument("[random.normal] dtype must be floating");
  const int64_t n = shape_size(shape);
  // Box-Muller turns two words into two values, so an odd n is rounded up: n = 3 draws 4 words and
  // leaves the last sine value out.
  auto w = words(2 * ((n + 1) / 2), k);
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i += 2) {
    const double u1 = 1.0 - double(unit(w[i]));  // (0, 1]: the log stays finite
    const double u2 = double(unit(w[i + 1]));
    const double r = std::sqrt(-2.0 * std::log(u1));
    v[i] = float(loc + scale * r * std::cos(2 * M_PI * u2));
    if (i + 1 < n) v[i + 1] = float(loc + scale * r * std::sin(2 * M_PI * u2));
  }
  return Array::from_vector(v, shape, dtype);
}

Array categorical(const Array& logits, int axis, const std::optional<Array>& k) {
  const Array u = uniform(logits.shape(), 0.0f, 1.0f, float32, k);
  // -log(-log(u)) with u kept inside (0, 1), so the noise stays finite.
  auto uv = u.to_vector<float>();
  for (float& x : uv) x = -std::log(-std::log(std::clamp(x, 1e-20f, 1.0f - 1e-7f)));
  Array g = Array::from_vector(uv, logits.shape(), float32);
  // The argmax of logits plus Gumbel noise picks an index with its softmax probability, so the
  // logits need no normalising first.
  return argmax(add(astype(logits, float32), g), axis);
}

}  // namespace tensor::random
