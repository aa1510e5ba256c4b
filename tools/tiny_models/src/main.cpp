// tiny-model-gen: writes a tiny language model folder for tests.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "tiny_models/TinyLlavaVision.h"
#include "tiny_models/TinyModel.h"
#include "tiny_models/TinyQwen3Vision.h"
#include "tiny_models/TinySiglipVision.h"
#include "tiny_models/TinyVisionModel.h"

namespace {

// Goes to stdout for --help and to stderr after a command line that cannot be parsed. Errors
// raised later, while the model is written, leave it out so that their message stands alone.
const char* const kUsage =
    "usage: tiny-model-gen --out FOLDER [options]\n"
    "  --family NAME                  model family (default qwen3): qwen3, qwen2, llama, qwen, phi,\n"
    "                                 qwen2_5_vl, qwen2_vl and qwen3_vl (vision-language),\n"
    "                                 llava, llava_next and pixtral (vision-language),\n"
    "                                 gemma3, paligemma, paligemma2, idefics3, smolvlm (vision-language,\n"
    "                                 SigLIP tower),\n"
    "                                 starcoder2, gpt_bigcode, gpt2, cohere, cohere2, olmo, olmo2,\n"
    "                                 internlm2, openelm, gpt_neox, stablelm, mixtral, qwen2_moe,\n"
    "                                 qwen3_moe, phimoe, deepseek, deepseek_v2, deepseek_v3 (gpt2 and\n"
    "                                 cohere always tie their head; qwen, phi, gpt_neox and the expert\n"
    "                                 families but qwen3_moe never do)\n"
    "  --hidden N                     hidden size (64)\n"
    "  --layers N                     number of layers (2)\n"
    "  --heads N                      attention heads (4)\n"
    "  --kv-heads N                   key/value heads (2)\n"
    "  --head-dim N                   head dim (hidden / heads)\n"
    "  --intermediate N               MLP width (128)\n"
    "  --max-positions N              max position embeddings (2048)\n"
    "  --rope-theta X                 rotary base (1000000)\n"
    "  --llama3-rope-scaling          llama 3 rope scaling (llama only)\n"
    "  --qk-layernorm                 LayerNorm of each head of q and k (phi only)\n"
    "  --no-ffn-glu                   an MLP without gate (openelm only)\n"
    "  --olmo-original                OLMo's first layout, as mlx-lm reads it (olmo only)\n"
    "  --experts N                    routed experts per layer (8; expert families)\n"
    "  --experts-per-token N          experts a token runs (2)\n"
    "  --expert-size N                each expert's width (64; mixtral, phimoe: --intermediate)\n"
    "  --dtype bfloat16|float16|float32   float type (bfloat16)\n"
    "  --bits 3|4|6|8                 quantize linear and embedding layers\n"
    "  --group-size 32|64|128         quantization group size (64)\n"
    "  --untied                       separate lm_head (default: tied embeddings)\n"
    "  --seed N                       random seed (0)\n"
    "  --shards N                     split the weights into N files with an index (1)\n"
    "  --tokenizer byte-level|tiktoken|PATH\n"
    "                                 the generated BPE, the same as qwen.tiktoken (qwen only),\n"
    "                                 or a tokenizer.json to copy\n"
    "  --merges N                     merges of the generated BPE (200)\n"
    "  --reference-weights FILE       also write the float32 weights as drawn\n";

// Marks a command line that cannot be parsed. The first try block in main catches it as a
// std::exception, prints its message with the usage text and exits with 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Accepts text only when from_chars consumes all of it and the value fits T. "6x4" stops at the x
// and is refused; "-1" is refused for an unsigned T, because from_chars reads no minus sign there.
// A leading plus or space and an overflowing number are refused too. The flag serves the message
// only.
template <class T>
T parse_number(const std::string& flag, const std::string& text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // ptr is the first character not read, so it differs from end when something follows the number.
  if (ec != std::errc() || ptr != end || text.empty())
    throw UsageError(flag + " needs a number, got \"" + text + "\"");
  return value;
}

// Takes what std::stod takes, exponents included, so 1e6 and 1000000 give the same value. One
// message covers text that is no number, a value out of range and trailing characters.
double parse_double(const std::string& flag, const std::string& text) {
  try {
    size_t used = 0;
    const double v = std::stod(text, &used);
    // used counts the characters stod read: for "10x" it is 2 of 3, so control falls through to
    // the throw below.
    if (used == text.size()) return v;
  } catch (const std::exception&) {}
  // Reached after a partial read and after an exception from stod, whose own text would not name
  // the flag.
  throw UsageError(flag + " needs a number, got \"" + text + "\"");
}

// Matches the exact lower-case names, so "Float32" ends in the usage error.
tensor::Dtype parse_dtype(const std::string& text) {
  if (text == "bfloat16") return tensor::bfloat16;
  if (text == "float16") return tensor::float16;
  if (text == "float32") return tensor::float32;
  throw UsageError("--dtype must be bfloat16, float16 or float32, got \"" + text + "\"");
}

}  // namespace

int main(int argc, char** argv) {
  // Filled by the first try block and only read by the second. qwen3_vision, vision, llava and
  // siglip record which vision writer to call; with none of them set, the model is written from o
  // alone.
  tiny_models::ModelOptions o;
  std::string out;
  std::optional<tiny_models::VisionOptions> vision;
  bool qwen3_vision = false;
  std::optional<tiny_models::LlavaOptions> llava;
  std::optional<std::string> siglip;  // a family with a SigLIP tower
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string flag = argv[i];
      // Answers as soon as it is reached, before --out is checked, so --help works alone. A bad
      // argument in front of it is still reported first.
      if (flag == "--help" || flag == "-h") {
        std::cout << kUsage;
        return 0;
      }
      // Options without a value: the member each sets, and to what.
      static const struct {
        const char* flag;
        bool tiny_models::ModelOptions::*member;
        bool value;
      } kSwitches[] = {{"--untied", &tiny_models::ModelOptions::tie_word_embeddings, false},
                       {"--llama3-rope-scaling", &tiny_models::ModelOptions::llama3_rope_scaling, true},
                       {"--qk-layernorm", &tiny_models::ModelOptions::qk_layernorm, true},
                       {"--no-ffn-glu", &tiny_models::ModelOptions::ffn_with_glu, false},
                       {"--olmo-original", &tiny_models::ModelOptions::olmo_original, true}};
      // flag is a std::string, so == compares characters and not pointers.
      const auto known = std::find_if(std::begin(kSwitches), std::end(kSwitches),
                                      [&](const auto& s) { return flag == s.flag; });
      if (known != std::end(kSwitches)) {
        // The arrow binds tighter than .*, so this reads o.*(known->member): --untied writes false
        // to o.tie_word_embeddings.
        o.*known->member = known->value;
        // Skips the value lookup below, which would otherwise swallow the next option as this
        // one's value.
        continue;
      }
      // Runs before the name is looked up, so an unknown option at the very end is reported as
      // lacking a value, while "--frobnicate 1" is reported as unknown.
      if (i + 1 >= argc) throw UsageError(flag + " needs a value");
      // The extra increment steps over the value. The text is taken as it stands, so in "--hidden
      // --layers" the second word is read as the number and refused.
      const std::string v = argv[++i];
      // The vision families must be tested before the general --family branch, which hands every
      // remaining name to parse_family. Under --tokenizer the inner if has its own else, so the
      // --merges test after it still belongs to the outer chain.
      if (flag == "--out")
        out = v;
      else if (flag == "--family" && v == "qwen3_vl")
        qwen3_vision = true;
      else if (flag == "--family" && (v == "qwen2_5_vl" || v == "qwen2_vl"))
        vision = tiny_models::VisionOptions{.qwen2_5 = v == "qwen2_5_vl"};
      else if (flag == "--family" && (v == "llava" || v == "pixtral" || v == "llava_next"))
        llava = tiny_models::LlavaOptions{.kind = v == "llava"     ? tiny_models::LlavaKind::llava
                                                  : v == "pixtral" ? tiny_models::LlavaKind::pixtral
                                                                   : tiny_models::LlavaKind::llava_next,
                                          .image_size = v == "llava"     ? 84
                                                        : v == "pixtral" ? 112
                                                                         : 42,
                                          .patch_size = v == "pixtral" ? 16 : 14};
      else if (flag == "--family" &&
               (v == "gemma3" || v == "paligemma" || v == "paligemma2" || v == "idefics3" || v == "smolvlm"))
        siglip = v;
      else if (flag == "--family")
        o.family = tiny_models::parse_family(v);
      else if (flag == "--hidden")
        o.hidden_size = parse_number<int>(flag, v);
      else if (flag == "--layers")
        o.num_hidden_layers = parse_number<int>(flag, v);
      else if (flag == "--heads")
        o.num_attention_heads = parse_number<int>(flag, v);
      else if (flag == "--kv-heads")
        o.num_key_value_heads = parse_number<int>(flag, v);
      else if (flag == "--head-dim")
        o.head_dim = parse_number<int>(flag, v);
      else if (flag == "--intermediate")
        o.intermediate_size = parse_number<int>(flag, v);
      else if (flag == "--max-positions")
        o.max_position_embeddings = parse_number<int>(flag, v);
      else if (flag == "--experts")
        o.num_experts = parse_number<int>(flag, v);
      else if (flag == "--experts-per-token")
        o.experts_per_token = parse_number<int>(flag, v);
      else if (flag == "--expert-size")
        o.moe_intermediate_size = parse_number<int>(flag, v);
      else if (flag == "--rope-theta")
        o.rope_theta = parse_double(flag, v);
      else if (flag == "--dtype")
        o.dtype = parse_dtype(v);
      else if (flag == "--bits")
        o.quant_bits = parse_number<int>(flag, v);
      else if (flag == "--group-size")
        o.quant_group_size = parse_number<int>(flag, v);
      else if (flag == "--seed")
        o.seed = parse_number<uint64_t>(flag, v);
      else if (flag == "--shards")
        o.shards = parse_number<int>(flag, v);
      else if (flag == "--tokenizer")
        if (v == "tiktoken")
          o.qwen_tiktoken = true;
        else
          o.tokenizer_json = v == "byte-level" ? "" : v;
      else if (flag == "--merges")
        o.bpe_merges = parse_number<int>(flag, v);
      else if (flag == "--reference-weights")
        o.reference_weights = v;
      else
        throw UsageError("unknown option " + flag);
    }
    // Checked after the loop because --out may stand anywhere on the line.
    if (out.empty()) throw UsageError("--out is required");
  } catch (const std::exception& e) {
    // Whatever parse_family throws for a name it does not know arrives here as well.
    std::cerr << "tiny-model-gen: " << e.what() << "\n" << kUsage;
    return 2;
  }

  try {
    // The first match wins. An empty optional never equals a string, so the siglip comparisons are
    // false when no such family was chosen. The bare siglip test then takes what is left,
    // paligemma and paligemma2. Each dereference sits behind a test that the optional holds a
    // value, and {} keeps the default vision options.
    const auto model =
        qwen3_vision         ? tiny_models::write_tiny_qwen3_vision_model(o, {}, out)
        : llava              ? tiny_models::write_tiny_llava_model(o, *llava, out)
        : siglip == "gemma3" ? tiny_models::write_tiny_gemma3_vision_model(o, {}, out)
        : siglip == "idefics3" || siglip == "smolvlm"
            ? tiny_models::write_tiny_idefics3_model(o, {}, *siglip == "smolvlm", out)
        : siglip ? tiny_models::write_tiny_paligemma_model(o, {.gemma2 = *siglip == "paligemma2"}, out)
        : vision ? tiny_models::write_tiny_vision_model(o, *vision, out)
                 : tiny_models::write_tiny_model(o, out);
    // Only paths go to stdout, one a line, so a script can read the list.
    for (const auto& f : model.files) std::cout << (model.folder / f).string() << "\n";
  } catch (const std::invalid_argument& e) {
    // Options that parse one by one but make no model together, such as 4 bits with a group size
    // of 100, end here with the status of a bad command line. This handler must come before the
    // std::exception one, which would catch the error first.
    std::cerr << "tiny-model-gen: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    // Other failures, such as an unreadable tokenizer file, give 1, so a caller can tell them from
    // bad options.
    std::cerr << "tiny-model-gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
