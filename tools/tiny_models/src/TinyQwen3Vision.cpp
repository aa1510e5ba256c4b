/*
 * Writes a tiny Qwen3-VL checkpoint: a Qwen3 text model, a vision tower with its mergers, and the
 * config, preprocessor and tokenizer files to go with them. The options are checked before the
 * folder is created. The special vision tokens join the tokenizer before the vocabulary is
 * measured, and that size shapes the text tensors. Text and vision weights pass through one writer
 * and are saved together, and the text config from make_config is nested inside the outer one.
 */
#include "tiny_models/TinyQwen3Vision.h"

#include <stdexcept>

#include "tiny_models/ByteLevelTokenizer.h"
#include "tiny_models/TensorLayout.h"
#include "tiny_models/VisionFolderWriting.h"

namespace tiny_models {

namespace fs = std::filesystem;

namespace {

// These shape the tensors and also go into the config and the preprocessor file. Using the same
// constants in all three places keeps them in agreement.
constexpr int kPatch = 16, kMerge = 2, kFrames = 2;

std::vector<TensorSpec> vision_layout(const Qwen3VisionOptions& v, int out_hidden) {
  const std::string p = "vision_tower.";
  // A merger joins 2 x 2 neighbouring patches into one vector, so a width of 32 becomes 128.
  const int H = v.hidden_size, I = v.intermediate_size, merged = H * kMerge * kMerge;
  std::vector<TensorSpec> specs;
  // The convolution is stored channels-last: output, frames, height, width, colours. One output
  // sees 3 * 2 * 16 * 16 = 1536 inputs, which is its fan-in.
  specs.push_back({p + "patch_embed.proj.weight",
                   {H, kFrames, kPatch, kPatch, 3},
                   TensorRole::linear_weight,
                   3 * kFrames * kPatch * kPatch});
  specs.push_back({p + "patch_embed.proj.bias", {H}, TensorRole::linear_bias, 3 * kFrames * kPatch * kPatch});
  specs.push_back({p + "pos_embed.weight", {v.num_position_embeddings, H}, TensorRole::embedding, H});
  auto linear = [&](const std::string& name, int out, int in) {
    specs.push_back({name + ".weight", {out, in}, TensorRole::linear_weight, in});
    specs.push_back({name + ".bias", {out}, TensorRole::linear_bias, in});
  };
  // The bias takes the linear_bias role, because values of the norm role are drawn around one and
  // would shift the output instead of scaling it.
  auto norm = [&](const std::string& name, int size) {
    specs.push_back({name + ".weight", {size}, TensorRole::norm, size});
    specs.push_back({name + ".bias", {size}, TensorRole::linear_bias, size});
  };
  for (int i = 0; i < v.depth; ++i) {
    const std::string b = p + "blocks." + std::to_string(i) + ".";
    norm(b + "norm1", H);
    norm(b + "norm2", H);
    // One matrix yields query, key and value together, hence three times the width in rows.
    linear(b + "attn.qkv", 3 * H, H);
    linear(b + "attn.proj", H, H);
    linear(b + "mlp.linear_fc1", I, H);
    linear(b + "mlp.linear_fc2", H, I);
  }
  // This merger normalizes single patches before they are joined, so its norm has the plain width.
  // The deepstack mergers below normalize after joining and need the merged width.
  norm(p + "merger.norm", H);
  linear(p + "merger.linear_fc1", merged, merged);
  linear(p + "merger.linear_fc2", out_hidden, merged);
  // The mergers are numbered by their place in the list and not by block: indexes 1 and 3 give
  // mergers 0 and 1.
  for (size_t k = 0; k < v.deepstack_indexes.size(); ++k) {
    const std::string d = p + "deepstack_merger_list." + std::to_string(k) + ".";
    norm(d + "norm", merged);
    linear(d + "linear_fc1", merged, merged);
    linear(d + "linear_fc2", out_hidden, merged);
  }
  return specs;
}

// The family's chat template as its instruct models ship it, without tools: no default
// system turn, and each image of a message's content list as one placeholder between the
// vision markers.
const char* const kQwen3VisionChatTemplate =
    "{% set image_count = namespace(value=0) %}{% for message in messages %}"
    "<|im_start|>{{ message['role'] }}\n{% if message['content'] is string %}{{ message['content'] }}"
    "{% else %}{% for content in message['content'] %}"
    "{% if content['type'] == 'image' or 'image' in content or 'image_url' in content %}"
    "{% set image_count.value = image_count.value + 1 %}{% if add_vision_id %}Picture "
    "{{ image_count.value }}: {% endif %}<|vision_start|><|image_pad|><|vision_end|>"
    "{% elif content['type'] == 'video' or 'video' in content %}<|vision_start|><|video_pad|><|vision_end|>"
    "{% elif 'text' in content %}{{ content['text'] }}{% endif %}{% endfor %}{% endif %}<|im_end|>\n"
    "{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}";

// mlx-vlm's rule for what it quantizes: linear and embedding layers whose weight size is
// a multiple of 64.
bool quantized_by_mlx_vlm(const TensorSpec& spec) {
  if (spec.role != TensorRole::embedding && spec.role != TensorRole::linear_weight) return false;
  if (spec.shape.size() != 2) return false;  // the patch convolution
  // The whole element count matters here and not the row length or the group size: 96 x 32 = 3072
  // passes, 10 x 10 = 100 does not.
  return (spec.shape[0] * spec.shape[1]) % 64 == 0;
}

}  // namespace

GeneratedModel write_tiny_qwen3_vision_model(const ModelOptions& options, const Qwen3VisionOptions& v,
                                             const fs::path& folder) {
  ModelOptions o = options;
  // The text half is always Qwen3, so the caller's family is overridden on the copy.
  o.family = Family::qwen3;
  const int D = o.effective_head_dim();
  // Rotary positions work on pairs of values, so the head dim has to be even. The minimum of 8
  // gives 4 pairs, split below into 2, 1 and 1.
  if (D % 2 != 0 || D < 8) throw std::invalid_argument("head dim must be even and at least 8");
  // The tower's rotary positions share each head between height and width, and each axis needs
  // pairs, hence multiples of 4.
  if (v.hidden_size % v.num_heads != 0 || (v.hidden_size / v.num_heads) % 4 != 0)
    throw std::invalid_argument("vision heads must split the width into multiples of 4");
  // Each deepstack output is added after a text layer of its own, so there cannot be more of them
  // than layers.
  if (v.deepstack_indexes.size() > size_t(o.num_hidden_layers))
    throw std::invalid_argument("more deepstack blocks than text layers");
  for (int i : v.deepstack_indexes)
    if (i < 0 || i >= v.depth) throw std::invalid_argument("a deepstack index names no block");
  if (!o.tokenizer_json.empty()) throw std::invalid_argument("vision models use the generated tokenizer");

  nlohmann::json tokenizer = make_byte_level_tokenizer(o.bpe_merges);
  // The tokens must be added before the vocabulary is measured, or their ids would have no rows in
  // the embedding.
  for (const char* token : {"<|vision_start|>", "<|vision_end|>", "<|image_pad|>", "<|video_pad|>"})
    add_special_token(tokenizer, token);
  nlohmann::json tokenizer_config = make_tokenizer_config(tokenizer, o.max_position_embeddings);
  tokenizer_config["chat_template"] = kQwen3VisionChatTemplate;
  const int vocab_size = tokenizer_size(tokenizer);
  const int endoftext = added_token_id(tokenizer, "<|endoftext|>");
  const int im_end = added_token_id(tokenizer, "<|im_end|>");

  create_model_folder(folder);

  WeightWriter weights(o);
  // Text tensors are chosen for quantization by role, vision tensors below by the rule of mlx-vlm.
  for (const TensorSpec& spec : tensor_layout(o, vocab_size))
    weights.put_as(spec, language_model_name(spec.name), o.quantized() && is_quantizable(spec.role));
  for (const TensorSpec& spec : vision_layout(v, o.hidden_size))
    weights.put(spec, o.quantized() && quantized_by_mlx_vlm(spec));

  weights.save(folder);

  // Sections in the published proportion (24, 20, 20 of 64 pairs): height and width take
  // 5/16 of the pairs each.
  const int pairs = D / 2, h = pairs * 5 / 16 > 0 ? pairs * 5 / 16 : 1;
  nlohmann::json text = make_config(o, vocab_size, endoftext, im_end);
  // These two keys belong to the outer config, where the architecture is set directly and the
  // quantization comes from add_quantization.
  text.erase("architectures");
  text.erase("quantization");
  text["model_type"] = "qwen3_vl_text";
  // Time gets whatever height and width leave, so the sections always add up to all the pairs. A
  // head dim of 64 has 32 pairs, h is 10, and the sections are 12, 10 and 10.
  text["rope_scaling"] = {
      {"mrope_interleaved", true}, {"mrope_section", {pairs - 2 * h, h, h}}, {"rope_type", "default"}};
  nlohmann::json config = {
      {"architectures", {"Qwen3VLForConditionalGeneration"}},
      {"model_type", "qwen3_vl"},
      {"image_token_id", added_token_id(tokenizer, "<|image_pad|>")},
      {"video_token_id", added_token_id(tokenizer, "<|video_pad|>")},
      {"vision_start_token_id", added_token_id(tokenizer, "<|vision_start|>")},
      {"vision_end_token_id", added_token_id(tokenizer, "<|vision_end|>")},
      {"tie_word_embeddings", text["tie_word_embeddings"]},
      {"text_config", text},
      {"vision_config",
       {{"model_type", "qwen3_vl"},
        {"depth", v.depth},
        {"hidden_size", v.hidden_size},
        {"intermediate_size", v.intermediate_size},
        {"num_heads", v.num_heads},
        {"out_hidden_size", o.hidden_size},
        {"hidden_act", "gelu_pytorch_tanh"},
        {"in_channels", 3},
        {"patch_size", kPatch},
        {"spatial_merge_size", kMerge},
        {"temporal_patch_size", kFrames},
        {"num_position_embeddings", v.num_position_embeddings},
        {"deepstack_visual_indexes", v.deepstack_indexes}}},
  };
  add_quantization(config, o);

  // With a mean and deviation of 0.5, pixel values from 0 to 1 become -1 to 1.
  const nlohmann::json preprocessor = {
      {"size", {{"longest_edge", v.longest_edge}, {"shortest_edge", v.shortest_edge}}},
      {"patch_size", kPatch},
      {"temporal_patch_size", kFrames},
      {"merge_size", kMerge},
      {"image_mean", {0.5, 0.5, 0.5}},
      {"image_std", {0.5, 0.5, 0.5}},
      {"processor_class", "Qwen3VLProcessor"},
      {"image_processor_type", "Qwen2VLImageProcessorFast"},
  };
  write_json(folder / "config.json", config);
  write_json(folder / "preprocessor_config.json", preprocessor);
  write_json(folder / "tokenizer.json", tokenizer);
  write_json(folder / "tokenizer_config.json", tokenizer_config);
  write_json(
      folder / "generation_config.json",
      {{"bos_token_id", endoftext}, {"pad_token_id", endoftext}, {"eos_token_id", {im_end, endoftext}}});
  // The list is written out by hand in name order, so a file added above must be added here too.
  return {folder,
          config,
          {"config.json", "generation_config.json", "model.safetensors", "preprocessor_config.json",
           "tokenizer.json", "tokenizer_config.json"}};
}

}  // namespace tiny_models
