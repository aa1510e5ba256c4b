#pragma once
// A fixed set of worker threads that run one parallel loop at a time. Passed explicitly
// to the kernels that use it; there is no hidden global pool.
//
// Workers spin briefly between loops (decoding issues many short loops back to back),
// then sleep, so an idle pool costs no CPU.

#include <atomic>
#include <cstdint>
#include <functional>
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
  void parallel_for(int64_t n, const std::function<void(int64_t, int64_t, int)>& f,
                    int64_t grain = 1);

 private:
  struct Job;
  void worker_main(int index);
  static void run_chunks(Job& job, int worker);

  std::vector<std::thread> workers_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> stop_{false};
  std::atomic<Job*> job_{nullptr};
  std::atomic<int> active_{0};  // workers inside a job
};

}  // namespace tensor
