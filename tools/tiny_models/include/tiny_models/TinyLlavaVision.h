#pragma once
// Writes a tiny vision-language model folder of the LLaVA kind as mlx-community converts
// them: a llama (or mistral) decoder under "language_model.", a vision tower under
// "vision_tower.vision_model." (CLIP, or Pixtral's), the two-layer projector under
// "multi_modal_projector.", config.json with "text_config" and "vision_config",
// preprocessor_config.json, and the byte-level tokenizer with the family's image tokens.

#include <filesystem>
#include <string>

#include "tiny_models/ModelOptions.h"
#include "tiny_models/TinyModel.h"

namespace tiny_models {

enum class LlavaKind {
  llava,       // CLIP tower, "<image>" repeated once a patch
  pixtral,     // Pixtral tower (RMSNorm, 2-D rotary, gated MLP), "[IMG]" rows with breaks
  llava_next,  // CLIP tower over tiles of the image and the whole, "image_newline" closing rows
};

struct LlavaOptions {
  LlavaKind kind = LlavaKind::llava;
  int hidden_size = 32;
  int layers = 3;
  int num_heads = 2;
  int intermediate_size = 48;
  int image_size = 84;                      // CLIP: the square the tower takes; Pixtral: its largest side
  int patch_size = 14;                      // Pixtral: 16 is the real one
  int feature_layer = -2;                   // CLIP; Pixtral uses the last layer (-1)
  std::string select_strategy = "default";  // CLIP: "default" drops the class token, "full" keeps it
};

// The vision tower stays in the float type when the text model is quantized; the projector
// is quantized with it, as mlx-vlm converts. Throws std::invalid_argument for bad options,
// std::runtime_error for I/O.
GeneratedModel write_tiny_llava_model(const ModelOptions& options, const LlavaOptions& vision,
                                      const std::filesystem::path& folder);

}  // namespace tiny_models
