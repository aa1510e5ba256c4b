/*
 * Turns the text of config.json, and optionally of generation_config.json, into one checked
 * ModelConfig, or throws ModelError. Small typed readers in detail fetch single members and treat
 * null like absence. fromJson picks the family from model_type, which decides how the counts are
 * named, fills the fields the families share, and then lets a per-family function overwrite them
 * and set tensor names. Rope scaling is read in two stages around that step, because the second
 * stage needs the rotated width it settles. State passes between the steps in the ModelConfig
 * itself, so the order of calls in fromJson is part of the logic.
 */
#include "lm/model/ModelConfig.h"

#include "ConfigJson.h"
#include "Rotary.h"
#include "lm/model/ModelError.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

namespace lm {

namespace detail {

// The third argument of json::parse turns its exceptions off, so malformed text comes back as a
// discarded value and leaves here as a ModelError that names the file. A valid array or bare
// number at the top level is refused too, which lets callers use find and contains on the result
// as on an object.
json parseObject(std::string_view text, const char* fileName)
{
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        throw ModelError(std::string(fileName) + " is not a JSON object");
    return j;
}

// Returns nullopt for an absent or null member and throws for one of the wrong kind, so a caller's
// value_or default never hides a malformed entry.
std::optional<int64_t> optionalInt(const json& j, const char* key)
{
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return std::nullopt;
    // A float with no fractional part counts as an integer: 4096.0 is read as 4096, while 4096.5
    // is refused.
    if (!it->is_number_integer() &&
        !(it->is_number_float() && std::floor(it->get<double>()) == it->get<double>()))
        throw ModelError(std::string("config.json member \"") + key + "\" is not an integer");
    // Past 2^62 no count is meant; the value would not even convert.
    constexpr double kLargest = double(int64_t(1) << 62);
    // Unsigned values are compared before the signed read below, since one above the int64_t range
    // would otherwise come out wrong. Floats are compared by magnitude, which keeps the cast of
    // large negative ones in range as well.
    if ((it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(kLargest)) ||
        (it->is_number_float() && std::fabs(it->get<double>()) > kLargest))
        throw ModelError(std::string("config.json member \"") + key + "\" is too large");
    return it->is_number_integer() ? it->get<int64_t>() : int64_t(it->get<double>());
}

// Tests the upper bound alone, and the limit itself is allowed. Callers that need a positive value
// must check that separately.
void checkLimit(const char* key, int64_t value, int64_t limit)
{
    if (value > limit)
        throw ModelError(std::string("config.json member \"") + key + "\" is " + std::to_string(value) +
                         ", above this runtime's limit of " + std::to_string(limit));
}

// A null member gives the same "lacks" error as a missing one, because optionalInt reports both as
// nullopt.
int64_t requiredPositive(const json& j, const char* key)
{
    auto value = optionalInt(j, key);
    if (!value)
        throw ModelError(std::string("config.json lacks \"") + key + "\"");
    if (*value <= 0)
        throw ModelError(std::string("config.json member \"") + key + "\" must be positive");
    return *value;
}

// Accepts 1 up to and including limit. Bounding the counts here is what lets later code multiply
// and convert them without overflow checks of its own.
int64_t requiredCount(const json& j, const char* key, int64_t limit)
{
    const int64_t value = requiredPositive(j, key);
    checkLimit(key, value, limit);
    return value;
}

// Integers are accepted and widened to double, so a base written as 10000 reads the same as
// 10000.0.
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
    // The test is made on the value narrowed to float, the type the config stores: 1e-60 is
    // positive as a double but becomes 0 as a float and is refused. The returned value is still
    // the double.
    const auto value = optionalNumber(j, key);
    if (value && !(std::isfinite(float(*value)) && float(*value) > 0.0f))
        throw ModelError(std::string("config.json member \"") + key + "\" must be a positive number");
    return value;
}

// Nothing is coerced: 0, 1 or the string "true" is an error, not a flag.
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
    // Appends to out without clearing it, so calls for the two files build one list, in order of
    // first appearance.
    auto it = j.find("eos_token_id");
    if (it == j.end() || it->is_null())
        return;
    auto add = [&](const json& v) {
        // The range test makes the cast to int32_t below lossless. A whole float such as 2.0 is
        // refused here, although optionalInt would take it.
        if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > INT32_MAX)
            throw ModelError(std::string(fileName) +
                             " member \"eos_token_id\" holds a value that is not a token id");
        int32_t id = int32_t(v.get<int64_t>());
        // Repeated ids are dropped: 2 from config.json followed by [2, 32000] from
        // generation_config.json leaves 2 and 32000. A linear scan does for lists this short.
        for (int32_t known : out)
            if (known == id)
                return;
        out.push_back(id);
    };
    // An empty array adds no ids and is not an error.
    if (it->is_array())
        for (const json& v : *it)
            add(v);
    else
        add(*it);
}

// Matches model_type exactly, including case. nullopt means an unknown architecture, which
// fromJson reports as an error.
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
    // Built once, on the first call that gets this far. A family added here also needs a look at
    // countKeysOf, tiedByDefault and configureLayout: their default branches accept it without
    // complaint and treat it as having the common names, an untied head and no layout changes.
    static const std::map<std::string, ModelFamily> more = {
        {"qwen", ModelFamily::qwen},
        {"phi", ModelFamily::phi},
        {"starcoder2", ModelFamily::starcoder2},
        {"gpt_bigcode", ModelFamily::gptBigcode},
        {"cohere", ModelFamily::cohere},
        {"cohere2", ModelFamily::cohere2},
        {"olmo", ModelFamily::olmo},
        {"olmo2", ModelFamily::olmo2},
        {"internlm2", ModelFamily::internlm2},
        {"openelm", ModelFamily::openelm},
        {"gpt2", ModelFamily::gpt2},
        {"gpt_neox", ModelFamily::gptNeox},
        {"stablelm", ModelFamily::stablelm},
        {"smollm3", ModelFamily::smollm3},
        {"mixtral", ModelFamily::mixtral},
        {"qwen2_moe", ModelFamily::qwen2Moe},
        {"qwen3_moe", ModelFamily::qwen3Moe},
        {"phimoe", ModelFamily::phimoe},
        {"deepseek", ModelFamily::deepseek},
        {"deepseek_v2", ModelFamily::deepseekV2},
        {"deepseek_v3", ModelFamily::deepseekV3},
    };
    const auto it = more.find(type);
    if (it != more.end())
        return it->second;
    return std::nullopt;
}

// First stage of reading rope_scaling: it takes what can be checked without the head size. For
// yarn, dynamic and longrope the result is incomplete until finishRopeScaling has run. An absent
// or null member, or type "default", gives a default-constructed RopeScaling.
RopeScaling parseRopeScaling(const json& j)
{
    RopeScaling scaling;
    auto it = j.find("rope_scaling");
    if (it == j.end() || it->is_null())
        return scaling;
    if (!it->is_object())
        throw ModelError("config.json member \"rope_scaling\" is not an object");
    std::string type;
    // rope_type wins over the older type when both are strings, and a member that is not a string
    // is passed over. An object with neither ends in the unsupported-type error at the bottom.
    for (const char* key : {"rope_type", "type"}) {
        auto t = it->find(key);
        if (t != it->end() && t->is_string()) {
            type = t->get<std::string>();
            break;
        }
    }
    // Read ahead of the type tests, so a factor that is not a number is an error even for a type
    // that does not use it.
    auto factor = optionalNumber(*it, "factor");
    if (type == "default")
        return scaling;
    if (type == "deepseek_yarn") // the older name in deepseek configs
        type = "yarn";
    if (type == "yarn" || type == "dynamic") {
        // The comparison is negated so that a NaN would fail it too. A factor of exactly 1 is
        // allowed.
        if (!factor || !(*factor >= 1.0) || !std::isfinite(*factor))
            throw ModelError("config.json \"rope_scaling\" of type " + type +
                             " needs a \"factor\" of 1 or more");
        scaling.kind = type == "yarn" ? RopeScalingKind::yarn : RopeScalingKind::dynamic;
        scaling.factor = float(*factor);
        scaling.betaFast = float(optionalNumber(*it, "beta_fast").value_or(32.0));
        scaling.betaSlow = float(optionalNumber(*it, "beta_slow").value_or(1.0));
        scaling.truncate = optionalBool(*it, "truncate").value_or(true);
        if (!(scaling.betaFast > scaling.betaSlow) || !(scaling.betaSlow > 0))
            throw ModelError("config.json \"rope_scaling\" needs beta_fast above beta_slow above 0");
        return scaling; // the rest needs the head size: finishRopeScaling
    }
    if (type == "longrope" || type == "su") {
        // Only the kind is known at this point. The lists of factors must have one entry per
        // rotated pair, and that number is settled later.
        scaling.kind = RopeScalingKind::longrope;
        return scaling;
    }
    if (type == "linear" || type == "llama3") {
        // Unlike yarn and dynamic, a factor below 1 passes here. positionLimit then leaves the
        // stated position count as it is.
        if (!factor || *factor <= 0)
            throw ModelError("config.json \"rope_scaling\" of type " + type + " needs a positive \"factor\"");
        scaling.factor = float(*factor);
        scaling.kind = type == "linear" ? RopeScalingKind::linear : RopeScalingKind::llama3;
        // The frequency bounds and the original length belong to llama3 alone; for linear those
        // fields keep their defaults.
        if (scaling.kind == RopeScalingKind::llama3) {
            scaling.lowFreqFactor = float(optionalNumber(*it, "low_freq_factor").value_or(1.0));
            scaling.highFreqFactor = float(optionalNumber(*it, "high_freq_factor").value_or(4.0));
            scaling.originalMaxPositions =
                optionalInt(*it, "original_max_position_embeddings").value_or(8192);
            // The llama3 rule blends between the two bounds and divides by their difference, so
            // equal values would divide by zero.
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
    // A missing or null mode means affine, as in files from before the member existed. Another
    // mode is refused outright, since reading its weights as affine would give wrong values and no
    // error.
    const auto mode = q.find("mode");
    if (mode != q.end() && !mode->is_null() && !(mode->is_string() && mode->get<std::string>() == "affine"))
        throw ModelError(where + " has mode " + mode->dump() + "; only affine quantization is supported");
    const auto bits = optionalInt(q, "bits");
    const auto group = optionalInt(q, "group_size");
    if (!bits || !group)
        throw ModelError(where + " lacks \"bits\" or \"group_size\"");
    // Both values are bounded before they are narrowed to int.
    if (*bits <= 0 || *bits > 32 || *group <= 0 || *group > kMaxHiddenSize)
        throw ModelError(where + " has " + std::to_string(*bits) + " bits in groups of " +
                         std::to_string(*group) + ", which no packed weight can have");
    return {int(*bits), int(*group)};
}

// "quantization": the format, plus entries named by weight (an object of their own format,
// false for a weight left dense, true for the common format).
void parseQuantization(const json& q, const char* key, ModelConfig& c)
{
    // Reused as the start of the error messages, with the entry's name added for a per-weight
    // format.
    const std::string where = std::string("config.json \"") + key + "\"";
    if (!q.is_object())
        throw ModelError("config.json member \"" + std::string(key) + "\" is not an object");
    // The common format has to be read before the loop, because an entry of true copies it.
    c.quantization = quantizationFormat(q, where);
    // The loop also meets bits, group_size and mode, which are numbers or strings and so match
    // neither branch. With {"bits": 4, "group_size": 64, "lm_head": false}, the common format is 4
    // bits in groups of 64 and the one override is lm_head, stored as nullopt for dense.
    for (const auto& [name, value] : q.items()) {
        if (value.is_object())
            c.quantizationOverrides[name] = quantizationFormat(value, where + " entry \"" + name + "\"");
        else if (value.is_boolean())
            c.quantizationOverrides[name] = value.get<bool>() ? c.quantization : std::nullopt;
    }
}

// Decides which of the two members to read and hands it to the overload above. With neither
// usable, c is left untouched.
void parseQuantization(const json& j, ModelConfig& c)
{
    // A member that is null counts as not there, as in the typed readers.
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
            // The copy is parsed into a scratch config so that the comparison is between parsed
            // formats and overrides. Differences in member order or spelling of defaults do not
            // count as disagreement.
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
    // The arithmetic is in double, so a large factor cannot overflow an integer. Linear scaling of
    // 4096 positions by 4 gives 16384 before the cap.
    double limit = double(maxPositions);
    if ((scaling.kind == RopeScalingKind::linear || scaling.kind == RopeScalingKind::dynamic) &&
        scaling.factor > 1.0f)
        limit *= double(scaling.factor);
    // Configs may state either the original or the stretched length for yarn, and the larger
    // reading wins. An original length of 32768 with factor 4 gives 131072, whether the file
    // states 32768 or 131072.
    if (scaling.kind == RopeScalingKind::yarn)
        limit = std::max(limit, double(scaling.originalMaxPositions) * double(scaling.factor));
    // The cap is applied before the conversion, which keeps the double within the range of
    // int64_t.
    return int64_t(std::min(limit, double(kMaxPositions)));
}

// Config members that name the counts; families from before the common names use their own.
struct CountKeys {
    // The initializers are the common names, so countKeysOf changes just what differs for a
    // family.
    const char* hidden = "hidden_size";
    const char* layers = "num_hidden_layers";
    const char* intermediate = "intermediate_size";
    int64_t intermediateTimesHidden = 0; // > 0: intermediate is optional, this many times hidden
    const char* heads = "num_attention_heads";
    const char* eps = "rms_norm_eps";
    const char* theta = "rope_theta";
    const char* positions = "max_position_embeddings";
};

// Returns the member names fromJson looks up for a family. A name missing from this table does not
// always fail loudly: for eps and theta the lookup finds nothing and falls back to a default.
CountKeys countKeysOf(ModelFamily family)
{
    CountKeys k;
    switch (family) {
    case ModelFamily::gpt2:
    case ModelFamily::gptBigcode:
        // The values follow the declaration order of CountKeys, so adding or moving a field there
        // changes what this list means. The 4 makes n_inner optional.
        k = {"n_embd", "n_layer", "n_inner", 4, "n_head", "layer_norm_epsilon", "rope_theta", "n_positions"};
        break;
    case ModelFamily::qwen:
        k.eps = "layer_norm_epsilon";
        k.theta = "rotary_emb_base";
        k.positions = "seq_length";
        break;
    case ModelFamily::gptNeox:
        // intermediate_size keeps its common name but may be left out, in which case it is 4 times
        // hidden_size.
        k.intermediateTimesHidden = 4;
        k.eps = "layer_norm_eps";
        k.theta = "rotary_emb_base";
        break;
    case ModelFamily::phi:
    case ModelFamily::cohere:
    case ModelFamily::cohere2:
    case ModelFamily::stablelm:
        k.eps = "layer_norm_eps";
        break;
    case ModelFamily::starcoder2:
        k.eps = "norm_epsilon";
        break;
    case ModelFamily::openelm:
        // The counts themselves come from readOpenElmCounts. hidden and heads serve here only to
        // word the head_dim error in fromJson, while theta and positions are looked up as usual.
        k.hidden = "model_dim";
        k.heads = "num_query_heads";
        k.theta = "rope_freq_constant";
        k.positions = "max_context_length";
        break;
    default:
        break;
    }
    return k;
}

// Applies when the file has no tie_word_embeddings. Several configure functions set the flag again
// afterwards, so this is not the last word for those families.
bool tiedByDefault(ModelFamily f)
{
    switch (f) {
    case ModelFamily::gemma:
    case ModelFamily::gemma2:
    case ModelFamily::gemma3:
    case ModelFamily::qwen2:
    case ModelFamily::starcoder2:
    case ModelFamily::gptBigcode:
    case ModelFamily::gpt2:
    case ModelFamily::cohere:
    case ModelFamily::cohere2:
    case ModelFamily::openelm:
    case ModelFamily::smollm3:
        return true;
    default:
        return false;
    }
}

// The length must match exactly. Values come back as doubles, so a caller that needs whole numbers
// or a range has to test for that itself.
std::vector<double> numberList(const json& j, const char* key, size_t size)
{
    auto it = j.find(key);
    if (it == j.end() || !it->is_array() || it->size() != size)
        throw ModelError(std::string("config.json member \"") + key + "\" is not a list of " +
                         std::to_string(size) + " numbers");
    std::vector<double> out;
    for (const json& v : *it) {
        if (!v.is_number() || !std::isfinite(v.get<double>()))
            throw ModelError(std::string("config.json member \"") + key +
                             "\" holds a value that is not a number");
        out.push_back(v.get<double>());
    }
    return out;
}

// OpenELM's widths differ per layer: head counts and the MLP's multiple of the model width.
void readOpenElmCounts(const json& j, ModelConfig& c)
{
    c.hiddenSize = requiredCount(j, "model_dim", kMaxHiddenSize);
    c.numLayers = requiredCount(j, "num_transformer_layers", kMaxLayers);
    const size_t n = size_t(c.numLayers);
    // Each list has one entry per layer, which is why the layer count is read first.
    const auto heads = numberList(j, "num_query_heads", n);
    const auto kvHeads = numberList(j, "num_kv_heads", n);
    const auto multipliers = numberList(j, "ffn_multipliers", n);
    const int64_t divisor = requiredCount(j, "ffn_dim_divisor", kMaxHiddenSize);
    for (size_t i = 0; i < n; ++i) {
        const int64_t h = int64_t(heads[i]), kv = int64_t(kvHeads[i]);
        // Comparing the casts with the originals refuses fractional counts such as 12.5. The
        // modulo stands last so that kv is known to be positive, and a kv above h also fails it,
        // which keeps kv within kMaxHeads as well.
        if (h <= 0 || kv <= 0 || h > kMaxHeads || double(h) != heads[i] || double(kv) != kvHeads[i] || h % kv)
            throw ModelError("config.json: layer " + std::to_string(i) + " has " + std::to_string(h) +
                             " query heads for " + std::to_string(kv) +
                             " key/value heads; they must be positive and a multiple of them");
        const double wanted = multipliers[i] * double(c.hiddenSize);
        // Bounding wanted here keeps the conversion to an integer width below in range.
        if (!(multipliers[i] > 0) || wanted > double(kMaxIntermediateSize))
            throw ModelError("config.json: ffn_multipliers of layer " + std::to_string(i) +
                             " is out of range");
        // Rounded to the divisor, never more than 10% below what was asked.
        int64_t width = std::max(divisor, int64_t(wanted + double(divisor) / 2) / divisor * divisor);
        // With a divisor of 256, a wanted width of 370 first rounds to 256, which is under 90% of
        // it (333), so one more step gives 512. A wanted 640 rounds to 768 and stays.
        if (double(width) < 0.9 * wanted)
            width += divisor;
        // The three lists grow together and end with one entry per layer. A non-empty layerHeads
        // is also how fromJson recognises per-layer counts.
        c.layerHeads.push_back(h);
        c.layerKvHeads.push_back(kv);
        c.layerIntermediate.push_back(width);
    }
    // The scalar fields hold the largest value over the layers, and the maxima may come from
    // different layers. Layers with 16/2 and 12/3 heads give 16 and 3, which do not divide, so
    // fromJson leaves out its divisibility check for this case.
    c.numHeads = *std::max_element(c.layerHeads.begin(), c.layerHeads.end());
    c.numKvHeads = *std::max_element(c.layerKvHeads.begin(), c.layerKvHeads.end());
    c.intermediateSize = *std::max_element(c.layerIntermediate.begin(), c.layerIntermediate.end());
}

// The leading features of a head that rotate, from a fraction of the head.
void partialRotary(const json& j, ModelConfig& c, const char* key, double fallback)
{
    // Newer configs of every family name it partial_rotary_factor.
    const auto given = optionalNumber(j, key);
    // The family's own key wins, then partial_rotary_factor, then the family's fallback.
    const double fraction = given ? *given : optionalNumber(j, "partial_rotary_factor").value_or(fallback);
    if (!(fraction > 0.0 && fraction <= 1.0))
        throw ModelError(std::string("config.json member \"") + key + "\" must be above 0 and at most 1");
    // headDim must be set already. The product is truncated: a fraction of 0.25 of a 64-wide head
    // gives 16, while 0.3 gives 19, which finishRopeScaling refuses as odd.
    c.rotaryDims = int64_t(fraction * double(c.headDim));
}

// Needs the counts and headDim in place, since it halves the first and compares kv_channels with
// the second.
void configureQwen(const json& j, ModelConfig& c)
{
    // Its intermediate_size counts both halves of the gated MLP.
    if (c.intermediateSize % 2)
        throw ModelError("config.json: qwen's intermediate_size must be even (it counts w1 and w2)");
    // From here on the field means the width of one half, as in the other families: 22016 in the
    // file becomes 11008.
    c.intermediateSize /= 2;
    if (const auto channels = optionalInt(j, "kv_channels"); channels && *channels != c.headDim)
        throw ModelError("config.json: kv_channels (" + std::to_string(*channels) +
                         ") differs from hidden_size / num_attention_heads (" + std::to_string(c.headDim) +
                         ")");
    partialRotary(j, c, "rotary_pct", 1.0);
    // The member is a negative, so an absent no_bias means no biases. It does not reach the q, k
    // and v projections, whose bias is switched on below in either case.
    const bool bias = !optionalBool(j, "no_bias").value_or(true);
    c.numKvHeads = c.numHeads;
    c.qkvLayout = QkvLayout::fused;
    c.attentionBias = true;
    c.outputBias = c.mlpBias = c.headBias = bias;
    WeightNames& n = c.names;
    n.embed = "transformer.wte";
    n.finalNorm = "transformer.ln_f";
    n.layers = "transformer.h.";
    n.inputNorm = "ln_1";
    n.postAttentionNorm = "ln_2";
    n.qkv = "attn.c_attn";
    n.o = "attn.c_proj";
    n.gate = "mlp.w2"; // silu(w2 x) * w1 x
    n.up = "mlp.w1";
    n.down = "mlp.c_proj";
}

void configurePhi(const json& j, ModelConfig& c)
{
    partialRotary(j, c, "partial_rotary_factor", 0.5);
    // The norm tensors have names of their own in this family, so they are set together with the
    // flag.
    if (optionalBool(j, "qk_layernorm").value_or(false)) {
        c.qkNorm = true;
        c.qkNormKind = QkNormKind::layerShared;
        c.names.qNorm = "self_attn.q_layernorm";
        c.names.kNorm = "self_attn.k_layernorm";
    }
    c.normKind = NormKind::layer;
    c.normBias = true;
    c.residual = Residual::parallel;
    c.mlp = MlpKind::plain;
    // No member of the file turns these off; an attention_bias read earlier by fromJson is
    // overwritten.
    c.attentionBias = c.outputBias = c.mlpBias = c.headBias = true;
    c.names.finalNorm = "model.final_layernorm";
    c.names.o = "self_attn.dense";
    c.names.up = "mlp.fc1";
    c.names.down = "mlp.fc2";
}

void configureStarcoder2(const json& j, ModelConfig& c)
{
    // use_bias covers the projections only. The LayerNorm biases are on whatever it says.
    const bool bias = optionalBool(j, "use_bias").value_or(true);
    c.normKind = NormKind::layer;
    c.normBias = true;
    c.mlp = MlpKind::plain;
    c.attentionBias = c.outputBias = c.mlpBias = bias;
    c.names.up = "mlp.c_fc";
    c.names.down = "mlp.c_proj";
}

// gpt2 and gpt_bigcode: learned positions, LayerNorms, fused c_attn, no rotation.
void configureGptLike(ModelConfig& c, const std::string& root)
{
    c.normKind = NormKind::layer;
    c.normBias = true;
    // With rope off, finishRopeScaling skips its test of the rotary width and refuses the scaling
    // kinds that it would have to complete.
    c.rope = false;
    c.learnedPositions = true;
    c.qkvLayout = QkvLayout::fused;
    c.mlp = MlpKind::plain;
    c.attentionBias = c.outputBias = c.mlpBias = true;
    // A learned position table has a fixed number of rows, so the count cannot be left unknown
    // here as it can for rotary models. fromJson has to read the positions before this runs.
    if (c.maxPositions <= 0)
        throw ModelError("config.json lacks \"n_positions\"");
    WeightNames& n = c.names;
    n.embed = root + "wte";
    n.positions = root + "wpe";
    n.finalNorm = root + "ln_f";
    // The name ends in a dot because the layer's index follows it. root is the part of the names
    // that differs between the two families.
    n.layers = root + "h.";
    n.inputNorm = "ln_1";
    n.postAttentionNorm = "ln_2";
    n.qkv = "attn.c_attn";
    n.o = "attn.c_proj";
    n.up = "mlp.c_fc";
    n.down = "mlp.c_proj";
}

void configureGptBigcode(const json& j, ModelConfig& c)
{
    configureGptLike(c, "transformer.");
    // Multi-query attention, with one key/value head for all the query heads, is the default. When
    // it is false, the count fromJson read stays.
    if (optionalBool(j, "multi_query").value_or(true))
        c.numKvHeads = 1;
}

void configureCohere(const json& j, ModelConfig& c)
{
    c.normKind = NormKind::layer;
    c.normBias = optionalBool(j, "layer_norm_bias").value_or(false);
    c.residual = Residual::parallel;
    c.ropeInterleaved = true;
    // Overrides whatever tie_word_embeddings said.
    c.tieWordEmbeddings = true;
    // Uses the attentionBias that fromJson has already read, so that read must come before
    // configureLayout. The OLMo families below do the same.
    c.outputBias = c.attentionBias;
    const double scale = optionalNumber(j, "logit_scale").value_or(0.0625);
    if (!(scale > 0) || !std::isfinite(scale))
        throw ModelError("config.json member \"logit_scale\" must be a positive number");
    c.logitScale = float(scale);
    // use_qk_norm is read for cohere alone; cohere2 ignores it.
    if (c.family == ModelFamily::cohere && optionalBool(j, "use_qk_norm").value_or(false)) {
        c.qkNorm = true;
        c.qkNormKind = QkNormKind::layerPerHead;
    }
    if (c.family == ModelFamily::cohere2)
        c.ropeSlidingOnly = true; // its full-attention layers see no positions
}

// OLMo's original layout, as mlx-lm's olmo reads it (d_model, n_layers, n_heads): its counts.
bool olmoOriginalLayout(const json& j)
{
    // The presence of this one member decides. fromJson asks before reading the counts and
    // configureOlmo asks again for the layout, so both must keep using this test or the counts and
    // names would come from different layouts.
    return j.contains("d_model");
}

void readOlmoOriginalCounts(const json& j, ModelConfig& c)
{
    c.hiddenSize = requiredCount(j, "d_model", kMaxHiddenSize);
    c.numLayers = requiredCount(j, "n_layers", kMaxLayers);
    // This layout has no grouped key/value heads, so the two counts are equal.
    c.numHeads = c.numKvHeads = requiredCount(j, "n_heads", kMaxHeads);
    // ff_proj's rows: up and gate together.
    int64_t both = optionalInt(j, "mlp_hidden_size").value_or(0);
    // An absent, null or zero mlp_hidden_size is derived from mlp_ratio.
    if (both == 0) {
        const auto ratio = optionalInt(j, "mlp_ratio").value_or(4);
        // Dividing the limit instead of multiplying the ratio keeps a huge ratio from overflowing.
        // hiddenSize is at least 1 by now.
        if (ratio <= 0 || ratio > kMaxIntermediateSize / c.hiddenSize)
            throw ModelError("config.json member \"mlp_ratio\" is out of range");
        // With d_model 4096 and the default ratio of 4, both is 16384 and each half is 8192 wide.
        both = ratio * c.hiddenSize;
    }
    if (both <= 0 || both % 2 != 0)
        throw ModelError("config.json member \"mlp_hidden_size\" must be positive and even");
    checkLimit("mlp_hidden_size", both / 2, kMaxIntermediateSize);
    c.intermediateSize = both / 2;
}

void configureOlmo(const json& j, ModelConfig& c)
{
    // An absent or null clip_qkv is stored as 0.
    const double clip = optionalNumber(j, "clip_qkv").value_or(0.0);
    if (clip < 0 || !std::isfinite(clip))
        throw ModelError("config.json member \"clip_qkv\" must not be negative");
    c.clipQkv = float(clip);
    c.normKind = NormKind::layer;
    c.normWeights = false;
    // The epsilon is fixed for this family and replaces the one fromJson read from the file.
    c.normEps = 1e-5f;
    c.outputBias = c.attentionBias;
    // The later layout keeps the default tensor names and separate projections, so it is finished
    // here.
    if (!olmoOriginalLayout(j))
        return;
    // Fused [q | k | v] and [up | gate], no biases, the head tied where weight_tying says.
    c.attentionBias = c.outputBias = false;
    c.qkvLayout = QkvLayout::fused;
    c.mlp = MlpKind::gatedFused;
    // ff_proj stores the up half before the gate half, the reverse of OpenELM's proj_1.
    c.fusedUpFirst = true;
    // This layout spells the flag weight_tying, so the value taken from tie_word_embeddings or the
    // family default is replaced.
    c.tieWordEmbeddings = optionalBool(j, "weight_tying").value_or(false);
    c.ropeInterleaved = optionalBool(j, "rope_traditional").value_or(false);
    WeightNames& n = c.names;
    n.embed = "model.transformer.wte";
    n.head = "model.transformer.ff_out";
    n.layers = "model.transformer.blocks.";
    n.qkv = "att_proj";
    n.o = "attn_out";
    n.gateUp = "ff_proj";
    // The same last name as the output head above. The two are told apart by their prefix, since
    // this one sits inside a block.
    n.down = "ff_out";
}

// Takes the json only to match the other configure functions. Tensor names stay at their defaults.
void configureOlmo2(const json&, ModelConfig& c)
{
    c.residual = Residual::postNorms;
    c.qkNorm = true;
    c.qkNormKind = QkNormKind::rmsWhole;
    c.outputBias = c.attentionBias;
}

void configureInternLm2(const json& j, ModelConfig& c)
{
    c.qkvLayout = QkvLayout::perKvHead;
    // The family's own bias member decides for both, with a default of true, in place of the
    // attention_bias that fromJson read.
    c.attentionBias = c.outputBias = optionalBool(j, "bias").value_or(true);
    WeightNames& n = c.names;
    n.embed = "model.tok_embeddings";
    n.head = "output";
    n.inputNorm = "attention_norm";
    n.postAttentionNorm = "ffn_norm";
    n.qkv = "attention.wqkv";
    n.o = "attention.wo";
    // The numbers do not follow the order of use: w1 is the gate, w3 the up projection and w2 the
    // down projection. Swapping them could bind tensors of the same shape to the wrong role.
    n.gate = "feed_forward.w1";
    n.up = "feed_forward.w3";
    n.down = "feed_forward.w2";
}

void configureOpenElm(const json& j, ModelConfig& c)
{
    // Replaces the value read from tie_word_embeddings, as this family has a member of its own for
    // it.
    c.tieWordEmbeddings = optionalBool(j, "share_input_output_layers").value_or(true);
    c.qkNorm = optionalBool(j, "normalize_qk_projections").value_or(true);
    c.qkvLayout = QkvLayout::fused;
    // proj_1 holds [gate | up] in the gated MLP, up alone in the plain one.
    const bool gated = optionalBool(j, "ffn_with_glu").value_or(true);
    // fusedUpFirst is left alone, because the gate half comes first in proj_1.
    c.mlp = gated ? MlpKind::gatedFused : MlpKind::plain;
    WeightNames& n = c.names;
    n.embed = "transformer.token_embeddings";
    n.finalNorm = "transformer.norm";
    n.layers = "transformer.layers.";
    n.inputNorm = "attn_norm";
    n.postAttentionNorm = "ffn_norm";
    n.qkv = "attn.qkv_proj";
    n.o = "attn.out_proj";
    n.qNorm = "attn.q_norm";
    n.kNorm = "attn.k_norm";
    (gated ? n.gateUp : n.up) = "ffn.proj_1";
    n.down = "ffn.proj_2";
}

void configureGptNeox(const json& j, ModelConfig& c)
{
    partialRotary(j, c, "rotary_pct", 0.25);
    c.normKind = NormKind::layer;
    c.normBias = true;
    // An absent member means the parallel form, the opposite of the default in configureStableLm.
    c.residual = optionalBool(j, "use_parallel_residual").value_or(true) ? Residual::parallelTwoNorms
                                                                         : Residual::sequential;
    c.numKvHeads = c.numHeads; // one k and v per head, whatever else the file says
    // The rows of query_key_value are grouped by head: q, k and v of one head lie next to each
    // other, so the tensor cannot simply be cut into three equal blocks.
    c.qkvLayout = QkvLayout::perHead;
    c.mlp = MlpKind::plain;
    // Read a second time because the default differs: fromJson takes an absent attention_bias as
    // false for this family, and here it means true.
    c.attentionBias = c.outputBias = optionalBool(j, "attention_bias").value_or(true);
    c.mlpBias = true;
    WeightNames& n = c.names;
    n.embed = "model.embed_in";
    n.head = "model.embed_out";
    n.finalNorm = "model.final_layer_norm";
    n.layers = "model.h.";
    n.qkv = "attention.query_key_value";
    n.o = "attention.dense";
    n.up = "mlp.dense_h_to_4h";
    n.down = "mlp.dense_4h_to_h";
}

void configureStableLm(const json& j, ModelConfig& c)
{
    partialRotary(j, c, "partial_rotary_factor", 0.25);
    c.normKind = NormKind::layer;
    c.normBias = true;
    // Overwrites the value from attention_bias. outputBias is not touched, so this flag reaches q,
    // k and v only.
    c.attentionBias = optionalBool(j, "use_qkv_bias").value_or(false);
    if (optionalBool(j, "use_parallel_residual").value_or(false))
        c.residual = Residual::parallel;
    if (optionalBool(j, "qk_layernorm").value_or(false)) {
        c.qkNorm = true;
        c.qkNormKind = QkNormKind::layerPerHead;
        // The names end in norms because each head has its own tensor under it, which
        // qkNormPerHeadTensors tells the code that binds them.
        c.names.qNorm = "self_attn.q_layernorm.norms";
        c.names.kNorm = "self_attn.k_layernorm.norms";
        c.names.qkNormPerHeadTensors = true;
    }
}

// SmolLM3: llama with some layers that see no positions (NoPE), by list or every n-th.
void configureSmolLm3(const json& j, ModelConfig& c)
{
    // An explicit list wins and the interval is then not read. It must have one entry per layer.
    const auto list = j.find("no_rope_layers");
    if (list != j.end() && !list->is_null()) {
        for (double v : numberList(j, "no_rope_layers", size_t(c.numLayers))) {
            if (v != 0.0 && v != 1.0)
                throw ModelError("config.json member \"no_rope_layers\" holds a value other than 0 or 1");
            // Despite the member's name, 1 marks a layer that does rotate and 0 one that does not.
            c.ropeLayers.push_back(v == 1.0);
        }
        return;
    }
    // With the default of 4, layers 3, 7, 11 and so on, counted from 0, get no rotation. An
    // interval of 1 would leave no layer rotating.
    const int64_t interval = optionalInt(j, "no_rope_layer_interval").value_or(4);
    if (interval <= 0)
        throw ModelError("config.json member \"no_rope_layer_interval\" must be positive");
    for (int64_t i = 0; i < c.numLayers; ++i)
        c.ropeLayers.push_back((i + 1) % interval != 0);
}

// phimoe: LayerNorms with biases, biased o_proj and lm_head; its experts are read with the
// other expert families.
void configurePhimoe(const json& j, ModelConfig& c)
{
    // The q, k and v biases were already forced on in fromJson; this adds the rest.
    c.normKind = NormKind::layer;
    c.normBias = true;
    c.outputBias = true;
    c.headBias = optionalBool(j, "lm_head_bias").value_or(true);
}

// The layout members of the families past the llama shape.
void configureLayout(const json& j, ModelConfig& c)
{
    // Runs after fromJson has filled the common fields, because the functions called here
    // overwrite some and derive others from them. Families that reach the default keep those
    // fields unchanged.
    switch (c.family) {
    case ModelFamily::qwen:
        return configureQwen(j, c);
    case ModelFamily::phi:
        return configurePhi(j, c);
    case ModelFamily::phi3:
        return partialRotary(j, c, "partial_rotary_factor", 1.0);
    case ModelFamily::starcoder2:
        return configureStarcoder2(j, c);
    case ModelFamily::gptBigcode:
        return configureGptBigcode(j, c);
    case ModelFamily::gpt2:
        // Both are forced here and not in configureGptLike, because gpt_bigcode takes its tying
        // from the file and its key/value count from multi_query.
        c.tieWordEmbeddings = true;
        c.numKvHeads = c.numHeads;
        return configureGptLike(c, "model.");
    case ModelFamily::cohere:
    case ModelFamily::cohere2:
        return configureCohere(j, c);
    case ModelFamily::olmo:
        return configureOlmo(j, c);
    case ModelFamily::olmo2:
        return configureOlmo2(j, c);
    case ModelFamily::internlm2:
        return configureInternLm2(j, c);
    case ModelFamily::openelm:
        return configureOpenElm(j, c);
    case ModelFamily::gptNeox:
        return configureGptNeox(j, c);
    case ModelFamily::stablelm:
        return configureStableLm(j, c);
    case ModelFamily::smollm3:
        return configureSmolLm3(j, c);
    case ModelFamily::phimoe:
        return configurePhimoe(j, c);
    default:
        return;
    }
}

// Scaled rotary variants whose values depend on the rotated width or the context lengths.
void finishRopeScaling(const json& j, ModelConfig& c)
{
    // Zero means that no partialRotary call set a width, so the whole head rotates.
    if (c.rotaryDims == 0)
        c.rotaryDims = c.headDim;
    // Features rotate in pairs, hence the even width. A model without rotation is let through,
    // since its width is never used.
    if (c.rope && (c.rotaryDims <= 0 || c.rotaryDims % 2 || c.rotaryDims > c.headDim))
        throw ModelError("config.json: the rotary width (" + std::to_string(c.rotaryDims) + " of a head of " +
                         std::to_string(c.headDim) + ") must be even and positive");
    RopeScaling& s = c.ropeScaling;
    // These kinds were completed by parseRopeScaling.
    if (s.kind == RopeScalingKind::none || s.kind == RopeScalingKind::linear ||
        s.kind == RopeScalingKind::llama3)
        return;
    if (!c.rope)
        throw ModelError("config.json has \"rope_scaling\" for a model without rotary embeddings");
    // This lookup cannot fail: a kind that gets this far was set from an object found under the
    // same name.
    const json& r = j.at("rope_scaling");
    auto original = [&](const json& where) -> std::optional<int64_t> {
        auto v = optionalInt(where, "original_max_position_embeddings");
        if (v && *v <= 0)
            throw ModelError("config.json member \"original_max_position_embeddings\" must be positive");
        return v;
    };
    // Falls back to max_position_embeddings, and at this point maxPositions is still the count as
    // the file states it. Calling positionLimit earlier in fromJson would feed a stretched length
    // back into the scaling.
    auto positionsOrFail = [&](std::optional<int64_t> v) {
        if (!v && c.maxPositions <= 0)
            throw ModelError("config.json \"rope_scaling\" needs \"original_max_position_embeddings\" or "
                             "\"max_position_embeddings\"");
        return v ? *v : c.maxPositions;
    };
    auto attentionFactor = [&]() { return optionalPositiveNumber(r, "attention_factor"); };
    if (s.kind == RopeScalingKind::dynamic) {
        // The dynamic rule raises a ratio to the power width / (width - 2), so a width of 2 would
        // divide by zero.
        if (c.rotaryDims <= 2)
            throw ModelError("config.json: dynamic rope scaling needs more than 2 rotary features");
        s.originalMaxPositions = positionsOrFail(original(r));
        return;
    }
    if (s.kind == RopeScalingKind::yarn) {
        s.originalMaxPositions = positionsOrFail(original(r));
        auto mscaleOf = [&](double m) { return yarnMscale(s.factor, m); };
        const double mscale = optionalNumber(r, "mscale").value_or(0.0);
        const double mscaleAllDim = optionalNumber(r, "mscale_all_dim").value_or(0.0);
        // A stated attention_factor wins. Otherwise, when both mscale members are given and
        // non-zero, their ratio is used, so equal values cancel to 1. In the remaining cases the
        // factor is yarnMscale with a multiplier of 1.
        if (const auto given = attentionFactor())
            s.attentionFactor = float(*given);
        else if (mscale != 0.0 && mscaleAllDim != 0.0)
            s.attentionFactor = float(mscaleOf(mscale) / mscaleOf(mscaleAllDim));
        else
            s.attentionFactor = float(mscaleOf(1.0));
        return;
    }
    // longrope: the original length is a top-level member in Phi-3's configs.
    const auto topOriginal = original(j);
    // The top-level member wins over one inside rope_scaling. Which of them was found matters
    // again below, when the factor is derived.
    s.originalMaxPositions = positionsOrFail(topOriginal ? topOriginal : original(r));
    // One factor per rotated pair: a rotary width of 96 needs lists of exactly 48 entries.
    const size_t pairs = size_t(c.rotaryDims / 2);
    // Both lists pass through the same checks and are written through the pointer in the pair, so
    // a failure message can name the list at fault.
    for (auto [key, out] :
         {std::pair{"short_factor", &s.shortFactor}, std::pair{"long_factor", &s.longFactor}}) {
        for (double f : numberList(r, key, pairs)) {
            if (!(f > 0))
                throw ModelError(std::string("config.json \"rope_scaling\" member \"") + key +
                                 "\" holds a factor that is not positive");
            out->push_back(float(f));
        }
    }
    double factor = 1.0;
    // With a top-level original length the factor is the ratio of the two lengths, for example
    // 131072 / 4096 = 32, and a factor in the file is not read. Without one, the file's factor is
    // used, or 1 if there is none.
    if (topOriginal && c.maxPositions > 0)
        factor = double(c.maxPositions) / double(*topOriginal);
    else if (const auto f = optionalPositiveNumber(r, "factor"))
        factor = *f;
    s.factor = float(factor);
    // A derived factor of 32 over an original length of 4096 gives sqrt(1 + ln 32 / ln 4096) =
    // sqrt(1 + 5/12), about 1.19. At a factor of 1 or less nothing is stretched and the result is
    // 1.
    if (const auto given = attentionFactor())
        s.attentionFactor = float(*given);
    else
        s.attentionFactor =
            factor <= 1.0
                ? 1.0f
                : float(std::sqrt(1.0 + std::log(factor) / std::log(double(s.originalMaxPositions))));
    // Copied before short_mscale may replace attentionFactor; after it, the short side's value
    // would leak into the long side when long_mscale is absent.
    s.longAttentionFactor = s.attentionFactor;
    // phimoe states the factor of each side of the original length itself.
    if (const auto shortMscale = optionalPositiveNumber(r, "short_mscale"))
        s.attentionFactor = float(*shortMscale);
    if (const auto longMscale = optionalPositiveNumber(r, "long_mscale"))
        s.longAttentionFactor = float(*longMscale);
}

} // namespace

// Throws ModelError on the first problem found, so a caller never gets a half-filled config. An
// empty generationConfigJson is allowed.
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

    // Evaluated once, because both the counts here and the vocabulary size below depend on it.
    const bool olmoOriginal = c.family == ModelFamily::olmo && olmoOriginalLayout(j);
    const CountKeys keys = countKeysOf(c.family);
    if (c.family == ModelFamily::openelm) {
        readOpenElmCounts(j, c);
    } else if (olmoOriginal) {
        readOlmoOriginalCounts(j, c);
    } else {
        c.hiddenSize = requiredCount(j, keys.hidden, kMaxHiddenSize);
        c.numLayers = requiredCount(j, keys.layers, kMaxLayers);
        c.intermediateSize = keys.intermediateTimesHidden
                                 ? keys.intermediateTimesHidden * c.hiddenSize
                                 : requiredCount(j, keys.intermediate, kMaxIntermediateSize);
        // requiredCount was skipped for these families, so its checks are made here. A gpt2 config
        // with n_embd 768 and a null n_inner gets 3072. The limit is applied to derived values as
        // well.
        if (keys.intermediateTimesHidden) {
            if (const auto given = optionalInt(j, keys.intermediate)) {
                if (*given <= 0)
                    throw ModelError(std::string("config.json member \"") + keys.intermediate +
                                     "\" must be positive");
                c.intermediateSize = *given;
            }
            checkLimit(keys.intermediate, c.intermediateSize, kMaxIntermediateSize);
        }
        c.numHeads = requiredCount(j, keys.heads, kMaxHeads);
        // Configs without the member have one key/value head per query head. The value is not
        // checked until the divisibility test below.
        c.numKvHeads = optionalInt(j, "num_key_value_heads").value_or(c.numHeads);
    }
    c.vocabSize = requiredCount(j, "vocab_size", kMaxVocabSize);
    if (olmoOriginal) { // the embedding's rows, padded past the tokenizer's count
        const int64_t rows = optionalInt(j, "embedding_size").value_or(c.vocabSize);
        if (rows < c.vocabSize)
            throw ModelError("config.json: embedding_size (" + std::to_string(rows) +
                             ") is below vocab_size (" + std::to_string(c.vocabSize) + ")");
        checkLimit("embedding_size", rows, kMaxVocabSize);
        c.vocabSize = rows;
    }
    // This also refuses a key/value count above the head count, since the remainder is then
    // numHeads itself. The test for zero or less comes first and protects the modulo.
    if (c.layerHeads.empty() && (c.numKvHeads <= 0 || c.numHeads % c.numKvHeads != 0))
        throw ModelError("config.json: num_attention_heads (" + std::to_string(c.numHeads) +
                         ") is not a multiple of num_key_value_heads (" + std::to_string(c.numKvHeads) + ")");
    const bool latent = c.family == ModelFamily::deepseekV2 || c.family == ModelFamily::deepseekV3;
    if (latent) {
        readLatentAttention(j, c); // its heads' widths come from their parts
    } else if (auto headDim = optionalInt(j, "head_dim")) {
        // A stated head_dim need not equal hidden_size / num_attention_heads: a width of 3072 with
        // 16 heads may still state 256 where the division would give 192.
        c.headDim = *headDim;
    } else {
        if (c.hiddenSize % c.numHeads != 0)
            throw ModelError(std::string("config.json: ") + keys.hidden + " is not a multiple of " +
                             keys.heads + " and no head_dim is given");
        c.headDim = c.hiddenSize / c.numHeads;
    }
    // Applies to whichever branch set the width, including the latent one, and to models without
    // rotation.
    if (c.headDim <= 0 || c.headDim % 2 != 0)
        throw ModelError("config.json: head_dim must be positive and even");
    checkLimit("head_dim", c.headDim, kMaxHeadDim);

    const bool gemmaLike =
        c.family == ModelFamily::gemma || c.family == ModelFamily::gemma2 || c.family == ModelFamily::gemma3;
    // An absent epsilon becomes 1e-6 for the gemma families and 1e-5 for the others.
    c.normEps = float(optionalPositiveNumber(j, keys.eps).value_or(gemmaLike ? 1e-6 : 1e-5));
    // Families with a base of their own name have it as rope_theta in newer configs.
    const auto theta = optionalPositiveNumber(j, keys.theta);
    // The order is the family's own key, then rope_theta, then a default of 1e6 for gemma3 and
    // 10000 for the others.
    c.ropeTheta = float(theta ? *theta
                              : optionalPositiveNumber(j, "rope_theta")
                                    .value_or(gemmaLike && c.family == ModelFamily::gemma3 ? 1e6 : 10000.0));
    c.ropeLocalTheta = float(optionalPositiveNumber(j, "rope_local_base_freq").value_or(10000.0));
    c.ropeScaling = parseRopeScaling(j);
    // An absent count leaves maxPositions at its default, and later code takes a value that is not
    // above 0 as unknown.
    if (const auto positions = optionalInt(j, keys.positions)) {
        if (*positions <= 0)
            throw ModelError(std::string("config.json member \"") + keys.positions + "\" must be positive");
        checkLimit(keys.positions, *positions, kMaxPositions);
        c.maxPositions = *positions;
    }
    parseQuantization(j, c);
    c.tieWordEmbeddings = optionalBool(j, "tie_word_embeddings").value_or(tiedByDefault(c.family));
    if (gemmaLike)
        c.tieWordEmbeddings = true; // gemma checkpoints have no separate head
    c.attentionBias = optionalBool(j, "attention_bias").value_or(c.family == ModelFamily::qwen2);
    // These families have the biases whatever the file says, so an explicit false is overridden.
    if (c.family == ModelFamily::qwen2 || c.family == ModelFamily::qwen2Moe ||
        c.family == ModelFamily::phimoe)
        c.attentionBias = true;
    c.qkNorm = c.family == ModelFamily::qwen3 || c.family == ModelFamily::qwen3Moe ||
               c.family == ModelFamily::gemma3;
    c.normPlusOne = gemmaLike;
    c.scaleEmbeddings = gemmaLike;
    c.sandwichNorms = c.family == ModelFamily::gemma2 || c.family == ModelFamily::gemma3;
    c.fusedProjections = c.family == ModelFamily::phi3;
    // The order of these two calls matters: the layout may change rope and rotaryDims, and
    // finishRopeScaling checks and uses both.
    configureLayout(j, c);
    finishRopeScaling(j, c);
    // Comes last of the rope steps because it overwrites the stated count and, for yarn, needs the
    // originalMaxPositions that finishRopeScaling filled in.
    if (c.maxPositions > 0)
        c.maxPositions = positionLimit(c.maxPositions, c.ropeScaling);

    std::string act = "silu";
    // The first of these that holds a string wins, so hidden_activation overrides hidden_act when
    // a file has both. With none of them the activation is silu.
    for (const char* key : {"hidden_activation", "hidden_act", "activation_function", "activation_fn_name"}) {
        auto it = j.find(key);
        if (it != j.end() && it->is_string()) {
            act = it->get<std::string>();
            break;
        }
    }
    if (act == "silu" || act == "swish")
        c.activation = Activation::silu;
    else if (act == "gelu" && !gemmaLike)
        c.activation = Activation::geluErf;
    else if (act == "gelu_pytorch_tanh" || act == "gelu" || act == "gelu_tanh" || act == "gelu_new" ||
             act == "gelu_fast")
        c.activation = Activation::geluTanh; // gemma runs the tanh form whatever the name says
    else
        throw ModelError("config.json: activation \"" + act + "\" is not supported");
    // Has to come after configureLayout, which is where mlp gets its final kind.
    if (c.activation == Activation::geluErf && c.mlp != MlpKind::plain)
        throw ModelError("config.json: activation \"gelu\" is supported in an ungated MLP only");

    // The usual factor on attention scores: a head width of 64 gives 0.125.
    c.attentionScale = latent ? latentAttentionScale(j, c) : 1.0f / std::sqrt(float(c.headDim));
    if (c.family == ModelFamily::gemma2 || c.family == ModelFamily::gemma3) {
        auto scalar = optionalNumber(j, "query_pre_attn_scalar");
        // Replaces the scale from the head width: a scalar of 256 gives 1/16, whatever headDim is.
        if (scalar) {
            if (*scalar <= 0)
                throw ModelError("config.json member \"query_pre_attn_scalar\" must be positive");
            c.attentionScale = float(1.0 / std::sqrt(*scalar));
        }
        // An absent or null cap is stored as 0, which is why 0 passes the check below.
        c.attnLogitSoftcap = float(optionalNumber(j, "attn_logit_softcapping").value_or(0.0));
        c.finalLogitSoftcap = float(optionalNumber(j, "final_logit_softcapping").value_or(0.0));
        if (c.attnLogitSoftcap < 0 || c.finalLogitSoftcap < 0)
            throw ModelError("config.json: logit soft-capping must not be negative");
    }

    // Sliding windows: which layers use them, by family or by an explicit list. qwen2
    // carries a window it does not use unless told to; any config can switch it off.
    c.slidingLayers.assign(size_t(c.numLayers), false);
    const auto window = optionalInt(j, "sliding_window");
    // An absent, null, zero or negative window leaves slidingLayers all false and slidingWindow at
    // its default. An explicit use_sliding_window decides over the family's default in both
    // directions, but cannot switch on a window that has no size.
    const bool windowOn = window && *window > 0 &&
                          optionalBool(j, "use_sliding_window")
                              .value_or(c.family != ModelFamily::qwen2 && c.family != ModelFamily::qwen2Moe &&
                                        c.family != ModelFamily::qwen3Moe);
    if (windowOn) {
        c.slidingWindow = *window;
        // An explicit list takes precedence over the family patterns below. Any entry other than
        // "sliding_attention" leaves that layer with full attention.
        auto types = j.find("layer_types");
        if (types != j.end() && types->is_array()) {
            if (int64_t(types->size()) != c.numLayers)
                throw ModelError("config.json: \"layer_types\" has " + std::to_string(types->size()) +
                                 " entries for " + std::to_string(c.numLayers) + " layers");
            for (size_t i = 0; i < types->size(); ++i)
                c.slidingLayers[i] = (*types)[i] == "sliding_attention";
        } else if (c.family == ModelFamily::gemma2) {
            // Layers 0, 2, 4 and so on slide, and the odd ones see the full context.
            for (int64_t i = 0; i < c.numLayers; ++i)
                c.slidingLayers[size_t(i)] = i % 2 == 0;
        } else if (c.family == ModelFamily::gemma3 || c.family == ModelFamily::cohere2) {
            const int64_t pattern =
                optionalInt(j, "sliding_window_pattern").value_or(c.family == ModelFamily::cohere2 ? 4 : 6);
            if (pattern <= 0)
                throw ModelError("config.json member \"sliding_window_pattern\" must be positive");
            // The last layer of each group sees the full context: with a pattern of 6 those are
            // layers 5, 11, 17, and with 4 they are 3, 7, 11. A pattern of 1 leaves no layer
            // sliding.
            for (int64_t i = 0; i < c.numLayers; ++i)
                c.slidingLayers[size_t(i)] = (i + 1) % pattern != 0;
        } else {
            c.slidingLayers.assign(size_t(c.numLayers), true);
        }
    }

    // Called once the counts and the layout are final, so it works on the same values the caller
    // will get.
    readMixtureOfExperts(j, c);

    collectEos(j, "config.json", c.eosTokenIds);
    // Empty text would not parse, so it is skipped instead of being reported as an error. The ids
    // of this file are added to those of config.json and do not replace them.
    if (!generationConfigJson.empty()) {
        json g = parseObject(generationConfigJson, "generation_config.json");
        collectEos(g, "generation_config.json", c.eosTokenIds);
    }
    return c;
}

} // namespace lm
