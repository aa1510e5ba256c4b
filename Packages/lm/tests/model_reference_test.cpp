// Our logits against an independent numpy forward pass over the same tiny models, for
// every family and weight format: teacher-forced position by position, through both the
// batched prefill and the one-token decode path, and greedy continuations.

#include "TinyModel.h"

#include "lm/LanguageModel.h"
#include "lm/generate/GenerationLoop.h"

#include <tensor/ThreadPool.h>
#include <tensor/ops.h>
#include <tensor/quantized.h>
#include <tensor/safetensors.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace {

using lmtest::TinyFamily;
using lmtest::WeightFormat;

const std::vector<TinyFamily>& families()
{
    static const std::vector<TinyFamily> all = {
        {"llama3", R"({"model_type":"llama","rms_norm_eps":1e-5,"rope_theta":10000,
            "rope_scaling":{"rope_type":"llama3","factor":8.0,"low_freq_factor":1.0,"high_freq_factor":4.0,
            "original_max_position_embeddings":16},"eos_token_id":[1,2]})"},
        {"mistral",
         R"({"model_type":"mistral","rms_norm_eps":1e-5,"rope_theta":1000000,"sliding_window":4})"},
        {"qwen2", R"({"model_type":"qwen2","rms_norm_eps":1e-6,"rope_theta":1000000})", false, false, false,
         true, true},
        {"qwen3", R"({"model_type":"qwen3","rms_norm_eps":1e-6,"rope_theta":1000000})", true, false, false,
         false, true, true, 32},
        {"gemma", R"({"model_type":"gemma","hidden_activation":"gelu_pytorch_tanh"})", false, false, false,
         false, true, true, 32},
        {"gemma2",
         R"({"model_type":"gemma2","hidden_activation":"gelu_pytorch_tanh","query_pre_attn_scalar":24,
            "attn_logit_softcapping":5.0,"final_logit_softcapping":3.0,"sliding_window":4})",
         false, true, false, false, true, true, 32},
        {"gemma3",
         R"({"model_type":"gemma3_text","num_hidden_layers":3,"hidden_activation":"gelu_pytorch_tanh",
            "query_pre_attn_scalar":24,"sliding_window":4,"sliding_window_pattern":2,"rope_local_base_freq":100,
            "rope_theta":1000000,"rope_scaling":{"rope_type":"linear","factor":2.0}})",
         true, true, false, false, true, true, 32},
        {"phi3", R"({"model_type":"phi3","rms_norm_eps":1e-5,"rope_theta":10000})", false, false, true},
        {"mixtral", R"({"model_type":"mixtral","rms_norm_eps":1e-5,"rope_theta":1000000,
            "num_local_experts":8,"num_experts_per_tok":2})"},
        {"qwen2_moe", R"({"model_type":"qwen2_moe","rms_norm_eps":1e-6,"num_hidden_layers":3,"num_experts":8,
            "num_experts_per_tok":3,"moe_intermediate_size":64,"shared_expert_intermediate_size":128,
            "mlp_only_layers":[1]})",
         false, false, false, true},
        {"qwen3_moe",
         R"({"model_type":"qwen3_moe","rms_norm_eps":1e-6,"num_experts":8,"num_experts_per_tok":2,
            "moe_intermediate_size":64,"norm_topk_prob":true})",
         true},
        {"phimoe", R"({"model_type":"phimoe","rms_norm_eps":1e-5,"rope_theta":10000,"num_local_experts":8,
            "num_experts_per_tok":2,"router_jitter_noise":0.2})",
         false, false, false, true},
        {"deepseek",
         R"({"model_type":"deepseek","num_hidden_layers":3,"n_routed_experts":8,"num_experts_per_tok":3,
            "moe_intermediate_size":64,"n_shared_experts":2,"first_k_dense_replace":1})"},
        {"deepseek_v2", R"({"model_type":"deepseek_v2","num_hidden_layers":3,"n_routed_experts":8,
            "num_experts_per_tok":3,"moe_intermediate_size":64,"n_shared_experts":1,"first_k_dense_replace":1,
            "routed_scaling_factor":2.0,"topk_method":"group_limited_greedy","n_group":4,"topk_group":2,
            "kv_lora_rank":64,"q_lora_rank":null,"qk_rope_head_dim":16,"qk_nope_head_dim":32,"v_head_dim":32,
            "max_position_embeddings":256,"rope_scaling":{"type":"yarn","factor":4.0,
            "original_max_position_embeddings":16,"beta_fast":32,"beta_slow":1,"mscale":0.707,
            "mscale_all_dim":0.707}})"},
        {"deepseek_v3", R"({"model_type":"deepseek_v3","num_hidden_layers":3,"n_routed_experts":8,
            "num_experts_per_tok":2,"moe_intermediate_size":64,"n_shared_experts":1,"first_k_dense_replace":1,
            "routed_scaling_factor":2.5,"n_group":4,"topk_group":2,"norm_topk_prob":true,
            "kv_lora_rank":64,"q_lora_rank":64,"qk_rope_head_dim":16,"qk_nope_head_dim":32,"v_head_dim":32,
            "max_position_embeddings":256,"rope_scaling":{"type":"yarn","factor":4.0,
            "original_max_position_embeddings":16,"mscale":1.0,"mscale_all_dim":0.5}})"},
        {"deepseek_v3_embed_q", R"({"model_type":"deepseek_v3","num_hidden_layers":3,"n_routed_experts":8,
            "num_experts_per_tok":2,"moe_intermediate_size":64,"n_shared_experts":1,"first_k_dense_replace":1,
            "routed_scaling_factor":2.5,"n_group":4,"topk_group":2,"norm_topk_prob":true,
            "kv_lora_rank":64,"q_lora_rank":64,"qk_rope_head_dim":16,"qk_nope_head_dim":64,"v_head_dim":32,
            "max_position_embeddings":256,"rope_scaling":{"type":"yarn","factor":4.0,
            "original_max_position_embeddings":16,"mscale":1.0,"mscale_all_dim":0.5}})"},
        {.name = "qwen",
         .configJson = R"({"model_type":"qwen","layer_norm_epsilon":1e-6,"rotary_emb_base":10000,
            "no_bias":true,"seq_length":64})",
         .layout = "qwen",
         .kvHeads = 4},
        {.name = "phi",
         .configJson = R"({"model_type":"phi","layer_norm_eps":1e-5,"partial_rotary_factor":0.5,
            "hidden_act":"gelu_new","rope_theta":10000})",
         .layout = "phi"},
        {.name = "phi_qk_layernorm",
         .configJson = R"({"model_type":"phi","layer_norm_eps":1e-5,"partial_rotary_factor":0.5,
            "hidden_act":"gelu_new","rope_theta":10000,"qk_layernorm":true})",
         .layout = "phi"},
        {.name = "starcoder2",
         .configJson = R"({"model_type":"starcoder2","norm_epsilon":1e-5,"rope_theta":100000,
            "hidden_act":"gelu_pytorch_tanh","sliding_window":6,"use_bias":true})",
         .tied = true,
         .layout = "starcoder2"},
        {.name = "gpt_bigcode",
         .configJson = R"({"model_type":"gpt_bigcode","layer_norm_epsilon":1e-5,"n_inner":128,
            "multi_query":true,"activation_function":"gelu_pytorch_tanh"})",
         .tied = true,
         .layout = "gpt_bigcode",
         .kvHeads = 1},
        {.name = "gpt2",
         .configJson = R"({"model_type":"gpt2","layer_norm_epsilon":1e-5,"activation_function":"gelu_new",
            "n_ctx":64})",
         .tied = true,
         .layout = "gpt2",
         .kvHeads = 4},
        {.name = "cohere",
         .configJson = R"({"model_type":"cohere","layer_norm_eps":1e-5,"logit_scale":0.25,"use_qk_norm":true,
            "rope_theta":10000})",
         .tied = true,
         .layout = "cohere"},
        {.name = "cohere2",
         .configJson = R"({"model_type":"cohere2","num_hidden_layers":3,"layer_norm_eps":1e-5,
            "logit_scale":0.25,"sliding_window":4,"sliding_window_pattern":2,"rope_theta":10000})",
         .tied = true,
         .layout = "cohere"},
        {.name = "olmo",
         .configJson = R"({"model_type":"olmo","clip_qkv":0.5,"rope_theta":10000})",
         .layout = "olmo"},
        {.name = "olmo_original",
         .configJson = R"({"model_type":"olmo","rope_theta":10000})",
         .layout = "olmo_original"},
        {.name = "olmo_original_tied",
         .configJson = R"({"model_type":"olmo","rope_theta":10000})",
         .tied = true,
         .layout = "olmo_original"},
        {.name = "olmo2",
         .configJson = R"({"model_type":"olmo2","rms_norm_eps":1e-6,"rope_theta":500000})",
         .layout = "olmo2"},
        {.name = "internlm2",
         .configJson = R"({"model_type":"internlm2","rms_norm_eps":1e-5,"bias":true,"rope_theta":1000000,
            "max_position_embeddings":64,"rope_scaling":{"type":"dynamic","factor":2.0}})",
         .layout = "internlm2"},
        {.name = "openelm",
         .configJson = R"({"model_type":"openelm","rms_norm_eps":1e-6,"rope_freq_constant":10000,
            "max_context_length":64})",
         .tied = true,
         .layout = "openelm"},
        {.name = "openelm_plain_ffn",
         .configJson = R"({"model_type":"openelm","rms_norm_eps":1e-6,"rope_freq_constant":10000,
            "max_context_length":64,"ffn_with_glu":false})",
         .tied = true,
         .layout = "openelm"},
        {.name = "gpt_neox",
         .configJson = R"({"model_type":"gpt_neox","layer_norm_eps":1e-5,"rotary_pct":0.25,
            "rotary_emb_base":10000,"use_parallel_residual":true,"hidden_act":"gelu"})",
         .layout = "gpt_neox",
         .kvHeads = 4},
        {.name = "stablelm",
         .configJson = R"({"model_type":"stablelm","layer_norm_eps":1e-5,"partial_rotary_factor":0.25,
            "rope_theta":10000,"use_qkv_bias":true})",
         .layout = "stablelm"},
        {.name = "stablelm_parallel_qknorm",
         .configJson = R"({"model_type":"stablelm","layer_norm_eps":1e-5,"partial_rotary_factor":0.5,
            "rope_theta":10000,"use_parallel_residual":true,"qk_layernorm":true})",
         .layout = "stablelm"},
        // SmolLM3: the second layer of each two sees no positions.
        {.name = "smollm3",
         .configJson = R"({"model_type":"smollm3","rope_theta":5000000,"no_rope_layers":[1,0,1],
            "num_hidden_layers":3})",
         .tied = true},
        {.name = "llama_yarn",
         .configJson = R"({"model_type":"llama","rope_theta":10000,"max_position_embeddings":64,
            "rope_scaling":{"rope_type":"yarn","factor":4.0,"original_max_position_embeddings":16}})"},
        // Phi-4-mini's shape: a partly rotated head and longrope (short factors: the tests stay
        // below the original length).
        {.name = "phi3_longrope",
         .configJson = R"({"model_type":"phi3","partial_rotary_factor":0.75,"max_position_embeddings":128,
            "original_max_position_embeddings":32,"rope_scaling":{"type":"longrope",
            "short_factor":[1.0,1.3,1.9,2.5,3.1,4.0],"long_factor":[1.5,2.5,4.0,6.0,9.0,12.0]}})",
         .fused = true},
        // Phi-3.5-MoE's rope: longrope with the cos and sin factor of each side stated.
        {.name = "phimoe_longrope",
         .configJson = R"({"model_type":"phimoe","rms_norm_eps":1e-5,"rope_theta":10000,"num_local_experts":8,
            "num_experts_per_tok":2,"max_position_embeddings":128,"original_max_position_embeddings":32,
            "rope_scaling":{"type":"longrope","short_factor":[1.0,1.1,1.4,1.9,2.5,3.2,4.0,5.0],
            "long_factor":[1.5,2.0,3.0,4.5,6.0,8.0,10.0,12.0],"short_mscale":1.2,"long_mscale":1.35}})",
         .bias = true},
    };
    return all;
}

size_t familyIndex(const std::string& name)
{
    const auto found = std::find_if(families().begin(), families().end(),
                                    [&](const TinyFamily& f) { return f.name == name; });
    if (found == families().end())
        throw std::logic_error("no tiny family named " + name);
    return size_t(found - families().begin());
}

struct TempDir {
    std::filesystem::path path;
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "lm-model-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

std::string idsText(const std::vector<int32_t>& ids)
{
    std::string s;
    for (int32_t id : ids) {
        if (!s.empty())
            s += ' ';
        s += std::to_string(id);
    }
    return s;
}

// Logits [ids.size() * vocab] from the numpy reference.
std::vector<float> referenceLogits(const std::filesystem::path& model, const std::vector<int32_t>& ids,
                                   int64_t vocab)
{
    const auto out = model / "reference.f32";
    const std::string command = std::string("/usr/bin/python3 '") + LM_REFERENCE_SCRIPT + "' '" +
                                model.string() + "' '" + idsText(ids) + "' '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out, std::ios::binary);
    std::vector<float> values(ids.size() * size_t(vocab));
    in.read(reinterpret_cast<char*>(values.data()), std::streamsize(values.size() * sizeof(float)));
    EXPECT_EQ(size_t(in.gcount()), values.size() * sizeof(float)) << "reference wrote too little";
    return values;
}

// Logits of every position: the first `prompt` ids in one pass, then one at a time
// through the cache.
std::vector<float> logitsThroughCache(const lm::LanguageModel& lm, const std::vector<int32_t>& ids,
                                      size_t prompt, tensor::ThreadPool* pool)
{
    lm::KVCache cache = lm.model().makeCache();
    std::vector<float> out;
    tensor::Array first = lm.model().forward({ids.begin(), ids.begin() + long(prompt)}, cache, false, pool);
    out.insert(out.end(), first.data<float>(), first.data<float>() + first.size());
    for (size_t i = prompt; i < ids.size(); ++i) {
        tensor::Array row = lm.model().forward({ids[i]}, cache, true, pool);
        out.insert(out.end(), row.data<float>(), row.data<float>() + row.size());
    }
    return out;
}

// A small fraction of the largest reference logit. Where quantized weights multiply a
// prompt of 16 rows or more, x is rounded to int8 per group (a step of max|x| / 127):
// over these families that moved logits by up to 10% of the largest one (1-2% per
// product on random data), so those allow 15%.
float toleranceFor(const std::vector<float>& ref, bool int8Rows = false)
{
    float scale = 0;
    for (float r : ref)
        scale = std::max(scale, std::abs(r));
    return (int8Rows ? 0.15f : 2e-3f) * std::max(scale, 1.0f);
}

// Whether every logit is within tolerance of the reference's; names the first that is not.
::testing::AssertionResult logitsAgree(const std::vector<float>& ours, const std::vector<float>& ref,
                                       int64_t vocab, float tolerance)
{
    if (ours.size() != ref.size())
        return ::testing::AssertionFailure() << ours.size() << " logits, the reference gave " << ref.size();
    for (size_t at = 0; at < ref.size(); ++at)
        if (!(std::abs(ours[at] - ref[at]) <= tolerance))
            return ::testing::AssertionFailure()
                   << "position " << at / size_t(vocab) << " token " << at % size_t(vocab) << ": " << ours[at]
                   << ", the reference " << ref[at] << " (tolerance " << tolerance << ")";
    return ::testing::AssertionSuccess();
}

// Whether quantized products of 16 rows or more round x to int8 per group: 4 and 8 bits do;
// 3 and 6 bits multiply dequantized bands of the weights in float.
bool int8Prompts(WeightFormat format)
{
    return format == WeightFormat::q4 || format == WeightFormat::q8;
}

// Families whose tokens are routed to experts. Quantized products over 16 rows or more round
// x to 8 bits, which may swap two experts whose scores nearly tie: a different function, not
// a rounding of the same one, so these families' quantized prompts stay below 16 rows.
bool routed(const TinyFamily& family)
{
    return family.configJson.find("experts") != std::string::npos;
}

class ModelReference : public ::testing::TestWithParam<std::tuple<size_t, WeightFormat>> {};

TEST_P(ModelReference, LogitsAndGreedyContinuationMatchTheReference)
{
    const TinyFamily& family = families()[std::get<0>(GetParam())];
    const WeightFormat format = std::get<1>(GetParam());
    TempDir dir;
    // One family per format also goes through the sharded layout.
    const bool sharded = std::get<0>(GetParam()) == size_t(format);
    lmtest::writeTinyModel(dir.path, family, format, sharded);
    auto lm = lm::LanguageModel::loadFromFolder(dir.path);
    const int64_t vocab = lm->config().vocabSize;

    const std::vector<int32_t> ids = {5,  17, 42, 3, 77, 17, 9,  60, 33, 5,
                                      12, 71, 64, 2, 8,  8,  50, 19, 40, 11};
    // Seventeen positions batched (the quantized products' prompt path), then the rest one
    // at a time through the cache.
    const bool int8Rows = int8Prompts(format) && !routed(family);
    const std::vector<float> ours =
        logitsThroughCache(*lm, ids, int8Rows || !int8Prompts(format) ? 17 : 15, nullptr);
    const std::vector<float> ref = referenceLogits(dir.path, ids, vocab);
    ASSERT_TRUE(logitsAgree(ours, ref, vocab, toleranceFor(ref, int8Rows)))
        << family.name << "/" << lmtest::formatName(format);

    // Greedy continuation in prefill steps of 3 (rows few enough for the matrix-vector
    // kernels): each token is the reference's best wherever that best leads clearly.
    lm::GenerationOptions options;
    options.sampling.temperature = 0;
    options.sampling.repetitionPenalty = 1;
    options.sampling.prefillStepSize = 3;
    options.maxTokens = 8;
    std::vector<int32_t> generated;
    lm::generate(lm->model(), ids, options, [&](const std::vector<int32_t>& tokens) {
        generated = tokens;
        return lm::StepAnswer::proceed;
    });
    ASSERT_EQ(generated.size(), 8u);
    std::vector<int32_t> all = ids;
    all.insert(all.end(), generated.begin(), generated.end());
    const std::vector<float> cont = referenceLogits(dir.path, all, vocab);
    for (size_t g = 0; g < generated.size(); ++g) {
        const float* row = cont.data() + (ids.size() - 1 + g) * size_t(vocab);
        std::vector<float> sorted(row, row + vocab);
        std::sort(sorted.rbegin(), sorted.rend());
        const int32_t best = int32_t(std::max_element(row, row + vocab) - row);
        if (sorted[0] - sorted[1] > toleranceFor(ref)) {
            EXPECT_EQ(generated[g], best)
                << family.name << "/" << lmtest::formatName(format) << " step " << g;
        }
    }
}

// The paths the test above leaves out: a pool (heads prepared inside each head's attention
// task when decoding, in a loop of their own first for a prompt of several query blocks),
// a 40-position prompt in one pass, then decoding, for the families with soft-capped
// scores, per-head norms, sliding windows, heads read from fused rows in their own orders,
// per-layer head counts and layers without rotation.
TEST(ModelReferenceWithPool, LongPromptAndDecodeMatchTheReference)
{
    tensor::ThreadPool pool(3);
    for (const std::string name : {"qwen3", "gemma2", "gemma3", "internlm2", "gpt_neox", "openelm", "cohere2",
                                   "stablelm_parallel_qknorm", "phi_qk_layernorm", "gpt2"}) {
        const TinyFamily& family = families()[familyIndex(name)];
        SCOPED_TRACE(family.name);
        TempDir dir;
        lmtest::writeTinyModel(dir.path, family, WeightFormat::q4, false);
        auto lm = lm::LanguageModel::loadFromFolder(dir.path);
        const int64_t vocab = lm->config().vocabSize;
        std::vector<int32_t> ids;
        for (int32_t i = 0; i < 44; ++i)
            ids.push_back(int32_t((i * 37 + 11) % vocab));
        const std::vector<float> ours = logitsThroughCache(*lm, ids, 40, &pool);
        const std::vector<float> ref = referenceLogits(dir.path, ids, vocab);
        ASSERT_TRUE(logitsAgree(ours, ref, vocab, toleranceFor(ref, true)));
    }
}

// Logits of every position, fed `chunk` tokens at a time through the cache.
std::vector<float> logitsInChunks(const lm::LanguageModel& lm, const std::vector<int32_t>& ids, size_t chunk,
                                  tensor::ThreadPool* pool)
{
    lm::KVCache cache = lm.model().makeCache();
    std::vector<float> out;
    for (size_t at = 0; at < ids.size(); at += chunk) {
        const std::vector<int32_t> part(ids.begin() + long(at),
                                        ids.begin() + long(std::min(ids.size(), at + chunk)));
        tensor::Array rows = lm.model().forward(part, cache, false, pool);
        out.insert(out.end(), rows.data<float>(), rows.data<float>() + rows.size());
    }
    return out;
}

// Experts on a pool: a prompt grouped by expert, then tokens decoded through the gathered
// products of their experts' packed rows, and the same tokens three at a time (gathered
// too), for every routed family and both packed widths.
TEST(ModelReferenceWithPool, ExpertsGroupedAndGatheredMatchTheReference)
{
    tensor::ThreadPool pool(3);
    for (const TinyFamily& family : families()) {
        if (!routed(family))
            continue;
        for (WeightFormat format : {WeightFormat::q4, WeightFormat::q8}) {
            SCOPED_TRACE(family.name + "/" + lmtest::formatName(format));
            TempDir dir;
            lmtest::writeTinyModel(dir.path, family, format, false, 3);
            auto lm = lm::LanguageModel::loadFromFolder(dir.path);
            const int64_t vocab = lm->config().vocabSize;
            std::vector<int32_t> ids;
            for (int32_t i = 0; i < 24; ++i)
                ids.push_back(int32_t((i * 29 + 3) % vocab));
            const std::vector<float> ref = referenceLogits(dir.path, ids, vocab);
            const float tolerance = toleranceFor(ref);
            for (const bool inThrees : {false, true}) {
                const std::vector<float> ours =
                    inThrees ? logitsInChunks(*lm, ids, 3, &pool) : logitsThroughCache(*lm, ids, 12, &pool);
                ASSERT_TRUE(logitsAgree(ours, ref, vocab, tolerance)) << (inThrees ? "three at a time" : "");
            }
        }
    }
}

// MLX's mixed recipes keep some weights at more bits, named in "quantization" one by one: a
// 3-bit model whose embedding and down projections are 6-bit, on a pool, through a prompt
// and decoding.
TEST(ModelReferenceWithPool, MixedWidthsNamedPerWeightMatchTheReference)
{
    tensor::ThreadPool pool(3);
    TempDir dir;
    lmtest::writeTinyModel(dir.path, families()[familyIndex("qwen3")], WeightFormat::q3, false);
    const std::string weights = (dir.path / "model.safetensors").string();
    std::map<std::string, tensor::Array> arrays;
    for (auto& [name, array] : tensor::load_safetensors(weights).arrays)
        arrays[name] = tensor::copy(array); // off the map before the file is replaced
    nlohmann::json config = nlohmann::json::parse(std::ifstream(dir.path / "config.json"));
    int widened = 0;
    for (const auto& [name, scales] : std::map(arrays)) {
        const std::string prefix = name.substr(0, name.size() - std::string(".scales").size());
        if (!name.ends_with(".scales") || !(prefix.ends_with("down_proj") || prefix == "model.embed_tokens"))
            continue;
        const tensor::Array w =
            tensor::dequantize(arrays[prefix + ".weight"], scales, arrays[prefix + ".biases"], 64, 3);
        auto [packed, s, b] = tensor::quantize(w, 64, 6);
        arrays[prefix + ".weight"] = packed;
        arrays[prefix + ".scales"] = s;
        arrays[prefix + ".biases"] = b;
        config["quantization"][prefix] = {{"group_size", 64}, {"bits", 6}};
        ++widened;
    }
    ASSERT_EQ(widened, 3); // the embedding and two layers' down projections
    tensor::save_safetensors(weights, arrays);
    std::ofstream(dir.path / "config.json") << config.dump();

    auto lm = lm::LanguageModel::loadFromFolder(dir.path);
    const int64_t vocab = lm->config().vocabSize;
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < 24; ++i)
        ids.push_back(int32_t((i * 31 + 7) % vocab));
    const std::vector<float> ours = logitsThroughCache(*lm, ids, 18, &pool);
    const std::vector<float> ref = referenceLogits(dir.path, ids, vocab);
    EXPECT_TRUE(logitsAgree(ours, ref, vocab, toleranceFor(ref)));
}

// Longrope and dynamic NTK scaling change with the length a pass reaches: a prompt past the
// original length, in one pass, against the reference's pass over the same prompt.
TEST(ModelReferenceRope, LengthDependentScalingPastTheOriginalLengthMatchesTheReference)
{
    const std::vector<TinyFamily> variants = {
        {.name = "phi3_longrope_long",
         .configJson = R"({"model_type":"phi3","partial_rotary_factor":0.75,"max_position_embeddings":64,
            "original_max_position_embeddings":8,"rope_scaling":{"type":"longrope",
            "short_factor":[1.0,1.3,1.9,2.5,3.1,4.0],"long_factor":[1.5,2.5,4.0,6.0,9.0,12.0]}})",
         .fused = true},
        {.name = "phimoe_longrope_long",
         .configJson = R"({"model_type":"phimoe","rms_norm_eps":1e-5,"rope_theta":10000,"num_local_experts":8,
            "num_experts_per_tok":2,"max_position_embeddings":64,"original_max_position_embeddings":8,
            "rope_scaling":{"type":"longrope","short_factor":[1.0,1.1,1.4,1.9,2.5,3.2,4.0,5.0],
            "long_factor":[1.5,2.0,3.0,4.5,6.0,8.0,10.0,12.0],"short_mscale":1.2,"long_mscale":1.35}})",
         .bias = true},
        {.name = "llama_dynamic",
         .configJson = R"({"model_type":"llama","rope_theta":10000,"max_position_embeddings":8,
            "rope_scaling":{"type":"dynamic","factor":4.0}})"},
    };
    for (const TinyFamily& family : variants) {
        SCOPED_TRACE(family.name);
        TempDir dir;
        lmtest::writeTinyModel(dir.path, family, WeightFormat::bfloat16, false);
        auto lm = lm::LanguageModel::loadFromFolder(dir.path);
        const int64_t vocab = lm->config().vocabSize;
        const std::vector<int32_t> ids = {5,  17, 42, 3, 77, 17, 9,  60, 33, 5,
                                          12, 71, 64, 2, 8,  8,  50, 19, 40, 11};
        const std::vector<float> ours = logitsThroughCache(*lm, ids, ids.size(), nullptr);
        const std::vector<float> ref = referenceLogits(dir.path, ids, vocab);
        EXPECT_TRUE(logitsAgree(ours, ref, vocab, toleranceFor(ref)));
    }
}

INSTANTIATE_TEST_SUITE_P(Families, ModelReference,
                         ::testing::Combine(::testing::Range<size_t>(0, families().size()),
                                            ::testing::Values(WeightFormat::bfloat16, WeightFormat::float16,
                                                              WeightFormat::q4, WeightFormat::q8)),
                         [](const auto& info) {
                             return families()[std::get<0>(info.param)].name + "_" +
                                    lmtest::formatName(std::get<1>(info.param));
                         });

// The widths whose values straddle words, on a dense family, one with per-head norms, and
// experts with and without latent attention.
INSTANTIATE_TEST_SUITE_P(NarrowWidths, ModelReference,
                         ::testing::Combine(::testing::Values(familyIndex("llama3"), familyIndex("qwen3"),
                                                              familyIndex("qwen3_moe"),
                                                              familyIndex("deepseek_v3")),
                                            ::testing::Values(WeightFormat::q3, WeightFormat::q6)),
                         [](const auto& info) {
                             return families()[std::get<0>(info.param)].name + "_" +
                                    lmtest::formatName(std::get<1>(info.param));
                         });

} // namespace
