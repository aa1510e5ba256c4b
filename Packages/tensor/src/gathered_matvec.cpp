/*
 * Multiplies many quantized matrices, each by its own x into its own out, as one row-parallel job.
 * The rows of the products are laid end to end on one virtual axis, so the pool divides the total
 * row count and a chunk may begin inside one matrix and end inside another. Before that, the
 * calling thread checks that the formats agree and prepares each distinct x once; the chunks read
 * those shared buffers and write only their own rows. Stacks of matrices are validated through
 * matrix 0, and the others are reached by pointer offsets.
 */
#include "gathered_matvec.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "tensor/ThreadPool.h"
#include "tensor/ops.h"

namespace tensor {

using detail::int16_activations;
using detail::QmvActivations;
using detail::QmvArgs;

// Steps matrix 0's pointers forward by i whole matrices, copying no weights. i is not compared
// with count, so callers keep it in [0, count). With K = 64, bits = 4 and groups of 32, a row
// takes 8 words of w and 2 scales.
QuantizedRows StackedQuantizedRows::at(int64_t i) const {
  QuantizedRows m = first;
  const int64_t words = first.K * first.bits / 32;
  const int64_t groups = first.group_size ? first.K / first.group_size : 0;
  const int64_t scaleBytes = groups * int64_t(first.scale_type.size());
  m.w = first.w + i * first.rows * words;
  // scales and biases are untyped, so they advance in bytes, while w advances in 32-bit words.
  m.scales = static_cast<const char*>(first.scales) + i * first.rows * scaleBytes;
  m.biases = static_cast<const char*>(first.biases) + i * first.rows * scaleBytes;
  return m;
}

StackedQuantizedRows stacked_quantized_rows(const Array& w, const Array& scales, const Array& biases,
                                            int group_size, int bits) {
  if (w.ndim() != 3 || scales.ndim() != 3 || biases.ndim() != 3)
    throw std::invalid_argument("[stacked_quantized_rows] the arrays must be three-dimensional");
  if (scales.shape(0) != w.shape(0) || biases.shape(0) != w.shape(0))
    throw std::invalid_argument("[stacked_quantized_rows] the arrays stack different counts of matrices");
  // Matrix 0 is checked as a whole matrix would be; the others have its shape.
  const int64_t count = w.shape(0);
  const Array w0 = reshape(slice_axis(w, 0, 0, std::min<int64_t>(count, 1)), {w.shape(1), w.shape(2)});
  const Array s0 =
      reshape(slice_axis(scales, 0, 0, std::min<int64_t>(count, 1)), {scales.shape(1), scales.shape(2)});
  const Array b0 =
      reshape(slice_axis(biases, 0, 0, std::min<int64_t>(count, 1)), {biases.shape(1), biases.shape(2)});
  // at() finds matrix i by multiplication alone, which holds only when the matrices lie back to
  // back with no gaps.
  if (!w.is_row_contiguous() || !scales.is_row_contiguous() || !biases.is_row_contiguous())
    throw std::invalid_argument("[stacked_quantized_rows] the arrays must be row-contiguous");
  StackedQuantizedRows s;
  s.count = count;
  if (count > 0) s.first = quantized_rows(w0, s0, b0, group_size, bits);
  return s;
}

namespace detail {

void gathered_matvec_with(const GatheredProduct* products, size_t count, ThreadPool* pool, QmvKernel kernel) {
  if (count == 0) return;
  const QuantizedRows& lead = products[0].matrix;
  // The prepared activations and the chunk size are derived from the first product alone, so K and
  // format must match; row counts may differ.
  for (size_t i = 0; i < count; ++i) {
    const QuantizedRows& m = products[i].matrix;
    if (m.K != lead.K || m.bits != lead.bits || m.group_size != lead.group_size ||
        m.scale_type != lead.scale_type)
      throw std::invalid_argument("[gathered_quantized_matvec] the matrices differ in K or format");
  }
  if (lead.K == 0) {  // empty rows sum to zero
    for (size_t i = 0; i < count; ++i) std::fill_n(products[i].out, products[i].matrix.rows, 0.0f);
    return;
  }
  // Each distinct x prepared once (a token's gate and up products of every expert share
  // one), here rather than by every chunk.
  thread_local std::vector<QmvActivations> acts_kept;
  thread_local std::vector<QmvArgs> args;
  thread_local std::vector<int64_t> first;
  thread_local std::vector<const float*> xs;
  thread_local std::vector<size_t> slots;
  xs.clear();
  slots.resize(count);
  for (size_t i = 0; i < count; ++i) {
    // An x is recognised by its address, not its contents: pointers p, p, q give xs = {p, q} and
    // slots 0, 0, 1.
    slots[i] = size_t(std::find(xs.begin(), xs.end(), products[i].x) - xs.begin());
    if (slots[i] == xs.size()) xs.push_back(products[i].x);
  }
  // Sized before any pointer into it is taken.
  if (acts_kept.size() < xs.size()) acts_kept.resize(xs.size());
  // For the remaining widths nothing is prepared and act stays null.
  const bool prepared = int16_activations(lead.bits) || lead.bits == 8;
  for (size_t s = 0; s < xs.size(); ++s) {
    if (int16_activations(lead.bits))
      prepare_activations(xs[s], lead.K, lead.group_size, acts_kept[s]);
    else if (lead.bits == 8)
      prepare_group_sums(xs[s], lead.K, lead.group_size, acts_kept[s]);
  }
  args.assign(count, QmvArgs{});
  // Running row totals: matrices of 3, 0 and 5 rows give 0, 3, 3, 8, and product i owns [first[i],
  // first[i + 1]).
  first.assign(count + 1, 0);
  for (size_t i = 0; i < count; ++i) {
    const GatheredProduct& p = products[i];
    QmvArgs& a = args[i];
    a.x = p.x;
    a.y = p.out;
    a.w = p.matrix.w;
    a.scales = p.matrix.scales;
    a.biases = p.matrix.biases;
    a.scale_type = p.matrix.scale_type;
    a.K = p.matrix.K;
    a.group_size = p.matrix.group_size;
    a.bits = p.matrix.bits;
    a.act = prepared ? &acts_kept[slots[i]] : nullptr;
    first[i + 1] = first[i] + p.matrix.rows;
  }
  const int64_t total = first[count];
  // The pointers the workers read: this thread's buffers, not their own thread_locals.
  const QmvArgs* argv = args.data();
  const int64_t* starts = first.data();
  auto rows = [&](int64_t begin, int64_t end, int) {
    // Finds the last product starting at or before begin. With starts 0, 3, 3, 8 and begin = 3 it
    // lands on product 2, past the empty product 1.
    size_t i = size_t(std::upper_bound(starts, starts + count + 1, begin) - starts) - 1;
    for (; i < count && starts[i] < end; ++i) {
      // Clips the chunk to this product and makes it local: chunk [2, 6) over those starts runs
      // row 2 of product 0, then rows 0 to 2 of product 2.
      const int64_t r0 = std::max(begin, starts[i]) - starts[i];
      const int64_t r1 = std::min(end, starts[i + 1]) - starts[i];
      if (r0 < r1) kernel(argv[i], r0, r1);
    }
  };
  // The factor 2 counts a scale and a bias per group. K = 2048, 4 bits, groups of 64 and 2-byte
  // scales give 1024 + 128 = 1152 bytes, hence a grain of 14 rows.
  const int64_t rowBytes =
      lead.K * lead.bits / 8 + 2 * (lead.K / lead.group_size) * int64_t(lead.scale_type.size());
  // Chunks of about 16 KiB of packed rows: many per thread, for balance across experts.
  const int64_t grain = std::max<int64_t>(4, (int64_t(16) << 10) / std::max<int64_t>(rowBytes, 1));
  if (pool && pool->size() > 1 && total > grain)
    pool->parallel_for(total, rows, grain);
  else
    rows(0, total, 0);
}

}  // namespace detail

void gathered_quantized_matvec(const GatheredProduct* products, size_t count, ThreadPool* pool) {
  detail::gathered_matvec_with(products, count, pool, detail::qmv_rows);
}

}  // namespace tensor
