// The fused element-wise steps against the textbook formulas in double precision, over
// values where the exponentials saturate or overflow float, on one thread and spread over
// a pool: the feed-forward's gate, silu(x) = x / (1 + e^-x) or GELU's tanh form
// 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3))), times up; and the soft cap,
// cap * tanh(x / cap).

#include "Pointwise.h"

#include <tensor/ThreadPool.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using lm::Activation;
using tensor::Array;

// Works in double so that the overflowing inputs still have a usable answer: e^100 is about
// 2.7e43, beyond float but not double. At x = -1e20 the silu exponential is infinite even in
// double and the quotient becomes -0; for GELU tanh reaches -1, so the factor 1 + tanh is 0.
double reference(Activation act, double x, double up)
{
    if (act == Activation::silu)
        return x / (1.0 + std::exp(-x)) * up;
    return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x))) * up;
}

TEST(GatedActivation, MatchesTheFormulas)
{
    const std::vector<float> special = {0.0f, -0.0f, 1e-30f, -1e-30f, 1e-4f, -1e-4f, 0.5f, -0.5f, 1.0f, -1.0f,
                                        3.0f, -3.0f, 10.0f, -10.0f, 30.0f, -30.0f, 100.0f, -100.0f, 1e20f, -1e20f};
    tensor::ThreadPool pool(4);
    for (const Activation act : {Activation::silu, Activation::geluTanh}) {
        // 0 checks the empty array and 1 a lone element; 257 is odd, so it leaves a remainder for
        // any even block width.
        for (const int64_t n : {int64_t(0), int64_t(1), int64_t(257), int64_t(1) << 17}) {
            for (tensor::ThreadPool* p : {static_cast<tensor::ThreadPool*>(nullptr), &pool}) {
                SCOPED_TRACE(testing::Message() << "gelu " << (act == Activation::geluTanh) << " n " << n
                                                << " pool " << (p != nullptr));
                // Reseeding inside the pool loop gives the one-thread and the pooled run the same
                // inputs.
                std::mt19937 rng(7);
                std::uniform_real_distribution<float> dist(-8.0f, 8.0f);
                std::vector<float> gate(static_cast<size_t>(n)), up(static_cast<size_t>(n));
                for (int64_t i = 0; i < n; ++i) {
                    gate[size_t(i)] = i < int64_t(special.size()) ? special[size_t(i)] : dist(rng);
                    up[size_t(i)] = dist(rng);
                }
                const Array out = lm::detail::gatedActivation(act, Array::from_vector(gate, {1, n}),
                                                              Array::from_vector(up, {1, n}), p);
                // Must hold before the loop indexes the output; for n = 0 it is the only check
                // made.
                ASSERT_EQ(out.shape(), (tensor::Shape{1, n}));
                const float* o = out.data<float>();
                for (int64_t i = 0; i < n; ++i) {
                    const double want = reference(act, gate[size_t(i)], up[size_t(i)]);
                    // Absolute up to magnitude 1 and relative above it: a result of 5e20 may be
                    // off by 1e15, while one near zero still has 2e-6 to spare.
                    ASSERT_NEAR(o[i], want, 2e-6 * std::max(1.0, std::abs(want)))
                        << "gate " << gate[size_t(i)] << " up " << up[size_t(i)];
                }
            }
        }
    }
}

TEST(Softcap, MatchesTanhAndGivesTheLargest)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Fifteen values, so n = 15 tests exactly these, with the NaN last. 29 and -31 lie on either
    // side of the larger cap.
    const std::vector<float> special = {0.0f, -0.0f, 1e-6f, -1e-6f, 2.9e-2f, -3.1e-2f, 1.0f, -1.0f, 29.0f,
                                        -31.0f, 100.0f, -100.0f, 1e30f, -1e30f, nan};
    tensor::ThreadPool pool(4);
    for (const float cap : {30.0f, 1.5f}) {
        for (const int64_t n : {int64_t(0), int64_t(15), int64_t(1000), int64_t(1) << 17}) {
            for (tensor::ThreadPool* p : {static_cast<tensor::ThreadPool*>(nullptr), &pool}) {
                SCOPED_TRACE(testing::Message() << "cap " << cap << " n " << n << " pool " << (p != nullptr));
                std::mt19937 rng(3);
                std::uniform_real_distribution<float> dist(-4.0f * cap, 4.0f * cap);
                std::vector<float> x(static_cast<size_t>(n));
                for (int64_t i = 0; i < n; ++i)
                    x[size_t(i)] = i < int64_t(special.size()) ? special[size_t(i)] : dist(rng);
                const Array out = lm::detail::softcap(Array::from_vector(x, {n}), cap, p);
                const float* o = out.data<float>();
                // Minus infinity is also the answer expected from softcapValues when n = 0.
                float largest = -std::numeric_limits<float>::infinity();
                for (int64_t i = 0; i < n; ++i) {
                    // NaN must come through as NaN yet stay out of the maximum.
                    if (std::isnan(x[size_t(i)])) {
                        EXPECT_TRUE(std::isnan(o[i]));
                        continue;
                    }
                    const double want = cap * std::tanh(double(x[size_t(i)]) / cap);
                    ASSERT_NEAR(o[i], want, 1e-6 * cap + 1e-6 * std::abs(want)) << "x " << x[size_t(i)];
                    // Catches a lost sign on -0, which the tolerance above cannot see.
                    EXPECT_EQ(std::signbit(o[i]), std::signbit(x[size_t(i)])) << "x " << x[size_t(i)];
                    largest = std::max(largest, o[i]);
                }
                std::vector<float> separate(x.size());
                // Compared exactly, so both functions must round alike at the largest element.
                EXPECT_EQ(lm::detail::softcapValues(x.data(), separate.data(), n, cap), largest);
            }
        }
    }
}

} // namespace
