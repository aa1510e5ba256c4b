// Picks the quantized matrix-vector kernel among those compiled in.

#include "qmv.h"

namespace tensor::detail {

std::vector<NamedQmvKernel> qmv_kernels() {
  std::vector<NamedQmvKernel> k{{"scalar", qmv_rows_scalar}};
#ifdef TENSOR_HAVE_AVX2
  k.push_back({"avx2", qmv_rows_avx2});
#endif
#ifdef TENSOR_HAVE_AVX512
  k.push_back({"avx512", qmv_rows_avx512});
#endif
  return k;
}

void qmv_rows(const QmvArgs& a, int64_t row0, int64_t row1) {
#if defined(TENSOR_HAVE_AVX512)
  qmv_rows_avx512(a, row0, row1);
#elif defined(TENSOR_HAVE_AVX2)
  qmv_rows_avx2(a, row0, row1);
#else
  qmv_rows_scalar(a, row0, row1);
#endif
}

std::vector<NamedActivationPreparer> activation_preparers() {
  std::vector<NamedActivationPreparer> p{{"scalar", prepare_activations_scalar}};
#ifdef TENSOR_HAVE_AVX512
  p.push_back({"avx512", prepare_activations_avx512});
#endif
  return p;
}

void prepare_activations(const float* x, int64_t K, int group_size, QmvActivations& out) {
#if defined(TENSOR_HAVE_AVX512)
  prepare_activations_avx512(x, K, group_size, out);
#else
  prepare_activations_scalar(x, K, group_size, out);
#endif
}

}  // namespace tensor::detail
