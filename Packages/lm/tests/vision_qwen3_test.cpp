// Tiny Qwen3-VL models from the generator against an independent numpy forward pass on a
// fixed image (deepstack rows, learned positions, interleaved rotary sections), greedy
// continuations, the family's prompt, and the folders the loader must refuse.

#include "lm/generate/GenerationLoop.h"
#include "lm/model/ModelError.h"
#include "lm/vision/ImageError.h"
#include "lm/vision/VisionLanguageModel.h"

#include "tiny_models/TinyQwen3Vision.h"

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

// Hides the shared type of the same name, so the tests below can write plain TempDir and get
// folders with this suite's prefix.
struct TempDir : vision_test::TempDir {
    TempDir() : vision_test::TempDir("lm-qwen3vl") {}
};

// 150 x 250 with shapes and a gradient: resized on both axes to 160 x 256, 5 x 8 tokens.
RgbImage fixedImage()
{
    // The qualifier is needed: the bare name would call this very function without end.
    return vision_test::fixedImage();
}

// numpy's logits [tokens, vocab] for ids holding one image token.
std::vector<float> referenceLogits(const fs::path& model, const fs::path& image,
                                   const std::vector<int32_t>& ids)
{
    return vision_test::referenceLogits(LM_QWEN3_VISION_REFERENCE_SCRIPT, model, image, ids);
}

// Our logits of every prompt position in one pass; without `deepstack` the rows added
// after the first layers are left out.
std::vector<float> ourLogits(const VisionLanguageModel& m, const VisionLanguageModel::Prompt& p,
                             tensor::ThreadPool* pool, bool deepstack = true)
{
    // The prompt must hold an image, since its multimodal part is read without a check; the test
    // asserts that before it calls this.
    lm::ForwardExtras extras = vision_test::imageRows(p);
    extras.positions = p.multimodal->positions;
    // Leaving the rows out gives a run that is wrong on purpose, used to show that the comparison
    // would notice if they were lost.
    if (deepstack)
        extras.addedAfterLayer = p.multimodal->addedAfterLayer;
    return vision_test::promptLogits(m, p, extras, pool);
}

// Shared by the tests of this file; the reference test then sets the number type and the
// quantization for its variant.
tiny_models::ModelOptions textOptions()
{
    tiny_models::ModelOptions o;
    o.head_dim = 32; // 16 rotary pairs: sections 6, 5, 5
    o.quant_group_size = 32;
    o.seed = 5;
    return o;
}

// One way of storing the same tiny model. Zero bits means the weights are not quantized, and the
// test takes its longer path only then. The name also becomes the model's folder and the suffix of
// the test's name.
struct Variant {
    const char* name;
    tensor::Dtype dtype;
    int bits;
    float tolerance; // of the largest reference logit
};

class Qwen3VisionReference : public ::testing::TestWithParam<Variant> {};

// The model folder and the image file are written once and read by both sides, so a difference in
// the logits comes from the computation and not from the input. The logits of the whole prompt are
// compared first, then the tokens picked one after another.
TEST_P(Qwen3VisionReference, LogitsAndGreedyTokensMatchNumpy)
{
    const Variant v = GetParam();
    TempDir dir;
    tiny_models::ModelOptions o = textOptions();
    o.dtype = v.dtype;
    o.quant_bits = v.bits;
    const fs::path folder = dir.path / v.name;
    tiny_models::write_tiny_qwen3_vision_model(o, {}, folder);
    const fs::path imagePath = dir.path / "image.ppm";
    const RgbImage image = fixedImage();
    writePpm(imagePath, image);

    auto model = VisionLanguageModel::loadFromFolder(folder);
    tensor::ThreadPool pool(2);
    const auto prompt = model->prepare({{lm::ChatRole::user, "What is in the picture?"}}, &image, &pool);
    ASSERT_TRUE(prompt.multimodal);
    // Each token covers 32 x 32 pixels of the resized image: 160 / 32 = 5 rows of 256 / 32 = 8.
    EXPECT_EQ(prompt.multimodal->at.size(), 40u);
    ASSERT_EQ(prompt.multimodal->addedAfterLayer.size(), 2u); // deepstack blocks 0 and 2

    // The reference widens the one image token itself.
    std::vector<int32_t> compact;
    // Keeps the text and the first image token and drops the other 39, so the compact list is 39
    // ids shorter than the prompt.
    for (size_t i = 0; i < prompt.ids.size(); ++i)
        if (prompt.ids[i] != model->imageTokenId() || i == size_t(prompt.multimodal->at.front()))
            compact.push_back(prompt.ids[i]);
    const std::vector<float> ref = referenceLogits(folder, imagePath, compact);
    const std::vector<float> ours = ourLogits(*model, prompt, &pool);
    // Equal sizes mean both sides widened the image to the same number of rows. Without that, an
    // element by element comparison would set different positions against each other.
    ASSERT_EQ(ref.size(), ours.size());
    // The bound scales with the logits: with a largest value of 20, a tolerance of 1e-3 allows a
    // difference of 0.02.
    const float tol = v.tolerance * maxAbs(ref);
    EXPECT_LE(largestDifference(ref, ours), tol) << v.name;
    // The deepstack rows weigh in well past the tolerance: the comparison above sees them.
    EXPECT_GT(largestDifference(ref, ourLogits(*model, prompt, &pool, false)), 4 * tol);

    // Greedy through the generation loop (prefill in uneven steps that cut through the
    // image, then one token at a time at shifted positions), each token numpy's argmax.
    const std::vector<int32_t> generated = vision_test::greedyTokens(*model, prompt, &pool, 11);
    // With steps of 11 the 40 image tokens are spread over at least four steps of the prefill.
    ASSERT_EQ(generated.size(), 5u);
    if (v.bits != 0)
        return; // int8 rows of quantized products may flip near ties
    std::vector<int32_t> extended = compact;
    // The last generated token is left out because nothing was predicted from it. Four appended
    // tokens are enough to check five predictions.
    extended.insert(extended.end(), generated.begin(), generated.end() - 1);
    const std::vector<float> all = referenceLogits(folder, imagePath, extended);
    const size_t vocab = size_t(model->model().config().vocabSize);
    // The row of the last prompt position predicts the first generated token, and the row of each
    // appended token predicts the next one.
    const size_t first = prompt.ids.size() - 1;
    // The prompt's rows plus four, which equals first + 5. This holds only if the reference
    // widened the single image token again.
    ASSERT_EQ(all.size(), (first + generated.size()) * vocab);
    vision_test::expectNumpyArgmax(all, vocab, first, generated);
}

// Four-bit weights get a bound 150 times wider than the unquantized variants. The lambda names
// each test after its variant; gtest needs these names unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Variants, Qwen3VisionReference,
                         ::testing::Values(Variant{"bf16", tensor::bfloat16, 0, 1e-3f},
                                           Variant{"f32", tensor::float32, 0, 1e-3f},
                                           Variant{"q4", tensor::bfloat16, 4, 0.15f}),
                         [](const auto& info) { return std::string(info.param.name); });

// The family's template has no default system turn; without a template the family's own
// format gives the same ids.
TEST(Qwen3Vision, PromptWithAndWithoutTemplateAgree)
{
    TempDir dir;
    const fs::path folder = dir.path / "m";
    tiny_models::write_tiny_qwen3_vision_model(textOptions(), {}, folder);
    const RgbImage image = fixedImage();
    // The image has to land in the last user turn, before its text; the earlier turn "a" stays
    // plain.
    const std::vector<lm::ChatTurn> turns = {
        {lm::ChatRole::user, "a"}, {lm::ChatRole::assistant, "b"}, {lm::ChatRole::user, "What is it?"}};
    auto withTemplate = VisionLanguageModel::loadFromFolder(folder);
    const auto templated = withTemplate->prepare(turns, &image, nullptr);
    std::string pads;
    for (int i = 0; i < 40; ++i)
        pads += "<|image_pad|>";
    EXPECT_EQ(withTemplate->tokenizer().decode(templated.ids),
              "<|im_start|>user\na<|im_end|>\n<|im_start|>assistant\nb<|im_end|>\n<|im_start|>user\n"
              "<|vision_start|>" +
                  pads + "<|vision_end|>What is it?<|im_end|>\n<|im_start|>assistant\n");

    std::ifstream in(folder / "tokenizer_config.json");
    nlohmann::json config = nlohmann::json::parse(in);
    // Closed before the same file is opened again for writing.
    in.close();
    config.erase("chat_template");
    // The temporary stream is flushed and closed at the end of this statement, so the load below
    // reads the finished file.
    std::ofstream(folder / "tokenizer_config.json") << config.dump();
    auto without = VisionLanguageModel::loadFromFolder(folder);
    // Comparing ids is stricter than comparing text, as different tokens can decode to the same
    // characters.
    EXPECT_EQ(without->prepare(turns, &image, nullptr).ids, templated.ids);
}

TEST(Qwen3Vision, RefusesFoldersAndImagesThatDoNotFit)
{
    TempDir dir;
    const fs::path folder = dir.path / "m";
    tiny_models::write_tiny_qwen3_vision_model(textOptions(), {}, folder);
    {
        auto model = VisionLanguageModel::loadFromFolder(folder);
        const RgbImage tiny = rgbImage(1, 1, {1, 2, 3});
        EXPECT_THROW(model->prepare({{lm::ChatRole::user, "hi"}}, &tiny, nullptr), ImageError);
        // 31 pixels is one short of the 32 that a single image token covers.
        const RgbImage sliver = rgbImage(31, 400, std::vector<uint8_t>(31 * 400 * 3, 7));
        EXPECT_THROW(model->prepare({{lm::ChatRole::user, "hi"}}, &sliver, nullptr), ImageError);
    }

    auto load = [&](const char* file) {
        std::ifstream in(folder / file);
        return nlohmann::json::parse(in);
    };
    // The untouched originals stay in memory, and the cases start from copies of them.
    const nlohmann::json config = load("config.json"), preprocessor = load("preprocessor_config.json");
    // The edit is a plain function pointer, so the lambdas below cannot capture anything and must
    // work on the two documents they are handed.
    struct Case {
        const char* name;
        void (*edit)(nlohmann::json& config, nlohmann::json& preprocessor);
        const char* named; // in the error
    };
    // Some numbers fail only in relation to the tiny model: 35 positions do not form a square, and
    // sections 6, 5 and 4 sum to 15 while a head of 32 has 16 rotary pairs.
    const std::vector<Case> cases = {
        {"deepstack block past the tower",
         [](nlohmann::json& c, nlohmann::json&) {
             c["vision_config"]["deepstack_visual_indexes"] = {0, 4};
         },
         "deepstack_visual_indexes"},
        {"more deepstack blocks than text layers",
         [](nlohmann::json& c, nlohmann::json&) {
             c["vision_config"]["deepstack_visual_indexes"] = {0, 1, 2};
         },
         "deepstack_visual_indexes"},
        {"position grid not square",
         [](nlohmann::json& c, nlohmann::json&) { c["vision_config"]["num_position_embeddings"] = 35; },
         "num_position_embeddings"},
        {"no position grid",
         [](nlohmann::json& c, nlohmann::json&) { c["vision_config"].erase("num_position_embeddings"); },
         "num_position_embeddings"},
        {"sections that do not cover a head",
         [](nlohmann::json& c, nlohmann::json&) {
             c["text_config"]["rope_scaling"]["mrope_section"] = {6, 5, 4};
         },
         "mrope_section"},
        {"no sections", [](nlohmann::json& c, nlohmann::json&) { c["text_config"].erase("rope_scaling"); },
         "mrope_section"},
        {"tower narrower than the text model",
         [](nlohmann::json& c, nlohmann::json&) { c["vision_config"]["out_hidden_size"] = 48; },
         "hidden size"},
        {"image token of another tokenizer",
         [](nlohmann::json& c, nlohmann::json&) { c["image_token_id"] = 5; }, "image token"},
        {"no pixel bounds", [](nlohmann::json&, nlohmann::json& p) { p.erase("size"); }, "max_pixels"},
        {"unbounded max pixels",
         [](nlohmann::json&, nlohmann::json& p) { p["size"]["longest_edge"] = int64_t(1) << 40; },
         "longest_edge"},
        {"zero patch size", [](nlohmann::json&, nlohmann::json& p) { p["patch_size"] = 0; }, "patch_size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies, so the edits do not pile up from case to case.
        nlohmann::json cfg = config, pre = preprocessor;
        c.edit(cfg, pre);
        // Both files are written in each round, even when the edit touches one, which also wipes
        // out what the case before left in the other.
        std::ofstream(folder / "config.json") << cfg.dump();
        std::ofstream(folder / "preprocessor_config.json") << pre.dump();
        try {
            VisionLanguageModel::loadFromFolder(folder);
            ADD_FAILURE() << "loaded a folder that should fail naming " << c.named;
        } catch (const lm::ModelError& e) {
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
}

} // namespace
