#pragma once

#include <cstdint>

namespace lm {

// How a reply is generated. The defaults are the application's: the engine and quorlin-lm
// both start from them.
struct SamplingParameters {
    float temperature = 0.7f;       // 0: greedy
    float topP = 1.0f;              // 1: no nucleus cut
    float repetitionPenalty = 1.2f; // 1: none
    int repetitionContextSize = 64; // the last N tokens (prompt included) are penalised
    uint64_t seed = 0;              // the same seed draws the same reply
    int prefillStepSize = 512;      // prompt tokens per forward pass
};

} // namespace lm
