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
    mixtral,
    qwen2Moe,
    qwen3Moe,
    phimoe,
    deepseek,
    deepseekV2,
    deepseekV3,
    kSentinel
};

enum class Activation { silu, geluTanh };

// How rotary periods are stretched for long contexts.
enum class RopeScalingKind { none, linear, llama3 };

struct RopeScaling {
    RopeScalingKind kind = RopeScalingKind::none;
    float factor = 1.0f;                 // linear and llama3
    float lowFreqFactor = 1.0f;          // llama3
    float highFreqFactor = 4.0f;         // llama3
    int64_t originalMaxPositions = 8192; // llama3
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
// shared low-rank latent, a separate rotated part of each head, yarn-stretched.
struct LatentAttentionConfig {
    bool enabled = false;
    int64_t qLoraRank = 0; // 0: a full q_proj
    int64_t kvLoraRank = 0;
    int64_t ropeDim = 0;  // qk_rope_head_dim
    int64_t nopeDim = 0;  // qk_nope_head_dim
    int64_t valueDim = 0; // v_head_dim
    // Yarn as these families apply it to the rotated part (factor 1: plain rope).
    float yarnFactor = 1.0f;
    int64_t yarnOriginalPositions = 4096;
    float betaFast = 32.0f, betaSlow = 1.0f;
    float ropeMultiplier = 1.0f; // the rotated parts of q and k are scaled by it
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
    MoeConfig moe;
    LatentAttentionConfig latent;
    bool layerNorms = false; // LayerNorm (weight and bias) in place of RMSNorm (phimoe)
    bool outputBias = false; // o_proj carries a bias (phimoe)
    bool headBias = false;   // lm_head carries a bias (phimoe)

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
