#include "HeadPreparation.h"

#include "HalfRows.h"
#include "Pointwise.h"

#include <tensor/ThreadPool.h>
#include <tensor/ops.h>

#include <cmath>
#include <stdexcept>

namespace lm::detail {

using tensor::Array;

namespace {
// Below this many values one thread is quicker than waking the pool.
constexpr int64_t kParallelFrom = int64_t(1) << 16;
} // namespace

RotaryTable rotaryTable(int64_t positions, int64_t offset, int64_t dims, float base, float scale,
                        const std::optional<Array>& periods)
{
    RotaryTable t;
    t.half = dims / 2;
    std::vector<float> invFreq(size_t(t.half));
    if (periods) {
        const auto f = periods->to_vector<float>();
        if (int64_t(f.size()) != t.half)
            throw std::invalid_argument("[lm] rotary periods do not match the head size");
        for (int64_t j = 0; j < t.half; ++j)
            invFreq[size_t(j)] = 1.0f / f[size_t(j)];
    } else {
        for (int64_t j = 0; j < t.half; ++j)
            invFreq[size_t(j)] = std::pow(base, -float(2 * j) / float(dims));
    }
    t.cosines.resize(size_t(positions * t.half));
    t.sines.resize(t.cosines.size());
    for (int64_t i = 0; i < positions; ++i) {
        const float pos = float(offset + i) * scale;
        for (int64_t j = 0; j < t.half; ++j) {
            const float th = pos * invFreq[size_t(j)];
            t.cosines[size_t(i * t.half + j)] = std::cos(th);
            t.sines[size_t(i * t.half + j)] = std::sin(th);
        }
    }
    return t;
}

void prepareHeads(const Array& projected, int64_t heads, int64_t headDim, const Array* normWeight, float eps,
                  const RotaryTable* rotary, const HeadTarget& target, tensor::ThreadPool* pool)
{
    const int64_t D = headDim;
    const int64_t L = projected.size() / (heads * D);
    // Rows may be a column slice of a wider fused projection: read them with their stride.
    Array src = projected;
    const bool rowsReadable = src.dtype() == tensor::float32 && src.ndim() == 3 && src.strides()[2] == 1
        && src.shape(2) == heads * D;
    if (!rowsReadable)
        src = tensor::reshape(tensor::contiguous(tensor::astype(projected, tensor::float32)), {1, L, heads * D});
    const float* base = src.data<float>();
    const int64_t rowStride = src.strides()[1];
    const float* w = normWeight ? normWeight->data<float>() : nullptr;

    auto run = [&](int64_t t0, int64_t t1, int) {
        std::vector<float> row(static_cast<size_t>(D));
        for (int64_t t = t0; t < t1; ++t) {
            const int64_t i = t / heads, h = t % heads;
            const float* in = base + i * rowStride + h * D;
            if (w) {
                const double ss = sumOfSquares(in, D);
                const float inv = 1.0f / std::sqrt(float(ss / double(D)) + eps);
                for (int64_t d = 0; d < D; ++d)
                    row[size_t(d)] = in[d] * inv * w[d];
            } else {
                std::copy(in, in + D, row.begin());
            }
            if (rotary) {
                const int64_t half = rotary->half;
                const float* cs = rotary->cosines.data() + i * half;
                const float* sn = rotary->sines.data() + i * half;
                for (int64_t j = 0; j < half; ++j) {
                    const float a = row[size_t(j)], b = row[size_t(j + half)];
                    row[size_t(j)] = a * cs[j] - b * sn[j];
                    row[size_t(j + half)] = a * sn[j] + b * cs[j];
                }
            }
            if (target.floats)
                std::copy(row.begin(), row.end(), target.floats + (h * L + i) * D);
            else
                narrowToHalf(row.data(), target.halves + (h * target.capacity + target.at + i) * D, D);
        }
    };
    const int64_t tasks = L * heads;
    if (pool && tasks * D >= kParallelFrom)
        pool->parallel_for(tasks, run, 1);
    else
        run(0, tasks, 0);
}

} // namespace lm::detail
