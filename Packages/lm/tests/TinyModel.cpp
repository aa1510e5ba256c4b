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

const char* formatName(WeightFormat format)
{
    switch (format) {
    case WeightFormat::bfloat16:
        return "bf16";
    case WeightFormat::float16:
        return "f16";
    case WeightFormat::q4:
        return "q4";
    case WeightFormat::q8:
        return "q8";
    }
    return "?";
}

namespace {

constexpr int64_t kHidden = 64, kHeads = 4, kKvHeads = 2, kIntermediate = 128, kVocab = 80;

struct Writer {
    WeightFormat format;
    std::mt19937 random;
    std::map<std::string, Array> arrays;

    tensor::Dtype floatType() const
    {
        return format == WeightFormat::float16 ? tensor::float16 : tensor::bfloat16;
    }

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
        Array w = randomMatrix(rows, cols, 1.0f / std::sqrt(float(cols)));
        if (format == WeightFormat::q4 || format == WeightFormat::q8) {
            auto [packed, scales, biases] = tensor::quantize(w, 64, format == WeightFormat::q4 ? 4 : 8);
            arrays[prefix + ".weight"] = packed;
            arrays[prefix + ".scales"] = tensor::astype(scales, floatType());
            arrays[prefix + ".biases"] = tensor::astype(biases, floatType());
        } else {
            arrays[prefix + ".weight"] = tensor::astype(w, floatType());
        }
    }

    void vector(const std::string& name, int64_t size, float center, float spread)
    {
        std::uniform_real_distribution<float> uniform(center - spread, center + spread);
        std::vector<float> v(static_cast<size_t>(size));
        for (float& x : v)
            x = uniform(random);
        arrays[name] = tensor::astype(Array::from_vector(v, {size}), floatType());
    }
};

} // namespace

void writeTinyModel(const std::filesystem::path& dir, const TinyFamily& family, WeightFormat format,
                    bool sharded, unsigned seed)
{
    std::filesystem::create_directories(dir);
    nlohmann::json config = nlohmann::json::parse(family.configJson);
    config["hidden_size"] = kHidden;
    config["num_attention_heads"] = kHeads;
    config["num_key_value_heads"] = kKvHeads;
    config["intermediate_size"] = kIntermediate;
    config["vocab_size"] = kVocab;
    if (!config.contains("num_hidden_layers"))
        config["num_hidden_layers"] = 2;
    config["head_dim"] = family.headDim;
    config["tie_word_embeddings"] = family.tied;
    if (format == WeightFormat::q4 || format == WeightFormat::q8)
        config["quantization"] = {{"group_size", 64}, {"bits", format == WeightFormat::q4 ? 4 : 8}};
    std::ofstream(dir / "config.json") << config.dump(2);

    Writer w{format, std::mt19937(seed), {}};
    const int64_t layers = config["num_hidden_layers"].get<int64_t>();
    const int64_t D = family.headDim;
    const float normCenter = family.gemma ? 0.0f : 1.0f;
    w.matrix("model.embed_tokens", kVocab, kHidden);
    if (!family.tied)
        w.matrix("lm_head", kVocab, kHidden);
    w.vector("model.norm.weight", kHidden, normCenter, 0.3f);
    for (int64_t i = 0; i < layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        w.vector(p + "input_layernorm.weight", kHidden, normCenter, 0.3f);
        w.vector(p + "post_attention_layernorm.weight", kHidden, normCenter, 0.3f);
        if (family.sandwich) {
            w.vector(p + "pre_feedforward_layernorm.weight", kHidden, normCenter, 0.3f);
            w.vector(p + "post_feedforward_layernorm.weight", kHidden, normCenter, 0.3f);
        }
        if (family.qkNorm) {
            w.vector(p + "self_attn.q_norm.weight", D, normCenter, 0.3f);
            w.vector(p + "self_attn.k_norm.weight", D, normCenter, 0.3f);
        }
        if (family.fused) {
            w.matrix(p + "self_attn.qkv_proj", (kHeads + 2 * kKvHeads) * D, kHidden);
            w.matrix(p + "mlp.gate_up_proj", 2 * kIntermediate, kHidden);
        } else {
            w.matrix(p + "self_attn.q_proj", kHeads * D, kHidden);
            w.matrix(p + "self_attn.k_proj", kKvHeads * D, kHidden);
            w.matrix(p + "self_attn.v_proj", kKvHeads * D, kHidden);
            w.matrix(p + "mlp.gate_proj", kIntermediate, kHidden);
            w.matrix(p + "mlp.up_proj", kIntermediate, kHidden);
        }
        if (family.bias) {
            w.vector(p + "self_attn.q_proj.bias", kHeads * D, 0.0f, 0.5f);
            w.vector(p + "self_attn.k_proj.bias", kKvHeads * D, 0.0f, 0.5f);
            w.vector(p + "self_attn.v_proj.bias", kKvHeads * D, 0.0f, 0.5f);
        }
        w.matrix(p + "self_attn.o_proj", kHidden, kHeads * D);
        w.matrix(p + "mlp.down_proj", kHidden, kIntermediate);
    }

    if (!sharded) {
        tensor::save_safetensors((dir / "model.safetensors").string(), w.arrays, {{"format", "mlx"}});
        return;
    }
    std::map<std::string, Array> first, second;
    nlohmann::json index = {{"metadata", nlohmann::json::object()}, {"weight_map", nlohmann::json::object()}};
    bool toFirst = true;
    for (auto& [name, array] : w.arrays) {
        const char* file = toFirst ? "model-00001-of-00002.safetensors" : "model-00002-of-00002.safetensors";
        (toFirst ? first : second)[name] = array;
        index["weight_map"][name] = file;
        toFirst = !toFirst;
    }
    tensor::save_safetensors((dir / "model-00001-of-00002.safetensors").string(), first);
    tensor::save_safetensors((dir / "model-00002-of-00002.safetensors").string(), second);
    std::ofstream(dir / "model.safetensors.index.json") << index.dump(2);
}

} // namespace lmtest
