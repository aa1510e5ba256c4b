#pragma once
// A fixed set of worker threads that run one parallel loop at a time. Passed explicitly
// to the kernels that use it; there is no hidden global pool.
//
// Workers spin briefly between loops (decoding issues hundreds of short loops back to
// back), then sleep, so an idle pool costs no CPU; rest() sends them to sleep at once.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tensor {

class ThreadPool {
 public:
  // threads <= 0 uses every hardware thread. The calling thread is worker 0.
  explicit ThreadPool(int threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int size() const { return int(workers_.size()) + 1; }

  // Runs f(begin, end, worker) over [0, n) in chunks of at least `grain`, blocking until
  // all are done; `worker` is in [0, size()). Not reentrant: one loop at a time, and f
  // must not call parallel_for on the same pool. An exception from f is rethrown here.
  // A positive `max_chunk` also caps the items per chunk (where grain allows): a long loop
  // then ends with short chunks on every thread instead of one long one on the last.
  void parallel_for(int64_t n, const std::function<void(int64_t, int64_t, int)>& f, int64_t grain = 1,
                    int64_t max_chunk = 0);

  // Sends the workers to sleep now instead of after their spin. Call it before handing
  // the cores to other threads (an OpenBLAS GEMM, say) so the spinning workers do not
  // compete with them; the next parallel_for wakes the workers again.
  void rest();

  // Memory a worker will read first in the next loop.
  struct Region {
    const void* data = nullptr;
    size_t bytes = 0;
  };
  static constexpr int kWarmRegions = 6;
  // Hints for the next loop, or with `after_next` for the one after it: worker w (from 1)
  // will first read regions[w * kWarmRegions] to regions[w * kWarmRegions + kWarmRegions - 1]
  // (missing or empty ones are skipped). A worker idle until then fetches them into its
  // cache meanwhile, so its memory streams start while the caller still does serial work;
  // hints for the loop after next are fetched by the workers done with their part of the
  // next one, through its tail. Replaces the hints given before. Only prefetches are
  // issued, which never fault, so the memory may be gone by then. Called from the thread
  // that runs the loops.
  void warm(const std::vector<Region>& regions, bool after_next = false);

 private:
  void worker_main(int index);
  // Prefetches this worker's hinted regions until a loop newer than `gen` is posted.
  void fetch_ahead(int index, uint32_t gen);
  // Claims and runs chunks of the loop of generation `gen`; returns how many it ran.
  uint32_t run_chunks(uint32_t gen, int worker);

  // The loop being run, written by the caller before it publishes the loop's ticket.
  const std::function<void(int64_t, int64_t, int)>* fn_ = nullptr;
  std::vector<int64_t> bounds_;  // chunk c is [bounds_[c], bounds_[c + 1])
  // Cuts [0, n) into chunks in bounds_; returns how many.
  int64_t plan_chunks(int64_t n, int64_t grain, int64_t max_chunk);
  std::atomic<bool> failed_{false};
  std::mutex error_mutex_;
  std::exception_ptr error_;

  // generation (32 bits) | next chunk (16) | chunk count (16). Claiming a chunk is one
  // compare-and-swap that also checks the generation, so a worker that wakes late can
  // never take a chunk of a newer loop with the older loop's function.
  alignas(64) std::atomic<uint64_t> ticket_{0};
  alignas(64) std::atomic<uint64_t> rest_{0};
  alignas(64) std::atomic<bool> stop_{false};
  // Per worker: generation (32 bits) | chunks finished in it (32), each on its own cache
  // line, so finishing a chunk is a plain store the caller reads, not a shared counter.
  struct alignas(64) Slot {
    std::atomic<uint64_t> done{0};
    alignas(64) std::atomic<const void*> warm_data[kWarmRegions] = {};
    std::atomic<size_t> warm_bytes[kWarmRegions] = {};
  };
  alignas(64) std::atomic<uint64_t> warm_{0};  // bumped by each warm()
  std::atomic<uint32_t> warm_for_{0};          // the generation of the loop they are for
  std::unique_ptr<Slot[]> slots_;
  std::vector<std::thread> workers_;
};

}  // namespace tensor
