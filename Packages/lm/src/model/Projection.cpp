/*
 * Loads a weight matrix, plain float or quantized, and multiplies inputs by it, giving float32
 * results. bind checks the stored tensors, derives the quantization parameters from their shapes
 * and, when the memory layout allows, prepares m_rows, a raw description of the packed rows. That
 * field steers the later calls: a single contiguous float32 row goes to the raw decoder in
 * applyOneRow, while other inputs take the library's quantized or float products. The multiplying
 * routes end in finish, which settles the dtype and adds the bias. applyShared does the same for
 * several matrices fed by one input.
 */
#include "Projection.h"

#include "lm/model/ModelError.h"

#include <tensor/half_linear.h>
#include <tensor/ops.h>
#include <tensor/quantized.h>

#include <algorithm>
#include <utility>

namespace lm {

using tensor::Array;

namespace {

// Gives text such as "[32, 128]", or "[]" for a scalar.
std::string shapeText(const tensor::Shape& shape)
{
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i)
        s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

void expectShape(const std::string& name, const Array& a, const tensor::Shape& shape)
{
    if (a.shape() != shape)
        throw ModelError("tensor '" + name + "' has shape " + shapeText(a.shape()) + ", expected " +
                         shapeText(shape));
}

void expectFloat(const std::string& name, const Array& a)
{
    if (!a.dtype().is_floating())
        throw ModelError("tensor '" + name + "' has dtype " + tensor::dtype_name(a.dtype()) +
                         ", expected a float type");
}

} // namespace

// The presence of a ".scales" tensor decides whether the weight is read as quantized. A mismatch
// found here throws a ModelError naming the tensor, so the multiplying code can rely on these
// shapes without checking them again.
Projection Projection::bind(const WeightStore& store, const std::string& prefix, int64_t out, int64_t in,
                            bool withBias)
{
    Projection p;
    p.m_out = out;
    p.m_in = in;
    const std::string weightName = prefix + ".weight";
    p.m_weight = store.require(weightName);
    const Array* scales = store.find(prefix + ".scales");
    if (scales) {
        const Array& biases = store.require(prefix + ".biases");
        const Array& w = p.m_weight;
        if (w.dtype() != tensor::uint32 || w.ndim() != 2 || w.shape(0) != out || w.shape(1) <= 0)
            throw ModelError("tensor '" + weightName + "' is not a packed uint32 matrix of " +
                             std::to_string(out) + " rows (shape " + shapeText(w.shape()) + ", dtype " +
                             tensor::dtype_name(w.dtype()) + ")");
        // Each packed word holds 32 bits, so the row's total must divide evenly among the inputs.
        // For 2048 inputs, 256 words give 8192 / 2048 = 4 bits, while 100 words give 3200 bits and
        // are refused.
        if ((w.shape(1) * 32) % in != 0)
            throw ModelError("tensor '" + weightName + "' has " + std::to_string(w.shape(1)) +
                             " packed words per row, which fits no bit width for " + std::to_string(in) +
                             " inputs");
        p.m_bits = int(w.shape(1) * 32 / in);
        // The test for a positive column count comes before the remainder, which would otherwise
        // divide by zero. With 2048 inputs, 32 scale columns mean groups of 64.
        if (scales->ndim() != 2 || scales->shape(0) != out || scales->shape(1) <= 0 ||
            in % scales->shape(1) != 0)
            throw ModelError("tensor '" + prefix + ".scales' has shape " + shapeText(scales->shape()) +
                             ", which fits no group size for [" + std::to_string(out) + ", " +
                             std::to_string(in) + "]");
        p.m_groupSize = int(in / scales->shape(1));
        // Even division can still yield a width or group size the library does not handle, so it
        // has the final say; its exception is replaced by one that names the tensor.
        try {
            tensor::check_quantization(p.m_groupSize, p.m_bits, "lm");
        } catch (const std::exception&) {
            throw ModelError("tensor '" + weightName + "' is quantized with " + std::to_string(p.m_bits) +
                             " bits in groups of " + std::to_string(p.m_groupSize) +
                             ", which is not supported");
        }
        expectFloat(prefix + ".scales", *scales);
        expectShape(prefix + ".biases", biases, scales->shape());
        if (biases.dtype() != scales->dtype())
            throw ModelError("tensor '" + prefix + ".biases' has a dtype other than its scales'");
        p.m_scales = *scales;
        p.m_biases = biases;
        // If any of the three is not contiguous, m_rows stays unset, decodesRaw answers false and
        // quantized_matmul does the work.
        if (w.is_row_contiguous() && scales->is_row_contiguous() && biases.is_row_contiguous())
            p.m_rows = tensor::quantized_rows(w, *scales, biases, p.m_groupSize, p.m_bits);
    } else {
        expectFloat(weightName, p.m_weight);
        expectShape(weightName, p.m_weight, {out, in});
    }
    if (withBias) {
        const Array& bias = store.require(prefix + ".bias");
        expectFloat(prefix + ".bias", bias);
        expectShape(prefix + ".bias", bias, {out});
        // Converted once here, so that adding it in finish keeps the result float32.
        p.m_bias = tensor::astype(bias, tensor::float32);
    }
    return p;
}

Array Projection::apply(const Array& x, tensor::ThreadPool* pool) const
{
    // Counts the input rows across the leading axes: [2, 5, 2048] with 2048 inputs gives 10. The
    // division rounds down, so M == 1 alone does not prove a single full row; decodesRaw also
    // checks the last axis.
    const int64_t M = x.size() / std::max<int64_t>(m_in, 1);
    const bool half = m_weight.dtype() == tensor::bfloat16 || m_weight.dtype() == tensor::float16;
    Array y;
    if (M == 1 && decodesRaw(x))
        return applyOneRow(x, {this}, pool).front();
    if (quantized()) {
        y = tensor::quantized_matmul(x, m_weight, *m_scales, *m_biases, true, m_groupSize, m_bits, pool);
    } else if ((half || m_weight.dtype() == tensor::float32) && m_weight.is_row_contiguous()) {
        // The checkpoint's rows as they lie, on the pool: no widened copy of the weights is kept.
        Array xf = tensor::contiguous(tensor::astype(x, tensor::float32));
        // The leading axes carry over and only the last changes from inputs to outputs.
        tensor::Shape shape = x.shape();
        shape.back() = m_out;
        y = Array::uninitialized(shape, tensor::float32);
        // 16-bit weights are passed as raw uint16 patterns, so the dtype goes along to tell
        // bfloat16 from float16.
        if (half)
            tensor::half_linear(xf.data<float>(), M, m_weight.data<uint16_t>(), m_weight.dtype(), m_out, m_in,
                                y.mutable_data<float>(), pool);
        else
            tensor::float_linear(xf.data<float>(), M, m_weight.data<float>(), m_out, m_in,
                                 y.mutable_data<float>(), pool);
    } else {
        // Reached by other float types and by non-contiguous weights. The weight is stored as
        // [out, in], hence the transpose.
        y = tensor::matmul(x, tensor::transpose(m_weight));
    }
    return finish(std::move(y));
}

// The cast comes before the bias so that the addition is done in float32 whatever type the product
// came back in.
Array Projection::finish(Array y) const
{
    if (y.dtype() != tensor::float32)
        y = tensor::astype(y, tensor::float32);
    if (m_bias)
        y = tensor::add(y, *m_bias);
    return y;
}

// Results come back in the order of the projections. One raw loop is tried first, then one joint
// quantized product, then separate apply calls.
std::vector<Array> Projection::applyShared(const std::vector<const Projection*>& projections, const Array& x,
                                           tensor::ThreadPool* pool)
{
    std::vector<Array> out;
    bool raw =
        !projections.empty() && projections.size() <= kMostShared && x.size() == projections.front()->m_in;
    // Once raw is false, the && chain stops before m_rows is dereferenced. The first pass tests
    // the front projection itself, so its m_rows is known to be set when later ones are compared
    // with it.
    for (const Projection* p : projections)
        raw = raw && p->decodesRaw(x) && p->m_rows->bits == projections.front()->m_rows->bits &&
              p->m_rows->group_size == projections.front()->m_rows->group_size &&
              p->m_rows->scale_type == projections.front()->m_rows->scale_type;
    if (raw)
        return applyOneRow(x, projections, pool);
    // The joint product takes a single group size and bit width, so these must agree, as must the
    // input width; output widths may differ.
    bool together = !projections.empty();
    for (const Projection* p : projections)
        together = together && p->quantized() && p->m_bits == projections.front()->m_bits &&
                   p->m_groupSize == projections.front()->m_groupSize && p->m_in == projections.front()->m_in;
    // An empty list also lands here and returns an empty vector, before front() is called below.
    if (!together) {
        for (const Projection* p : projections)
            out.push_back(p->apply(x, pool));
        return out;
    }
    std::vector<tensor::QuantizedMatrix> matrices;
    for (const Projection* p : projections)
        matrices.push_back({p->m_weight, *p->m_scales, *p->m_biases});
    const Projection& first = *projections.front();
    out = tensor::quantized_matmul_many(x, matrices, first.m_groupSize, first.m_bits, pool);
    // Biases belong to the individual projections, so each result is finished by its own.
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = projections[i]->finish(std::move(out[i]));
    return out;
}

// Checks type, layout and last axis but not the number of rows; callers must establish that there
// is exactly one.
bool Projection::decodesRaw(const Array& x) const
{
    return m_rows && x.dtype() == tensor::float32 && x.is_row_contiguous() && x.ndim() >= 1 &&
           x.shape(-1) == m_in;
}

// Callers must have confirmed decodesRaw for each projection, a single row in x and at most
// kMostShared projections, because the local arrays have that fixed size and m_rows is
// dereferenced unchecked.
std::vector<Array> Projection::applyOneRow(const Array& x, const std::vector<const Projection*>& projections,
                                           tensor::ThreadPool* pool)
{
    // One row of x times each matrix, in one loop, with no array bookkeeping read per matrix.
    std::vector<Array> out;
    tensor::QuantizedRows matrices[kMostShared];
    float* results[kMostShared];
    for (size_t i = 0; i < projections.size(); ++i) {
        tensor::Shape shape = x.shape();
        shape.back() = projections[i]->m_out;
        out.push_back(Array::uninitialized(shape, tensor::float32)); // every value is written
        matrices[i] = *projections[i]->m_rows;
        results[i] = out.back().mutable_data<float>();
    }
    tensor::quantized_matvec(x.data<float>(), matrices, results, projections.size(), pool);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = projections[i]->finish(std::move(out[i]));
    return out;
}

// Passes on the same matrix descriptions, in the same order, that applyOneRow would use. It
// quietly does nothing for other row counts, for too many projections or when one lacks m_rows, as
// the raw loop would not run then.
void Projection::warmShared(const std::vector<const Projection*>& projections, int64_t rows,
                            tensor::ThreadPool* pool, bool afterNext)
{
    if (rows != 1 || projections.empty() || projections.size() > kMostShared)
        return;
    tensor::QuantizedRows matrices[kMostShared];
    for (size_t i = 0; i < projections.size(); ++i) {
        if (!projections[i]->m_rows)
            return;
        matrices[i] = *projections[i]->m_rows;
    }
    tensor::warm_quantized_matvec(matrices, projections.size(), pool, afterNext);
}

// Looks up whole matrix rows by id instead of multiplying, as for an embedding table; the bias
// plays no part.
Array Projection::rows(const Array& ids) const
{
    if (!quantized())
        return tensor::astype(tensor::take(m_weight, ids, 0), tensor::float32);
    // The same ids select from weights, scales and biases, which keeps each packed row paired with
    // its own parameters.
    Array w = tensor::take(m_weight, ids, 0);
    // Widened first: dequantizing in the scales' own type would round every value to it.
    Array s = tensor::astype(tensor::take(*m_scales, ids, 0), tensor::float32);
    Array b = tensor::astype(tensor::take(*m_biases, ids, 0), tensor::float32);
    return tensor::astype(tensor::dequantize(w, s, b, m_groupSize, m_bits), tensor::float32);
}

// Leaves m_bias out of the total. bind sets m_scales and m_biases together, so testing the first
// covers both.
size_t Projection::bytes() const
{
    size_t total = m_weight.nbytes();
    if (m_scales)
        total += m_scales->nbytes() + m_biases->nbytes();
    return total;
}

} // namespace lm
