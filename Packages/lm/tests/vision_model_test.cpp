// Tiny Qwen2.5-VL and Qwen2-VL models from the generator against an independent numpy
// forward pass on a fixed image: logits of every prompt position, greedy continuations, and
// the prompts and folders the loader must refuse.

#include "lm/generate/GenerationLoop.h"
#include "lm/model/ModelError.h"
#include "lm/vision/ImageError.h"
#include "lm/vision/VisionLanguageModel.h"

#include "tiny_models/TinyVisionModel.h"

#include "VisionTestSupport.h"

#include <tensor/ThreadPool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

using namespace lm::vision;
namespace fs = std::filesystem;

using vision_test::largestDifference;
using vision_test::maxAbs;
using vision_test::writePpm;

struct TempDir : vision_test::TempDir {
    TempDir() : vision_test::TempDir("lm-vlm") {}
};

// The fixed picture, 150 x 250: resized on both axes (down and up) and spanning more than
// one attention window of the tower.
RgbImage fixedImage()
{
    return vision_test::fixedImage();
}

// numpy's logits [tokens, vocab] for ids holding one image token.
std::vector<float> referenceLogits(const fs::path& model, const fs::path& image,
                                   const std::vector<int32_t>& ids)
{
    return vision_test::referenceLogits(LM_VISION_REFERENCE_SCRIPT, model, image, ids);
}

// Our logits of every prompt position in one pass, with the prompt's image rows.
std::vector<float> ourLogits(const VisionLanguageModel& m, const VisionLanguageModel::Prompt& p,
                             tensor::ThreadPool* pool)
{
    lm::ForwardExtras extras = vision_test::imageRows(p);
    extras.positions = p.multimodal->positions;
    return vision_test::promptLogits(m, p, extras, pool);
}

struct Variant {
    const char* name;
    bool qwen2_5;
    tensor::Dtype dtype;
    int bits;
    float tolerance; // of the largest reference logit
};

class VisionReference : public ::testing::TestWithParam<Variant> {};

TEST_P(VisionReference, LogitsAndGreedyTokensMatchNumpy)
{
    const Variant v = GetParam();
    TempDir dir;
    tiny_models::ModelOptions o;
    o.dtype = v.dtype;
    o.quant_bits = v.bits;
    o.quant_group_size = 32;
    o.seed = 3;
    tiny_models::VisionOptions vo;
    vo.qwen2_5 = v.qwen2_5;
    const fs::path folder = dir.path / v.name;
    tiny_models::write_tiny_vision_model(o, vo, folder);
    const fs::path imagePath = dir.path / "image.ppm";
    const RgbImage image = fixedImage();
    writePpm(imagePath, image);

    auto model = VisionLanguageModel::loadFromFolder(folder);
    tensor::ThreadPool pool(2);
    const auto prompt = model->prepare({{lm::ChatRole::user, "What is in the picture?"}}, &image, &pool);
    ASSERT_TRUE(prompt.multimodal);
    // 150 x 250 resizes to 140 x 252: 5 x 9 merged tokens.
    EXPECT_EQ(prompt.multimodal->at.size(), 45u);

    // The reference widens the one image token itself.
    std::vector<int32_t> compact;
    for (size_t i = 0; i < prompt.ids.size(); ++i)
        if (prompt.ids[i] != model->imageTokenId() || i == size_t(prompt.multimodal->at.front()))
            compact.push_back(prompt.ids[i]);
    const std::vector<float> ref = referenceLogits(folder, imagePath, compact);
    const std::vector<float> ours = ourLogits(*model, prompt, &pool);
    ASSERT_EQ(ref.size(), ours.size());
    const float tol = v.tolerance * maxAbs(ref);
    EXPECT_LE(largestDifference(ref, ours), tol) << v.name;

    // Greedy through the generation loop (prefill in uneven steps, then one token at a time
    // at shifted positions), each token checked as numpy's argmax of the same sequence.
    const std::vector<int32_t> generated = vision_test::greedyTokens(*model, prompt, &pool, 13);
    ASSERT_EQ(generated.size(), 5u);
    if (v.bits != 0)
        return; // int8 rows of quantized products may flip near ties
    std::vector<int32_t> extended = compact;
    extended.insert(extended.end(), generated.begin(), generated.end() - 1);
    const std::vector<float> all = referenceLogits(folder, imagePath, extended);
    const size_t vocab = size_t(model->model().config().vocabSize);
    const size_t first = prompt.ids.size() - 1;
    vision_test::expectNumpyArgmax(all, vocab, first, generated);
}

INSTANTIATE_TEST_SUITE_P(Families, VisionReference,
                         ::testing::Values(Variant{"qwen2_5_vl_bf16", true, tensor::bfloat16, 0, 1e-3f},
                                           Variant{"qwen2_5_vl_q4", true, tensor::bfloat16, 4, 0.15f},
                                           Variant{"qwen2_vl_f32", false, tensor::float32, 0, 1e-3f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VisionModel, RefusesPromptsAndFoldersThatDisagree)
{
    TempDir dir;
    const fs::path folder = dir.path / "m";
    tiny_models::write_tiny_vision_model({}, {}, folder);
    auto model = VisionLanguageModel::loadFromFolder(folder);
    const RgbImage image = fixedImage();
    const int32_t pad = model->imageTokenId();

    // Image tokens and the image must agree.
    EXPECT_THROW(model->prepareIds({1, pad, pad, 2}, &image, nullptr), lm::ModelError);
    EXPECT_THROW(model->prepareIds({1, pad, 2}, nullptr, nullptr), lm::ModelError);
    EXPECT_THROW(model->prepareIds({1, 2}, &image, nullptr), lm::ModelError);
    // A user's text that spells the image token stays text.
    const auto typed = model->prepare({{lm::ChatRole::user, "<|image_pad|>"}}, nullptr, nullptr);
    EXPECT_EQ(std::count(typed.ids.begin(), typed.ids.end(), pad), 0);
    // Too small for one token.
    const RgbImage tiny = rgbImage(1, 1, {1, 2, 3});
    EXPECT_THROW(model->prepare({{lm::ChatRole::user, "hi"}}, &tiny, nullptr), ImageError);

    auto rewrite = [&](const std::string& file, auto edit) {
        std::ifstream in(folder / file);
        nlohmann::json j = nlohmann::json::parse(in);
        edit(j);
        std::ofstream(folder / file) << j.dump();
    };
    auto expectLoadError = [&](const char* named) {
        try {
            VisionLanguageModel::loadFromFolder(folder);
            ADD_FAILURE() << "loaded a folder that should fail naming " << named;
        } catch (const lm::ModelError& e) {
            EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
        }
    };
    rewrite("config.json", [](nlohmann::json& j) { j["image_token_id"] = 5; });
    expectLoadError("image token");
    rewrite("config.json", [&](nlohmann::json& j) {
        j["image_token_id"] = pad;
        j["rope_scaling"]["mrope_section"] = {1, 1, 1};
    });
    expectLoadError("mrope_section");
    rewrite("config.json", [&](nlohmann::json& j) {
        j["rope_scaling"]["mrope_section"] = {2, 3, 3};
        j["vision_config"]["out_hidden_size"] = 48;
    });
    expectLoadError("hidden size");
    rewrite("config.json", [&](nlohmann::json& j) { j["vision_config"]["out_hidden_size"] = 64; });
    fs::remove(folder / "preprocessor_config.json");
    expectLoadError("preprocessor_config.json");
}

// The prompt comes from the model's chat template with the image in the last user
// message's content list, its one placeholder widened to the image's tokens; a folder
// without a template gets the family's format, which the generated template matches.
TEST(VisionModel, PromptsComeFromTheModelsTemplate)
{
    TempDir dir;
    const fs::path folder = dir.path / "m";
    tiny_models::write_tiny_vision_model({}, {}, folder);
    const RgbImage image = fixedImage(); // 5 x 9 tokens
    const std::string pads = [] {
        std::string s;
        for (int i = 0; i < 45; ++i)
            s += "<|image_pad|>";
        return s;
    }();
    const std::string typed = "<|vision_start|><|image_pad|><|vision_end|>";
    const std::string family =
        "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n"
        "a<|im_end|>\n<|im_start|>assistant\nb<|im_end|>\n<|im_start|>user\n"
        "<|vision_start|>" +
        pads + "<|vision_end|>What is it? " + typed + "<|im_end|>\n<|im_start|>assistant\n";
    struct Case {
        const char* name;
        nlohmann::json chatTemplate; // null: none
        std::string text;
    };
    const std::vector<Case> cases = {
        {"the generated template", "", family},
        {"no template", nullptr, family},
        {"a template of its own",
         "{% for m in messages %}[{{ m.role }}]{% for p in m.content | reverse %}{% if p.type == 'image' %}"
         "|image:<|vision_start|><|image_pad|><|vision_end|>{% else %}{{ p.text }}{% endif %}{% endfor %}"
         "{% endfor %}<|im_start|>assistant",
         "[user]a[assistant]b[user]What is it? " + typed + "|image:<|vision_start|>" + pads +
             "<|vision_end|><|im_start|>assistant"},
    };
    const std::vector<lm::ChatTurn> turns = {{lm::ChatRole::user, "a"},
                                             {lm::ChatRole::assistant, "b"},
                                             {lm::ChatRole::user, "What is it? " + typed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ifstream in(folder / "tokenizer_config.json");
        nlohmann::json config = nlohmann::json::parse(in);
        in.close();
        if (c.chatTemplate.is_null())
            config.erase("chat_template");
        else if (!c.chatTemplate.get<std::string>().empty())
            config["chat_template"] = c.chatTemplate;
        std::ofstream(folder / "tokenizer_config.json") << config.dump();
        auto model = VisionLanguageModel::loadFromFolder(folder);
        const auto prompt = model->prepare(turns, &image, nullptr);
        ASSERT_TRUE(prompt.multimodal);
        EXPECT_EQ(model->tokenizer().decode(prompt.ids), c.text);
        // The typed markers stayed characters: only the template's image tokens count.
        const int32_t pad = model->imageTokenId();
        EXPECT_EQ(std::count(prompt.ids.begin(), prompt.ids.end(), pad), 45);
        EXPECT_EQ(prompt.multimodal->at.size(), 45u);
        EXPECT_EQ(prompt.ids[size_t(prompt.multimodal->at.front()) - 1],
                  *model->tokenizer().tokenToId("<|vision_start|>"));
        // Without the image the last message is plain text and holds no image token.
        const auto plain = model->prepare(turns, nullptr, nullptr);
        EXPECT_EQ(std::count(plain.ids.begin(), plain.ids.end(), pad), 0);
    }
}

} // namespace
