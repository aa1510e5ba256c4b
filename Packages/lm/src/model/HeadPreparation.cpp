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
} // namespace

RotaryTable rotaryTable(int64_t positions, int64_t offset, int64_t dims, float base, float scale,
                        const std::optional<Array>& periods)
{
    RotaryTable t;
    t.half = dims / 2;
    std::vector<float> invFreq(size_t(t.half));
    if (periods) {
        const auto f = periods->to_vector<float>();
        if (int64_t(f.size()) != t.half)
            throw std::invalid_argument("[lm] rotary periods do not match the head size");
        for (int64_t j = 0; j < t.half; ++j)
            invFreq[size_t(j)] = 1.0f / f[size_t(j)];
    } else {
        for (int64_t j = 0; j < t.half; ++j)
            invFreq[size_t(j)] = std::pow(base, -float(2 * j) / float(dims));
    }
    t.cosines.resize(size_t(positions * t.half));
    t.sines.resize(t.cosines.size());
    for (int64_t i = 0; i < positions; ++i) {
        const float pos = float(offset + i) * scale;
        for (int64_t j = 0; j < t.half; ++j) {
            const float th = pos * invFreq[size_t(j)];
            t.cosines[size_t(i * t.half + j)] = std::cos(th);
            t.sines[size_t(i * t.half + j)] = std::sin(th);
        }
    }
    return t;
}

HeadPreparer::HeadPreparer(const Array& projected, int64_t heads, int64_t headDim, const Array* normWeight,
                           float eps, const RotaryTable* rotary, const HeadTarget& target)
    : m_dim(headDim), m_eps(eps), m_rotary(rotary), m_target(target)
{
    m_positions = projected.size() / (heads * headDim);
    // Rows may be a column slice of a wider fused projection: read them with their stride.
    m_source = projected;
    const bool rowsReadable = m_source.dtype() == tensor::float32 && m_source.ndim() == 3 &&
                              m_source.strides()[2] == 1 && m_source.shape(2) == heads * headDim;
    if (!rowsReadable)
        m_source = tensor::reshape(tensor::contiguous(tensor::astype(projected, tensor::float32)),
                                   {1, m_positions, heads * headDim});
    m_rowStride = m_source.strides()[1];
    m_base = m_source.data<float>();
    m_norm = normWeight ? normWeight->data<float>() : nullptr;
}

void HeadPreparer::run(int64_t t0, int64_t t1) const
{
    const int64_t D = m_dim, L = m_positions;
    const float* base = m_base;
    float row[kMaxHeadDim];
    std::vector<float> wide(D > kMaxHeadDim ? size_t(D) : 0);
    float* r = D > kMaxHeadDim ? wide.data() : row;
    for (int64_t t = t0; t < t1; ++t) {
        const int64_t i = t % L, h = t / L;
        const float* in = base + i * m_rowStride + h * D;
        if (m_norm) {
            tensor::fast::rms_norm_row(in, m_norm, D, m_eps, r);
        } else {
            std::copy(in, in + D, r);
        }
        if (m_rotary) {
            const int64_t half = m_rotary->half;
            const float* cs = m_rotary->cosines.data() + i * half;
            const float* sn = m_rotary->sines.data() + i * half;
            for (int64_t j = 0; j < half; ++j) {
                const float a = r[j], b = r[j + half];
                r[j] = a * cs[j] - b * sn[j];
                r[j + half] = a * sn[j] + b * cs[j];
            }
        }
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
        ask(m_base + i * m_rowStride + h * D, D * int64_t(sizeof(float)), false);
        if (m_target.floats)
            ask(m_target.floats + (h * L + i) * D, D * int64_t(sizeof(float)), true);
        else
            ask(m_target.halves + (h * m_target.capacity + m_target.at + i) * D,
                D * int64_t(sizeof(uint16_t)), true);
    }
}

} // namespace lm::detail
