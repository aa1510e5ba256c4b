#include "tensor/ThreadPool.h"

#include <immintrin.h>

#include <algorithm>
#include <mutex>

namespace tensor {

namespace {
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}
constexpr int kSpinRounds = 4000;  // some tens of microseconds before sleeping
}  // namespace

// One parallel loop. Lives on the caller's stack; workers reach it through job_ and
// announce themselves in active_, so the caller knows when none still holds it.
struct ThreadPool::Job {
  const std::function<void(int64_t, int64_t, int)>* fn = nullptr;
  int64_t n = 0, chunk = 0, chunks = 0;
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> done{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;
};

ThreadPool::ThreadPool(int threads) {
  if (threads <= 0) threads = int(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { worker_main(i); });
}

ThreadPool::~ThreadPool() {
  stop_.store(true);
  generation_.fetch_add(1);
  generation_.notify_all();
  for (auto& t : workers_) t.join();
}

void ThreadPool::run_chunks(Job& job, int worker) {
  while (true) {
    const int64_t c = job.next.fetch_add(1, std::memory_order_relaxed);
    if (c >= job.chunks) return;
    const int64_t b = c * job.chunk;
    const int64_t e = std::min(job.n, b + job.chunk);
    if (!job.failed.load(std::memory_order_relaxed)) {
      try {
        (*job.fn)(b, e, worker);
      } catch (...) {
        std::lock_guard<std::mutex> lock(job.error_mutex);
        if (!job.failed.exchange(true)) job.error = std::current_exception();
      }
    }
    job.done.fetch_add(1, std::memory_order_acq_rel);
  }
}

void ThreadPool::worker_main(int index) {
  uint64_t seen = 0;
  while (true) {
    uint64_t g = generation_.load(std::memory_order_acquire);
    for (int spin = 0; g == seen && spin < kSpinRounds; ++spin) {
      cpu_relax();
      g = generation_.load(std::memory_order_acquire);
    }
    if (g == seen) {
      generation_.wait(seen, std::memory_order_acquire);
      continue;
    }
    seen = g;
    if (stop_.load()) return;
    active_.fetch_add(1);
    if (Job* job = job_.load()) run_chunks(*job, index);
    active_.fetch_sub(1);
  }
}

void ThreadPool::parallel_for(int64_t n, const std::function<void(int64_t, int64_t, int)>& f,
                              int64_t grain) {
  if (n <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  const int64_t max_chunks = (n + grain - 1) / grain;
  if (workers_.empty() || max_chunks == 1) {
    f(0, n, 0);
    return;
  }
  Job job;
  job.fn = &f;
  job.n = n;
  // Two chunks per thread: enough for a slower core to leave part of its share to the
  // others; more (smaller) chunks measured slower for the streaming kernels.
  job.chunks = std::min<int64_t>(max_chunks, int64_t(size()) * 2);
  job.chunk = (n + job.chunks - 1) / job.chunks;
  job.chunks = (n + job.chunk - 1) / job.chunk;
  job_.store(&job);
  generation_.fetch_add(1, std::memory_order_release);
  generation_.notify_all();
  run_chunks(job, 0);
  for (int spin = 0; job.done.load(std::memory_order_acquire) != job.chunks; ++spin)
    spin < kSpinRounds ? cpu_relax() : std::this_thread::yield();
  job_.store(nullptr);
  for (int spin = 0; active_.load() != 0; ++spin)
    spin < kSpinRounds ? cpu_relax() : std::this_thread::yield();
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace tensor
