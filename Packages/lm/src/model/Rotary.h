#pragma once

#include "HeadPreparation.h"
#include "lm/model/DecoderModel.h"
#include "lm/model/ModelConfig.h"

namespace lm::detail {

// Yarn's 0.1 m ln(factor) + 1: the softmax sharpening the stretched positions need.
double yarnMscale(double factor, double m);

// Inverse frequency of each rotary pair of the full-attention layers with the config's
// scaling, for a pass that ends at `totalPositions` (dynamic and longrope scaling change
// with the length, as they do where they were trained: only the new positions see it).
std::vector<float> scaledInverseFrequencies(const ModelConfig& c, int64_t totalPositions);

// The rotary table of positions [offset, offset + L) for the full-attention layers.
RotaryTable scaledRotary(const ModelConfig& c, int64_t L, int64_t offset);

// The rotary table of a pass of L tokens whose pairs turn with the temporal, height or width
// position the config's mrope sections give them: from `extras` when it holds positions,
// else offset + i + its shift in all three.
RotaryTable multimodalRotary(const ModelConfig& c, int64_t L, int64_t offset, const ForwardExtras* extras);

// `x` [L, H] with the rows at `at` replaced by the rows of `rows` [at.size(), H].
tensor::Array replaceRows(const tensor::Array& x, const tensor::Array& rows, const std::vector<int64_t>& at);

// `x` [1, L, H] with the rows of `rows` [at.size(), H] added at `at`.
tensor::Array addRows(const tensor::Array& x, const tensor::Array& rows, const std::vector<int64_t>& at);

} // namespace lm::detail
