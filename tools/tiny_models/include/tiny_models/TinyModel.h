#pragma once
// Writes a tiny language model folder: config.json, model weights (one safetensors file
// or shards with an index), tokenizer.json, tokenizer_config.json, generation_config.json.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tiny_models/ModelOptions.h"

namespace tiny_models {

struct GeneratedModel {
  std::filesystem::path folder;
  nlohmann::json config;
  std::vector<std::string> files;  // names inside `folder`, sorted
};

// Creates `folder` if needed and replaces any weights a previous run left there.
// Throws std::invalid_argument for bad options and std::runtime_error for I/O and
// unreadable tokenizer files.
GeneratedModel write_tiny_model(const ModelOptions& options, const std::filesystem::path& folder);

// The config.json for `options` with a tokenizer of `vocab_size` ids.
nlohmann::json make_config(const ModelOptions& options, int vocab_size, int bos_token_id, int eos_token_id);

}  // namespace tiny_models
