#pragma once

#include <tensor/Array.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace lm::detail {

// cos and sin of every rotary angle for positions [offset, offset + L), [L, dims / 2],
// computed as the array library's rope computes them.
struct RotaryTable {
    int64_t half = 0;         // pairs that rotate: the leading 2 * half features of a head
    bool interleaved = false; // pairs (2j, 2j + 1) rather than (j, j + half)
    std::vector<float> cosines, sines;
};
RotaryTable rotaryTable(int64_t positions, int64_t offset, int64_t dims, float base, float scale,
                        const std::optional<tensor::Array>& periods);
// The same from each pair's inverse frequency; cos and sin are multiplied by `magnitude`
// (the attention factor of scaled variants).
RotaryTable rotaryTable(int64_t positions, int64_t offset, const std::vector<float>& inverseFrequencies,
                        float magnitude, bool interleaved);

// Where head h's features start in a projected row: start + (h / perGroup) * groupStride +
// (h % perGroup) * headDim; groupStride 0 means heads follow each other.
struct HeadLayout {
    int64_t start = 0, perGroup = 1, groupStride = 0;
};

// A norm of each head's row: RMSNorm with one weight for all heads, or LayerNorm with a
// weight row per head (headStride apart) or one for all (headStride 0, with a bias).
struct HeadNorm {
    const tensor::Array* weight = nullptr;
    int64_t headStride = 0;
    bool layer = false;
    const tensor::Array* bias = nullptr; // [headDim] for every head, or none
};

// Where prepared head rows go: float32 [heads, L, D] (queries), or the float16 cache rows
// [at, at + L) of every head (keys, values).
struct HeadTarget {
    float* floats = nullptr;
    uint16_t* halves = nullptr;
    int64_t capacity = 0, at = 0;
};

// Splits projected rows (float32 [1, L, width], any row stride) into heads, applies the
// per-head norm and the rotary embedding where given, and writes them to `target`: norm
// then rope, in float (the norm's sums in double). Work item t is head t / L at position
// t % L, so a head's positions are consecutive items: run(h * L, (h + 1) * L) prepares
// head h, for callers that hand heads to the threads that read them next.
class HeadPreparer {
public:
    // Heads read from the row (a fused projection's included) as `layout` places them.
    HeadPreparer(const tensor::Array& projected, int64_t headDim, const HeadLayout& layout,
                 const HeadNorm& norm, float eps, const RotaryTable* rotary, const HeadTarget& target);
    void run(int64_t firstItem, int64_t endItem) const;
    // Asks for the memory run() will touch for these items, so that the reads and writes
    // of several preparers wait for memory together rather than one after another.
    void prefetch(int64_t firstItem, int64_t endItem) const;

private:
    tensor::Array m_source;
    const float* m_base = nullptr; // m_source's first value
    int64_t m_dim, m_positions = 0, m_rowStride = 0;
    const float* headRow(int64_t i, int64_t h) const
    {
        return m_base + i * m_rowStride + m_layout.start + (h / m_layout.perGroup) * m_layout.groupStride +
               (h % m_layout.perGroup) * m_dim;
    }
    float m_eps;
    const float* m_norm = nullptr;
    int64_t m_normStride = 0;
    bool m_layerNorm = false;
    const float* m_normBias = nullptr;
    HeadLayout m_layout;
    const RotaryTable* m_rotary;
    HeadTarget m_target;
};

} // namespace lm::detail
