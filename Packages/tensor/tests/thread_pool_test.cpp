#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <vector>

#include <sys/mman.h>

#include "tensor/ThreadPool.h"

namespace tensor {
namespace {

// Every index of every loop runs exactly once, whatever the mix of lengths, grains and
// chunk caps, with loops of different plans back to back (a worker late from one loop
// must not run a chunk of the next with the old bounds). A fixed seed keeps it repeatable.
TEST(ThreadPool, EveryIndexRunsOnceAcrossManyPlans) {
  std::mt19937_64 rng(20261217);
  for (int threads : {2, 3, 5, 8}) {
    ThreadPool pool(threads);
    std::vector<std::atomic<uint8_t>> hits(size_t(1) << 21);
    // The edges of the plans first: around the short/long switch, around what a ticket
    // counts, a cap below the grain; then random ones.
    struct Plan {
      int64_t n, grain, max_chunk;
    };
    std::vector<Plan> plans;
    for (int64_t n : {int64_t(threads) * 4, int64_t(threads) * 4 + 1, int64_t(0xffff), int64_t(0x10000),
                      int64_t(0x1ffff), int64_t(2) << 20})
      for (Plan p : {Plan{n, 1, 0}, Plan{n, 1, 1}, Plan{n, 3, 2}, Plan{n, 16, 7000}}) plans.push_back(p);
    for (int round = 0; round < 300; ++round) {
      // Mostly short loops (the decoding case), some long ones past the ticket's count.
      const int64_t n = round % 10 == 0  ? int64_t(rng() % hits.size()) + 1
                        : round % 3 == 0 ? int64_t(rng() % 70000) + 1
                                         : int64_t(rng() % 300) + 1;
      const int64_t grain = round % 4 == 0 ? 1 : int64_t(rng() % 64) + 1;
      const int64_t max_chunk = round % 5 == 0 ? 0 : int64_t(rng() % 200);
      plans.push_back({n, grain, max_chunk});
    }
    for (const Plan& plan : plans) {
      const int64_t n = plan.n, grain = plan.grain, max_chunk = plan.max_chunk;
      for (int64_t i = 0; i < n; ++i) hits[size_t(i)].store(0, std::memory_order_relaxed);
      std::atomic<int64_t> chunks{0}, bad_worker{0};
      pool.parallel_for(
          n,
          [&](int64_t b, int64_t e, int worker) {
            if (worker < 0 || worker >= threads || b >= e || b < 0 || e > n) bad_worker++;
            for (int64_t i = b; i < e; ++i) hits[size_t(i)].fetch_add(1, std::memory_order_relaxed);
            chunks++;
          },
          grain, max_chunk);
      ASSERT_EQ(bad_worker.load(), 0) << threads << " threads, n " << n;
      ASSERT_LE(chunks.load(), 0xffff);
      for (int64_t i = 0; i < n; ++i)
        ASSERT_EQ(hits[size_t(i)].load(std::memory_order_relaxed), 1)
            << "index " << i << " of n " << n << " grain " << grain << " max_chunk " << max_chunk << " on "
            << threads << " threads";
    }
  }
}

// Warming hints whose regions are valid, empty, missing or already unmapped (a model
// unloaded since), for the next loop or the one after, never fault, mixed with loops and
// rest(), and the loops stay correct.
TEST(ThreadPool, WarmHintsLeaveLoopsAsTheyWere) {
  ThreadPool pool(4);
  std::vector<char> buffer(size_t(1) << 20, 1);
  void* gone = mmap(nullptr, size_t(1) << 20, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(gone, MAP_FAILED);
  munmap(gone, size_t(1) << 20);
  std::vector<ThreadPool::Region> regions(size_t(pool.size()) * ThreadPool::kWarmRegions);
  for (size_t i = 0; i < regions.size(); ++i)
    regions[i] = i % 3 == 0   ? ThreadPool::Region{buffer.data() + i * 4096, 64 << 10}
                 : i % 3 == 1 ? ThreadPool::Region{gone, size_t(1) << 20}
                              : ThreadPool::Region{nullptr, 4096};
  for (int round = 0; round < 50; ++round) {
    if (round % 2 == 0) pool.warm(regions, round % 4 == 0);  // for this loop or the next
    if (round % 7 == 3) pool.warm({});                       // fewer regions than workers
    if (round % 10 == 9) pool.rest();
    std::atomic<int64_t> sum{0};
    const int64_t n = 1000 + round * 37;
    pool.parallel_for(n, [&](int64_t b, int64_t e, int) {
      for (int64_t i = b; i < e; ++i) sum += i;
    });
    ASSERT_EQ(sum.load(), n * (n - 1) / 2) << "round " << round;
  }
}

}  // namespace
}  // namespace tensor
