// Model folders that cannot run fail at load with an error naming the problem (or, for
// weights that hold NaN, at the first forward pass); config members are read as the
// families define them.

#include "TinyModel.h"

#include "lm/LanguageModel.h"
#include "lm/model/ModelConfig.h"
#include "lm/model/ModelError.h"

#include <tensor/ops.h>
#include <tensor/safetensors.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Writes small model folders to a temporary directory, spoils one thing in each and checks that
// loading, or for non-finite weights the first forward pass, ends in an exception whose text names
// the culprit. The load tests are tables: a row holds a label, a weight format, an edit and an
// expected piece of the message, and a loop writes the folder, applies the edit and loads it.
// Edits go through two helpers that read the config or the weights back, change them and save them
// in place. The last tests skip folders and parse config strings straight into a ModelConfig,
// comparing its fields with hand-worked values.
struct TempDir {
    fs::path path;
    TempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "lm-load-XXXXXX").string();
        // mkdtemp overwrites the trailing X's in the buffer it is given, so it needs the writable
        // std::string and not a literal. The path member takes its own copy of the result, since
        // the string is gone when the constructor returns.
        path = mkdtemp(tmpl.data());
    }
    // Runs at the end of the loop pass that made the folder, also when the load threw, so one
    // row's edits are not there for the next.
    ~TempDir() { fs::remove_all(path); }
};

// The initialisers are positional, so a field added or moved in TinyFamily shifts the meaning of
// these flags without a compile error where the types still fit. The later families with many
// defaults use designated initialisers instead.
const lmtest::TinyFamily kQwen3{
    "qwen3", R"({"model_type":"qwen3","rope_theta":1000000})", true, false, false, false, true, false, 32};

// Parses the written config, lets the callback change the JSON and writes it back, so an edit
// states only the member it spoils. The config has to be valid JSON at this point, as parse throws
// otherwise.
void editConfig(const fs::path& dir, const std::function<void(nlohmann::json&)>& edit)
{
    std::ifstream in(dir / "config.json");
    nlohmann::json j = nlohmann::json::parse(in);
    in.close();
    edit(j);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // new config is on disk before the caller loads the folder. Opening it truncates the old text,
    // which matters when the edit made the JSON shorter.
    std::ofstream(dir / "config.json") << j.dump();
}

// Lets the callback work on a name-to-tensor map: erasing a key makes a tensor missing, assigning
// to one replaces it or adds a new one. The map is then saved over the same file, so tensors the
// callback leaves alone go back under their old names.
void editWeights(const fs::path& dir, const std::function<void(std::map<std::string, tensor::Array>&)>& edit)
{
    std::map<std::string, tensor::Array> arrays;
    for (auto& [name, array] : tensor::load_safetensors((dir / "model.safetensors").string()).arrays)
        arrays[name] = tensor::copy(array); // off the map before the file is replaced
    edit(arrays);
    tensor::save_safetensors((dir / "model.safetensors").string(), arrays);
}

// One row of the table. The expected text is matched as a case-sensitive substring; the messages
// put config members in double quotes and tensors in single quotes, so the quotes in a row are
// part of what is checked.
struct BrokenFolder {
    const char* what;
    lmtest::WeightFormat format;
    std::function<void(const fs::path&)> breakIt;
    const char* expected; // a piece of the error message
};

TEST(ModelLoadErrors, BrokenFoldersFailNamingTheProblem)
{
    using lmtest::WeightFormat;
    // Rows are independent, since the loop writes a new folder for each. The unedited qwen3 folder
    // is shown to load in q4, q3 and bfloat16 by QuantizationStatedAsTheTensorsHaveItLoads, so for
    // those formats a failure here comes from the edit.
    const std::vector<BrokenFolder> cases = {
        {"missing member", WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j.erase("hidden_size"); }); },
         "\"hidden_size\""},
        {"heads not a multiple of KV heads", WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["num_key_value_heads"] = 3; }); },
         "num_key_value_heads"},
        {"member of the wrong type", WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["num_hidden_layers"] = "two"; }); },
         "\"num_hidden_layers\" is not an integer"},
        {"unknown architecture", WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["model_type"] = "mamba2"; }); }, "\"mamba2\""},
        {"llama3 rope scaling without original positions", WeightFormat::bfloat16,
         [](const fs::path& d) {
             editConfig(d, [](auto& j) {
                 // nlohmann reads a braced list of pairs that start with a string as an object, so
                 // this assigns a whole rope_scaling object. The original length is present but
                 // zero, which has to be refused by value and not just by absence.
                 j["rope_scaling"] = {
                     {"rope_type", "llama3"}, {"factor", 8.0}, {"original_max_position_embeddings", 0}};
             });
         },
         "\"original_max_position_embeddings\" must be positive"},
        {"unsupported rope scaling", WeightFormat::bfloat16,
         [](const fs::path& d) {
             // The factor is well formed, so the type is the only thing left to object to and the
             // message has to quote it.
             editConfig(d, [](auto& j) { j["rope_scaling"] = {{"rope_type", "mrope"}, {"factor", 4.0}}; });
         },
         "\"mrope\""},
        {"config not JSON", WeightFormat::bfloat16,
         [](const fs::path& d) { std::ofstream(d / "config.json") << "{\"model_type\": "; }, "config.json"},
        {"config missing", WeightFormat::bfloat16, [](const fs::path& d) { fs::remove(d / "config.json"); },
         "config.json is missing"},
        {"more layers than weights", WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["num_hidden_layers"] = 3; }); },
         "'model.layers.2.input_layernorm.weight' is missing"},
        {"missing q/k norm", WeightFormat::bfloat16,
         [](const fs::path& d) {
             // Layer 0 keeps its k_norm, so the message must carry the index of the layer that
             // lacks the tensor and not just the kind of tensor.
             editWeights(d, [](auto& a) { a.erase("model.layers.1.self_attn.k_norm.weight"); });
         },
         "'model.layers.1.self_attn.k_norm.weight' is missing"},
        {"misshapen projection", WeightFormat::bfloat16,
         [](const fs::path& d) {
             editWeights(d, [](auto& a) {
                 // Only the row count is wrong, 100 in place of 128; width and dtype stay as the
                 // folder has them, so the shape check is the one that has to answer.
                 a["model.layers.0.self_attn.q_proj.weight"] = tensor::zeros({100, 64}, tensor::bfloat16);
             });
         },
         "'model.layers.0.self_attn.q_proj.weight' has shape [100, 64], expected [128, 64]"},
        {"quantized weight with mismatched scales", WeightFormat::q4,
         [](const fs::path& d) {
             editWeights(d, [](auto& a) {
                 // The model is 64 wide and packed in groups of 64, so a row of up_proj has 64 /
                 // 64 = 1 group. Three columns of scales cannot belong to it.
                 a["model.layers.0.mlp.up_proj.scales"] = tensor::zeros({128, 3}, tensor::bfloat16);
             });
         },
         "'model.layers.0.mlp.up_proj.scales'"},
        {"quantized weight missing its biases", WeightFormat::q8,
         [](const fs::path& d) { editWeights(d, [](auto& a) { a.erase("model.embed_tokens.biases"); }); },
         "'model.embed_tokens.biases' is missing"},
        {"weights shorter than the header says", WeightFormat::bfloat16,
         [](const fs::path& d) {
             // A safetensors file has its header in front, so cutting 100 bytes off the end leaves
             // the header readable while its offsets now point past the end of the file.
             fs::resize_file(d / "model.safetensors", fs::file_size(d / "model.safetensors") - 100);
         },
         "model.safetensors"},
        {"unknown dtype", WeightFormat::bfloat16,
         [](const fs::path& d) {
             // A whole safetensors file by hand with one tensor x of two one-byte elements. The
             // offsets 0 to 2 match the two data bytes "ab" written below, so length and shape
             // agree and only the dtype is left to refuse.
             const std::string header = R"({"x":{"dtype":"F8_E4M3","shape":[2],"data_offsets":[0,2]}})";
             std::ofstream out(d / "model.safetensors", std::ios::binary | std::ios::trunc);
             const uint64_t n = header.size();
             // The format opens with the header length as eight little-endian bytes, which the raw
             // uint64_t gives on a little-endian machine. Its value must equal the bytes of JSON
             // that follow, hence header.size().
             out.write(reinterpret_cast<const char*>(&n), 8);
             out << header << "ab";
         },
         "F8_E4M3"},
        // Counts are bounded before anything is sized by them, then checked against the tensors.
        {"layer count past the limit", WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["num_hidden_layers"] = int64_t(1) << 40; }); },
         "\"num_hidden_layers\" is 1099511627776, above this runtime's limit of 1024"},
        {"hidden size past the limit", WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["hidden_size"] = int64_t(1) << 40; }); },
         "\"hidden_size\" is 1099511627776, above"},
        {"intermediate size past the limit", WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["intermediate_size"] = int64_t(1) << 40; }); },
         "\"intermediate_size\" is 1099511627776, above"},
        {"head count past the limit", WeightFormat::bfloat16,
         [](const fs::path& d) {
             // Both counts get the same value so that heads stay a multiple of KV heads and the
             // limit is what gets reported. The int64_t cast is needed because shifting a 32-bit
             // int by 40 is undefined; the result is the 1099511627776 in the expected text.
             editConfig(
                 d, [](auto& j) { j["num_attention_heads"] = j["num_key_value_heads"] = int64_t(1) << 40; });
         },
         "\"num_attention_heads\" is 1099511627776, above"},
        {"vocabulary past the limit", WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["vocab_size"] = int64_t(1) << 40; }); },
         "\"vocab_size\" is 1099511627776, above"},
        {"head size past the limit, with tables sized by it", WeightFormat::bfloat16,
         [](const fs::path& d) {
             // The llama3 scaling makes the loader want a table sized by head_dim. The expected
             // message names head_dim, so its limit has to be checked before such a table is
             // built; it also has to come before a complaint about the original length, which this
             // rope_scaling leaves out.
             editConfig(d, [](auto& j) {
                 j["head_dim"] = int64_t(1) << 40;
                 j["rope_scaling"] = {{"rope_type", "llama3"}, {"factor", 8.0}};
             });
         },
         "\"head_dim\" is 1099511627776, above"},
        {"positions past the limit", WeightFormat::bfloat16,
         [](const fs::path& d) {
             editConfig(d, [](auto& j) { j["max_position_embeddings"] = int64_t(1) << 40; });
         },
         "\"max_position_embeddings\" is 1099511627776, above"},
        {"count too large to convert", WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["num_hidden_layers"] = 1e30; }); },
         "\"num_hidden_layers\" is too large"},
        {"vocabulary within the limit but not the tensors'", WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["vocab_size"] = 1 << 20; }); },
         "'model.embed_tokens.weight' has shape [80, 64], expected [1048576, 64]"},
        {"no positions", WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["max_position_embeddings"] = 0; }); },
         "\"max_position_embeddings\" must be positive"},
        // Values that would make every output NaN.
        {"negative norm epsilon", WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["rms_norm_eps"] = -1e-6; }); },
         "\"rms_norm_eps\" must be a positive number"},
        {"norm epsilon that is zero as a float", WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["rms_norm_eps"] = 1e-60; }); },
         "\"rms_norm_eps\" must be a positive number"},
        {"zero rope base", WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["rope_theta"] = 0; }); },
         "\"rope_theta\" must be a positive number"},
        // The quantization config.json states has to be the one the packed tensors have.
        {"8 bits stated on a 4-bit folder", WeightFormat::q4,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["quantization"]["bits"] = 8; }); },
         "says 8 bits in groups of 64, but tensor 'model.embed_tokens.weight' is packed with 4 bits in "
         "groups of 64"},
        {"4 bits stated on a 6-bit folder", WeightFormat::q6,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["quantization"]["bits"] = 4; }); },
         "says 4 bits in groups of 64, but tensor 'model.embed_tokens.weight' is packed with 6 bits in "
         "groups of 64"},
        {"group size other than the tensors'", WeightFormat::q8,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["quantization"]["group_size"] = 32; }); },
         "says 8 bits in groups of 32, but tensor"},
        {"quantization_config alone contradicting the tensors", WeightFormat::q4,
         [](const fs::path& d) {
             // Moves the statement to the other member name: with "quantization" gone,
             // quantization_config has to be read and held against the tensors by itself. It
             // claims 2 bits where the folder is packed with 4.
             editConfig(d, [](auto& j) {
                 j["quantization_config"] = {{"group_size", 64}, {"bits", 2}};
                 j.erase("quantization");
             });
         },
         "says 2 bits in groups of 64"},
        {"quantization and its copy disagreeing", WeightFormat::q4,
         [](const fs::path& d) {
             // The folder's own "quantization" stays at 4 bits, so the two members now contradict
             // each other. A quantization_config that carries another runtime's quant_method is a
             // different matter and must load, as a later test checks.
             editConfig(d, [](auto& j) { j["quantization_config"] = {{"group_size", 64}, {"bits", 8}}; });
         },
         "\"quantization\" and \"quantization_config\" disagree"},
        {"per-weight entry contradicting its tensor", WeightFormat::q4,
         [](const fs::path& d) {
             // Per-weight entries sit inside "quantization" under the module path, without the
             // ".weight" that the tensor name in the message has. The default of 4 bits is still
             // right, so only a check of the single entry finds this.
             editConfig(d, [](auto& j) {
                 j["quantization"]["model.layers.1.mlp.down_proj"] = {{"group_size", 64}, {"bits", 8}};
             });
         },
         "but tensor 'model.layers.1.mlp.down_proj.weight' is packed with 4 bits"},
        {"per-weight 6 bits on a 3-bit tensor", WeightFormat::q3,
         [](const fs::path& d) {
             // The message has to quote the 6 bits of the entry and not the folder's default of 3,
             // which shows that the entry overrides the default for this one weight.
             editConfig(d, [](auto& j) {
                 j["quantization"]["model.layers.0.self_attn.o_proj"] = {{"group_size", 64}, {"bits", 6}};
             });
         },
         "says 6 bits in groups of 64, but tensor 'model.layers.0.self_attn.o_proj.weight' is packed with 3 "
         "bits"},
        {"weight stated dense but packed", WeightFormat::q4,
         [](const fs::path& d) {
             // An entry may also be a boolean, where false says the weight was left dense. The
             // embedding is still packed here, so the statement and the tensor disagree.
             editConfig(d, [](auto& j) { j["quantization"]["model.embed_tokens"] = false; });
         },
         "leaves 'model.embed_tokens' dense, but tensor 'model.embed_tokens.weight' is packed"},
        {"quantization stated on a dense folder", WeightFormat::bfloat16,
         [](const fs::path& d) {
             // The reverse mismatch: the config promises packed weights and the folder has none,
             // so no single tensor can be named and the message speaks of the folder.
             editConfig(d, [](auto& j) { j["quantization"] = {{"group_size", 64}, {"bits", 4}}; });
         },
         "says 4-bit weights, but no weight in the folder is quantized"},
        {"quantization without bits", WeightFormat::q4,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["quantization"].erase("bits"); }); },
         "lacks \"bits\" or \"group_size\""},
        {"quantization of another mode", WeightFormat::q4,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["quantization"]["mode"] = "mxfp4"; }); },
         "only affine quantization is supported"},
        {"index naming a shard outside the folder", WeightFormat::bfloat16,
         [](const fs::path& d) {
             // The index sends one tensor to a path that climbs out of the folder. No file is
             // created at that path, so the expected wording can only come from judging the path
             // itself, not from failing to open it.
             std::ofstream(d / "model.safetensors.index.json")
                 << R"({"weight_map":{"model.norm.weight":"../elsewhere.safetensors"}})";
         },
         "outside the model folder"},
    };
    // The edit runs outside the try block, so an exception thrown by the edit itself fails the
    // test and is not mistaken for the load error.
    for (const BrokenFolder& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        lmtest::writeTinyModel(dir.path, kQwen3, c.format);
        c.breakIt(dir.path);
        try {
            lm::LanguageModel::loadFromFolder(dir.path);
            // Reached only when the load succeeded. ADD_FAILURE records the failure without
            // leaving the test, so the remaining rows still run.
            ADD_FAILURE() << "loaded";
        } catch (const std::exception& e) {
            // The catch takes std::exception, so only the text decides here and not the
            // exception's type. The full message is printed on a mismatch, since the expected
            // piece alone would not show what was said.
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

// Of the two layers, first_k_dense_replace 1 leaves layer 0 dense and layer 1 with experts, which
// is why the expert rows name layer 1. The 8 experts form 4 groups of 2, and a head is 16 rotated
// plus 32 unrotated dimensions, 48 in all.
const lmtest::TinyFamily kDeepseekV3{
    "deepseek_v3",
    R"({"model_type":"deepseek_v3","num_hidden_layers":2,"n_routed_experts":8,"num_experts_per_tok":2,
        "moe_intermediate_size":64,"n_shared_experts":1,"first_k_dense_replace":1,"n_group":4,"topk_group":2,
        "kv_lora_rank":64,"q_lora_rank":64,"qk_rope_head_dim":16,"qk_nope_head_dim":32,"v_head_dim":32})"};
// Nothing here keeps a layer dense, so both layers have experts and the rows below may name layer
// 0 or layer 1. The experts of a layer share one stacked tensor, for example 8 x 64 x 64 for
// up_proj.
const lmtest::TinyFamily kQwen2Moe{
    "qwen2_moe",
    R"({"model_type":"qwen2_moe","num_experts":8,"num_experts_per_tok":2,"moe_intermediate_size":64,
        "shared_expert_intermediate_size":64})",
    false,
    false,
    false,
    true};

// Expert and latent-attention counts out of range, or disagreeing with each other or with
// the tensors, are refused at load, naming the member or the tensor.
TEST(ModelLoadErrors, BrokenExpertFoldersFailNamingTheProblem)
{
    using lmtest::WeightFormat;
    // Like BrokenFolder with the family added, held by pointer to one of the constants above,
    // which outlive the table.
    struct Case {
        const char* what;
        const lmtest::TinyFamily* family;
        WeightFormat format;
        std::function<void(const fs::path&)> breakIt;
        const char* expected;
    };
    // Wraps a JSON edit as a folder edit. The inner lambda must capture the edit by value: it is
    // stored in the table and called long after this parameter is gone, so a reference would
    // dangle.
    auto config = [](std::function<void(nlohmann::json&)> edit) {
        return [edit](const fs::path& d) { editConfig(d, edit); };
    };
    const std::vector<Case> cases = {
        {"more experts per token than experts", &kDeepseekV3, WeightFormat::bfloat16,
         config([](auto& j) { j["num_experts_per_tok"] = 9; }), "num_experts_per_tok (9) is more than the 8"},
        {"expert count past the limit", &kDeepseekV3, WeightFormat::q4,
         config([](auto& j) { j["n_routed_experts"] = 1 << 20; }), "\"n_routed_experts\" is 1048576, above"},
        {"expert count the tensors disagree with", &kDeepseekV3, WeightFormat::q4, config([](auto& j) {
             // Both counts change together so that the config agrees with itself: 16 experts in 8
             // groups is 2 a group, as 8 in 4 was. What remains wrong is the gate weight, which
             // has 8 rows, one per expert.
             j["n_routed_experts"] = 16;
             j["n_group"] = 8;
         }),
         "model.layers.1.mlp.gate.weight"},
        {"expert width the tensors disagree with", &kQwen2Moe, WeightFormat::bfloat16,
         config([](auto& j) { j["moe_intermediate_size"] = 32; }),
         "model.layers.0.mlp.switch_mlp.gate_proj.weight"},
        {"packed experts the config says are 8-bit", &kQwen2Moe, WeightFormat::q4, config([](auto& j) {
             // One entry covers down_proj of all eight experts, because they are stacked in a
             // single tensor. Only layer 1 is misstated, so the message has to name that layer.
             j["quantization"]["model.layers.1.mlp.switch_mlp.down_proj"] = {{"group_size", 64}, {"bits", 8}};
         }),
         "says 8 bits in groups of 64, but tensor 'model.layers.1.mlp.switch_mlp.down_proj.weight'"},
        {"groups that do not divide the experts", &kDeepseekV3, WeightFormat::bfloat16,
         config([](auto& j) { j["n_group"] = 3; }), "n_group (3) does not divide"},
        {"more kept groups than groups", &kDeepseekV3, WeightFormat::bfloat16,
         config([](auto& j) { j["topk_group"] = 5; }), "topk_group (5)"},
        {"an unknown router", &kDeepseekV3, WeightFormat::bfloat16,
         config([](auto& j) { j["topk_method"] = "greedy"; }), "topk_method \"greedy\""},
        {"a dense layer the model does not have", &kQwen2Moe, WeightFormat::bfloat16,
         config([](auto& j) { j["mlp_only_layers"] = {5}; }), "\"mlp_only_layers\" names a layer"},
        {"latent rank the tensors disagree with", &kDeepseekV3, WeightFormat::q4,
         config([](auto& j) { j["kv_lora_rank"] = 128; }), "model.layers.0.self_attn.kv_a_proj_with_mqa"},
        {"an odd rotated part", &kDeepseekV3, WeightFormat::bfloat16,
         config([](auto& j) { j["qk_rope_head_dim"] = 15; }), "\"qk_rope_head_dim\" must be even"},
        {"longrope factors for the whole head, not its rotated part", &kDeepseekV3, WeightFormat::bfloat16,
         config([](auto& j) {
             // The lists have 48 / 2 = 24 factors, one per pair of the whole head. Only 16
             // dimensions rotate, so 16 / 2 = 8 are wanted. The lengths 64 and 16 are valid, which
             // leaves the list size as the one mistake.
             j["max_position_embeddings"] = 64;
             j["rope_scaling"] = {{"type", "longrope"},
                                  {"original_max_position_embeddings", 16},
                                  {"short_factor", std::vector<double>(24, 1.0)},
                                  {"long_factor", std::vector<double>(24, 2.0)}};
         }),
         "\"short_factor\" is not a list of 8 numbers"},
        {"missing correction bias", &kDeepseekV3, WeightFormat::bfloat16,
         [](const fs::path& d) {
             // Layer 1 is the only expert layer of this family, so it is the only one with a gate
             // that could lack the bias.
             editWeights(d, [](auto& a) { a.erase("model.layers.1.mlp.gate.e_score_correction_bias"); });
         },
         "'model.layers.1.mlp.gate.e_score_correction_bias' is missing"},
        {"experts packed in part", &kQwen2Moe, WeightFormat::q4,
         [](const fs::path& d) {
             // Drops the three tensors that make up a packed up_proj and puts a dense one in their
             // place, while gate_proj and down_proj stay packed.
             editWeights(d, [](auto& a) {
                 for (const char* part : {".weight", ".scales", ".biases"})
                     a.erase(std::string("model.layers.0.mlp.switch_mlp.up_proj") + part);
                 // The shape is the right one, 8 experts of 64 x 64, so the load has to fail on
                 // the mix of packed and dense and not on a size.
                 a["model.layers.0.mlp.switch_mlp.up_proj.weight"] =
                     tensor::astype(tensor::zeros({8, 64, 64}), tensor::bfloat16);
             });
         },
         "mix packed and dense weights"},
    };
    // These families have more ways to be written wrongly, so the untouched folder must load
    // first. That load is outside the try block: if the fixture itself is at fault, the test fails
    // there and its message cannot pass for the expected one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        lmtest::writeTinyModel(dir.path, *c.family, c.format);
        lm::LanguageModel::loadFromFolder(dir.path); // loads before it is broken
        c.breakIt(dir.path);
        try {
            lm::LanguageModel::loadFromFolder(dir.path);
            ADD_FAILURE() << "loaded";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

// Families with their own member and tensor names name those in their errors: counts that
// disagree with the tensors, per-layer lists of the wrong length, a tensor a variant needs.
TEST(ModelLoadErrors, FamilyLayoutsFailNamingTheirOwnMembersAndTensors)
{
    using lmtest::WeightFormat;
    // Designated initialisers leave the other fields at their defaults, so only what sets the
    // family apart is listed. C++20 requires them in the order of declaration.
    const lmtest::TinyFamily gpt2{.name = "gpt2",
                                  .configJson = R"({"model_type":"gpt2","layer_norm_epsilon":1e-5})",
                                  .tied = true,
                                  .layout = "gpt2",
                                  .kvHeads = 4};
    const lmtest::TinyFamily phi{.name = "phi", .configJson = R"({"model_type":"phi"})", .layout = "phi"};
    const lmtest::TinyFamily openelm{
        .name = "openelm", .configJson = R"({"model_type":"openelm"})", .tied = true, .layout = "openelm"};
    const lmtest::TinyFamily internlm2{.name = "internlm2",
                                       .configJson = R"({"model_type":"internlm2","bias":true})",
                                       .layout = "internlm2"};
    const lmtest::TinyFamily stablelm{
        .name = "stablelm", .configJson = R"({"model_type":"stablelm"})", .layout = "stablelm"};
    const lmtest::TinyFamily olmo{.name = "olmo", .configJson = R"({"model_type":"olmo"})", .layout = "olmo"};
    // The longrope lists have 8 factors because a head is 64 / 4 = 16 dimensions wide and rotates
    // in 8 pairs. Two rows below spoil this otherwise valid scaling.
    const lmtest::TinyFamily phi3{.name = "phi3",
                                  .configJson = R"({"model_type":"phi3","max_position_embeddings":64,
                                      "original_max_position_embeddings":16,"rope_scaling":{"type":"longrope",
                                      "short_factor":[1,1,1,1,1,1,1,1],"long_factor":[2,2,2,2,2,2,2,2]}})",
                                  .fused = true};
    // The family is held by reference to the locals above, so the table must not outlive this test
    // body.
    struct Case {
        const char* what;
        const lmtest::TinyFamily& family;
        WeightFormat format;
        std::function<void(const fs::path&)> breakIt;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"gpt2 width the tensors do not have", gpt2, WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["n_embd"] = 128; }); }, "'model.wte.weight'"},
        {"gpt2 without its width", gpt2, WeightFormat::q4,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j.erase("n_embd"); }); }, "\"n_embd\""},
        {"gpt2 with rope scaling", gpt2, WeightFormat::bfloat16,
         [](const fs::path& d) {
             // The scaling itself is well formed; it is refused because gpt2 learns its positions
             // and has no rotary embedding to scale.
             editConfig(d, [](auto& j) { j["rope_scaling"] = {{"type", "yarn"}, {"factor", 2.0}}; });
         },
         "without rotary embeddings"},
        {"phi without an MLP bias", phi, WeightFormat::q4,
         [](const fs::path& d) { editWeights(d, [](auto& a) { a.erase("model.layers.1.mlp.fc1.bias"); }); },
         "'model.layers.1.mlp.fc1.bias'"},
        {"phi rotating more than a head", phi, WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["partial_rotary_factor"] = 1.5; }); },
         "\"partial_rotary_factor\""},
        {"openelm head list shorter than the layers", openelm, WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["num_query_heads"] = {4}; }); },
         "\"num_query_heads\""},
        {"openelm heads not a multiple of kv heads", openelm, WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) {
                                     // Two numbers in braces become a JSON array, one KV head
                                     // count per layer. Layer 0 divides evenly with 2, but in
                                     // layer 1 the 8 query heads are not a multiple of 3, and the
                                     // message must give that layer and its count.
                                     j["num_kv_heads"] = {2, 3};
                                 }); },
         "layer 1 has 8"},
        {"openelm plain MLP over a gated proj_1", openelm, WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["ffn_with_glu"] = false; }); },
         "'transformer.layers.0.ffn.proj_1.weight'"},
        {"openelm width the tensors do not have", openelm, WeightFormat::q4,
         [](const fs::path& d) { editConfig(d, [](auto& j) {
                                     // Layer 0 is built with a multiplier of 2.0 and still fits,
                                     // so the first mismatch is in layer 1. The expected text
                                     // stops after "proj_1" because the weights are packed and the
                                     // message may name a part other than the weight.
                                     j["ffn_multipliers"] = {2.0, 2.0};
                                 }); },
         "'transformer.layers.1.ffn.proj_1"},
        {"internlm2 kv heads the fused projection lacks", internlm2, WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["num_key_value_heads"] = 4; }); },
         "'model.layers.0.attention.wqkv"},
        {"stablelm qk norms without their tensors", stablelm, WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["qk_layernorm"] = true; }); },
         "'model.layers.0.self_attn.q_layernorm.norms.0.weight'"},
        {"phi qk norms without their tensors", phi, WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["qk_layernorm"] = true; }); },
         "'model.layers.0.self_attn.q_layernorm.weight'"},
        {"olmo's original layout without its own counts", olmo, WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["d_model"] = 64; }); }, "lacks \"n_layers\""},
        {"olmo's original layout with fewer embedding rows than tokens", olmo, WeightFormat::bfloat16,
         [](const fs::path& d) {
             // The member d_model is what marks olmo's original layout, as the row that adds it
             // alone shows by failing over n_layers. Here the counts are complete, so the check
             // reaches the embedding: 40 rows cannot hold 80 tokens.
             editConfig(d, [](auto& j) {
                 j.update({{"d_model", 64}, {"n_layers", 2}, {"n_heads", 4}, {"embedding_size", 40}});
             });
         },
         "embedding_size (40) is below vocab_size (80)"},
        {"olmo's original layout over transformers' tensors", olmo, WeightFormat::bfloat16,
         [](const fs::path& d) {
             // With consistent counts the config passes and the loader looks for the original
             // tensor names. The folder has transformers' names, so the first lookup, the
             // embedding, fails.
             editConfig(d, [](auto& j) { j.update({{"d_model", 64}, {"n_layers", 2}, {"n_heads", 4}}); });
         },
         "'model.transformer.wte.weight'"},
        {"longrope factors of the wrong count", phi3, WeightFormat::bfloat16,
         [](const fs::path& d) {
             // Only the short list is cut to two factors; the long one keeps its eight, so the
             // message must name the list that is wrong.
             editConfig(d, [](auto& j) { j["rope_scaling"]["short_factor"] = {1.0, 1.0}; });
         },
         "\"short_factor\" is not a list of 8 numbers"},
        {"yarn without a length to stretch", phi3, WeightFormat::bfloat16,
         [](const fs::path& d) {
             // The new object replaces longrope whole and gives no original length, and the total
             // length is erased too. The family's top-level original_max_position_embeddings stays
             // in the config, yet the load is still expected to fail, so yarn must not take its
             // length from there.
             editConfig(d, [](auto& j) {
                 j.erase("max_position_embeddings");
                 j["rope_scaling"] = {{"type", "yarn"}, {"factor", 4.0}};
             });
         },
         "\"original_max_position_embeddings\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        lmtest::writeTinyModel(dir.path, c.family, c.format);
        c.breakIt(dir.path);
        try {
            lm::LanguageModel::loadFromFolder(dir.path);
            ADD_FAILURE() << "loaded";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }

    // Learned positions end where the table does: a pass past it is refused, not read past.
    TempDir dir;
    // Uses the unspoiled gpt2 folder, since the limit checked here shows only when the model runs.
    lmtest::writeTinyModel(dir.path, gpt2, WeightFormat::bfloat16);
    // Declared after the directory and therefore destroyed before it, so the model is gone when
    // its files are removed.
    auto model = lm::LanguageModel::loadFromFolder(dir.path);
    lm::KVCache cache = model->model().makeCache();
    // Fills the cache with 60 tokens and must succeed. The next 5 would take positions 60 to 64,
    // and as they are few by themselves, the refusal has to count what the cache already holds.
    // The table must have at least 60 and fewer than 65 rows for this to work.
    model->model().forward(std::vector<int32_t>(60, 3), cache, true, nullptr);
    EXPECT_THROW(model->model().forward(std::vector<int32_t>(5, 3), cache, true, nullptr), lm::ModelError);
}

// The counterpart to the failing quantization rows: statements that agree with the tensors, or are
// not about them, must not be refused. Without it, a check that rejected too much would go
// unnoticed.
TEST(ModelLoadErrors, QuantizationStatedAsTheTensorsHaveItLoads)
{
    using lmtest::WeightFormat;
    struct Case {
        const char* what;
        WeightFormat format;
        std::function<void(nlohmann::json&)> edit;
    };
    // The last two rows leave the config silent, once with dense and once with packed weights. For
    // the packed folder the bits and group size then have to be found from the tensors.
    const std::vector<Case> cases = {
        {"as written", WeightFormat::q4, [](auto&) {}},
        {"3 bits as written", WeightFormat::q3, [](auto&) {}},
        {"6 bits with MLX's copy", WeightFormat::q6,
         [](auto& j) { j["quantization_config"] = j["quantization"]; }},
        {"with MLX's copy and per-weight entries", WeightFormat::q8,
         [](auto& j) {
             // Puts in everything a valid statement may carry: the mode by name, an entry that
             // repeats the default of 8 bits in groups of 64, and a bare true for a packed weight.
             j["quantization"]["mode"] = "affine";
             j["quantization"]["model.embed_tokens"] = {{"group_size", 64}, {"bits", 8}};
             j["quantization"]["model.layers.0.mlp.up_proj"] = true;
             // Copied last, after the entries above were added, so that both members are
             // identical. Copied earlier, the two would differ.
             j["quantization_config"] = j["quantization"];
         }},
        {"with another runtime's quantization_config beside it", WeightFormat::q4,
         [](auto& j) {
             // States 8 bits over a 4-bit folder and still must load, because quant_method marks
             // it as another tool's record and not a copy of "quantization". The same bits without
             // that member are refused as a disagreement.
             j["quantization_config"] = {{"quant_method", "gptq"}, {"bits", 8}};
         }},
        {"dense, with no quantization stated", WeightFormat::bfloat16, [](auto&) {}},
        {"packed, with no quantization stated", WeightFormat::q4, [](auto& j) { j.erase("quantization"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        lmtest::writeTinyModel(dir.path, kQwen3, c.format);
        // The weights stay untouched throughout, so the outcome depends only on how the config
        // describes them. Rows with an empty edit still have their config parsed and rewritten.
        editConfig(dir.path, c.edit);
        EXPECT_NO_THROW(lm::LanguageModel::loadFromFolder(dir.path));
    }
}

// Weights that load but cannot run give a named error at the first forward pass, not NaN
// logits or tokens.
TEST(ModelRunErrors, NonFiniteWeightsFailTheForwardPass)
{
    using Arrays = std::map<std::string, tensor::Array>;
    // Both edits keep the tensor's shape and dtype, so the load has nothing to object to and the
    // fault shows only in the computed values.
    const std::vector<std::pair<const char*, std::function<void(Arrays&)>>> cases = {
        {"NaN norm",
         [](Arrays& a) {
             a["model.norm.weight"] = tensor::full({64}, tensor::Array(NAN), tensor::bfloat16);
         }},
        {"one infinite value in a projection",
         [](Arrays& a) {
             // Goes through float32 because C++ has no built-in bfloat16 element to read into a
             // vector. Going back loses nothing that matters: the untouched values came from
             // bfloat16, and infinity exists in both types.
             auto w = tensor::astype(a["model.layers.1.mlp.down_proj.weight"], tensor::float32);
             std::vector<float> v = w.to_vector<float>();
             // Flat index 5 is row 0, column 5. A single bad value among thousands has to be
             // enough to fail the pass.
             v[5] = INFINITY;
             a["model.layers.1.mlp.down_proj.weight"] =
                 tensor::astype(tensor::Array::from_vector(v, w.shape()), tensor::bfloat16);
         }},
    };
    // Writing, editing and loading stay outside the try block, so a refusal at load counts as a
    // test failure: these folders are meant to load and then fail to run.
    for (const auto& [what, breakIt] : cases) {
        SCOPED_TRACE(what);
        TempDir dir;
        lmtest::writeTinyModel(dir.path, kQwen3, lmtest::WeightFormat::bfloat16);
        editWeights(dir.path, breakIt);
        auto model = lm::LanguageModel::loadFromFolder(dir.path);
        lm::KVCache cache = model->model().makeCache();
        try {
            model->model().forward({1, 2, 3}, cache, true, nullptr);
            ADD_FAILURE() << "ran";
        } catch (const lm::ModelError& e) {
            EXPECT_NE(std::string(e.what()).find("not a finite number"), std::string::npos) << e.what();
        }
    }
}

// A router whose scores are NaN cannot order the experts: the pass fails as for any
// non-finite value, on the softmax and the sigmoid routers alike.
TEST(ModelRunErrors, NonFiniteRouterScoresFailTheForwardPass)
{
    // One family per router: qwen2_moe scores with a softmax and deepseek_v3 with a sigmoid. NaN
    // compares false with everything, so picking the best experts from such scores has no defined
    // order, and the pass must stop with an error.
    for (const lmtest::TinyFamily* family : {&kQwen2Moe, &kDeepseekV3}) {
        SCOPED_TRACE(family->name);
        TempDir dir;
        lmtest::writeTinyModel(dir.path, *family, lmtest::WeightFormat::bfloat16);
        editWeights(dir.path, [](std::map<std::string, tensor::Array>& a) {
            // The gate has one row per expert and one column per hidden dimension, 8 x 64, so the
            // replacement passes the shape check. Layer 1 is used because it has experts in both
            // families.
            a["model.layers.1.mlp.gate.weight"] = tensor::full({8, 64}, tensor::Array(NAN), tensor::bfloat16);
        });
        auto model = lm::LanguageModel::loadFromFolder(dir.path);
        // Runs a pass of several tokens and one of a single token, so both lengths have to notice
        // the bad scores. The model is shared, but the cache is new each time, so nothing a failed
        // pass left in it reaches the next.
        for (const std::vector<int32_t>& ids : {std::vector<int32_t>{1, 2, 3}, std::vector<int32_t>{4}}) {
            lm::KVCache cache = model->model().makeCache();
            try {
                model->model().forward(ids, cache, true, nullptr);
                ADD_FAILURE() << "ran";
            } catch (const lm::ModelError& e) {
                EXPECT_NE(std::string(e.what()).find("not a finite number"), std::string::npos) << e.what();
            }
        }
    }
}

TEST(ModelConfig, FamiliesReadTheirMembers)
{
    // A fragment without braces, holding the members the cases share. With 64 hidden dimensions
    // and 4 heads, a head is 16 wide unless a family says otherwise.
    const std::string shape = R"("hidden_size":64,"num_hidden_layers":6,"intermediate_size":128,
        "num_attention_heads":4,"vocab_size":10)";
    // Joins the shared members and the extra ones into one object, so the extra text must hold at
    // least one member and start without a comma. The second argument is the text of the
    // generation config.
    auto parse = [&](const std::string& extra, const std::string& generation = "") {
        return lm::ModelConfig::fromJson("{" + shape + "," + extra + "}", generation);
    };

    auto smol = parse(R"("model_type":"llama","eos_token_id":2)", R"({"eos_token_id":[2,7]})");
    EXPECT_EQ(smol.family, lm::ModelFamily::llama);
    // No KV head count is stated, so it falls back to the 4 attention heads, and the head size to
    // 64 / 4 = 16.
    EXPECT_EQ(smol.numKvHeads, 4);
    EXPECT_EQ(smol.headDim, 16);
    // The config says 2 and the generation config says [2,7]; the list from the generation config
    // is the one kept.
    EXPECT_EQ(smol.eosTokenIds, (std::vector<int32_t>{2, 7}));
    EXPECT_FALSE(smol.isSlidingLayer(0));

    auto gemma2 = parse(R"("model_type":"gemma2","sliding_window":8,"query_pre_attn_scalar":64)");
    EXPECT_TRUE(gemma2.tieWordEmbeddings);
    // The scale is 1 / sqrt(64) = 0.125, taken from query_pre_attn_scalar. The head size of 16
    // would give 0.25.
    EXPECT_FLOAT_EQ(gemma2.attentionScale, 0.125f);
    std::vector<bool> sliding;
    for (int i = 0; i < 6; ++i)
        sliding.push_back(gemma2.isSlidingLayer(i));
    // gemma2 alternates without stating a pattern, beginning with a sliding layer at index 0.
    EXPECT_EQ(sliding, (std::vector<bool>{true, false, true, false, true, false}));

    auto gemma3 = parse(R"("model_type":"gemma3_text","sliding_window":8,"sliding_window_pattern":3)");
    sliding.clear();
    for (int i = 0; i < 6; ++i)
        sliding.push_back(gemma3.isSlidingLayer(i));
    // With a pattern of 3 the last layer of each three is full, so indices 2 and 5 see everything
    // and the others slide.
    EXPECT_EQ(sliding, (std::vector<bool>{true, true, false, true, true, false}));

    // An explicit list decides by itself. It is irregular on purpose of the check below: layer 0
    // is full here, where the pattern of the previous case would have made it slide.
    auto listed = parse(R"("model_type":"gemma3_text","sliding_window":8,"layer_types":["full_attention",
        "sliding_attention","full_attention","full_attention","full_attention","sliding_attention"])");
    EXPECT_TRUE(listed.isSlidingLayer(1));
    EXPECT_FALSE(listed.isSlidingLayer(0));

    // qwen2 carries a window member it does not use unless told to; qwen3 uses its own
    // unless told not to.
    auto qwen2 = parse(R"("model_type":"qwen2","sliding_window":4,"use_sliding_window":false)");
    EXPECT_FALSE(qwen2.isSlidingLayer(0));
    // The config has no bias member, so the bias on the attention projections follows from the
    // family alone.
    EXPECT_TRUE(qwen2.attentionBias);
    EXPECT_FALSE(
        parse(R"("model_type":"qwen3","sliding_window":4,"use_sliding_window":false)").isSlidingLayer(0));
    EXPECT_TRUE(parse(R"("model_type":"qwen3","sliding_window":4)").isSlidingLayer(0));

    // Positions: as stated, stretched by linear scaling (whose configs state the trained
    // count), as stated for llama3 (whose configs state the stretched one), unknown when absent.
    EXPECT_EQ(smol.maxPositions, 0);
    EXPECT_EQ(parse(R"("model_type":"llama","max_position_embeddings":4096)").maxPositions, 4096);
    // Linear scaling multiplies the stated length: 4096 x 4 = 16384.
    EXPECT_EQ(parse(R"("model_type":"llama","max_position_embeddings":4096,
        "rope_scaling":{"type":"linear","factor":4.0})")
                  .maxPositions,
              16384);
    // For llama3 the stated 131072 is kept. Multiplying it by the factor of 8 would count the
    // stretch twice.
    EXPECT_EQ(parse(R"("model_type":"llama","max_position_embeddings":131072,
        "rope_scaling":{"rope_type":"llama3","factor":8.0,"original_max_position_embeddings":8192})")
                  .maxPositions,
              131072);

    // Scaled rotary variants: YaRN's sharpening and stretched length (Qwen3's published
    // values), longrope's factor from the two lengths (Phi-3.5-mini's).
    auto yarn = parse(R"("model_type":"qwen3","max_position_embeddings":40960,"rope_scaling":{
        "rope_type":"yarn","factor":4.0,"original_max_position_embeddings":32768})");
    EXPECT_NEAR(yarn.ropeScaling.attentionFactor, 0.1 * std::log(4.0) + 1.0, 1e-6);
    // The length is the original 32768 x 4 = 131072. The stated 40960 is not the base, as it would
    // give 163840.
    EXPECT_EQ(yarn.maxPositions, 131072);
    const std::string factors = "[1,1,1,1,1,1,1,1]";
    auto longrope = parse(R"("model_type":"phi3","max_position_embeddings":131072,
        "original_max_position_embeddings":4096,"rope_scaling":{"type":"longrope","short_factor":)" +
                          factors + R"(,"long_factor":)" + factors + "}");
    // The lengths give a stretch of 131072 / 4096 = 32, and ln 32 / ln 4096 = 5 / 12, so the
    // factor is sqrt(17 / 12), about 1.19. The eight factors are one per pair of a 16-wide head.
    EXPECT_NEAR(longrope.ropeScaling.attentionFactor, std::sqrt(1 + std::log(32.0) / std::log(4096.0)), 1e-6);

    // OpenELM-270M's first layers: MLP widths rounded to the divisor as its checkpoints have them.
    auto openelm = lm::ModelConfig::fromJson(R"({"model_type":"openelm","model_dim":1280,
        "num_transformer_layers":3,"head_dim":64,"num_query_heads":[12,12,16],"num_kv_heads":[3,3,4],
        "ffn_multipliers":[0.5,0.73,4.0],"ffn_dim_divisor":256,"vocab_size":32000})");
    // The multipliers on 1280 give 640, 934.4 and 5120. In steps of 256 these become 768, 1024 and
    // 5120; the last is already 20 x 256.
    EXPECT_EQ(openelm.layerIntermediate, (std::vector<int64_t>{768, 1024, 5120}));
    EXPECT_EQ(openelm.numKvHeads, 4); // the cache holds the widest layer

    // cohere2 attends in windows on three layers of four, and sees positions only there.
    auto cohere2 = parse(R"("model_type":"cohere2","sliding_window":8)");
    // No pattern is stated, so the family's default of four applies: layers 0 to 2 slide and layer
    // 3 is full.
    EXPECT_TRUE(cohere2.isSlidingLayer(2));
    EXPECT_FALSE(cohere2.isSlidingLayer(3));
    EXPECT_TRUE(cohere2.ropeSlidingOnly);

    // One entry for six layers is refused at parsing, which keeps later lookups by layer index
    // inside the list.
    EXPECT_THROW(parse(R"("model_type":"gemma3_text","sliding_window":8,"layer_types":["full_attention"])"),
                 lm::ModelError);
    // The end token has to be an id or a list of ids; its text cannot be used in place of the
    // number.
    EXPECT_THROW(parse(R"("model_type":"llama","eos_token_id":"</s>")"), lm::ModelError);
}

// Which layers route to experts, and the router and attention members each family implies.
TEST(ModelConfig, ExpertFamiliesPlaceTheirExpertLayers)
{
    // Expert width and experts per token are shared by the cases, while the expert count is left
    // out because its member name differs between families.
    const std::string shape = R"("hidden_size":64,"num_hidden_layers":6,"intermediate_size":128,
        "num_attention_heads":4,"vocab_size":10,"num_experts_per_tok":2,"moe_intermediate_size":32)";
    // Parses one config and asks it about all six layers, so a case compares the whole placement
    // at once.
    auto layers = [&](const std::string& extra) {
        const auto c = lm::ModelConfig::fromJson("{" + shape + "," + extra + "}");
        std::vector<bool> out;
        for (int i = 0; i < 6; ++i)
            out.push_back(c.moe.isExpertLayer(i));
        return out;
    };
    using L = std::vector<bool>;
    EXPECT_EQ(layers(R"("model_type":"mixtral","num_local_experts":4)"), L(6, true));
    // A step of 2 picks layers 1, 3 and 5, counting from one, and mlp_only_layers then takes 3 out
    // again.
    EXPECT_EQ(
        layers(R"("model_type":"qwen3_moe","num_experts":4,"decoder_sparse_step":2,"mlp_only_layers":[3])"),
        (L{false, true, false, false, false, true}));
    // Two conditions meet: the index must be at least 1 and a multiple of 2, counting from zero.
    // That leaves layers 2 and 4, whereas the qwen3_moe step above lands on odd indices.
    EXPECT_EQ(
        layers(
            R"("model_type":"deepseek","n_routed_experts":4,"first_k_dense_replace":1,"moe_layer_freq":2)"),
        (L{false, false, true, false, true, false}));
    EXPECT_EQ(layers(R"("model_type":"deepseek")"), L(6, false)); // no routed experts: all dense

    const auto v3 =
        lm::ModelConfig::fromJson("{" + shape + R"(,"model_type":"deepseek_v3","n_routed_experts":8,
        "n_group":2,"topk_group":1,"n_shared_experts":2,"kv_lora_rank":32,"q_lora_rank":null,
        "qk_rope_head_dim":8,"qk_nope_head_dim":16,"v_head_dim":16,"rope_scaling":{"type":"yarn","factor":40,
        "mscale":1.0,"mscale_all_dim":1.0,"original_max_position_embeddings":4096}})");
    EXPECT_EQ(v3.moe.router, lm::Router::sigmoidGroups);
    EXPECT_TRUE(v3.moe.normTopK);
    // The shared experts act as one MLP of their joint width: 2 x 32 = 64.
    EXPECT_EQ(v3.moe.sharedExpertSize, 64);
    // With latent attention the head is the sum of its rotated and unrotated parts, 8 + 16 = 24,
    // and not hidden size over heads, which would be 16.
    EXPECT_EQ(v3.headDim, 24);
    // A null rank is accepted and read as 0, meaning the queries have no low-rank step.
    EXPECT_EQ(v3.latent.qLoraRank, 0);
    // The rope part rotates in pairs with the config's yarn; equal mscales leave cos and sin.
    EXPECT_EQ(v3.ropeScaling.kind, lm::RopeScalingKind::yarn);
    // Only the 8 dimensions of the rope part rotate, so this is smaller than the head size of 24.
    EXPECT_EQ(v3.rotaryDims, 8);
    EXPECT_TRUE(v3.ropeInterleaved);
    EXPECT_FLOAT_EQ(v3.ropeScaling.attentionFactor, 1.0f);
    // The softmax scale carries yarn's mscale twice: (0.1 ln 40 + 1)^2 / sqrt(24).
    const float m = 0.1f * std::log(40.0f) + 1.0f;
    // With m about 1.369, the expected scale is 1.874 / 4.899, about 0.3825. The square root takes
    // the head size of 24 from above.
    EXPECT_NEAR(v3.attentionScale, m * m / std::sqrt(24.0f), 1e-6f);

    // Phi-3.5-MoE: LayerNorms with biases, and longrope with the factor of each side stated.
    const auto phimoe =
        lm::ModelConfig::fromJson("{" + shape + R"(,"model_type":"phimoe","num_local_experts":4,
        "max_position_embeddings":4096,"original_max_position_embeddings":1024,"rope_scaling":{
        "type":"longrope","short_factor":[1,1,1,1,1,1,1,1],"long_factor":[2,2,2,2,2,2,2,2],
        "short_mscale":1.25,"long_mscale":1.5}})");
    EXPECT_EQ(phimoe.normKind, lm::NormKind::layer);
    EXPECT_TRUE(phimoe.normBias && phimoe.outputBias && phimoe.headBias && phimoe.attentionBias);
    EXPECT_EQ(phimoe.ropeScaling.kind, lm::RopeScalingKind::longrope);
    // The stated factors replace the derived one: lengths of 4096 over 1024 would otherwise give
    // sqrt(1 + ln 4 / ln 1024), about 1.095. The plain field holds the short side, and the long
    // side has its own.
    EXPECT_FLOAT_EQ(phimoe.ropeScaling.attentionFactor, 1.25f);
    EXPECT_FLOAT_EQ(phimoe.ropeScaling.longAttentionFactor, 1.5f);
}

} // namespace
