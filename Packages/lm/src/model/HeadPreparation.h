#pragma once

#include <tensor/Array.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace lm::detail {

// cos and sin of every rotary angle for positions [offset, offset + L), [L, dims / 2],
// computed as the array library's rope computes them.
struct RotaryTable {
    int64_t half = 0;
    std::vector<float> cosines, sines;
};
RotaryTable rotaryTable(int64_t positions, int64_t offset, int64_t dims, float base, float scale,
                        const std::optional<tensor::Array>& periods);

// Where prepared head rows go: float32 [heads, L, D] (queries), or the float16 cache rows
// [at, at + L) of every head (keys, values).
struct HeadTarget {
    float* floats = nullptr;
    uint16_t* halves = nullptr;
    int64_t capacity = 0, at = 0;
};

// Splits projected rows (float32 [1, L, heads * D], contiguous or a column slice) into
// heads, applies the per-head RMS norm (`normWeight`, float32 [D]) and the rotary
// embedding where given, and writes them to `target`: rms_norm then rope, in float
// (the norm's sum of squares in double). Work item t is head t / L at position
// t % L, so a head's positions are consecutive items: run(h * L, (h + 1) * L) prepares
// head h, for callers that hand heads to the threads that read them next.
class HeadPreparer {
public:
    HeadPreparer(const tensor::Array& projected, int64_t heads, int64_t headDim,
                 const tensor::Array* normWeight, float eps, const RotaryTable* rotary,
                 const HeadTarget& target);
    void run(int64_t firstItem, int64_t endItem) const;
    // Asks for the memory run() will touch for these items, so that the reads and writes
    // of several preparers wait for memory together rather than one after another.
    void prefetch(int64_t firstItem, int64_t endItem) const;

private:
    tensor::Array m_source;
    const float* m_base = nullptr; // m_source's first value
    int64_t m_dim, m_positions = 0, m_rowStride = 0;
    float m_eps;
    const float* m_norm = nullptr;
    const RotaryTable* m_rotary;
    HeadTarget m_target;
};

} // namespace lm::detail
