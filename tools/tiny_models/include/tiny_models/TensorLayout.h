#pragma once
// The float tensors a model of a family holds, before quantization, named as the
// MLX community's checkpoints name them.

#include <string>
#include <vector>

#include "tensor/Array.h"
#include "tiny_models/ModelOptions.h"

namespace tiny_models {

enum class TensorRole {
  embedding,
  linear_weight,
  linear_bias,
  norm,
  router_bias,  // a router's correction bias: kept in float32, as converters keep it
};

struct TensorSpec {
  std::string name;  // "model.layers.0.self_attn.q_proj.weight"
  tensor::Shape shape;
  TensorRole role;
  int fan_in;  // the input width, for the scale of the random draw
};

// In a fixed order: embedding, then each layer, then the final norm and lm_head (untied only).
std::vector<TensorSpec> tensor_layout(const ModelOptions& options, int vocab_size);

// Embeddings and linear weights are the layers MLX quantizes.
inline bool is_quantizable(TensorRole role) {
  return role == TensorRole::embedding || role == TensorRole::linear_weight;
}

// The float32 values the generator draws for `spec`: a key of their own from the seed and
// the tensor's name.
tensor::Array draw_tensor(const TensorSpec& spec, uint64_t seed);

// The embedding rows of OLMo's original layout: the vocabulary padded to a multiple of 64.
inline int olmo_embedding_rows(int vocab_size) { return (vocab_size + 63) / 64 * 64; }

// "x.weight" -> "x" (the prefix of a quantized layer's "scales" and "biases").
std::string layer_prefix(const std::string& weight_name);

}  // namespace tiny_models
