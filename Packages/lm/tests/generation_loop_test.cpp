// The generation loop's endings: stop ids, the callback's stop, the limit, cancel; and
// prompts prefilled in steps give the same continuation as one pass.

#include "TinyModel.h"

#include "lm/LanguageModel.h"
#include "lm/generate/GenerationLoop.h"
#include "lm/model/ModelError.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Checks how a generation run ends and that the way a prompt is prefilled leaves its reply
// unchanged. The fixture writes and loads one tiny llama model per suite, and its tests send the
// same fixed prompt through `run`, comparing token lists with an unstopped greedy run. The last
// test stands outside the fixture because it needs a model with only 16 positions.
class GenerationLoop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable string, and
        // `s_dir` copies the result before `tmpl` goes away.
        std::string tmpl = (fs::temp_directory_path() / "lm-gen-XXXXXX").string();
        s_dir = mkdtemp(tmpl.data());
        lmtest::writeTinyModel(s_dir, {"llama", R"({"model_type":"llama"})"}, lmtest::WeightFormat::q4);
        s_model = lm::LanguageModel::loadFromFolder(s_dir);
    }
    static void TearDownTestSuite()
    {
        s_model.reset();
        fs::remove_all(s_dir);
    }

    // Temperature 0 makes every run of the same prompt repeat, which lets the tests compare a
    // reply token by token with a prefix of another.
    static lm::GenerationOptions greedy(int maxTokens)
    {
        lm::GenerationOptions o;
        o.sampling.temperature = 0;
        o.maxTokens = maxTokens;
        return o;
    }
    static std::vector<int32_t>
    run(const lm::GenerationOptions& o, lm::GenerationSummary* summary = nullptr,
        const std::function<lm::StepAnswer(const std::vector<int32_t>&)>& step = {})
    {
        // The callback receives the whole reply so far, so each call replaces `out` instead of
        // appending. It is stored before `step` answers, so a token that `step` stops on is still
        // returned; with no callback at all, `out` stays empty.
        std::vector<int32_t> out;
        auto s = lm::generate(s_model->model(), s_prompt, o, [&](const std::vector<int32_t>& tokens) {
            out = tokens;
            return step ? step(tokens) : lm::StepAnswer::proceed;
        });
        if (summary)
            *summary = s;
        return out;
    }

    static inline fs::path s_dir;
    static inline std::unique_ptr<lm::LanguageModel> s_model;
    static inline const std::vector<int32_t> s_prompt = {3, 14, 15, 9, 26, 53, 58, 9, 79, 32, 38, 46, 26, 43};
};

TEST_F(GenerationLoop, EndsAtTheLimitAStopIdTheCallbackOrACancel)
{
    lm::GenerationSummary summary;
    const auto reference = run(greedy(10), &summary);
    // Fatal, because `reference[3]` and `begin() + 4` below need the tokens to be there.
    ASSERT_EQ(reference.size(), 10u);
    EXPECT_EQ(summary.reason, lm::StopReason::maxTokens);
    EXPECT_EQ(summary.promptTokens, int(s_prompt.size()));

    // A stop id ends the loop without reaching the callback.
    auto options = greedy(10);
    options.stopIds = {reference[3]};
    const auto stopped = run(options, &summary);
    // The token at index 3 may also occur earlier, and the loop ends at its first occurrence: if
    // index 1 held the same id, the expected reply would be one token long.
    const auto firstStop = std::find(reference.begin(), reference.end(), reference[3]) - reference.begin();
    EXPECT_EQ(stopped, std::vector<int32_t>(reference.begin(), reference.begin() + firstStop));
    EXPECT_EQ(summary.reason, lm::StopReason::endOfSequence);

    // The callback's stop.
    const auto byCallback = run(greedy(10), &summary, [](const std::vector<int32_t>& t) {
        return t.size() == 4 ? lm::StepAnswer::stop : lm::StepAnswer::proceed;
    });
    // Unlike a stop id, the token the callback stops on stays in the reply, hence four tokens and
    // not three.
    EXPECT_EQ(byCallback, std::vector<int32_t>(reference.begin(), reference.begin() + 4));
    EXPECT_EQ(summary.reason, lm::StopReason::callback);

    // A cancel raised during a step is seen before the next one.
    std::atomic<bool> cancel{false};
    options = greedy(10);
    options.cancel = &cancel;
    // The callback keeps answering `proceed`, so only the flag can end this run; the second token
    // is kept and no third arrives.
    const auto cancelled = run(options, &summary, [&](const std::vector<int32_t>& t) {
        if (t.size() == 2)
            cancel = true;
        return lm::StepAnswer::proceed;
    });
    EXPECT_EQ(cancelled.size(), 2u);
    EXPECT_EQ(summary.reason, lm::StopReason::cancelled);

    // Cancelled before anything runs: no token at all.
    const auto none = run(options, &summary);
    // `options` still points at `cancel`, which the run before left true.
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(summary.reason, lm::StopReason::cancelled);
}

TEST_F(GenerationLoop, PrefillStepsDoNotChangeTheContinuation)
{
    const auto whole = run(greedy(6));
    // Against the 14 prompt tokens, 5 does not divide evenly, 13 leaves a single token over and
    // 512 exceeds the whole prompt.
    for (int step : {1, 5, 13, 512}) {
        auto options = greedy(6);
        options.sampling.prefillStepSize = step;
        EXPECT_EQ(run(options), whole) << "prefill step " << step;
    }
}

TEST_F(GenerationLoop, SeededSamplingRepeats)
{
    auto options = greedy(12);
    // This replaces the whole sampling struct, including the temperature 0 from `greedy`; the
    // values go by field order.
    options.sampling = {1.0f, 0.9f, 1.2f, 64, 1234};
    EXPECT_EQ(run(options), run(options));
}

// The positions the model takes bound the prompt, and a reply ends when it fills them.
TEST(GenerationLoopPositions, PromptPastThePositionsFailsAndTheReplyStopsAtThem)
{
    std::string tmpl = (fs::temp_directory_path() / "lm-gen-XXXXXX").string();
    const fs::path dir = mkdtemp(tmpl.data());
    lmtest::writeTinyModel(dir, {"llama", R"({"model_type":"llama","max_position_embeddings":16})"},
                           lmtest::WeightFormat::bfloat16);
    auto model = lm::LanguageModel::loadFromFolder(dir);
    // The model has to work from here on without opening anything in its folder again.
    fs::remove_all(dir);
    lm::GenerationOptions o;
    o.sampling.temperature = 0;
    // Far above what 16 positions allow, so this limit cannot be what ends the reply.
    o.maxTokens = 100;
    o.sampling.prefillStepSize = 5;

    std::vector<int32_t> prompt(17, 7);
    // A try block rather than EXPECT_THROW, since the message must name both counts; returning
    // normally is reported as a failure.
    try {
        lm::generate(model->model(), prompt, o, {});
        ADD_FAILURE() << "generated";
    } catch (const lm::ModelError& e) {
        EXPECT_NE(std::string(e.what()).find("the prompt has 17 tokens, more than the 16 positions"),
                  std::string::npos)
            << e.what();
    }

    // 14 prompt tokens: two replies fed back fill the 16 positions; the third is the last.
    prompt.resize(14);
    const auto summary = lm::generate(model->model(), prompt, o, {});
    EXPECT_EQ(summary.reason, lm::StopReason::positionLimit);
    EXPECT_EQ(summary.generatedTokens, 3);

    // Nor does a forward pass run past them.
    lm::KVCache cache = model->model().makeCache();
    // The cache is new, so the 17 tokens alone exceed the 16 positions.
    EXPECT_THROW(model->model().forward(std::vector<int32_t>(17, 7), cache, true, nullptr), lm::ModelError);
}

} // namespace
