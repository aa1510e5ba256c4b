#include "lm/generate/Sampler.h"

#include <tensor/ThreadPool.h>
#include <tensor/fast.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace lm {

namespace {

// The largest value that is not NaN; -inf when there is none. Lanes let it vectorise.
float largestNumber(const float* x, size_t n)
{
    constexpr size_t kLanes = 16;
    float lane[kLanes];
    std::fill(lane, lane + kLanes, -std::numeric_limits<float>::infinity());
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (size_t t = 0; t < kLanes; ++t)
            lane[t] = x[i + t] > lane[t] ? x[i + t] : lane[t];
    float best = -std::numeric_limits<float>::infinity();
    for (; i < n; ++i)
        best = x[i] > best ? x[i] : best;
    for (float v : lane)
        best = v > best ? v : best;
    return best;
}

// Sum in double of a block of weights, in lanes that vectorise.
double blockSum(const float* p, size_t n)
{
    constexpr size_t kLanes = 8;
    double lane[kLanes] = {};
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (size_t t = 0; t < kLanes; ++t)
            lane[t] += double(p[i + t]);
    double sum = 0;
    for (; i < n; ++i)
        sum += double(p[i]);
    for (double v : lane)
        sum += v;
    return sum;
}

constexpr size_t kDrawBlock = 1024;
// Vocabularies of at least this many blocks are walked on the pool, if there is one.
constexpr size_t kBlocksForPool = 32;

// f(b0, b1) over the blocks [0, blocks), on the pool for a large vocabulary. Each block is
// handled by one thread and alone, so the results do not depend on how they are spread.
void forBlocks(size_t blocks, tensor::ThreadPool* pool, const std::function<void(size_t, size_t)>& f)
{
    if (pool && pool->size() > 1 && blocks >= kBlocksForPool)
        pool->parallel_for(int64_t(blocks), [&](int64_t b0, int64_t b1, int) { f(size_t(b0), size_t(b1)); });
    else
        f(0, blocks);
}

} // namespace

Sampler::Sampler(SamplingParameters parameters) : m_parameters(parameters), m_random(parameters.seed)
{
    if (!(parameters.temperature >= 0) || !std::isfinite(parameters.temperature))
        throw std::invalid_argument("[lm] temperature must be a finite number of at least 0");
    if (!(parameters.topP > 0 && parameters.topP <= 1))
        throw std::invalid_argument("[lm] top-p must be in (0, 1]");
    if (!(parameters.repetitionPenalty > 0) || !std::isfinite(parameters.repetitionPenalty))
        throw std::invalid_argument("[lm] repetition penalty must be positive");
    if (parameters.repetitionContextSize < 0)
        throw std::invalid_argument("[lm] repetition window must not be negative");
}

int32_t Sampler::sample(std::span<const float> row, std::span<const int32_t> history,
                        tensor::ThreadPool* pool)
{
    if (row.empty())
        throw std::invalid_argument("[lm] no logits to sample from");
    const size_t n = row.size();
    const size_t blockCount = (n + kDrawBlock - 1) / kDrawBlock;
    auto blockEnd = [&](size_t b) { return std::min(n, (b + 1) * kDrawBlock); };

    // The ids the repetition penalty applies to, in order.
    std::vector<int32_t>& penalised = m_penalised;
    penalised.clear();
    const float penalty = m_parameters.repetitionPenalty;
    const size_t window = size_t(m_parameters.repetitionContextSize);
    if (penalty != 1.0f && window > 0) {
        const size_t start = history.size() > window ? history.size() - window : 0;
        for (size_t i = start; i < history.size(); ++i)
            if (history[i] >= 0 && size_t(history[i]) < n)
                penalised.push_back(history[i]);
        std::sort(penalised.begin(), penalised.end());
        penalised.erase(std::unique(penalised.begin(), penalised.end()), penalised.end());
    }

    // The row copied and penalised, and each block's largest number.
    std::vector<float>& logits = m_logits;
    std::vector<float>& maxima = m_blockMaxima;
    logits.resize(n);
    maxima.resize(blockCount);
    forBlocks(blockCount, pool, [&](size_t b0, size_t b1) {
        for (size_t b = b0; b < b1; ++b) {
            const size_t i0 = b * kDrawBlock, i1 = blockEnd(b);
            std::copy(row.begin() + std::ptrdiff_t(i0), row.begin() + std::ptrdiff_t(i1),
                      logits.begin() + std::ptrdiff_t(i0));
            for (auto id = std::lower_bound(penalised.begin(), penalised.end(), int32_t(i0));
                 id != penalised.end() && size_t(*id) < i1; ++id) {
                float& l = logits[size_t(*id)];
                l = l > 0 ? l / penalty : l * penalty;
            }
            maxima[b] = largestNumber(logits.data() + i0, i1 - i0);
        }
    });
    const float top = largestNumber(maxima.data(), maxima.size());

    // NaN never wins: it compares false against everything.
    auto greedy = [&] {
        // The first position of the largest number; the scan below only when none is finite.
        if (top > -std::numeric_limits<float>::infinity()) {
            const size_t b = size_t(std::find(maxima.begin(), maxima.end(), top) - maxima.begin());
            return int32_t(std::find(logits.begin() + std::ptrdiff_t(b * kDrawBlock), logits.end(), top) -
                           logits.begin());
        }
        size_t best = 0;
        for (size_t i = 1; i < n; ++i)
            if (logits[i] > logits[best] || std::isnan(logits[best]))
                best = i;
        return int32_t(best);
    };
    if (m_parameters.temperature == 0.0f)
        return greedy();
    if (!std::isfinite(top))
        return greedy();

    // Weights relative to the best token, in float (each at most 1); sums in double, per
    // block: the total, and a draw over the whole vocabulary skips whole blocks.
    std::vector<float>& probs = m_probs;
    std::vector<double>& blocks = m_blockSums;
    probs.resize(n);
    blocks.resize(blockCount);
    // Capped: a temperature so small its inverse is infinite would turn the best token's
    // 0 * inf into NaN.
    const float invTemperature = std::min(1.0f / m_parameters.temperature, std::numeric_limits<float>::max());
    forBlocks(blockCount, pool, [&](size_t b0, size_t b1) {
        for (size_t b = b0; b < b1; ++b) {
            const size_t i0 = b * kDrawBlock, i1 = blockEnd(b);
            for (size_t i = i0; i < i1; ++i)
                probs[i] = std::isnan(logits[i]) ? -std::numeric_limits<float>::infinity()
                                                 : (logits[i] - top) * invTemperature;
            tensor::fast::exp_non_positive(probs.data() + i0, probs.data() + i0, int64_t(i1 - i0));
            blocks[b] = blockSum(probs.data() + i0, i1 - i0);
        }
    });
    double total = 0;
    for (double sum : blocks)
        total += sum;

    std::vector<int32_t>& order = m_order;
    order.clear();
    if (m_parameters.topP < 1.0f) {
        // Keep the most likely tokens until their mass reaches top-p (the one crossing it
        // included), then draw among those. The nucleus is usually a few tokens of a large
        // vocabulary: sort a growing head of the ranking instead of all of it. Ties rank
        // by id, so the head is the same as a full stable sort's.
        order.resize(probs.size());
        std::iota(order.begin(), order.end(), 0);
        auto ranks = [&](int32_t a, int32_t b) {
            return probs[size_t(a)] > probs[size_t(b)] || (probs[size_t(a)] == probs[size_t(b)] && a < b);
        };
        size_t sorted = std::min<size_t>(64, order.size());
        size_t keep = 0;
        double mass = 0;
        while (true) {
            std::partial_sort(order.begin() + std::ptrdiff_t(keep), order.begin() + std::ptrdiff_t(sorted),
                              order.end(), ranks);
            bool reached = false;
            while (keep < sorted) {
                mass += double(probs[size_t(order[keep])]) / total;
                ++keep;
                if (mass >= m_parameters.topP) {
                    reached = true;
                    break;
                }
            }
            if (reached || sorted == order.size())
                break;
            sorted = std::min(order.size(), sorted * 4);
        }
        order.resize(keep);
        total = 0;
        for (int32_t id : order)
            total += double(probs[size_t(id)]);
    }

    std::uniform_real_distribution<double> uniform(0.0, total);
    double r = uniform(m_random);
    if (!order.empty()) {
        for (int32_t id : order) {
            r -= double(probs[size_t(id)]);
            if (r < 0)
                return id;
        }
        return order.back();
    }
    size_t b = 0;
    while (b + 1 < blocks.size() && r >= blocks[b])
        r -= blocks[b++];
    for (size_t i = b * kDrawBlock; i < probs.size(); ++i) {
        r -= double(probs[i]);
        if (r < 0 && probs[i] > 0)
            return int32_t(i);
    }
    return greedy();
}

} // namespace lm
