#pragma once
// Writes a tiny Qwen3-VL model folder: a qwen3 text model under "language_model.", the
// vision tower with learned positions, patch merger and deepstack mergers under
// "vision_tower.", config.json with "text_config" and "vision_config",
// preprocessor_config.json, and the byte-level tokenizer with the vision tokens and the
// family's chat template.

#include <filesystem>
#include <vector>

#include "tiny_models/ModelOptions.h"
#include "tiny_models/TinyModel.h"

namespace tiny_models {

struct Qwen3VisionOptions {
  int hidden_size = 32;
  int depth = 4;
  int num_heads = 2;
  int intermediate_size = 64;
  int num_position_embeddings = 36;          // a 6 x 6 grid
  std::vector<int> deepstack_indexes{0, 2};  // blocks feeding the first text layers
  int shortest_edge = 32 * 32 * 16;          // min pixels
  int longest_edge = 32 * 32 * 64;           // max pixels
};

// The MLX layout as mlx-vlm converts it: quantized, every linear and embedding layer whose
// weight size is a multiple of 64 is, the vision tower's included (the patch convolution
// and norms stay float). The text model's head dim must split into the mrope sections
// (a multiple of 2, at least 8). Throws std::invalid_argument for bad options,
// std::runtime_error for I/O.
GeneratedModel write_tiny_qwen3_vision_model(const ModelOptions& options, const Qwen3VisionOptions& vision,
                                             const std::filesystem::path& folder);

}  // namespace tiny_models
