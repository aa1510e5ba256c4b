#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lm {

// The decoder layouts we run. Families that share a layout (smollm is llama) map here.
enum class ModelFamily { llama, mistral, qwen2, qwen3, gemma, gemma2, gemma3, phi3, kSentinel };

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
