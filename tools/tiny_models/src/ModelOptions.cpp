#include "tiny_models/ModelOptions.h"

#include <stdexcept>

namespace tiny_models {

std::string family_name(Family family) {
  switch (family) {
    case Family::qwen3: return "qwen3";
    case Family::qwen2: return "qwen2";
    case Family::llama: return "llama";
  }
  return "unknown";
}

Family parse_family(const std::string& name) {
  for (Family f : {Family::qwen3, Family::qwen2, Family::llama})
    if (family_name(f) == name) return f;
  throw std::invalid_argument("unknown model family \"" + name + "\" (qwen3, qwen2, llama)");
}

namespace {

void require(bool ok, const std::string& message) {
  if (!ok) throw std::invalid_argument(message);
}

}  // namespace

void validate(const ModelOptions& o) {
  require(o.hidden_size > 0, "hidden size must be positive");
  require(o.num_hidden_layers > 0, "number of layers must be positive");
  require(o.num_attention_heads > 0, "number of attention heads must be positive");
  require(o.num_key_value_heads > 0, "number of key/value heads must be positive");
  require(o.intermediate_size > 0, "intermediate size must be positive");
  require(o.max_position_embeddings > 0, "max position embeddings must be positive");
  require(o.head_dim >= 0, "head dim must not be negative");
  require(o.num_attention_heads % o.num_key_value_heads == 0,
          "attention heads must be a multiple of key/value heads");
  require(o.head_dim != 0 || o.hidden_size % o.num_attention_heads == 0,
          "hidden size must be a multiple of attention heads (or give a head dim)");
  require(o.effective_head_dim() % 2 == 0, "head dim must be even (rotary embedding)");
  require(o.family != Family::qwen2 || o.head_dim == 0 || o.head_dim * o.num_attention_heads == o.hidden_size,
          "qwen2 has no separate head dim: it is hidden size / attention heads");
  require(!o.llama3_rope_scaling || o.family == Family::llama,
          "llama 3 rope scaling applies to the llama family only");
  require(o.dtype == tensor::bfloat16 || o.dtype == tensor::float16 || o.dtype == tensor::float32,
          "dtype must be bfloat16, float16 or float32");
  require(o.shards >= 1 && o.shards <= 99999, "shards must be between 1 and 99999");
  require(o.bpe_merges >= 0, "merges must not be negative");
  if (o.quantized()) {
    require(o.quant_bits == 4 || o.quant_bits == 8, "quantization bits must be 4 or 8");
    require(o.quant_group_size == 32 || o.quant_group_size == 64 || o.quant_group_size == 128,
            "group size must be 32, 64 or 128");
    const int g = o.quant_group_size;
    require(o.hidden_size % g == 0, "hidden size must be a multiple of the group size");
    require(o.intermediate_size % g == 0, "intermediate size must be a multiple of the group size");
    require(o.num_attention_heads * o.effective_head_dim() % g == 0,
            "attention heads x head dim must be a multiple of the group size");
  }
}

}  // namespace tiny_models
