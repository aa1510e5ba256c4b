#pragma once

#include "HeadPreparation.h"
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

} // namespace lm::detail
