#pragma once
// The gathered product with a chosen row kernel, so tests can run it on the scalar one.

#include "qmv.h"
#include "tensor/gathered_matvec.h"

namespace tensor::detail {

void gathered_matvec_with(const GatheredProduct* products, size_t count, ThreadPool* pool, QmvKernel kernel);

}  // namespace tensor::detail
