// The sampler: greedy choice, repetition penalty and its window, top-p, seeds.

#include "lm/generate/Sampler.h"

#include <tensor/ThreadPool.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

namespace {

struct GreedyCase {
    const char* what;
    std::vector<float> logits;
    std::vector<int32_t> history;
    float penalty;
    int window;
    int32_t expected;
};

TEST(Sampler, GreedyChoiceWithRepetitionPenalty)
{
    const std::vector<GreedyCase> cases = {
        {"plain argmax", {0.1f, 2.0f, 1.0f}, {}, 1.0f, 64, 1},
        {"first of equal maxima", {3.0f, 3.0f, 1.0f}, {}, 1.0f, 64, 0},
        {"positive logit divided", {2.0f, 1.9f, -1.0f}, {0}, 1.2f, 64, 1},
        {"negative logit multiplied", {-1.0f, -1.1f}, {0}, 1.2f, 64, 1},
        {"a repeated token is penalised once", {2.0f, 1.5f}, {0, 0, 0}, 1.2f, 64, 0},
        {"token outside the window is free", {2.0f, 1.9f, 0.0f}, {0, 2, 2, 2}, 1.2f, 3, 0},
        {"token at the window's edge counts", {2.0f, 1.9f, 0.0f}, {0, 2, 2}, 1.2f, 3, 1},
        {"penalty 1 changes nothing", {2.0f, 1.9f}, {0}, 1.0f, 64, 0},
        {"ids outside the vocabulary ignored", {1.0f, 0.5f}, {7, -3}, 1.2f, 64, 0},
        {"NaN never wins", {NAN, 0.5f, 0.7f}, {}, 1.0f, 64, 2},
    };
    for (const GreedyCase& c : cases) {
        SCOPED_TRACE(c.what);
        lm::Sampler sampler({0.0f, 1.0f, c.penalty, c.window, 1});
        EXPECT_EQ(sampler.sample(c.logits, c.history), c.expected);
    }
}

std::map<int32_t, int> draw(const lm::SamplingParameters& p, const std::vector<float>& logits, int n)
{
    lm::Sampler sampler(p);
    std::map<int32_t, int> counts;
    for (int i = 0; i < n; ++i)
        ++counts[sampler.sample(logits, {})];
    return counts;
}

TEST(Sampler, TopPKeepsTheSmallestSetReachingItsMass)
{
    // Probabilities 0.6, 0.3, 0.1 at temperature 1.
    const std::vector<float> logits = {std::log(0.6f), std::log(0.3f), std::log(0.1f)};
    struct Case {
        float topP;
        std::set<int32_t> allowed;
    };
    for (const Case& c :
         std::vector<Case>{{0.5f, {0}}, {0.8f, {0, 1}}, {0.95f, {0, 1, 2}}, {1.0f, {0, 1, 2}}}) {
        SCOPED_TRACE(c.topP);
        auto counts = draw({1.0f, c.topP, 1.0f, 64, 42}, logits, 3000);
        std::set<int32_t> seen;
        for (auto& [id, n] : counts)
            seen.insert(id);
        EXPECT_EQ(seen, c.allowed);
    }
    // Within the kept set the draw follows the renormalised probabilities (0.6/0.9, 0.3/0.9).
    auto counts = draw({1.0f, 0.8f, 1.0f, 64, 7}, logits, 6000);
    EXPECT_NEAR(counts[0] / 6000.0, 2.0 / 3.0, 0.03);
}

TEST(Sampler, TopPNucleusDeepInALargeVocabulary)
{
    // 5000 near-equal tokens, shuffled so rank and id differ: half the mass is ~2500
    // tokens, far past any first block of the ranking, and nothing below the cut is drawn.
    const int n = 5000;
    std::vector<int32_t> rankOf(n);
    for (int i = 0; i < n; ++i)
        rankOf[size_t(i)] = int32_t((i * 2903) % n); // 2903 is prime to 5000: a permutation
    std::vector<float> logits(n);
    for (int i = 0; i < n; ++i)
        logits[size_t(i)] = -0.0002f * float(rankOf[size_t(i)]);
    double total = 0, mass = 0;
    for (int r = 0; r < n; ++r)
        total += std::exp(-0.0002 * r);
    int cut = 0;
    while (mass / total < 0.5)
        mass += std::exp(-0.0002 * cut++);
    auto counts = draw({1.0f, 0.5f, 1.0f, 64, 3}, logits, 4000);
    int deepest = 0;
    for (auto& [id, times] : counts)
        deepest = std::max(deepest, int(rankOf[size_t(id)]));
    EXPECT_LE(deepest, cut); // one past the reference cut at most: float rounding of the mass
    EXPECT_GT(deepest, cut * 9 / 10);
}

TEST(Sampler, TemperatureShapesTheDistributionAndSeedsRepeat)
{
    const std::vector<float> logits = {1.0f, 0.0f, -1.0f, 0.5f};
    // Temperature 1 follows softmax; a low temperature concentrates on the best.
    auto counts = draw({1.0f, 1.0f, 1.0f, 64, 3}, logits, 10000);
    double z = 0;
    for (float l : logits)
        z += std::exp(double(l));
    for (int32_t id = 0; id < 4; ++id)
        EXPECT_NEAR(counts[id] / 10000.0, std::exp(double(logits[size_t(id)])) / z, 0.02) << id;
    auto cold = draw({0.05f, 1.0f, 1.0f, 64, 3}, logits, 1000);
    EXPECT_EQ(cold[0], 1000);
    // A temperature so small its inverse overflows is still a (near) greedy choice, with or
    // without a nucleus cut.
    for (float topP : {1.0f, 0.9f}) {
        auto frozen = draw({1e-40f, topP, 1.0f, 64, 3}, logits, 200);
        EXPECT_EQ(frozen[0], 200) << topP;
    }
    // Weights across the float range: -inf and NaN are never drawn, and a token far below
    // the best (e^-80 relative) stays possible only in principle.
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> wide = {-inf, 3.0f, std::nanf(""), 2.0f, -77.0f, -inf};
    auto wideCounts = draw({1.0f, 1.0f, 1.0f, 64, 5}, wide, 8000);
    EXPECT_EQ(wideCounts[0] + wideCounts[2] + wideCounts[5], 0);
    EXPECT_NEAR(wideCounts[1] / 8000.0, 1.0 / (1.0 + std::exp(-1.0)), 0.02);
    // Across a vocabulary of several thousand the draw still lands on the right ids.
    std::vector<float> spread(4000, -inf);
    spread[100] = 0.0f;
    spread[3500] = std::log(3.0f);
    auto spreadCounts = draw({1.0f, 1.0f, 1.0f, 64, 9}, spread, 4000);
    EXPECT_EQ(spreadCounts[100] + spreadCounts[3500], 4000);
    EXPECT_NEAR(spreadCounts[3500] / 4000.0, 0.75, 0.03);

    auto sequence = [&](uint64_t seed) {
        lm::Sampler s({1.0f, 1.0f, 1.0f, 64, seed});
        std::vector<int32_t> out;
        for (int i = 0; i < 64; ++i)
            out.push_back(s.sample(logits, {}));
        return out;
    };
    EXPECT_EQ(sequence(11), sequence(11));
    EXPECT_NE(sequence(11), sequence(12));
}

TEST(Sampler, DrawsTheSameTokensWithAPool)
{
    // A vocabulary of Qwen3's size, where the passes run on the pool: each draw of a long
    // sequence, for every kind of choice, must equal the one-thread draw. The best logits
    // sit in different blocks (and one is repeated, so only the first may win), and the
    // history penalises ids across the whole vocabulary, the best ones included.
    const size_t n = 151936;
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    std::vector<std::vector<float>> rows(6, std::vector<float>(n));
    for (auto& row : rows)
        for (float& l : row)
            l = normal(rng);
    rows[1][70000] = rows[1][140000] = 40.0f;
    rows[2][3] = 40.0f;
    rows[2][150000] = 39.9f;
    rows[3][n - 1] = 50.0f;
    rows[4][1024] = std::nanf("");
    std::vector<int32_t> history;
    for (int i = 0; i < 200; ++i)
        history.push_back(int32_t(rng() % n));
    history.push_back(3);
    history.push_back(-1);
    history.push_back(int32_t(n + 5));
    tensor::ThreadPool pool(4);
    // Greedy over them: the first of equal maxima, and the best after the penalty.
    lm::Sampler greedy({0.0f, 1.0f, 1.2f, 64, 1});
    const std::vector<int32_t> recent = {3};
    EXPECT_EQ(greedy.sample(rows[1], {}, &pool), 70000);
    EXPECT_EQ(greedy.sample(rows[2], {}, &pool), 3);
    EXPECT_EQ(greedy.sample(rows[2], recent, &pool), 150000);
    EXPECT_EQ(greedy.sample(rows[3], recent, &pool), int32_t(n - 1));
    for (const lm::SamplingParameters& p : std::vector<lm::SamplingParameters>{{0.0f, 1.0f, 1.2f, 64, 1},
                                                                               {0.7f, 1.0f, 1.2f, 64, 2},
                                                                               {0.4f, 0.9f, 1.1f, 256, 3},
                                                                               {1.3f, 1.0f, 1.0f, 64, 4}}) {
        SCOPED_TRACE(p.temperature);
        lm::Sampler alone(p), spread(p);
        for (int i = 0; i < 48; ++i) {
            const std::vector<float>& row = rows[size_t(i) % rows.size()];
            const std::span<const int32_t> seen(history.data(), history.size() - size_t(i % 3));
            ASSERT_EQ(spread.sample(row, seen, &pool), alone.sample(row, seen)) << "draw " << i;
        }
    }
}

TEST(Sampler, RejectsMeaninglessParameters)
{
    for (const lm::SamplingParameters& p : std::vector<lm::SamplingParameters>{{-0.1f, 1.0f, 1.2f, 64, 0},
                                                                               {NAN, 1.0f, 1.2f, 64, 0},
                                                                               {0.7f, 0.0f, 1.2f, 64, 0},
                                                                               {0.7f, 1.5f, 1.2f, 64, 0},
                                                                               {0.7f, 1.0f, 0.0f, 64, 0},
                                                                               {0.7f, 1.0f, 1.2f, -1, 0}})
        EXPECT_THROW(lm::Sampler{p}, std::invalid_argument);
    lm::Sampler sampler({0.0f, 1.0f, 1.0f, 64, 0});
    EXPECT_THROW(sampler.sample({}, {}), std::invalid_argument);
}

} // namespace
