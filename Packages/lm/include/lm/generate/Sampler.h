#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace lm {

struct SamplingParameters {
    float temperature = 0.7f;        // 0: greedy
    float topP = 1.0f;               // 1: no nucleus cut
    float repetitionPenalty = 1.2f;  // 1: none
    int repetitionWindow = 64;       // the last N tokens (prompt included) are penalised
    uint64_t seed = 0;
};

// Picks the next token from a row of logits. Deterministic for a given seed.
class Sampler {
public:
    explicit Sampler(SamplingParameters parameters);

    // `history` is every token so far; only its last repetitionWindow entries count.
    int32_t sample(std::span<const float> logits, std::span<const int32_t> history);

    // The penalty alone, in place: a token seen in the window has a positive logit
    // divided by the penalty and a negative one multiplied by it.
    static void applyRepetitionPenalty(std::vector<float>& logits, std::span<const int32_t> history,
                                       float penalty, int window);

private:
    SamplingParameters m_parameters;
    std::mt19937_64 m_random;
    // Per-token scratch, kept so a step over a large vocabulary allocates nothing.
    std::vector<float> m_logits, m_probs;
    std::vector<double> m_blockSums;
    std::vector<int32_t> m_order;
};

} // namespace lm
