#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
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
    struct Plan {
      int64_t n, grain, step;
    };
    std::vector<Plan> plans{{0, 16, 16},
                            {1, 16, 16},
                            {15, 16, 16},
                            {int64_t(threads) * 32, 16, 16},
                            {int64_t(threads) * 32 - 1, 16, 64},
                            {int64_t(threads) * 0xffff + 7, 1, 1},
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
                          for (int64_t i = a0; i < a1; ++i)
                            hits[size_t(i)].fetch_add(1, std::memory_order_relaxed);
                          for (int64_t i = b0; i < b1; ++i)
                            hits[size_t(i)].fetch_add(1, std::memory_order_relaxed);
                        });
      ASSERT_EQ(bad.load(), 0) << threads << " threads, n " << p.n << " grain " << p.grain;
      for (int64_t i = 0; i < p.n; ++i)
        ASSERT_EQ(hits[size_t(i)].load(std::memory_order_relaxed), 1)
            << "item " << i << " of n " << p.n << " grain " << p.grain << " step " << p.step << " on "
            << threads << " threads";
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
  run_stream_shares(&pool, 10000, 16, 64, [&](int64_t a0, int64_t a1, int64_t b0, int64_t b1, int) {
    items += (a1 - a0) + (b1 - b0);
  });
  EXPECT_EQ(items.load(), 10000);
}

// stream_share() names the halves a share is walked in, so that a worker can fetch their
// start ahead: the shares tile the loop in order, and each non-empty half is entered at
// its start by some step, whoever ends up running it.
TEST(StreamShares, NamedSharesAreTheOnesWalked) {
  for (int threads : {2, 3, 8}) {
    ThreadPool pool(threads);
    for (int64_t n : {int64_t(threads) * 32, int64_t(4096 + 9), int64_t(threads) * 0xffff + 7}) {
      const int64_t grain = 16;
      ASSERT_TRUE(stream_shares_apply(n, grain, threads));
      std::vector<ShareHalves> halves;
      for (int t = 0; t < threads; ++t) {
        const ShareHalves h = stream_share(n, grain, threads, t);
        EXPECT_EQ(h.a0, t == 0 ? 0 : halves.back().b1) << "share " << t << " of n " << n;
        EXPECT_TRUE(h.a0 <= h.a1 && h.a1 == h.b0 && h.b0 <= h.b1) << "share " << t << " of n " << n;
        halves.push_back(h);
      }
      EXPECT_EQ(halves.back().b1, n);
      std::mutex m;
      std::vector<int64_t> a_starts, b_starts;
      run_stream_shares(&pool, n, grain, 64, [&](int64_t a0, int64_t a1, int64_t b0, int64_t b1, int) {
        std::lock_guard<std::mutex> lock(m);
        if (a1 > a0) a_starts.push_back(a0);
        if (b1 > b0) b_starts.push_back(b0);
      });
      for (const ShareHalves& h : halves) {
        if (h.a1 > h.a0) {
          EXPECT_NE(std::find(a_starts.begin(), a_starts.end(), h.a0), a_starts.end()) << h.a0;
        }
        if (h.b1 > h.b0) {
          EXPECT_NE(std::find(b_starts.begin(), b_starts.end(), h.b0), b_starts.end()) << h.b0;
        }
      }
    }
  }
  EXPECT_FALSE(stream_shares_apply(31, 16, 8));  // too few grains: plain chunks
  EXPECT_FALSE(stream_shares_apply(100000, 16, 1));
}

// With every worker in the loop from the start, worker t walks share t: the rows it was
// told to fetch ahead are the ones it streams. Each worker's first step waits until all
// have arrived, so no share can go to another worker by being taken over first.
TEST(StreamShares, EachWorkerWalksTheShareOfItsIndex) {
  const int threads = 4;
  ThreadPool pool(threads);
  const int64_t n = 4096, grain = 16;
  std::atomic<int> arrived{0};
  std::vector<std::atomic<bool>> started(threads);
  std::mutex m;
  std::vector<std::pair<int64_t, int>> steps;  // (a0, worker)
  bool all_arrived = true;
  run_stream_shares(&pool, n, grain, 64, [&](int64_t a0, int64_t, int64_t, int64_t, int worker) {
    if (!started[size_t(worker)].exchange(true)) {
      arrived++;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (arrived.load() < threads && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    }
    std::lock_guard<std::mutex> lock(m);
    if (arrived.load() < threads) all_arrived = false;
    steps.push_back({a0, worker});
  });
  ASSERT_TRUE(all_arrived) << "a worker never joined the loop";
  for (int t = 0; t < threads; ++t) {
    const int64_t a0 = stream_share(n, grain, threads, t).a0;
    const auto first = std::find_if(steps.begin(), steps.end(), [&](const auto& s) { return s.first == a0; });
    ASSERT_NE(first, steps.end());
    EXPECT_EQ(first->second, t) << "share " << t;
  }
}

}  // namespace
}  // namespace tensor::detail
