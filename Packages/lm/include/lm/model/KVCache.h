#pragma once

#include <tensor/Array.h>

#include <cstdint>
#include <vector>

namespace lm {

// Keys and values of the positions seen so far, per layer, in float32. Grows in blocks,
// so appending a token does not copy the whole history.
class KVCache {
public:
    KVCache(int64_t layers, int64_t kvHeads, int64_t headDim);

    // Positions already stored (the next token's position).
    int64_t length() const { return m_length; }

    // Appends k and v ([1, kvHeads, L, headDim]) for `layer` at the current length and
    // returns views of all keys and values so far, [1, kvHeads, length + L, headDim].
    // Every layer appends the same L; advance() then moves the length on.
    std::pair<tensor::Array, tensor::Array> append(int64_t layer, const tensor::Array& k, const tensor::Array& v);
    void advance(int64_t tokens) { m_length += tokens; }

private:
    void reserve(int64_t capacity);

    int64_t m_kvHeads, m_headDim;
    int64_t m_length = 0;
    int64_t m_capacity = 0;
    std::vector<tensor::Array> m_keys, m_values;
};

} // namespace lm
