#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <vector>

#include "stream_shares.h"
#include "tensor/ThreadPool.h"

namespace tensor::detail {
namespace {

// Every item runs exactly once, in ordered pairs of ranges, for short
// loops (plain chunks), shared ones, and ones too long to count in 16 bits per share. One
// worker is slowed down in some loops so the others take from its share.
TEST(StreamShares, EveryItemOnceInWellFormedPairs) {
  std::mt19937_64 rng(171217);
  for (int threads : {1, 2, 3, 5, 8}) {
    ThreadPool pool(threads);
    struct Plan { int64_t n, grain, step; };
    std::vector<Plan> plans{{0, 16, 16}, {1, 16, 16}, {15, 16, 16}, {int64_t(threads) * 32, 16, 16},
                            {int64_t(threads) * 32 - 1, 16, 64}, {int64_t(threads) * 0xffff + 7, 1, 1},
                            {int64_t(threads) * 0x1ffff, 1, 300}};
    for (int round = 0; round < 120; ++round)
      plans.push_back({int64_t(rng() % 20000), int64_t(rng() % 40) + 1, int64_t(rng() % 500) + 1});
    std::vector<std::atomic<uint8_t>> hits(size_t(threads) * 0x1ffff + 8);
    for (size_t k = 0; k < plans.size(); ++k) {
      const Plan p = plans[k];
      for (int64_t i = 0; i < p.n; ++i) hits[size_t(i)].store(0, std::memory_order_relaxed);
      std::atomic<int64_t> bad{0};
      const bool slow = k % 3 == 1;
      run_stream_shares(threads > 1 ? &pool : nullptr, p.n, p.grain, p.step,
                        [&](int64_t a0, int64_t a1, int64_t b0, int64_t b1, int worker) {
        const bool ordered = 0 <= a0 && a0 <= a1 && a1 <= b0 && b0 <= b1 && b1 <= p.n;
        if (!ordered || worker < 0 || worker >= threads) bad++;
        if (slow && worker == 1)
          for (int spin = 0; spin < 20000; ++spin) asm volatile("");
        for (int64_t i = a0; i < a1; ++i) hits[size_t(i)].fetch_add(1, std::memory_order_relaxed);
        for (int64_t i = b0; i < b1; ++i) hits[size_t(i)].fetch_add(1, std::memory_order_relaxed);
      });
      ASSERT_EQ(bad.load(), 0) << threads << " threads, n " << p.n << " grain " << p.grain;
      for (int64_t i = 0; i < p.n; ++i)
        ASSERT_EQ(hits[size_t(i)].load(std::memory_order_relaxed), 1)
            << "item " << i << " of n " << p.n << " grain " << p.grain << " step " << p.step << " on " << threads
            << " threads";
    }
  }
}

TEST(StreamShares, ExceptionReachesTheCaller) {
  ThreadPool pool(4);
  EXPECT_THROW(run_stream_shares(&pool, 10000, 16, 64,
                                 [](int64_t a0, int64_t, int64_t, int64_t, int) {
                                   if (a0 > 5000) throw std::runtime_error("boom");
                                 }),
               std::runtime_error);
  // The pool still runs loops afterwards.
  std::atomic<int64_t> items{0};
  run_stream_shares(&pool, 10000, 16, 64,
                    [&](int64_t a0, int64_t a1, int64_t b0, int64_t b1, int) { items += (a1 - a0) + (b1 - b0); });
  EXPECT_EQ(items.load(), 10000);
}

}  // namespace
}  // namespace tensor::detail
