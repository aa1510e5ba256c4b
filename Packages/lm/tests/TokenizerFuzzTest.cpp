// Tokenizer files with one member swapped for a value of another kind: loading either
// works or throws TokenizerError, and a tokenizer that loads encodes and decodes.
#include "lm/tokenizer/Tokenizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

namespace {

using nlohmann::json;

// Swaps random nodes of a valid tokenizer file or its config for values of other kinds, then
// loads, encodes and decodes with the result. The two base texts are parsed once and copied for
// each round; collect lists the nodes of a copy and randomValue supplies the replacement. Only
// TokenizerError counts as a proper refusal. A second test nests Sequence steps very deeply to
// check that the loader bounds its recursion.
const char* const kTokenizer = R"({
  "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFC"},
      {"type": "Replace", "pattern": {"String": " "}, "content": "▁"}, {"type": "Prepend", "prepend": "▁"}]},
  "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
      {"type": "Split", "pattern": {"Regex": "\\p{N}"}, "behavior": "Isolated", "invert": false},
      {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first", "split": true}]},
  "model": {"type": "BPE", "unk_token": "<unk>", "fuse_unk": true, "byte_fallback": true, "ignore_merges": false,
            "vocab": {"<unk>": 0, "<0x41>": 1, "▁": 2, "a": 3, "b": 4, "▁a": 5, "ab": 6},
            "merges": ["▁ a", ["a", "b"]]},
  "post_processor": {"type": "TemplateProcessing",
      "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
      "special_tokens": {"<s>": {"id": "<s>", "ids": [7], "tokens": ["<s>"]}}},
  "decoder": {"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "▁"}, "content": " "},
      {"type": "ByteFallback"}, {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]},
  "added_tokens": [{"id": 7, "content": "<s>", "special": true, "lstrip": false, "rstrip": false,
                    "single_word": false, "normalized": false}]
})";

// The begin token is given as a plain string and the end token as an object with content, so swaps
// reach both forms.
const char* const kConfig = R"({"bos_token": "<s>", "eos_token": {"content": "<s>"},
  "added_tokens_decoder": {"8": {"content": "<x>", "special": false}},
  "chat_template": [{"name": "default", "template": "T"}]})";

// Every node of a JSON tree, by pointer, so one can be replaced.
void collect(json& node, std::vector<json*>& out)
{
    // The parent goes in before its children, so index 0 is the root and a swap can replace the
    // whole document.
    out.push_back(&node);
    // Iterating a JSON string, number or boolean yields that value itself once, so without this
    // check the recursion would not end.
    if (node.is_object() || node.is_array()) {
        for (auto& child : node)
            collect(child, out);
    }
}

json randomValue(std::mt19937& rng)
{
    // Besides wrong kinds there are awkward values of the right kind: -1 as an id, 4294967296 as
    // one too wide for 32 bits, and <0x as the start of a byte token cut short.
    switch (rng() % 9) {
    case 0:
        return nullptr;
    case 1:
        return -1;
    case 2:
        return 4294967296LL;
    case 3:
        return 0.5;
    case 4:
        return "";
    case 5:
        return "<0x";
    case 6:
        return json::array();
    case 7:
        return json::object();
    default:
        return true;
    }
}

TEST(TokenizerFuzzTest, SwappedMembersLoadOrFailCleanly)
{
    std::mt19937 rng(20261217);
    const json tokenizerBase = json::parse(kTokenizer);
    const json configBase = json::parse(kConfig);
    // The unchanged pair has to load, otherwise the rounds would test little but refusals.
    ASSERT_NO_THROW(lm::Tokenizer::fromJson(kTokenizer, kConfig));
    int loaded = 0;
    for (int round = 0; round < 3000; ++round) {
        json tokenizer = tokenizerBase;
        json config = configBase;
        // Rounds 3, 7, 11 and so on damage the config, a quarter of the total; the others damage
        // the tokenizer.
        json& target = round % 4 == 3 ? config : tokenizer;
        // The bound is drawn anew at each check: k = 0 always passes, k = 1 passes on an odd draw
        // and k = 2 never does, so one or two swaps are made.
        for (int k = 0; k < 1 + static_cast<int>(rng() % 2); ++k) {
            // Collected again each time: a replaced container takes its children with it.
            std::vector<json*> nodes;
            collect(target, nodes);
            *nodes[rng() % nodes.size()] = randomValue(rng);
        }
        try {
            const auto t = lm::Tokenizer::fromJson(tokenizer.dump(), config.dump());
            // The text touches many steps: a merge, spaces, an added token, a digit, and an
            // accented letter the vocabulary has neither whole nor as bytes.
            const auto ids = t.encode("ab a<s>1 A\xC3\xA9", {.addSpecialTokens = true});
            t.decode(ids);
            ++loaded;
        } catch (const lm::TokenizerError&) {
        } catch (const std::exception& e) {
            // Both documents are printed so that a failing round can be replayed on its own.
            ADD_FAILURE() << "not a TokenizerError: " << e.what() << "\ntokenizer: " << tokenizer.dump()
                          << "\nconfig: " << config.dump();
        }
    }
    EXPECT_GT(loaded, 0);
}

TEST(TokenizerFuzzTest, DeeplyNestedSequencesFailCleanly)
{
    // The key that holds the child steps differs by kind, and the nesting is only reached through
    // the right one.
    for (const char* kind : {"normalizer", "pre_tokenizer", "decoder", "post_processor"}) {
        const std::string list = std::string(kind) == "normalizer"      ? "normalizers"
                                 : std::string(kind) == "pre_tokenizer" ? "pretokenizers"
                                 : std::string(kind) == "decoder"       ? "decoders"
                                                                        : "processors";
        std::string nested;
        // Unbounded recursion this deep could exhaust the stack, which no catch handler can turn
        // into an error.
        const int depth = 100000;
        for (int i = 0; i < depth; ++i)
            nested += "{\"type\": \"Sequence\", \"" + list + "\": [";
        // As many closings as openings keep the JSON well formed, so depth is the reason for the
        // refusal.
        for (int i = 0; i < depth; ++i)
            nested += "]}";
        const std::string file = "{\"" + std::string(kind) + "\": " + nested +
                                 ", \"model\": {\"type\": \"BPE\", \"vocab\": {\"a\": 0}, \"merges\": []}}";
        EXPECT_THROW(lm::Tokenizer::fromJson(file), lm::TokenizerError) << kind;
    }
}

} // namespace
