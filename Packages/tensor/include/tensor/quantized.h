#pragma once
// Affine group-wise quantization in MLX's storage layout.
//
// A matrix w [..., K] is cut into groups of `group_size` consecutive values along the last
// axis. Each group has a scale and a bias (in w's float dtype) and each value becomes an
// unsigned integer q of `bits` bits with w ~ scale * q + bias. The integers are packed
// 32/bits to a uint32 word, lowest bits first, giving a uint32 array [..., K * bits / 32];
// scales and biases are [..., K / group_size].

#include <cstdint>
#include <tuple>
#include <vector>

#include "tensor/Array.h"

namespace tensor {

class ThreadPool;

// Supported: bits 2, 4, 8; group sizes 32, 64, 128.
void check_quantization(int group_size, int bits, const char* op);

// Returns (packed weights, scales, biases).
std::tuple<Array, Array, Array> quantize(const Array& w, int group_size = 64, int bits = 4);

// scale * q + bias, in the dtype of `scales`.
Array dequantize(const Array& w, const Array& scales, const Array& biases, int group_size = 64, int bits = 4);

// x @ dequantize(w).T (transpose = true, w is [N, K*bits/32]) or x @ dequantize(w)
// (transpose = false, w is [K, N*bits/32]), without dequantizing the whole matrix.
// The result has x's dtype. `pool` spreads the work over its threads (null: caller only).
Array quantized_matmul(const Array& x, const Array& w, const Array& scales, const Array& biases,
                       bool transpose = true, int group_size = 64, int bits = 4, ThreadPool* pool = nullptr);

// One quantized matrix as (packed weights, scales, biases).
struct QuantizedMatrix {
  Array w, scales, biases;
};

// x @ dequantize(w).T for each matrix, all of the same K, bits and group size: the
// products of a layer that share their input (query, key and value; gate and up). With
// fewer than 16 rows in x they run as one parallel loop, one hand-off to the pool instead
// of one per matrix; the results equal quantized_matmul's.
std::vector<Array> quantized_matmul_many(const Array& x, const std::vector<QuantizedMatrix>& ws,
                                         int group_size = 64, int bits = 4, ThreadPool* pool = nullptr);

// A transposed quantized matrix [rows, K] as raw pointers into its arrays, for code that
// runs many one-token products (decoding). It is checked once, when made; a product then
// reads no array bookkeeping, which between two tokens has long left the caches. The
// arrays must outlive it.
struct QuantizedRows {
  const uint32_t* w = nullptr;
  const void* scales = nullptr;
  const void* biases = nullptr;
  Dtype scale_type = float32;
  int64_t rows = 0, K = 0;
  int group_size = 64, bits = 4;
};
// Checks the triple as quantized_matmul does; also throws std::invalid_argument if an
// array is not row-contiguous or w is not a matrix.
QuantizedRows quantized_rows(const Array& w, const Array& scales, const Array& biases, int group_size = 64,
                             int bits = 4);

// out[i] [rows of matrix i] = x @ dequantize(matrix i).T for one row x of K floats, every
// matrix of that K and one bit width, group size and scale type (else invalid_argument).
// The sums equal quantized_matmul_many's for a float32 x, in one parallel loop.
void quantized_matvec(const float* x, const QuantizedRows* matrices, float* const* out, size_t count,
                      ThreadPool* pool = nullptr);

// Says that the next loop on `pool` (with `after_next`, the loop after it) is
// quantized_matvec over these matrices: the workers then fetch the start of the rows each
// will stream while they wait for it (ThreadPool::warm). Nothing happens where that
// product would not run on the shares.
void warm_quantized_matvec(const QuantizedRows* matrices, size_t count, ThreadPool* pool,
                           bool after_next = false);

}  // namespace tensor
