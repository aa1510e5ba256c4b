/*
 * Writes a small LLaVA-style model into a folder: a llama language model, a CLIP or Pixtral vision
 * tower, the projector between them, and JSON files for config, image preprocessing and tokenizer.
 * The tokenizer is built first, because its size sets the embedding rows and its ids go into the
 * configs. The layout helpers describe tensors, which WeightWriter takes one at a time before a
 * single save. The LlavaKind picks tower, chat template and preprocessor; llava_next is the CLIP
 * variant plus a newline vector and a list of tile grids.
 */
#include "tiny_models/TinyLlavaVision.h"

#include <stdexcept>

#include "tiny_models/ByteLevelTokenizer.h"
#include "tiny_models/TensorLayout.h"
#include "tiny_models/VisionFolderWriting.h"

namespace tiny_models {

namespace fs = std::filesystem;

namespace {

// The position table has a row per patch plus one for the class token: an image size of 28 with
// patches of 14 gives side 2 and 2 x 2 + 1 = 5 rows. The division is exact because
// write_tiny_llava_model refuses CLIP sizes that leave a remainder.
std::vector<TensorSpec> clip_layout(const LlavaOptions& v) {
  const std::string p = "vision_tower.vision_model.";
  const int H = v.hidden_size, I = v.intermediate_size, P = v.patch_size, side = v.image_size / P;
  std::vector<TensorSpec> specs;
  specs.push_back({p + "embeddings.class_embedding", {H}, TensorRole::embedding, H});
  // The kernel keeps its channels last, as MLX convolutions expect: {out, height, width, in}. One
  // output sees 3 * P * P inputs, which is 588 for patches of 14.
  specs.push_back(
      {p + "embeddings.patch_embedding.weight", {H, P, P, 3}, TensorRole::linear_weight, 3 * P * P});
  specs.push_back(
      {p + "embeddings.position_embedding.weight", {side * side + 1, H}, TensorRole::embedding, H});
  auto linear = [&](const std::string& name, int out, int in) {
    specs.push_back({name + ".weight", {out, in}, TensorRole::linear_weight, in});
    specs.push_back({name + ".bias", {out}, TensorRole::linear_bias, in});
  };
  auto norm = [&](const std::string& name) {
    specs.push_back({name + ".weight", {H}, TensorRole::norm, H});
    specs.push_back({name + ".bias", {H}, TensorRole::linear_bias, H});
  };
  // The odd spelling is part of the tensor name in CLIP checkpoints, so it must stay.
  norm(p + "pre_layrnorm");
  for (int i = 0; i < v.layers; ++i) {
    const std::string b = p + "encoder.layers." + std::to_string(i) + ".";
    norm(b + "layer_norm1");
    linear(b + "self_attn.q_proj", H, H);
    linear(b + "self_attn.k_proj", H, H);
    linear(b + "self_attn.v_proj", H, H);
    linear(b + "self_attn.out_proj", H, H);
    norm(b + "layer_norm2");
    linear(b + "mlp.fc1", I, H);
    linear(b + "mlp.fc2", H, I);
  }
  norm(p + "post_layernorm");
  return specs;
}

// Unlike the CLIP tower, this one has no class token, position table or biases, and its MLP is
// gated. Without a table, no shape here depends on the image size.
std::vector<TensorSpec> pixtral_layout(const LlavaOptions& v) {
  const std::string p = "vision_tower.vision_model.";
  const int H = v.hidden_size, I = v.intermediate_size, P = v.patch_size;
  std::vector<TensorSpec> specs;
  specs.push_back({p + "patch_conv.weight", {H, P, P, 3}, TensorRole::linear_weight, 3 * P * P});
  specs.push_back({p + "ln_pre.weight", {H}, TensorRole::norm, H});
  auto linear = [&](const std::string& name, int out, int in) {
    specs.push_back({name + ".weight", {out, in}, TensorRole::linear_weight, in});
  };
  for (int i = 0; i < v.layers; ++i) {
    const std::string b = p + "transformer.layers." + std::to_string(i) + ".";
    specs.push_back({b + "attention_norm.weight", {H}, TensorRole::norm, H});
    linear(b + "attention.q_proj", H, H);
    linear(b + "attention.k_proj", H, H);
    linear(b + "attention.v_proj", H, H);
    linear(b + "attention.o_proj", H, H);
    specs.push_back({b + "ffn_norm.weight", {H}, TensorRole::norm, H});
    linear(b + "feed_forward.gate_proj", I, H);
    linear(b + "feed_forward.up_proj", I, H);
    linear(b + "feed_forward.down_proj", H, I);
  }
  return specs;
}

// linear_1 takes vision features to the text width and linear_2 keeps that width. The writer
// decides on quantization by the input width of each weight: with vision 32, text 64 and groups of
// 64, linear_1 stays unquantized and linear_2 is quantized.
std::vector<TensorSpec> projector_layout(int vision, int text) {
  const std::string p = "multi_modal_projector.";
  return {{p + "linear_1.weight", {text, vision}, TensorRole::linear_weight, vision},
          {p + "linear_1.bias", {text}, TensorRole::linear_bias, vision},
          {p + "linear_2.weight", {text, text}, TensorRole::linear_weight, text},
          {p + "linear_2.bias", {text}, TensorRole::linear_bias, text}};
}

// The families' chat templates as their checkpoints ship them, reduced to what a chat
// sends: the image of a message's content list as the family's one placeholder.
const char* const kLlavaChatTemplate =
    "{% macro text(content) %}{% if content is string %}{{ content }}{% else %}"
    "{% for c in content %}{% if c['type'] == 'text' %}{{ c['text'] }}{% endif %}{% endfor %}{% endif %}"
    "{% endmacro %}"
    "{{ bos_token }}{% for message in messages %}{% if message['role'] == 'system' %}"
    "{{ text(message['content']) }}\n\n{% elif message['role'] == 'user' %}USER: "
    "{% if message['content'] is not string %}"
    "{% for c in message['content'] %}{% if c['type'] == 'image' %}<image>\n{% endif %}{% endfor %}{% endif "
    "%}"
    "{{ text(message['content']) }} "
    "{% else %}ASSISTANT: {{ text(message['content']) }}{{ eos_token }}{% endif %}{% endfor %}"
    "{% if add_generation_prompt %}ASSISTANT:{% endif %}";

// A first pass finds the system text and the index of the last user message; the second pass
// prints the turns and puts the system text inside that last user turn. For system S, user A,
// assistant B, user C the result is the bos token, [INST]A[/INST]B, the eos token, then [INST]S, a
// blank line and C[/INST]. The system content is printed as it is, so it should be a plain string.
const char* const kPixtralChatTemplate =
    "{% set ns = namespace(system='', last=-1) %}{% for message in messages %}"
    "{% if message['role'] == 'system' %}{% set ns.system = message['content'] %}"
    "{% elif message['role'] == 'user' %}{% set ns.last = loop.index0 %}{% endif %}{% endfor %}"
    "{{ bos_token }}{% for message in messages %}{% if message['role'] == 'user' %}[INST]"
    "{% if loop.index0 == ns.last and ns.system %}{{ ns.system }}\n\n{% endif %}"
    "{% if message['content'] is string %}{{ message['content'] }}{% else %}"
    "{% for c in message['content'] %}{% if c['type'] == 'image' %}[IMG]{% elif c['type'] == 'text' %}"
    "{{ c['text'] }}{% endif %}{% endfor %}{% endif %}[/INST]{% elif message['role'] == 'assistant' %}"
    "{{ message['content'] }}{{ eos_token }}{% endif %}{% endfor %}";

}  // namespace

GeneratedModel write_tiny_llava_model(const ModelOptions& options, const LlavaOptions& v,
                                      const fs::path& folder) {
  ModelOptions o = options;
  // The language model is a llama whatever family the caller set. Setting it before validate means
  // that options tied to another family, such as qk_layernorm, throw.
  o.family = Family::llama;
  validate(o);
  const bool pixtral = v.kind == LlavaKind::pixtral, next = v.kind == LlavaKind::llava_next;
  // Zero and negative values are tested before the remainder, so the % cannot divide by zero. The
  // last test makes sure at least one patch fits.
  if (v.hidden_size <= 0 || v.num_heads <= 0 || v.hidden_size % v.num_heads != 0 || v.layers <= 0 ||
      v.patch_size <= 0 || v.image_size < v.patch_size)
    throw std::invalid_argument("the vision tower's sizes do not fit together");
  // Pixtral's rotary embedding splits a head between the two image axes and rotates pairs in both,
  // so the width must divide by 4: hidden size 32 with 4 heads gives 8 and passes, 24 with 4 heads
  // gives 6 and throws.
  if (pixtral && (v.hidden_size / v.num_heads) % 4 != 0)
    throw std::invalid_argument("Pixtral's vision heads must be a multiple of 4 wide");
  if (!pixtral && v.image_size % v.patch_size != 0)
    throw std::invalid_argument("CLIP's image size must be a multiple of its patch size");
  if (!o.tokenizer_json.empty()) throw std::invalid_argument("vision models use the generated tokenizer");

  nlohmann::json tokenizer = make_byte_level_tokenizer(o.bpe_merges);
  std::vector<const char*> added = {"<s>", "</s>"};
  if (pixtral)
    added.insert(added.end(), {"[INST]", "[/INST]", "[IMG]", "[IMG_BREAK]", "[IMG_END]"});
  else
    added.push_back("<image>");
  for (const char* token : added) add_special_token(tokenizer, token);
  nlohmann::json tokenizer_config = make_tokenizer_config(tokenizer, o.max_position_embeddings);
  // The placeholder a template prints must be a token added above, and the same one whose id
  // becomes image_token_index below. The LLaVA template prints image placeholders ahead of a
  // message's text, whatever their order in the content list; Pixtral's keeps the order.
  tokenizer_config["chat_template"] = pixtral ? kPixtralChatTemplate : kLlavaChatTemplate;
  tokenizer_config["bos_token"] = "<s>";
  tokenizer_config["eos_token"] = "</s>";
  tokenizer_config["tokenizer_class"] = "LlamaTokenizerFast";
  // Read after the last token is added: this count sizes the embedding and goes into the config,
  // so a token added later would not be counted in either.
  const int vocab_size = tokenizer_size(tokenizer);
  const int bos = added_token_id(tokenizer, "<s>");
  const int eos = added_token_id(tokenizer, "</s>");
  const int image = added_token_id(tokenizer, pixtral ? "[IMG]" : "<image>");

  // Comes after the size checks, so options they refuse do not get as far as creating the folder.
  create_model_folder(folder);

  WeightWriter weights(o);
  // The language tensors follow the plain llama layout and are renamed on the way out by
  // language_model_name. The role decides which of them are quantized.
  for (const TensorSpec& spec : tensor_layout(o, vocab_size))
    weights.put_as(spec, language_model_name(spec.name), o.quantized() && is_quantizable(spec.role));
  // The tower is written unquantized even when the language model is quantized; its widths are not
  // checked against the group size.
  for (const TensorSpec& spec : pixtral ? pixtral_layout(v) : clip_layout(v)) weights.put(spec, false);
  // LLaVA-NeXT inserts this vector among the projected image features, so it has the text width,
  // not the vision width.
  if (next) weights.put({"image_newline", {o.hidden_size}, TensorRole::embedding, o.hidden_size}, false);
  // mlx-vlm quantizes the projector with the language model where its rows split into groups.
  for (const TensorSpec& spec : projector_layout(v.hidden_size, o.hidden_size))
    weights.put(spec, o.quantized() && spec.role == TensorRole::linear_weight &&
                          spec.fan_in % o.quant_group_size == 0);

  weights.save(folder);

  nlohmann::json text = make_config(o, vocab_size, bos, eos);
  // The quantization entry is dropped from the nested text config, and add_quantization is applied
  // to the outer config instead.
  text.erase("quantization");
  if (pixtral) text["model_type"] = "mistral";
  nlohmann::json config = {{"architectures", {"LlavaForConditionalGeneration"}},
                           {"model_type", "llava"},
                           {"image_token_index", image},
                           {"projector_hidden_act", "gelu"},
                           {"tie_word_embeddings", o.effective_tying()},
                           {"vocab_size", vocab_size},
                           {"text_config", text}};
  add_quantization(config, o);
  // Pixels are scaled from 0..255 to 0..1 before normalizing, and the mean and deviation are given
  // on that scale: a first-channel value of 255 becomes 1.0 and then (1 - 0.4815) / 0.2686, about
  // 1.93.
  nlohmann::json preprocessor = {
      {"do_convert_rgb", true},
      {"do_normalize", true},
      {"do_rescale", true},
      {"do_resize", true},
      {"image_mean", {0.48145466, 0.4578275, 0.40821073}},
      {"image_std", {0.26862954, 0.26130258, 0.27577711}},
      {"resample", 3},
      {"rescale_factor", 1.0 / 255.0},
  };
  if (pixtral) {
    config["vision_feature_layer"] = -1;
    // Pixtral's tower has no class token, so there is nothing to drop from its features.
    config["vision_feature_select_strategy"] = "full";
    config["image_seq_length"] = 1;
    config["vision_config"] = {{"model_type", "pixtral"},
                               {"hidden_size", v.hidden_size},
                               {"intermediate_size", v.intermediate_size},
                               {"num_hidden_layers", v.layers},
                               {"num_attention_heads", v.num_heads},
                               {"head_dim", v.hidden_size / v.num_heads},
                               {"hidden_act", "silu"},
                               {"image_size", v.image_size},
                               {"patch_size", v.patch_size},
                               {"rope_theta", 10000.0}};
    preprocessor["image_processor_type"] = "PixtralImageProcessor";
    preprocessor["processor_class"] = "PixtralProcessor";
    preprocessor["patch_size"] = {{"height", v.patch_size}, {"width", v.patch_size}};
    preprocessor["size"] = {{"longest_edge", v.image_size}};
  } else {
    const int side = v.image_size / v.patch_size;
    config["vision_feature_layer"] = v.feature_layer;
    config["vision_feature_select_strategy"] = v.select_strategy;
    // Counts the features per image: an image size of 28 with patches of 14 gives 4 patches, and
    // "full" keeps the class token as well, making 5.
    config["image_seq_length"] = side * side + (v.select_strategy == "full" ? 1 : 0);
    config["vision_config"] = {{"model_type", "clip_vision_model"},
                               {"hidden_size", v.hidden_size},
                               {"intermediate_size", v.intermediate_size},
                               {"num_hidden_layers", v.layers},
                               {"num_attention_heads", v.num_heads},
                               {"hidden_act", "quick_gelu"},
                               {"image_size", v.image_size},
                               {"patch_size", v.patch_size},
                               {"layer_norm_eps", 1e-5},
                               {"projection_dim", 16}};
    preprocessor["image_processor_type"] = "CLIPImageProcessor";
    preprocessor["processor_class"] = "LlavaProcessor";
    // The short edge is resized to the image size and the rest cropped around the center, which
    // gives the square the position table was sized for: at image size 28, a 100 x 50 picture
    // becomes 56 x 28 and then 28 x 28.
    preprocessor["do_center_crop"] = true;
    preprocessor["crop_size"] = {{"height", v.image_size}, {"width", v.image_size}};
    preprocessor["size"] = {{"shortest_edge", v.image_size}};
  }
  // Must follow the CLIP branch, because it overwrites the architecture, model type and processor
  // names set above while keeping the CLIP vision config.
  if (next) {
    // LLaVA-NeXT's grids of 1 x 2, 2 x 1, 2 x 2, 3 x 1 and 1 x 3 tiles.
    const int s = v.image_size;
    // The inner lists start with numbers, so nlohmann::json builds an array of pairs and not an
    // object. With an image size of 28 they are 28 x 56, 56 x 28, 56 x 56, 84 x 28 and 28 x 84.
    // The same value goes into both files so that they agree.
    const nlohmann::json grid = {{s, 2 * s}, {2 * s, s}, {2 * s, 2 * s}, {3 * s, s}, {s, 3 * s}};
    config["architectures"] = {"LlavaNextForConditionalGeneration"};
    config["model_type"] = "llava_next";
    config["image_grid_pinpoints"] = grid;
    preprocessor["image_grid_pinpoints"] = grid;
    preprocessor["image_processor_type"] = "LlavaNextImageProcessor";
    preprocessor["processor_class"] = "LlavaNextProcessor";
  }
  write_json(folder / "config.json", config);
  write_json(folder / "preprocessor_config.json", preprocessor);
  write_json(folder / "tokenizer.json", tokenizer);
  write_json(folder / "tokenizer_config.json", tokenizer_config);
  write_json(folder / "generation_config.json", {{"bos_token_id", bos}, {"eos_token_id", eos}});
  // The returned config holds the same content as config.json, so a caller need not read the file
  // back.
  return {folder,
          config,
          {"config.json", "generation_config.json", "model.safetensors", "preprocessor_config.json",
           "tokenizer.json", "tokenizer_config.json"}};
}

}  // namespace tiny_models
