#include "tensor/ThreadPool.h"

#include <immintrin.h>

#include <algorithm>
#include <utility>

namespace tensor {

namespace {
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}
// About 1 ms of pauses on Zen 5 before sleeping: long enough to span the gap between two
// decoding steps (sampling over a 150 000-token vocabulary takes 0.1-0.2 ms), after which
// waking the workers again measured several microseconds late on the next product.
constexpr int kSpinRounds = 40000;
// The caller waiting for a loop's last chunks yields sooner: a worker that holds one may
// have lost its core to another thread.
constexpr int kCallerSpinRounds = 4000;
// Two chunks per thread: a core slowed by other work leaves part of its share to the rest.
constexpr int64_t kChunksPerThread = 2;
constexpr int64_t kMaxChunks = 0xffff;

constexpr uint32_t gen_of(uint64_t t) { return uint32_t(t >> 32); }
constexpr uint32_t next_of(uint64_t t) { return uint32_t(t >> 16) & 0xffff; }
constexpr uint32_t chunks_of(uint64_t t) { return uint32_t(t) & 0xffff; }
constexpr uint64_t ticket(uint32_t gen, uint32_t chunks) { return (uint64_t(gen) << 32) | chunks; }
}  // namespace

ThreadPool::ThreadPool(int threads) {
  if (threads <= 0) threads = int(std::max(1u, std::thread::hardware_concurrency()));
  slots_ = std::make_unique<Slot[]>(size_t(threads));
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { worker_main(i); });
}

ThreadPool::~ThreadPool() {
  stop_.store(true);
  // A new generation with no chunks wakes every worker, which then sees stop_.
  ticket_.store(ticket(gen_of(ticket_.load()) + 1, 0));
  ticket_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::rest() { rest_.fetch_add(1); }

void ThreadPool::warm(const std::vector<Region>& regions, bool after_next) {
  if (workers_.empty()) return;
  for (size_t w = 1; w < size_t(size()); ++w)
    for (size_t i = 0; i < size_t(kWarmRegions); ++i) {
      const size_t k = w * kWarmRegions + i;
      const Region r = k < regions.size() ? regions[k] : Region{};
      slots_[w].warm_data[i].store(r.data, std::memory_order_relaxed);
      slots_[w].warm_bytes[i].store(r.data ? r.bytes : 0, std::memory_order_relaxed);
    }
  warm_for_.store(gen_of(ticket_.load(std::memory_order_relaxed)) + (after_next ? 2 : 1),
                  std::memory_order_relaxed);
  // Only the loops' caller writes it: a plain store, which need not wait for the slots.
  warm_.store(warm_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void ThreadPool::fetch_ahead(int index, uint32_t gen) {
  // The regions side by side, a KiB of each at a time, so every stream gets its start; the
  // loop waited for is looked for between rounds. (4 KiB a region, up to 24 KiB of requests
  // a round, left workers up to a microsecond late to it: decoding 2% slower.)
  constexpr size_t kBlock = 1024, kLine = 64;
  Slot& slot = slots_[size_t(index)];
  const char* data[kWarmRegions];
  size_t bytes[kWarmRegions];
  for (int i = 0; i < kWarmRegions; ++i) {
    data[i] = static_cast<const char*>(slot.warm_data[i].load(std::memory_order_relaxed));
    bytes[i] = slot.warm_bytes[i].load(std::memory_order_relaxed);
  }
  for (size_t at = 0;; at += kBlock) {
    bool more = false;
    for (int i = 0; i < kWarmRegions; ++i) {
      if (at >= bytes[i]) continue;
      const size_t end = std::min(bytes[i], at + kBlock);
      for (size_t b = at; b < end; b += kLine) __builtin_prefetch(data[i] + b, 0, 3);
      more = more || end < bytes[i];
    }
    if (!more || gen_of(ticket_.load(std::memory_order_relaxed)) != gen) return;
  }
}

uint32_t ThreadPool::run_chunks(uint32_t gen, int worker) {
  uint32_t ran = 0;
  uint64_t t = ticket_.load(std::memory_order_acquire);
  while (gen_of(t) == gen && next_of(t) < chunks_of(t)) {
    if (!ticket_.compare_exchange_weak(t, t + (uint64_t(1) << 16), std::memory_order_acquire,
                                       std::memory_order_acquire))
      continue;
    // The claim succeeded for this generation, so fn_ and bounds_ are this loop's and
    // stay so until the chunk is reported done.
    const int64_t b = bounds_[next_of(t)], e = bounds_[next_of(t) + 1];
    if (!failed_.load(std::memory_order_relaxed)) {
      try {
        (*fn_)(b, e, worker);
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex_);
        if (!failed_.exchange(true)) error_ = std::current_exception();
      }
    }
    ++ran;
    if (worker != 0)
      slots_[size_t(worker)].done.store((uint64_t(gen) << 32) | ran, std::memory_order_release);
    t = ticket_.load(std::memory_order_acquire);
  }
  return ran;
}

void ThreadPool::worker_main(int index) {
  uint32_t seen = 0;
  uint64_t rest_seen = rest_.load();
  uint64_t warm_seen = warm_.load();
  while (true) {
    uint64_t t = ticket_.load(std::memory_order_acquire);
    for (int spin = 0; gen_of(t) == seen && spin < kSpinRounds; ++spin) {
      if (rest_.load(std::memory_order_relaxed) != rest_seen) break;
      // Hints for a loop after the next wait until this worker has joined the next one.
      const uint64_t w = warm_.load(std::memory_order_acquire);
      if (w != warm_seen && warm_for_.load(std::memory_order_relaxed) == seen + 1) {
        warm_seen = w;
        fetch_ahead(index, seen);
      }
      cpu_relax();
      t = ticket_.load(std::memory_order_acquire);
    }
    if (gen_of(t) == seen) {
      rest_seen = rest_.load();
      ticket_.wait(t, std::memory_order_acquire);
      continue;
    }
    seen = gen_of(t);
    // Hints given so far for this loop come too late; those for the next one stay.
    if (warm_for_.load(std::memory_order_relaxed) != seen + 1)
      warm_seen = warm_.load(std::memory_order_relaxed);
    if (stop_.load()) return;
    run_chunks(seen, index);
  }
}

int64_t ThreadPool::plan_chunks(int64_t n, int64_t grain, int64_t max_chunk) {
  const int64_t threads = size();
  const int64_t max_chunks = (n + grain - 1) / grain;
  bounds_.clear();
  bounds_.push_back(0);
  auto add = [&](int64_t items) { bounds_.push_back(std::min(n, bounds_.back() + items)); };
  if (max_chunks <= threads * kChunksPerThread * 2) {
    // A short loop: equal chunks, a few per thread.
    int64_t chunks = threads * kChunksPerThread;
    if (max_chunk > 0) chunks = std::max(chunks, (n + max_chunk - 1) / max_chunk);
    chunks = std::min({max_chunks, chunks, kMaxChunks});
    const int64_t items = (n + chunks - 1) / chunks;
    while (bounds_.back() < n) add(items);
    return int64_t(bounds_.size()) - 1;
  }
  // A long one: four fifths in one large chunk per thread (few stream starts), the rest
  // in small chunks, two a thread, taken by whichever thread is free, so a thread slowed
  // by other work leaves little behind and the loop ends nearly together. Sizes are whole
  // grains, and never so small that the chunks outnumber what a ticket counts.
  auto whole = [&](int64_t items) { return std::max<int64_t>(1, (items + grain - 1) / grain) * grain; };
  const int64_t least = whole((n + kMaxChunks / 2 - 1) / (kMaxChunks / 2));
  int64_t large = std::max(least, whole(n * 4 / 5 / threads));
  if (max_chunk > 0)
    large = std::max(least, std::min(large, std::max<int64_t>(1, max_chunk / grain) * grain));
  while (bounds_.back() < n * 4 / 5) add(large);
  const int64_t small = std::max(least, std::min(large, whole((n - bounds_.back()) / (threads * 2))));
  while (bounds_.back() < n) add(small);
  return int64_t(bounds_.size()) - 1;
}

void ThreadPool::parallel_for(int64_t n, const std::function<void(int64_t, int64_t, int)>& f, int64_t grain,
                              int64_t max_chunk) {
  if (n <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  const int64_t max_chunks = (n + grain - 1) / grain;
  if (workers_.empty() || max_chunks == 1) {
    f(0, n, 0);
    return;
  }
  const int64_t chunks = plan_chunks(n, grain, max_chunk);
  fn_ = &f;
  failed_.store(false, std::memory_order_relaxed);
  error_ = nullptr;
  const uint32_t gen = gen_of(ticket_.load(std::memory_order_relaxed)) + 1;
  ticket_.store(ticket(gen, uint32_t(chunks)), std::memory_order_release);
  ticket_.notify_all();

  const uint32_t mine = run_chunks(gen, 0);
  for (int spin = 0;; ++spin) {
    int64_t done = mine;
    for (size_t w = 1; w < size_t(size()); ++w) {
      const uint64_t v = slots_[w].done.load(std::memory_order_acquire);
      if (gen_of(v) == gen) done += uint32_t(v);
    }
    if (done == chunks) break;
    spin < kCallerSpinRounds ? cpu_relax() : std::this_thread::yield();
  }
  fn_ = nullptr;
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

}  // namespace tensor
