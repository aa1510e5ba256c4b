#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lm {

// The decoder layouts we run. Families that share a layout (smollm is llama) map here.
enum class ModelFamily {
    llama,
    mistral,
    qwen2,
    qwen3,
    gemma,
    gemma2,
    gemma3,
    phi3,
    qwen,
    phi,
    starcoder2,
    gptBigcode,
    cohere,
    cohere2,
    olmo,
    olmo2,
    internlm2,
    openelm,
    gpt2,
    gptNeox,
    stablelm,
    smollm3,
    mixtral,
    qwen2Moe,
    qwen3Moe,
    phimoe,
    deepseek,
    deepseekV2,
    deepseekV3,
    kSentinel
};

enum class Activation {
    silu,
    geluTanh,
    geluErf,
};

// How rotary periods are stretched for long contexts.
enum class RopeScalingKind {
    none,
    linear,
    llama3,
    yarn,
    longrope,
    dynamic,
};

struct RopeScaling {
    RopeScalingKind kind = RopeScalingKind::none;
    float factor = 1.0f;                 // linear, llama3, yarn, dynamic
    float lowFreqFactor = 1.0f;          // llama3
    float highFreqFactor = 4.0f;         // llama3
    int64_t originalMaxPositions = 8192; // llama3, yarn, longrope, dynamic
    float betaFast = 32.0f;              // yarn: the ramp between stretched and kept periods
    float betaSlow = 1.0f;
    bool truncate = true; // yarn: the ramp's ends rounded to whole pairs
    // yarn and longrope: cos and sin are scaled by this (softmax temperature of long contexts)
    float attentionFactor = 1.0f;
    float longAttentionFactor = 1.0f;           // longrope past the original length (phimoe states both)
    std::vector<float> shortFactor, longFactor; // longrope: per rotary pair, past the original length
};

// Normalisation of the residual stream.
enum class NormKind {
    rms,
    layer, // mean removed; weight and bias where the family has them
};

// How a layer adds attention and MLP to the residual stream.
enum class Residual {
    sequential,       // x += attn(norm1(x)); x += mlp(norm2(x))
    parallel,         // h = norm1(x); x += attn(h) + mlp(h)
    parallelTwoNorms, // x += attn(norm1(x)) + mlp(norm2(x))
    postNorms,        // x += norm1(attn(x)); x += norm2(mlp(x))
};

// Where q, k and v sit in a fused projection's output.
enum class QkvLayout {
    separate,  // q_proj, k_proj, v_proj
    fused,     // [q | k | v]
    perHead,   // per head [q_h | k_h | v_h] (gpt_neox)
    perKvHead, // per kv head [q of its group | k | v] (internlm2)
};

// Normalisation of q and k before rotation, when qkNorm is set.
enum class QkNormKind {
    rmsPerHead,   // one RMSNorm weight [headDim] for all heads
    layerPerHead, // LayerNorm without bias, a weight row per head
    rmsWhole,     // RMSNorm over the whole projection (olmo2)
};

enum class MlpKind {
    gated,      // down(act(gate(x)) * up(x)); gate_up fused when fusedProjections
    gatedFused, // one projection [gate | up]
    plain,      // down(act(up(x))), biases where mlpBias
};

// Tensor names of a family, without ".weight"; per-layer names follow `layers` + index + ".".
// An empty name is a tensor the family does not have.
struct WeightNames {
    std::string embed = "model.embed_tokens";
    std::string positions; // learned position embeddings
    std::string finalNorm = "model.norm";
    std::string head = "lm_head";
    std::string layers = "model.layers.";
    std::string inputNorm = "input_layernorm";
    std::string postAttentionNorm = "post_attention_layernorm";
    std::string preFeedforwardNorm = "pre_feedforward_layernorm";
    std::string postFeedforwardNorm = "post_feedforward_layernorm";
    std::string q = "self_attn.q_proj", k = "self_attn.k_proj", v = "self_attn.v_proj";
    std::string qkv = "self_attn.qkv_proj";
    std::string o = "self_attn.o_proj";
    std::string qNorm = "self_attn.q_norm", kNorm = "self_attn.k_norm";
    bool qkNormPerHeadTensors = false; // qNorm + "." + head + ".weight", one tensor a head
    std::string gate = "mlp.gate_proj", up = "mlp.up_proj", down = "mlp.down_proj";
    std::string gateUp = "mlp.gate_up_proj";
};

// The largest counts config.json may give: far above any model that fits in memory, so a
// larger one is a broken file, refused before anything is sized by it. The tensors then
// have to agree with every count.
inline constexpr int64_t kMaxLayers = 1024;
inline constexpr int64_t kMaxHiddenSize = int64_t(1) << 16;
inline constexpr int64_t kMaxIntermediateSize = int64_t(1) << 20;
inline constexpr int64_t kMaxHeads = 1024;
inline constexpr int64_t kMaxHeadDim = 1024;
inline constexpr int64_t kMaxVocabSize = int64_t(1) << 24; // token ids are below 2^24
inline constexpr int64_t kMaxPositions = int64_t(1) << 24;
inline constexpr int64_t kMaxExperts = 4096; // routed experts of one layer
inline constexpr int64_t kMaxLatentRank = int64_t(1) << 16;

// How a mixture-of-experts layer picks a token's experts and weighs them.
enum class Router {
    softmaxTopK,   // softmax over every expert, the k best (renormalized when normTopK)
    groupLimited,  // softmax; only the topkGroups groups with the best expert (deepseek_v2)
    sigmoidGroups, // sigmoid plus a correction bias picks, groups by their best two (deepseek_v3)
    sparseMixer,   // phimoe: each pick softmaxed over the experts near it
};

// The expert layers of a mixture-of-experts family; numExperts == 0 means none.
struct MoeConfig {
    int64_t numExperts = 0;
    int64_t expertsPerToken = 0;
    int64_t expertSize = 0;        // each routed expert's intermediate width
    int64_t sharedExpertSize = 0;  // the expert every token runs; 0: none
    bool sharedExpertGate = false; // the shared expert's output times sigmoid(gate . x) (qwen2_moe)
    Router router = Router::softmaxTopK;
    bool normTopK = false;    // the chosen weights divided by their sum
    float routedScale = 1.0f; // routed_scaling_factor
    int64_t groups = 1, topkGroups = 1;
    float jitterEps = 0.01f;        // sparseMixer's band
    std::string block = "mlp";      // the layers' name for the block ("block_sparse_moe")
    std::vector<bool> expertLayers; // per layer: experts, or the dense MLP of intermediateSize

    bool isExpertLayer(int64_t layer) const
    {
        return layer >= 0 && size_t(layer) < expertLayers.size() && expertLayers[size_t(layer)];
    }
};

// Multi-head latent attention (deepseek_v2/v3): keys and values expanded per head from a
// shared low-rank latent, and a separate rotated part of each head, which rotates with the
// config's rope scaling (rotaryDims == ropeDim).
struct LatentAttentionConfig {
    bool enabled = false;
    int64_t qLoraRank = 0; // 0: a full q_proj
    int64_t kvLoraRank = 0;
    int64_t ropeDim = 0;  // qk_rope_head_dim
    int64_t nopeDim = 0;  // qk_nope_head_dim
    int64_t valueDim = 0; // v_head_dim
};

// MLX's affine quantization of a weight matrix.
struct QuantizationFormat {
    int bits = 0;
    int groupSize = 0;
    bool operator==(const QuantizationFormat&) const = default;
};

// One decoder architecture, as read from config.json. Every member the forward pass reads
// is here, so a family is a set of values rather than a code path.
struct ModelConfig {
    std::string modelType; // config.json's model_type, as written
    ModelFamily family = ModelFamily::llama;
    int64_t hiddenSize = 0;
    int64_t numLayers = 0;
    int64_t intermediateSize = 0;
    int64_t numHeads = 0;
    int64_t numKvHeads = 0; // defaults to numHeads
    int64_t headDim = 0;    // defaults to hiddenSize / numHeads
    int64_t vocabSize = 0;
    float normEps = 1e-6f;
    float ropeTheta = 10000.0f;
    float ropeLocalTheta = 10000.0f; // sliding-window layers of gemma3
    RopeScaling ropeScaling;
    bool tieWordEmbeddings = false;
    bool attentionBias = false;    // q/k/v projections carry a bias (qwen2)
    bool qkNorm = false;           // per-head RMSNorm of q and k before rotation
    bool normPlusOne = false;      // gemma norms scale by (1 + weight)
    bool scaleEmbeddings = false;  // embeddings times sqrt(hiddenSize) (gemma)
    bool sandwichNorms = false;    // norms after attention and MLP too (gemma2/3)
    bool fusedProjections = false; // qkv_proj and gate_up_proj (phi3)
    Activation activation = Activation::silu;
    float attentionScale = 0.0f;      // softmax scale; 1/sqrt(headDim) unless set
    float attnLogitSoftcap = 0.0f;    // 0: none
    float finalLogitSoftcap = 0.0f;   // 0: none
    int64_t slidingWindow = 0;        // keys a sliding layer sees; 0: no window
    std::vector<bool> slidingLayers;  // per layer: attends within the window only
    std::vector<int32_t> eosTokenIds; // config.json and generation_config.json
    // Positions the model attends over: max_position_embeddings, widened by the rope
    // scaling that stretches it; 0 when config.json does not say.
    int64_t maxPositions = 0;
    // config.json's "quantization" (or "quantization_config", MLX's copy of it): the format
    // of the packed weights, and per-weight entries (by tensor prefix) that override it,
    // where no format means the weight is left dense.
    std::optional<QuantizationFormat> quantization;
    std::map<std::string, std::optional<QuantizationFormat>> quantizationOverrides;

    // Layouts beyond the llama shape.
    NormKind normKind = NormKind::rms;
    bool normWeights = true; // false: norms without parameters (olmo)
    bool normBias = false;   // LayerNorms carry a bias
    Residual residual = Residual::sequential;
    QkvLayout qkvLayout = QkvLayout::separate;
    QkNormKind qkNormKind = QkNormKind::rmsPerHead;
    MlpKind mlp = MlpKind::gated;
    bool outputBias = false;       // o_proj carries a bias
    bool mlpBias = false;          // MLP projections carry biases
    bool headBias = false;         // lm_head carries a bias
    float logitScale = 0.0f;       // logits times this; 0: none (cohere)
    float clipQkv = 0.0f;          // q, k, v clamped to [-clip, clip]; 0: none (olmo)
    bool learnedPositions = false; // position embeddings added to the input (gpt2)
    bool rope = true;              // false: no rotary embedding at all
    int64_t rotaryDims = 0;        // leading features of a head that rotate; headDim unless set
    bool ropeInterleaved = false;  // pairs (2j, 2j + 1) rotate instead of halves
    bool ropeSlidingOnly = false;  // full-attention layers have no rotary embedding (cohere2)
    std::vector<bool> ropeLayers;  // per layer: rotates q and k (empty: every layer; smollm3)
    // Multimodal rotary positions: how many rotary pairs, in order, turn with the temporal,
    // height and width position of a token (empty: one position for all).
    std::vector<int64_t> mropeSection;
    // The sections' pairs interleaved (t, h, w, t, h, w, ...; the rest temporal) instead of
    // in three runs (qwen3_vl).
    bool mropeInterleaved = false;
    // Per-layer counts (openelm); empty: every layer has the counts above.
    std::vector<int64_t> layerHeads, layerKvHeads, layerIntermediate;
    WeightNames names;
    MoeConfig moe;
    LatentAttentionConfig latent;

    int64_t headsOf(int64_t layer) const { return layerHeads.empty() ? numHeads : layerHeads[size_t(layer)]; }
    int64_t kvHeadsOf(int64_t layer) const
    {
        return layerKvHeads.empty() ? numKvHeads : layerKvHeads[size_t(layer)];
    }
    int64_t intermediateOf(int64_t layer) const
    {
        return layerIntermediate.empty() ? intermediateSize : layerIntermediate[size_t(layer)];
    }

    // Parses config.json (and generation_config.json when given, for more EOS ids).
    // Throws ModelError naming a missing, mistyped or contradictory member, or an
    // unknown model_type.
    static ModelConfig fromJson(std::string_view configJson, std::string_view generationConfigJson = {});

    // The format config.json states for the weight `prefix` (e.g. "lm_head"), or none.
    std::optional<QuantizationFormat> quantizationOf(const std::string& prefix) const
    {
        const auto it = quantizationOverrides.find(prefix);
        return it != quantizationOverrides.end() ? it->second : quantization;
    }

    // Whether layer `layer` attends only to the last slidingWindow positions.
    bool isSlidingLayer(int64_t layer) const
    {
        return slidingWindow > 0 && layer >= 0 && size_t(layer) < slidingLayers.size() &&
               slidingLayers[size_t(layer)];
    }
};

} // namespace lm
