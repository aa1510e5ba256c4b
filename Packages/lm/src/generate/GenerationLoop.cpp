/*
 * Runs a prompt through the model and then samples a reply token by token until something stops
 * it. Prefill feeds the prompt in steps that fill one cache, and the logits of its last step give
 * the first sampled token. Each later token is fed back alone through the same cache. For a
 * multimodal prompt, every prefill step gets its share of the embedding rows, positions and spans,
 * renumbered from the start of the step. Both phases look at the cancel flag before each forward
 * pass or sample and report their time in the summary.
 */
#include "lm/generate/GenerationLoop.h"

#include "lm/model/ModelError.h"

#include <tensor/ops.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace lm {

namespace {
// The part of a multimodal prompt that prompt tokens [begin, end) of `length` take.
ForwardExtras extrasOf(const MultimodalPrompt& m, size_t begin, size_t end, size_t length)
{
    ForwardExtras e;
    // Positions are three runs of length values laid end to end, or absent altogether.
    if (!m.positions.empty() && m.positions.size() != 3 * length)
        throw ModelError("multimodal positions cover " + std::to_string(m.positions.size()) +
                         " values for a prompt of " + std::to_string(length) + " tokens");
    if (m.embeddings.ndim() != 2 || m.embeddings.shape(0) != int64_t(m.at.size()))
        throw ModelError("multimodal prompt has " + std::to_string(m.at.size()) +
                         " placed tokens but a different number of embedding rows");
    for (const tensor::Array& added : m.addedAfterLayer)
        if (added.ndim() != 2 || added.shape(0) != int64_t(m.at.size()))
            throw ModelError("multimodal prompt has " + std::to_string(m.at.size()) +
                             " placed tokens but a different number of rows to add after a layer");
    // With a length of 10 and the step [4, 8), this copies values 4 to 7, 14 to 17 and 24 to 27,
    // so the step again holds three runs end to end.
    for (size_t part = 0; part < 3 && !m.positions.empty(); ++part)
        e.positions.insert(e.positions.end(), m.positions.begin() + std::ptrdiff_t(part * length + begin),
                           m.positions.begin() + std::ptrdiff_t(part * length + end));
    // The binary searches need m.at in ascending order. Tokens placed at 2, 5 and 9 give the step
    // [4, 8) only the one at 5, stored as 1.
    const auto first = std::lower_bound(m.at.begin(), m.at.end(), int64_t(begin));
    const auto last = std::lower_bound(m.at.begin(), m.at.end(), int64_t(end));
    for (auto it = first; it != last; ++it)
        e.replacedAt.push_back(*it - int64_t(begin));
    for (const auto& [from, to] : m.bidirectional)
        if (from < int64_t(end) && to > int64_t(begin)) {
            // A span that touches the step must lie wholly inside it. One that starts in the
            // prompt but runs past its end is refused here too.
            if (from < int64_t(begin) || to > int64_t(end))
                throw ModelError("a prefill step splits a span of tokens that see each other");
            e.bidirectional.emplace_back(from - int64_t(begin), to - int64_t(begin));
        }
    return e;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

GenerationSummary generate(const DecoderModel& model, const std::vector<int32_t>& prompt,
                           const GenerationOptions& options, const StepCallback& onStep)
{
    // Without a token there would be no forward pass and so no logits to sample from.
    if (prompt.empty())
        throw ModelError("the prompt has no tokens");
    // A step of 0 would leave end equal to at, and the prefill loop would not finish.
    if (options.sampling.prefillStepSize <= 0)
        throw ModelError("prefill step must be positive");
    const int64_t positions = model.config().maxPositions;
    if (positions > 0 && int64_t(prompt.size()) > positions)
        throw ModelError("the prompt has " + std::to_string(prompt.size()) + " tokens, more than the " +
                         std::to_string(positions) + " positions the model takes");
    GenerationSummary summary;
    summary.promptTokens = int(prompt.size());
    // The flag only asks for a stop and guards no other data, so a relaxed load is enough.
    auto cancelled = [&] { return options.cancel && options.cancel->load(std::memory_order_relaxed); };

    Sampler sampler(options.sampling);
    KVCache cache = model.makeCache();
    // Room for the prompt and the reply at once: growing copies the whole cache.
    constexpr int64_t kReserveLimit = 32768;
    // A maxTokens of 0 or less means no limit and adds nothing here. A prompt of 1000 tokens with
    // 500 to generate reserves 1500.
    int64_t reserve =
        std::min<int64_t>(kReserveLimit, int64_t(prompt.size()) + std::max(options.maxTokens, 0));
    if (positions > 0)
        reserve = std::min(reserve, positions);
    cache.reserve(reserve);
    const auto prefillStart = std::chrono::steady_clock::now();
    tensor::Array logits;
    for (size_t at = 0, end = 0; at < prompt.size(); at = end) {
        if (cancelled()) {
            summary.reason = StopReason::cancelled;
            summary.prefillSeconds = secondsSince(prefillStart);
            return summary;
        }
        // A prompt of 1200 tokens with a step of 512 is taken as [0, 512), [512, 1024) and [1024,
        // 1200).
        end = std::min(prompt.size(), at + size_t(options.sampling.prefillStepSize));
        // A span whose tokens see each other goes whole into one step.
        if (options.multimodal)
            for (const auto& [from, to] : options.multimodal->bidirectional)
                if (from < int64_t(end) && to > int64_t(end))
                    end = std::min(prompt.size(), size_t(to));
        std::optional<ForwardExtras> extras;
        tensor::Array rows;
        if (options.multimodal) {
            extras = extrasOf(*options.multimodal, at, end, prompt.size());
            if (!extras->replacedAt.empty()) {
                const auto& m = *options.multimodal;
                // m.at and the embedding rows run in parallel, so the index of the step's first
                // placed token is also its first row. The rows added after layers are cut by the
                // same range.
                const int64_t first = std::lower_bound(m.at.begin(), m.at.end(), int64_t(at)) - m.at.begin();
                rows = tensor::slice_axis(m.embeddings, 0, first, first + int64_t(extras->replacedAt.size()));
                // Only the address is kept, so rows is declared outside this block to live until
                // the forward call.
                extras->embeddings = &rows;
                for (const tensor::Array& added : m.addedAfterLayer)
                    extras->addedAfterLayer.push_back(
                        tensor::slice_axis(added, 0, first, first + int64_t(extras->replacedAt.size())));
            }
        }
        logits = model.forward(
            std::vector<int32_t>(prompt.begin() + std::ptrdiff_t(at), prompt.begin() + std::ptrdiff_t(end)),
            cache, true, options.pool, extras ? &*extras : nullptr);
    }
    summary.prefillSeconds = secondsSince(prefillStart);

    const auto decodeStart = std::chrono::steady_clock::now();
    // The sampler's repetition penalty looks back over the prompt and the reply together, while
    // the callback gets the reply alone.
    std::vector<int32_t> history = prompt;
    std::vector<int32_t> generated;
    while (true) {
        if (cancelled()) {
            summary.reason = StopReason::cancelled;
            break;
        }
        const float* row = logits.data<float>();
        const int32_t token = sampler.sample({row, size_t(logits.shape(-1))}, history, options.pool);
        // A stop token ends the loop before it is recorded, so it is neither counted nor shown to
        // onStep.
        if (std::find(options.stopIds.begin(), options.stopIds.end(), token) != options.stopIds.end()) {
            summary.reason = StopReason::endOfSequence;
            break;
        }
        history.push_back(token);
        generated.push_back(token);
        summary.generatedTokens = int(generated.size());
        // The callback comes before the limits, so it also sees the token that reaches maxTokens,
        // and its own stop is the reason reported.
        if (onStep && onStep(generated) == StepAnswer::stop) {
            summary.reason = StopReason::callback;
            break;
        }
        if (options.maxTokens > 0 && int(generated.size()) >= options.maxTokens) {
            summary.reason = StopReason::maxTokens;
            break;
        }
        // The token just sampled is not in the cache yet and needs a free position to be fed back.
        // A prompt that fills every position therefore still yields one token.
        if (positions > 0 && cache.length() >= positions) {
            summary.reason = StopReason::positionLimit;
            break;
        }
        // A generated token has no entry among the prompt's positions, so it takes just the shift.
        ForwardExtras shifted;
        if (options.multimodal)
            shifted.positionShift = options.multimodal->positionShift;
        logits = model.forward({token}, cache, true, options.pool, options.multimodal ? &shifted : nullptr);
    }
    summary.decodeSeconds = secondsSince(decodeStart);
    return summary;
}

} // namespace lm
