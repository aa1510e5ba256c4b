// Step timings of a loaded, warm model: the first token of a 17-token prompt, a 512-token
// prefill, and one decoded token after 0, 512, 4096 and 8192 positions of context. The
// caches of long contexts are filled with random keys and values rather than prefilled:
// a decoding step reads them the same way whatever they hold.
//
// usage: lm-steps MODEL_DIR [THREADS] [STEPS]
// Prints key=value pairs, times in milliseconds (the median over repetitions).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "lm/LanguageModel.h"
#include "lm/model/DecoderModel.h"
#include "lm/model/KVCache.h"
#include "tensor/ThreadPool.h"
#include "tensor/ops.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<int32_t> tokens(int64_t n, int64_t vocab) {
  std::vector<int32_t> ids;
  for (int64_t i = 0; i < n; ++i) ids.push_back(int32_t((i * 37 + 11) % std::min<int64_t>(vocab, 256)));
  return ids;
}

// A cache holding `context` positions of random keys and values (float16, unit scale).
lm::KVCache filled_cache(const lm::DecoderModel& model, int64_t context, int64_t room) {
  lm::KVCache cache = model.makeCache();
  cache.reserve(context + room);
  if (context == 0) return cache;
  const auto& c = model.config();
  std::mt19937 rng(7);
  std::normal_distribution<float> n(0.0f, 1.0f);
  std::vector<float> v(size_t(c.numKvHeads * context * c.headDim));
  for (auto& x : v) x = n(rng);
  const tensor::Array rows =
      tensor::astype(tensor::Array::from_vector(v, {1, c.numKvHeads, context, c.headDim}), tensor::float16);
  for (int64_t layer = 0; layer < c.numLayers; ++layer) cache.append(layer, rows, rows);
  cache.advance(context);
  return cache;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lm-steps MODEL_DIR [THREADS] [STEPS]\n");
    return 2;
  }
  const int threads = argc > 2 ? std::atoi(argv[2]) : 0;
  const int steps = argc > 3 ? std::max(3, std::atoi(argv[3])) : 24;
  auto lm = lm::LanguageModel::loadFromFolder(argv[1]);
  const lm::DecoderModel& model = lm->model();
  tensor::ThreadPool pool(threads);
  const int64_t vocab = lm->config().vocabSize;

  auto prefill = [&](int64_t n) {
    lm::KVCache cache = model.makeCache();
    cache.reserve(n + 1);
    const auto t = Clock::now();
    model.forward(tokens(n, vocab), cache, true, &pool);
    return ms_since(t);
  };
  prefill(512);  // warm: pages of the weights, scratch buffers
  std::vector<double> t17, t512;
  for (int i = 0; i < 7; ++i) t17.push_back(prefill(17));
  for (int i = 0; i < 3; ++i) t512.push_back(prefill(512));

  std::printf("ttft_ms_17=%.2f prefill_ms_512=%.2f", median(t17), median(t512));
  double step0 = 0;
  for (int64_t context : {0, 512, 4096, 8192}) {
    lm::KVCache cache = filled_cache(model, context, steps + 2);
    model.forward({11}, cache, true, &pool);  // warm
    std::vector<double> t;
    for (int i = 0; i < steps; ++i) {
      const auto start = Clock::now();
      model.forward({int32_t(11 + i % 200)}, cache, true, &pool);
      t.push_back(ms_since(start));
    }
    const double step = median(t);
    if (context == 0) step0 = step;
    std::printf(" decode_tps_%lld=%.2f", static_cast<long long>(context), 1000.0 / step);
  }
  std::printf(" decode_ms_0=%.3f\n", step0);
  return 0;
}
