// Affine quantization: quantize, dequantize and the quantized matrix product.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "elementwise.h"
#include "qmm.h"
#include "qmv.h"
#include "stream_shares.h"
#include "tensor/ThreadPool.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"

namespace tensor {

using namespace detail;

void check_quantization(int group_size, int bits, const char* op) {
  if (bits != 2 && bits != 4 && bits != 8)
    throw std::invalid_argument(std::string("[") + op + "] bits must be 2, 4 or 8, not " +
                                std::to_string(bits));
  if (group_size != 32 && group_size != 64 && group_size != 128)
    throw std::invalid_argument(std::string("[") + op + "] group size must be 32, 64 or 128, not " +
                                std::to_string(group_size));
}

std::tuple<Array, Array, Array> quantize(const Array& w, int group_size, int bits) {
  check_quantization(group_size, bits, "quantize");
  if (!w.dtype().is_floating()) throw std::invalid_argument("[quantize] weights must be floating point");
  if (w.ndim() < 1 || w.shape(-1) % group_size != 0)
    throw std::invalid_argument("[quantize] the last axis (" + std::to_string(w.ndim() ? w.shape(-1) : 0) +
                                ") must be a multiple of the group size " + std::to_string(group_size));
  const int64_t K = w.shape(-1);
  const int64_t rows = K ? w.size() / K : 0;
  const int64_t groups = K / group_size;
  const int per_word = 32 / bits;
  const int n_bins = (1 << bits) - 1;
  std::vector<float> x = w.to_vector<float>();
  std::vector<uint32_t> packed(static_cast<size_t>(rows * K / per_word), 0);
  std::vector<float> scales(static_cast<size_t>(rows * groups)), biases(scales.size());
  Array sc_round = Array::empty({1}, w.dtype());
  auto round_to = [&](float v) {  // the value as stored in w's dtype
    float out;
    convert_contiguous(&v, float32, sc_round.mutable_data<char>(), w.dtype(), 1);
    convert_contiguous(sc_round.raw(), w.dtype(), &out, float32, 1);
    return out;
  };
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t g = 0; g < groups; ++g) {
      const float* v = x.data() + r * K + g * group_size;
      float lo = v[0], hi = v[0];
      for (int i = 1; i < group_size; ++i) {
        lo = std::min(lo, v[i]);
        hi = std::max(hi, v[i]);
      }
      const float scale = round_to((hi - lo) / float(n_bins));
      const float bias = round_to(lo);
      scales[r * groups + g] = scale;
      biases[r * groups + g] = bias;
      for (int i = 0; i < group_size; ++i) {
        float q = scale > 0 ? std::nearbyint((v[i] - bias) / scale) : 0.0f;
        q = std::isnan(q) ? 0.0f : std::clamp(q, 0.0f, float(n_bins));
        const int64_t k = g * group_size + i;
        packed[r * (K / per_word) + k / per_word] |= uint32_t(q) << ((k % per_word) * bits);
      }
    }
  Shape wshape = w.shape(), sshape = w.shape();
  wshape.back() = K / per_word;
  sshape.back() = groups;
  return {Array::from_vector(packed, wshape, uint32), Array::from_vector(scales, sshape, w.dtype()),
          Array::from_vector(biases, sshape, w.dtype())};
}

namespace {

// Validates the packed triple and returns (rows, K) of the unpacked matrix.
std::pair<int64_t, int64_t> check_packed(const Array& w, const Array& scales, const Array& biases,
                                         int group_size, int bits, const char* op) {
  check_quantization(group_size, bits, op);
  const std::string p = std::string("[") + op + "] ";
  if (w.dtype() != uint32) throw std::invalid_argument(p + "packed weights must be uint32");
  if (w.ndim() < 1) throw std::invalid_argument(p + "packed weights need at least one axis");
  if (!scales.dtype().is_floating() || scales.dtype() != biases.dtype())
    throw std::invalid_argument(p + "scales and biases must share one floating dtype");
  const int64_t K = w.shape(-1) * (32 / bits);
  // A partial last group has no scale of its own: the kernels would read past the scales.
  if (K % group_size != 0)
    throw std::invalid_argument(p + "packed rows hold " + std::to_string(K) +
                                " values, not a multiple of the group size " + std::to_string(group_size));
  Shape expect = w.shape();
  expect.back() = K / group_size;
  if (scales.shape() != expect || biases.shape() != expect)
    throw std::invalid_argument(p + "scales and biases must have shape " + shape_string(expect) + ", not " +
                                shape_string(scales.shape()));
  return {K ? w.size() / w.shape(-1) : 0, K};
}

QmvArgs args_for(const Array& w, const Array& scales, const Array& biases, int64_t K, int group_size,
                 int bits) {
  QmvArgs a;
  a.w = w.data<uint32_t>();
  a.scales = scales.raw();
  a.biases = biases.raw();
  a.scale_type = scales.dtype();
  a.K = K;
  a.group_size = group_size;
  a.bits = bits;
  return a;
}

void run(ThreadPool* pool, int64_t n, int64_t grain, const std::function<void(int64_t, int64_t, int)>& f,
         int64_t max_chunk = 0) {
  if (pool)
    pool->parallel_for(n, f, grain, max_chunk);
  else if (n > 0)
    f(0, n, 0);
}

constexpr int64_t kMatvecChunkBytes = int64_t(2) << 20;
// What one step of a one-token product takes of each of a thread's two row streams.
constexpr int64_t kMatvecStepBytes = int64_t(64) << 10;
// Packed bytes (with scales and biases) above which a row counts as long for decoding.
constexpr int64_t kLongRowBytes = int64_t(2) << 10;
// Least rows a one-token step of the shares takes.
constexpr int64_t kShareGrainRows = 16;
// Whether the 8-bit kernel this build runs reads x prepared (its group sums): the AVX-512
// one does; the AVX2 and scalar ones read x itself.
#if defined(TENSOR_HAVE_AVX512)
constexpr bool kQ8ReadsGroupSums = true;
#else
constexpr bool kQ8ReadsGroupSums = false;
#endif
// What a worker fetches ahead of each of its two row streams before a product starts.
constexpr int64_t kWarmBytesPerStream = int64_t(384) << 10;

// One transposed packed matrix of a decoding product: its rows and where they go.
struct MatvecPart {
  QmvArgs a;             // x, y and act are filled per token row
  int64_t N = 0;         // packed rows
  float* out = nullptr;  // [M, N]
  int64_t first = 0;     // index of its first row among all parts' rows
};

// x as float32 rows, kept in a per-thread buffer when it must be converted.
const float* float_rows(const Array& x_in, int64_t M, int64_t K, std::vector<float>& kept) {
  if (x_in.is_row_contiguous() && x_in.dtype() == float32) return x_in.data<float>();
  if (kept.size() < size_t(M * K)) kept.resize(size_t(M * K));
  if (x_in.is_row_contiguous() && (x_in.dtype() == float16 || x_in.dtype() == bfloat16)) {
    widen_to_float(x_in.data<uint16_t>(), x_in.dtype(), kept.data(), M * K);
  } else {
    const Dense<float> xd = dense<float>(x_in, x_in.shape());
    for (int64_t i = 0; i < M * K; ++i) kept[size_t(i)] = xd.p[i * xd.step];
  }
  return kept.data();
}

int64_t packed_row_bytes(const QmvArgs& a) {
  return a.K * a.bits / 8 + 2 * (a.K / a.group_size) * int64_t(a.scale_type.size());
}

// Long 4-bit rows (a down projection's 6144 values) run slower per core than short ones
// of the same bytes. On the shares they are taken four at a time, two neighbouring rows of
// each stream, so that each load of x serves four rows: 5-10% faster than two at a time,
// and than four streams a thread.
bool long_4bit_rows(const QmvArgs& a) { return a.bits == 4 && packed_row_bytes(a) > kLongRowBytes; }

// Whether a product of M token rows runs on the one-token shares (below), whose rows
// each worker walks are known before the loop starts.
bool on_stream_shares(int64_t M, ThreadPool* pool) { return M == 1 && pool && pool->size() > 1; }

int64_t share_step_rows(const QmvArgs& a) {
  return std::max<int64_t>(16, kMatvecStepBytes / std::max<int64_t>(packed_row_bytes(a), 1));
}

// Decoding: the M (< 16) token rows of x times each part's transposed packed matrix, all
// in one parallel loop over the parts' rows laid end to end (so products of one x, like a
// layer's query, key and value, cost one hand-off to the pool). Each chunk of packed rows
// is read from memory once and applied to every token row while it is in cache; x is
// rounded once per token row, before the workers start. Buffers are kept between calls:
// decoding makes hundreds of these products per token.
void run_matvec_parts(const float* x, int64_t M, int64_t K, std::vector<MatvecPart>& parts,
                      ThreadPool* pool) {
  // One buffer, rewritten by every product. Rewriting it must first take its lines back
  // from the workers that just read them, yet a ring of 8 buffers, whose lines had left
  // every cache by their turn, decoded 1.3-1.5% slower (pairs of tokens alternating the
  // two, faster in 80-91% of pairs); a ring of 2 or 4 was in between.
  thread_local std::vector<QmvActivations> acts_kept;
  if (acts_kept.size() < size_t(M)) acts_kept.resize(size_t(M));
  QmvActivations* acts = acts_kept.data();  // the workers must see this thread's, not their own
  const MatvecPart& lead = parts.front();
  // Prepared once here rather than by every call of every worker; 8 bits read only the
  // group sums, and only where their kernel reads any.
  const bool prepared = lead.a.bits == 4 || (lead.a.bits == 8 && kQ8ReadsGroupSums);
  for (int64_t m = 0; prepared && m < M; ++m) {
    if (lead.a.bits == 4)
      prepare_activations(x + m * K, K, lead.a.group_size, acts[m]);
    else
      prepare_group_sums(x + m * K, K, lead.a.group_size, acts[m]);
  }
  int64_t total = 0;
  for (auto& p : parts) {
    p.first = total;
    total += p.N;
  }
  if (on_stream_shares(M, pool)) {
    // One token: every thread streams its own share of the rows laid end to end.
    for (auto& p : parts) p.a.stripes = long_4bit_rows(p.a) ? 4 : 2;
    run_stream_shares(pool, total, kShareGrainRows, share_step_rows(lead.a),
                      [&](int64_t a0, int64_t a1, int64_t b0, int64_t b1, int) {
                        for (const MatvecPart& p : parts) {
                          const int64_t pa0 = std::clamp(a0 - p.first, int64_t(0), p.N),
                                        pa1 = std::clamp(a1 - p.first, int64_t(0), p.N);
                          const int64_t pb0 = std::clamp(b0 - p.first, int64_t(0), p.N),
                                        pb1 = std::clamp(b1 - p.first, int64_t(0), p.N);
                          if (pa0 >= pa1 && pb0 >= pb1) continue;
                          QmvArgs am = p.a;
                          am.x = x;
                          am.y = p.out;
                          am.act = prepared ? &acts[0] : nullptr;
                          const int64_t both = std::min(pa1 - pa0, pb1 - pb0);
                          if (both > 0) qmv_pair(am, pa0, pb0, both, p.N);
                          // Clamping keeps each range ordered, so `both` is never negative.
                          if (pa0 + both < pa1) qmv_rows(am, pa0 + both, pa1);
                          if (pb0 + both < pb1) qmv_rows(am, pb0 + both, pb1);
                        }
                      });
    return;
  }
  // Chunks of at most a few MiB of weights: a vocabulary-sized head would otherwise end on
  // one thread's last 10 MiB chunk while the others wait.
  // Two row streams a thread once most cores read at once (on 8 cores 2 each beat 4 each;
  // alone, one thread reads fastest with 4).
  const int stripes = !pool || pool->size() < 6 ? 4 : 2;
  for (auto& p : parts) p.a.stripes = stripes;
  run(
      pool, total, 16,
      [&](int64_t r0, int64_t r1, int) {
        for (const MatvecPart& p : parts) {
          const int64_t b = std::max(r0, p.first) - p.first, e = std::min(r1, p.first + p.N) - p.first;
          if (b >= e) continue;
          // Several token rows take 64 packed rows at a time, so the later ones find them in L2;
          // one (on a single thread) walks the whole chunk as long stripes.
          const int64_t step = M == 1 ? e - b : 64;
          for (int64_t rb = b; rb < e; rb += step)
            for (int64_t m = 0; m < M; ++m) {
              QmvArgs am = p.a;
              am.x = x + m * K;
              am.y = p.out + m * p.N;
              am.act = prepared ? &acts[m] : nullptr;
              qmv_rows(am, rb, std::min(e, rb + step));
            }
        }
      },
      std::max<int64_t>(16, kMatvecChunkBytes / std::max<int64_t>(packed_row_bytes(lead.a), 1)));
}

// The products of x (M token rows of K) with each part's matrix (a and N set), shaped like x
// with the last axis N. Results are written in place when float32, else staged in float32
// in a kept buffer and narrowed once.
std::vector<Array> matvec_products(const Array& x_in, int64_t M, int64_t K, std::vector<MatvecPart>& parts,
                                   Dtype out_type, ThreadPool* pool) {
  thread_local std::vector<float> x_kept, y_kept;
  const float* x = float_rows(x_in, M, K, x_kept);
  std::vector<Array> out;
  size_t staged = 0;
  for (const MatvecPart& p : parts) {
    Shape oshape = x_in.shape();
    oshape.back() = p.N;
    out.push_back(Array::uninitialized(oshape, out_type));  // every element is written
    staged += size_t(M * p.N);
  }
  if (out_type != float32 && y_kept.size() < staged) y_kept.resize(staged);
  staged = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    parts[i].out = out_type == float32 ? out[i].mutable_data<float>() : y_kept.data() + staged;
    staged += size_t(M * parts[i].N);
  }
  run_matvec_parts(x, M, K, parts, pool);
  if (out_type != float32)
    for (size_t i = 0; i < parts.size(); ++i) {
      if (out_type == float16)
        narrow_to_float16(parts[i].out, out[i].mutable_data<uint16_t>(), out[i].size());
      else
        store(parts[i].out, out[i]);
    }
  return out;
}

}  // namespace

Array dequantize(const Array& w_in, const Array& s_in, const Array& b_in, int group_size, int bits) {
  auto [rows, K] = check_packed(w_in, s_in, b_in, group_size, bits, "dequantize");
  Array w = contiguous(w_in), s = contiguous(s_in), b = contiguous(b_in);
  std::vector<float> out(static_cast<size_t>(rows * K));
  if (rows && K) dequantize_rows(args_for(w, s, b, K, group_size, bits), 0, rows, out.data());
  Shape shape = w.shape();
  shape.back() = K;
  Array r = Array::empty(shape, s.dtype());
  store(out.data(), r);
  return r;
}

Array quantized_matmul(const Array& x_in, const Array& w_in, const Array& s_in, const Array& b_in,
                       bool transpose, int group_size, int bits, ThreadPool* pool) {
  const auto dims = check_packed(w_in, s_in, b_in, group_size, bits, "quantized_matmul");
  const int64_t rows = dims.first, Kw = dims.second;
  if (w_in.ndim() != 2) throw std::invalid_argument("[quantized_matmul] packed weights must be a matrix");
  if (x_in.ndim() < 1) throw std::invalid_argument("[quantized_matmul] x needs an axis");
  const int64_t K = transpose ? Kw : rows;
  const int64_t N = transpose ? rows : Kw;
  if (x_in.shape(-1) != K)
    throw std::invalid_argument("[quantized_matmul] x has " + std::to_string(x_in.shape(-1)) +
                                " features, the weights expect " + std::to_string(K));
  const Dtype out_type = promote_types(x_in.dtype().is_floating() ? x_in.dtype() : float32, s_in.dtype());
  Array w = contiguous(w_in), s = contiguous(s_in), b = contiguous(b_in);
  if (transpose && K > 0 && N > 0 && x_in.size() / K > 0 && x_in.size() / K < 16) {
    std::vector<MatvecPart> parts(1);
    parts[0].a = args_for(w, s, b, Kw, group_size, bits);
    parts[0].N = N;
    return matvec_products(x_in, x_in.size() / K, K, parts, out_type, pool).front();
  }
  Dense<float> xd = dense<float>(x_in, x_in.shape());
  std::vector<float> xbuf;
  const float* x = xd.p;
  if (xd.step == 0) {  // a broadcast single value
    xbuf.assign(size_t(x_in.size()), xd.p[0]);
    x = xbuf.data();
  }
  const int64_t M = K ? x_in.size() / K : 0;
  Shape oshape = x_in.shape();
  oshape.back() = N;
  if (M > 0 && N > 0 && K > 0 && !(transpose && M < 16)) {
    // Prefill (and every untransposed product): a matrix-matrix kernel, written straight
    // into the result when that is float32.
    QmmArgs q;
    q.x = x;
    q.M = M;
    q.N = N;
    q.K = K;
    q.w = args_for(w, s, b, Kw, group_size, bits);
    q.transpose = transpose;
    Array r = Array::empty(oshape, out_type);
    if (out_type == float32) {
      q.out = r.mutable_data<float>();
      advise_huge_pages(q.out, size_t(M * N) * sizeof(float));
      qmm(q, pool);
    } else {  // float32 sums, rounded once at the end
      thread_local std::vector<float> staging;
      staging.resize(size_t(M * N));
      q.out = staging.data();
      qmm(q, pool);
      store(staging.data(), r);
      if (staging.size() > (size_t(8) << 20)) std::vector<float>().swap(staging);
    }
    return r;
  }
  // Nothing to compute (an empty axis; decode and prefill returned above): zeros.
  std::vector<float> out(static_cast<size_t>(M * N), 0.0f);
  Array r = Array::empty(oshape, out_type);
  store(out.data(), r);
  return r;
}

std::vector<Array> quantized_matmul_many(const Array& x_in, const std::vector<QuantizedMatrix>& ws,
                                         int group_size, int bits, ThreadPool* pool) {
  std::vector<Array> out;
  if (ws.empty()) return out;
  // One loop only where every matrix takes the decoding path with the same kernel set-up.
  bool together = x_in.ndim() >= 1;
  int64_t K = 0;
  std::vector<int64_t> rows;
  for (const QuantizedMatrix& m : ws) {
    const auto dims = check_packed(m.w, m.scales, m.biases, group_size, bits, "quantized_matmul");
    if (m.w.ndim() != 2) throw std::invalid_argument("[quantized_matmul] packed weights must be a matrix");
    if (&m == &ws.front()) K = dims.second;
    together =
        together && dims.second == K && dims.first > 0 && m.scales.dtype() == ws.front().scales.dtype();
    rows.push_back(dims.first);
  }
  const int64_t M = together && K > 0 && x_in.shape(-1) == K ? x_in.size() / K : 0;
  if (M < 1 || M >= 16) {
    for (const QuantizedMatrix& m : ws)
      out.push_back(quantized_matmul(x_in, m.w, m.scales, m.biases, true, group_size, bits, pool));
    return out;
  }
  const Dtype out_type =
      promote_types(x_in.dtype().is_floating() ? x_in.dtype() : float32, ws.front().scales.dtype());
  std::vector<Array> held;  // contiguous copies, alive until the loop is done
  std::vector<MatvecPart> parts(ws.size());
  for (size_t i = 0; i < ws.size(); ++i) {
    const Array w = contiguous(ws[i].w), s = contiguous(ws[i].scales), b = contiguous(ws[i].biases);
    held.insert(held.end(), {w, s, b});
    parts[i].a = args_for(w, s, b, K, group_size, bits);
    parts[i].N = rows[i];
  }
  return matvec_products(x_in, M, K, parts, out_type, pool);
}

QuantizedRows quantized_rows(const Array& w, const Array& scales, const Array& biases, int group_size,
                             int bits) {
  const auto [rows, K] = check_packed(w, scales, biases, group_size, bits, "quantized_rows");
  if (w.ndim() != 2) throw std::invalid_argument("[quantized_rows] packed weights must be a matrix");
  if (w.size() > 0 && (!w.is_row_contiguous() || !scales.is_row_contiguous() || !biases.is_row_contiguous()))
    throw std::invalid_argument("[quantized_rows] the arrays must be row-contiguous");
  return {w.data<uint32_t>(), scales.raw(), biases.raw(), scales.dtype(), rows, K, group_size, bits};
}

namespace {
// The kernel's arguments for a matrix of raw rows (x, y and act set per product).
QmvArgs args_of(const QuantizedRows& m) {
  QmvArgs a;
  a.w = m.w;
  a.scales = m.scales;
  a.biases = m.biases;
  a.scale_type = m.scale_type;
  a.K = m.K;
  a.group_size = m.group_size;
  a.bits = m.bits;
  return a;
}
}  // namespace

void quantized_matvec(const float* x, const QuantizedRows* matrices, float* const* out, size_t count,
                      ThreadPool* pool) {
  if (count == 0) return;
  const QuantizedRows& first = matrices[0];
  thread_local std::vector<MatvecPart> parts;
  parts.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const QuantizedRows& m = matrices[i];
    if (m.K != first.K || m.bits != first.bits || m.group_size != first.group_size ||
        m.scale_type != first.scale_type)
      throw std::invalid_argument("[quantized_matvec] the matrices differ in K or format");
    parts[i].a = args_of(m);
    parts[i].N = m.rows;
    parts[i].out = out[i];
  }
  if (first.K == 0) {  // empty rows sum to zero
    for (size_t i = 0; i < count; ++i) std::fill_n(out[i], matrices[i].rows, 0.0f);
    return;
  }
  run_matvec_parts(x, 1, first.K, parts, pool);
}

void warm_quantized_matvec(const QuantizedRows* matrices, size_t count, ThreadPool* pool, bool after_next) {
  if (count == 0 || !on_stream_shares(1, pool)) return;
  const QuantizedRows& lead = matrices[0];
  const QmvArgs args = args_of(lead);
  int64_t total = 0;
  for (size_t i = 0; i < count; ++i) total += matrices[i].rows;
  if (lead.K == 0 || !stream_shares_apply(total, kShareGrainRows, pool->size())) return;
  const int64_t packed = lead.K * lead.bits / 8;
  const int64_t groups = lead.K / lead.group_size * int64_t(lead.scale_type.size());
  const int64_t want_rows = std::max<int64_t>(1, kWarmBytesPerStream / packed_row_bytes(args));
  thread_local std::vector<ThreadPool::Region> regions;
  regions.assign(size_t(pool->size()) * ThreadPool::kWarmRegions, {});
  // The first rows of a stream that starts at `row` (of all matrices' rows end to end):
  // packed weights, scales, biases.
  auto stream_start = [&](int64_t row, int64_t end, ThreadPool::Region* out) {
    size_t i = 0;
    int64_t first = 0;
    while (i + 1 < count && first + matrices[i].rows <= row) first += matrices[i++].rows;
    const QuantizedRows& m = matrices[i];
    const int64_t r = row - first;
    const int64_t n = std::min({want_rows, end - row, m.rows - r});
    if (n <= 0) return;
    out[0] = {reinterpret_cast<const char*>(m.w) + r * packed, size_t(n * packed)};
    out[1] = {static_cast<const char*>(m.scales) + r * groups, size_t(n * groups)};
    out[2] = {static_cast<const char*>(m.biases) + r * groups, size_t(n * groups)};
  };
  for (int t = 1; t < pool->size(); ++t) {
    const detail::ShareHalves h = detail::stream_share(total, kShareGrainRows, pool->size(), t);
    ThreadPool::Region* mine = regions.data() + size_t(t) * ThreadPool::kWarmRegions;
    stream_start(h.a0, h.a1, mine);
    stream_start(h.b0, h.b1, mine + 3);
  }
  pool->warm(regions, after_next);
}

}  // namespace tensor
