/*
 * Holds the per-family rules for generating tiny models: a family's text name, head width, weight
 * tying and key/value head count, and whether it uses experts or latent attention. A name given as
 * text goes through parse_family, which reverses family_name by searching the family table.
 * validate combines these rules with the sizes in a ModelOptions and throws std::invalid_argument
 * at the first one that fails. It adjusts nothing, so code that computes shapes from the options
 * relies on it having run first.
 */
#include "tiny_models/ModelOptions.h"

#include <stdexcept>

namespace tiny_models {

namespace {

// parse_family searches this table in order and lists it in its error text. A new enumerator needs
// an entry here as well as a case in family_name; without the entry its name is rejected as
// unknown.
constexpr Family kFamilies[] = {Family::qwen3,     Family::qwen2,       Family::llama,       Family::qwen,
                                Family::phi,       Family::starcoder2,  Family::gpt_bigcode, Family::gpt2,
                                Family::cohere,    Family::cohere2,     Family::olmo,        Family::olmo2,
                                Family::internlm2, Family::openelm,     Family::gpt_neox,    Family::stablelm,
                                Family::mixtral,   Family::qwen2_moe,   Family::qwen3_moe,   Family::phimoe,
                                Family::deepseek,  Family::deepseek_v2, Family::deepseek_v3};

}  // namespace

std::string family_name(Family family) {
  switch (family) {
    case Family::qwen3: return "qwen3";
    case Family::qwen2: return "qwen2";
    case Family::llama: return "llama";
    case Family::qwen: return "qwen";
    case Family::phi: return "phi";
    case Family::starcoder2: return "starcoder2";
    case Family::gpt_bigcode: return "gpt_bigcode";
    case Family::gpt2: return "gpt2";
    case Family::cohere: return "cohere";
    case Family::cohere2: return "cohere2";
    case Family::olmo: return "olmo";
    case Family::olmo2: return "olmo2";
    case Family::internlm2: return "internlm2";
    case Family::openelm: return "openelm";
    case Family::gpt_neox: return "gpt_neox";
    case Family::stablelm: return "stablelm";
    case Family::mixtral: return "mixtral";
    case Family::qwen2_moe: return "qwen2_moe";
    case Family::qwen3_moe: return "qwen3_moe";
    case Family::phimoe: return "phimoe";
    case Family::deepseek: return "deepseek";
    case Family::deepseek_v2: return "deepseek_v2";
    case Family::deepseek_v3: return "deepseek_v3";
  }
  return "unknown";
}

// Compares the name exactly, so "llama" matches and "Llama" throws. The list of accepted names
// grows during the search and is used when nothing matches.
Family parse_family(const std::string& name) {
  std::string known;
  for (Family f : kFamilies) {
    if (family_name(f) == name) return f;
    // The separator is empty before the first name: the text grows from "qwen3" to "qwen3, qwen2".
    known += (known.empty() ? "" : ", ") + family_name(f);
  }
  throw std::invalid_argument("unknown model family \"" + name + "\" (" + known + ")");
}

// False marks families whose head dim may differ from hidden size / attention heads. The default
// is true, so validate rejects a deviating head dim for a family not listed here.
bool head_dim_is_derived(Family family) {
  switch (family) {
    case Family::qwen3:
    case Family::llama:
    case Family::olmo2:
    case Family::openelm:
    case Family::mixtral:
    case Family::qwen3_moe: return false;
    default: return true;
  }
}

// Three answers: true for families that share the embedding with the output layer, false for those
// with a separate output matrix, nullopt where the family leaves the choice open.
std::optional<bool> fixed_tying(Family family) {
  switch (family) {
    case Family::gpt2:
    case Family::cohere:
    case Family::cohere2: return true;
    case Family::qwen:
    case Family::phi:
    case Family::gpt_neox:
    case Family::mixtral:
    case Family::qwen2_moe:
    case Family::phimoe:
    case Family::deepseek:
    case Family::deepseek_v2:
    case Family::deepseek_v3: return false;
    default: return std::nullopt;
  }
}

// Some families ignore num_key_value_heads. With 8 attention heads and num_key_value_heads at 2,
// gpt_bigcode gets 1, gpt2 gets 8 and llama gets 2.
int ModelOptions::effective_kv_heads() const {
  switch (family) {
    case Family::gpt_bigcode: return 1;
    case Family::qwen:
    case Family::gpt2:
    case Family::gpt_neox: return num_attention_heads;
    default: return num_key_value_heads;
  }
}

bool has_experts(Family family) {
  return family == Family::mixtral || family == Family::qwen2_moe || family == Family::qwen3_moe ||
         family == Family::phimoe || family == Family::deepseek || family == Family::deepseek_v2 ||
         family == Family::deepseek_v3;
}

bool has_latent_attention(Family family) {
  return family == Family::deepseek_v2 || family == Family::deepseek_v3;
}

namespace {

void require(bool ok, const std::string& message) {
  if (!ok) throw std::invalid_argument(message);
}

}  // namespace

// The positive checks come first because later lines divide by the head counts; the first failure
// ends the function by throwing.
void validate(const ModelOptions& o) {
  require(o.hidden_size > 0, "hidden size must be positive");
  require(o.num_hidden_layers > 0, "number of layers must be positive");
  require(o.num_attention_heads > 0, "number of attention heads must be positive");
  require(o.num_key_value_heads > 0, "number of key/value heads must be positive");
  require(o.intermediate_size > 0, "intermediate size must be positive");
  require(o.max_position_embeddings > 0, "max position embeddings must be positive");
  require(o.head_dim >= 0, "head dim must not be negative");
  require(o.num_attention_heads % o.num_key_value_heads == 0,
          "attention heads must be a multiple of key/value heads");
  // A head dim of 0 means it is derived. Hidden size 64 with 6 heads fails here, as 64 % 6 is 4,
  // unless a head dim is given.
  require(o.head_dim != 0 || o.hidden_size % o.num_attention_heads == 0,
          "hidden size must be a multiple of attention heads (or give a head dim)");
  require(o.effective_head_dim() % 2 == 0, "head dim must be even (rotary embedding)");
  // A derived family accepts a head dim that merely repeats the derived value: with hidden size 64
  // and 4 heads, 16 passes and 32 throws.
  require(!head_dim_is_derived(o.family) || o.head_dim == 0 ||
              o.head_dim * o.num_attention_heads == o.hidden_size,
          family_name(o.family) + " has no separate head dim: it is hidden size / attention heads");
  // Rotation works on pairs, so the rotated half must itself be even: a head dim of 6 passes the
  // even check above but leaves a half of 3, while 8 leaves 4.
  const bool partial =
      o.family == Family::phi || o.family == Family::gpt_neox || o.family == Family::stablelm;
  require(!partial || o.effective_head_dim() % 4 == 0,
          family_name(o.family) + " rotates half of each head: head dim must be a multiple of 4");
  require(o.family != Family::openelm || o.intermediate_size % 8 == 0,
          "openelm rounds MLP widths to 8: intermediate size must be a multiple of 8");
  require(!o.llama3_rope_scaling || o.family == Family::llama,
          "llama 3 rope scaling applies to the llama family only");
  require(!o.qk_layernorm || o.family == Family::phi, "qk layernorm applies to the phi family only");
  require(o.ffn_with_glu || o.family == Family::openelm,
          "an MLP without GLU applies to the openelm family only");
  require(!o.olmo_original || o.family == Family::olmo,
          "the original OLMo layout applies to the olmo family only");
  require(o.dtype == tensor::bfloat16 || o.dtype == tensor::float16 || o.dtype == tensor::float32,
          "dtype must be bfloat16, float16 or float32");
  require(o.shards >= 1 && o.shards <= 99999, "shards must be between 1 and 99999");
  require(o.bpe_merges >= 0, "merges must not be negative");
  require(!o.qwen_tiktoken || o.family == Family::qwen,
          "the tiktoken tokenizer applies to the qwen family only");
  require(!o.qwen_tiktoken || o.tokenizer_json.empty(), "the tiktoken tokenizer is generated, not copied");
  if (has_experts(o.family)) {
    require(o.num_experts > 0 && o.num_experts <= 1024, "number of experts must be between 1 and 1024");
    require(o.experts_per_token > 0 && o.experts_per_token <= o.num_experts,
            "experts per token must be between 1 and the number of experts");
    require(o.moe_intermediate_size > 0, "expert width must be positive");
    require(o.family != Family::deepseek_v3 || o.num_experts % 2 == 0,
            "deepseek_v3 routes over 2 groups of experts: the number of experts must be even");
  }
  if (has_latent_attention(o.family)) {
    require(o.q_lora_rank > 0 && o.kv_lora_rank > 0 && o.qk_nope_head_dim > 0 && o.v_head_dim > 0,
            "latent attention ranks and widths must be positive");
    require(o.qk_rope_head_dim > 0 && o.qk_rope_head_dim % 2 == 0,
            "the rotated part of a latent head must be positive and even");
  }
  if (o.quantized()) {
    require(o.quant_bits == 3 || o.quant_bits == 4 || o.quant_bits == 6 || o.quant_bits == 8,
            "quantization bits must be 3, 4, 6 or 8");
    require(o.quant_group_size == 32 || o.quant_group_size == 64 || o.quant_group_size == 128,
            "group size must be 32, 64 or 128");
    // The group size is 32, 64 or 128 by now, so the remainders below cannot divide by zero. The
    // widths checked are input widths of weight matrices, whose rows are cut into groups: hidden
    // size 96 fits groups of 32 but not of 64.
    const int g = o.quant_group_size;
    require(o.hidden_size % g == 0, "hidden size must be a multiple of the group size");
    require(o.intermediate_size % g == 0, "intermediate size must be a multiple of the group size");
    // The product is taken before the remainder, so 4 heads of 16 make 64 and fit a group of 64
    // although one head does not. This is the input width of the attention output projection.
    require(o.num_attention_heads * o.effective_head_dim() % g == 0,
            "attention heads x head dim must be a multiple of the group size");
    require(!has_experts(o.family) || o.moe_intermediate_size % g == 0,
            "expert width must be a multiple of the group size");
    require(!has_latent_attention(o.family) || (o.q_lora_rank % g == 0 && o.kv_lora_rank % g == 0 &&
                                                o.num_attention_heads * o.v_head_dim % g == 0),
            "latent ranks and heads x value width must be multiples of the group size");
  }
}

}  // namespace tiny_models
