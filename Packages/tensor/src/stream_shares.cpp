#include "stream_shares.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "tensor/ThreadPool.h"

namespace tensor::detail {

namespace {

// One thread's share: grains [first, first + count), halves [0, half) and [half, count).
// The cursors, in grains from `first`, are the fronts and ends still unclaimed of both
// halves, 16 bits each in one word: the owner advances the fronts, the others pull in
// the ends, and a compare-and-swap keeps the two from ever claiming the same grain.
struct alignas(64) Share {
  std::atomic<uint64_t> cursors{0};
  std::atomic<bool> taken{false};  // a task has begun its fronts
  int64_t first = 0;
};

struct Cursors {
  uint64_t front_a, end_a, front_b, end_b;
  static Cursors of(uint64_t w) { return {w & 0xffff, (w >> 16) & 0xffff, (w >> 32) & 0xffff, w >> 48}; }
  uint64_t word() const { return front_a | end_a << 16 | front_b << 32 | end_b << 48; }
  uint64_t left() const { return (end_a - front_a) + (end_b - front_b); }
};

constexpr int64_t kMaxShareGrains = 0xffff;

// The grain actually used: coarser than asked for a loop whose shares would count more
// grains than 16 bits hold.
int64_t share_grain(int64_t n, int64_t grain, int64_t threads) {
  grain = std::max<int64_t>(grain, 1);
  const int64_t grains = (n + grain - 1) / grain;
  const int64_t per_share = (grains + threads - 1) / threads;
  if (per_share > kMaxShareGrains) grain *= (per_share + kMaxShareGrains - 1) / kMaxShareGrains;
  return grain;
}

// Share t of `grains` grains: its first grain, its count, and where its second half starts.
struct ShareGrains {
  int64_t first, count, half;
};
ShareGrains share_grains(int64_t grains, int64_t threads, int64_t t) {
  const int64_t first = grains * t / threads, count = grains * (t + 1) / threads - first;
  return {first, count, (count + 1) / 2};
}

}  // namespace

bool stream_shares_apply(int64_t n, int64_t grain, int threads) {
  grain = std::max<int64_t>(grain, 1);
  return n > 0 && threads > 1 && (n + grain - 1) / grain >= 2 * int64_t(threads);
}

ShareHalves stream_share(int64_t n, int64_t grain, int threads, int t) {
  grain = share_grain(n, grain, threads);
  const ShareGrains s = share_grains((n + grain - 1) / grain, threads, t);
  auto item = [&](int64_t g) { return std::min(n, (s.first + g) * grain); };
  return {item(0), item(s.half), item(s.half), item(s.count)};
}

void run_stream_shares(ThreadPool* pool, int64_t n, int64_t grain, int64_t step, const StreamStep& f) {
  if (n <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  const int64_t threads = pool ? pool->size() : 1;
  if (!stream_shares_apply(n, grain, int(threads))) {
    // Too little to share: plain chunks, each walked as two halves.
    auto halves = [&](int64_t b, int64_t e, int worker) {
      const int64_t mid = b + ((e - b + grain - 1) / grain + 1) / 2 * grain;
      f(b, std::min(mid, e), std::min(mid, e), e, worker);
    };
    if (pool)
      pool->parallel_for(n, halves, grain);
    else
      halves(0, n, 0);
    return;
  }
  grain = share_grain(n, grain, threads);
  const int64_t grains = (n + grain - 1) / grain;
  std::vector<Share> shares(static_cast<size_t>(threads));
  for (int64_t t = 0; t < threads; ++t) {
    const ShareGrains g = share_grains(grains, threads, t);
    shares[size_t(t)].first = g.first;
    shares[size_t(t)].cursors.store(Cursors{0, uint64_t(g.half), uint64_t(g.half), uint64_t(g.count)}.word(),
                                    std::memory_order_relaxed);
  }
  const uint64_t take = uint64_t(std::max<int64_t>(1, step / grain));
  auto item = [&](const Share& s, uint64_t g) { return std::min(n, (s.first + int64_t(g)) * grain); };

  // pick < 0 (no untaken share; there are as many tasks as shares, so only a safeguard):
  // only the stealing is left.
  auto run_share = [&](int64_t pick, int worker) {
    Share& own = shares[size_t(std::max<int64_t>(pick, 0))];
    uint64_t w = own.cursors.load(std::memory_order_acquire);
    while (pick >= 0) {
      const Cursors c = Cursors::of(w);
      if (c.left() == 0) break;
      const Cursors next{std::min(c.front_a + take, c.end_a), c.end_a, std::min(c.front_b + take, c.end_b),
                         c.end_b};
      if (!own.cursors.compare_exchange_weak(w, next.word(), std::memory_order_acq_rel)) continue;
      f(item(own, c.front_a), item(own, next.front_a), item(own, c.front_b), item(own, next.front_b), worker);
      w = own.cursors.load(std::memory_order_acquire);
    }
    // Then the far ends of whichever share has the most left.
    while (true) {
      Share* victim = nullptr;
      uint64_t most = 0, w_victim = 0;
      for (Share& s : shares) {
        const uint64_t v = s.cursors.load(std::memory_order_acquire);
        if (Cursors::of(v).left() > most) {
          most = Cursors::of(v).left();
          victim = &s;
          w_victim = v;
        }
      }
      if (!victim) return;
      const Cursors c = Cursors::of(w_victim);
      const Cursors next{c.front_a, c.end_a - std::min(take, c.end_a - c.front_a), c.front_b,
                         c.end_b - std::min(take, c.end_b - c.front_b)};
      if (!victim->cursors.compare_exchange_strong(w_victim, next.word(), std::memory_order_acq_rel))
        continue;
      f(item(*victim, next.end_a), item(*victim, c.end_a), item(*victim, next.end_b), item(*victim, c.end_b),
        worker);
    }
  };
  // One task per share. A worker runs the share of its own index when that is still
  // untaken (it may have fetched its start ahead: ThreadPool::warm), else the task's, else
  // any untaken one; a worker that comes late finds its share already taken over.
  auto claim = [&](int64_t t) { return !shares[size_t(t)].taken.exchange(true, std::memory_order_acq_rel); };
  pool->parallel_for(
      threads,
      [&](int64_t b, int64_t e, int worker) {
        for (int64_t t = b; t < e; ++t) {
          int64_t pick = -1;
          if (claim(worker))
            pick = worker;
          else if (claim(t))
            pick = t;
          else
            for (int64_t u = 0; u < threads && pick < 0; ++u)
              if (claim(u)) pick = u;
          run_share(pick, worker);
        }
      },
      1);
}

}  // namespace tensor::detail
