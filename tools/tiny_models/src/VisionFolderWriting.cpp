/*
 * Helpers for writing a model folder: JSON output, tokenizer and config additions, tensor renaming
 * and the weight writer. WeightWriter collects tensors in memory through put_as, and nothing
 * reaches disk until save, which needs the folder to exist already.
 */
#include "tiny_models/VisionFolderWriting.h"

#include <fstream>
#include <stdexcept>

#include "tensor/ops.h"
#include "tensor/quantized.h"
#include "tensor/safetensors.h"
#include "tiny_models/ByteLevelTokenizer.h"

namespace tiny_models {

namespace fs = std::filesystem;

void write_json(const fs::path& path, const nlohmann::json& value) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << value.dump(2) << "\n";
  // Closing before the check flushes the buffer, so a full disk is reported as well as a failed
  // open.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void create_model_folder(const fs::path& folder) {
  // With the error code overload, an existing folder is no error and real failures get a message
  // naming the path.
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::runtime_error("cannot create " + folder.string() + ": " + ec.message());
}

void add_special_token(nlohmann::json& tokenizer, const std::string& content) {
  // The new id is the tokenizer's size before the push, so ids follow the order of calls.
  tokenizer["added_tokens"].push_back({{"id", tokenizer_size(tokenizer)},
                                       {"content", content},
                                       {"single_word", false},
                                       {"lstrip", false},
                                       {"rstrip", false},
                                       {"normalized", false},
                                       {"special", true}});
}

void add_quantization(nlohmann::json& config, const ModelOptions& o) {
  if (o.quantized()) config["quantization"] = {{"group_size", o.quant_group_size}, {"bits", o.quant_bits}};
}

const char* torch_dtype_name(tensor::Dtype dtype) {
  return dtype == tensor::float32 ? "float32" : dtype == tensor::float16 ? "float16" : "bfloat16";
}

std::string language_model_name(const std::string& name) {
  // Both tests match only at the start: "model.norm.weight" becomes
  // "language_model.model.norm.weight", and other names pass unchanged.
  if (name.rfind("model.", 0) == 0 || name.rfind("lm_head", 0) == 0) return "language_model." + name;
  return name;
}

void WeightWriter::put_as(const TensorSpec& spec, const std::string& name, bool quantize,
                          bool plus_one_norm) {
  tensor::Array drawn = draw_tensor(spec, o_.seed);
  // Stores the norm weight as its offset from one, so 1.25 is kept as 0.25.
  if (plus_one_norm) drawn = tensor::subtract(drawn, tensor::Array(1.0f));
  // The reference copy is taken before the dtype cast and quantization, so it holds the values
  // without their rounding.
  if (!o_.reference_weights.empty()) reference_.emplace(name, drawn);
  const tensor::Array w = tensor::astype(drawn, o_.dtype);
  if (quantize) {
    // A quantized layer becomes three arrays under one prefix, and scales and biases are needed to
    // unpack the weight.
    auto [packed, scales, biases] = tensor::quantize(w, o_.quant_group_size, o_.quant_bits);
    const std::string p = layer_prefix(name);
    arrays_.emplace(p + ".weight", packed);
    arrays_.emplace(p + ".scales", scales);
    arrays_.emplace(p + ".biases", biases);
  } else {
    arrays_.emplace(name, w);
  }
}

void WeightWriter::save(const fs::path& folder) const {
  // Clears weight files left by an earlier run, which a loader could pick up beside the new one.
  // This must precede both saves, since the reference file may lie in the same folder.
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors") fs::remove(entry.path());
  tensor::save_safetensors((folder / "model.safetensors").string(), arrays_, {{"format", "mlx"}});
  if (!o_.reference_weights.empty())
    tensor::save_safetensors(o_.reference_weights.string(), reference_, {{"format", "mlx"}});
}

}  // namespace tiny_models
