// Models from the tiny-model generator (the layouts and files the Hub's MLX models use,
// tokenizer included) load, match the numpy reference and generate text.

#include "lm/LanguageModel.h"
#include "lm/generate/GenerationLoop.h"
#include "lm/generate/PromptBuilder.h"
#include "lm/tokenizer/IncrementalDecoder.h"

#include <tiny_models/TinyModel.h>

#include <gtest/gtest.h>
#include <tensor/ThreadPool.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Runs one end-to-end check over a table of tiny models, each row giving the options for one
// model. For every row the test writes the model into a fresh folder, loads it, builds a chat
// prompt, compares the last position's logits with a Python reference run on the same files, and
// then samples a short reply through the incremental decoder. The rows are filled by position, so
// a new field belongs at the end with a default.
struct GeneratedCase {
    std::string name;
    tiny_models::Family family;
    tensor::Dtype dtype;
    int bits;
    bool tied;
    int shards;
    bool llama3Rope;
    bool qkLayernorm;
    bool ffnWithGlu = true;
    bool olmoOriginal = false;
    bool qwenTiktoken = false; // qwen.tiktoken and no tokenizer.json
};

TEST(GeneratedModels, LoadMatchTheReferenceAndGenerate)
{
    // The columns after the dtype are bits (0 leaves the weights unquantized), tied embeddings,
    // shards, llama3 rope scaling and q/k layer norm. "llama3 q4 untied", for example, has 4 bits,
    // its own output weights, one shard and the rope scaling on.
    std::vector<GeneratedCase> cases = {
        {"qwen3 bf16", tiny_models::Family::qwen3, tensor::bfloat16, 0, true, 1, false, false},
        {"qwen3 q4 sharded", tiny_models::Family::qwen3, tensor::bfloat16, 4, true, 3, false, false},
        {"qwen2 f16 untied", tiny_models::Family::qwen2, tensor::float16, 0, false, 1, false, false},
        {"qwen2 q8", tiny_models::Family::qwen2, tensor::float16, 8, true, 1, false, false},
        {"llama3 q4 untied", tiny_models::Family::llama, tensor::bfloat16, 4, false, 1, true, false},
        {"llama f32", tiny_models::Family::llama, tensor::float32, 0, true, 2, false, false},
        {"mixtral q4", tiny_models::Family::mixtral, tensor::bfloat16, 4, false, 1, false, false},
        {"qwen2_moe bf16", tiny_models::Family::qwen2_moe, tensor::bfloat16, 0, false, 1, false, false},
        {"qwen3_moe q4", tiny_models::Family::qwen3_moe, tensor::bfloat16, 4, true, 2, false, false},
        {"phimoe bf16", tiny_models::Family::phimoe, tensor::bfloat16, 0, false, 1, false, false},
        {"deepseek q4", tiny_models::Family::deepseek, tensor::bfloat16, 4, false, 1, false, false},
        {"deepseek_v2 bf16", tiny_models::Family::deepseek_v2, tensor::bfloat16, 0, false, 1, false, false},
        {"deepseek_v3 q4", tiny_models::Family::deepseek_v3, tensor::bfloat16, 4, false, 1, false, false},
    };
    // Every other family the generator writes, in bfloat16 and MLX 4-bit.
    using F = tiny_models::Family;
    // Thirteen families at two settings add 26 cases.
    for (F family : {F::qwen, F::phi, F::starcoder2, F::gpt_bigcode, F::gpt2, F::cohere, F::cohere2, F::olmo,
                     F::olmo2, F::internlm2, F::openelm, F::gpt_neox, F::stablelm})
        for (int bits : {0, 4})
            cases.push_back({tiny_models::family_name(family) + (bits ? " q4" : " bf16"), family,
                             tensor::bfloat16, bits, false, 1, false, false});
    // Widths whose values straddle words, and phi's per-head LayerNorm of q and k.
    cases.push_back({"llama q3", F::llama, tensor::bfloat16, 3, false, 1, false, false});
    // Packed without gaps, the 6-bit value at index 5 takes bits 30 to 35 and so crosses a 32-bit
    // boundary, which 4-bit and 8-bit values never do.
    cases.push_back({"qwen3_moe q6", F::qwen3_moe, tensor::float16, 6, true, 1, false, false});
    cases.push_back({"phi qk_layernorm q4", F::phi, tensor::bfloat16, 4, false, 1, false, true});
    cases.push_back(
        {"openelm without GLU q4", F::openelm, tensor::bfloat16, 4, false, 1, false, false, false});
    // The first trailing `true` only restates the default of `ffnWithGlu` to reach `olmoOriginal`.
    cases.push_back({"olmo original q4", F::olmo, tensor::bfloat16, 4, false, 1, false, false, true, true});
    cases.push_back(
        {"olmo original tied bf16", F::olmo, tensor::bfloat16, 0, true, 1, false, false, true, true});
    // The first Qwen's own tokenizer files, with ChatML and no template.
    cases.push_back(
        {"qwen tiktoken q4", F::qwen, tensor::bfloat16, 4, false, 1, false, false, true, false, true});
    tensor::ThreadPool pool(3);
    for (const GeneratedCase& c : cases) {
        // Names the case in any failure message. A failed ASSERT leaves the whole test, so later
        // cases do not run and this case's folder stays on disk.
        SCOPED_TRACE(c.name);
        std::string tmpl = (fs::temp_directory_path() / "lm-generated-XXXXXX").string();
        const fs::path dir = mkdtemp(tmpl.data());
        tiny_models::ModelOptions o;
        o.family = c.family;
        o.dtype = c.dtype;
        o.quant_bits = c.bits;
        o.tie_word_embeddings = c.tied;
        o.shards = c.shards;
        o.llama3_rope_scaling = c.llama3Rope;
        o.qk_layernorm = c.qkLayernorm;
        o.ffn_with_glu = c.ffnWithGlu;
        o.olmo_original = c.olmoOriginal;
        o.qwen_tiktoken = c.qwenTiktoken;
        o.seed = 9;
        tiny_models::write_tiny_model(o, dir);

        // The variable shares its name with the namespace. `lm::` still finds the namespace below,
        // because a name before `::` is looked up only among namespaces and types.
        auto lm = lm::LanguageModel::loadFromFolder(dir);
        ASSERT_NE(lm->tokenizer(), nullptr);
        const lm::PromptBuilder builder(*lm->tokenizer());
        const auto prompt = builder.ids({{lm::ChatRole::user, "Hello there"}});
        // The last row is found with `prompt.size() - 1`, which would wrap around for an empty
        // prompt.
        ASSERT_FALSE(prompt.empty());
        if (c.qwenTiktoken) {
            ASSERT_FALSE(fs::exists(dir / "tokenizer.json"));
            // ChatML opens the prompt, and <|im_end|> as well as <|endoftext|> ends a reply.
            EXPECT_FALSE(builder.usesModelTemplate());
            // The lookup yields an optional, and an empty one never equals an id, so a vocabulary
            // without the marker fails here too.
            EXPECT_EQ(prompt.front(), lm->tokenizer()->tokenToId("<|im_start|>"));
            const auto& stops = lm->stopIds();
            for (const char* marker : {"<|im_end|>", "<|endoftext|>"}) {
                const auto id = lm->tokenizer()->tokenToId(marker);
                ASSERT_TRUE(id) << marker;
                EXPECT_NE(std::find(stops.begin(), stops.end(), *id), stops.end()) << marker;
            }
            EXPECT_EQ(lm->tokenizer()->vocabularySize(), static_cast<std::size_t>(lm->config().vocabSize));
        }

        // Teacher-forced last-position logits against the reference, on one thread and on a pool.
        std::string ids;
        for (int32_t id : prompt)
            ids += std::to_string(id) + " ";
        const fs::path out = dir / "reference.f32";
        // The quotes keep the space-separated ids together as a single argument for the script.
        const std::string command = std::string("/usr/bin/python3 '") + LM_REFERENCE_SCRIPT + "' '" +
                                    dir.string() + "' '" + ids + "' '" + out.string() + "'";
        // Fatal, as the logits read next exist only if the script succeeded.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const int64_t vocab = lm->config().vocabSize;
        std::vector<float> ref(prompt.size() * size_t(vocab));
        std::ifstream(out, std::ios::binary)
            .read(reinterpret_cast<char*>(ref.data()), std::streamsize(ref.size() * 4));
        // The reference holds one row of `vocab` floats per prompt token. With 5 tokens and a
        // vocabulary of 100, the last row would start at float 400.
        const float* last = ref.data() + (prompt.size() - 1) * size_t(vocab);
        // The tolerance grows with the largest logit but never falls below 2e-3: a peak of 8
        // allows 0.016, while a peak of 0.3 still allows 0.002.
        float scale = 1;
        for (int64_t t = 0; t < vocab; ++t)
            scale = std::max(scale, std::abs(last[t]));
        // The cast gives both list elements one type, without which the loop's list would not
        // deduce.
        for (tensor::ThreadPool* p : {static_cast<tensor::ThreadPool*>(nullptr), &pool}) {
            // Each pass gets its own cache, so both start at position 0 rather than the second
            // continuing after the first.
            lm::KVCache cache = lm->model().makeCache();
            // `true` asks for the last position only, so `ours` is indexed by token alone and
            // lines up with `last`.
            tensor::Array ours = lm->model().forward(prompt, cache, true, p);
            for (int64_t t = 0; t < vocab; ++t)
                ASSERT_NEAR(ours.data<float>()[t], last[t], 2e-3f * scale)
                    << "token " << t << (p ? " on a pool" : "");
        }

        // A short sampled reply decodes to text without failing.
        lm::GenerationOptions options;
        options.sampling.seed = 4;
        options.maxTokens = 12;
        options.stopIds = lm->stopIds();
        lm::IncrementalDecoder decoder(*lm->tokenizer());
        int steps = 0;
        lm::generate(lm->model(), prompt, options, [&](const std::vector<int32_t>& tokens) {
            // `tokens` is the whole reply so far and only its last entry is new; pushing more
            // would decode earlier tokens twice.
            decoder.push(tokens.back());
            ++steps;
            return lm::StepAnswer::proceed;
        });
        // An upper bound, not an equality, since a sampled stop id can end the reply early, even
        // before the first callback.
        EXPECT_LE(steps, 12);
        decoder.finish();
        fs::remove_all(dir);
    }
}

} // namespace
