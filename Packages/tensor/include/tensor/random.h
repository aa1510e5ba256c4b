#pragma once
// Random arrays from keys. The generator is Threefry-2x32 with 20 rounds (Salmon et al.,
// "Parallel random numbers: as easy as 1, 2, 3", 2011), used in counter mode: element i
// depends only on the key and i, so draws are the same on every run and thread count.
//   uniform: the top 23 bits of a word as a float in [0, 1), scaled to [low, high)
//   normal:  Box-Muller over two uniform words
// A key is a uint32 array of shape [2]. Calls without a key split the global key, which
// `seed` resets.

#include <optional>

#include "tensor/Array.h"

namespace tensor::random {

Array key(uint64_t seed);
// `num` new keys from one, shape [num, 2].
Array split(const Array& key, int num = 2);
void seed(uint64_t s);

// Raw 32-bit words.
Array bits(const Shape& shape, const std::optional<Array>& key = {});
Array uniform(const Shape& shape, float low = 0.0f, float high = 1.0f, Dtype dtype = float32,
              const std::optional<Array>& key = {});
Array normal(const Shape& shape, Dtype dtype = float32, float loc = 0.0f, float scale = 1.0f,
             const std::optional<Array>& key = {});

// Indices drawn with probabilities softmax(logits) along `axis` (Gumbel-max: the argmax
// of logits plus Gumbel noise), uint32, the axis removed.
Array categorical(const Array& logits, int axis = -1, const std::optional<Array>& key = {});

}  // namespace tensor::random
