// Model folders that cannot run fail at load with an error naming the problem; config
// members are read as the families define them.

#include "TinyModel.h"

#include "lm/LanguageModel.h"
#include "lm/model/ModelConfig.h"
#include "lm/model/ModelError.h"

#include <tensor/ops.h>
#include <tensor/safetensors.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "lm-load-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

const lmtest::TinyFamily kQwen3{"qwen3", R"({"model_type":"qwen3","rope_theta":1000000})", true, false, false, false,
                                true, false, 32};

void editConfig(const fs::path& dir, const std::function<void(nlohmann::json&)>& edit)
{
    std::ifstream in(dir / "config.json");
    nlohmann::json j = nlohmann::json::parse(in);
    in.close();
    edit(j);
    std::ofstream(dir / "config.json") << j.dump();
}

void editWeights(const fs::path& dir, const std::function<void(std::map<std::string, tensor::Array>&)>& edit)
{
    std::map<std::string, tensor::Array> arrays;
    for (auto& [name, array] : tensor::load_safetensors((dir / "model.safetensors").string()).arrays)
        arrays[name] = tensor::copy(array); // off the map before the file is replaced
    edit(arrays);
    tensor::save_safetensors((dir / "model.safetensors").string(), arrays);
}

struct BrokenFolder {
    const char* what;
    lmtest::WeightFormat format;
    std::function<void(const fs::path&)> breakIt;
    const char* expected; // a piece of the error message
};

TEST(ModelLoadErrors, BrokenFoldersFailNamingTheProblem)
{
    using lmtest::WeightFormat;
    const std::vector<BrokenFolder> cases = {
        {"missing member", WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j.erase("hidden_size"); }); }, "\"hidden_size\""},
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
                 j["rope_scaling"] = {{"rope_type", "llama3"}, {"factor", 8.0}, {"original_max_position_embeddings", 0}};
             });
         },
         "\"original_max_position_embeddings\" must be positive"},
        {"unsupported rope scaling", WeightFormat::bfloat16,
         [](const fs::path& d) {
             editConfig(d, [](auto& j) { j["rope_scaling"] = {{"rope_type", "yarn"}, {"factor", 4.0}}; });
         },
         "\"yarn\""},
        {"config not JSON", WeightFormat::bfloat16,
         [](const fs::path& d) { std::ofstream(d / "config.json") << "{\"model_type\": "; }, "config.json"},
        {"config missing", WeightFormat::bfloat16, [](const fs::path& d) { fs::remove(d / "config.json"); },
         "config.json is missing"},
        {"more layers than weights", WeightFormat::bfloat16,
         [](const fs::path& d) { editConfig(d, [](auto& j) { j["num_hidden_layers"] = 3; }); },
         "'model.layers.2.input_layernorm.weight' is missing"},
        {"missing q/k norm", WeightFormat::bfloat16,
         [](const fs::path& d) { editWeights(d, [](auto& a) { a.erase("model.layers.1.self_attn.k_norm.weight"); }); },
         "'model.layers.1.self_attn.k_norm.weight' is missing"},
        {"misshapen projection", WeightFormat::bfloat16,
         [](const fs::path& d) {
             editWeights(d, [](auto& a) {
                 a["model.layers.0.self_attn.q_proj.weight"] = tensor::zeros({100, 64}, tensor::bfloat16);
             });
         },
         "'model.layers.0.self_attn.q_proj.weight' has shape [100, 64], expected [128, 64]"},
        {"quantized weight with mismatched scales", WeightFormat::q4,
         [](const fs::path& d) {
             editWeights(d, [](auto& a) { a["model.layers.0.mlp.up_proj.scales"] = tensor::zeros({128, 3}, tensor::bfloat16); });
         },
         "'model.layers.0.mlp.up_proj.scales'"},
        {"quantized weight missing its biases", WeightFormat::q8,
         [](const fs::path& d) { editWeights(d, [](auto& a) { a.erase("model.embed_tokens.biases"); }); },
         "'model.embed_tokens.biases' is missing"},
        {"weights shorter than the header says", WeightFormat::bfloat16,
         [](const fs::path& d) { fs::resize_file(d / "model.safetensors", fs::file_size(d / "model.safetensors") - 100); },
         "model.safetensors"},
        {"unknown dtype", WeightFormat::bfloat16,
         [](const fs::path& d) {
             const std::string header = R"({"x":{"dtype":"F8_E4M3","shape":[2],"data_offsets":[0,2]}})";
             std::ofstream out(d / "model.safetensors", std::ios::binary | std::ios::trunc);
             const uint64_t n = header.size();
             out.write(reinterpret_cast<const char*>(&n), 8);
             out << header << "ab";
         },
         "F8_E4M3"},
        {"index naming a shard outside the folder", WeightFormat::bfloat16,
         [](const fs::path& d) {
             std::ofstream(d / "model.safetensors.index.json")
                 << R"({"weight_map":{"model.norm.weight":"../elsewhere.safetensors"}})";
         },
         "outside the model folder"},
    };
    for (const BrokenFolder& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        lmtest::writeTinyModel(dir.path, kQwen3, c.format);
        c.breakIt(dir.path);
        try {
            lm::LanguageModel::loadFromFolder(dir.path);
            ADD_FAILURE() << "loaded";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
}

TEST(ModelConfig, FamiliesReadTheirMembers)
{
    const std::string shape = R"("hidden_size":64,"num_hidden_layers":6,"intermediate_size":128,
        "num_attention_heads":4,"vocab_size":10)";
    auto parse = [&](const std::string& extra, const std::string& generation = "") {
        return lm::ModelConfig::fromJson("{" + shape + "," + extra + "}", generation);
    };

    auto smol = parse(R"("model_type":"llama","eos_token_id":2)", R"({"eos_token_id":[2,7]})");
    EXPECT_EQ(smol.family, lm::ModelFamily::llama);
    EXPECT_EQ(smol.numKvHeads, 4);
    EXPECT_EQ(smol.headDim, 16);
    EXPECT_EQ(smol.eosTokenIds, (std::vector<int32_t>{2, 7}));
    EXPECT_FALSE(smol.isSlidingLayer(0));

    auto gemma2 = parse(R"("model_type":"gemma2","sliding_window":8,"query_pre_attn_scalar":64)");
    EXPECT_TRUE(gemma2.tieWordEmbeddings);
    EXPECT_FLOAT_EQ(gemma2.attentionScale, 0.125f);
    std::vector<bool> sliding;
    for (int i = 0; i < 6; ++i)
        sliding.push_back(gemma2.isSlidingLayer(i));
    EXPECT_EQ(sliding, (std::vector<bool>{true, false, true, false, true, false}));

    auto gemma3 = parse(R"("model_type":"gemma3_text","sliding_window":8,"sliding_window_pattern":3)");
    sliding.clear();
    for (int i = 0; i < 6; ++i)
        sliding.push_back(gemma3.isSlidingLayer(i));
    EXPECT_EQ(sliding, (std::vector<bool>{true, true, false, true, true, false}));

    auto listed = parse(R"("model_type":"gemma3_text","sliding_window":8,"layer_types":["full_attention",
        "sliding_attention","full_attention","full_attention","full_attention","sliding_attention"])");
    EXPECT_TRUE(listed.isSlidingLayer(1));
    EXPECT_FALSE(listed.isSlidingLayer(0));

    // qwen2 carries a window member it does not use unless told to; qwen3 uses its own
    // unless told not to.
    auto qwen2 = parse(R"("model_type":"qwen2","sliding_window":4,"use_sliding_window":false)");
    EXPECT_FALSE(qwen2.isSlidingLayer(0));
    EXPECT_TRUE(qwen2.attentionBias);
    EXPECT_FALSE(parse(R"("model_type":"qwen3","sliding_window":4,"use_sliding_window":false)").isSlidingLayer(0));
    EXPECT_TRUE(parse(R"("model_type":"qwen3","sliding_window":4)").isSlidingLayer(0));

    EXPECT_THROW(parse(R"("model_type":"gemma3_text","sliding_window":8,"layer_types":["full_attention"])"),
                 lm::ModelError);
    EXPECT_THROW(parse(R"("model_type":"llama","eos_token_id":"</s>")"), lm::ModelError);
}

} // namespace
