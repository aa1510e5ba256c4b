// Encoding and streaming-decoding throughput of a tokenizer on a long mixed prompt.
// Usage: lm_tokenizer_bench <folder with tokenizer.json> [repetitions]
#include "lm/tokenizer/IncrementalDecoder.h"
#include "lm/tokenizer/Tokenizer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The steady clock does not jump when the system time is adjusted, so the differences stay usable.
double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <tokenizer folder> [repetitions]\n", argv[0]);
        return 2;
    }
    // atoi gives 0 for text that is not a number, and the lower bound turns that, like a negative
    // count, into one repetition.
    const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
    const std::string paragraph =
        "The quick brown fox jumps over the lazy dog; 12345 + 67890 = 80235. "
        "def encode(text):\n    return [ord(c) for c in text]  # comment\n"
        "我们今天去公园散步吧，天气很好。 Emoji 😀👍🏽 and naïve café. "
        "Supercalifragilisticexpialidocious antidisestablishmentarianism ";
    std::string text;
    // The running number makes each copy of the paragraph differ from the others.
    for (int i = 0; i < repetitions; ++i)
        text += paragraph + std::to_string(i) + "\n";

    try {
        auto start = std::chrono::steady_clock::now();
        const auto tokenizer = lm::Tokenizer::fromFolder(argv[1]);
        const double loadSeconds = secondsSince(start);

        // Cold: the per-piece cache starts empty.
        start = std::chrono::steady_clock::now();
        const auto ids = tokenizer.encode(text);
        const double coldSeconds = secondsSince(start);
        // The same text again, now that the first call has filled the cache. The result is dropped
        // because just the time matters.
        start = std::chrono::steady_clock::now();
        tokenizer.encode(text);
        const double warmSeconds = secondsSince(start);

        start = std::chrono::steady_clock::now();
        // Tokens go in one at a time, as they would arrive from a model. Building the decoder and
        // finish() count towards the time.
        lm::IncrementalDecoder decoder(tokenizer);
        for (const auto id : ids)
            decoder.push(id);
        decoder.finish();
        const double streamSeconds = secondsSince(start);

        // Megabytes here are millions of UTF-8 bytes, not characters. The encoding rate in tokens
        // is based on the warm run.
        const double mb = static_cast<double>(text.size()) / 1e6;
        std::printf("load_s=%.3f bytes=%zu tokens=%zu encode_cold_mb_s=%.2f encode_warm_mb_s=%.2f "
                    "encode_tokens_s=%.0f stream_decode_tokens_s=%.0f\n",
                    loadSeconds, text.size(), ids.size(), mb / coldSeconds, mb / warmSeconds,
                    static_cast<double>(ids.size()) / warmSeconds,
                    static_cast<double>(ids.size()) / streamSeconds);
    } catch (const lm::TokenizerError& e) {
        // A tokenizer failure exits with 1, which a script can tell from the 2 for wrong usage.
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
