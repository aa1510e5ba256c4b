/*
 * Stores an embedding table as packed integers with a scale and a bias per group of columns. A
 * table is normally built from an existing Embedding, then either dequantizes the rows looked up
 * or multiplies by the packed table directly.
 */
#include "tensor/nn/QuantizedEmbedding.h"

#include <stdexcept>

#include "tensor/ops.h"
#include "tensor/quantized.h"

namespace tensor::nn {

QuantizedEmbedding::QuantizedEmbedding(int64_t num, int64_t dims, int group_size, int bits, Dtype dtype)
    : group_size_(group_size), bits_(bits) {
  check_quantization(group_size, bits, "QuantizedEmbedding");
  if (dims % group_size != 0)
    throw std::invalid_argument("[QuantizedEmbedding] dims must be a multiple of the group size");
  // Values are packed into 32-bit words: 64 dims at 4 bits take 64 * 4 / 32 = 8 words per row, and
  // a group size of 32 gives 2 scales and 2 biases.
  declare_parameter("weight", {num, dims * bits / 32}, uint32);
  declare_parameter("scales", {num, dims / group_size}, dtype);
  declare_parameter("biases", {num, dims / group_size}, dtype);
}

std::shared_ptr<QuantizedEmbedding> QuantizedEmbedding::from_embedding(const Embedding& e, int group_size,
                                                                       int bits) {
  const Array& w = e.param("weight");
  auto q = std::make_shared<QuantizedEmbedding>(w.shape(0), w.shape(1), group_size, bits, w.dtype());
  auto [wq, s, b] = tensor::quantize(w, group_size, bits);
  q->set_param("weight", wq);
  q->set_param("scales", s);
  q->set_param("biases", b);
  return q;
}

Array QuantizedEmbedding::forward(const Array& ids) {
  // Gather the packed rows first, so only those are dequantized.
  Array w = take(param("weight"), ids, 0);
  Array s = take(param("scales"), ids, 0);
  Array b = take(param("biases"), ids, 0);
  return dequantize(w, s, b, group_size_, bits_);
}

// The true flag asks for the transposed table, matching Embedding::as_linear.
Array QuantizedEmbedding::as_linear(const Array& x) {
  return quantized_matmul(x, param("weight"), param("scales"), param("biases"), true, group_size_, bits_,
                          pool_);
}

}  // namespace tensor::nn
