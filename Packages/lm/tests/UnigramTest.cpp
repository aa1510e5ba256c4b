// Unigram (T5-style) segmentation on a hand-made vocabulary whose best paths are
// worked out by hand: the highest total score wins, not the longest first piece.
#include "lm/tokenizer/Tokenizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace {

using nlohmann::json;
using Ids = std::vector<std::int32_t>;

json unigramFile(bool byteFallback)
{
    json vocab = json::array({
        {"<unk>", 0.0},    // 0
        {"▁", -2.0},       // 1
        {"▁h", -3.0},      // 2
        {"▁he", -4.0},     // 3
        {"llo", -3.0},     // 4
        {"▁hello", -6.0},  // 5: beats ▁he + llo (-7)
        {"l", -2.5},       // 6
        {"o", -2.5},       // 7
        {"e", -2.0},       // 8
        {"h", -2.5},       // 9
        {"▁w", -3.0},      // 10
        {"or", -3.0},      // 11
        {"ld", -3.0},      // 12
        {"▁world", -20.0}, // 13: loses to ▁w + or + ld (-9)
        {"日", -1.0},      // 14
    });
    if (byteFallback) {
        for (int b = 0; b < 256; ++b) {
            char name[8];
            std::snprintf(name, sizeof name, "<0x%02X>", b);
            vocab.push_back({name, -30.0});
        }
    }
    return {
        {"normalizer", nullptr},
        {"pre_tokenizer",
         {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "always"}, {"split", true}}},
        {"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab}, {"byte_fallback", byteFallback}}},
        {"decoder", {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "always"}}},
    };
}

TEST(UnigramTest, ViterbiFindsTheBestSegmentation)
{
    const auto tokenizer = lm::Tokenizer::fromJson(unigramFile(false).dump());
    struct Case {
        const char* text;
        Ids ids;
    };
    const std::vector<Case> cases = {
        {"hello", {5}},
        {"world", {10, 11, 12}},
        {"hello world", {5, 10, 11, 12}},
        {"hex", {3, 0}},        // x unknown
        {"xxhe", {1, 0, 9, 8}}, // a run of unknown characters is one <unk>
        {"日本", {1, 14, 0}},   // pieces follow whole characters
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tokenizer.encode(c.text), c.ids) << c.text;
    EXPECT_EQ(tokenizer.decode(Ids{5, 10, 11, 12}), "hello world");
}

TEST(UnigramTest, ByteFallbackSpellsUnknownCharactersInBytes)
{
    const auto tokenizer = lm::Tokenizer::fromJson(unigramFile(true).dump());
    const std::int32_t firstByte = 15;
    EXPECT_EQ(tokenizer.encode("hex"), (Ids{3, firstByte + 'x'}));
    EXPECT_EQ(tokenizer.encode("é"), (Ids{1, firstByte + 0xC3, firstByte + 0xA9}));
}

} // namespace
