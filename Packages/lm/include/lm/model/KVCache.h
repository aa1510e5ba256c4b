#pragma once

#include <tensor/Array.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lm {

// Keys and values of the positions seen so far, per layer, in float16 (half the bytes
// attention streams per token). Grows in blocks, so appending a token does not copy the
// whole history.
class KVCache {
public:
    // The keys and values of every layer are one allocation while they fit in
    // `oneBlockBytes`, else one per layer.
    static constexpr size_t kOneBlockBytes = size_t(512) << 20;
    KVCache(int64_t layers, int64_t kvHeads, int64_t headDim, size_t oneBlockBytes = kOneBlockBytes);

    // Positions already stored (the next token's position).
    int64_t length() const { return m_length; }
    // Rows allocated per head: head h's row j starts at (h * capacity() + j) * headDim.
    int64_t capacity() const { return m_capacity; }

    // Makes room for `positions` in total, so a known prompt and reply grow the cache once.
    // Memory is backed a block of positions ahead of what is asked, a few calls per block
    // instead of a page fault per head and page as tokens arrive.
    void reserve(int64_t positions);

    // Appends k and v ([1, kvHeads, L, headDim], any float type) for `layer` at the
    // current length and returns views of all keys and values so far, float16
    // [1, kvHeads, length + L, headDim]. Every layer appends the same L; advance() then
    // moves the length on.
    std::pair<tensor::Array, tensor::Array> append(int64_t layer, const tensor::Array& k,
                                                   const tensor::Array& v);
    void advance(int64_t tokens) { m_length += tokens; }

    // The float16 bits of a layer's keys and values, laid out as capacity() says.
    const uint16_t* keys(int64_t layer) const { return m_keys[size_t(layer)].data<uint16_t>(); }
    const uint16_t* values(int64_t layer) const { return m_values[size_t(layer)].data<uint16_t>(); }
    // For writing new rows in place (after reserve()); advance() then takes them in.
    uint16_t* writableKeys(int64_t layer) { return m_keys[size_t(layer)].mutable_data<uint16_t>(); }
    uint16_t* writableValues(int64_t layer) { return m_values[size_t(layer)].mutable_data<uint16_t>(); }
    // Views of a layer's first `positions` keys and values, float16 [1, kvHeads, positions, headDim].
    std::pair<tensor::Array, tensor::Array> view(int64_t layer, int64_t positions) const;

private:
    int64_t m_kvHeads, m_headDim;
    size_t m_oneBlockBytes;
    int64_t m_length = 0;
    int64_t m_capacity = 0;
    int64_t m_committed = 0; // rows of every head backed with memory
    void commitThrough(int64_t positions);
    std::vector<tensor::Array> m_keys, m_values;
};

} // namespace lm
