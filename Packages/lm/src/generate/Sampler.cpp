#include "lm/generate/Sampler.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace lm {

Sampler::Sampler(SamplingParameters parameters) : m_parameters(parameters), m_random(parameters.seed)
{
    if (!(parameters.temperature >= 0) || !std::isfinite(parameters.temperature))
        throw std::invalid_argument("[lm] temperature must be a finite number of at least 0");
    if (!(parameters.topP > 0 && parameters.topP <= 1))
        throw std::invalid_argument("[lm] top-p must be in (0, 1]");
    if (!(parameters.repetitionPenalty > 0) || !std::isfinite(parameters.repetitionPenalty))
        throw std::invalid_argument("[lm] repetition penalty must be positive");
    if (parameters.repetitionWindow < 0)
        throw std::invalid_argument("[lm] repetition window must not be negative");
}

void Sampler::applyRepetitionPenalty(std::vector<float>& logits, std::span<const int32_t> history, float penalty,
                                     int window)
{
    if (penalty == 1.0f || window <= 0)
        return;
    const size_t start = history.size() > size_t(window) ? history.size() - size_t(window) : 0;
    std::vector<int32_t> seen(history.begin() + std::ptrdiff_t(start), history.end());
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    for (int32_t id : seen) {
        if (id < 0 || size_t(id) >= logits.size())
            continue;
        float& l = logits[size_t(id)];
        l = l > 0 ? l / penalty : l * penalty;
    }
}

int32_t Sampler::sample(std::span<const float> row, std::span<const int32_t> history)
{
    if (row.empty())
        throw std::invalid_argument("[lm] no logits to sample from");
    std::vector<float> logits(row.begin(), row.end());
    applyRepetitionPenalty(logits, history, m_parameters.repetitionPenalty, m_parameters.repetitionWindow);

    // NaN never wins: it compares false against everything.
    auto greedy = [&] {
        size_t best = 0;
        for (size_t i = 1; i < logits.size(); ++i)
            if (logits[i] > logits[best] || std::isnan(logits[best]))
                best = i;
        return int32_t(best);
    };
    if (m_parameters.temperature == 0.0f)
        return greedy();

    const float top = *std::max_element(logits.begin(), logits.end(), [](float a, float b) {
        return std::isnan(a) || (!std::isnan(b) && a < b);
    });
    if (!std::isfinite(top))
        return greedy();
    std::vector<double> probs(logits.size());
    double total = 0;
    for (size_t i = 0; i < logits.size(); ++i) {
        const double p = std::isnan(logits[i]) ? 0.0 : std::exp(double(logits[i] - top) / m_parameters.temperature);
        probs[i] = p;
        total += p;
    }

    std::vector<int32_t> order;
    if (m_parameters.topP < 1.0f) {
        // Keep the most likely tokens until their mass reaches top-p (the one crossing it
        // included), then draw among those.
        order.resize(probs.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return probs[size_t(a)] > probs[size_t(b)]; });
        double mass = 0;
        size_t keep = 0;
        while (keep < order.size()) {
            mass += probs[size_t(order[keep])] / total;
            ++keep;
            if (mass >= m_parameters.topP)
                break;
        }
        order.resize(keep);
        total = 0;
        for (int32_t id : order)
            total += probs[size_t(id)];
    }

    std::uniform_real_distribution<double> uniform(0.0, total);
    double r = uniform(m_random);
    if (!order.empty()) {
        for (int32_t id : order) {
            r -= probs[size_t(id)];
            if (r < 0)
                return id;
        }
        return order.back();
    }
    for (size_t i = 0; i < probs.size(); ++i) {
        r -= probs[i];
        if (r < 0 && probs[i] > 0)
            return int32_t(i);
    }
    return greedy();
}

} // namespace lm
