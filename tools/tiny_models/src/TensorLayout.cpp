/*
 * Lists the tensors of a model, with names, shapes and roles, in checkpoint order. tensor_layout
 * picks a function by family; that function computes its widths from the options and appends to
 * the result through a Builder. The functions share a frame of embedding, layers in order and an
 * output matrix where one is needed, and differ in names, biases, norms and fused projections.
 * Nothing here checks the options, so sizes that do not divide evenly must be refused beforehand
 * by validate.
 */
#include "tiny_models/TensorLayout.h"

#include "tiny_models/ExpertFamilies.h"

namespace tiny_models {

namespace {

// Appends tensors in the order a family's checkpoints list them.
struct Builder {
  // Refers to the caller's vector, which must outlive the Builder; the methods append straight to
  // the result.
  std::vector<TensorSpec>& out;

  // The weight is shaped {out, in}, so a row has in_features values. The bias is listed right
  // after its weight and carries the same input width.
  void linear(const std::string& name, int out_features, int in_features, bool bias) {
    out.push_back({name + ".weight", {out_features, in_features}, TensorRole::linear_weight, in_features});
    if (bias) out.push_back({name + ".bias", {out_features}, TensorRole::linear_bias, in_features});
  }
  // A norm's bias gets the role linear_bias, not norm, so code that goes by role treats it like
  // the bias of a linear layer.
  void norm(const std::string& name, int size, bool bias) {
    out.push_back({name + ".weight", {size}, TensorRole::norm, size});
    if (bias) out.push_back({name + ".bias", {size}, TensorRole::linear_bias, size});
  }
  void embedding(const std::string& name, int rows, int width) {
    out.push_back({name + ".weight", {rows, width}, TensorRole::embedding, width});
  }
};

// The llama shape and the families that keep its names with other norms, biases and MLPs.
void llama_like(const ModelOptions& o, int vocab_size, Builder& b) {
  const int h = o.hidden_size, d = o.effective_head_dim(), ff = o.intermediate_size;
  // The full projection widths need not equal the hidden size: hidden size 64 with 4 heads, head
  // dim 32 and 2 key/value heads gives q 128 and kv 64. The output projection maps q back to h.
  const int q = o.num_attention_heads * d, kv = o.effective_kv_heads() * d;
  const Family f = o.family;
  const bool layer_norm_bias = f == Family::starcoder2 || f == Family::stablelm || f == Family::phi;
  const bool qkv_bias = f == Family::qwen2 || f == Family::starcoder2 || f == Family::phi;
  const bool out_bias = f == Family::starcoder2 || f == Family::phi;
  // In these families attention and MLP share the input norm, so the layer has no
  // post_attention_layernorm.
  const bool parallel = f == Family::phi || f == Family::cohere || f == Family::cohere2;
  const bool no_norms = f == Family::olmo;
  b.embedding("model.embed_tokens", vocab_size, h);
  for (int i = 0; i < o.num_hidden_layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    // olmo2 normalizes after attention and after the MLP instead of before them, so it skips this
    // norm and gains post_feedforward_layernorm below. The norms of olmo have no weights to list.
    if (!no_norms && f != Family::olmo2) b.norm(p + "input_layernorm", h, layer_norm_bias);
    b.linear(p + "self_attn.q_proj", q, h, qkv_bias);
    b.linear(p + "self_attn.k_proj", kv, h, qkv_bias);
    b.linear(p + "self_attn.v_proj", kv, h, qkv_bias);
    b.linear(p + (f == Family::phi ? "self_attn.dense" : "self_attn.o_proj"), h, q, out_bias);
    if (o.qk_layernorm) {  // phi: one norm, with bias, for every head
      b.norm(p + "self_attn.q_layernorm", d, true);
      b.norm(p + "self_attn.k_layernorm", d, true);
    }
    // qwen3 normalizes per head, olmo2 across the whole projection. With 4 heads of 16 and 2
    // key/value heads, both qwen3 norms are 16 wide, while those of olmo2 are 64 and 32.
    if (f == Family::qwen3) {
      b.norm(p + "self_attn.q_norm", d, false);
      b.norm(p + "self_attn.k_norm", d, false);
    }
    if (f == Family::olmo2) {
      b.norm(p + "self_attn.q_norm", q, false);
      b.norm(p + "self_attn.k_norm", kv, false);
    }
    if (!no_norms && !parallel) b.norm(p + "post_attention_layernorm", h, layer_norm_bias);
    if (f == Family::olmo2) b.norm(p + "post_feedforward_layernorm", h, false);
    if (f == Family::phi) {
      b.linear(p + "mlp.fc1", ff, h, true);
      b.linear(p + "mlp.fc2", h, ff, true);
    } else if (f == Family::starcoder2) {
      b.linear(p + "mlp.c_fc", ff, h, true);
      b.linear(p + "mlp.c_proj", h, ff, true);
    } else {
      b.linear(p + "mlp.gate_proj", ff, h, false);
      b.linear(p + "mlp.up_proj", ff, h, false);
      b.linear(p + "mlp.down_proj", h, ff, false);
    }
  }
  if (!no_norms) b.norm(f == Family::phi ? "model.final_layernorm" : "model.norm", h, layer_norm_bias);
  // With tied weights the embedding doubles as the output matrix, so no lm_head is listed.
  if (!o.effective_tying()) b.linear("lm_head", vocab_size, h, f == Family::phi);
}

// gpt2 and gpt_bigcode: learned positions, fused c_attn, LayerNorms with biases.
void gpt_like(const ModelOptions& o, int vocab_size, Builder& b) {
  const int h = o.hidden_size, d = o.effective_head_dim(), ff = o.intermediate_size;
  const int q = o.num_attention_heads * d, kv = o.effective_kv_heads() * d;
  const std::string root = o.family == Family::gpt2 ? "model." : "transformer.";
  b.embedding(root + "wte", vocab_size, h);
  b.embedding(root + "wpe", o.max_position_embeddings, h);
  for (int i = 0; i < o.num_hidden_layers; ++i) {
    const std::string p = root + "h." + std::to_string(i) + ".";
    b.norm(p + "ln_1", h, true);
    // One matrix yields queries, keys and values. With 4 heads of 16, gpt2 has 4 key/value heads
    // and gets 64 + 2 x 64 = 192 outputs; gpt_bigcode has one and gets 64 + 2 x 16 = 96.
    b.linear(p + "attn.c_attn", q + 2 * kv, h, true);
    b.linear(p + "attn.c_proj", h, q, true);
    b.norm(p + "ln_2", h, true);
    b.linear(p + "mlp.c_fc", ff, h, true);
    b.linear(p + "mlp.c_proj", h, ff, true);
  }
  b.norm(root + "ln_f", h, true);
  if (!o.effective_tying()) b.linear("lm_head", vocab_size, h, false);
}

// Keys and values are as wide as queries in this family, hence 3 * q for the fused projection, and
// its weights are not tied, hence an output matrix without a condition. Both must stay in step
// with effective_kv_heads and fixed_tying.
void qwen(const ModelOptions& o, int vocab_size, Builder& b) {
  const int h = o.hidden_size, q = o.num_attention_heads * o.effective_head_dim(), ff = o.intermediate_size;
  b.embedding("transformer.wte", vocab_size, h);
  for (int i = 0; i < o.num_hidden_layers; ++i) {
    const std::string p = "transformer.h." + std::to_string(i) + ".";
    b.norm(p + "ln_1", h, false);
    b.linear(p + "attn.c_attn", 3 * q, h, true);
    b.linear(p + "attn.c_proj", h, q, false);
    b.norm(p + "ln_2", h, false);
    b.linear(p + "mlp.w1", ff, h, false);
    b.linear(p + "mlp.w2", ff, h, false);
    b.linear(p + "mlp.c_proj", h, ff, false);
  }
  b.norm("transformer.ln_f", h, false);
  b.linear("lm_head", vocab_size, h, false);
}

void internlm2(const ModelOptions& o, int vocab_size, Builder& b) {
  const int h = o.hidden_size, d = o.effective_head_dim(), ff = o.intermediate_size;
  const int q = o.num_attention_heads * d, kv = o.effective_kv_heads() * d;
  b.embedding("model.tok_embeddings", vocab_size, h);
  for (int i = 0; i < o.num_hidden_layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    b.norm(p + "attention_norm", h, false);
    b.linear(p + "attention.wqkv", q + 2 * kv, h, false);
    b.linear(p + "attention.wo", h, q, false);
    b.norm(p + "ffn_norm", h, false);
    b.linear(p + "feed_forward.w1", ff, h, false);
    b.linear(p + "feed_forward.w3", ff, h, false);
    // Despite its number, w2 is the projection back to the hidden size; w1 and w3 both go from h
    // to ff.
    b.linear(p + "feed_forward.w2", h, ff, false);
  }
  b.norm("model.norm", h, false);
  if (!o.effective_tying()) b.linear("output", vocab_size, h, false);
}

void openelm(const ModelOptions& o, int vocab_size, Builder& b) {
  const int h = o.hidden_size, d = o.effective_head_dim(), ff = o.intermediate_size;
  const int q = o.num_attention_heads * d, kv = o.effective_kv_heads() * d;
  b.embedding("transformer.token_embeddings", vocab_size, h);
  for (int i = 0; i < o.num_hidden_layers; ++i) {
    const std::string p = "transformer.layers." + std::to_string(i) + ".";
    b.norm(p + "attn_norm", h, false);
    b.linear(p + "attn.qkv_proj", q + 2 * kv, h, false);
    // These norms work per head, so queries and keys share the width d whatever the key/value head
    // count.
    b.norm(p + "attn.q_norm", d, false);
    b.norm(p + "attn.k_norm", d, false);
    b.linear(p + "attn.out_proj", h, q, false);
    b.norm(p + "ffn_norm", h, false);
    // With GLU an intermediate size of 128 makes proj_1 256 wide; proj_2 still reads 128, because
    // the two halves are multiplied into one.
    b.linear(p + "ffn.proj_1", o.ffn_with_glu ? 2 * ff : ff, h, false);  // [gate | up], or up
    b.linear(p + "ffn.proj_2", h, ff, false);
  }
  b.norm("transformer.norm", h, false);
  if (!o.effective_tying()) b.linear("lm_head", vocab_size, h, false);
}

void gpt_neox(const ModelOptions& o, int vocab_size, Builder& b) {
  const int h = o.hidden_size, q = o.num_attention_heads * o.effective_head_dim(), ff = o.intermediate_size;
  b.embedding("model.embed_in", vocab_size, h);
  for (int i = 0; i < o.num_hidden_layers; ++i) {
    const std::string p = "model.h." + std::to_string(i) + ".";
    b.norm(p + "input_layernorm", h, true);
    // Both norms are listed ahead of the attention, unlike in llama_like, where the second follows
    // it.
    b.norm(p + "post_attention_layernorm", h, true);
    b.linear(p + "attention.query_key_value", 3 * q, h, true);
    b.linear(p + "attention.dense", h, q, true);
    b.linear(p + "mlp.dense_h_to_4h", ff, h, true);
    b.linear(p + "mlp.dense_4h_to_h", h, ff, true);
  }
  b.norm("model.final_layer_norm", h, true);
  b.linear("model.embed_out", vocab_size, h, false);
}

// OLMo's original layout (as mlx-lm reads it): fused [q | k | v] and [up | gate], norms
// without weights, an embedding padded past the vocabulary.
void olmo_original(const ModelOptions& o, int vocab_size, Builder& b) {
  // The padded row count serves the embedding and the untied output matrix alike, so their shapes
  // agree.
  const int h = o.hidden_size, ff = o.intermediate_size, rows = olmo_embedding_rows(vocab_size);
  b.embedding("model.transformer.wte", rows, h);
  for (int i = 0; i < o.num_hidden_layers; ++i) {
    const std::string p = "model.transformer.blocks." + std::to_string(i) + ".";
    // Uses h where other layouts use q: validate holds olmo to a head dim of hidden size /
    // attention heads, so the two are equal.
    b.linear(p + "att_proj", 3 * h, h, false);
    b.linear(p + "attn_out", h, h, false);
    b.linear(p + "ff_proj", 2 * ff, h, false);
    b.linear(p + "ff_out", h, ff, false);
  }
  if (!o.effective_tying()) b.linear("model.transformer.ff_out", rows, h, false);
}

}  // namespace

// Expert families leave at once for their own layout. The default covers llama and the relatives
// that llama_like tells apart itself, such as phi and olmo2; a new enumerator without a case lands
// there too.
std::vector<TensorSpec> tensor_layout(const ModelOptions& o, int vocab_size) {
  if (has_experts(o.family)) return expert_tensor_layout(o, vocab_size);
  std::vector<TensorSpec> out;
  Builder b{out};
  switch (o.family) {
    case Family::qwen: qwen(o, vocab_size, b); break;
    case Family::gpt2:
    case Family::gpt_bigcode: gpt_like(o, vocab_size, b); break;
    case Family::internlm2: internlm2(o, vocab_size, b); break;
    case Family::openelm: openelm(o, vocab_size, b); break;
    case Family::gpt_neox: gpt_neox(o, vocab_size, b); break;
    case Family::olmo:
      if (o.olmo_original) {
        olmo_original(o, vocab_size, b);
        break;
      }
      llama_like(o, vocab_size, b);
      break;
    default: llama_like(o, vocab_size, b); break;
  }
  return out;
}

// Turns "lm_head.weight" into "lm_head"; a name with another ending, such as ".bias", comes back
// unchanged. The size test comes first so that the unsigned subtraction cannot wrap on short
// names, and it keeps a bare ".weight" from becoming empty.
std::string layer_prefix(const std::string& weight_name) {
  const std::string suffix = ".weight";
  if (weight_name.size() > suffix.size() &&
      weight_name.compare(weight_name.size() - suffix.size(), suffix.size(), suffix) == 0)
    return weight_name.substr(0, weight_name.size() - suffix.size());
  return weight_name;
}

}  // namespace tiny_models
