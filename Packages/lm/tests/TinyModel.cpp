/*
 * Builds small random checkpoints on disk for tests: a config.json and safetensors weights with
 * the tensor names and shapes of one model family. writeTinyModel puts the sizes into the family's
 * config, then either hands over to writeLayout or writes llama-style names itself, with expert
 * layers and latent attention where the config asks for them. The tensors gather in one Writer,
 * whose format decides how matrices are stored, and are saved at the end as one file or two. They
 * draw from one random generator, so the order of the writes is part of what a seed means.
 */
#include "TinyModel.h"

#include <tensor/ops.h>
#include <tensor/quantized.h>
#include <tensor/random.h>
#include <tensor/safetensors.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <random>

namespace lmtest {

using tensor::Array;

// There is no default case, so a compiler that checks switches over enums can point out a new
// format that has no name here. The "?" is reached only by a value outside the listed ones.
const char* formatName(WeightFormat format)
{
    switch (format) {
    case WeightFormat::bfloat16:
        return "bf16";
    case WeightFormat::float16:
        return "f16";
    case WeightFormat::q3:
        return "q3";
    case WeightFormat::q4:
        return "q4";
    case WeightFormat::q6:
        return "q6";
    case WeightFormat::q8:
        return "q8";
    }
    return "?";
}

// Zero stands for a float format that is not quantized; callers use the result as a yes or no as
// well as a bit count.
int formatBits(WeightFormat format)
{
    switch (format) {
    case WeightFormat::q3:
        return 3;
    case WeightFormat::q4:
        return 4;
    case WeightFormat::q6:
        return 6;
    case WeightFormat::q8:
        return 8;
    default:
        return 0;
    }
}

namespace {

// The hidden size is one quantization group of 64 and the MLP width is two, so matrices that read
// either of them can be quantized. The vocabulary size serves only as a row count, where no such
// multiple is needed.
constexpr int64_t kHidden = 64, kHeads = 4, kIntermediate = 128, kVocab = 80;

// Collects the tensors of one checkpoint by name; writing a name twice keeps the later tensor. The
// random draws do not depend on the format, so the same seed and the same calls start from the
// same float values in each format.
struct Writer {
    WeightFormat format;
    std::mt19937 random;
    std::map<std::string, Array> arrays;

    // Quantized formats also use bfloat16 here, for their scales, biases, norms and the matrices
    // left unquantized.
    tensor::Dtype floatType() const
    {
        return format == WeightFormat::float16 ? tensor::float16 : tensor::bfloat16;
    }

    // Returns the values in float32 and stores nothing, so the caller picks the final type and the
    // name.
    Array randomMatrix(int64_t rows, int64_t cols, float scale)
    {
        std::normal_distribution<float> normal(0.0f, scale);
        std::vector<float> v(static_cast<size_t>(rows * cols));
        for (float& x : v)
            x = normal(random);
        return Array::from_vector(v, {rows, cols});
    }

    void matrix(const std::string& prefix, int64_t rows, int64_t cols)
    {
        // A deviation of 1/sqrt(cols), 0.125 for 64 columns, keeps a product with this matrix at
        // about the scale of its input, so activations neither blow up nor fade over the layers.
        Array w = randomMatrix(rows, cols, 1.0f / std::sqrt(float(cols)));
        // Groups of 64 run along the columns, so a matrix whose width is not a multiple of 64
        // stays in floats even in a quantized checkpoint. It then has no .scales or .biases
        // entries, and one file can hold both kinds.
        if (formatBits(format) && cols % 64 == 0) {
            auto [packed, scales, biases] = tensor::quantize(w, 64, formatBits(format));
            arrays[prefix + ".weight"] = packed;
            arrays[prefix + ".scales"] = tensor::astype(scales, floatType());
            arrays[prefix + ".biases"] = tensor::astype(biases, floatType());
        } else {
            arrays[prefix + ".weight"] = tensor::astype(w, floatType());
        }
    }

    // [count, rows, cols], stacked as MLX stores experts.
    void stacked(const std::string& prefix, int64_t count, int64_t rows, int64_t cols)
    {
        std::normal_distribution<float> normal(0.0f, 1.0f / std::sqrt(float(cols)));
        std::vector<float> v(static_cast<size_t>(count * rows * cols));
        for (float& x : v)
            x = normal(random);
        Array w = Array::from_vector(v, {count, rows, cols});
        // Unlike matrix, this does not look at cols before quantizing, so with a quantized format
        // the caller has to pass a last dimension that groups of 64 divide.
        if (formatBits(format)) {
            auto [packed, scales, biases] = tensor::quantize(w, 64, formatBits(format));
            arrays[prefix + ".weight"] = packed;
            arrays[prefix + ".scales"] = tensor::astype(scales, floatType());
            arrays[prefix + ".biases"] = tensor::astype(biases, floatType());
        } else {
            arrays[prefix + ".weight"] = tensor::astype(w, floatType());
        }
    }

    // Draws evenly from center - spread to center + spread. The result is stored in floats
    // whatever the format, since only matrices are quantized.
    void vector(const std::string& name, int64_t size, float center, float spread)
    {
        std::uniform_real_distribution<float> uniform(center - spread, center + spread);
        std::vector<float> v(static_cast<size_t>(size));
        for (float& x : v)
            x = uniform(random);
        arrays[name] = tensor::astype(Array::from_vector(v, {size}), floatType());
    }

    // rows is the output width and cols the input width, so the bias has one entry per row.
    void linear(const std::string& prefix, int64_t rows, int64_t cols, bool bias)
    {
        matrix(prefix, rows, cols);
        if (bias)
            vector(prefix + ".bias", rows, 0.0f, 0.5f);
    }

    // A LayerNorm's or RMSNorm's weight (and bias).
    void norm(const std::string& prefix, int64_t size, bool bias)
    {
        // Weights between 0.7 and 1.3 differ from 1 enough that a norm left out or swapped changes
        // the output, yet stay clear of zero.
        vector(prefix + ".weight", size, 1.0f, 0.3f);
        if (bias)
            vector(prefix + ".bias", size, 0.0f, 0.3f);
    }
};

// Falls back when the key is absent and also when its value is null, a float or a string. contains
// has to come first, because operator[] on a const object needs the key to exist.
int64_t member(const nlohmann::json& config, const char* key, int64_t fallback)
{
    return config.contains(key) && config[key].is_number_integer() ? config[key].get<int64_t>() : fallback;
}

// Whether layer i of this config runs experts, as each family places them.
bool expertLayer(const nlohmann::json& config, int64_t i)
{
    const std::string type = config["model_type"];
    if (type == "mixtral" || type == "phimoe")
        return true;
    // Layers listed in mlp_only_layers are dense whatever the step says. Otherwise each step-th
    // layer, counted from one, has experts: with a step of 2, layer 0 gives 1 % 2 = 1 and is
    // dense, while layer 1 gives 2 % 2 = 0 and has them.
    if (type == "qwen2_moe" || type == "qwen3_moe") {
        if (config.contains("mlp_only_layers"))
            for (const auto& v : config["mlp_only_layers"])
                if (v.get<int64_t>() == i)
                    return false;
        return (i + 1) % member(config, "decoder_sparse_step", 1) == 0;
    }
    // rfind with position 0 tests for a prefix, so each model type that starts with "deepseek"
    // comes here. With first_k_dense_replace at 1 and a frequency of 1, layer 0 is dense and layer
    // 1 has experts.
    if (type.rfind("deepseek", 0) == 0 && config.contains("n_routed_experts"))
        return i >= member(config, "first_k_dense_replace", 0) &&
               i % member(config, "moe_layer_freq", 1) == 0;
    return false;
}

// The routed experts (and the shared ones, and the router) of layer prefix p.
void writeExperts(Writer& w, const nlohmann::json& config, const std::string& p)
{
    const std::string type = config["model_type"];
    const bool mixtralLike = type == "mixtral" || type == "phimoe";
    const std::string block = p + (mixtralLike ? "block_sparse_moe." : "mlp.");
    // The families name the expert count differently; the first of the three keys that holds an
    // integer wins.
    const int64_t E = member(config, "num_local_experts",
                             member(config, "num_experts", member(config, "n_routed_experts", 0)));
    const int64_t I = mixtralLike ? kIntermediate : member(config, "moe_intermediate_size", 0);
    // The router gives one score per expert, hence one row for each. In the three stacks below the
    // expert is the first axis, and down_proj swaps the widths of the other two to lead back to
    // the hidden size.
    w.matrix(block + "gate", E, kHidden);
    w.stacked(block + "switch_mlp.gate_proj", E, I, kHidden);
    w.stacked(block + "switch_mlp.up_proj", E, I, kHidden);
    w.stacked(block + "switch_mlp.down_proj", E, kHidden, I);
    if (type == "qwen2_moe") {
        const int64_t S = member(config, "shared_expert_intermediate_size", 0);
        w.matrix(block + "shared_expert.gate_proj", S, kHidden);
        w.matrix(block + "shared_expert.up_proj", S, kHidden);
        w.matrix(block + "shared_expert.down_proj", kHidden, S);
        // A single row: one number per token that weights the shared expert's output.
        w.matrix(block + "shared_expert_gate", 1, kHidden);
    }
    if (type.rfind("deepseek", 0) == 0 && member(config, "n_shared_experts", 0) > 0) {
        // The shared experts are stored as one MLP of their joint width, not as a stack: two of
        // width 64 become one of 128.
        const int64_t S = member(config, "n_shared_experts", 0) * I;
        w.matrix(block + "shared_experts.gate_proj", S, kHidden);
        w.matrix(block + "shared_experts.up_proj", S, kHidden);
        w.matrix(block + "shared_experts.down_proj", kHidden, S);
    }
    if (type == "deepseek_v3") {
        // Kept in float32 by the converter, as the router's bias is.
        std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
        std::vector<float> bias(static_cast<size_t>(E));
        for (float& x : bias)
            x = uniform(w.random);
        // Bypasses vector(), which would convert the values to the checkpoint's float type.
        w.arrays[block + "gate.e_score_correction_bias"] = Array::from_vector(bias, {E});
    }
}

// Latent attention's projections and norms of layer prefix p; with `perHead`, kv_b_proj
// as newer conversions store it, split into its per-head halves embed_q and unembed_out.
void writeLatentAttention(Writer& w, const nlohmann::json& config, const std::string& p, bool perHead)
{
    // Missing members read as zero. For q_lora_rank that is a real case, a model without query
    // compression; the other sizes must be in the config, or the shapes below come out empty.
    const int64_t rank = member(config, "kv_lora_rank", 0), rope = member(config, "qk_rope_head_dim", 0);
    const int64_t nope = member(config, "qk_nope_head_dim", 0), value = member(config, "v_head_dim", 0);
    const int64_t qRank = member(config, "q_lora_rank", 0);
    const std::string a = p + "self_attn.";
    // With a query rank, q_proj is split into a step down to qRank, a norm and a step up to all
    // heads. Either way each head's query has nope + rope entries.
    if (qRank > 0) {
        w.matrix(a + "q_a_proj", qRank, kHidden);
        w.vector(a + "q_a_layernorm.weight", qRank, 1.0f, 0.3f);
        w.matrix(a + "q_b_proj", kHeads * (nope + rope), qRank);
    } else {
        w.matrix(a + "q_proj", kHeads * (nope + rope), kHidden);
    }
    // The output joins the compressed keys and values (rank) with the rotary part of the key
    // (rope), which has no head factor because the heads share it. The norm that follows covers
    // only the first rank entries.
    w.matrix(a + "kv_a_proj_with_mqa", rank + rope, kHidden);
    w.vector(a + "kv_a_layernorm.weight", rank, 1.0f, 0.3f);
    if (perHead) {
        // embed_q is rank by nope, the key half of kv_b_proj transposed, while unembed_out keeps
        // that matrix's direction, value by rank. The heads become the first axis of both.
        w.stacked(a + "embed_q", kHeads, rank, nope);
        w.stacked(a + "unembed_out", kHeads, value, rank);
    } else {
        w.matrix(a + "kv_b_proj", kHeads * (nope + value), rank);
    }
    // The input is as wide as the value heads together, which need not equal the hidden size.
    w.matrix(a + "o_proj", kHidden, kHeads * value);
}

// The families whose tensor names and shapes differ from llama's, each with its config
// members as its published checkpoints name them.
void writeLayout(const std::string& layout, Writer& w, nlohmann::json& config, int64_t layers, int64_t D,
                 int64_t kv, bool tied)
{
    const int64_t H = kHidden, Hq = kHeads, I = kIntermediate, V = kVocab;
    // Gives the name prefix of layer i with its closing dot, such as "transformer.h.0.".
    auto layer = [](const std::string& root, int64_t i) { return root + std::to_string(i) + "."; };
    if (layout == "olmo_original") {
        // OLMo's first layout, as mlx-lm reads it: counts under their own names, an embedding
        // padded past the vocabulary, fused [q | k | v] and [up | gate], norms without weights.
        const int64_t rows = V + 16;
        // The general names were set by writeTinyModel before this call. They go, so that a reader
        // has to find the sizes under this layout's own names.
        for (const char* key : {"hidden_size", "num_attention_heads", "num_key_value_heads",
                                "intermediate_size", "num_hidden_layers", "head_dim", "tie_word_embeddings"})
            config.erase(key);
        config["d_model"] = H;
        config["n_layers"] = layers;
        config["n_heads"] = Hq;
        // Counts both halves of the fused MLP matrix: ff_proj puts out 2 * 128 = 256 values, one
        // half gates the other, and ff_out reads the remaining 128.
        config["mlp_hidden_size"] = 2 * I;
        config["embedding_size"] = rows;
        config["weight_tying"] = tied;
        w.matrix("model.transformer.wte", rows, H);
        for (int64_t i = 0; i < layers; ++i) {
            const std::string p = layer("model.transformer.blocks.", i);
            // Queries, keys and values each take the full hidden width here; D and kv play no part
            // in this layout.
            w.linear(p + "att_proj", 3 * H, H, false);
            w.linear(p + "attn_out", H, H, false);
            w.linear(p + "ff_proj", 2 * I, H, false);
            w.linear(p + "ff_out", H, I, false);
        }
        if (!tied)
            w.linear("model.transformer.ff_out", rows, H, false);
    } else if (layout == "qwen") {
        config["kv_channels"] = D;
        // The config gives twice the real width: w1 and w2 have 128 rows each, while
        // intermediate_size says 256.
        config["intermediate_size"] = 2 * I;
        w.matrix("transformer.wte", V, H);
        for (int64_t i = 0; i < layers; ++i) {
            const std::string p = layer("transformer.h.", i);
            w.norm(p + "ln_1", H, false);
            // Each query head has its own key and value head, so kv is not used and the fused
            // matrix has three equal parts.
            w.linear(p + "attn.c_attn", 3 * Hq * D, H, true);
            w.linear(p + "attn.c_proj", H, Hq * D, false);
            w.norm(p + "ln_2", H, false);
            w.linear(p + "mlp.w1", I, H, false);
            w.linear(p + "mlp.w2", I, H, false);
            w.linear(p + "mlp.c_proj", H, I, false);
        }
        w.norm("transformer.ln_f", H, false);
        w.linear("lm_head", V, H, false);
    } else if (layout == "phi") {
        w.matrix("model.embed_tokens", V, H);
        for (int64_t i = 0; i < layers; ++i) {
            const std::string p = layer("model.layers.", i);
            // The layer has this one norm and no second one before the MLP, so attention and MLP
            // both read its output.
            w.norm(p + "input_layernorm", H, true);
            w.linear(p + "self_attn.q_proj", Hq * D, H, true);
            w.linear(p + "self_attn.k_proj", kv * D, H, true);
            w.linear(p + "self_attn.v_proj", kv * D, H, true);
            w.linear(p + "self_attn.dense", H, Hq * D, true);
            if (config.value("qk_layernorm", false)) { // one norm for every head
                w.norm(p + "self_attn.q_layernorm", D, true);
                w.norm(p + "self_attn.k_layernorm", D, true);
            }
            w.linear(p + "mlp.fc1", I, H, true);
            w.linear(p + "mlp.fc2", H, I, true);
        }
        w.norm("model.final_layernorm", H, true);
        w.linear("lm_head", V, H, true);
    } else if (layout == "starcoder2" || layout == "stablelm" || layout == "cohere" || layout == "olmo" ||
               layout == "olmo2") {
        // Five close families share this branch, and the flags below say where they part. Only
        // starcoder2 and stablelm have biases in their norms.
        const bool normBias = layout == "starcoder2" || layout == "stablelm";
        const bool qkvBias = layout == "starcoder2" || config.value("use_qkv_bias", false);
        // In a parallel block attention and MLP read the same normed input, so there is no second
        // norm to write.
        const bool parallel = config.value("use_parallel_residual", false) || layout == "cohere";
        w.matrix("model.embed_tokens", V, H);
        for (int64_t i = 0; i < layers; ++i) {
            const std::string p = layer("model.layers.", i);
            // olmo gets no norm tensors at all, as its norms have no weights. olmo2 norms after
            // each sublayer instead of before, so it skips the input norm but does take
            // post_attention_layernorm below.
            if (layout != "olmo" && layout != "olmo2")
                w.norm(p + "input_layernorm", H, normBias);
            if (layout != "olmo" && !parallel)
                w.norm(p + "post_attention_layernorm", H, normBias);
            if (layout == "olmo2") {
                w.norm(p + "post_feedforward_layernorm", H, false);
                // These span all heads at once, Hq * D and kv * D, where the other layouts' query
                // and key norms are D wide and work on one head.
                w.norm(p + "self_attn.q_norm", Hq * D, false);
                w.norm(p + "self_attn.k_norm", kv * D, false);
            }
            if (config.value("use_qk_norm", false)) { // cohere: a weight row per head
                // Adding 1 moves the normal values, of deviation 0.3, to where a norm's weights
                // usually lie.
                w.arrays[p + "self_attn.q_norm.weight"] =
                    tensor::astype(tensor::add(w.randomMatrix(Hq, D, 0.3f), Array(1.0f)), w.floatType());
                w.arrays[p + "self_attn.k_norm.weight"] =
                    tensor::astype(tensor::add(w.randomMatrix(kv, D, 0.3f), Array(1.0f)), w.floatType());
            }
            // Runs to the larger of the two head counts and checks each inside, so with 4 query
            // and 2 key heads the key norms stop after head 1.
            if (config.value("qk_layernorm", false)) // stablelm: one tensor a head
                for (int64_t h = 0; h < std::max<int64_t>(Hq, kv); ++h) {
                    if (h < Hq)
                        w.norm(p + "self_attn.q_layernorm.norms." + std::to_string(h), D, false);
                    if (h < kv)
                        w.norm(p + "self_attn.k_layernorm.norms." + std::to_string(h), D, false);
                }
            w.linear(p + "self_attn.q_proj", Hq * D, H, qkvBias);
            w.linear(p + "self_attn.k_proj", kv * D, H, qkvBias);
            w.linear(p + "self_attn.v_proj", kv * D, H, qkvBias);
            w.linear(p + "self_attn.o_proj", H, Hq * D, layout == "starcoder2");
            if (layout == "starcoder2") {
                w.linear(p + "mlp.c_fc", I, H, true);
                w.linear(p + "mlp.c_proj", H, I, true);
            } else {
                w.linear(p + "mlp.gate_proj", I, H, false);
                w.linear(p + "mlp.up_proj", I, H, false);
                w.linear(p + "mlp.down_proj", H, I, false);
            }
        }
        if (layout != "olmo")
            w.norm("model.norm", H, normBias);
        if (!tied)
            w.linear("lm_head", V, H, false);
    } else if (layout == "gpt2" || layout == "gpt_bigcode") {
        const std::string root = layout == "gpt2" ? "model." : "transformer.";
        // A missing or null n_inner means four times the hidden size, 256. For another value only
        // its presence counts and the width is 128, so a config that sets it has to say 128.
        const int64_t inner = config.value("n_inner", nlohmann::json()).is_null() ? 4 * H : I;
        config["n_embd"] = H;
        config["n_layer"] = layers;
        config["n_head"] = Hq;
        // Has to equal the row count of wpe below, as each position looks up one learned row.
        config["n_positions"] = 64;
        w.matrix(root + "wte", V, H);
        w.matrix(root + "wpe", 64, H);
        for (int64_t i = 0; i < layers; ++i) {
            const std::string p = layer(root + "h.", i);
            w.norm(p + "ln_1", H, true);
            // Queries for all heads, then keys and values for kv heads each. With kv = 1 and D =
            // 16 that is (4 + 2) * 16 = 96 rows; with kv = 4 it is the usual three equal parts.
            w.linear(p + "attn.c_attn", (Hq + 2 * kv) * D, H, true);
            w.linear(p + "attn.c_proj", H, Hq * D, true);
            w.norm(p + "ln_2", H, true);
            w.linear(p + "mlp.c_fc", inner, H, true);
            w.linear(p + "mlp.c_proj", H, inner, true);
        }
        w.norm(root + "ln_f", H, true);
        if (!tied)
            w.linear("lm_head", V, H, false);
    } else if (layout == "internlm2") {
        w.matrix("model.tok_embeddings", V, H);
        for (int64_t i = 0; i < layers; ++i) {
            const std::string p = layer("model.layers.", i);
            w.norm(p + "attention_norm", H, false);
            // Query, key and value weights in one matrix, again (Hq + 2 * kv) * D rows. A reader
            // that splits it must know the head counts from the config.
            w.linear(p + "attention.wqkv", (Hq + 2 * kv) * D, H, true);
            w.linear(p + "attention.wo", H, Hq * D, true);
            w.norm(p + "ffn_norm", H, false);
            w.linear(p + "feed_forward.w1", I, H, false);
            w.linear(p + "feed_forward.w3", I, H, false);
            // w2 is the way back to the hidden size; w1 and w3 are the two widening matrices.
            w.linear(p + "feed_forward.w2", H, I, false);
        }
        w.norm("model.norm", H, false);
        w.linear("output", V, H, false);
    } else if (layout == "openelm") {
        // Layer widths differ: 4 query heads over 2 kv heads, then 8 over 4; MLPs of 2x and 1x.
        const std::vector<int64_t> heads = {4, 8}, kvs = {2, 4}, widths = {2 * H, H};
        config["model_dim"] = H;
        // Fixed at two to match the per-layer lists above; the layers argument is not used in this
        // layout.
        config["num_transformer_layers"] = 2;
        config["num_query_heads"] = heads;
        config["num_kv_heads"] = kvs;
        // Multipliers 2.0 and 1.0 of the hidden size 64 give 128 and 64, the two widths above.
        // Both are multiples of the divisor 32, so rounding to it changes nothing.
        config["ffn_multipliers"] = {2.0, 1.0};
        config["ffn_dim_divisor"] = 32;
        config["share_input_output_layers"] = true;
        w.matrix("transformer.token_embeddings", V, H);
        for (size_t i = 0; i < heads.size(); ++i) {
            const std::string p = layer("transformer.layers.", int64_t(i));
            w.norm(p + "attn_norm", H, false);
            // The first layer has (4 + 2 * 2) * D = 8 * D rows and the second (8 + 2 * 4) * D = 16
            // * D, so a reader that takes one head count for the whole model fails on one of them.
            w.linear(p + "attn.qkv_proj", (heads[i] + 2 * kvs[i]) * D, H, false);
            w.norm(p + "attn.q_norm", D, false);
            w.norm(p + "attn.k_norm", D, false);
            w.linear(p + "attn.out_proj", H, heads[i] * D, false);
            w.norm(p + "ffn_norm", H, false);
            // A gated MLP needs the gate and the value from proj_1, which doubles its rows to 256
            // and 128; proj_2 still reads the plain width.
            const int64_t upRows = config.value("ffn_with_glu", true) ? 2 * widths[i] : widths[i];
            w.linear(p + "ffn.proj_1", upRows, H, false);
            w.linear(p + "ffn.proj_2", H, widths[i], false);
        }
        w.norm("transformer.norm", H, false);
    } else if (layout == "gpt_neox") {
        w.matrix("model.embed_in", V, H);
        for (int64_t i = 0; i < layers; ++i) {
            const std::string p = layer("model.h.", i);
            w.norm(p + "input_layernorm", H, true);
            w.norm(p + "post_attention_layernorm", H, true);
            w.linear(p + "attention.query_key_value", 3 * Hq * D, H, true);
            w.linear(p + "attention.dense", H, Hq * D, true);
            w.linear(p + "mlp.dense_h_to_4h", I, H, true);
            w.linear(p + "mlp.dense_4h_to_h", H, I, true);
        }
        w.norm("model.final_layer_norm", H, true);
        w.linear("model.embed_out", V, H, false);
    } else {
        // A misspelt layout name stops the test here instead of leaving a checkpoint without
        // weights that fails later in the loader.
        throw std::invalid_argument("no tiny layout " + layout);
    }
}

} // namespace

// Files of the same names in dir are overwritten, and other files stay. Use a fresh directory when
// switching between the sharded and the single-file form, or the old weights remain beside the new
// ones.
void writeTinyModel(const std::filesystem::path& dir, const TinyFamily& family, WeightFormat format,
                    bool sharded, unsigned seed)
{
    std::filesystem::create_directories(dir);
    nlohmann::json config = nlohmann::json::parse(family.configJson);
    // These assignments replace what the family's JSON says, so the config agrees with the tensors
    // written below. Only num_hidden_layers is kept when the family sets it.
    config["hidden_size"] = kHidden;
    config["num_attention_heads"] = kHeads;
    config["num_key_value_heads"] = family.kvHeads;
    config["intermediate_size"] = kIntermediate;
    config["vocab_size"] = kVocab;
    if (!config.contains("num_hidden_layers"))
        config["num_hidden_layers"] = 2;
    config["head_dim"] = family.headDim;
    config["tie_word_embeddings"] = family.tied;
    // The group size has to be the 64 that Writer passes to quantize, as a loader works out the
    // packed shapes from these two numbers.
    if (formatBits(format))
        config["quantization"] = {{"group_size", 64}, {"bits", formatBits(format)}};
    std::ofstream(dir / "config.json") << config.dump(2);

    Writer w{format, std::mt19937(seed), {}};
    const int64_t layers = config["num_hidden_layers"].get<int64_t>();
    const int64_t D = family.headDim;
    // Gemma's norms add 1 to the stored weight, so weights around 0 there act as weights around 1
    // do elsewhere.
    const float normCenter = family.gemma ? 0.0f : 1.0f;
    if (!family.layout.empty()) {
        writeLayout(family.layout, w, config, layers, D, family.kvHeads, family.tied);
        // Written a second time because writeLayout adds, changes and erases config members; the
        // copy saved above no longer fits the tensors.
        std::ofstream(dir / "config.json") << config.dump(2);
    } else {
        w.matrix("model.embed_tokens", kVocab, kHidden);
        if (!family.tied)
            w.matrix("lm_head", kVocab, kHidden);
        w.vector("model.norm.weight", kHidden, normCenter, 0.3f);
        if (config["model_type"] == "phimoe") {
            w.vector("model.norm.bias", kHidden, 0.0f, 0.3f);
            w.vector("lm_head.bias", kVocab, 0.0f, 0.5f);
        }
        for (int64_t i = 0; i < layers; ++i) {
            const std::string p = "model.layers." + std::to_string(i) + ".";
            w.vector(p + "input_layernorm.weight", kHidden, normCenter, 0.3f);
            w.vector(p + "post_attention_layernorm.weight", kHidden, normCenter, 0.3f);
            if (family.sandwich) {
                w.vector(p + "pre_feedforward_layernorm.weight", kHidden, normCenter, 0.3f);
                w.vector(p + "post_feedforward_layernorm.weight", kHidden, normCenter, 0.3f);
            }
            if (family.qkNorm) {
                // One head wide, as the norm is applied to each head's queries and keys
                // separately.
                w.vector(p + "self_attn.q_norm.weight", D, normCenter, 0.3f);
                w.vector(p + "self_attn.k_norm.weight", D, normCenter, 0.3f);
            }
            // The presence of the key chooses latent attention for the whole model, while experts
            // are decided layer by layer.
            const bool latent = config.contains("kv_lora_rank");
            const bool experts = expertLayer(config, i);
            if (latent)
                writeLatentAttention(w, config, p, family.name.find("embed_q") != std::string::npos);
            if (experts)
                writeExperts(w, config, p);
            // Layers with latent attention or experts are finished in this branch and leave by the
            // continue, so the fused names further down do not apply to them.
            if (latent || experts) {
                if (!latent) {
                    w.matrix(p + "self_attn.q_proj", kHeads * D, kHidden);
                    w.matrix(p + "self_attn.k_proj", family.kvHeads * D, kHidden);
                    w.matrix(p + "self_attn.v_proj", family.kvHeads * D, kHidden);
                    w.matrix(p + "self_attn.o_proj", kHidden, kHeads * D);
                    if (family.bias) {
                        w.vector(p + "self_attn.q_proj.bias", kHeads * D, 0.0f, 0.5f);
                        w.vector(p + "self_attn.k_proj.bias", family.kvHeads * D, 0.0f, 0.5f);
                        w.vector(p + "self_attn.v_proj.bias", family.kvHeads * D, 0.0f, 0.5f);
                    }
                }
                if (config["model_type"] == "phimoe") {
                    w.vector(p + "self_attn.o_proj.bias", kHidden, 0.0f, 0.5f);
                    w.vector(p + "input_layernorm.bias", kHidden, 0.0f, 0.3f);
                    w.vector(p + "post_attention_layernorm.bias", kHidden, 0.0f, 0.3f);
                }
                // Reached only with latent attention: one of its dense layers, which still needs
                // an ordinary MLP.
                if (!experts) {
                    w.matrix(p + "mlp.gate_proj", kIntermediate, kHidden);
                    w.matrix(p + "mlp.up_proj", kIntermediate, kHidden);
                    w.matrix(p + "mlp.down_proj", kHidden, kIntermediate);
                }
                continue;
            }
            if (family.fused) {
                // One matrix for queries, keys and values and one for gate and up: (4 + 2 *
                // kvHeads) * D rows and 2 * 128 = 256 rows.
                w.matrix(p + "self_attn.qkv_proj", (kHeads + 2 * family.kvHeads) * D, kHidden);
                w.matrix(p + "mlp.gate_up_proj", 2 * kIntermediate, kHidden);
            } else {
                w.matrix(p + "self_attn.q_proj", kHeads * D, kHidden);
                w.matrix(p + "self_attn.k_proj", family.kvHeads * D, kHidden);
                w.matrix(p + "self_attn.v_proj", family.kvHeads * D, kHidden);
                w.matrix(p + "mlp.gate_proj", kIntermediate, kHidden);
                w.matrix(p + "mlp.up_proj", kIntermediate, kHidden);
            }
            if (family.bias) {
                w.vector(p + "self_attn.q_proj.bias", kHeads * D, 0.0f, 0.5f);
                w.vector(p + "self_attn.k_proj.bias", family.kvHeads * D, 0.0f, 0.5f);
                w.vector(p + "self_attn.v_proj.bias", family.kvHeads * D, 0.0f, 0.5f);
            }
            // The projections back to the hidden size have the same names in the fused and the
            // split form, so both share these two writes.
            w.matrix(p + "self_attn.o_proj", kHidden, kHeads * D);
            w.matrix(p + "mlp.down_proj", kHidden, kIntermediate);
        }
    }

    if (!sharded) {
        tensor::save_safetensors((dir / "model.safetensors").string(), w.arrays, {{"format", "mlx"}});
        return;
    }
    std::map<std::string, Array> first, second;
    nlohmann::json index = {{"metadata", nlohmann::json::object()}, {"weight_map", nlohmann::json::object()}};
    bool toFirst = true;
    // The map is sorted by name, and the biases, scales and weight of a quantized matrix follow
    // one another. Taking turns therefore puts parts of one matrix into different files, and a
    // loader must merge both before it builds a layer.
    for (auto& [name, array] : w.arrays) {
        const char* file = toFirst ? "model-00001-of-00002.safetensors" : "model-00002-of-00002.safetensors";
        (toFirst ? first : second)[name] = array;
        // The index maps each tensor to the file that holds it, so this name has to match the ones
        // the two maps are saved under below.
        index["weight_map"][name] = file;
        toFirst = !toFirst;
    }
    tensor::save_safetensors((dir / "model-00001-of-00002.safetensors").string(), first);
    tensor::save_safetensors((dir / "model-00002-of-00002.safetensors").string(), second);
    std::ofstream(dir / "model.safetensors.index.json") << index.dump(2);
}

} // namespace lmtest
