/*
 * Computes the angle tables for rotary position encoding and places rows of embeddings into a
 * pass. scaledInverseFrequencies bends the plain geometric series by the config's scaling kind;
 * scaledRotary and multimodalRotary build tables from it, both passing offset + L as the length so
 * that length-dependent scaling sees where the pass ends. replaceRows and addRows stand apart:
 * they check shapes and indices and return float32 arrays.
 */
#include "Rotary.h"

#include "lm/model/ModelError.h"

#include <tensor/ops.h>

#include <algorithm>
#include <cmath>

namespace lm::detail {

namespace {

// One frequency per pair of dims, falling geometrically from 1: with base 10000 and 4 dims the
// pairs get 1 and 0.01.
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
    // Bounds in positions per full turn: with an original length of 8192 and factors 1 and 4,
    // pairs slower than 8192 are divided by the factor and pairs faster than 2048 are left alone.
    const double lowWavelen = double(s.originalMaxPositions) / s.lowFreqFactor;
    const double highWavelen = double(s.originalMaxPositions) / s.highFreqFactor;
    for (double& f : inv) {
        const double wavelen = 2.0 * M_PI / f;
        if (wavelen > lowWavelen) {
            f /= s.factor;
        } else if (wavelen >= highWavelen) {
            // Runs from 0 at lowWavelen to 1 at highWavelen, so the blend meets both neighbours
            // without a jump. With the numbers above, a wavelength of 4096 gives (2 - 1) / (4 - 1)
            // = 1/3.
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
    // Solves base^(-2j / dims) x length / 2 pi = rotations for the pair index j. More rotations
    // give a smaller index, hence betaFast sets the low end of the ramp.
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
    // Keeps the ramp below from dividing by zero when both ends meet.
    if (low == high)
        high += 0.001;
    for (size_t j = 0; j < inv.size(); ++j) {
        const double ramp = std::clamp((double(j) - low) / (high - low), 0.0, 1.0);
        // 1 up to low and 0 from high on; halfway, with factor 4, the frequency becomes 0.5 / 4 +
        // 0.5 = 0.625 of what it was.
        const double kept = 1.0 - ramp;
        inv[j] = inv[j] / s.factor * (1.0 - kept) + inv[j] * kept;
    }
}

} // namespace

double yarnMscale(double factor, double m)
{
    // With m = 1 a factor of 4 gives 0.1 x 1.386 + 1 = 1.139; a factor of 1 or less stretches
    // nothing and gives 1.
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
        // The stretch is 1 at the original length, so the base grows without a jump; factor 2 at
        // twice that length gives 2 x 2 - 1 = 3. The last pair's exponent is -(dims - 2) / dims,
        // which this power cancels, so its frequency falls by exactly the stretch.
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
        // The whole table switches once the pass ends beyond the original length. The loop indexes
        // it by pair, so it must hold dims / 2 divisors.
        const auto& factors = totalPositions > s.originalMaxPositions ? s.longFactor : s.shortFactor;
        for (size_t j = 0; j < inv.size(); ++j)
            inv[j] /= factors[j];
        break;
    }
    // Dynamic scaling lands here too, as its changed base already went into plainInverse.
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
    // longrope tests the same end, offset + L, as scaledInverseFrequencies, so that the factor
    // table and the magnitude switch in the same pass.
    if (s.kind == RopeScalingKind::yarn)
        magnitude = s.attentionFactor;
    else if (s.kind == RopeScalingKind::longrope)
        magnitude = offset + L > s.originalMaxPositions ? s.longAttentionFactor : s.attentionFactor;
    return rotaryTable(L, offset, scaledInverseFrequencies(c, offset + L), magnitude, c.ropeInterleaved);
}

RotaryTable multimodalRotary(const ModelConfig& c, int64_t L, int64_t offset, const ForwardExtras* extras)
{
    const std::vector<float> inv = scaledInverseFrequencies(c, offset + L);
    RotaryTable t;
    t.half = int64_t(inv.size());
    t.cosines.resize(size_t(L * t.half));
    t.sines.resize(t.cosines.size());
    // Which of the three positions each pair follows.
    std::vector<int> part(inv.size(), 2);
    size_t j = 0;
    if (c.mropeInterleaved) {
        // Pair j follows height when j % 3 == 1, width when j % 3 == 2, each within its
        // section's 3 x count pairs; all others follow time.
        std::fill(part.begin(), part.end(), 0);
        for (size_t s = 1; s < c.mropeSection.size() && s < 3; ++s)
            for (size_t k = s; k < part.size() && k < size_t(3 * c.mropeSection[s]); k += 3)
                part[k] = int(s);
    } else {
        // Sections of 2, 3 and 3 pairs give 0 0 1 1 1 2 2 2; pairs beyond the sections keep the
        // initial 2.
        for (size_t s = 0; s < c.mropeSection.size() && s < 3; ++s)
            for (int64_t n = 0; n < c.mropeSection[s] && j < part.size(); ++n)
                part[j++] = int(s);
    }
    const bool given = extras && !extras->positions.empty();
    if (given && extras->positions.size() != size_t(3 * L))
        throw ModelError("multimodal positions cover " + std::to_string(extras->positions.size()) +
                         " values, expected 3 x " + std::to_string(L));
    const int64_t shift = extras ? extras->positionShift : 0;
    for (int64_t i = 0; i < L; ++i) {
        for (size_t k = 0; k < inv.size(); ++k) {
            // positions holds L temporal values, then L heights, then L widths: with L = 5, a
            // height pair of token 2 reads entry 1 x 5 + 2 = 7.
            const double pos = given ? double(extras->positions[size_t(part[k]) * size_t(L) + size_t(i)])
                                     : double(offset + i + shift);
            const float th = float(pos) * inv[k];
            t.cosines[size_t(i * t.half) + k] = std::cos(th);
            t.sines[size_t(i * t.half) + k] = std::sin(th);
        }
    }
    return t;
}

tensor::Array replaceRows(const tensor::Array& x, const tensor::Array& rows, const std::vector<int64_t>& at)
{
    const int64_t L = x.shape(0), H = x.shape(1);
    if (rows.ndim() != 2 || rows.shape(0) != int64_t(at.size()) || rows.shape(1) != H)
        throw ModelError("embeddings to place do not fit: expected [" + std::to_string(at.size()) + ", " +
                         std::to_string(H) + "]");
    tensor::Array out = tensor::copy(tensor::astype(x, tensor::float32));
    // The loop below steps through raw memory in strides of H, so the rows must lie densely in
    // order.
    const tensor::Array src = tensor::contiguous(tensor::astype(rows, tensor::float32));
    float* o = out.mutable_data<float>();
    const float* r = src.data<float>();
    // A bad index throws and the partly filled result is dropped. If an index repeats, the last of
    // its rows stays.
    for (size_t n = 0; n < at.size(); ++n) {
        if (at[n] < 0 || at[n] >= L)
            throw ModelError("embedding row placed at " + std::to_string(at[n]) + ", outside the pass of " +
                             std::to_string(L));
        std::copy(r + int64_t(n) * H, r + int64_t(n + 1) * H, o + at[n] * H);
    }
    return out;
}

tensor::Array addRows(const tensor::Array& x, const tensor::Array& rows, const std::vector<int64_t>& at)
{
    const int64_t L = x.shape(1), H = x.shape(2);
    if (rows.ndim() != 2 || rows.shape(0) != int64_t(at.size()) || rows.shape(1) != H)
        throw ModelError("rows to add do not fit: expected [" + std::to_string(at.size()) + ", " +
                         std::to_string(H) + "]");
    tensor::Array out = tensor::copy(tensor::astype(x, tensor::float32));
    const tensor::Array src = tensor::contiguous(tensor::astype(rows, tensor::float32));
    float* o = out.mutable_data<float>();
    const float* r = src.data<float>();
    // Unlike in replaceRows, an index given twice receives both rows.
    for (size_t n = 0; n < at.size(); ++n) {
        if (at[n] < 0 || at[n] >= L)
            throw ModelError("row added at " + std::to_string(at[n]) + ", outside the pass of " +
                             std::to_string(L));
        float* dst = o + at[n] * H;
        const float* add = r + int64_t(n) * H;
        for (int64_t i = 0; i < H; ++i)
            dst[i] += add[i];
    }
    return out;
}

} // namespace lm::detail
