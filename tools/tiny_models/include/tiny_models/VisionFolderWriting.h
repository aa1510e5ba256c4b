#pragma once

// The steps the vision-language generators share in writing a model's folder.

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "tensor/Array.h"
#include "tiny_models/ModelOptions.h"
#include "tiny_models/TensorLayout.h"

namespace tiny_models {

// Writes `value` as indented JSON; throws std::runtime_error when it cannot.
void write_json(const std::filesystem::path& path, const nlohmann::json& value);

// Creates `folder` and its parents; throws std::runtime_error when it cannot.
void create_model_folder(const std::filesystem::path& folder);

// Appends `content` to tokenizer.json's added tokens as a special token with the next id.
void add_special_token(nlohmann::json& tokenizer, const std::string& content);

// config.json's "quantization" member where the options quantize the weights.
void add_quantization(nlohmann::json& config, const ModelOptions& o);

// The torch_dtype config.json names for the weights' type.
const char* torch_dtype_name(tensor::Dtype dtype);

// The language model's tensors under MLX's vision-language names.
std::string language_model_name(const std::string& name);

// The weights: float tensors drawn from the seed, quantized where asked; gemma's norms
// (which scale by 1 + w) drawn around 0. save() writes model.safetensors in place of any
// earlier shards, and the float draws where the options ask for reference weights.
class WeightWriter {
 public:
  explicit WeightWriter(const ModelOptions& o) : o_(o) {}
  void put(const TensorSpec& spec, bool quantize, bool plus_one_norm = false) {
    put_as(spec, spec.name, quantize, plus_one_norm);
  }
  // Draws `spec` (its name keys the draw) and stores it under `name`.
  void put_as(const TensorSpec& spec, const std::string& name, bool quantize, bool plus_one_norm = false);
  void save(const std::filesystem::path& folder) const;

 private:
  const ModelOptions& o_;
  std::map<std::string, tensor::Array> arrays_, reference_;
};

}  // namespace tiny_models
