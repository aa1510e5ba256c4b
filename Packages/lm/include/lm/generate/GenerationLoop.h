#pragma once

#include "lm/generate/Sampler.h"
#include "lm/model/DecoderModel.h"

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

namespace tensor {
class ThreadPool;
}

namespace lm {

enum class StepAnswer { proceed, stop };

// positionLimit: the reply filled the positions the model takes.
enum class StopReason { endOfSequence, callback, cancelled, maxTokens, positionLimit };

// A prompt's inputs besides its ids: a vision model's image rows and rotary positions.
struct MultimodalPrompt {
    tensor::Array embeddings;       // [n, hidden]: the rows of the prompt tokens at `at`
    std::vector<int64_t> at;        // ascending prompt indices
    std::vector<int32_t> positions; // temporal, height and width rows, one value a prompt token each;
                                    // empty: positions count on as for text
    int64_t positionShift = 0;      // a generated token's position is its place plus this
    std::vector<tensor::Array> addedAfterLayer; // rows [n, hidden] added at `at` after layer k
    // Ascending, disjoint prompt spans [begin, end) whose tokens see each other both ways;
    // a prefill step never splits one.
    std::vector<std::pair<int64_t, int64_t>> bidirectional;
};

struct GenerationOptions {
    SamplingParameters sampling;
    std::vector<int32_t> stopIds;              // end-of-sequence ids and the chat end marker
    int maxTokens = 0;                         // 0: no limit here (the callback decides)
    const std::atomic<bool>* cancel = nullptr; // checked before every step
    tensor::ThreadPool* pool = nullptr;
    const MultimodalPrompt* multimodal = nullptr; // sliced for each prefill step
};

struct GenerationSummary {
    int promptTokens = 0;
    int generatedTokens = 0;
    double prefillSeconds = 0;
    double decodeSeconds = 0;
    StopReason reason = StopReason::endOfSequence;
};

// Called after every generated token with all generated tokens so far; a stop id ends
// the loop without reaching it.
using StepCallback = std::function<StepAnswer(const std::vector<int32_t>& generated)>;

// Runs the prompt through the model in prefill steps on a fresh cache, then samples one
// token at a time until a stop id, the limit, a cancel, the callback's stop or the last
// position the model takes. A prompt longer than the model's positions throws ModelError.
GenerationSummary generate(const DecoderModel& model, const std::vector<int32_t>& prompt,
                           const GenerationOptions& options, const StepCallback& onStep);

} // namespace lm
