/*
 * Builds a small Qwen2-VL or Qwen2.5-VL checkpoint folder with generated weights. The options are
 * checked first, then the tokenizer is built, because its final size sets the vocabulary for both
 * the weights and the config. Text and vision tensors go through one WeightWriter into a single
 * safetensors file, and the JSON files follow. The flag v.qwen2_5 picks the variant and must
 * select the same one in the tensor layout, the config and the preprocessor.
 */
#include "tiny_models/TinyVisionModel.h"

#include <stdexcept>

#include "tiny_models/ByteLevelTokenizer.h"
#include "tiny_models/TensorLayout.h"
#include "tiny_models/VisionFolderWriting.h"

namespace tiny_models {

namespace fs = std::filesystem;

namespace {

// Shared by the patch embedding shape, the vision config and the preprocessor config, so the three
// cannot drift apart.
constexpr int kPatch = 14, kMerge = 2, kFrames = 2;

// Lists the vision tensors by name, shape, role and input count. out_hidden must be the text
// model's width, since the merger's last layer projects image features into it.
std::vector<TensorSpec> vision_layout(const VisionOptions& v, int out_hidden) {
  const std::string p = "vision_tower.";
  // The merger joins kMerge x kMerge neighbouring patches into one vector, so a width of 32 gives
  // 32 * 2 * 2 = 128.
  const int H = v.hidden_size, I = v.intermediate_size, merged = H * kMerge * kMerge;
  std::vector<TensorSpec> specs;
  // The channel axis comes last. Each output sees 3 * 2 * 14 * 14 = 1176 inputs, and there is no
  // bias tensor.
  specs.push_back({p + "patch_embed.proj.weight",
                   {H, kFrames, kPatch, kPatch, 3},
                   TensorRole::linear_weight,
                   3 * kFrames * kPatch * kPatch});
  auto linear = [&](const std::string& name, int out, int in) {
    specs.push_back({name + ".weight", {out, in}, TensorRole::linear_weight, in});
    specs.push_back({name + ".bias", {out}, TensorRole::linear_bias, in});
  };
  // Qwen2.5-VL norms carry a weight only; the older variant also needs a bias.
  auto norm = [&](const std::string& name, int size) {
    specs.push_back({name + ".weight", {size}, TensorRole::norm, size});
    if (!v.qwen2_5) specs.push_back({name + ".bias", {size}, TensorRole::linear_bias, size});
  };
  for (int i = 0; i < v.depth; ++i) {
    const std::string b = p + "blocks." + std::to_string(i) + ".";
    norm(b + "norm1", H);
    norm(b + "norm2", H);
    // One matrix yields query, key and value together, hence three times the width.
    linear(b + "attn.qkv", 3 * H, H);
    linear(b + "attn.proj", H, H);
    // Qwen2.5-VL uses a gated MLP with three projections, Qwen2-VL a plain one with two.
    if (v.qwen2_5) {
      linear(b + "mlp.gate_proj", I, H);
      linear(b + "mlp.up_proj", I, H);
      linear(b + "mlp.down_proj", H, I);
    } else {
      linear(b + "mlp.fc1", I, H);
      linear(b + "mlp.fc2", H, I);
    }
  }
  norm(p + "merger.ln_q", H);
  linear(p + "merger.mlp.0", merged, merged);
  linear(p + "merger.mlp.2", out_hidden, merged);
  return specs;
}

// The family's chat template as its instruct models ship it: a default system turn, and
// each image of a message's content list as one placeholder between the vision markers.
const char* const kQwenVisionChatTemplate =
    "{% set image_count = namespace(value=0) %}{% set video_count = namespace(value=0) %}"
    "{% for message in messages %}{% if loop.first and message['role'] != 'system' %}"
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n{% endif %}"
    "<|im_start|>{{ message['role'] }}\n{% if message['content'] is string %}"
    "{{ message['content'] }}<|im_end|>\n{% else %}{% for content in message['content'] %}"
    "{% if content['type'] == 'image' or 'image' in content or 'image_url' in content %}"
    "{% set image_count.value = image_count.value + 1 %}{% if add_vision_id %}Picture "
    "{{ image_count.value }}: {% endif %}<|vision_start|><|image_pad|><|vision_end|>"
    "{% elif content['type'] == 'video' or 'video' in content %}"
    "{% set video_count.value = video_count.value + 1 %}{% if add_vision_id %}Video "
    "{{ video_count.value }}: {% endif %}<|vision_start|><|video_pad|><|vision_end|>"
    "{% elif 'text' in content %}{{ content['text'] }}{% endif %}{% endfor %}<|im_end|>\n"
    "{% endif %}{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

}  // namespace

GeneratedModel write_tiny_vision_model(const ModelOptions& options, const VisionOptions& v,
                                       const fs::path& folder) {
  // Works on a copy so that the family can be forced to qwen2 without touching the caller's
  // options.
  ModelOptions o = options;
  o.family = Family::qwen2;
  const int D = o.effective_head_dim();
  // The rotary split further down needs this: a head dim of 4 gives 2 pairs and 2 / 4 = 0 for the
  // time section, while 8 gives sections 1, 1 and 2.
  if (D % 4 != 0 || D < 8) throw std::invalid_argument("head dim must be a multiple of 4 and at least 8");
  // A width of 32 with 4 heads gives 8 per head and passes; 24 with 4 heads gives 6 and is
  // rejected.
  if (v.hidden_size % v.num_heads != 0 || (v.hidden_size / v.num_heads) % 4 != 0)
    throw std::invalid_argument("vision heads must split the width into multiples of 4");
  if (!o.tokenizer_json.empty()) throw std::invalid_argument("vision models use the generated tokenizer");

  nlohmann::json tokenizer = make_byte_level_tokenizer(o.bpe_merges);
  // Must run before the vocabulary size is read, or the embedding would have no rows for these
  // ids.
  for (const char* token : {"<|vision_start|>", "<|vision_end|>", "<|image_pad|>"})
    add_special_token(tokenizer, token);
  nlohmann::json tokenizer_config = make_tokenizer_config(tokenizer, o.max_position_embeddings);
  tokenizer_config["chat_template"] = kQwenVisionChatTemplate;
  const int vocab_size = tokenizer_size(tokenizer);
  const int endoftext = added_token_id(tokenizer, "<|endoftext|>");
  const int im_end = added_token_id(tokenizer, "<|im_end|>");

  // Comes after the option checks, so rejected options leave no folder behind.
  create_model_folder(folder);

  WeightWriter weights(o);
  // Quantization applies to text tensors alone, and only to roles that allow it; the vision tower
  // is stored unquantized.
  for (const TensorSpec& spec : tensor_layout(o, vocab_size))
    weights.put_as(spec, language_model_name(spec.name), o.quantized() && is_quantizable(spec.role));
  for (const TensorSpec& spec : vision_layout(v, o.hidden_size)) weights.put(spec, false);

  weights.save(folder);

  // Splits the rotary pairs among time, height and width, with width taking the remainder so the
  // sections sum to pairs. For D = 12: pairs = 6, t = 1, h = 2, width = 3.
  const int pairs = D / 2, t = pairs / 4, h = (pairs - t) / 2;
  nlohmann::json config = make_config(o, vocab_size, endoftext, im_end);
  config["architectures"] = {v.qwen2_5 ? "Qwen2_5_VLForConditionalGeneration"
                                       : "Qwen2VLForConditionalGeneration"};
  config["model_type"] = v.qwen2_5 ? "qwen2_5_vl" : "qwen2_vl";
  config["rope_scaling"] = {{"type", "mrope"}, {"mrope_section", {t, h, pairs - t - h}}};
  config["image_token_id"] = added_token_id(tokenizer, "<|image_pad|>");
  config["vision_start_token_id"] = added_token_id(tokenizer, "<|vision_start|>");
  config["vision_end_token_id"] = added_token_id(tokenizer, "<|vision_end|>");
  nlohmann::json vision = {{"depth", v.depth},
                           {"num_heads", v.num_heads},
                           {"patch_size", kPatch},
                           {"spatial_merge_size", kMerge},
                           {"temporal_patch_size", kFrames},
                           {"in_chans", 3}};
  // The key hidden_size changes meaning between variants: here it is the tower's width and
  // out_hidden_size the text width, whereas below embed_dim is the tower's width and hidden_size
  // the text width.
  if (v.qwen2_5) {
    vision["model_type"] = "qwen2_5_vl";
    vision["hidden_size"] = v.hidden_size;
    vision["intermediate_size"] = v.intermediate_size;
    vision["out_hidden_size"] = o.hidden_size;
    vision["window_size"] = v.window_size;
    vision["fullatt_block_indexes"] = nlohmann::json::array();
    // Lists the odd blocks as full attention, leaving the others windowed: depth 4 gives [1, 3],
    // and depth 1 gives an empty list.
    for (int i = 1; i < v.depth; i += 2) vision["fullatt_block_indexes"].push_back(i);
    vision["hidden_act"] = "silu";
  } else {
    vision["model_type"] = "qwen2_vl";
    vision["embed_dim"] = v.hidden_size;
    vision["hidden_size"] = o.hidden_size;
    // The cast keeps the fraction: 48 over 32 must give 1.5, where integer division would give 1.
    vision["mlp_ratio"] = double(v.intermediate_size) / v.hidden_size;
    vision["hidden_act"] = "quick_gelu";
  }
  config["vision_config"] = vision;

  // Patch, merge and frame sizes must match the vision config, or the prepared patches would not
  // fit the patch embedding.
  const nlohmann::json preprocessor = {
      {"do_convert_rgb", true},
      {"do_normalize", true},
      {"do_rescale", true},
      {"do_resize", true},
      {"image_mean", {0.48145466, 0.4578275, 0.40821073}},
      {"image_std", {0.26862954, 0.26130258, 0.27577711}},
      {"image_processor_type", "Qwen2VLImageProcessor"},
      {"processor_class", v.qwen2_5 ? "Qwen2_5_VLProcessor" : "Qwen2VLProcessor"},
      {"min_pixels", v.min_pixels},
      {"max_pixels", v.max_pixels},
      {"merge_size", kMerge},
      {"patch_size", kPatch},
      {"temporal_patch_size", kFrames},
      {"resample", 3},
      {"rescale_factor", 1.0 / 255.0},
  };
  write_json(folder / "config.json", config);
  write_json(folder / "preprocessor_config.json", preprocessor);
  write_json(folder / "tokenizer.json", tokenizer);
  write_json(folder / "tokenizer_config.json", tokenizer_config);
  // Two end tokens let generation stop at the end of a chat turn or at the end of text.
  write_json(
      folder / "generation_config.json",
      {{"bos_token_id", endoftext}, {"pad_token_id", endoftext}, {"eos_token_id", {im_end, endoftext}}});
  // The file list is kept by hand, so update it whenever a write above is added or removed.
  GeneratedModel result{folder,
                        config,
                        {"config.json", "generation_config.json", "model.safetensors",
                         "preprocessor_config.json", "tokenizer.json", "tokenizer_config.json"}};
  return result;
}

}  // namespace tiny_models
