// Attention over a float16 cache: the scalar twin against the library's plain
// scaled_dot_product_attention (one BLAS product per head, an explicit mask) on the same
// float16 keys and values, and every kernel against the twin, on one thread and a pool,
// with the new rows written before the call or by its `prepare` callback.

#include "cached_attention.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tensor/Half.h"
#include "tensor/ThreadPool.h"
#include "tensor/fast.h"
#include "tensor/ops.h"

using namespace tensor;

namespace {

struct Case {
  const char* name;
  int64_t query_heads, kv_heads, head_dim, queries, offset, window;
  float softcap = 0.0f;
};

const Case kCases[] = {
    {"decode after a long prompt", 16, 8, 128, 1, 300, 0},
    {"prefill chunk after earlier chunks", 4, 2, 64, 70, 100, 0},
    {"first chunk, many query blocks", 8, 8, 32, 130, 0, 0},
    {"sliding window wider than a tile", 4, 4, 32, 40, 90, 50},
    {"decode with a window inside one tile", 4, 1, 16, 1, 200, 10},
    {"head size off the vector width", 6, 2, 24, 9, 5, 0},
    {"head size 1, one position", 1, 1, 1, 1, 0, 0},
    {"decode, head size 256, fewer keys than a batch of 16", 8, 4, 256, 1, 10, 0},
    {"two queries, head size 64, keys past whole batches", 4, 2, 64, 2, 77, 0},
    {"decode, three query heads a kv head (a pair and one left)", 6, 2, 128, 1, 150, 0},
    {"decode, one query head a kv head", 4, 4, 64, 1, 100, 0},
    {"two queries whose windows see different tiles", 4, 2, 64, 2, 127, 64},
    // One kv head and idle threads: they take tiles from its back, merged at the end.
    {"decode, one kv head over many tiles", 2, 1, 64, 1, 3000, 0},
    {"three queries, one kv head over many tiles", 4, 1, 32, 3, 2000, 0},
    {"decode with a window over many tiles", 4, 2, 64, 1, 2500, 1100},
    {"a short chunk over many tiles, scored by transposed tiles", 4, 2, 64, 8, 600, 0},
    // Soft-capped scores (gemma2): capped hard enough here to change every weight.
    {"decode, capped scores, over many tiles", 8, 4, 64, 1, 700, 0, 1.5f},
    {"prefill chunk, capped scores, in a window", 4, 2, 64, 70, 100, 50, 1.5f},
};

constexpr uint16_t kHalfNan = 0x7E00;

// A layer of the cache with rows [0, offset + queries) filled and NaN rows after them,
// which nothing may read; q one float past an aligned start.
struct Inputs {
  fast::CachedAttentionShape shape;
  std::vector<float> q;  // [1 + query_heads * queries * head_dim]
  std::vector<uint16_t> keys, values;

  const float* query() const { return q.data() + 1; }
  int64_t positions() const { return shape.offset + shape.queries; }
};

Inputs make_inputs(const Case& c, std::mt19937& rng) {
  Inputs in;
  fast::CachedAttentionShape& s = in.shape;
  s.query_heads = c.query_heads;
  s.kv_heads = c.kv_heads;
  s.head_dim = c.head_dim;
  s.queries = c.queries;
  s.offset = c.offset;
  s.capacity = c.offset + c.queries + 7;
  s.window = c.window;
  s.scale = 1.0f / std::sqrt(float(c.head_dim));
  s.softcap = c.softcap;
  std::normal_distribution<float> normal(0.0f, 1.0f);
  in.q.resize(size_t(1 + s.query_heads * s.queries * s.head_dim));
  for (float& x : in.q) x = normal(rng);
  for (auto* rows : {&in.keys, &in.values}) {
    rows->assign(size_t(s.kv_heads * s.capacity * s.head_dim), kHalfNan);
    for (int64_t g = 0; g < s.kv_heads; ++g)
      for (int64_t j = 0; j < in.positions() * s.head_dim; ++j)
        (*rows)[size_t(g * s.capacity * s.head_dim + j)] = float_to_half(normal(rng));
  }
  return in;
}

// [1, heads, positions, D] float32 of the filled rows.
Array cache_rows(const std::vector<uint16_t>& rows, const Inputs& in) {
  const int64_t D = in.shape.head_dim, S = in.positions();
  std::vector<float> f;
  for (int64_t g = 0; g < in.shape.kv_heads; ++g)
    for (int64_t j = 0; j < S * D; ++j)
      f.push_back(half_to_float(rows[size_t(g * in.shape.capacity * D + j)]));
  return Array::from_vector(f, {1, in.shape.kv_heads, S, D});
}

// Attention written out with the array library's operations; [queries, query_heads * D].
std::vector<float> plain_attention(const Inputs& in) {
  const fast::CachedAttentionShape& s = in.shape;
  const int64_t S = in.positions(), L = s.queries;
  std::vector<float> mask(size_t(L * S), 0.0f);
  for (int64_t i = 0; i < L; ++i)
    for (int64_t j = 0; j < S; ++j) {
      const int64_t pos = s.offset + i;
      if (j > pos || (s.window > 0 && j <= pos - s.window))
        mask[size_t(i * S + j)] = -std::numeric_limits<float>::infinity();
    }
  const Array m = Array::from_vector(mask, {L, S});
  const Array q =
      Array::from_vector(std::vector<float>(in.q.begin() + 1, in.q.end()), {1, s.query_heads, L, s.head_dim});
  const Array k = cache_rows(in.keys, in), v = cache_rows(in.values, in);
  Array out;
  if (s.softcap > 0) {
    // cap * tanh(scale * q.k / cap), the mask, softmax, the values.
    const int rep = int(s.query_heads / s.kv_heads);
    Array scores = multiply(matmul(q, swapaxes(repeat(k, rep, 1), -1, -2)), Array(s.scale));
    scores = multiply(tanh(divide(scores, Array(s.softcap))), Array(s.softcap));
    out = matmul(softmax(add(scores, m), {-1}), repeat(v, rep, 1));
  } else {
    out = fast::scaled_dot_product_attention(q, k, v, s.scale, "", m);
  }
  return contiguous(transpose(out, {0, 2, 1, 3})).to_vector<float>();
}

}  // namespace

TEST(CachedAttention, ScalarTwinMatchesPlainAttention) {
  std::mt19937 rng(7);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Inputs in = make_inputs(c, rng);
    const std::vector<float> want = plain_attention(in);
    std::vector<float> got(want.size(), std::nanf(""));
    detail::cached_attention_scalar(in.query(), in.keys.data(), in.values.data(), in.shape, got.data(),
                                    nullptr, {});
    for (size_t at = 0; at < want.size(); ++at) ASSERT_NEAR(got[at], want[at], 1e-4f) << "at " << at;
  }
}

TEST(CachedAttention, EveryKernelMatchesTheScalarTwin) {
  ASSERT_GE(detail::cached_attention_kernels().size(), 2u);
  ThreadPool pool(3);
  std::mt19937 rng(11);
  constexpr float kEps = std::numeric_limits<float>::epsilon();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Inputs in = make_inputs(c, rng);
    const fast::CachedAttentionShape& s = in.shape;
    const int64_t D = s.head_dim, L = s.queries, rep = s.query_heads / s.kv_heads, width = s.query_heads * D;
    std::vector<float> want(size_t(L * width));
    detail::cached_attention_scalar(in.query(), in.keys.data(), in.values.data(), s, want.data(), nullptr,
                                    {});

    // Each output row is a weighted mean of value rows, its weights from scores that are
    // dot products: float rounding moves a score by about eps * scale * |q| |k| and the
    // row by that times the values' size.
    float key_norm = 0, value_max = 0;
    for (int64_t g = 0; g < s.kv_heads; ++g)
      for (int64_t j = 0; j < in.positions(); ++j) {
        float squares = 0;
        for (int64_t d = 0; d < D; ++d) {
          const size_t at = size_t((g * s.capacity + j) * D + d);
          squares += half_to_float(in.keys[at]) * half_to_float(in.keys[at]);
          value_max = std::max(value_max, std::abs(half_to_float(in.values[at])));
        }
        key_norm = std::max(key_norm, std::sqrt(squares));
      }
    auto tolerance = [&](int64_t i, int64_t h) {
      float squares = 0;
      for (int64_t d = 0; d < D; ++d)
        squares += in.query()[(h * L + i) * D + d] * in.query()[(h * L + i) * D + d];
      const float score = s.scale * std::sqrt(squares) * key_norm;
      return 4 * kEps * value_max * (1 + score);
    };

    // With a `prepare` callback the new keys, values and queries are only written by it:
    // they start as NaN, so a head read before its preparation, or not prepared at all,
    // shows in the result, and each head must be prepared exactly once.
    const std::vector<float> q_ready = in.q;
    const std::vector<uint16_t> k_ready = in.keys, v_ready = in.values;
    auto stage = [&] {
      std::fill(in.q.begin() + 1, in.q.end(), std::nanf(""));
      for (auto* rows : {&in.keys, &in.values})
        for (int64_t g = 0; g < s.kv_heads; ++g)
          std::fill_n(rows->data() + (g * s.capacity + s.offset) * D, L * D, kHalfNan);
    };
    for (const detail::NamedCachedAttentionKernel& kernel : detail::cached_attention_kernels())
      for (bool staged : {false, true})
        for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
          SCOPED_TRACE(std::string(kernel.name) +
                       (staged ? ", prepared by the callback" : ", prepared before") +
                       (p ? ", with the pool" : ", on one thread"));
          std::vector<std::atomic<int>> prepared(size_t(s.kv_heads));
          std::function<void(int64_t)> prepare;
          if (staged) {
            stage();
            prepare = [&](int64_t g) {
              prepared[size_t(g)]++;
              const int64_t q0 = 1 + g * rep * L * D, row0 = (g * s.capacity + s.offset) * D;
              std::copy_n(q_ready.data() + q0, rep * L * D, in.q.data() + q0);
              std::copy_n(k_ready.data() + row0, L * D, in.keys.data() + row0);
              std::copy_n(v_ready.data() + row0, L * D, in.values.data() + row0);
            };
          }
          std::vector<float> got(want.size(), std::nanf(""));
          kernel.fn(in.query(), in.keys.data(), in.values.data(), s, got.data(), p, prepare);
          for (int64_t g = 0; staged && g < s.kv_heads; ++g)
            ASSERT_EQ(prepared[size_t(g)].load(), 1) << "kv head " << g;
          for (int64_t i = 0; i < L; ++i)
            for (int64_t h = 0; h < s.query_heads; ++h) {
              const float tol = tolerance(i, h);
              for (int64_t d = 0; d < D; ++d) {
                const size_t at = size_t(i * width + h * D + d);
                ASSERT_NEAR(got[at], want[at], tol) << "query " << i << " head " << h << " at " << d;
              }
            }
        }
  }
}
