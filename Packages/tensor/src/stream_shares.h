#pragma once
// Scheduling for loops whose items are long memory streams, such as the packed rows of a
// decoding product. Each thread gets one equal share of the items, cut into two halves it
// walks side by side in steps (two sequential streams keep a core's memory requests
// flowing). A thread that finishes its share takes steps from the far ends of both halves
// of the share with the most left, so a core that other load slows down leaves its
// remainder to the rest without the others giving up their long streams. Share t goes to
// worker t unless it comes late, so what each worker will stream is known beforehand.

#include <cstdint>
#include <functional>

namespace tensor {
class ThreadPool;
}

namespace tensor::detail {

// f(a0, a1, b0, b1, worker): items [a0, a1) and [b0, b1) walked side by side, a1 <= b0;
// either range may be empty. Every item of [0, n) is passed exactly once. `grain` is the
// least number of items worth a call; `step` about how many of each half one call takes.
using StreamStep = std::function<void(int64_t, int64_t, int64_t, int64_t, int)>;
void run_stream_shares(ThreadPool* pool, int64_t n, int64_t grain, int64_t step, const StreamStep& f);

// Whether run_stream_shares cuts a loop of n items into shares on this many threads (else
// it runs plain chunks).
bool stream_shares_apply(int64_t n, int64_t grain, int threads);
// Items [a0, a1) and [b0, b1): the halves of the share of worker t, which it walks from
// their fronts unless it comes too late to the loop.
struct ShareHalves {
  int64_t a0, a1, b0, b1;
};
ShareHalves stream_share(int64_t n, int64_t grain, int threads, int t);

}  // namespace tensor::detail
