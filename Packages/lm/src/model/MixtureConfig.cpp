// The expert layers and latent attention of the mixture-of-experts families, one small
// function per family over the members its config.json gives.

#include "ConfigJson.h"
#include "Rotary.h"
#include "lm/model/ModelError.h"

#include <cmath>

namespace lm::detail {

namespace {

// Reads the counts the families share. Families name the expert count and width differently, so
// the caller passes the keys, and the error quotes countKey to match the user's own config.
void expertCounts(const json& j, MoeConfig& m, const char* countKey, const char* sizeKey)
{
    m.numExperts = requiredCount(j, countKey, kMaxExperts);
    m.expertsPerToken = requiredCount(j, "num_experts_per_tok", kMaxExperts);
    if (m.expertsPerToken > m.numExperts)
        throw ModelError("config.json: num_experts_per_tok (" + std::to_string(m.expertsPerToken) +
                         ") is more than the " + std::to_string(m.numExperts) + " experts (" + countKey +
                         ")");
    m.expertSize = requiredCount(j, sizeKey, kMaxIntermediateSize);
}

// qwen2_moe / qwen3_moe: experts on every decoder_sparse_step-th layer not in mlp_only_layers.
void qwenExpertLayers(const json& j, const ModelConfig& c, MoeConfig& m)
{
    const int64_t step = optionalInt(j, "decoder_sparse_step").value_or(1);
    // Checked before the loop, where a step of 0 would be a division by zero.
    if (step <= 0)
        throw ModelError("config.json member \"decoder_sparse_step\" must be positive");
    m.expertLayers.assign(size_t(c.numLayers), false);
    // Counting starts at 1, so a step of 2 puts experts on layers 1, 3, 5 and leaves layer 0
    // dense; a step of 1 selects all layers.
    for (int64_t i = 0; i < c.numLayers; ++i)
        m.expertLayers[size_t(i)] = (i + 1) % step == 0;
    const auto only = j.find("mlp_only_layers");
    // A missing or null list excludes nothing; any other type that is not a list is an error.
    if (only != j.end() && !only->is_null()) {
        if (!only->is_array())
            throw ModelError("config.json member \"mlp_only_layers\" is not a list");
        for (const json& v : *only) {
            // The range is checked before the cast to size_t below, where a negative index would
            // turn into a huge one.
            if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() >= c.numLayers)
                throw ModelError(
                    "config.json member \"mlp_only_layers\" names a layer the model does not have: " +
                    v.dump());
            // Runs after the step rule, so a listed layer is dense even if the step selected it.
            // Duplicates are harmless.
            m.expertLayers[size_t(v.get<int64_t>())] = false;
        }
    }
}

void mixtral(const json& j, ModelConfig& c)
{
    MoeConfig& m = c.moe;
    // The experts take the plain intermediate_size as their width here, unlike the families with a
    // moe_intermediate_size.
    expertCounts(j, m, "num_local_experts", "intermediate_size");
    m.block = "block_sparse_moe";
    m.normTopK = true; // a softmax over the chosen logits
    m.expertLayers.assign(size_t(c.numLayers), true);
}

void phimoe(const json& j, ModelConfig& c)
{
    MoeConfig& m = c.moe;
    expertCounts(j, m, "num_local_experts", "intermediate_size");
    m.block = "block_sparse_moe";
    m.router = Router::sparseMixer;
    const double jitter = optionalNumber(j, "router_jitter_noise").value_or(0.01);
    // Written as a negated condition so that NaN, which fails any comparison, is rejected together
    // with negative and infinite values.
    if (!(jitter >= 0 && std::isfinite(jitter)))
        throw ModelError("config.json member \"router_jitter_noise\" must not be negative");
    m.jitterEps = float(jitter);
    m.expertLayers.assign(size_t(c.numLayers), true);
}

void qwenMoe(const json& j, ModelConfig& c, bool shared)
{
    MoeConfig& m = c.moe;
    expertCounts(j, m, "num_experts", "moe_intermediate_size");
    m.normTopK = optionalBool(j, "norm_topk_prob").value_or(false);
    // With a shared expert its width is mandatory and its gate is switched on; without one both
    // members keep their defaults, even if the config has a shared_expert_intermediate_size.
    if (shared) {
        m.sharedExpertSize = requiredCount(j, "shared_expert_intermediate_size", kMaxIntermediateSize);
        m.sharedExpertGate = true;
    }
    qwenExpertLayers(j, c, m);
}

// deepseek v1/v2/v3: no experts without n_routed_experts; the first first_k_dense_replace
// layers dense, then every moe_layer_freq-th; n_shared_experts experts' widths in one MLP.
void deepseekLayers(const json& j, ModelConfig& c)
{
    MoeConfig& m = c.moe;
    if (!optionalInt(j, "n_routed_experts")) {
        // Drops anything set earlier, so the model counts as fully dense. deepseekV2 and
        // deepseekV3 recognise this by numExperts being 0 and stop before reading router settings.
        m = MoeConfig{};
        return;
    }
    expertCounts(j, m, "n_routed_experts", "moe_intermediate_size");
    if (const auto shared = optionalInt(j, "n_shared_experts")) {
        if (*shared < 0)
            throw ModelError("config.json member \"n_shared_experts\" must not be negative");
        // The limit applies to the combined width, not to the count: 2 shared experts of size 1408
        // make one MLP of 2816. expertSize must have been read by then, so expertCounts comes
        // first.
        checkLimit("n_shared_experts", *shared * m.expertSize, kMaxIntermediateSize);
        m.sharedExpertSize = *shared * m.expertSize;
    }
    const int64_t firstDense = optionalInt(j, "first_k_dense_replace").value_or(0);
    const int64_t freq = optionalInt(j, "moe_layer_freq").value_or(1);
    if (firstDense < 0)
        throw ModelError("config.json member \"first_k_dense_replace\" must not be negative");
    if (freq <= 0)
        throw ModelError("config.json member \"moe_layer_freq\" must be positive");
    // All layers start dense, and stay so if first_k_dense_replace is at or beyond the layer
    // count, since the loop then has no iterations.
    m.expertLayers.assign(size_t(c.numLayers), false);
    // The frequency counts from layer 0, not from the first layer after the dense ones: with
    // firstDense 3 and freq 2 the expert layers are 4, 6, 8 and so on.
    for (int64_t i = firstDense; i < c.numLayers; ++i)
        m.expertLayers[size_t(i)] = i % freq == 0;
}

// Needs numExperts and expertsPerToken, so it must follow expertCounts. Both members default to 1,
// a single group of all experts, which restricts nothing.
void expertGroups(const json& j, MoeConfig& m)
{
    m.groups = optionalInt(j, "n_group").value_or(1);
    m.topkGroups = optionalInt(j, "topk_group").value_or(1);
    // The sign test comes first and short-circuits, keeping a zero out of the remainder.
    if (m.groups <= 0 || m.numExperts % m.groups != 0)
        throw ModelError("config.json: n_group (" + std::to_string(m.groups) + ") does not divide the " +
                         std::to_string(m.numExperts) + " routed experts");
    if (m.topkGroups <= 0 || m.topkGroups > m.groups)
        throw ModelError("config.json: topk_group (" + std::to_string(m.topkGroups) + ") is not within 1.." +
                         std::to_string(m.groups) + " (n_group)");
    // The chosen groups must hold enough experts to pick from: 64 experts in 8 groups with
    // topk_group 4 leave 32 candidates, so up to 32 per token are accepted.
    if (m.expertsPerToken > m.topkGroups * (m.numExperts / m.groups))
        throw ModelError("config.json: num_experts_per_tok is more than the experts of topk_group groups");
}

void routedScale(const json& j, MoeConfig& m)
{
    // A missing factor becomes 1, which leaves the routed output unscaled.
    m.routedScale = float(optionalPositiveNumber(j, "routed_scaling_factor").value_or(1.0));
}

void deepseekV2(const json& j, ModelConfig& c)
{
    deepseekLayers(j, c);
    if (c.moe.numExperts == 0)
        return;
    routedScale(j, c.moe);
    const auto method = j.find("topk_method");
    // A missing method, or one that is not a string, counts as "greedy".
    const std::string name = method != j.end() && method->is_string() ? method->get<std::string>() : "greedy";
    if (name == "group_limited_greedy") {
        c.moe.router = Router::groupLimited;
        // Group members are read and checked for this method alone; under plain greedy choice a
        // bad n_group is ignored.
        expertGroups(j, c.moe);
    } else if (name != "greedy" && name != "gready") {
        // Both spellings of greedy keep the default router. Other names are refused at load time
        // rather than run with a different choice of experts.
        throw ModelError("config.json: topk_method \"" + name + "\" is not supported for deepseek_v2");
    }
}

void deepseekV3(const json& j, ModelConfig& c)
{
    deepseekLayers(j, c);
    if (c.moe.numExperts == 0)
        return;
    routedScale(j, c.moe);
    const auto method = j.find("topk_method");
    // Absent or non-string members pass here and below, as this family has one supported method
    // and one scoring function; just a different explicit name is an error.
    if (method != j.end() && method->is_string() && method->get<std::string>() != "noaux_tc")
        throw ModelError("config.json: topk_method \"" + method->get<std::string>() +
                         "\" is not supported for deepseek_v3");
    const auto scoring = j.find("scoring_func");
    if (scoring != j.end() && scoring->is_string() && scoring->get<std::string>() != "sigmoid")
        throw ModelError("config.json: scoring_func \"" + scoring->get<std::string>() +
                         "\" is not supported for deepseek_v3");
    c.moe.router = Router::sigmoidGroups;
    // Normalisation defaults to on here, while the qwen families default to off.
    c.moe.normTopK = optionalBool(j, "norm_topk_prob").value_or(true);
    expertGroups(j, c.moe);
}

} // namespace

// Families not listed leave c.moe untouched. The layer lists are sized by c.numLayers, so the
// family and the layer count must be set before this call.
void readMixtureOfExperts(const json& j, ModelConfig& c)
{
    switch (c.family) {
    case ModelFamily::mixtral:
        mixtral(j, c);
        break;
    case ModelFamily::phimoe:
        phimoe(j, c);
        break;
    case ModelFamily::qwen2Moe:
        qwenMoe(j, c, true);
        break;
    case ModelFamily::qwen3Moe:
        qwenMoe(j, c, false);
        break;
    case ModelFamily::deepseek:
        deepseekLayers(j, c);
        break;
    case ModelFamily::deepseekV2:
        deepseekV2(j, c);
        break;
    case ModelFamily::deepseekV3:
        deepseekV3(j, c);
        break;
    default:
        break;
    }
}

void readLatentAttention(const json& j, ModelConfig& c)
{
    LatentAttentionConfig& a = c.latent;
    a.enabled = true;
    // Without this member qLoraRank keeps its default and queries come from a single projection.
    // An explicit 0 is an error, not another way to say that.
    if (const auto q = optionalInt(j, "q_lora_rank")) {
        if (*q <= 0)
            throw ModelError("config.json member \"q_lora_rank\" must be positive or null");
        checkLimit("q_lora_rank", *q, kMaxLatentRank);
        a.qLoraRank = *q;
    }
    a.kvLoraRank = requiredCount(j, "kv_lora_rank", kMaxLatentRank);
    a.ropeDim = requiredCount(j, "qk_rope_head_dim", kMaxHeadDim);
    a.nopeDim = requiredCount(j, "qk_nope_head_dim", kMaxHeadDim);
    a.valueDim = requiredCount(j, "v_head_dim", kMaxHeadDim);
    // An odd width would leave one feature without a partner to rotate with.
    if (a.ropeDim % 2 != 0)
        throw ModelError("config.json member \"qk_rope_head_dim\" must be even");
    // The head size covers the query and key width and leaves out valueDim, which may differ.
    // latentAttentionScale takes its square root, so this must be set first.
    c.headDim = a.nopeDim + a.ropeDim;
    // Only the rope part rotates, in interleaved pairs, with the config's rope scaling.
    c.rotaryDims = a.ropeDim;
    c.ropeInterleaved = true;
}

float latentAttentionScale(const json& j, const ModelConfig& c)
{
    // Starts from the usual 1 / sqrt(head size), about 0.072 for a head of 192.
    float scale = 1.0f / std::sqrt(float(c.headDim));
    // Yarn with mscale_all_dim sharpens the softmax by its mscale squared.
    const RopeScaling& s = c.ropeScaling;
    const auto it = j.find("rope_scaling");
    if (s.kind == RopeScalingKind::yarn && it != j.end() && it->is_object()) {
        const float mscaleAll = float(optionalNumber(*it, "mscale_all_dim").value_or(0.0));
        // Zero, which is also the default, means no correction and skips the yarn formula.
        if (mscaleAll != 0.0f) {
            const float m = float(yarnMscale(s.factor, mscaleAll));
            // If yarnMscale returns 1.2, the scale grows by 1.2 * 1.2 = 1.44.
            scale *= m * m;
        }
    }
    return scale;
}

} // namespace lm::detail
