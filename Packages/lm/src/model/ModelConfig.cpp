#include "lm/model/ModelConfig.h"

#include "ConfigJson.h"
#include "lm/model/ModelError.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>

namespace lm {

namespace detail {

json parseObject(std::string_view text, const char* fileName)
{
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        throw ModelError(std::string(fileName) + " is not a JSON object");
    return j;
}

std::optional<int64_t> optionalInt(const json& j, const char* key)
{
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return std::nullopt;
    if (!it->is_number_integer() &&
        !(it->is_number_float() && std::floor(it->get<double>()) == it->get<double>()))
        throw ModelError(std::string("config.json member \"") + key + "\" is not an integer");
    // Past 2^62 no count is meant; the value would not even convert.
    constexpr double kLargest = double(int64_t(1) << 62);
    if ((it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(kLargest)) ||
        (it->is_number_float() && std::fabs(it->get<double>()) > kLargest))
        throw ModelError(std::string("config.json member \"") + key + "\" is too large");
    return it->is_number_integer() ? it->get<int64_t>() : int64_t(it->get<double>());
}

void checkLimit(const char* key, int64_t value, int64_t limit)
{
    if (value > limit)
        throw ModelError(std::string("config.json member \"") + key + "\" is " + std::to_string(value) +
                         ", above this runtime's limit of " + std::to_string(limit));
}

int64_t requiredPositive(const json& j, const char* key)
{
    auto value = optionalInt(j, key);
    if (!value)
        throw ModelError(std::string("config.json lacks \"") + key + "\"");
    if (*value <= 0)
        throw ModelError(std::string("config.json member \"") + key + "\" must be positive");
    return *value;
}

int64_t requiredCount(const json& j, const char* key, int64_t limit)
{
    const int64_t value = requiredPositive(j, key);
    checkLimit(key, value, limit);
    return value;
}

std::optional<double> optionalNumber(const json& j, const char* key)
{
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return std::nullopt;
    if (!it->is_number())
        throw ModelError(std::string("config.json member \"") + key + "\" is not a number");
    return it->get<double>();
}

// A positive scale the forward pass divides or roots by (eps, rope bases): zero, a negative
// value or one that is zero as a float would turn every output into NaN.
std::optional<double> optionalPositiveNumber(const json& j, const char* key)
{
    const auto value = optionalNumber(j, key);
    if (value && !(std::isfinite(float(*value)) && float(*value) > 0.0f))
        throw ModelError(std::string("config.json member \"") + key + "\" must be a positive number");
    return value;
}

std::optional<bool> optionalBool(const json& j, const char* key)
{
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return std::nullopt;
    if (!it->is_boolean())
        throw ModelError(std::string("config.json member \"") + key + "\" is not true or false");
    return it->get<bool>();
}

} // namespace detail

namespace {

using nlohmann::json;
using namespace detail;

// eos_token_id is a number or a list of numbers in both files.
void collectEos(const json& j, const char* fileName, std::vector<int32_t>& out)
{
    auto it = j.find("eos_token_id");
    if (it == j.end() || it->is_null())
        return;
    auto add = [&](const json& v) {
        if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > INT32_MAX)
            throw ModelError(std::string(fileName) +
                             " member \"eos_token_id\" holds a value that is not a token id");
        int32_t id = int32_t(v.get<int64_t>());
        for (int32_t known : out)
            if (known == id)
                return;
        out.push_back(id);
    };
    if (it->is_array())
        for (const json& v : *it)
            add(v);
    else
        add(*it);
}

std::optional<ModelFamily> familyOf(const std::string& type)
{
    if (type == "llama" || type == "smollm" || type == "smollm2")
        return ModelFamily::llama;
    if (type == "mistral")
        return ModelFamily::mistral;
    if (type == "qwen2")
        return ModelFamily::qwen2;
    if (type == "qwen3")
        return ModelFamily::qwen3;
    if (type == "gemma")
        return ModelFamily::gemma;
    if (type == "gemma2")
        return ModelFamily::gemma2;
    if (type == "gemma3_text")
        return ModelFamily::gemma3;
    if (type == "phi3")
        return ModelFamily::phi3;
    if (type == "mixtral")
        return ModelFamily::mixtral;
    if (type == "qwen2_moe")
        return ModelFamily::qwen2Moe;
    if (type == "qwen3_moe")
        return ModelFamily::qwen3Moe;
    if (type == "phimoe")
        return ModelFamily::phimoe;
    if (type == "deepseek")
        return ModelFamily::deepseek;
    if (type == "deepseek_v2")
        return ModelFamily::deepseekV2;
    if (type == "deepseek_v3")
        return ModelFamily::deepseekV3;
    return std::nullopt;
}

RopeScaling parseRopeScaling(const json& j)
{
    RopeScaling scaling;
    auto it = j.find("rope_scaling");
    if (it == j.end() || it->is_null())
        return scaling;
    if (!it->is_object())
        throw ModelError("config.json member \"rope_scaling\" is not an object");
    std::string type;
    for (const char* key : {"rope_type", "type"}) {
        auto t = it->find(key);
        if (t != it->end() && t->is_string()) {
            type = t->get<std::string>();
            break;
        }
    }
    auto factor = optionalNumber(*it, "factor");
    if (type == "default")
        return scaling;
    if (type == "linear" || type == "llama3") {
        if (!factor || *factor <= 0)
            throw ModelError("config.json \"rope_scaling\" of type " + type + " needs a positive \"factor\"");
        scaling.factor = float(*factor);
        scaling.kind = type == "linear" ? RopeScalingKind::linear : RopeScalingKind::llama3;
        if (scaling.kind == RopeScalingKind::llama3) {
            scaling.lowFreqFactor = float(optionalNumber(*it, "low_freq_factor").value_or(1.0));
            scaling.highFreqFactor = float(optionalNumber(*it, "high_freq_factor").value_or(4.0));
            scaling.originalMaxPositions =
                optionalInt(*it, "original_max_position_embeddings").value_or(8192);
            if (scaling.highFreqFactor <= scaling.lowFreqFactor)
                throw ModelError(
                    "config.json \"rope_scaling\" has high_freq_factor not above low_freq_factor");
            if (scaling.originalMaxPositions <= 0)
                throw ModelError("config.json \"rope_scaling\" member \"original_max_position_embeddings\" "
                                 "must be positive");
        }
        return scaling;
    }
    throw ModelError("config.json \"rope_scaling\" type \"" + type + "\" is not supported");
}

// One quantization entry: {"group_size", "bits"} and, in newer files, "mode".
QuantizationFormat quantizationFormat(const json& q, const std::string& where)
{
    const auto mode = q.find("mode");
    if (mode != q.end() && !mode->is_null() && !(mode->is_string() && mode->get<std::string>() == "affine"))
        throw ModelError(where + " has mode " + mode->dump() + "; only affine quantization is supported");
    const auto bits = optionalInt(q, "bits");
    const auto group = optionalInt(q, "group_size");
    if (!bits || !group)
        throw ModelError(where + " lacks \"bits\" or \"group_size\"");
    if (*bits <= 0 || *bits > 32 || *group <= 0 || *group > kMaxHiddenSize)
        throw ModelError(where + " has " + std::to_string(*bits) + " bits in groups of " +
                         std::to_string(*group) + ", which no packed weight can have");
    return {int(*bits), int(*group)};
}

// "quantization": the format, plus entries named by weight (an object of their own format,
// false for a weight left dense, true for the common format).
void parseQuantization(const json& q, const char* key, ModelConfig& c)
{
    const std::string where = std::string("config.json \"") + key + "\"";
    if (!q.is_object())
        throw ModelError("config.json member \"" + std::string(key) + "\" is not an object");
    c.quantization = quantizationFormat(q, where);
    for (const auto& [name, value] : q.items()) {
        if (value.is_object())
            c.quantizationOverrides[name] = quantizationFormat(value, where + " entry \"" + name + "\"");
        else if (value.is_boolean())
            c.quantizationOverrides[name] = value.get<bool>() ? c.quantization : std::nullopt;
    }
}

void parseQuantization(const json& j, ModelConfig& c)
{
    auto present = [&](const char* key) {
        const auto it = j.find(key);
        return it != j.end() && !it->is_null();
    };
    // A "quantization_config" with a quant_method belongs to another runtime's format, whose
    // tensors fail to bind by name; without one it is MLX's copy of "quantization".
    const bool copy =
        present("quantization_config") &&
        !(j.at("quantization_config").is_object() && j.at("quantization_config").contains("quant_method"));
    if (present("quantization")) {
        parseQuantization(j.at("quantization"), "quantization", c);
        if (copy) {
            ModelConfig other;
            parseQuantization(j.at("quantization_config"), "quantization_config", other);
            if (other.quantization != c.quantization ||
                other.quantizationOverrides != c.quantizationOverrides)
                throw ModelError("config.json: \"quantization\" and \"quantization_config\" disagree");
        }
    } else if (copy) {
        parseQuantization(j.at("quantization_config"), "quantization_config", c);
    }
}

// Linear scaling stretches the positions the model was trained on by its factor, and
// configs of that kind state the unstretched count; llama3 configs state the stretched one.
int64_t positionLimit(int64_t maxPositions, const RopeScaling& scaling)
{
    double limit = double(maxPositions);
    if (scaling.kind == RopeScalingKind::linear && scaling.factor > 1.0f)
        limit *= double(scaling.factor);
    return int64_t(std::min(limit, double(kMaxPositions)));
}

} // namespace

ModelConfig ModelConfig::fromJson(std::string_view configJson, std::string_view generationConfigJson)
{
    json j = parseObject(configJson, "config.json");
    ModelConfig c;
    auto typeIt = j.find("model_type");
    if (typeIt == j.end() || !typeIt->is_string())
        throw ModelError("config.json lacks \"model_type\"");
    c.modelType = typeIt->get<std::string>();
    auto family = familyOf(c.modelType);
    if (!family)
        throw ModelError("model_type \"" + c.modelType + "\" is not an architecture this runtime runs");
    c.family = *family;

    c.hiddenSize = requiredCount(j, "hidden_size", kMaxHiddenSize);
    c.numLayers = requiredCount(j, "num_hidden_layers", kMaxLayers);
    c.intermediateSize = requiredCount(j, "intermediate_size", kMaxIntermediateSize);
    c.numHeads = requiredCount(j, "num_attention_heads", kMaxHeads);
    c.vocabSize = requiredCount(j, "vocab_size", kMaxVocabSize);
    c.numKvHeads = optionalInt(j, "num_key_value_heads").value_or(c.numHeads);
    if (c.numKvHeads <= 0 || c.numHeads % c.numKvHeads != 0)
        throw ModelError("config.json: num_attention_heads (" + std::to_string(c.numHeads) +
                         ") is not a multiple of num_key_value_heads (" + std::to_string(c.numKvHeads) + ")");
    const bool latent = c.family == ModelFamily::deepseekV2 || c.family == ModelFamily::deepseekV3;
    if (latent) {
        readLatentAttention(j, c); // its heads' widths come from their parts
    } else if (auto headDim = optionalInt(j, "head_dim")) {
        c.headDim = *headDim;
    } else {
        if (c.hiddenSize % c.numHeads != 0)
            throw ModelError(
                "config.json: hidden_size is not a multiple of num_attention_heads and no head_dim is given");
        c.headDim = c.hiddenSize / c.numHeads;
    }
    if (c.headDim <= 0 || c.headDim % 2 != 0)
        throw ModelError("config.json: head_dim must be positive and even");
    checkLimit("head_dim", c.headDim, kMaxHeadDim);

    const bool gemmaLike =
        c.family == ModelFamily::gemma || c.family == ModelFamily::gemma2 || c.family == ModelFamily::gemma3;
    c.normEps = float(optionalPositiveNumber(j, "rms_norm_eps").value_or(gemmaLike ? 1e-6 : 1e-5));
    c.ropeTheta = float(optionalPositiveNumber(j, "rope_theta")
                            .value_or(gemmaLike && c.family == ModelFamily::gemma3 ? 1e6 : 10000.0));
    c.ropeLocalTheta = float(optionalPositiveNumber(j, "rope_local_base_freq").value_or(10000.0));
    if (!latent) // latent attention reads its own yarn
        c.ropeScaling = parseRopeScaling(j);
    if (const auto positions = optionalInt(j, "max_position_embeddings")) {
        if (*positions <= 0)
            throw ModelError("config.json member \"max_position_embeddings\" must be positive");
        checkLimit("max_position_embeddings", *positions, kMaxPositions);
        c.maxPositions = positionLimit(*positions, c.ropeScaling);
    }
    parseQuantization(j, c);
    c.tieWordEmbeddings =
        optionalBool(j, "tie_word_embeddings").value_or(gemmaLike || c.family == ModelFamily::qwen2);
    if (gemmaLike)
        c.tieWordEmbeddings = true; // gemma checkpoints have no separate head
    c.attentionBias = optionalBool(j, "attention_bias").value_or(c.family == ModelFamily::qwen2);
    if (c.family == ModelFamily::qwen2)
        c.attentionBias = true;
    if (c.family == ModelFamily::qwen2Moe || c.family == ModelFamily::phimoe)
        c.attentionBias = true;
    c.qkNorm = c.family == ModelFamily::qwen3 || c.family == ModelFamily::gemma3;
    if (c.family == ModelFamily::qwen3Moe)
        c.qkNorm = true;
    c.normPlusOne = gemmaLike;
    c.scaleEmbeddings = gemmaLike;
    c.sandwichNorms = c.family == ModelFamily::gemma2 || c.family == ModelFamily::gemma3;
    c.fusedProjections = c.family == ModelFamily::phi3;

    std::string act = "silu";
    for (const char* key : {"hidden_activation", "hidden_act"}) {
        auto it = j.find(key);
        if (it != j.end() && it->is_string()) {
            act = it->get<std::string>();
            break;
        }
    }
    if (act == "silu" || act == "swish")
        c.activation = Activation::silu;
    else if (act == "gelu_pytorch_tanh" || act == "gelu" || act == "gelu_tanh")
        c.activation = Activation::geluTanh; // gemma runs the tanh form whatever the name says
    else
        throw ModelError("config.json: activation \"" + act + "\" is not supported");

    if (!latent) // latent attention's scale carries its yarn factor
        c.attentionScale = 1.0f / std::sqrt(float(c.headDim));
    if (c.family == ModelFamily::gemma2 || c.family == ModelFamily::gemma3) {
        auto scalar = optionalNumber(j, "query_pre_attn_scalar");
        if (scalar) {
            if (*scalar <= 0)
                throw ModelError("config.json member \"query_pre_attn_scalar\" must be positive");
            c.attentionScale = float(1.0 / std::sqrt(*scalar));
        }
        c.attnLogitSoftcap = float(optionalNumber(j, "attn_logit_softcapping").value_or(0.0));
        c.finalLogitSoftcap = float(optionalNumber(j, "final_logit_softcapping").value_or(0.0));
        if (c.attnLogitSoftcap < 0 || c.finalLogitSoftcap < 0)
            throw ModelError("config.json: logit soft-capping must not be negative");
    }

    // Sliding windows: which layers use them, by family or by an explicit list. qwen2
    // carries a window it does not use unless told to; any config can switch it off.
    c.slidingLayers.assign(size_t(c.numLayers), false);
    const auto window = optionalInt(j, "sliding_window");
    const bool windowOn = window && *window > 0 &&
                          optionalBool(j, "use_sliding_window")
                              .value_or(c.family != ModelFamily::qwen2 && c.family != ModelFamily::qwen2Moe &&
                                        c.family != ModelFamily::qwen3Moe);
    if (windowOn) {
        c.slidingWindow = *window;
        auto types = j.find("layer_types");
        if (types != j.end() && types->is_array()) {
            if (int64_t(types->size()) != c.numLayers)
                throw ModelError("config.json: \"layer_types\" has " + std::to_string(types->size()) +
                                 " entries for " + std::to_string(c.numLayers) + " layers");
            for (size_t i = 0; i < types->size(); ++i)
                c.slidingLayers[i] = (*types)[i] == "sliding_attention";
        } else if (c.family == ModelFamily::gemma2) {
            for (int64_t i = 0; i < c.numLayers; ++i)
                c.slidingLayers[size_t(i)] = i % 2 == 0;
        } else if (c.family == ModelFamily::gemma3) {
            const int64_t pattern = optionalInt(j, "sliding_window_pattern").value_or(6);
            if (pattern <= 0)
                throw ModelError("config.json member \"sliding_window_pattern\" must be positive");
            for (int64_t i = 0; i < c.numLayers; ++i)
                c.slidingLayers[size_t(i)] = (i + 1) % pattern != 0;
        } else {
            c.slidingLayers.assign(size_t(c.numLayers), true);
        }
    }

    readMixtureOfExperts(j, c);
    if (c.family == ModelFamily::phimoe) {
        c.layerNorms = true;
        c.outputBias = true;
        c.headBias = optionalBool(j, "lm_head_bias").value_or(true);
    }

    collectEos(j, "config.json", c.eosTokenIds);
    if (!generationConfigJson.empty()) {
        json g = parseObject(generationConfigJson, "generation_config.json");
        collectEos(g, "generation_config.json", c.eosTokenIds);
    }
    return c;
}

} // namespace lm
