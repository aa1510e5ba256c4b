// The float16 key/value cache: rows written before it grows read back after it.

#include "lm/model/KVCache.h"

#include <tensor/ops.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using tensor::Array;

TEST(KVCache, KeepsEveryRowAcrossGrowth)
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
                            const float want =
                                factor * written[size_t(step)][size_t((h * chunk + j) * dim + d)];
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
