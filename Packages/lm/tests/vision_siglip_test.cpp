// Vision-language families with a SigLIP tower (Gemma 3) from the tiny-model generator
// against an independent numpy forward pass on a fixed image: the resampling filters their
// processors name, logits of every prompt position with the image's tokens seeing each
// other, greedy continuations through the generation loop, prompts, and refused folders.

#include "lm/generate/GenerationLoop.h"
#include "lm/model/ModelError.h"
#include "lm/vision/ImageError.h"
#include "lm/vision/Resample.h"
#include "lm/vision/VisionLanguageModel.h"

#include "tiny_models/TinySiglipVision.h"

#include "VisionTestSupport.h"

#include <tensor/ThreadPool.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <unistd.h>

namespace {

using namespace lm::vision;
namespace fs = std::filesystem;

using vision_test::largestDifference;
using vision_test::maxAbs;
using vision_test::writePpm;

// Hides the shared type of the same name and gives this suite's folders their own prefix.
struct TempDir : vision_test::TempDir {
    TempDir() : vision_test::TempDir("lm-siglip") {}
};

// The scripts below import the reference as a module, so they need the folder it lies in and not
// its file name.
const std::string kScriptDir = fs::path(LM_SIGLIP_REFERENCE_SCRIPT).parent_path().string();

// Repeatable pixels: the same size and seed give the same image on any platform, as the
// generator's sequence is fixed by the standard.
RgbImage noise(int64_t w, int64_t h, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> px(size_t(w * h * 3));
    for (auto& b : px)
        b = uint8_t(rng() & 0xFF);
    return rgbImage(w, h, std::move(px));
}

// The fixed picture, 150 x 250: resized down on one axis and up on the other for a
// 112-pixel tower... and down on both for the real 896.
RgbImage fixedImage()
{
    // The qualifier keeps this from calling itself.
    return vision_test::fixedImage();
}

// numpy's logits [tokens, vocab] for the whole prompt, image tokens in place, the first
// `prefix` tokens being the prompt (PaliGemma's prefix).
std::vector<float> referenceLogits(const fs::path& model, const fs::path& image,
                                   const std::vector<int32_t>& ids, size_t prefix)
{
    // The prefix length travels as one more argument of the script, written out as text.
    return vision_test::referenceLogits(LM_SIGLIP_REFERENCE_SCRIPT, model, image, ids,
                                        std::to_string(prefix));
}

// Our logits of every prompt position in one pass, with the prompt's rows and spans.
std::vector<float> ourLogits(const VisionLanguageModel& m, const VisionLanguageModel::Prompt& p,
                             tensor::ThreadPool* pool)
{
    // Needs a prompt with an image, as the multimodal part is read without a check. The spans mark
    // where attention runs both ways; when there are none the pass is causal throughout.
    lm::ForwardExtras extras = vision_test::imageRows(p);
    extras.positions = p.multimodal->positions;
    extras.bidirectional = p.multimodal->bidirectional;
    return vision_test::promptLogits(m, p, extras, pool);
}

TEST(SiglipResample, BilinearAndLanczosMatchTheNumpyResamplerByteForByte)
{
    struct Case {
        int64_t w, h, toW, toH;
    };
    TempDir dir;
    // The codes are those the processors' "resample" field uses: 1 for Lanczos, 2 for bilinear.
    // They go on to the reference, which picks its filter by the same number.
    for (const int code : {1, 2})
        for (const Case c : {Case{37, 23, 14, 9}, Case{9, 7, 30, 17}, Case{40, 30, 40, 13},
                             Case{33, 45, 56, 28}, Case{150, 96, 56, 84}}) {
            // The filter code is part of the seed, so 37 x 23 gives seed 4871 for one filter and
            // 4872 for the other.
            const RgbImage in = noise(c.w, c.h, unsigned(c.w * 131 + c.h + code));
            const RgbImage out =
                code == 1 ? resizeLanczos(in, c.toW, c.toH) : resizeBilinear(in, c.toW, c.toH);
            const fs::path src = dir.path / "in.ppm", dst = dir.path / "out.raw";
            writePpm(src, in);
            // The text is wrapped in double quotes for the shell, so the Python inside uses single
            // quotes alone.
            const std::string script =
                "import sys; sys.path.insert(0, '" + kScriptDir +
                "'); import vision_reference_siglip as v; img = v.read_ppm(sys.argv[1]); "
                "out = v.pil_resize(img, int(sys.argv[3]), int(sys.argv[4]), "
                "int(sys.argv[5])); open(sys.argv[2], 'wb').write(out.tobytes())";
            // Height before width, the order in which the script hands them to pil_resize; our own
            // functions take the width first.
            const std::string command = "/usr/bin/python3 -c \"" + script + "\" '" + src.string() + "' '" +
                                        dst.string() + "' " + std::to_string(c.toH) + " " +
                                        std::to_string(c.toW) + " " + std::to_string(code);
            // A Python error gives a nonzero status. The test must stop on it, or it would read an
            // output file left by the case before, since the names are reused.
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            std::ifstream back(dst, std::ios::binary);
            std::vector<uint8_t> expected((std::istreambuf_iterator<char>(back)), {});
            // Checked first because the loop below walks both buffers by this size.
            ASSERT_EQ(expected.size(), out.pixels.size());
            int64_t differing = 0;
            // Counting the differing bytes gives one message a case, with the sizes in it, in
            // place of one for each wrong byte.
            for (size_t i = 0; i < expected.size(); ++i)
                differing += expected[i] != out.pixels[i];
            EXPECT_EQ(differing, 0) << "filter " << code << ": " << c.w << "x" << c.h << " -> " << c.toW
                                    << "x" << c.toH;
        }
    // A flat image stays flat through either filter's ringing.
    const RgbImage flat = rgbImage(5, 4, std::vector<uint8_t>(60, 77));
    // Each call grows one axis and shrinks the other: 5 x 4 becomes 23 x 3 and 2 x 11. Weights
    // that did not sum to one after rounding would shift the 77.
    for (const RgbImage& r : {resizeLanczos(flat, 23, 3), resizeBilinear(flat, 2, 11)})
        EXPECT_TRUE(std::all_of(r.pixels.begin(), r.pixels.end(), [](uint8_t b) { return b == 77; }));
    EXPECT_THROW(resizeLanczos(flat, 0, 3), ImageError);
}

// One generated model and how closely it must agree. The family selects the generator and the
// expected prompt layout, the bits are zero for weights that are not quantized, and the name also
// serves as folder and test name.
struct Variant {
    const char* name;
    const char* family; // gemma3, paligemma, paligemma2
    tensor::Dtype dtype;
    int bits;
    float tolerance; // of the largest reference logit
};

// Empty on purpose: the base class supplies GetParam, and each variant becomes a test of its own.
class SiglipReference : public ::testing::TestWithParam<Variant> {};

// Our loader and the reference script read the same folder and the same image file. The prompt's
// layout is checked first, as the logits can only be compared if the image's tokens stand where
// both sides expect them; then come the logits of the whole prompt, and last the greedy tokens.
TEST_P(SiglipReference, LogitsAndGreedyTokensMatchNumpy)
{
    const Variant v = GetParam();
    TempDir dir;
    tiny_models::ModelOptions o;
    o.dtype = v.dtype;
    o.quant_bits = v.bits;
    o.quant_group_size = 32;
    o.seed = 5;
    const fs::path folder = dir.path / v.name;
    const std::string family = v.family;
    // Both names go to the same generator. They differ in the scale factor and in a flag, and they
    // share the tiled prompt without bidirectional spans.
    const bool idefics = family == "idefics3" || family == "smolvlm";
    // A family name that matches none of the branches ends up at the PaliGemma writer, so a new
    // family needs its own branch here.
    if (family == "gemma3")
        tiny_models::write_tiny_gemma3_vision_model(o, {}, folder);
    else if (family == "idefics3")
        tiny_models::write_tiny_idefics3_model(o, {}, false, folder);
    else if (family == "smolvlm") // tiles of 8 x 8 patches, shuffled by 4
        tiny_models::write_tiny_idefics3_model(o, {.image_size = 112, .scale_factor = 4}, true, folder);
    else
        tiny_models::write_tiny_paligemma_model(o, {.gemma2 = family == "paligemma2"}, folder);
    const fs::path imagePath = dir.path / "image.ppm";
    const RgbImage image = fixedImage();
    writePpm(imagePath, image);

    auto model = VisionLanguageModel::loadFromFolder(folder);
    tensor::ThreadPool pool(2);
    const auto prompt = model->prepare({{lm::ChatRole::user, "What is in the picture?"}}, &image, &pool);
    ASSERT_TRUE(prompt.multimodal);
    const auto& spans = prompt.multimodal->bidirectional;
    if (idefics) {
        // 250 x 150 becomes two by two tiles and the whole image, each of 8 x 8 patches
        // shuffled into 16 tokens (SmolVLM's scale of 4: 4 tokens); causal.
        EXPECT_EQ(prompt.multimodal->at.size(), family == "smolvlm" ? 20u : 80u);
        // No span means the image's tokens see only what came before them, like text.
        EXPECT_TRUE(spans.empty());
    } else if (family == "gemma3") {
        // Asserted before the first span is read below.
        ASSERT_EQ(spans.size(), 1u);
        // The image's 16 tokens are one span that sees itself both ways.
        ASSERT_EQ(prompt.multimodal->at.size(), 16u);
        // Spans are half open: the end is one past the last image token, so 16 tokens from
        // position p give the pair p, p + 16.
        EXPECT_EQ(spans[0], std::make_pair(prompt.multimodal->at.front(), prompt.multimodal->at.back() + 1));
    } else {
        // 8 x 8 patches, each one token, then <bos>, the text and a newline: all the prefix.
        ASSERT_EQ(spans.size(), 1u);
        // A 112-pixel square with patches of 14 makes 8 x 8 = 64 patches, and none are merged.
        ASSERT_EQ(prompt.multimodal->at.size(), 64u);
        EXPECT_EQ(prompt.multimodal->at.front(), 0);
        // The span covers the text as well as the image, so its end is the length of the prompt.
        EXPECT_EQ(spans[0], std::make_pair(int64_t(0), int64_t(prompt.ids.size())));
    }

    // The prefix is the whole prompt here, as nothing has been generated yet. Unlike the Qwen
    // reference, this script gets the image's tokens in place and does not widen them.
    const std::vector<float> ref = referenceLogits(folder, imagePath, prompt.ids, prompt.ids.size());
    const std::vector<float> ours = ourLogits(*model, prompt, &pool);
    // The same count of rows and columns on both sides, without which the comparison below has no
    // meaning.
    ASSERT_EQ(ref.size(), ours.size());
    // The worst difference is judged against the largest reference logit, so one tolerance fits
    // models whose logits differ in scale.
    const float largest = maxAbs(ref), worst = largestDifference(ref, ours);
    EXPECT_LE(worst, v.tolerance * largest) << v.name << ": largest logit " << largest;

    // Greedy through the generation loop: prefill steps of 7 would cut the span, so the
    // step that reaches it takes it whole.
    const std::vector<int32_t> generated = vision_test::greedyTokens(*model, prompt, &pool, 7);
    ASSERT_EQ(generated.size(), 5u);
    if (v.bits != 0)
        return; // int8 rows of quantized products may flip near ties
    // All ids of the prompt are kept, then the generated ones but the last, from which nothing was
    // predicted.
    std::vector<int32_t> extended = prompt.ids;
    extended.insert(extended.end(), generated.begin(), generated.end() - 1);
    // The prefix stays at the prompt's length although the list is now longer: the generated
    // tokens come after it, and the prompt must not see them.
    const std::vector<float> all = referenceLogits(folder, imagePath, extended, prompt.ids.size());
    const size_t vocab = size_t(model->model().config().vocabSize);
    // The row of the last prompt position holds the prediction of the first generated token; the
    // four rows after it hold the other four.
    const size_t first = prompt.ids.size() - 1;
    vision_test::expectNumpyArgmax(all, vocab, first, generated);
}

// Unquantized weights must agree to a thousandth of the largest logit, four-bit ones to 15
// percent. The lambda turns the variant's name into the test's, which has to be unique and free of
// characters other than letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Families, SiglipReference,
                         ::testing::Values(Variant{"gemma3_bf16", "gemma3", tensor::bfloat16, 0, 1e-3f},
                                           Variant{"gemma3_q4", "gemma3", tensor::bfloat16, 4, 0.15f},
                                           Variant{"gemma3_f32", "gemma3", tensor::float32, 0, 1e-3f},
                                           Variant{"paligemma_bf16", "paligemma", tensor::bfloat16, 0, 1e-3f},
                                           Variant{"paligemma_q4", "paligemma", tensor::bfloat16, 4, 0.15f},
                                           Variant{"paligemma2_f32", "paligemma2", tensor::float32, 0, 1e-3f},
                                           Variant{"idefics3_bf16", "idefics3", tensor::bfloat16, 0, 1e-3f},
                                           Variant{"idefics3_q4", "idefics3", tensor::bfloat16, 4, 0.15f},
                                           Variant{"smolvlm_f32", "smolvlm", tensor::float32, 0, 1e-3f}),
                         [](const auto& info) { return std::string(info.param.name); });

// The template writes <start_of_image>; the processor's text takes its place: a blank line,
// the markers around the image's tokens, a blank line. A folder without a template gets
// Gemma's turns, the same text.
TEST(Gemma3Vision, PromptsComeFromTheModelsTemplate)
{
    TempDir dir;
    const fs::path folder = dir.path / "m";
    tiny_models::write_tiny_gemma3_vision_model({}, {}, folder);
    // 64 patches of the tower are pooled to 16 tokens, each written as one soft token.
    std::string soft;
    for (int i = 0; i < 16; ++i)
        soft += "<image_soft_token>";
    // The system text has no turn of its own; it opens the first user turn, followed by a blank
    // line. The image stands in the last user turn ahead of the text, and the marker the user
    // typed is still there as text.
    const std::string expected =
        "<bos><start_of_turn>user\nBe brief.\n\na<end_of_turn>\n<start_of_turn>model\n"
        "b<end_of_turn>\n<start_of_turn>user\n\n\n<start_of_image>" +
        soft +
        "<end_of_image>\n\nWhat is <start_of_image>?<end_of_turn>\n"
        "<start_of_turn>model\n";
    const std::vector<lm::ChatTurn> turns = {{lm::ChatRole::system, "Be brief."},
                                             {lm::ChatRole::user, "a"},
                                             {lm::ChatRole::assistant, "b"},
                                             {lm::ChatRole::user, "What is <start_of_image>?"}};
    const RgbImage image = fixedImage();
    // The order matters: the second round deletes the template from the folder for good, so the
    // round that needs it has to come first.
    for (const bool withTemplate : {true, false}) {
        SCOPED_TRACE(withTemplate ? "the generated template" : "no template");
        if (!withTemplate) {
            std::ifstream in(folder / "tokenizer_config.json");
            nlohmann::json config = nlohmann::json::parse(in);
            // The file is read completely and closed before it is opened again for writing.
            in.close();
            config.erase("chat_template");
            std::ofstream(folder / "tokenizer_config.json") << config.dump();
        }
        // Loaded anew in each round, since the change to the file is seen by a new load and not by
        // a model already in memory.
        auto model = VisionLanguageModel::loadFromFolder(folder);
        const auto prompt = model->prepare(turns, &image, nullptr);
        ASSERT_TRUE(prompt.multimodal);
        EXPECT_EQ(model->tokenizer().decode(prompt.ids), expected);
        // The typed marker stayed characters: one image, 16 tokens.
        const int32_t start = *model->tokenizer().tokenToId("<start_of_image>");
        // The decoded text shows the marker twice, but only the image's own is the special token.
        // Had the typed one become that token too, it would ask for a second image.
        EXPECT_EQ(std::count(prompt.ids.begin(), prompt.ids.end(), start), 1);
        EXPECT_EQ(prompt.multimodal->at.size(), 16u);
        // <end_of_turn> ends a reply.
        const auto& stops = model->stopIds();
        // Without this id among the stops a reply would run on into the next turn.
        EXPECT_NE(std::find(stops.begin(), stops.end(), *model->tokenizer().tokenToId("<end_of_turn>")),
                  stops.end());
    }
}

TEST(Gemma3Vision, RefusesFoldersAndPromptsThatDisagree)
{
    TempDir dir;
    const fs::path folder = dir.path / "m";
    tiny_models::write_tiny_gemma3_vision_model({}, {}, folder);
    {
        auto model = VisionLanguageModel::loadFromFolder(folder);
        const RgbImage image = fixedImage();
        // The soft token stands for one row of the image, the start marker for the image as a
        // whole. The calls below show that the caller passes the marker and leaves the soft tokens
        // to prepareIds.
        const int32_t soft = model->imageTokenId();
        const int32_t start = *model->tokenizer().tokenToId("<start_of_image>");
        // Image tokens and the image must agree.
        EXPECT_THROW(model->prepareIds({1, start, start, 2}, &image, nullptr), lm::ModelError);
        // A soft token written by the caller is no substitute for the start marker, even with an
        // image at hand.
        EXPECT_THROW(model->prepareIds({1, soft, 2}, &image, nullptr), lm::ModelError);
        // The reverse case: a marker in the ids but no image to fill it.
        EXPECT_THROW(model->prepareIds({1, start, 2}, nullptr, nullptr), lm::ModelError);
        // Any image size is resized to the tower's square, a single pixel too.
        const RgbImage dot = rgbImage(1, 1, {1, 2, 3});
        // The count of tokens does not depend on the image's size, so one pixel still gives 16.
        EXPECT_EQ(model->prepare({{lm::ChatRole::user, "hi"}}, &dot, nullptr).multimodal->at.size(), 16u);
    }

    // Reads a JSON file of the folder, lets the caller edit it and writes it back. The input
    // stream is closed first, and the temporary output stream closes at the end of its statement,
    // so a load right after this sees the new content.
    auto rewrite = [&](const std::string& file, auto edit) {
        std::ifstream in(folder / file);
        nlohmann::json j = nlohmann::json::parse(in);
        in.close();
        edit(j);
        std::ofstream(folder / file) << j.dump();
    };
    // Passes only if the load throws a ModelError whose text holds the given word, so a folder
    // refused for an unrelated reason still fails the test.
    auto expectLoadError = [&](const char* named) {
        try {
            VisionLanguageModel::loadFromFolder(folder);
            ADD_FAILURE() << "loaded a folder that should fail naming " << named;
        } catch (const lm::ModelError& e) {
            EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
        }
    };
    // The two functions are a pair: the second must put back exactly what the first changed,
    // because the folder is shared by the cases.
    struct Edit {
        const char* file;
        std::function<void(nlohmann::json&)> change, undo;
        const char* named;
    };
    nlohmann::json saved;
    // Some values are sound in themselves and clash with the tower's 8 x 8 patches: 15 tokens make
    // no square, and 9 make a 3 x 3 grid that does not divide 8. An image size of 100 is no
    // multiple of the patch size of 14. The token id is put back as the end-of-image id plus one,
    // which saves writing the tokenizer's number here.
    const std::vector<Edit> edits = {
        {"config.json", [](auto& j) { j["image_token_index"] = 5; },
         [](auto& j) { j["image_token_index"] = j["eoi_token_index"].template get<int>() + 1; },
         "image token id"},
        {"config.json", [](auto& j) { j["mm_tokens_per_image"] = 15; },
         [](auto& j) { j["mm_tokens_per_image"] = 16; }, "mm_tokens_per_image"},
        {"config.json", [](auto& j) { j["mm_tokens_per_image"] = 9; },
         [](auto& j) { j["mm_tokens_per_image"] = 16; }, "mm_tokens_per_image"},
        {"config.json", [](auto& j) { j["vision_config"]["image_size"] = 100; },
         [](auto& j) { j["vision_config"]["image_size"] = 112; }, "image_size"},
        {"config.json", [](auto& j) { j["vision_config"].erase("patch_size"); },
         [](auto& j) { j["vision_config"]["patch_size"] = 14; }, "patch_size"},
        {"config.json", [](auto& j) { j["vision_config"]["num_hidden_layers"] = -1; },
         [](auto& j) { j["vision_config"]["num_hidden_layers"] = 2; }, "num_hidden_layers"},
        {"config.json", [](auto& j) { j["text_config"]["hidden_size"] = 32; },
         [](auto& j) { j["text_config"]["hidden_size"] = 64; }, "mm_input_projection_weight"},
        {"preprocessor_config.json",
         [](auto& j) {
             // Far too large whatever the tower expects, so the error names the field itself.
             j["size"] = {{"height", 20000}, {"width", 112}};
         },
         [](auto& j) {
             j["size"] = {{"height", 112}, {"width", 112}};
         },
         "height"},
        {"preprocessor_config.json",
         [](auto& j) {
             // 56 is a multiple of the patch size and would do for another tower, but this one
             // takes 112, and the error names the tower's field.
             j["size"] = {{"height", 56}, {"width", 56}};
         },
         [](auto& j) {
             j["size"] = {{"height", 112}, {"width", 112}};
         },
         "image_size"},
        {"preprocessor_config.json",
         [](auto& j) {
             // The pixels are divided by these values, so a single zero among the three channels
             // is enough to refuse the folder.
             j["image_std"] = {0.5, 0.0, 0.5};
         },
         [](auto& j) {
             j["image_std"] = {0.5, 0.5, 0.5};
         },
         "image_std"},
        {"preprocessor_config.json", [](auto& j) { j["resample"] = 4; }, [](auto& j) { j["resample"] = 2; },
         "resample"},
        {"preprocessor_config.json", [](auto& j) { j["do_pan_and_scan"] = true; },
         [](auto& j) { j["do_pan_and_scan"] = nullptr; }, "pan and scan"},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.named);
        rewrite(e.file, e.change);
        expectLoadError(e.named);
        // Undone before the next case, or its load could stop at this one's error and hide the
        // check it is meant to reach.
        rewrite(e.file, e.undo);
    }
    // Loading again proves the undo steps complete, and with that that each refusal came from its
    // own change and not from leftovers.
    EXPECT_NO_THROW(VisionLanguageModel::loadFromFolder(folder));
}

// PaliGemma is not a chat model: its prompt is the image's tokens, <bos>, the last user
// turn's text and a newline, all of it a prefix that sees itself both ways.
TEST(PaliGemmaVision, PromptIsTheImageAndTheLastRequest)
{
    TempDir dir;
    const fs::path folder = dir.path / "m";
    tiny_models::write_tiny_paligemma_model({}, {}, folder);
    auto model = VisionLanguageModel::loadFromFolder(folder);
    const RgbImage image = fixedImage();
    // Three of the four turns must leave no trace in the prompt. The last one contains the image
    // token's own spelling, to see that it stays text.
    const std::vector<lm::ChatTurn> turns = {{lm::ChatRole::system, "Be brief."},
                                             {lm::ChatRole::user, "a"},
                                             {lm::ChatRole::assistant, "b"},
                                             {lm::ChatRole::user, "caption <image> en"}};
    const auto prompt = model->prepare(turns, &image, nullptr);
    // One token for each of the 8 x 8 patches.
    std::string images;
    for (int i = 0; i < 64; ++i)
        images += "<image>";
    // The typed <image> is still in its place after <bos>, apart from the 64 in front.
    EXPECT_EQ(model->tokenizer().decode(prompt.ids), images + "<bos>caption <image> en\n");
    ASSERT_TRUE(prompt.multimodal);
    EXPECT_EQ(prompt.multimodal->at.size(), 64u);
    ASSERT_EQ(prompt.multimodal->bidirectional.size(), 1u);
    // The span ends with the prompt, so the newline that closes the request is inside it.
    EXPECT_EQ(prompt.multimodal->bidirectional[0].second, int64_t(prompt.ids.size()));
    // Without an image the same turns give the same text minus the image's tokens, and no
    // multimodal part at all.
    const auto plain = model->prepare(turns, nullptr, nullptr);
    EXPECT_EQ(model->tokenizer().decode(plain.ids), "<bos>caption <image> en\n");
    EXPECT_FALSE(plain.multimodal);

    // Read, close, edit, write back: the file must not be open for reading when it is truncated
    // for writing.
    auto rewrite = [&](const std::string& file, auto edit) {
        std::ifstream in(folder / file);
        nlohmann::json j = nlohmann::json::parse(in);
        in.close();
        edit(j);
        std::ofstream(folder / file) << j.dump();
    };
    struct Edit {
        const char* file;
        std::function<void(nlohmann::json&)> change, undo;
        const char* named;
    };
    // The tower gives 64 patches and the text model is 64 wide, so counts of 256 or 63 and a
    // projection of 48 contradict the rest of the folder. The last case changes the width alone
    // and leaves the height at 112, so the two sides have to be checked separately.
    const std::vector<Edit> edits = {
        {"preprocessor_config.json", [](auto& j) { j["image_seq_length"] = 256; },
         [](auto& j) { j["image_seq_length"] = 64; }, "image_seq_length"},
        {"config.json", [](auto& j) { j["text_config"]["num_image_tokens"] = 63; },
         [](auto& j) { j["text_config"]["num_image_tokens"] = 64; }, "num_image_tokens"},
        {"config.json", [](auto& j) { j["vision_config"]["projection_dim"] = 48; },
         [](auto& j) { j["vision_config"]["projection_dim"] = 64; }, "projection_dim"},
        {"config.json", [](auto& j) { j["text_config"]["model_type"] = "llama"; },
         [](auto& j) { j["text_config"]["model_type"] = "gemma"; }, "model_type"},
        {"config.json", [](auto& j) { j["image_token_index"] = 3; },
         [](auto& j) { j["image_token_index"] = j["pad_token_id"].template get<int>() + 1; },
         "image token id"},
        {"preprocessor_config.json", [](auto& j) { j["size"]["width"] = 224; },
         [](auto& j) { j["size"]["width"] = 112; }, "width"},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.named);
        // Change, load, undo, in that order for each case, so that the folder differs from the
        // good one in a single value at the time of the load.
        rewrite(e.file, e.change);
        try {
            VisionLanguageModel::loadFromFolder(folder);
            ADD_FAILURE() << "loaded a folder that should fail naming " << e.named;
        } catch (const lm::ModelError& error) {
            EXPECT_NE(std::string(error.what()).find(e.named), std::string::npos) << error.what();
        }
        rewrite(e.file, e.undo);
    }
    // The folder is whole again after the last undo, so none of the refusals came from a change
    // left behind.
    EXPECT_NO_THROW(VisionLanguageModel::loadFromFolder(folder));
}

// The processor's text for a split image: each tile's place and tokens, a newline after each
// row of tiles, then a blank line and the whole image; an image of one tile is the whole
// image alone. The template (SmolVLM's) and the family's own turns write the same prompt.
TEST(Idefics3Vision, PromptsNameEachTileAndTheWholeImage)
{
    TempDir dir;
    const fs::path folder = dir.path / "m";
    tiny_models::write_tiny_idefics3_model({}, {}, true, folder);
    // A tile is 8 x 8 patches, shuffled by 2 on each axis into 4 x 4 = 16 tokens.
    std::string tokens;
    for (int i = 0; i < 16; ++i)
        tokens += "<image>";
    const std::string around = "<fake_token_around_image>";
    std::string split;
    // Rows and columns count from one. The picture of 250 x 150 is cut two by two, so the names
    // run from row_1_col_1 to row_2_col_2.
    for (int r = 1; r <= 2; ++r) {
        for (int c = 1; c <= 2; ++c)
            split += around + "<row_" + std::to_string(r) + "_col_" + std::to_string(c) + ">" + tokens;
        // Added after the inner loop, so once for a row of tiles and not for each tile.
        split += "\n";
    }
    // A closing marker follows the whole image alone; a tile has just the one before it, as the
    // next piece brings its own.
    const std::string whole = around + "<global-img>" + tokens + around;
    const RgbImage image = fixedImage();
    const std::vector<lm::ChatTurn> one = {{lm::ChatRole::user, "What is <image>?"}};
    // The extra newline after the last row of tiles makes the blank line before the whole image.
    // No space follows "User:" when the turn starts with an image, whereas the text turns further
    // down do have one.
    const std::string expected =
        "<|im_start|>User:" + split + "\n" + whole + "What is <image>?<end_of_utterance>\nAssistant:";
    {
        auto model = VisionLanguageModel::loadFromFolder(folder);
        const auto prompt = model->prepare(one, &image, nullptr);
        EXPECT_EQ(model->tokenizer().decode(prompt.ids), expected);
        ASSERT_TRUE(prompt.multimodal);
        // Four tiles and the whole image, 5 * 16 tokens.
        EXPECT_EQ(prompt.multimodal->at.size(), 80u);
        const auto& stops = model->stopIds();
        // The token that closes a turn must stop generation, or the reply would go on into a new
        // one.
        EXPECT_NE(std::find(stops.begin(), stops.end(), *model->tokenizer().tokenToId("<end_of_utterance>")),
                  stops.end());
    }

    // Edits one JSON file of the folder in place. What it changes stays changed, so the blocks
    // below build on each other.
    auto rewrite = [&](const std::string& file, auto edit) {
        std::ifstream in(folder / file);
        nlohmann::json j = nlohmann::json::parse(in);
        in.close();
        edit(j);
        std::ofstream(folder / file) << j.dump();
    };
    // From here on the prompt comes from the family's built-in turns, as the template is gone for
    // the rest of the test.
    rewrite("tokenizer_config.json", [](nlohmann::json& j) { j.erase("chat_template"); });
    {
        auto model = VisionLanguageModel::loadFromFolder(folder);
        // The same expected text as with the template, which is the point of the comparison.
        EXPECT_EQ(model->tokenizer().decode(model->prepare(one, &image, nullptr).ids), expected);
        // A chat without an image, to cover the roles and the space after each colon that the
        // image prompt does not show.
        const auto turns = model->prepare({{lm::ChatRole::system, "Be brief."},
                                           {lm::ChatRole::user, "a"},
                                           {lm::ChatRole::assistant, "b"},
                                           {lm::ChatRole::user, "c"}},
                                          nullptr, nullptr);
        EXPECT_EQ(model->tokenizer().decode(turns.ids),
                  "<|im_start|>System: Be brief.<end_of_utterance>\nUser: a<end_of_utterance>\nAssistant: "
                  "b<end_of_utterance>\nUser: c<end_of_utterance>\nAssistant:");
    }
    // An image no longer than one tile is the whole image alone.
    rewrite("preprocessor_config.json", [](nlohmann::json& j) { j["size"]["longest_edge"] = 112; });
    {
        // A new load picks up the smaller edge. The tiles and their names are gone, and the whole
        // image stands alone with its 16 tokens between two markers.
        auto model = VisionLanguageModel::loadFromFolder(folder);
        EXPECT_EQ(model->tokenizer().decode(model->prepare(one, &image, nullptr).ids),
                  "<|im_start|>User:" + whole + "What is <image>?<end_of_utterance>\nAssistant:");
    }
}

TEST(Idefics3Vision, RefusesFoldersThatDisagree)
{
    TempDir dir;
    const fs::path folder = dir.path / "m";
    tiny_models::write_tiny_idefics3_model({}, {}, false, folder);
    auto rewrite = [&](const std::string& file, auto edit) {
        std::ifstream in(folder / file);
        nlohmann::json j = nlohmann::json::parse(in);
        in.close();
        edit(j);
        std::ofstream(folder / file) << j.dump();
    };
    // There is no undo function here; the loop keeps the file's text and writes it back, which
    // works for any edit, erased fields included.
    struct Edit {
        const char* file;
        std::function<void(nlohmann::json&)> change;
        const char* named;
    };
    // The two large edges meet different limits: 100000 is refused as a length, while 112 * 9 =
    // 1008 is a plausible length that would cut the image into too many tiles. A scale factor of 3
    // does not divide the 8 patches of a side, and 64 tokens contradict the 16 that a tile gives.
    // The narrower text model shows up at the connector's weight, whose name the error holds.
    const std::vector<Edit> edits = {
        {"preprocessor_config.json", [](auto& j) { j["max_image_size"]["longest_edge"] = 56; },
         "max_image_size"},
        {"preprocessor_config.json", [](auto& j) { j["size"]["longest_edge"] = 100000; }, "longest_edge"},
        {"preprocessor_config.json", [](auto& j) { j["size"]["longest_edge"] = 112 * 9; }, "tiles"},
        {"preprocessor_config.json", [](auto& j) { j.erase("size"); }, "size"},
        {"preprocessor_config.json", [](auto& j) { j["do_image_splitting"] = false; }, "do_image_splitting"},
        {"preprocessor_config.json", [](auto& j) { j["image_seq_len"] = 64; }, "image_seq_len"},
        {"config.json", [](auto& j) { j["scale_factor"] = 3; }, "scale_factor"},
        {"config.json", [](auto& j) { j["image_token_id"] = 4; }, "image token id"},
        {"config.json", [](auto& j) { j["text_config"]["hidden_size"] = 32; },
         "connector.modality_projection.proj"},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.named);
        std::ifstream in(folder / e.file);
        // The raw text is taken before the edit, so that the file can be restored byte for byte.
        const std::string original((std::istreambuf_iterator<char>(in)), {});
        in.close();
        rewrite(e.file, e.change);
        try {
            VisionLanguageModel::loadFromFolder(folder);
            ADD_FAILURE() << "loaded a folder that should fail naming " << e.named;
        } catch (const lm::ModelError& error) {
            EXPECT_NE(std::string(error.what()).find(e.named), std::string::npos) << error.what();
        }
        // Restored after the attempt whether the load threw or not, since both ways lead here; the
        // next case needs the good file.
        std::ofstream(folder / e.file) << original;
    }
    // Loading now also shows that the restored folder is as good as the first one.
    auto model = VisionLanguageModel::loadFromFolder(folder);
    // A tall sliver and a single pixel still make whole tiles.
    for (const RgbImage& odd : {rgbImage(1, 1, {9, 9, 9}), noise(3, 700, 7)}) {
        // 3 x 700 is far from any tile's shape, and 1 x 1 far below its size, yet both must be
        // accepted.
        const auto prompt = model->prepare({{lm::ChatRole::user, "hi"}}, &odd, nullptr);
        ASSERT_TRUE(prompt.multimodal);
        // A tile cut short would leave a remainder, as a whole one has 16 tokens.
        EXPECT_EQ(prompt.multimodal->at.size() % 16, 0u);
    }
}

} // namespace
