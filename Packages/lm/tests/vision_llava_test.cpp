// Tiny LLaVA and Pixtral models from the generator against an independent numpy forward
// pass on a fixed image (logits of every prompt position, greedy continuations), their
// prompts, and the folders and images the loader must refuse.

#include "lm/generate/GenerationLoop.h"
#include "lm/model/ModelError.h"
#include "lm/vision/ImageError.h"
#include "lm/vision/VisionLanguageModel.h"

#include "tiny_models/TinyLlavaVision.h"

#include "VisionTestSupport.h"

#include <tensor/ThreadPool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace {

using namespace lm::vision;
namespace fs = std::filesystem;
using tiny_models::LlavaKind;
using tiny_models::LlavaOptions;

using vision_test::largestDifference;
using vision_test::maxAbs;
using vision_test::writePpm;

struct TempDir : vision_test::TempDir {
    TempDir() : vision_test::TempDir("lm-llava") {}
};

// 250 x 150 with a disc, stripes and a gradient: resized on both axes and, for CLIP,
// cropped at the sides.
RgbImage fixedImage()
{
    return vision_test::fixedImage({.discX = 110, .discY = 70, .discRadiusSquared = 1200, .check = 12});
}

// numpy's logits [tokens, vocab] for ids holding the one image placeholder.
std::vector<float> referenceLogits(const fs::path& model, const fs::path& image,
                                   const std::vector<int32_t>& ids)
{
    return vision_test::referenceLogits(LM_LLAVA_REFERENCE_SCRIPT, model, image, ids);
}

std::vector<float> ourLogits(const VisionLanguageModel& m, const VisionLanguageModel::Prompt& p,
                             tensor::ThreadPool* pool)
{
    return vision_test::promptLogits(m, p, vision_test::imageRows(p), pool);
}

LlavaOptions optionsOf(LlavaKind kind)
{
    LlavaOptions v;
    v.kind = kind;
    if (kind == LlavaKind::pixtral) {
        v.image_size = 112;
        v.patch_size = 16;
    } else if (kind == LlavaKind::llava_next) {
        v.image_size = 42;
    }
    return v;
}

struct Variant {
    const char* name;
    LlavaKind kind;
    tensor::Dtype dtype;
    int bits;
    const char* strategy; // CLIP: "default" or "full"
    int featureLayer;     // CLIP's vision_feature_layer
    size_t imageTokens;   // rows the image takes
    float tolerance;      // of the largest reference logit
};

class LlavaReference : public ::testing::TestWithParam<Variant> {};

TEST_P(LlavaReference, LogitsAndGreedyTokensMatchNumpy)
{
    const Variant v = GetParam();
    TempDir dir;
    tiny_models::ModelOptions o;
    o.dtype = v.dtype;
    o.quant_bits = v.bits;
    o.quant_group_size = 32;
    o.seed = 5;
    o.tie_word_embeddings = v.bits == 0; // both heads: tied and a separate lm_head
    LlavaOptions vo = optionsOf(v.kind);
    vo.select_strategy = v.strategy;
    vo.feature_layer = v.featureLayer;
    const fs::path folder = dir.path / v.name;
    tiny_models::write_tiny_llava_model(o, vo, folder);
    const fs::path imagePath = dir.path / "image.ppm";
    const RgbImage image = fixedImage();
    writePpm(imagePath, image);

    auto model = VisionLanguageModel::loadFromFolder(folder);
    tensor::ThreadPool pool(2);
    const auto prompt = model->prepare({{lm::ChatRole::user, "What is in the picture?"}}, &image, &pool);
    ASSERT_TRUE(prompt.multimodal);
    EXPECT_EQ(prompt.multimodal->at.size(), v.imageTokens);
    EXPECT_TRUE(prompt.multimodal->positions.empty()); // positions simply count on

    // The reference widens the one placeholder itself: the prompt without the image's run.
    std::vector<int32_t> templated;
    {
        const int32_t image = model->imageTokenId();
        const auto& ids = prompt.ids;
        const size_t first = size_t(prompt.multimodal->at.front()),
                     last = size_t(prompt.multimodal->at.back());
        templated.assign(ids.begin(), ids.begin() + std::ptrdiff_t(first));
        templated.push_back(image);
        // Pixtral's run ends with [IMG_END] after the last image token.
        size_t after = last + 1;
        if (v.kind == LlavaKind::pixtral)
            ++after;
        templated.insert(templated.end(), ids.begin() + std::ptrdiff_t(after), ids.end());
    }
    const std::vector<float> ref = referenceLogits(folder, imagePath, templated);
    const std::vector<float> ours = ourLogits(*model, prompt, &pool);
    ASSERT_EQ(ref.size(), ours.size());
    EXPECT_LE(largestDifference(ref, ours), v.tolerance * maxAbs(ref)) << v.name;

    // Greedy through the generation loop in uneven prefill steps, each token numpy's argmax.
    const std::vector<int32_t> generated = vision_test::greedyTokens(*model, prompt, &pool, 13);
    ASSERT_EQ(generated.size(), 5u);
    if (v.bits != 0)
        return; // int8 rows of quantized products may flip near ties
    std::vector<int32_t> extended = templated;
    extended.insert(extended.end(), generated.begin(), generated.end() - 1);
    const std::vector<float> all = referenceLogits(folder, imagePath, extended);
    const size_t vocab = size_t(model->model().config().vocabSize);
    vision_test::expectNumpyArgmax(all, vocab, prompt.ids.size() - 1, generated);
}

// CLIP at 84 / 14: 6 x 6 patches, the class token kept only by "full". LLaVA-NeXT with tiles
// of 42 / 14: 3 x 3 for the whole image, and 250 x 150 laid out on 2 x 2 tiles (84 x 51 on
// black) whose 6 x 6 grid keeps 4 rows unpadded, each of 6 and the newline. Pixtral at
// 112 / 16: 250 x 150 fits as 112 x 68, padded to 112 x 80 in whole patches: 5 rows of 7.
INSTANTIATE_TEST_SUITE_P(
    Families, LlavaReference,
    ::testing::Values(
        Variant{"llava_bf16", LlavaKind::llava, tensor::bfloat16, 0, "default", -2, 36, 1e-3f},
        Variant{"llava_q4", LlavaKind::llava, tensor::bfloat16, 4, "default", -2, 36, 0.15f},
        Variant{"llava_full_f32", LlavaKind::llava, tensor::float32, 0, "full", -1, 37, 1e-3f},
        Variant{"llava_next_bf16", LlavaKind::llava_next, tensor::bfloat16, 0, "default", -2, 37, 1e-3f},
        Variant{"llava_next_q4", LlavaKind::llava_next, tensor::bfloat16, 4, "default", -2, 37, 0.15f},
        Variant{"pixtral_bf16", LlavaKind::pixtral, tensor::bfloat16, 0, "full", -1, 35, 1e-3f},
        Variant{"pixtral_q4", LlavaKind::pixtral, tensor::bfloat16, 4, "full", -1, 35, 0.15f}),
    [](const auto& info) { return std::string(info.param.name); });

// Rewrites one JSON file of a model folder.
template <class Edit> void rewrite(const fs::path& file, Edit edit)
{
    std::ifstream in(file);
    nlohmann::json j = nlohmann::json::parse(in);
    in.close();
    edit(j);
    std::ofstream(file) << j.dump();
}

// The prompt comes from the model's template, the one placeholder widened to the image's
// tokens; a folder without a template gets the family's own format, which the generated
// template matches. A user who types the placeholder gets text, not an image token.
TEST(LlavaModel, PromptsComeFromTheTemplateOrTheFamilysFormat)
{
    TempDir dir;
    const RgbImage image = fixedImage();
    std::string llavaRun, pixtralRun;
    for (int i = 0; i < 36; ++i)
        llavaRun += "<image>";
    for (int row = 0; row < 5; ++row) {
        for (int i = 0; i < 7; ++i)
            pixtralRun += "[IMG]";
        pixtralRun += row == 4 ? "[IMG_END]" : "[IMG_BREAK]";
    }
    struct Case {
        LlavaKind kind;
        const char* imageToken;
        std::string text;
    };
    const std::vector<Case> cases = {
        {LlavaKind::llava, "<image>",
         "<s>Be brief.\n\nUSER: a ASSISTANT: b</s>USER: " + llavaRun + "\nWhat is it? <image> ASSISTANT:"},
        {LlavaKind::pixtral, "[IMG]",
         "<s>[INST]a[/INST]b</s>[INST]Be brief.\n\n" + pixtralRun + "What is it? [IMG][/INST]"},
    };
    for (const Case& c : cases) {
        const std::vector<lm::ChatTurn> turns = {
            {lm::ChatRole::system, "Be brief."},
            {lm::ChatRole::user, "a"},
            {lm::ChatRole::assistant, "b"},
            {lm::ChatRole::user, std::string("What is it? ") + c.imageToken}};
        const fs::path folder = dir.path / (c.kind == LlavaKind::llava ? "llava" : "pixtral");
        tiny_models::write_tiny_llava_model({}, optionsOf(c.kind), folder);
        for (bool withTemplate : {true, false}) {
            SCOPED_TRACE(std::string(c.imageToken) + (withTemplate ? " template" : " own format"));
            if (!withTemplate)
                rewrite(folder / "tokenizer_config.json",
                        [](nlohmann::json& j) { j.erase("chat_template"); });
            auto model = VisionLanguageModel::loadFromFolder(folder);
            const auto prompt = model->prepare(turns, &image, nullptr);
            ASSERT_TRUE(prompt.multimodal);
            EXPECT_EQ(model->tokenizer().decode(prompt.ids), c.text);
            const int32_t id = *model->tokenizer().tokenToId(c.imageToken);
            EXPECT_EQ(std::count(prompt.ids.begin(), prompt.ids.end(), id),
                      int64_t(prompt.multimodal->at.size()));
            const auto plain = model->prepare(turns, nullptr, nullptr);
            EXPECT_EQ(std::count(plain.ids.begin(), plain.ids.end(), id), 0);
        }
    }
}

// Folders whose files disagree or give absurd values fail to load naming the cause.
TEST(LlavaModel, RefusesFoldersThatDisagree)
{
    TempDir dir;
    const fs::path folder = dir.path / "m";
    struct Case {
        LlavaKind kind;
        const char* file;
        std::function<void(nlohmann::json&)> edit;
        const char* named;
    };
    using J = nlohmann::json;
    const std::vector<Case> cases = {
        {LlavaKind::llava, "config.json", [](J& j) { j["image_token_index"] = 5; }, "image token id 5"},
        {LlavaKind::llava, "config.json", [](J& j) { j["image_seq_length"] = 576; }, "image_seq_length"},
        {LlavaKind::llava, "config.json", [](J& j) { j["vision_feature_layer"] = 7; },
         "vision_feature_layer"},
        {LlavaKind::llava, "config.json",
         [](J& j) {
             j["vision_feature_layer"] = J::array({-2, -1});
         },
         "vision_feature_layer"},
        {LlavaKind::llava, "config.json", [](J& j) { j["vision_feature_select_strategy"] = "cls"; },
         "vision_feature_select_strategy"},
        {LlavaKind::llava, "config.json", [](J& j) { j["projector_hidden_act"] = "relu"; },
         "projector_hidden_act"},
        {LlavaKind::llava, "config.json", [](J& j) { j["vision_feature_select_strategy"] = 3; },
         "vision_feature_select_strategy"},
        {LlavaKind::llava, "config.json", [](J& j) { j["vision_config"]["model_type"] = 5; }, "model_type"},
        {LlavaKind::llava, "config.json", [](J& j) { j["text_config"]["model_type"] = J::array(); },
         "model_type"},
        {LlavaKind::llava, "config.json",
         [](J& j) { j["vision_config"]["model_type"] = "siglip_vision_model"; }, "siglip_vision_model"},
        {LlavaKind::llava, "config.json", [](J& j) { j["vision_config"]["patch_size"] = 0; }, "patch_size"},
        {LlavaKind::llava, "config.json", [](J& j) { j["vision_config"]["image_size"] = 90; }, "image_size"},
        {LlavaKind::llava, "config.json", [](J& j) { j["vision_config"]["image_size"] = 140000; },
         "image_size"},
        {LlavaKind::llava, "config.json", [](J& j) { j["vision_config"]["hidden_size"] = 48; },
         "patch_embedding"},
        {LlavaKind::llava, "config.json", [](J& j) { j.erase("vision_config"); }, "vision_config"},
        {LlavaKind::llava, "preprocessor_config.json", [](J& j) { j["crop_size"] = 64; }, "crops 64"},
        {LlavaKind::llava, "preprocessor_config.json", [](J& j) { j["size"]["shortest_edge"] = -3; },
         "shortest_edge"},
        {LlavaKind::llava, "preprocessor_config.json", [](J& j) { j["resample"] = 2; },
         "resampling filter 2"},
        {LlavaKind::llava, "preprocessor_config.json", [](J& j) { j["do_resize"] = "yes"; }, "do_resize"},
        {LlavaKind::llava, "preprocessor_config.json",
         [](J& j) {
             j["image_mean"] = {1, 2};
         },
         "image_mean"},
        {LlavaKind::llava, "preprocessor_config.json",
         [](J& j) {
             j["image_std"] = {1, 0, 1};
         },
         "image_std"},
        {LlavaKind::llava_next, "config.json",
         [](J& j) {
             j["image_grid_pinpoints"] = {{42, 50}};
         },
         "image_grid_pinpoints"},
        {LlavaKind::llava_next, "config.json",
         [](J& j) {
             j["image_grid_pinpoints"] = {{420, 420}};
         },
         "image_grid_pinpoints"},
        {LlavaKind::llava_next, "config.json", [](J& j) { j.erase("image_grid_pinpoints"); },
         "image_grid_pinpoints"},
        {LlavaKind::llava_next, "config.json", [](J& j) { j["vision_feature_select_strategy"] = "full"; },
         "full"},
        {LlavaKind::llava_next, "preprocessor_config.json",
         [](J& j) {
             j["image_grid_pinpoints"] = {{42, 84}};
         },
         "differs"},
        {LlavaKind::llava_next, "preprocessor_config.json", [](J& j) { j["size"]["shortest_edge"] = 56; },
         "resizes to 56"},
        {LlavaKind::pixtral, "config.json", [](J& j) { j["vision_config"]["head_dim"] = 20; }, "head_dim"},
        {LlavaKind::pixtral, "config.json", [](J& j) { j["vision_config"]["hidden_act"] = "gelu"; },
         "hidden_act"},
        {LlavaKind::pixtral, "config.json", [](J& j) { j["vision_feature_select_strategy"] = "default"; },
         "class token"},
        {LlavaKind::pixtral, "config.json", [](J& j) { j["vision_feature_layer"] = -9; },
         "vision_feature_layer"},
        {LlavaKind::pixtral, "config.json", [](J& j) { j["image_token_index"] = 7; }, "image token id 7"},
        {LlavaKind::pixtral, "preprocessor_config.json", [](J& j) { j["size"]["longest_edge"] = 5000; },
         "past the tower's image_size"},
        {LlavaKind::pixtral, "preprocessor_config.json", [](J& j) { j["patch_size"] = 14; }, "patches of 14"},
        {LlavaKind::pixtral, "preprocessor_config.json", [](J& j) { j["size"] = "big"; }, "size"},
    };
    for (const Case& c : cases) {
        tiny_models::write_tiny_llava_model({}, optionsOf(c.kind), folder);
        rewrite(folder / c.file, c.edit);
        try {
            VisionLanguageModel::loadFromFolder(folder);
            ADD_FAILURE() << "loaded a folder that should fail naming " << c.named;
        } catch (const lm::ModelError& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
}

// CLIP takes any image as its square: a 1 x 1 image is enlarged, one too long and thin to
// enlarge to the short side is refused before anything is sized by it. LLaVA-NeXT and
// Pixtral keep the aspect ratio: Pixtral in whole patches, one for a dot, one row for a line.
TEST(LlavaModel, ImagesOfAnySizeOrAClearError)
{
    TempDir dir;
    const std::vector<lm::ChatTurn> turns = {{lm::ChatRole::user, "hi"}};
    const RgbImage dot = rgbImage(1, 1, {200, 10, 10});
    const RgbImage line = rgbImage(20000, 3, std::vector<uint8_t>(20000 * 3 * 3, 128));

    tiny_models::write_tiny_llava_model({}, optionsOf(LlavaKind::llava), dir.path / "llava");
    auto llava = VisionLanguageModel::loadFromFolder(dir.path / "llava");
    EXPECT_EQ(llava->prepare(turns, &dot, nullptr).multimodal->at.size(), 36u);
    EXPECT_THROW(llava->prepare(turns, &line, nullptr), ImageError);

    // LLaVA-NeXT lays a dot out on 1 x 2 tiles (3 x 6 features, 4 columns of them unpadded)
    // and a line on the same grid with a single row left: 9 rows for the whole image besides.
    tiny_models::write_tiny_llava_model({}, optionsOf(LlavaKind::llava_next), dir.path / "next");
    auto next = VisionLanguageModel::loadFromFolder(dir.path / "next");
    EXPECT_EQ(next->prepare(turns, &dot, nullptr).multimodal->at.size(), 9u + 3 * 5);
    EXPECT_EQ(next->prepare(turns, &line, nullptr).multimodal->at.size(), 9u + 1 * 7);

    tiny_models::write_tiny_llava_model({}, optionsOf(LlavaKind::pixtral), dir.path / "pixtral");
    auto pixtral = VisionLanguageModel::loadFromFolder(dir.path / "pixtral");
    const auto end = *pixtral->tokenizer().tokenToId("[IMG_END]");
    const auto one = pixtral->prepare(turns, &dot, nullptr);
    EXPECT_EQ(one.multimodal->at.size(), 1u);
    EXPECT_EQ(one.ids[size_t(one.multimodal->at.front()) + 1], end);
    const auto row = pixtral->prepare(turns, &line, nullptr);
    EXPECT_EQ(row.multimodal->at.size(), 7u);
    EXPECT_EQ(std::count(row.ids.begin(), row.ids.end(), *pixtral->tokenizer().tokenToId("[IMG_BREAK]")), 0);
}

// mlx-vlm's own conversions name the family "pixtral" at the top; the Hub's transformers
// form is a llava model with Pixtral's tower. Both load as Pixtral.
TEST(LlavaModel, PixtralLoadsUnderEitherModelType)
{
    TempDir dir;
    tiny_models::write_tiny_llava_model({}, optionsOf(LlavaKind::pixtral), dir.path);
    const RgbImage image = fixedImage();
    const auto rows = [&] {
        auto model = VisionLanguageModel::loadFromFolder(dir.path);
        return model->prepare({{lm::ChatRole::user, "hi"}}, &image, nullptr).multimodal->embeddings;
    };
    const tensor::Array asLlava = rows();
    rewrite(dir.path / "config.json", [](nlohmann::json& j) { j["model_type"] = "pixtral"; });
    EXPECT_TRUE(isVisionModelFolder(dir.path));
    const tensor::Array asPixtral = rows();
    ASSERT_EQ(asLlava.shape(), asPixtral.shape());
    EXPECT_TRUE(
        std::equal(asLlava.data<float>(), asLlava.data<float>() + asLlava.size(), asPixtral.data<float>()));
}

} // namespace
