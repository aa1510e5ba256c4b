#include "Rotary.h"

#include <algorithm>
#include <cmath>

namespace lm::detail {

namespace {

std::vector<double> plainInverse(int64_t dims, double base)
{
    std::vector<double> inv(size_t(dims / 2));
    for (size_t j = 0; j < inv.size(); ++j)
        inv[j] = std::pow(base, -2.0 * double(j) / double(dims));
    return inv;
}

// Llama 3 stretches the low frequencies and blends the middle ones.
void llama3(const RopeScaling& s, std::vector<double>& inv)
{
    const double lowWavelen = double(s.originalMaxPositions) / s.lowFreqFactor;
    const double highWavelen = double(s.originalMaxPositions) / s.highFreqFactor;
    for (double& f : inv) {
        const double wavelen = 2.0 * M_PI / f;
        if (wavelen > lowWavelen) {
            f /= s.factor;
        } else if (wavelen >= highWavelen) {
            const double smooth = (double(s.originalMaxPositions) / wavelen - s.lowFreqFactor) /
                                  (s.highFreqFactor - s.lowFreqFactor);
            f = (1.0 - smooth) * f / s.factor + smooth * f;
        }
    }
}

// YaRN keeps the pairs that turn many times within the original length, stretches those that
// turn less than once, and ramps linearly between the two.
void yarn(const RopeScaling& s, int64_t dims, double base, std::vector<double>& inv)
{
    auto correctionDim = [&](double rotations) {
        return double(dims) * std::log(double(s.originalMaxPositions) / (rotations * 2.0 * M_PI)) /
               (2.0 * std::log(base));
    };
    double low = correctionDim(s.betaFast), high = correctionDim(s.betaSlow);
    if (s.truncate) {
        low = std::floor(low);
        high = std::ceil(high);
    }
    low = std::max(low, 0.0);
    high = std::min(high, double(dims - 1));
    if (low == high)
        high += 0.001;
    for (size_t j = 0; j < inv.size(); ++j) {
        const double ramp = std::clamp((double(j) - low) / (high - low), 0.0, 1.0);
        const double kept = 1.0 - ramp;
        inv[j] = inv[j] / s.factor * (1.0 - kept) + inv[j] * kept;
    }
}

} // namespace

double yarnMscale(double factor, double m)
{
    return factor <= 1.0 ? 1.0 : 0.1 * m * std::log(factor) + 1.0;
}

std::vector<float> scaledInverseFrequencies(const ModelConfig& c, int64_t totalPositions)
{
    const RopeScaling& s = c.ropeScaling;
    const int64_t dims = c.rotaryDims;
    double base = c.ropeTheta;
    if (s.kind == RopeScalingKind::dynamic && totalPositions > s.originalMaxPositions) {
        // NTK-aware: a larger base, so the lowest frequency spans the longer context.
        const double stretch =
            s.factor * double(totalPositions) / double(s.originalMaxPositions) - (s.factor - 1);
        base *= std::pow(stretch, double(dims) / double(dims - 2));
    }
    std::vector<double> inv = plainInverse(dims, base);
    switch (s.kind) {
    case RopeScalingKind::linear:
        for (double& f : inv)
            f /= s.factor;
        break;
    case RopeScalingKind::llama3:
        llama3(s, inv);
        break;
    case RopeScalingKind::yarn:
        yarn(s, dims, base, inv);
        break;
    case RopeScalingKind::longrope: {
        const auto& factors = totalPositions > s.originalMaxPositions ? s.longFactor : s.shortFactor;
        for (size_t j = 0; j < inv.size(); ++j)
            inv[j] /= factors[j];
        break;
    }
    default:
        break;
    }
    return std::vector<float>(inv.begin(), inv.end());
}

RotaryTable scaledRotary(const ModelConfig& c, int64_t L, int64_t offset)
{
    const RopeScaling& s = c.ropeScaling;
    // The kinds from before scaled variants keep the array library's rope arithmetic.
    if (!c.ropeInterleaved && c.rotaryDims == c.headDim) {
        if (s.kind == RopeScalingKind::none)
            return rotaryTable(L, offset, c.headDim, c.ropeTheta, 1.0f, std::nullopt);
        if (s.kind == RopeScalingKind::linear)
            return rotaryTable(L, offset, c.headDim, c.ropeTheta, 1.0f / s.factor, std::nullopt);
    }
    float magnitude = 1.0f;
    if (s.kind == RopeScalingKind::yarn)
        magnitude = s.attentionFactor;
    else if (s.kind == RopeScalingKind::longrope)
        magnitude = offset + L > s.originalMaxPositions ? s.longAttentionFactor : s.attentionFactor;
    return rotaryTable(L, offset, scaledInverseFrequencies(c, offset + L), magnitude, c.ropeInterleaved);
}

} // namespace lm::detail
