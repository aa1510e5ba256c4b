#pragma once
// Writes a tiny vision-language model folder of the Qwen2-VL kind: the text model of
// `options` (a qwen2 decoder under "language_model."), a vision tower and patch merger under
// "vision_tower.", config.json with its "vision_config", preprocessor_config.json, and the
// byte-level tokenizer with the vision tokens added.

#include <filesystem>

#include "tiny_models/ModelOptions.h"
#include "tiny_models/TinyModel.h"

namespace tiny_models {

struct VisionOptions {
  bool qwen2_5 = true;  // qwen2_5_vl (RMSNorm, gated MLP, windows); false: qwen2_vl
  int hidden_size = 32;
  int depth = 4;
  int num_heads = 2;
  int intermediate_size = 48;
  int window_size = 112;  // pixels: 4 merged tokens a side
  int min_pixels = 56 * 56;
  int max_pixels = 28 * 28 * 64;
};

// The MLX layout: the vision tower stays in the float type when the text model is
// quantized. Throws std::invalid_argument for bad options, std::runtime_error for I/O.
GeneratedModel write_tiny_vision_model(const ModelOptions& options, const VisionOptions& vision,
                                       const std::filesystem::path& folder);

}  // namespace tiny_models
