/*
 * Linear layer whose weight stays packed during the product. The per-group "biases" belong to the
 * quantization, while the optional "bias" is the layer's own output offset and stays unquantized.
 */
#include "tensor/nn/QuantizedLinear.h"

#include <stdexcept>

#include "tensor/ops.h"
#include "tensor/quantized.h"

namespace tensor::nn {

QuantizedLinear::QuantizedLinear(int64_t in, int64_t out, bool bias, int group_size, int bits, Dtype dtype)
    : group_size_(group_size), bits_(bits) {
  check_quantization(group_size, bits, "QuantizedLinear");
  if (in % group_size != 0)
    throw std::invalid_argument("[QuantizedLinear] input size must be a multiple of the group size");
  declare_parameter("weight", {out, in * bits / 32}, uint32);
  declare_parameter("scales", {out, in / group_size}, dtype);
  declare_parameter("biases", {out, in / group_size}, dtype);
  if (bias) declare_parameter("bias", {out}, dtype);
}

std::shared_ptr<QuantizedLinear> QuantizedLinear::from_linear(const Linear& l, int group_size, int bits) {
  const Array& w = l.param("weight");
  // The weight is [out, in], so shape(1) is passed as the input size and shape(0) as the output
  // size.
  auto q = std::make_shared<QuantizedLinear>(w.shape(1), w.shape(0), l.has_parameter("bias"), group_size,
                                             bits, w.dtype());
  // Quantizing yields the packed words, scales and biases, which replace the arrays the
  // constructor declared.
  auto [wq, s, b] = tensor::quantize(w, group_size, bits);
  q->set_param("weight", wq);
  q->set_param("scales", s);
  q->set_param("biases", b);
  if (l.has_parameter("bias")) q->set_param("bias", l.param("bias"));
  return q;
}

Array QuantizedLinear::forward(const Array& x) {
  Array y =
      quantized_matmul(x, param("weight"), param("scales"), param("biases"), true, group_size_, bits_, pool_);
  return has_parameter("bias") ? add(y, param("bias")) : y;
}

}  // namespace tensor::nn
