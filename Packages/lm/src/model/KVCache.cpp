#include "lm/model/KVCache.h"

#include "lm/model/ModelError.h"

#include <tensor/Half.h>
#include <tensor/memory.h>
#include <tensor/ops.h>

#include <algorithm>

#include <cstring>

namespace lm {

using tensor::Array;

namespace {
constexpr int64_t kBlock = 256;
constexpr int64_t kCommitAhead = 128;

// src [1, heads, rows, dim] into dst's rows [at, at + rows) of every head.
void writeRows(Array& dst, const Array& src, int64_t at, int64_t capacity)
{
    const int64_t heads = src.shape(1), rows = src.shape(2), dim = src.shape(3);
    uint16_t* d = dst.mutable_data<uint16_t>();
    if (src.dtype() == tensor::float16) {
        Array s = tensor::contiguous(src);
        const uint16_t* p = s.data<uint16_t>();
        for (int64_t h = 0; h < heads; ++h)
            std::memcpy(d + (h * capacity + at) * dim, p + h * rows * dim,
                        size_t(rows * dim) * sizeof(uint16_t));
        return;
    }
    Array s = tensor::contiguous(tensor::astype(src, tensor::float32));
    const float* p = s.data<float>();
    for (int64_t h = 0; h < heads; ++h)
        tensor::narrow_to_half(p + h * rows * dim, d + (h * capacity + at) * dim, rows * dim);
}
} // namespace

KVCache::KVCache(int64_t layers, int64_t kvHeads, int64_t headDim, size_t oneBlockBytes)
    : m_kvHeads(kvHeads), m_headDim(headDim), m_oneBlockBytes(oneBlockBytes), m_keys(size_t(layers)),
      m_values(size_t(layers))
{
}

void KVCache::reserve(int64_t positions)
{
    if (positions > m_capacity) {
        const int64_t newCapacity = (positions + kBlock - 1) / kBlock * kBlock;
        // Keys and values on large pages: decoding reads all of them for each token, after
        // the weights have pushed their page tables out of cache. One block for every
        // layer while that is small, else one per layer, so that growing never holds much
        // more than one copy of the cache. Rows past the length are never read: no zero
        // fill (commitThrough backs the positions asked for).
        const int64_t perArray = m_kvHeads * newCapacity * m_headDim;
        const size_t layers = m_keys.size();
        const bool oneBlock = size_t(2 * layers) * size_t(perArray) * sizeof(uint16_t) <= m_oneBlockBytes;
        Array block;
        int64_t at = 0;
        for (size_t layer = 0; layer < layers; ++layer) {
            if (layer == 0 || !oneBlock) {
                const int64_t values = perArray * 2 * int64_t(oneBlock ? layers : 1);
                block = Array::uninitialized({values}, tensor::float16);
                tensor::advise_huge_pages(block.mutable_data<uint16_t>(), size_t(values) * sizeof(uint16_t));
                at = 0;
            }
            for (Array* a : {&m_keys[layer], &m_values[layer]}) {
                Array grown = tensor::reshape(tensor::slice_axis(block, 0, at, at + perArray),
                                              {1, m_kvHeads, newCapacity, m_headDim});
                at += perArray;
                if (m_capacity > 0 && m_length > 0)
                    writeRows(grown, tensor::slice_axis(*a, 2, 0, m_length), 0, newCapacity);
                *a = grown;
            }
        }
        m_capacity = newCapacity;
        m_committed = m_length;
    }
    commitThrough(positions);
}

void KVCache::commitThrough(int64_t positions)
{
    if (positions <= m_committed)
        return;
    const int64_t to = std::min(m_capacity, std::max(positions, m_committed + kCommitAhead));
    const size_t bytes = size_t((to - m_committed) * m_headDim) * sizeof(uint16_t);
    for (auto* arrays : {&m_keys, &m_values})
        for (Array& a : *arrays) {
            uint16_t* rows = a.mutable_data<uint16_t>();
            for (int64_t h = 0; h < m_kvHeads; ++h)
                tensor::commit_pages(rows + (h * m_capacity + m_committed) * m_headDim, bytes);
        }
    m_committed = to;
}

std::pair<Array, Array> KVCache::append(int64_t layer, const Array& k, const Array& v)
{
    if (layer < 0 || size_t(layer) >= m_keys.size())
        throw ModelError("cache has no layer " + std::to_string(layer));
    const int64_t tokens = k.shape(2);
    reserve(m_length + tokens);
    writeRows(m_keys[size_t(layer)], k, m_length, m_capacity);
    writeRows(m_values[size_t(layer)], v, m_length, m_capacity);
    return view(layer, m_length + tokens);
}

std::pair<Array, Array> KVCache::view(int64_t layer, int64_t positions) const
{
    if (layer < 0 || size_t(layer) >= m_keys.size())
        throw ModelError("cache has no layer " + std::to_string(layer));
    return {tensor::slice_axis(m_keys[size_t(layer)], 2, 0, positions),
            tensor::slice_axis(m_values[size_t(layer)], 2, 0, positions)};
}

} // namespace lm
