#pragma once
// What a tiny model looks like: its family, sizes, storage and tokenizer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tensor/Dtype.h"

namespace tiny_models {

enum class Family {
  qwen3,
  qwen2,
  llama,
  qwen,
  phi,
  starcoder2,
  gpt_bigcode,
  gpt2,
  cohere,
  cohere2,
  olmo,
  olmo2,
  internlm2,
  openelm,
  gpt_neox,
  stablelm,
  mixtral,
  qwen2_moe,
  qwen3_moe,
  phimoe,
  deepseek,
  deepseek_v2,
  deepseek_v3,
};

// Families whose feed-forward layers are routed experts.
bool has_experts(Family family);
// deepseek_v2 and deepseek_v3: multi-head latent attention.
bool has_latent_attention(Family family);

// The config's model_type: "qwen3", "qwen2", "llama", "gpt_neox"...
std::string family_name(Family family);
// Whether the family's head size is always hidden size / heads (it has no head_dim member).
bool head_dim_is_derived(Family family);
// Whether the family's head is always tied to the embedding (true), never (false), or as
// the options say (nullopt).
std::optional<bool> fixed_tying(Family family);
// Throws std::invalid_argument for an unknown name.
Family parse_family(const std::string& name);

struct ModelOptions {
  Family family = Family::qwen3;
  int hidden_size = 64;
  int num_hidden_layers = 2;
  int num_attention_heads = 4;
  int num_key_value_heads = 2;
  int head_dim = 0;  // 0: hidden_size / num_attention_heads
  int intermediate_size = 128;
  int max_position_embeddings = 2048;
  double rms_norm_eps = 1e-6;
  double rope_theta = 1000000.0;
  bool llama3_rope_scaling = false;  // llama only
  bool qk_layernorm = false;         // phi only: one LayerNorm over each head of q and of k
  bool ffn_with_glu = true;          // openelm only; false: proj_1 is the up projection alone
  bool olmo_original = false;        // olmo only: OLMo's first layout (d_model, fused projections,
                                     // every head its own keys and values)

  // Expert families: routed experts per layer, how many a token runs, each one's width.
  int num_experts = 8;
  int experts_per_token = 2;
  int moe_intermediate_size = 64;
  // Latent attention (deepseek_v2/v3): low ranks of the queries and keys/values, and each
  // head's rotated, unrotated and value widths.
  int q_lora_rank = 64;
  int kv_lora_rank = 64;
  int qk_rope_head_dim = 16;
  int qk_nope_head_dim = 32;
  int v_head_dim = 32;

  // Float type of every unquantized tensor, and of the scales and biases when quantized.
  tensor::Dtype dtype = tensor::bfloat16;
  int quant_bits = 0;  // 0: not quantized; else 3, 4, 6 or 8 (MLX's affine layout)
  int quant_group_size = 64;

  bool tie_word_embeddings = true;
  uint64_t seed = 0;
  int shards = 1;  // > 1: model-0000i-of-0000N.safetensors and an index

  // Empty: the generator's own byte-level BPE with `bpe_merges` merges. Otherwise a
  // tokenizer.json to copy (its tokenizer_config.json beside it is copied too).
  std::filesystem::path tokenizer_json;
  int bpe_merges = 200;
  // qwen only: the first Qwen family's files instead, the generated BPE as qwen.tiktoken
  // with that family's tokenizer_config.json and no tokenizer.json.
  bool qwen_tiktoken = false;

  // When set, the float32 weights as drawn (before casting and quantizing) are also
  // written to this safetensors file, for checks of the quantized layout.
  std::filesystem::path reference_weights;

  bool quantized() const { return quant_bits != 0; }
  int effective_head_dim() const { return head_dim ? head_dim : hidden_size / num_attention_heads; }
  // Key/value heads as the family has them: one for gpt_bigcode (multi-query), one a head
  // for the families without grouped attention.
  int effective_kv_heads() const;
  bool effective_tying() const { return fixed_tying(family).value_or(tie_word_embeddings); }
};

// Throws std::invalid_argument naming the first option that cannot make a model.
void validate(const ModelOptions& options);

}  // namespace tiny_models
