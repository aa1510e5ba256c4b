#pragma once

#include "lm/model/WeightStore.h"

#include <tensor/Array.h>
#include <tensor/quantized.h>

#include <optional>
#include <string>
#include <vector>

namespace tensor {
class ThreadPool;
}

namespace lm {

// A weight matrix [out, in] as a checkpoint stores it: dense (float16, bfloat16, float32)
// or in MLX's affine quantization ("weight" packed uint32, "scales", "biases"), with an
// optional "bias" vector. Serves as a linear layer and, for embeddings, as a row table.
class Projection {
public:
    // Binds `prefix`.weight (and its scales/biases/bias) and checks the shapes against
    // [out, in]; bits and group size are read from the packed shapes. Throws ModelError
    // naming the tensor at fault.
    static Projection bind(const WeightStore& store, const std::string& prefix, int64_t out, int64_t in,
                           bool withBias);

    // x [..., in] -> [..., out] in float32.
    tensor::Array apply(const tensor::Array& x, tensor::ThreadPool* pool) const;
    // Each projection applied to the same x, as `apply` gives them. Quantized projections
    // of one format run as one product on the pool when x has few rows (decoding), so the
    // products of a layer that share their input cost one hand-off instead of one each.
    static std::vector<tensor::Array> applyShared(const std::vector<const Projection*>& projections,
                                                  const tensor::Array& x, tensor::ThreadPool* pool);
    // Says that the next loop on `pool` (with `afterNext`, the loop after it) applies these
    // projections together (applyShared) to `rows` rows of x, so that idle workers can
    // fetch the start of their weights.
    static void warmShared(const std::vector<const Projection*>& projections, int64_t rows,
                           tensor::ThreadPool* pool, bool afterNext = false);
    // Rows of the matrix for `ids` (int32 [n]) -> [n, in] in float32.
    tensor::Array rows(const tensor::Array& ids) const;

    bool quantized() const { return m_scales.has_value(); }
    int bits() const { return m_bits; }
    int groupSize() const { return m_groupSize; }
    int64_t outFeatures() const { return m_out; }
    int64_t inFeatures() const { return m_in; }
    // Bytes read by one full product (weights, scales, biases).
    size_t bytes() const;

private:
    // A product's result as apply gives it: float32, plus the bias where there is one.
    tensor::Array finish(tensor::Array y) const;
    // Whether a product with one row of x can take the packed rows as they lie.
    bool decodesRaw(const tensor::Array& x) const;
    static constexpr size_t kMostShared = 4;
    // One row of x times each projection (at most kMostShared, all decodesRaw, of one
    // format), as one loop.
    static std::vector<tensor::Array> applyOneRow(const tensor::Array& x,
                                                  const std::vector<const Projection*>& projections,
                                                  tensor::ThreadPool* pool);

    tensor::Array m_weight;
    std::optional<tensor::Array> m_scales, m_biases, m_bias;
    std::optional<tensor::QuantizedRows> m_rows; // the packed rows as raw pointers, when contiguous
    int m_bits = 0, m_groupSize = 0;
    int64_t m_out = 0, m_in = 0;
};

} // namespace lm
