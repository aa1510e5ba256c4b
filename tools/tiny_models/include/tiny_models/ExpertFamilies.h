#pragma once
// The mixture-of-experts families (and deepseek's latent attention): their tensors, named
// as MLX stores them after stacking the experts, and their config.json members.

#include <vector>

#include <nlohmann/json.hpp>

#include "tiny_models/ModelOptions.h"
#include "tiny_models/TensorLayout.h"

namespace tiny_models {

// The tensors of an expert family (has_experts(options.family)), in tensor_layout's order.
std::vector<TensorSpec> expert_tensor_layout(const ModelOptions& options, int vocab_size);

// Adds the family's expert, latent-attention and naming members to `config`.
void add_expert_config(const ModelOptions& options, nlohmann::json& config);

}  // namespace tiny_models
