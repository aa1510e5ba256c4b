/*
 * Writes tiny vision-language checkpoints around a SigLIP image tower: Gemma 3, PaliGemma, and
 * Idefics3 or SmolVLM. Each writer follows the same path: check the sizes, extend the generated
 * tokenizer with the model's special tokens, measure the vocabulary, create the folder, write the
 * text, vision and connecting weights through one writer, and finish with the JSON files. The
 * models differ mainly in how patches become image tokens, and the count worked out for that has
 * to agree between the weights, the config and the preprocessor file. The Gemma text layouts are
 * built here, while the Idefics3 text model is a Llama from the shared layout.
 */
#include "tiny_models/TinySiglipVision.h"

#include <stdexcept>

#include "tensor/ops.h"
#include "tiny_models/ByteLevelTokenizer.h"
#include "tiny_models/TensorLayout.h"
#include "tiny_models/VisionFolderWriting.h"

namespace tiny_models {

namespace fs = std::filesystem;

namespace {

// The weight is stored as output by input, so the input size is also the fan-in that sets the
// spread of its random values.
void add_linear(std::vector<TensorSpec>& specs, const std::string& name, int out, int in, bool bias) {
  specs.push_back({name + ".weight", {out, in}, TensorRole::linear_weight, in});
  if (bias) specs.push_back({name + ".bias", {out}, TensorRole::linear_bias, in});
}

// Layer norms of the vision tower have a bias, unlike the Gemma norms further down. It takes the
// linear_bias role so that it is drawn around zero, while the weight is drawn around one.
void add_layer_norm(std::vector<TensorSpec>& specs, const std::string& name, int size) {
  specs.push_back({name + ".weight", {size}, TensorRole::norm, size});
  specs.push_back({name + ".bias", {size}, TensorRole::linear_bias, size});
}

// The SigLIP tower under `p`, its convolution channels-last as MLX stores it.
std::vector<TensorSpec> siglip_layout(const SiglipOptions& v, const std::string& p) {
  const int H = v.hidden_size, I = v.intermediate_size, P = v.patch_size;
  // One row of the position table per patch: an image of 64 with patches of 16 has 4 a side and 16
  // rows. The division is exact because check refuses images that are not whole patches, and there
  // is no extra row for a class token.
  const int patches = (v.image_size / P) * (v.image_size / P);
  std::vector<TensorSpec> specs;
  // One output of the convolution sees a whole patch in three colours, so patches of 16 have a
  // fan-in of 3 * 16 * 16 = 768.
  specs.push_back(
      {p + "embeddings.patch_embedding.weight", {H, P, P, 3}, TensorRole::linear_weight, 3 * P * P});
  specs.push_back({p + "embeddings.patch_embedding.bias", {H}, TensorRole::linear_bias, 3 * P * P});
  specs.push_back({p + "embeddings.position_embedding.weight", {patches, H}, TensorRole::embedding, H});
  for (int i = 0; i < v.layers; ++i) {
    const std::string b = p + "encoder.layers." + std::to_string(i) + ".";
    add_layer_norm(specs, b + "layer_norm1", H);
    // All four projections are square and have biases. The output one is called out_proj here and
    // o_proj in the text models.
    for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"})
      add_linear(specs, b + "self_attn." + proj, H, H, true);
    add_layer_norm(specs, b + "layer_norm2", H);
    add_linear(specs, b + "mlp.fc1", I, H, true);
    add_linear(specs, b + "mlp.fc2", H, I, true);
  }
  // The tower ends with this norm. It has no pooling head, in agreement with the vision_use_head
  // of false in the Gemma 3 and PaliGemma configs.
  add_layer_norm(specs, p + "post_layernorm", H);
  return specs;
}

// A gemma text model under `p`: gemma (two norms a layer), gemma2 (sandwich norms), or
// gemma3_text (sandwich norms and per-head q/k norms).
std::vector<TensorSpec> gemma_text_layout(const ModelOptions& o, int vocab, const std::string& p,
                                          const std::string& kind) {
  const int h = o.hidden_size, d = o.effective_head_dim(), ff = o.intermediate_size;
  // The projected widths follow from heads times head dim and need not equal the hidden size. With
  // 4 heads, 1 key/value head and a head dim of 16, q is 64 and kv is 16 even if the model is 48
  // wide.
  const int q = o.num_attention_heads * d, kv = o.num_key_value_heads * d;
  std::vector<TensorSpec> specs;
  // No output matrix follows anywhere in this layout, since Gemma models reuse the embedding to
  // compute their logits.
  specs.push_back({p + "embed_tokens.weight", {vocab, h}, TensorRole::embedding, h});
  // Gemma uses RMS norms, which have a weight and no bias.
  auto norm = [&](const std::string& name, int size) {
    specs.push_back({name + ".weight", {size}, TensorRole::norm, size});
  };
  for (int i = 0; i < o.num_hidden_layers; ++i) {
    const std::string b = p + "layers." + std::to_string(i) + ".";
    norm(b + "input_layernorm", h);
    add_linear(specs, b + "self_attn.q_proj", q, h, false);
    add_linear(specs, b + "self_attn.k_proj", kv, h, false);
    add_linear(specs, b + "self_attn.v_proj", kv, h, false);
    add_linear(specs, b + "self_attn.o_proj", h, q, false);
    // These norms work on one head at a time, so they are as long as the head dim and not the full
    // projected width.
    if (kind == "gemma3_text") {
      norm(b + "self_attn.q_norm", d);
      norm(b + "self_attn.k_norm", d);
    }
    // All three kinds have this name, but it does different work. In the first Gemma it normalizes
    // the input of the feed-forward block. In the later ones it normalizes the attention output,
    // and the two norms below surround the feed-forward block.
    norm(b + "post_attention_layernorm", h);
    if (kind != "gemma") {
      norm(b + "pre_feedforward_layernorm", h);
      norm(b + "post_feedforward_layernorm", h);
    }
    add_linear(specs, b + "mlp.gate_proj", ff, h, false);
    add_linear(specs, b + "mlp.up_proj", ff, h, false);
    add_linear(specs, b + "mlp.down_proj", h, ff, false);
  }
  norm(p + "norm", h);
  return specs;
}

// Gemma 3's chat template as its instruct checkpoints ship it: the system text heads the
// first user turn, the assistant is "model", an image item writes <start_of_image>.
const char* const kGemma3ChatTemplate =
    "{{ bos_token }}\n"
    "{%- if messages[0]['role'] == 'system' -%}\n"
    "    {%- if messages[0]['content'] is string -%}\n"
    "        {%- set first_user_prefix = messages[0]['content'] + '\n\n' -%}\n"
    "    {%- else -%}\n"
    "        {%- set first_user_prefix = messages[0]['content'][0]['text'] + '\n\n' -%}\n"
    "    {%- endif -%}\n"
    "    {%- set loop_messages = messages[1:] -%}\n"
    "{%- else -%}\n"
    "    {%- set first_user_prefix = \"\" -%}\n"
    "    {%- set loop_messages = messages -%}\n"
    "{%- endif -%}\n"
    "{%- for message in loop_messages -%}\n"
    "    {%- if (message['role'] == 'user') != (loop.index0 % 2 == 0) -%}\n"
    "        {{ raise_exception(\"Conversation roles must alternate user/assistant/user/assistant/...\") }}\n"
    "    {%- endif -%}\n"
    "    {%- if (message['role'] == 'assistant') -%}\n"
    "        {%- set role = \"model\" -%}\n"
    "    {%- else -%}\n"
    "        {%- set role = message['role'] -%}\n"
    "    {%- endif -%}\n"
    "    {{ '<start_of_turn>' + role + '\n' + (first_user_prefix if loop.first else \"\") }}\n"
    "    {%- if message['content'] is string -%}\n"
    "        {{ message['content'] | trim }}\n"
    "    {%- elif message['content'] is iterable -%}\n"
    "        {%- for item in message['content'] -%}\n"
    "            {%- if item['type'] == 'image' -%}\n"
    "                {{ '<start_of_image>' }}\n"
    "            {%- elif item['type'] == 'text' -%}\n"
    "                {{ item['text'] | trim }}\n"
    "            {%- endif -%}\n"
    "        {%- endfor -%}\n"
    "    {%- else -%}\n"
    "        {{ raise_exception(\"Invalid content type\") }}\n"
    "    {%- endif -%}\n"
    "    {{ '<end_of_turn>\n' }}\n"
    "{%- endfor -%}\n"
    "{%- if add_generation_prompt -%}\n"
    "    {{'<start_of_turn>model\n'}}\n"
    "{%- endif -%}\n";

// The checks shared by all the writers here. Each runs them before creating its folder, so refused
// options leave nothing on disk.
void check(const ModelOptions& o, const SiglipOptions& v) {
  if (v.hidden_size % v.heads != 0) throw std::invalid_argument("vision heads must split the tower's width");
  // The patch grid is worked out by integer division throughout, which would silently drop a
  // partial patch.
  if (v.image_size % v.patch_size != 0) throw std::invalid_argument("image size must be whole patches");
  // Key/value heads are shared by equal groups of query heads: 4 heads can work with 1, 2 or 4 of
  // them, but not with 3.
  if (o.num_attention_heads % o.num_key_value_heads != 0)
    throw std::invalid_argument("key/value heads must divide the heads");
  // Each writer adds special tokens of its own and relies on their ids, so it starts from the
  // generated tokenizer.
  if (!o.tokenizer_json.empty()) throw std::invalid_argument("vision models use the generated tokenizer");
  // Quantization cuts each row of a matrix into groups, so what counts is the input width. The
  // embedding and most projections have rows of the hidden size, down_proj of the intermediate
  // size, and o_proj of heads times head dim. The key/value width is only ever an output size and
  // needs no check. With groups of 64, 4 heads of 16 just fit.
  if (o.quantized() &&
      (o.hidden_size % o.quant_group_size != 0 || o.intermediate_size % o.quant_group_size != 0 ||
       (o.num_attention_heads * o.effective_head_dim()) % o.quant_group_size != 0))
    throw std::invalid_argument("the group size must divide the text model's widths");
}

}  // namespace

// Writes a Gemma 3 folder. The tower's patches are pooled down to a fixed number of tokens per
// image, so that number has to fit the patch grid, which is checked before anything is written.
GeneratedModel write_tiny_gemma3_vision_model(const ModelOptions& o, const SiglipOptions& v,
                                              const fs::path& folder) {
  check(o, v);
  const int side = v.image_size / v.patch_size;
  // Looks for the smallest square that reaches the token count, without floating-point roots. For
  // 4 tokens it stops at 2, and a grid of 4 patches a side then pools 2 x 2 patches into each
  // token. For 5 it stops at 3, and since 9 is not 5 the options are refused. A count of 0 stops
  // at 1 and is refused too.
  int per_side = 1;
  while (per_side * per_side < v.tokens_per_image) ++per_side;
  if (per_side * per_side != v.tokens_per_image || side % per_side != 0)
    throw std::invalid_argument("tokens per image must be a square that divides the patch grid");

  nlohmann::json tokenizer = make_byte_level_tokenizer(o.bpe_merges);
  // Must come before the vocabulary is measured below, because every added token needs a row in
  // the embedding.
  for (const char* token : {"<bos>", "<eos>", "<pad>", "<start_of_turn>", "<end_of_turn>", "<start_of_image>",
                            "<end_of_image>", "<image_soft_token>"})
    add_special_token(tokenizer, token);
  nlohmann::json tokenizer_config = make_tokenizer_config(tokenizer, o.max_position_embeddings);
  // These replace what make_tokenizer_config derived from the plain tokenizer, which knows nothing
  // of Gemma's tokens and turn markers.
  tokenizer_config["chat_template"] = kGemma3ChatTemplate;
  tokenizer_config["bos_token"] = "<bos>";
  tokenizer_config["eos_token"] = "<eos>";
  tokenizer_config["pad_token"] = "<pad>";
  tokenizer_config["tokenizer_class"] = "GemmaTokenizer";
  const int vocab = tokenizer_size(tokenizer);
  const int bos = added_token_id(tokenizer, "<bos>"), eos = added_token_id(tokenizer, "<eos>");
  const int end_of_turn = added_token_id(tokenizer, "<end_of_turn>");

  create_model_folder(folder);

  WeightWriter weights(o);
  // The last argument is true for Gemma's norms alone. Gemma scales by one plus the stored weight,
  // while the layer norms of the vision tower, written next, scale by the weight itself.
  for (const TensorSpec& spec : gemma_text_layout(o, vocab, "language_model.model.", "gemma3_text"))
    weights.put(spec, o.quantized() && is_quantizable(spec.role), spec.role == TensorRole::norm);
  // The vision tower stays unquantized even when the text model is quantized.
  for (const TensorSpec& spec : siglip_layout(v, "vision_tower.vision_model."))
    weights.put(spec, false, false);
  // This is a bare matrix that the image features are multiplied by from the left, so it is stored
  // input first, the other way round from add_linear. That makes the vision width both its first
  // dimension and its fan-in, and it is why the name has no ".weight" of its own.
  weights.put({"multi_modal_projector.mm_input_projection_weight",
               {v.hidden_size, o.hidden_size},
               TensorRole::linear_weight,
               v.hidden_size},
              false, false);
  // This norm acts on the pooled features before the projection, so it has the tower's width and
  // not the text model's. It is a Gemma norm, hence the true at the end.
  weights.put(
      {"multi_modal_projector.mm_soft_emb_norm.weight", {v.hidden_size}, TensorRole::norm, v.hidden_size},
      false, true);
  weights.save(folder);

  // The attention scores are divided by the root of query_pre_attn_scalar, which makes the usual
  // scaling when it equals the head dim: 16 gives a factor of 1/4. A pattern of 2 makes every
  // second layer attend globally, so a model of only two layers already has both kinds. The
  // sliding layers use the local rotary base, and the global ones use rope_theta with the linear
  // scaling.
  nlohmann::json text = {{"model_type", "gemma3_text"},
                         {"hidden_size", o.hidden_size},
                         {"intermediate_size", o.intermediate_size},
                         {"num_hidden_layers", o.num_hidden_layers},
                         {"num_attention_heads", o.num_attention_heads},
                         {"num_key_value_heads", o.num_key_value_heads},
                         {"head_dim", o.effective_head_dim()},
                         {"query_pre_attn_scalar", o.effective_head_dim()},
                         {"rms_norm_eps", o.rms_norm_eps},
                         {"rope_theta", o.rope_theta},
                         {"rope_local_base_freq", 10000.0},
                         {"rope_scaling", {{"factor", 8.0}, {"rope_type", "linear"}}},
                         {"sliding_window", v.sliding_window},
                         {"sliding_window_pattern", 2},
                         {"max_position_embeddings", o.max_position_embeddings},
                         {"vocab_size", vocab},
                         {"hidden_activation", "gelu_pytorch_tanh"}};
  // Both end tokens are listed because a chat turn closes with <end_of_turn> and plain text with
  // <eos>. The two marker ids and the soft token id are looked up in the tokenizer, so they follow
  // any change in the order of the tokens above.
  nlohmann::json config = {{"architectures", {"Gemma3ForConditionalGeneration"}},
                           {"model_type", "gemma3"},
                           {"boi_token_index", added_token_id(tokenizer, "<start_of_image>")},
                           {"eoi_token_index", added_token_id(tokenizer, "<end_of_image>")},
                           {"image_token_index", added_token_id(tokenizer, "<image_soft_token>")},
                           {"mm_tokens_per_image", v.tokens_per_image},
                           {"eos_token_id", {eos, end_of_turn}},
                           {"torch_dtype", torch_dtype_name(o.dtype)},
                           {"text_config", text},
                           {"vision_config",
                            {{"model_type", "siglip_vision_model"},
                             {"hidden_size", v.hidden_size},
                             {"intermediate_size", v.intermediate_size},
                             {"num_hidden_layers", v.layers},
                             {"num_attention_heads", v.heads},
                             {"patch_size", v.patch_size},
                             {"image_size", v.image_size},
                             {"layer_norm_eps", 1e-6},
                             {"hidden_act", "gelu_pytorch_tanh"},
                             {"vision_use_head", false}}}};
  add_quantization(config, o);

  // Pixels are first multiplied by 1/255 and then normalized, so 0 becomes -1 and 255 becomes 1.
  // The sequence length repeats mm_tokens_per_image of the config and must stay equal to it, or
  // the prompt would hold another number of placeholders than there are image features.
  const nlohmann::json preprocessor = {{"image_processor_type", "Gemma3ImageProcessor"},
                                       {"processor_class", "Gemma3Processor"},
                                       {"do_convert_rgb", nullptr},
                                       {"do_normalize", true},
                                       {"do_pan_and_scan", nullptr},
                                       {"do_rescale", true},
                                       {"do_resize", true},
                                       {"image_mean", {0.5, 0.5, 0.5}},
                                       {"image_std", {0.5, 0.5, 0.5}},
                                       {"image_seq_length", v.tokens_per_image},
                                       {"resample", v.resample},
                                       {"rescale_factor", 1.0 / 255.0},
                                       {"size", {{"height", v.image_size}, {"width", v.image_size}}}};
  write_json(folder / "config.json", config);
  write_json(folder / "preprocessor_config.json", preprocessor);
  write_json(folder / "tokenizer.json", tokenizer);
  write_json(folder / "tokenizer_config.json", tokenizer_config);
  write_json(folder / "generation_config.json", {{"bos_token_id", bos},
                                                 {"pad_token_id", added_token_id(tokenizer, "<pad>")},
                                                 {"eos_token_id", {eos, end_of_turn}}});
  // The returned names are a fixed list in name order. Whoever writes another file above has to
  // extend it.
  return {folder,
          config,
          {"config.json", "generation_config.json", "model.safetensors", "preprocessor_config.json",
           "tokenizer.json", "tokenizer_config.json"}};
}

// Writes a PaliGemma folder around a first or second generation Gemma text model. Nothing is
// pooled here: each patch of the image becomes one token.
GeneratedModel write_tiny_paligemma_model(const ModelOptions& o, const SiglipOptions& v,
                                          const fs::path& folder) {
  check(o, v);
  // An image of 64 with patches of 16 gives 4 * 4 = 16 tokens. The same number goes into the text
  // config, the vision config and the preprocessor file.
  const int tokens = (v.image_size / v.patch_size) * (v.image_size / v.patch_size);
  nlohmann::json tokenizer = make_byte_level_tokenizer(o.bpe_merges);
  for (const char* token : {"<bos>", "<eos>", "<pad>", "<image>"}) add_special_token(tokenizer, token);
  nlohmann::json tokenizer_config = make_tokenizer_config(tokenizer, o.max_position_embeddings);
  tokenizer_config.erase("chat_template");  // not a chat model
  tokenizer_config["bos_token"] = "<bos>";
  tokenizer_config["eos_token"] = "<eos>";
  tokenizer_config["pad_token"] = "<pad>";
  tokenizer_config["tokenizer_class"] = "GemmaTokenizer";
  const int vocab = tokenizer_size(tokenizer);
  const int bos = added_token_id(tokenizer, "<bos>"), eos = added_token_id(tokenizer, "<eos>");
  const int pad = added_token_id(tokenizer, "<pad>"), image = added_token_id(tokenizer, "<image>");

  create_model_folder(folder);
  // The one string chooses the tensor layout and also becomes the model_type of the text config,
  // so the norms in the weights match the model that a loader builds.
  const std::string kind = v.gemma2 ? "gemma2" : "gemma";
  WeightWriter weights(o);
  for (const TensorSpec& spec : gemma_text_layout(o, vocab, "language_model.model.", kind))
    weights.put(spec, o.quantized() && is_quantizable(spec.role), spec.role == TensorRole::norm);
  for (const TensorSpec& spec : siglip_layout(v, "vision_tower.vision_model."))
    weights.put(spec, false, false);
  std::vector<TensorSpec> projector;
  // Unlike Gemma 3's bare matrix, this projector is an ordinary linear layer with a bias. It goes
  // through a list of its own so that add_linear can name and shape both tensors.
  add_linear(projector, "multi_modal_projector.linear", o.hidden_size, v.hidden_size, true);
  // Only the weight can be quantized; the bias has a single dimension and stays as it is.
  for (const TensorSpec& spec : projector)
    weights.put(spec, o.quantized() && spec.role == TensorRole::linear_weight, false);
  weights.save(folder);

  nlohmann::json text = {{"model_type", kind},
                         {"hidden_size", o.hidden_size},
                         {"intermediate_size", o.intermediate_size},
                         {"num_hidden_layers", o.num_hidden_layers},
                         {"num_attention_heads", o.num_attention_heads},
                         {"num_key_value_heads", o.num_key_value_heads},
                         {"head_dim", o.effective_head_dim()},
                         {"num_image_tokens", tokens},
                         {"vocab_size", vocab}};
  // These members belong to the second generation only. Soft capping squeezes a score x to c *
  // tanh(x / c), so attention scores stay within -50..50 and the final logits within -30..30.
  if (v.gemma2) {
    text["query_pre_attn_scalar"] = o.effective_head_dim();
    text["sliding_window"] = v.sliding_window;
    text["attn_logit_softcapping"] = 50.0;
    text["final_logit_softcapping"] = 30.0;
    text["rope_theta"] = 10000.0;
  }
  nlohmann::json config = {{"architectures", {"PaliGemmaForConditionalGeneration"}},
                           {"model_type", "paligemma"},
                           {"bos_token_id", bos},
                           {"eos_token_id", eos},
                           {"pad_token_id", pad},
                           {"image_token_index", image},
                           {"hidden_size", o.hidden_size},
                           {"projection_dim", o.hidden_size},
                           {"torch_dtype", torch_dtype_name(o.dtype)},
                           {"text_config", text},
                           {"vision_config",
                            {{"model_type", "siglip_vision_model"},
                             {"hidden_size", v.hidden_size},
                             {"intermediate_size", v.intermediate_size},
                             {"num_hidden_layers", v.layers},
                             {"num_attention_heads", v.heads},
                             {"patch_size", v.patch_size},
                             {"image_size", v.image_size},
                             {"num_image_tokens", tokens},
                             {"projection_dim", o.hidden_size},
                             {"projector_hidden_act", "gelu_fast"},
                             {"vision_use_head", false}}}};
  add_quantization(config, o);
  // The image is resized to exactly this height and width, which is what makes the number of
  // patches, and so the number of tokens, the same for every image.
  const nlohmann::json preprocessor = {{"image_processor_type", "SiglipImageProcessor"},
                                       {"processor_class", "PaliGemmaProcessor"},
                                       {"do_normalize", true},
                                       {"do_rescale", true},
                                       {"do_resize", true},
                                       {"image_mean", {0.5, 0.5, 0.5}},
                                       {"image_std", {0.5, 0.5, 0.5}},
                                       {"image_seq_length", tokens},
                                       {"resample", 3},
                                       {"rescale_factor", 1.0 / 255.0},
                                       {"size", {{"height", v.image_size}, {"width", v.image_size}}}};
  write_json(folder / "config.json", config);
  write_json(folder / "preprocessor_config.json", preprocessor);
  write_json(folder / "tokenizer.json", tokenizer);
  write_json(folder / "tokenizer_config.json", tokenizer_config);
  write_json(folder / "generation_config.json",
             {{"bos_token_id", bos}, {"pad_token_id", pad}, {"eos_token_id", eos}});
  return {folder,
          config,
          {"config.json", "generation_config.json", "model.safetensors", "preprocessor_config.json",
           "tokenizer.json", "tokenizer_config.json"}};
}

// SmolVLM's chat template as its checkpoints ship it: a message whose content opens with an
// image gets "Role:" and the image's placeholder, any other "Role: ".
const char* const kSmolVlmChatTemplate =
    "<|im_start|>{% for message in messages %}{{message['role'] | capitalize}}"
    "{% if message['content'][0]['type'] == 'image' %}{{':'}}{% else %}{{': '}}{% endif %}"
    "{% for line in message['content'] %}{% if line['type'] == 'text' %}{{line['text']}}"
    "{% elif line['type'] == 'image' %}{{ '<image>' }}{% endif %}{% endfor %}<end_of_utterance>\n"
    "{% endfor %}{% if add_generation_prompt %}{{ 'Assistant:' }}{% endif %}";

// Writes an Idefics3 folder, or a SmolVLM one, which differs only in the names given to the model
// and its processor. Large images are split into tiles of the tower's image size, so the tokenizer
// needs a marker for each tile position, and the number of markers depends on the longest edge
// allowed.
GeneratedModel write_tiny_idefics3_model(const ModelOptions& options, const SiglipOptions& v, bool smolvlm,
                                         const fs::path& folder) {
  ModelOptions o = options;
  o.family = Family::llama;
  check(o, v);
  const int side = v.image_size / v.patch_size;
  // The sign test has to stand first, because a scale factor of zero would otherwise be used as a
  // divisor.
  if (v.scale_factor <= 0 || side % v.scale_factor != 0)
    throw std::invalid_argument("the scale factor must divide the patches a side");
  // Each block of scale_factor x scale_factor patches becomes one token. With 4 patches a side and
  // a factor of 2, a tile has 2 * 2 = 4 tokens.
  const int per_tile = (side / v.scale_factor) * (side / v.scale_factor);
  // Zero means that no edge was chosen, and the default then allows two tiles a side.
  const int longest = v.longest_edge ? v.longest_edge : 2 * v.image_size;
  // Rounds up, so a partly filled tile counts as a whole one: with tiles of 64, an edge of 128
  // gives 191 / 64 = 2, and an edge of 130 gives 193 / 64 = 3.
  const int tiles_a_side = (longest + v.image_size - 1) / v.image_size;

  nlohmann::json tokenizer = make_byte_level_tokenizer(o.bpe_merges);
  std::vector<std::string> tokens = {"<fake_token_around_image>", "<global-img>", "<image>",
                                     "<end_of_utterance>"};
  // Rows and columns are counted from 1, and the full square is covered: 2 tiles a side add the
  // four markers from <row_1_col_1> to <row_2_col_2>.
  for (int r = 1; r <= tiles_a_side; ++r)
    for (int c = 1; c <= tiles_a_side; ++c)
      tokens.push_back("<row_" + std::to_string(r) + "_col_" + std::to_string(c) + ">");
  for (const std::string& token : tokens) add_special_token(tokenizer, token);
  nlohmann::json tokenizer_config = make_tokenizer_config(tokenizer, o.max_position_embeddings);
  tokenizer_config["chat_template"] = kSmolVlmChatTemplate;
  // The chat template opens with <|im_start|> and closes each message with <end_of_utterance>, so
  // those two serve as beginning and end.
  tokenizer_config["bos_token"] = "<|im_start|>";
  tokenizer_config["eos_token"] = "<end_of_utterance>";
  tokenizer_config["tokenizer_class"] = "GPT2Tokenizer";
  const int vocab = tokenizer_size(tokenizer);
  const int bos = added_token_id(tokenizer, "<|im_start|>");
  const int eos = added_token_id(tokenizer, "<end_of_utterance>");
  const int pad = added_token_id(tokenizer, "<|endoftext|>");

  create_model_folder(folder);
  WeightWriter weights(o);
  // Takes each spec by value because its name is rewritten: "model.layers.0.mlp.up_proj.weight"
  // loses its first six characters and becomes "language_model.layers.0.mlp.up_proj.weight", while
  // "lm_head.weight" only gets the prefix. The rfind from position 0 tests for the prefix and does
  // not search the rest of the name.
  for (TensorSpec spec : tensor_layout(o, vocab)) {
    // MLX's names: the text model's "model." and "lm_head" under "language_model.".
    spec.name = "language_model." + (spec.name.rfind("model.", 0) == 0 ? spec.name.substr(6) : spec.name);
    weights.put(spec, o.quantized() && is_quantizable(spec.role), false);
  }
  for (const TensorSpec& spec : siglip_layout(v, "vision_model.")) weights.put(spec, false, false);
  std::vector<TensorSpec> connector;
  // Before this layer the features of a block of patches are laid end to end, so its input is
  // wider by the square of the scale factor: a tower of 32 and a factor of 2 give 128.
  add_linear(connector, "connector.modality_projection.proj", o.hidden_size,
             v.hidden_size * v.scale_factor * v.scale_factor, false);
  // The list holds just the weight, as the layer has no bias, so no test of the role is needed.
  for (const TensorSpec& spec : connector) weights.put(spec, o.quantized(), false);
  weights.save(folder);

  nlohmann::json text = make_config(o, vocab, bos, eos);
  // The outer config names the architecture and add_quantization puts the quantization there, so
  // neither is repeated in the text section.
  text.erase("quantization");
  text.erase("architectures");
  // The same string also forms the type of the vision section, for example "smolvlm_vision".
  const std::string type = smolvlm ? "smolvlm" : "idefics3";
  nlohmann::json config = {
      {"architectures", {smolvlm ? "SmolVLMForConditionalGeneration" : "Idefics3ForConditionalGeneration"}},
      {"model_type", type},
      {"image_token_id", added_token_id(tokenizer, "<image>")},
      {"scale_factor", v.scale_factor},
      {"tie_word_embeddings", o.effective_tying()},
      {"pad_token_id", pad},
      {"torch_dtype", text["torch_dtype"]},
      {"text_config", text},
      {"vision_config",
       {{"model_type", type + "_vision"},
        {"hidden_size", v.hidden_size},
        {"intermediate_size", v.intermediate_size},
        {"num_hidden_layers", v.layers},
        {"num_attention_heads", v.heads},
        {"patch_size", v.patch_size},
        {"image_size", v.image_size},
        {"layer_norm_eps", 1e-6},
        {"hidden_act", "gelu_pytorch_tanh"}}}};
  add_quantization(config, o);
  // Two sizes work together here: the whole image is first scaled to the longest edge, and
  // max_image_size then gives the side of the tiles it is cut into. The tile side must equal the
  // tower's image size, since the position table has rows for exactly that grid.
  const nlohmann::json preprocessor = {
      {"image_processor_type", "Idefics3ImageProcessor"},
      {"processor_class", smolvlm ? "SmolVLMProcessor" : "Idefics3Processor"},
      {"do_convert_rgb", true},
      {"do_image_splitting", true},
      {"do_normalize", true},
      {"do_pad", true},
      {"do_rescale", true},
      {"do_resize", true},
      {"image_mean", {0.5, 0.5, 0.5}},
      {"image_std", {0.5, 0.5, 0.5}},
      {"max_image_size", {{"longest_edge", v.image_size}}},
      {"resample", 1},
      {"rescale_factor", 1.0 / 255.0},
      {"size", {{"longest_edge", longest}}}};
  write_json(folder / "config.json", config);
  write_json(folder / "preprocessor_config.json", preprocessor);
  // The length is counted for one tile and not for the whole image, so a split image takes it once
  // for every tile and once more for the global view.
  write_json(folder / "processor_config.json",
             {{"image_seq_len", per_tile}, {"processor_class", preprocessor["processor_class"]}});
  write_json(folder / "tokenizer.json", tokenizer);
  write_json(folder / "tokenizer_config.json", tokenizer_config);
  write_json(folder / "generation_config.json",
             {{"bos_token_id", bos}, {"pad_token_id", pad}, {"eos_token_id", eos}});
  return {folder,
          config,
          {"config.json", "generation_config.json", "model.safetensors", "preprocessor_config.json",
           "processor_config.json", "tokenizer.json", "tokenizer_config.json"}};
}

}  // namespace tiny_models
