#include "tiny_models/TensorLayout.h"

#include "tiny_models/ExpertFamilies.h"

namespace tiny_models {

std::vector<TensorSpec> tensor_layout(const ModelOptions& o, int vocab_size) {
  if (has_experts(o.family)) return expert_tensor_layout(o, vocab_size);
  const int h = o.hidden_size;
  const int d = o.effective_head_dim();
  const int q = o.num_attention_heads * d;
  const int kv = o.num_key_value_heads * d;
  const int ff = o.intermediate_size;
  const bool qkv_bias = o.family == Family::qwen2;
  const bool qk_norm = o.family == Family::qwen3;

  std::vector<TensorSpec> out;
  out.push_back({"model.embed_tokens.weight", {vocab_size, h}, TensorRole::embedding, h});
  for (int i = 0; i < o.num_hidden_layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    auto linear = [&](const std::string& name, int out_features, int in_features, bool bias) {
      out.push_back(
          {p + name + ".weight", {out_features, in_features}, TensorRole::linear_weight, in_features});
      if (bias) out.push_back({p + name + ".bias", {out_features}, TensorRole::linear_bias, in_features});
    };
    out.push_back({p + "input_layernorm.weight", {h}, TensorRole::norm, h});
    linear("self_attn.q_proj", q, h, qkv_bias);
    linear("self_attn.k_proj", kv, h, qkv_bias);
    linear("self_attn.v_proj", kv, h, qkv_bias);
    linear("self_attn.o_proj", h, q, false);
    if (qk_norm) {
      out.push_back({p + "self_attn.q_norm.weight", {d}, TensorRole::norm, d});
      out.push_back({p + "self_attn.k_norm.weight", {d}, TensorRole::norm, d});
    }
    out.push_back({p + "post_attention_layernorm.weight", {h}, TensorRole::norm, h});
    linear("mlp.gate_proj", ff, h, false);
    linear("mlp.up_proj", ff, h, false);
    linear("mlp.down_proj", h, ff, false);
  }
  out.push_back({"model.norm.weight", {h}, TensorRole::norm, h});
  if (!o.tie_word_embeddings)
    out.push_back({"lm_head.weight", {vocab_size, h}, TensorRole::linear_weight, h});
  return out;
}

std::string layer_prefix(const std::string& weight_name) {
  const std::string suffix = ".weight";
  if (weight_name.size() > suffix.size() &&
      weight_name.compare(weight_name.size() - suffix.size(), suffix.size(), suffix) == 0)
    return weight_name.substr(0, weight_name.size() - suffix.size());
  return weight_name;
}

}  // namespace tiny_models
