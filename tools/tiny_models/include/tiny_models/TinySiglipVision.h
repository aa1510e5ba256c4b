#pragma once
// Writes tiny vision-language model folders of the families with a SigLIP vision tower, in
// the MLX community's layout: Gemma 3 ("gemma3": the tower under "vision_tower.vision_model.",
// the pooling projector under "multi_modal_projector.", a gemma3_text model under
// "language_model."), Idefics3 and SmolVLM (below) and PaliGemma ("paligemma": the tower, a linear projector
// under "multi_modal_projector.linear", a gemma or gemma2 model, no chat template), with config.json,
// preprocessor_config.json, and the byte-level tokenizer with the family's special tokens and chat template.

#include <filesystem>

#include "tiny_models/ModelOptions.h"
#include "tiny_models/TinyModel.h"

namespace tiny_models {

struct SiglipOptions {
  int hidden_size = 32;  // the tower's
  int layers = 2;
  int heads = 2;
  int intermediate_size = 48;
  int patch_size = 14;
  int image_size = 112;       // 8 x 8 patches
  int tokens_per_image = 16;  // Gemma 3: patches pooled to 4 x 4 tokens
  int sliding_window = 8;     // Gemma 3's text model: shorter than the prompt
  int resample = 2;           // PIL's code: 2 bilinear
  bool gemma2 = false;        // PaliGemma 2: a gemma2 language model
  int scale_factor = 2;       // Idefics3 / SmolVLM: the connector's pixel shuffle
  int longest_edge = 0;       // Idefics3 / SmolVLM: an image's longest edge (0: two tiles)
};

// Text sizes, float type, quantization and seed come from `options` (its family is
// ignored); the tower stays in the float type when the text model is quantized, as MLX's
// converter leaves it. Throws std::invalid_argument for bad options, std::runtime_error
// for I/O.
GeneratedModel write_tiny_gemma3_vision_model(const ModelOptions& options, const SiglipOptions& vision,
                                              const std::filesystem::path& folder);

// The tokens per image are the tower's patches; the projector is quantized with the text
// model, as MLX's converter does.
GeneratedModel write_tiny_paligemma_model(const ModelOptions& options, const SiglipOptions& vision,
                                          const std::filesystem::path& folder);

// Idefics3 ("idefics3") or SmolVLM ("smolvlm", `smolvlm`): the tower under "vision_model.",
// the connector under "connector.modality_projection.proj" (quantized with the text model),
// a llama model under "language_model.", the image split into tiles of the tower's size with
// Lanczos resampling, and SmolVLM's chat template.
GeneratedModel write_tiny_idefics3_model(const ModelOptions& options, const SiglipOptions& vision,
                                         bool smolvlm, const std::filesystem::path& folder);

}  // namespace tiny_models
