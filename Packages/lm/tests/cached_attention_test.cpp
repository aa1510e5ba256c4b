// Tiled attention over the float16 cache against the array library's plain
// scaled_dot_product_attention (one BLAS product per head, an explicit mask) on the same
// float16-rounded keys and values.

#include "CachedAttention.h"
#include "lm/model/KVCache.h"

#include <tensor/ThreadPool.h>
#include <tensor/fast.h>
#include <tensor/ops.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace {

using tensor::Array;

Array randomArray(std::mt19937& rng, tensor::Shape shape, float spread)
{
    std::normal_distribution<float> normal(0.0f, spread);
    std::vector<float> v(size_t(tensor::shape_size(shape)));
    for (float& x : v)
        x = normal(rng);
    return Array::from_vector(v, shape);
}

struct Case {
    const char* name;
    int64_t queryHeads, kvHeads, headDim, queries, offset, window;
    float softcap = 0.0f;
};

// Attention with soft-capped scores written out with the array library's products:
// cap * tanh(scale * q.k / cap), the mask, softmax, the values. q [1, Hq, L, D],
// keys/values [1, Hkv, S, D] in float32; returns [1, Hq, L, D].
Array cappedAttention(const Array& q, const Array& keys, const Array& values, float scale, float cap,
                      const Array& mask)
{
    const int64_t rep = q.shape(1) / keys.shape(1);
    const Array k = tensor::repeat(keys, int(rep), 1), v = tensor::repeat(values, int(rep), 1);
    Array scores = tensor::multiply(tensor::matmul(q, tensor::swapaxes(k, -1, -2)), Array(scale));
    scores = tensor::multiply(tensor::tanh(tensor::divide(scores, Array(cap))), Array(cap));
    return tensor::matmul(tensor::softmax(tensor::add(scores, mask), {-1}), v);
}

TEST(CachedAttention, MatchesPlainAttentionOverTheCache)
{
    const Case cases[] = {
        {"decode after a long prompt", 16, 8, 128, 1, 300, 0},
        {"prefill chunk after earlier chunks", 4, 2, 64, 70, 100, 0},
        {"first chunk, many query blocks", 8, 8, 32, 130, 0, 0},
        {"sliding window wider than a tile", 4, 4, 32, 40, 90, 50},
        {"decode with a window inside one tile", 4, 1, 16, 1, 200, 10},
        {"head size off the vector width", 6, 2, 24, 9, 5, 0},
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
    tensor::ThreadPool pool(3);
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t S = c.offset + c.queries;
        lm::KVCache cache(1, c.kvHeads, c.headDim);
        Array keysBefore = randomArray(rng, {1, c.kvHeads, c.offset, c.headDim}, 1.0f);
        Array valuesBefore = randomArray(rng, {1, c.kvHeads, c.offset, c.headDim}, 1.0f);
        if (c.offset > 0) {
            cache.append(0, keysBefore, valuesBefore);
            cache.advance(c.offset);
        }
        Array k = randomArray(rng, {1, c.kvHeads, c.queries, c.headDim}, 1.0f);
        Array v = randomArray(rng, {1, c.kvHeads, c.queries, c.headDim}, 1.0f);
        auto [keys, values] = cache.append(0, k, v);
        Array q = randomArray(rng, {1, c.queryHeads, c.queries, c.headDim}, 1.0f);
        const float scale = 1.0f / std::sqrt(float(c.headDim));

        std::vector<float> mask(size_t(c.queries * S), 0.0f);
        for (int64_t i = 0; i < c.queries; ++i)
            for (int64_t j = 0; j < S; ++j) {
                const int64_t pos = c.offset + i;
                if (j > pos || (c.window > 0 && j <= pos - c.window))
                    mask[size_t(i * S + j)] = -std::numeric_limits<float>::infinity();
            }
        const Array maskArray = Array::from_vector(mask, {c.queries, S});
        const Array keys32 = tensor::astype(keys, tensor::float32), values32 = tensor::astype(values, tensor::float32);
        Array expected = c.softcap > 0
            ? cappedAttention(q, keys32, values32, scale, c.softcap, maskArray)
            : tensor::fast::scaled_dot_product_attention(q, keys32, values32, scale, "", maskArray);
        expected = tensor::contiguous(tensor::transpose(expected, {0, 2, 1, 3}));
        const std::vector<float> want = expected.to_vector<float>();

        lm::detail::AttentionShape shape;
        shape.queryHeads = c.queryHeads;
        shape.kvHeads = c.kvHeads;
        shape.headDim = c.headDim;
        shape.queries = c.queries;
        shape.offset = c.offset;
        shape.capacity = cache.capacity();
        shape.window = c.window;
        shape.scale = scale;
        shape.softcap = c.softcap;
        // With a `prepare` callback the new keys, values and queries are only written by it:
        // they start as NaN, so a head read before its preparation, or not prepared at all,
        // shows in the result, and each head must be prepared exactly once. The rows past
        // the last position are NaN too: nothing may read them, masked or not.
        const int64_t rep = c.queryHeads / c.kvHeads, D = c.headDim, L = c.queries;
        const std::vector<float> qReady = q.to_vector<float>();
        std::vector<uint16_t> kReady, vReady;
        for (int64_t h = 0; h < c.kvHeads; ++h)
            for (const auto& [from, to] : {std::pair{cache.keys(0), &kReady}, std::pair{cache.values(0), &vReady}})
                to->insert(to->end(), from + (h * cache.capacity() + c.offset) * D,
                           from + (h * cache.capacity() + c.offset + L) * D);
        std::vector<float> qStaged(qReady.size());
        auto stage = [&] {
            std::fill(qStaged.begin(), qStaged.end(), std::nanf(""));
            for (int64_t h = 0; h < c.kvHeads; ++h)
                for (uint16_t* rows : {cache.writableKeys(0), cache.writableValues(0)})
                    std::fill_n(rows + (h * cache.capacity() + c.offset) * D, (cache.capacity() - c.offset) * D,
                                uint16_t(0x7E00));
        };
        for (bool staged : {false, true})
            for (tensor::ThreadPool* p : {static_cast<tensor::ThreadPool*>(nullptr), &pool}) {
                SCOPED_TRACE(std::string(staged ? "prepared by the callback" : "prepared before")
                             + (p ? ", with the pool" : ", on one thread"));
                std::vector<std::atomic<int>> prepared(size_t(c.kvHeads));
                std::function<void(int64_t)> prepare;
                if (staged) {
                    stage();
                    prepare = [&](int64_t g) {
                        prepared[size_t(g)]++;
                        std::copy_n(qReady.data() + g * rep * L * D, rep * L * D, qStaged.data() + g * rep * L * D);
                        std::copy_n(kReady.data() + g * L * D, L * D, cache.writableKeys(0) + (g * cache.capacity() + c.offset) * D);
                        std::copy_n(vReady.data() + g * L * D, L * D, cache.writableValues(0) + (g * cache.capacity() + c.offset) * D);
                    };
                }
                std::vector<float> got(want.size(), std::nanf(""));
                lm::detail::attendCached(staged ? qStaged.data() : qReady.data(), cache.keys(0), cache.values(0), shape,
                                         got.data(), p, prepare);
                for (int64_t g = 0; staged && g < c.kvHeads; ++g)
                    ASSERT_EQ(prepared[size_t(g)].load(), 1) << "kv head " << g;
                for (size_t at = 0; at < want.size(); ++at)
                    ASSERT_NEAR(got[at], want[at], 1e-4f) << "at " << at;
            }
    }
}

TEST(CachedAttention, CacheKeepsEveryRowAcrossGrowth)
{
    // 300 positions cross the cache's first block twice: every row written before a
    // growth must read back (to float16 precision) after it, in both layers, which hold
    // different rows, whether all layers share one allocation, each has its own, or growth
    // goes from the first layout to the second.
    const int64_t heads = 2, dim = 8, chunk = 100;
    // 32768 bytes: one block at 256 positions, one per layer once grown to 512.
    for (size_t oneBlock : {lm::KVCache::kOneBlockBytes, size_t(0), size_t(32768)}) {
        lm::KVCache cache(2, heads, dim, oneBlock);
        std::vector<std::vector<float>> written;
        for (int step = 0; step < 3; ++step) {
            std::vector<float> rows(size_t(heads * chunk * dim));
            for (size_t i = 0; i < rows.size(); ++i)
                rows[i] = float(step * 2000 + int(i)) * 0.25f;
            written.push_back(rows);
            Array k = Array::from_vector(rows, {1, heads, chunk, dim});
            cache.append(0, k, tensor::negative(k));
            cache.append(1, tensor::multiply(k, Array(2.0f)), tensor::multiply(k, Array(-2.0f)));
            cache.advance(chunk);
        }
        for (int64_t layer = 0; layer < 2; ++layer) {
            const auto [k, v] = cache.view(layer, 3 * chunk);
            ASSERT_EQ(k.shape(), (tensor::Shape{1, heads, 3 * chunk, dim}));
            const auto keys = tensor::astype(k, tensor::float32).to_vector<float>();
            const auto values = tensor::astype(v, tensor::float32).to_vector<float>();
            const float factor = layer == 0 ? 1.0f : 2.0f;
            for (int step = 0; step < 3; ++step)
                for (int64_t h = 0; h < heads; ++h)
                    for (int64_t j = 0; j < chunk; ++j)
                        for (int64_t d = 0; d < dim; ++d) {
                            const float want = factor * written[size_t(step)][size_t((h * chunk + j) * dim + d)];
                            const size_t at = size_t((h * 3 * chunk + step * chunk + j) * dim + d);
                            ASSERT_NEAR(keys[at], want, std::abs(want) * 1e-3f)
                                << "layer " << layer << " step " << step << " one block " << (oneBlock > 0);
                            ASSERT_NEAR(values[at], -want, std::abs(want) * 1e-3f)
                                << "layer " << layer << " step " << step << " one block " << (oneBlock > 0);
                        }
        }
    }
}

} // namespace
