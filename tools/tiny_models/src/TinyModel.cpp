/*
 * Builds a small, randomly filled language model and writes it as a checkpoint folder that loaders
 * can open. The tokenizer is settled first, because the vocabulary size fixes the shape of the
 * embedding. The layout then lists the tensors, and each is drawn from the seed and its own name,
 * cast, perhaps quantized, and saved in one file or several shards. The tokenizer files, the
 * generation settings and the config follow. The config builder and the draw function can also be
 * called from outside, and the vision writers reuse the config builder for their text sections.
 */
#include "tiny_models/TinyModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "tensor/ops.h"
#include "tensor/quantized.h"
#include "tensor/random.h"
#include "tensor/safetensors.h"
#include "tiny_models/ByteLevelTokenizer.h"
#include "tiny_models/ExpertFamilies.h"
#include "tiny_models/TensorLayout.h"

namespace fs = std::filesystem;

namespace tiny_models {

namespace {

std::string architecture(Family family) {
  switch (family) {
    case Family::qwen3: return "Qwen3ForCausalLM";
    case Family::qwen2: return "Qwen2ForCausalLM";
    case Family::llama: return "LlamaForCausalLM";
    case Family::qwen: return "QWenLMHeadModel";
    case Family::phi: return "PhiForCausalLM";
    case Family::starcoder2: return "Starcoder2ForCausalLM";
    case Family::gpt_bigcode: return "GPTBigCodeForCausalLM";
    case Family::gpt2: return "GPT2LMHeadModel";
    case Family::cohere: return "CohereForCausalLM";
    case Family::cohere2: return "Cohere2ForCausalLM";
    case Family::olmo: return "OlmoForCausalLM";
    case Family::olmo2: return "Olmo2ForCausalLM";
    case Family::internlm2: return "InternLM2ForCausalLM";
    case Family::openelm: return "OpenELMForCausalLM";
    case Family::gpt_neox: return "GPTNeoXForCausalLM";
    case Family::stablelm: return "StableLmForCausalLM";
    default: return {};  // the expert families name theirs in add_expert_config
  }
  return {};
}

// The members that give a family's sizes and layout, under the names its checkpoints use.
void family_members(const ModelOptions& o, nlohmann::json& c) {
  const int heads = o.num_attention_heads, layers = o.num_hidden_layers;
  // Families whose configs use size names of their own fill everything in here and return. The
  // others break out to the common names below and then get their extras from the second switch.
  switch (o.family) {
    case Family::gpt2:
    case Family::gpt_bigcode:
      c.update({{"n_embd", o.hidden_size},
                {"n_layer", layers},
                {"n_head", heads},
                {"n_inner", o.intermediate_size},
                {"n_positions", o.max_position_embeddings},
                {"n_ctx", o.max_position_embeddings},
                {"layer_norm_epsilon", 1e-5},
                {"activation_function", o.family == Family::gpt2 ? "gelu_new" : "gelu_pytorch_tanh"}});
      if (o.family == Family::gpt_bigcode) c["multi_query"] = true;
      return;
    case Family::openelm:
      // Head counts and multipliers are lists with one entry per layer, here the same value
      // repeated. With a width of 64 and an intermediate size of 160 the multiplier is 2.5, and 64
      // * 2.5 gives 160 again, a multiple of the divisor 8.
      c.update({{"model_dim", o.hidden_size},
                {"num_transformer_layers", layers},
                {"head_dim", o.effective_head_dim()},
                {"num_query_heads", std::vector<int>(size_t(layers), heads)},
                {"num_kv_heads", std::vector<int>(size_t(layers), o.num_key_value_heads)},
                // The multiplier gives back the width exactly once rounded to the divisor.
                {"ffn_multipliers",
                 std::vector<double>(size_t(layers), double(o.intermediate_size) / o.hidden_size)},
                {"ffn_dim_divisor", 8},
                {"ffn_with_glu", o.ffn_with_glu},
                {"normalize_qk_projections", true},
                {"share_input_output_layers", o.effective_tying()},
                {"rms_norm_eps", o.rms_norm_eps},
                {"rope_freq_constant", o.rope_theta},
                {"max_context_length", o.max_position_embeddings},
                {"activation_fn_name", "swish"}});
      return;
    case Family::olmo:
      // Only the original layout has its own names. The converted one goes on to the common names
      // and to its case in the second switch.
      if (!o.olmo_original) break;
      // make_config has already set this key. The original layout says the same thing with
      // weight_tying, so the other spelling is taken out.
      c.erase("tie_word_embeddings");
      c["architectures"] = {"OLMoForCausalLM"};  // the original code's own class
      // The embedding rows are worked out from the vocab_size already in the config, so that key
      // must be set before this function is called.
      c.update({{"d_model", o.hidden_size},
                {"n_layers", layers},
                {"n_heads", heads},
                {"mlp_hidden_size", 2 * o.intermediate_size},  // up and gate
                {"embedding_size", olmo_embedding_rows(c["vocab_size"].get<int>())},
                {"weight_tying", o.effective_tying()},
                {"rope_theta", o.rope_theta},
                {"max_sequence_length", o.max_position_embeddings}});
      return;
    default: break;
  }
  c.update({{"hidden_size", o.hidden_size},
            {"num_hidden_layers", layers},
            {"num_attention_heads", heads},
            {"intermediate_size", o.intermediate_size},
            {"max_position_embeddings", o.max_position_embeddings}});
  // In these two families every query head has its own key/value head, so their configs have no
  // such count.
  if (o.family != Family::qwen && o.family != Family::gpt_neox)
    c["num_key_value_heads"] = o.num_key_value_heads;
  switch (o.family) {
    case Family::qwen:
      // This replaces the intermediate_size written just above, so it has to run after the common
      // update. An option of 128 ends up as 256 in the file.
      c.update({{"kv_channels", o.effective_head_dim()},
                {"intermediate_size", 2 * o.intermediate_size},  // counts w1 and w2
                {"layer_norm_epsilon", o.rms_norm_eps},
                {"rotary_emb_base", o.rope_theta},
                {"rotary_pct", 1.0},
                {"seq_length", o.max_position_embeddings},
                {"no_bias", true}});
      break;
    case Family::phi:
      // A rotary factor of 0.5 rotates half of each head: with a head dim of 16, 8 values carry
      // the position and 8 pass through unchanged.
      c.update({{"layer_norm_eps", 1e-5},
                {"partial_rotary_factor", 0.5},
                {"rope_theta", o.rope_theta},
                {"qk_layernorm", o.qk_layernorm},
                {"hidden_act", "gelu_new"}});
      break;
    case Family::starcoder2:
      c.update({{"norm_epsilon", 1e-5},
                {"rope_theta", o.rope_theta},
                {"hidden_act", "gelu_pytorch_tanh"},
                {"use_bias", true}});
      break;
    case Family::cohere:
    case Family::cohere2:
      c.update({{"layer_norm_eps", 1e-5},
                {"rope_theta", o.rope_theta},
                {"logit_scale", 0.25},
                {"hidden_act", "silu"},
                {"attention_bias", false}});
      if (o.family == Family::cohere2) {
        c.update(
            {{"head_dim", o.effective_head_dim()}, {"sliding_window", 4096}, {"sliding_window_pattern", 4}});
      } else {
        c["use_qk_norm"] = false;
      }
      break;
    case Family::olmo:
    case Family::olmo2:
      c.update({{"rope_theta", o.rope_theta}, {"hidden_act", "silu"}, {"attention_bias", false}});
      if (o.family == Family::olmo2)
        c.update({{"rms_norm_eps", o.rms_norm_eps}, {"head_dim", o.effective_head_dim()}});
      // Queries, keys and values are clamped to -8..8 in this family.
      if (o.family == Family::olmo) c["clip_qkv"] = 8.0;
      break;
    case Family::internlm2:
      c.update({{"rms_norm_eps", o.rms_norm_eps},
                {"rope_theta", o.rope_theta},
                {"bias", false},
                {"hidden_act", "silu"}});
      break;
    case Family::gpt_neox:
      c.update({{"layer_norm_eps", 1e-5},
                {"rotary_pct", 0.5},
                {"rotary_emb_base", o.rope_theta},
                {"use_parallel_residual", true},
                {"hidden_act", "gelu"}});
      break;
    case Family::stablelm:
      c.update({{"layer_norm_eps", 1e-5},
                {"partial_rotary_factor", 0.5},
                {"rope_theta", o.rope_theta},
                {"use_qkv_bias", false},
                {"use_parallel_residual", false},
                {"qk_layernorm", false},
                {"hidden_act", "silu"}});
      break;
    // Qwen2, Qwen3 and Llama come here, and so do the expert families, whose remaining members
    // make_config adds later.
    default:
      c.update({{"rms_norm_eps", o.rms_norm_eps}, {"rope_theta", o.rope_theta}, {"hidden_act", "silu"}});
      break;
  }
}

std::string dtype_label(tensor::Dtype t) {
  if (t == tensor::bfloat16) return "bfloat16";
  if (t == tensor::float16) return "float16";
  return "float32";
}

// Each tensor gets a key of its own from the seed and its name, so its values do not
// depend on which other tensors the model has.
uint64_t tensor_seed(uint64_t seed, const std::string& name) {
  // The name is folded in byte by byte. Reading it as unsigned char keeps bytes above 127 from
  // being sign-extended, and unsigned arithmetic wraps by definition, so a name hashes alike on
  // every platform.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  // The shifts and the multiplication spread a small change of the seed over the whole key. Each
  // step can be undone, so for one name two different seeds cannot give the same key.
  uint64_t x = seed ^ h;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return x;
}

// Picks the distribution by role: norm weights lie around one so that they barely change the
// scale, biases lie close to zero, and the rest is drawn by its fan-in. Values are drawn as
// float32 whatever the model's type is, so changing the type changes only the rounding and not the
// draw.
tensor::Array draw(const TensorSpec& spec, uint64_t seed) {
  const tensor::Array key = tensor::random::key(tensor_seed(seed, spec.name));
  switch (spec.role) {
    case TensorRole::norm: return tensor::random::uniform(spec.shape, 0.8f, 1.2f, tensor::float32, key);
    case TensorRole::linear_bias:
      return tensor::random::normal(spec.shape, tensor::float32, 0.0f, 0.02f, key);
    case TensorRole::router_bias:
      return tensor::random::uniform(spec.shape, -0.1f, 0.1f, tensor::float32, key);
    case TensorRole::embedding:
    case TensorRole::linear_weight: break;
  }
  // Dividing by the root of the fan-in keeps a layer's output about as large as its input. A
  // fan-in of 64 gives a deviation of 0.125.
  return tensor::random::normal(spec.shape, tensor::float32, 0.0f, 1.0f / std::sqrt(float(spec.fan_in)), key);
}

// Writes to a neighbouring ".tmp" file and renames it over the target, so that a reader finds
// either the earlier file or the complete new one. Both failures, writing and renaming, throw.
void write_text(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the last buffered bytes, so the check has to come after it to notice a disk
    // that fills up at the very end.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) throw std::runtime_error("cannot write " + path.string() + ": " + ec.message());
}

void write_json(const fs::path& path, const nlohmann::json& value) { write_text(path, value.dump(2) + "\n"); }

// Binary mode keeps the bytes unchanged, which matters because write_tiny_model copies a supplied
// tokenizer through this function.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Far above any real vocabulary (Qwen3's has 151669 ids).
constexpr int64_t kMaxVocabulary = 1 << 22;

// Loads a supplied tokenizer and checks everything the caller later takes for granted: an object
// with a non-empty model vocabulary, and ids in range. Every problem is reported as a
// runtime_error naming the path.
nlohmann::json read_tokenizer(const fs::path& path) {
  nlohmann::json tokenizer;
  try {
    tokenizer = nlohmann::json::parse(read_file(path));
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("tokenizer " + path.string() + " is not valid JSON: " + e.what());
  }
  // Each test protects the next. Indexing a missing key of a non-const JSON object would insert a
  // null, so contains has to be asked first.
  if (!tokenizer.is_object() || !tokenizer.contains("model") || !tokenizer["model"].is_object() ||
      !tokenizer["model"].contains("vocab") || !tokenizer["model"]["vocab"].is_object())
    throw std::runtime_error("tokenizer " + path.string() + " has no model vocabulary");
  if (tokenizer_size(tokenizer) == 0)
    throw std::runtime_error("tokenizer " + path.string() + " has an empty vocabulary");
  // The embedding has one row per id: a stray huge id must not ask for gigabytes.
  auto check_id = [&](const nlohmann::json& id) {
    // The type test comes first because get would throw its own error on a string. The accepted
    // ids are 0 to 4194303.
    if (!id.is_number_integer() || id.get<int64_t>() < 0 || id.get<int64_t>() >= kMaxVocabulary)
      throw std::runtime_error("tokenizer " + path.string() + " has a token id outside 0.." +
                               std::to_string(kMaxVocabulary - 1) + ": " + id.dump());
  };
  // The highest id may sit in the vocabulary or among the added tokens, so both are checked.
  for (const auto& [_, id] : tokenizer["model"]["vocab"].items()) check_id(id);
  if (tokenizer.contains("added_tokens")) {
    if (!tokenizer["added_tokens"].is_array())
      throw std::runtime_error("tokenizer " + path.string() + ": added_tokens is not a list");
    for (const auto& t : tokenizer["added_tokens"]) {
      if (!t.is_object() || !t.contains("id"))
        throw std::runtime_error("tokenizer " + path.string() + " has an added token without an id");
      check_id(t["id"]);
    }
  }
  return tokenizer;
}

// Weights of an earlier run with another layout would be mixed with ours by a loader.
void remove_old_weights(const fs::path& folder) {
  // Matches any shard number and count, so the files of an eight-shard run also go when this run
  // writes two. Files with other names in the folder are left alone.
  static const std::regex shard(R"(model-\d+-of-\d+\.safetensors)");
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name == "model.safetensors" || name == "model.safetensors.index.json" ||
        std::regex_match(name, shard))
      fs::remove(entry.path());
  }
}

// Shards are counted from one: index 1 of 3 gives "model-00001-of-00003.safetensors". The pattern
// in remove_old_weights must keep matching these names.
std::string shard_name(int index, int count) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "model-%05d-of-%05d.safetensors", index, count);
  return buf;
}

const std::map<std::string, std::string> kMetadata = {{"format", "mlx"}};

// Saves the tensors and returns the names of the files written, relative to the folder. A single
// shard needs no index. With more, there must be at least as many tensors as shards, which
// write_tiny_model checks beforehand, or some shard would stay empty.
std::vector<std::string> write_weights(const fs::path& folder,
                                       const std::map<std::string, tensor::Array>& arrays, int shards) {
  if (shards == 1) {
    tensor::save_safetensors((folder / "model.safetensors").string(), arrays, kMetadata);
    return {"model.safetensors"};
  }
  uint64_t total = 0;
  for (const auto& [_, a] : arrays) total += a.nbytes();

  // In name order, moving to the next shard once this one holds its share of the bytes
  // or when every remaining shard needs one of the remaining tensors.
  std::vector<std::map<std::string, tensor::Array>> parts(shards);
  nlohmann::json weight_map = nlohmann::json::object();
  int current = 0;
  uint64_t bytes = 0;
  size_t left = arrays.size();
  for (const auto& [name, a] : arrays) {
    parts[current].emplace(name, a);
    weight_map[name] = shard_name(current + 1, shards);
    bytes += a.nbytes();
    --left;
    // Compares bytes / total with (current + 1) / shards without dividing, so nothing is lost to
    // rounding. Take sizes 10, 10 and 80 in three shards: after the first tensor 30 >= 100 is
    // false, but two tensors are left for two shards, so it moves on. The same happens after the
    // second, and each shard gets one tensor.
    const bool share_done = bytes * uint64_t(shards) >= total * uint64_t(current + 1);
    if (current < shards - 1 && (share_done || left == size_t(shards - 1 - current))) ++current;
  }
  std::vector<std::string> files;
  for (int i = 0; i < shards; ++i) {
    files.push_back(shard_name(i + 1, shards));
    tensor::save_safetensors((folder / files.back()).string(), parts[i], kMetadata);
  }
  // The index tells a loader which shard holds each tensor. Its total counts tensor bytes only,
  // without the headers of the files.
  write_json(folder / "model.safetensors.index.json",
             {{"metadata", {{"total_size", total}}}, {"weight_map", weight_map}});
  files.push_back("model.safetensors.index.json");
  return files;
}

}  // namespace

// Gives callers outside the same values that write_tiny_model draws for an equal spec and seed.
tensor::Array draw_tensor(const TensorSpec& spec, uint64_t seed) { return draw(spec, seed); }

// Builds the config in layers, and their order matters: common members first, then family_members,
// which may erase or replace some of them, then the extras of single families. The vision writers
// nest the result as their text section after removing the keys that belong at the top level.
nlohmann::json make_config(const ModelOptions& o, int vocab_size, int bos_token_id, int eos_token_id) {
  // A negative id means that the tokenizer lacks the token, and it becomes a JSON null.
  auto id_or_null = [](int id) { return id >= 0 ? nlohmann::json(id) : nlohmann::json(nullptr); };
  nlohmann::json c = {
      {"architectures", {architecture(o.family)}},
      {"model_type", family_name(o.family)},
      {"vocab_size", vocab_size},
      {"tie_word_embeddings", o.effective_tying()},
      {"bos_token_id", id_or_null(bos_token_id)},
      {"eos_token_id", id_or_null(eos_token_id)},
      {"torch_dtype", dtype_label(o.dtype)},
  };
  family_members(o, c);
  if (o.family == Family::qwen2) {
    c["use_sliding_window"] = false;
    c["max_window_layers"] = o.num_hidden_layers;
  } else if (o.family == Family::qwen3 || o.family == Family::llama) {
    c["head_dim"] = o.effective_head_dim();
    c["attention_bias"] = false;
  }
  if (o.family == Family::qwen3) {
    c["use_sliding_window"] = false;
    c["max_window_layers"] = o.num_hidden_layers;
  }
  if (o.family == Family::llama) {
    c["mlp_bias"] = false;
    c["rope_scaling"] = o.llama3_rope_scaling ? nlohmann::json{{"factor", 8.0},
                                                               {"high_freq_factor", 4.0},
                                                               {"low_freq_factor", 1.0},
                                                               {"original_max_position_embeddings", 8192},
                                                               {"rope_type", "llama3"}}
                                              : nlohmann::json(nullptr);
  }
  // For these families the architecture name set above is still empty, so this has to run after
  // the config has been started.
  if (has_experts(o.family)) add_expert_config(o, c);
  if (o.quantized()) c["quantization"] = {{"group_size", o.quant_group_size}, {"bits", o.quant_bits}};
  return c;
}

// Validates the options and settles the tokenizer before it touches the folder, so bad input of
// either kind leaves the disk as it was. The result holds the config as written and a sorted list
// of file names. The reference weights go to a path of their own and are not in that list.
GeneratedModel write_tiny_model(const ModelOptions& o, const fs::path& folder) {
  validate(o);

  nlohmann::json tokenizer;
  nlohmann::json tokenizer_config;
  if (o.tokenizer_json.empty()) {
    tokenizer = make_byte_level_tokenizer(o.bpe_merges);
    tokenizer_config = make_tokenizer_config(tokenizer, o.max_position_embeddings);
  } else {
    tokenizer = read_tokenizer(o.tokenizer_json);
    // A config lying next to the supplied tokenizer is used as it is. One is generated only when
    // there is none.
    const fs::path beside = o.tokenizer_json.parent_path() / "tokenizer_config.json";
    if (fs::exists(beside)) {
      try {
        tokenizer_config = nlohmann::json::parse(read_file(beside));
      } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(beside.string() + " is not valid JSON: " + e.what());
      }
    } else {
      tokenizer_config = make_tokenizer_config(tokenizer, o.max_position_embeddings);
    }
  }
  std::string tiktoken_ranks;
  // The ranks come from the tokenizer chosen above, but its config is replaced by the one for this
  // format.
  if (o.qwen_tiktoken) {
    tiktoken_ranks = make_tiktoken_ranks(tokenizer);
    tokenizer_config = make_qwen_tiktoken_config(o.max_position_embeddings);
  }
  // The first Qwen family's special tokens follow its ranks; it ends text with <|endoftext|>.
  const int ranks = int(tokenizer.at("model").at("vocab").size());
  // With 300 ranks in the tiktoken form, <|endoftext|> gets id 300 and <|im_end|> 302, and the
  // vocabulary size is 300 plus the number of special tokens.
  const int vocab_size = o.qwen_tiktoken ? ranks + kQwenSpecialTokens : tokenizer_size(tokenizer);
  const int endoftext = o.qwen_tiktoken ? ranks : added_token_id(tokenizer, "<|endoftext|>");
  const int im_end = o.qwen_tiktoken ? ranks + 2 : added_token_id(tokenizer, "<|im_end|>");
  // A tokenizer with <|im_end|> ends its turns with it. Otherwise, and for the tiktoken form,
  // <|endoftext|> is used, and the id stays negative if that is missing too.
  const int eos = im_end >= 0 && !o.qwen_tiktoken ? im_end : endoftext;

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::runtime_error("cannot create " + folder.string() + ": " + ec.message());

  std::map<std::string, tensor::Array> arrays;
  std::map<std::string, tensor::Array> reference;
  for (const TensorSpec& spec : tensor_layout(o, vocab_size)) {
    const tensor::Array drawn = draw(spec, o.seed);
    // The reference keeps the values before the cast and before quantization, so the stored
    // weights can be compared with them.
    if (!o.reference_weights.empty()) reference.emplace(spec.name, drawn);
    // Router biases stay in float32 whatever type the model has.
    const tensor::Array w = spec.role == TensorRole::router_bias ? drawn : tensor::astype(drawn, o.dtype);
    if (o.quantized() && is_quantizable(spec.role)) {
      // One quantized weight turns into three tensors under a common stem, which also raises the
      // number of tensors that can be shared out among shards.
      auto [packed, scales, biases] = tensor::quantize(w, o.quant_group_size, o.quant_bits);
      const std::string p = layer_prefix(spec.name);
      arrays.emplace(p + ".weight", packed);
      arrays.emplace(p + ".scales", scales);
      arrays.emplace(p + ".biases", biases);
    } else {
      arrays.emplace(spec.name, w);
    }
  }

  // This has to wait for the loop, since quantization changes the count, and has to come before
  // the old weights are removed, so that an impossible shard count does not cost the folder its
  // earlier model.
  if (size_t(o.shards) > arrays.size())
    throw std::invalid_argument("cannot cut " + std::to_string(arrays.size()) + " tensors into " +
                                std::to_string(o.shards) + " shards");
  remove_old_weights(folder);
  GeneratedModel result{folder, make_config(o, vocab_size, endoftext, eos), {}};
  result.files = write_weights(folder, arrays, o.shards);
  if (!o.reference_weights.empty())
    tensor::save_safetensors(o.reference_weights.string(), reference, kMetadata);

  std::error_code gone;
  // A folder holds one of the two tokenizer forms. The other may be left from an earlier run, so
  // it is removed, and the error code keeps a failure here from throwing.
  fs::remove(folder / (o.qwen_tiktoken ? "tokenizer.json" : "qwen.tiktoken"), gone);
  // A supplied tokenizer is copied byte for byte and not dumped again from the parsed JSON, so its
  // formatting survives.
  if (o.qwen_tiktoken)
    write_text(folder / "qwen.tiktoken", tiktoken_ranks);
  else if (o.tokenizer_json.empty())
    write_json(folder / "tokenizer.json", tokenizer);
  else
    write_text(folder / "tokenizer.json", read_file(o.tokenizer_json));
  write_json(folder / "tokenizer_config.json", tokenizer_config);

  // Padding reuses the <|endoftext|> id that serves as the beginning token. When the tokenizer has
  // both end tokens, generation stops at either of them.
  nlohmann::json generation = {{"bos_token_id", result.config["bos_token_id"]},
                               {"pad_token_id", result.config["bos_token_id"]}};
  if (o.qwen_tiktoken) {
    // As the family's chat models ship it: ChatML, stopping at <|endoftext|>.
    generation = {{"chat_format", "chatml"},
                  {"eos_token_id", endoftext},
                  {"pad_token_id", endoftext},
                  {"stop_words_ids", {{endoftext}}}};
  } else if (im_end >= 0 && endoftext >= 0)
    generation["eos_token_id"] = {im_end, endoftext};
  else
    generation["eos_token_id"] = result.config["eos_token_id"];
  write_json(folder / "generation_config.json", generation);
  write_json(folder / "config.json", result.config);

  // The weight files are already in the list, so only the names of the small files are added
  // before sorting.
  for (const char* name : {"config.json", "generation_config.json",
                           o.qwen_tiktoken ? "qwen.tiktoken" : "tokenizer.json", "tokenizer_config.json"})
    result.files.push_back(name);
  std::sort(result.files.begin(), result.files.end());
  return result;
}

}  // namespace tiny_models
