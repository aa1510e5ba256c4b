#pragma once

#include "lm/generate/SamplingParameters.h"

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace tensor {
class ThreadPool;
}

namespace lm {

// Picks the next token from a row of logits. Deterministic for a given seed; the
// prefill step is not its concern.
class Sampler {
public:
    explicit Sampler(SamplingParameters parameters);

    // `history` is every token so far; only its last repetitionContextSize entries count: a
    // token seen there has a positive logit divided by the penalty and a negative one
    // multiplied by it. With a pool, the passes over a large vocabulary are spread over
    // its threads; the token drawn is the same with or without one.
    int32_t sample(std::span<const float> logits, std::span<const int32_t> history,
                   tensor::ThreadPool* pool = nullptr);

private:
    SamplingParameters m_parameters;
    std::mt19937_64 m_random;
    // Per-token scratch, kept so a step over a large vocabulary allocates nothing.
    std::vector<float> m_logits, m_probs, m_blockMaxima;
    std::vector<double> m_blockSums;
    std::vector<int32_t> m_order, m_penalised;
};

} // namespace lm
