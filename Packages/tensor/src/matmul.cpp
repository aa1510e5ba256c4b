// Matrix products over OpenBLAS sgemm, with broadcast batch axes.

#include <cblas.h>

#include <stdexcept>

#include "elementwise.h"
#include "tensor/ops.h"

namespace tensor {

using namespace detail;

// Runs one sgemm per batch matrix, in float32 whatever the operand types, and stores the result in
// the promoted type.
Array matmul(const Array& a_in, const Array& b_in) {
  if (a_in.ndim() == 0 || b_in.ndim() == 0)
    throw std::invalid_argument("[matmul] operands must have at least one dimension");
  const Dtype t = promote_types(a_in.dtype(), b_in.dtype());
  if (!t.is_floating())
    throw std::invalid_argument("[matmul] only floating point types are supported, not " + dtype_name(t));
  // A one-dimensional a acts as a row [1, K] and a one-dimensional b as a column [K, 1]; the added
  // axes are squeezed out at the end.
  Array a = a_in.ndim() == 1 ? expand_dims(a_in, 0) : a_in;
  Array b = b_in.ndim() == 1 ? expand_dims(b_in, 1) : b_in;
  const int64_t M = a.shape(-2), K = a.shape(-1), N = b.shape(-1);
  if (b.shape(-2) != K)
    throw std::invalid_argument("[matmul] inner dimensions differ: " + shape_string(a_in.shape()) + " @ " +
                                shape_string(b_in.shape()));
  Shape batch = broadcast_shapes(Shape(a.shape().begin(), a.shape().end() - 2),
                                 Shape(b.shape().begin(), b.shape().end() - 2));
  Shape ashape = batch, bshape = batch, oshape = batch;
  ashape.insert(ashape.end(), {M, K});
  bshape.insert(bshape.end(), {K, N});
  oshape.insert(oshape.end(), {M, N});
  const int64_t nb = shape_size(batch);

  // Operands whose batch axes are broadcast stay one matrix (stride 0 per batch); a
  // transposed matrix (such as a Linear weight seen as W^T) is handed to BLAS as stored
  // with the transpose flag, so float32 weights are used without any copy.
  struct Operand {
    Dense<float> d;
    bool trans = false;
    int64_t bstride = 0;
  };
  auto prepare = [&](const Array& x, const Shape& full) {
    Operand op;
    const size_t nd = full.size();
    const int64_t R = full[nd - 2], C = full[nd - 1];
    Array bx = broadcast_to(x, full);
    bool broadcast_batch = true;
    // Only a batch axis with a non-zero stride and more than one entry holds distinct matrices.
    for (size_t i = 0; i + 2 < nd; ++i)
      if (bx.strides()[i] != 0 && full[i] != 1) broadcast_batch = false;
    if (!broadcast_batch) {
      // The whole batch is laid out densely in row-major order, so matrix i starts at i * R * C.
      op.d = dense<float>(bx, full);
      op.bstride = R * C;
      return op;
    }
    // Drops the batch axes and keeps the one shared matrix; bstride stays 0, so every batch step
    // reads it again.
    Array m(bx.storage(), {R, C}, {bx.strides()[nd - 2], bx.strides()[nd - 1]}, bx.offset(), bx.dtype());
    if (!m.is_row_contiguous() && transpose(m).is_row_contiguous()) {
      op.trans = true;
      op.d = dense<float>(transpose(m), {C, R});
    } else {
      op.d = dense<float>(m, {R, C});
    }
    return op;
  };
  Operand A = prepare(a, ashape);
  Operand B = prepare(b, bshape);
  std::vector<float> out(static_cast<size_t>(shape_size(oshape)));
  for (int64_t i = 0; i < nb && M && N; ++i) {
    // A sum over no terms is zero, which out already holds, and BLAS does not accept a leading
    // dimension of 0.
    if (K == 0) continue;
    // The leading dimension is the stored row length: an A seen as [2, 3] but stored as [3, 2]
    // passes M = 2 with the transpose flag.
    cblas_sgemm(CblasRowMajor, A.trans ? CblasTrans : CblasNoTrans, B.trans ? CblasTrans : CblasNoTrans,
                int(M), int(N), int(K), 1.0f, A.d.p + i * A.bstride, int(A.trans ? M : K),
                B.d.p + i * B.bstride, int(B.trans ? K : N), 0.0f, out.data() + i * M * N, int(N));
  }
  Array r = Array::uninitialized(oshape, t);
  store(out.data(), r);
  // Axis -2 goes first, so for two vectors the [1, 1] result becomes [1] and then a scalar.
  if (a_in.ndim() == 1) r = squeeze(r, {-2});
  if (b_in.ndim() == 1) r = squeeze(r, {-1});
  return r;
}

// Computes alpha * (a @ b) + beta * c, with c broadcast against the product by add.
Array addmm(const Array& c, const Array& a, const Array& b, float alpha, float beta) {
  return add(multiply(matmul(a, b), Array(alpha)), multiply(c, Array(beta)));
}

// Both inputs are flattened, so sizes 3 and 4 give [3, 4] whatever their ranks.
Array outer(const Array& a, const Array& b) { return multiply(reshape(a, {-1, 1}), reshape(b, {1, -1})); }

}  // namespace tensor
