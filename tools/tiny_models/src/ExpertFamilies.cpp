/*
 * Describes mixture-of-experts models twice over: as a list of tensor names and shapes, and as the
 * config.json members a loader reads to expect those shapes. Both halves branch on the family and
 * read the same options, so a change to one, such as which layers are dense or how wide a shared
 * expert is, needs the matching change in the other. The layout goes layer by layer, attention
 * before feed-forward, while the config half edits an object that already holds the general
 * members.
 */
#include "tiny_models/ExpertFamilies.h"

namespace tiny_models {

namespace {

// mixtral and phimoe name the block block_sparse_moe and size experts by intermediate_size.
bool mixtral_like(Family f) { return f == Family::mixtral || f == Family::phimoe; }
// Groups the families with a dense first layer and one shared expert. Latent attention is a
// separate question, asked through has_latent_attention.
bool deepseek_like(Family f) {
  return f == Family::deepseek || f == Family::deepseek_v2 || f == Family::deepseek_v3;
}

// Where moe_intermediate_size is used, intermediate_size is left for other layers: deepseek's
// dense first layer and qwen2_moe's shared expert.
int expert_width(const ModelOptions& o) {
  return mixtral_like(o.family) ? o.intermediate_size : o.moe_intermediate_size;
}

// deepseek keeps its first layer dense (first_k_dense_replace 1); the others route every layer.
bool expert_layer(const ModelOptions& o, int layer) { return !deepseek_like(o.family) || layer >= 1; }

}  // namespace

std::vector<TensorSpec> expert_tensor_layout(const ModelOptions& o, int vocab_size) {
  const int h = o.hidden_size;
  const int d = o.effective_head_dim();
  // The projection widths come from the head size, so they need not equal h when head_dim is set.
  // With the default sizes d is 64 / 4 = 16, giving q = 64 and kv = 2 * 16 = 32.
  const int q = o.num_attention_heads * d;
  const int kv = o.num_key_value_heads * d;
  const int heads = o.num_attention_heads;
  const int e = o.num_experts;
  const int width = expert_width(o);
  const bool phimoe = o.family == Family::phimoe;

  std::vector<TensorSpec> out;
  out.push_back({"model.embed_tokens.weight", {vocab_size, h}, TensorRole::embedding, h});
  for (int i = 0; i < o.num_hidden_layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    // Shapes are output by input, and a bias keeps the layer's input width as its fan_in.
    auto linear = [&](const std::string& name, int out_features, int in_features, bool bias) {
      out.push_back(
          {p + name + ".weight", {out_features, in_features}, TensorRole::linear_weight, in_features});
      if (bias) out.push_back({p + name + ".bias", {out_features}, TensorRole::linear_bias, in_features});
    };
    // One tensor holds the experts along its first axis. With 8 experts, h = 64 and width 128,
    // gate_proj is {8, 128, 64} and down_proj {8, 64, 128}. fan_in stays a single expert's input
    // width, so stacking does not change the scale of the draw.
    auto stacked = [&](const std::string& name, int out_features, int in_features) {
      out.push_back(
          {p + name + ".weight", {e, out_features, in_features}, TensorRole::linear_weight, in_features});
    };
    // phimoe's norms carry a bias as well as a weight; the other families get the weight alone.
    auto norm = [&](const std::string& name, int size) {
      out.push_back({p + name + ".weight", {size}, TensorRole::norm, size});
      if (phimoe) out.push_back({p + name + ".bias", {size}, TensorRole::linear_bias, size});
    };
    norm("input_layernorm", h);
    if (has_latent_attention(o.family)) {
      // Queries and keys share this head width, a plain part followed by a rotated part: 32 + 16 =
      // 48 by default.
      const int qk = o.qk_nope_head_dim + o.qk_rope_head_dim;
      linear("self_attn.q_a_proj", o.q_lora_rank, h, false);
      out.push_back({p + "self_attn.q_a_layernorm.weight", {o.q_lora_rank}, TensorRole::norm, o.q_lora_rank});
      linear("self_attn.q_b_proj", heads * qk, o.q_lora_rank, false);
      // The output holds the compressed keys and values plus one rotated key part shared by the
      // heads, 64 + 16 = 80 by default. The norm below covers only the first 64, and kv_b_proj
      // expands those to each head's unrotated key and value, 4 * (32 + 32) = 256.
      linear("self_attn.kv_a_proj_with_mqa", o.kv_lora_rank + o.qk_rope_head_dim, h, false);
      out.push_back(
          {p + "self_attn.kv_a_layernorm.weight", {o.kv_lora_rank}, TensorRole::norm, o.kv_lora_rank});
      linear("self_attn.kv_b_proj", heads * (o.qk_nope_head_dim + o.v_head_dim), o.kv_lora_rank, false);
      linear("self_attn.o_proj", h, heads * o.v_head_dim, false);
    } else {
      // qwen2_moe has biases on q, k and v but not on the output projection; phimoe has them on
      // all four.
      const bool bias = o.family == Family::qwen2_moe || phimoe;
      linear("self_attn.q_proj", q, h, bias);
      linear("self_attn.k_proj", kv, h, bias);
      linear("self_attn.v_proj", kv, h, bias);
      linear("self_attn.o_proj", h, q, phimoe);
      if (o.family == Family::qwen3_moe) {
        // Sized by one head, not by the whole projection, since the same norm applies to each
        // head.
        out.push_back({p + "self_attn.q_norm.weight", {d}, TensorRole::norm, d});
        out.push_back({p + "self_attn.k_norm.weight", {d}, TensorRole::norm, d});
      }
    }
    norm("post_attention_layernorm", h);
    // A dense layer holds one ordinary gated MLP of intermediate_size and no router, so the expert
    // tensors below are skipped.
    if (!expert_layer(o, i)) {
      linear("mlp.gate_proj", o.intermediate_size, h, false);
      linear("mlp.up_proj", o.intermediate_size, h, false);
      linear("mlp.down_proj", h, o.intermediate_size, false);
      continue;
    }
    const std::string block = mixtral_like(o.family) ? "block_sparse_moe." : "mlp.";
    // The router gives one score per expert from the hidden state.
    linear(block + "gate", e, h, false);
    if (o.family == Family::deepseek_v3)
      out.push_back({p + block + "gate.e_score_correction_bias", {e}, TensorRole::router_bias, h});
    stacked(block + "switch_mlp.gate_proj", width, h);
    stacked(block + "switch_mlp.up_proj", width, h);
    stacked(block + "switch_mlp.down_proj", h, width);
    // The shared expert has the width written as shared_expert_intermediate_size in the config,
    // and its gate has a single output that weights the expert's contribution.
    if (o.family == Family::qwen2_moe) {
      linear(block + "shared_expert.gate_proj", o.intermediate_size, h, false);
      linear(block + "shared_expert.up_proj", o.intermediate_size, h, false);
      linear(block + "shared_expert.down_proj", h, o.intermediate_size, false);
      linear(block + "shared_expert_gate", 1, h, false);
    }
    if (deepseek_like(o.family)) {  // one shared expert
      // The plural name sets this apart from qwen2_moe's shared_expert. The width is that of one
      // routed expert because the config says n_shared_experts is 1; a larger number would
      // multiply it.
      linear(block + "shared_experts.gate_proj", width, h, false);
      linear(block + "shared_experts.up_proj", width, h, false);
      linear(block + "shared_experts.down_proj", h, width, false);
    }
  }
  out.push_back({"model.norm.weight", {h}, TensorRole::norm, h});
  if (phimoe) out.push_back({"model.norm.bias", {h}, TensorRole::linear_bias, h});
  if (!o.effective_tying()) {
    out.push_back({"lm_head.weight", {vocab_size, h}, TensorRole::linear_weight, h});
    if (phimoe) out.push_back({"lm_head.bias", {vocab_size}, TensorRole::linear_bias, h});
  }
  return out;
}

// Expects the general members to be in `c` already, since it removes or overwrites some of them.
void add_expert_config(const ModelOptions& o, nlohmann::json& c) {
  // This has to come before the switch, where some families write head_dim back.
  if (head_dim_is_derived(o.family)) c.erase("head_dim");
  c["num_experts_per_tok"] = o.experts_per_token;
  switch (o.family) {
    case Family::mixtral:
      // The braces build a one-element JSON array, not a plain string.
      c["architectures"] = {"MixtralForCausalLM"};
      c["num_local_experts"] = o.num_experts;
      c["head_dim"] = o.effective_head_dim();
      c["sliding_window"] = nullptr;
      c["router_aux_loss_coef"] = 0.02;
      break;
    case Family::phimoe:
      c["architectures"] = {"PhiMoEForCausalLM"};
      c["num_local_experts"] = o.num_experts;
      c["router_jitter_noise"] = 0.01;
      c["attention_bias"] = true;
      c["lm_head_bias"] = true;
      c["rope_scaling"] = nullptr;
      c["sliding_window"] = nullptr;
      break;
    case Family::qwen2_moe:
    case Family::qwen3_moe:
      c["architectures"] = {o.family == Family::qwen2_moe ? "Qwen2MoeForCausalLM" : "Qwen3MoeForCausalLM"};
      c["num_experts"] = o.num_experts;
      c["moe_intermediate_size"] = o.moe_intermediate_size;
      // Tells the loader whether the chosen experts' weights are rescaled to sum to 1: qwen3_moe
      // does, qwen2_moe does not.
      c["norm_topk_prob"] = o.family == Family::qwen3_moe;
      // A step of 1 and an empty mlp_only_layers mark each layer as routed, in agreement with
      // expert_layer.
      c["decoder_sparse_step"] = 1;
      c["mlp_only_layers"] = nlohmann::json::array();
      c["use_sliding_window"] = false;
      if (o.family == Family::qwen2_moe)
        c["shared_expert_intermediate_size"] = o.intermediate_size;
      else
        c["head_dim"] = o.effective_head_dim();
      break;
    case Family::deepseek:
    case Family::deepseek_v2:
    case Family::deepseek_v3:
      c["architectures"] = {o.family == Family::deepseek      ? "DeepseekForCausalLM"
                            : o.family == Family::deepseek_v2 ? "DeepseekV2ForCausalLM"
                                                              : "DeepseekV3ForCausalLM"};
      c["n_routed_experts"] = o.num_experts;
      c["n_shared_experts"] = 1;
      c["moe_intermediate_size"] = o.moe_intermediate_size;
      // Must agree with expert_layer, which makes only layer 0 dense; otherwise a loader would
      // look for expert tensors in the wrong layers.
      c["first_k_dense_replace"] = 1;
      c["moe_layer_freq"] = 1;
      c["attention_bias"] = false;
      break;
    default: break;
  }
  if (has_latent_attention(o.family)) {
    c["q_lora_rank"] = o.q_lora_rank;
    c["kv_lora_rank"] = o.kv_lora_rank;
    c["qk_rope_head_dim"] = o.qk_rope_head_dim;
    c["qk_nope_head_dim"] = o.qk_nope_head_dim;
    c["v_head_dim"] = o.v_head_dim;
    // Head widths come from the three members above, so a single head_dim would contradict them.
    // In the scaling below, the default 2048 positions give an original length of 512, stretched
    // by 4; the lower bound of 1 keeps fewer than 4 positions from giving 0.
    c.erase("head_dim");
    // Yarn as the published checkpoints stretch their contexts, here fourfold.
    c["rope_scaling"] = {{"type", "yarn"},
                         {"factor", 4.0},
                         {"original_max_position_embeddings", std::max(1, o.max_position_embeddings / 4)},
                         {"beta_fast", 32},
                         {"beta_slow", 1},
                         {"mscale", o.family == Family::deepseek_v3 ? 1.0 : 0.707},
                         {"mscale_all_dim", o.family == Family::deepseek_v3 ? 1.0 : 0.707}};
  }
  if (o.family == Family::deepseek_v2) {
    c["topk_method"] = "greedy";
    c["routed_scaling_factor"] = 1.0;
  }
  if (o.family == Family::deepseek_v3) {
    c["topk_method"] = "noaux_tc";
    c["scoring_func"] = "sigmoid";
    c["norm_topk_prob"] = true;
    c["routed_scaling_factor"] = 2.5;
    // Experts are split into two groups and a token uses only the better one. With 8 experts that
    // leaves 4 to choose from, so num_experts should be even and experts_per_token no more than
    // half of it.
    c["n_group"] = 2;
    c["topk_group"] = 1;
  }
}

}  // namespace tiny_models
