/*
 * Turns projected rows into per-head rows ready for attention. rotaryTable computes the cosines
 * and sines for a span of positions once; the HeadPreparer constructor resolves strides and raw
 * pointers, and run() brings a head's row into a scratch buffer, rotates it there and stores it as
 * float32 or float16. Items map to separate output rows and run() changes no member, so disjoint
 * item ranges can go to different threads. The norm arrays, the rotary table and the target memory
 * are held by pointer and must outlive the preparer.
 */
#include "HeadPreparation.h"

#include <tensor/Half.h>
#include <tensor/fast.h>
#include <tensor/ops.h>

#include <cmath>
#include <stdexcept>

namespace lm::detail {

using tensor::Array;

namespace {
constexpr int64_t kMaxHeadDim = 512; // rows up to this size are prepared on the stack

// (v - mean) / sqrt(var + eps) * w (+ b), the sums in double.
void layerNormRow(const float* v, const float* w, const float* b, int64_t n, float eps, float* out)
{
    double mean = 0;
    for (int64_t i = 0; i < n; ++i)
        mean += v[i];
    mean /= double(n);
    double var = 0;
    for (int64_t i = 0; i < n; ++i)
        var += (v[i] - mean) * (v[i] - mean);
    // With a positive eps a constant row stays finite: its variance is 0, the differences are 0
    // and the output is just the bias.
    const double inv = 1.0 / std::sqrt(var / double(n) + double(eps));
    for (int64_t i = 0; i < n; ++i)
        out[i] = float((v[i] - mean) * inv) * w[i] + (b ? b[i] : 0.0f);
}
} // namespace

RotaryTable rotaryTable(int64_t positions, int64_t offset, int64_t dims, float base, float scale,
                        const std::optional<Array>& periods)
{
    std::vector<float> invFreq(size_t(dims / 2));
    // Given periods are reciprocals of the frequencies, one for each rotating pair, so the count
    // must be dims / 2 before they are inverted.
    if (periods) {
        const auto f = periods->to_vector<float>();
        if (f.size() != invFreq.size())
            throw std::invalid_argument("[lm] rotary periods do not match the head size");
        for (size_t j = 0; j < invFreq.size(); ++j)
            invFreq[j] = 1.0f / f[j];
    } else {
        // Frequencies fall geometrically from 1: base 10000 with dims 4 gives 1 for j = 0 and
        // 10000^(-2/4) = 0.01 for j = 1.
        for (size_t j = 0; j < invFreq.size(); ++j)
            invFreq[j] = std::pow(base, -float(2 * j) / float(dims));
    }
    // Positions scaled as the array library's rope scales them.
    if (scale != 1.0f) {
        RotaryTable t;
        t.half = int64_t(invFreq.size());
        t.cosines.resize(size_t(positions * t.half));
        t.sines.resize(t.cosines.size());
        for (int64_t i = 0; i < positions; ++i) {
            // The scale multiplies the position before the frequency does, in float; folding it
            // into invFreq could round differently. Position 6 at scale 0.5 rotates as position 3.
            const float pos = float(offset + i) * scale;
            for (int64_t j = 0; j < t.half; ++j) {
                const float th = pos * invFreq[size_t(j)];
                t.cosines[size_t(i * t.half + j)] = std::cos(th);
                t.sines[size_t(i * t.half + j)] = std::sin(th);
            }
        }
        return t;
    }
    return rotaryTable(positions, offset, invFreq, 1.0f, false);
}

RotaryTable rotaryTable(int64_t positions, int64_t offset, const std::vector<float>& invFreq, float magnitude,
                        bool interleaved)
{
    RotaryTable t;
    t.half = int64_t(invFreq.size());
    t.interleaved = interleaved;
    // Row i belongs to position offset + i and is `half` values long, so readers index the table
    // by the row within this span, not by the absolute position.
    t.cosines.resize(size_t(positions * t.half));
    t.sines.resize(t.cosines.size());
    for (int64_t i = 0; i < positions; ++i) {
        const float pos = float(offset + i);
        for (int64_t j = 0; j < t.half; ++j) {
            const float th = pos * invFreq[size_t(j)];
            t.cosines[size_t(i * t.half + j)] = std::cos(th) * magnitude;
            t.sines[size_t(i * t.half + j)] = std::sin(th) * magnitude;
        }
    }
    return t;
}

HeadPreparer::HeadPreparer(const Array& projected, int64_t headDim, const HeadLayout& layout,
                           const HeadNorm& norm, float eps, const RotaryTable* rotary,
                           const HeadTarget& target)
    : m_dim(headDim), m_eps(eps), m_layout(layout), m_rotary(rotary), m_target(target)
{
    m_source = projected;
    // Only the features within a row need to be adjacent. Gaps between rows are handled through
    // m_rowStride, so a float32 view of that kind is read in place; other inputs are converted and
    // packed first.
    const bool rowsReadable =
        m_source.dtype() == tensor::float32 && m_source.ndim() == 3 && m_source.strides()[2] == 1;
    if (!rowsReadable)
        m_source = tensor::contiguous(tensor::astype(projected, tensor::float32));
    if (m_source.ndim() != 3)
        throw std::invalid_argument("[lm] projected rows must be [1, L, width]");
    m_positions = m_source.shape(1);
    m_rowStride = m_source.strides()[1];
    // m_source stays a member because m_base points into its memory.
    m_base = m_source.data<float>();
    m_norm = norm.weight ? norm.weight->data<float>() : nullptr;
    m_normStride = norm.headStride;
    m_layerNorm = norm.layer;
    m_normBias = norm.bias ? norm.bias->data<float>() : nullptr;
    // Spells out the default so that headRow() needs no special case: with perGroup 1 and headDim
    // 64, head 3 starts 3 * 64 = 192 values after `start`.
    if (m_layout.groupStride == 0)
        m_layout.groupStride = m_layout.perGroup * headDim;
}

void HeadPreparer::run(int64_t t0, int64_t t1) const
{
    const int64_t D = m_dim, L = m_positions;
    float row[kMaxHeadDim];
    // Stays empty, without an allocation, when the row fits the stack buffer.
    std::vector<float> wide(D > kMaxHeadDim ? size_t(D) : 0);
    float* r = D > kMaxHeadDim ? wide.data() : row;
    for (int64_t t = t0; t < t1; ++t) {
        // With L = 10, item 23 is head 2 at position 3.
        const int64_t i = t % L, h = t / L;
        const float* in = headRow(i, h);
        if (m_norm && m_layerNorm) {
            layerNormRow(in, m_norm + h * m_normStride, m_normBias, D, m_eps, r);
        } else if (m_norm) {
            tensor::fast::rms_norm_row(in, m_norm + h * m_normStride, D, m_eps, r);
        } else {
            std::copy(in, in + D, r);
        }
        if (m_rotary) {
            const int64_t half = m_rotary->half;
            const float* cs = m_rotary->cosines.data() + i * half;
            const float* sn = m_rotary->sines.data() + i * half;
            // The pair of feature j: its neighbour, or the feature half the rotated width on.
            const int64_t first = m_rotary->interleaved ? 2 : 1, second = m_rotary->interleaved ? 1 : half;
            for (int64_t j = 0; j < half; ++j) {
                // Both values are read before either is written, since the second result still
                // needs the unrotated first one.
                const float a = r[j * first], b = r[j * first + second];
                r[j * first] = a * cs[j] - b * sn[j];
                r[j * first + second] = a * sn[j] + b * cs[j];
            }
        }
        // The float target is packed with L rows per head, while the cache has `capacity` rows per
        // head and the new ones begin at row `at`.
        if (m_target.floats)
            std::copy(r, r + D, m_target.floats + (h * L + i) * D);
        else
            tensor::narrow_to_half(r, m_target.halves + (h * m_target.capacity + m_target.at + i) * D, D);
    }
}

void HeadPreparer::prefetch(int64_t t0, int64_t t1) const
{
    const int64_t D = m_dim, L = m_positions;
    auto ask = [](const void* p, int64_t bytes, bool write) {
        const char* c = static_cast<const char*>(p);
        for (int64_t b = 0; b < bytes; b += 64) {
            // The builtin takes its read/write argument as a compile-time constant, hence two
            // calls rather than passing `write` on.
            if (write)
                __builtin_prefetch(c + b, 1);
            else
                __builtin_prefetch(c + b, 0);
        }
    };
    if (m_norm)
        ask(m_norm, D * int64_t(sizeof(float)), false);
    for (int64_t t = t0; t < t1; ++t) {
        const int64_t i = t % L, h = t / L;
        ask(headRow(i, h), D * int64_t(sizeof(float)), false);
        if (m_target.floats)
            ask(m_target.floats + (h * L + i) * D, D * int64_t(sizeof(float)), true);
        else
            ask(m_target.halves + (h * m_target.capacity + m_target.at + i) * D,
                D * int64_t(sizeof(uint16_t)), true);
    }
}

} // namespace lm::detail
