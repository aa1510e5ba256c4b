/*
 * Resizes 8-bit RGB images with bicubic, bilinear or Lanczos filters. A resize is split into a
 * horizontal and then a vertical pass, each skipped when that side already has the wanted length.
 * A pass first works out, for each output position, which input pixels it reads and their
 * fixed-point weights, then applies them to the three channels and clips to a byte. Bicubic has
 * its own pass, while the other two share one that takes the filter as a parameter; both round and
 * clip the same way.
 */
#include "lm/vision/Resample.h"

#include "lm/vision/ImageError.h"

#include <algorithm>
#include <cmath>

namespace lm::vision {

namespace {

// Comes to 22 fraction bits, so a weight of 1.0 is stored as 4194304.
constexpr int kPrecisionBits = 32 - 8 - 2;

// Cubic kernel, 1 at the centre and 0 at distances 1 and 2. Between 1 and 2 it is negative,
// -0.0625 at 1.5, so a weighted sum can leave the byte range and needs clip8.
double bicubic(double x)
{
    constexpr double a = -0.5;
    x = std::abs(x);
    if (x < 1.0)
        return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    if (x < 2.0)
        return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
    return 0.0;
}

// The input span and fixed-point weights of each output sample along one axis.
struct Taps {
    int64_t size = 0; // weights per output sample
    std::vector<int64_t> first, count;
    std::vector<int32_t> weights; // [out, size]
};

Taps taps(int64_t in, int64_t out)
{
    const double scale = double(in) / double(out);
    // When shrinking, the filter is stretched by the scale so that every input pixel contributes;
    // when enlarging, it keeps its natural width. Going from 8 to 4 pixels gives scale 2, support
    // 4 and room for 9 weights.
    const double filterScale = std::max(scale, 1.0);
    const double support = 2.0 * filterScale;
    Taps t;
    t.size = int64_t(std::ceil(support)) * 2 + 1;
    t.first.resize(size_t(out));
    t.count.resize(size_t(out));
    t.weights.assign(size_t(out * t.size), 0);
    std::vector<double> k(size_t(t.size));
    for (int64_t o = 0; o < out; ++o) {
        // Pixel centres lie at half positions. For 8 to 4, output 0 is centred at 1.0 and its span
        // is cut at the left edge to pixels 0 to 4.
        const double center = (double(o) + 0.5) * scale;
        int64_t lo = int64_t(center - support + 0.5);
        lo = std::max<int64_t>(lo, 0);
        int64_t hi = int64_t(center + support + 0.5);
        // From here hi is a count relative to lo, no longer an end position.
        hi = std::min(hi, in) - lo;
        hi = std::min(hi, t.size);
        double sum = 0.0;
        for (int64_t x = 0; x < hi; ++x) {
            const double w = bicubic((double(x + lo) - center + 0.5) / filterScale);
            k[size_t(x)] = w;
            sum += w;
        }
        for (int64_t x = 0; x < hi; ++x) {
            // Dividing by the sum makes the weights add up to 1 even where the edge cut the span,
            // so flat colour keeps its value there. A zero sum is left undivided.
            const double w = sum != 0.0 ? k[size_t(x)] / sum : k[size_t(x)];
            const double fixed = w * double(1 << kPrecisionBits);
            // The cast drops the fraction, so half is added away from zero to round negative
            // weights as evenly as positive ones.
            t.weights[size_t(o * t.size + x)] = int32_t(w < 0 ? -0.5 + fixed : 0.5 + fixed);
        }
        t.first[size_t(o)] = lo;
        t.count[size_t(o)] = std::max<int64_t>(hi, 0);
    }
    return t;
}

// Both limits are tested before the shift, so overshoot becomes 255 or 0 instead of wrapping
// around in the byte.
uint8_t clip8(int64_t v)
{
    if (v >= (int64_t(255) << kPrecisionBits))
        return 255;
    if (v <= 0)
        return 0;
    return uint8_t(v >> kPrecisionBits);
}

// One pass along rows (horizontal) or columns (vertical) of an RGB image.
RgbImage pass(const RgbImage& in, int64_t outW, int64_t outH, bool horizontal)
{
    RgbImage out{outW, outH, std::vector<uint8_t>(size_t(outW * outH * 3))};
    const Taps t = horizontal ? taps(in.width, outW) : taps(in.height, outH);
    for (int64_t y = 0; y < outH; ++y) {
        for (int64_t x = 0; x < outW; ++x) {
            const int64_t o = horizontal ? x : y;
            const int32_t* w = t.weights.data() + o * t.size;
            for (int64_t ch = 0; ch < 3; ++ch) {
                // Starting at one half in fixed point makes the shift in clip8 round to nearest.
                int64_t sum = int64_t(1) << (kPrecisionBits - 1);
                for (int64_t i = 0; i < t.count[size_t(o)]; ++i) {
                    const int64_t at = t.first[size_t(o)] + i;
                    const int64_t src = horizontal ? (y * in.width + at) : (at * in.width + x);
                    sum += int64_t(in.pixels[size_t(src * 3 + ch)]) * w[i];
                }
                out.pixels[size_t((y * outW + x) * 3 + ch)] = clip8(sum);
            }
        }
    }
    return out;
}

} // namespace

RgbImage resizeBicubic(const RgbImage& image, int64_t width, int64_t height)
{
    // The sides are tested before their product, so the multiplication only sees bounded values.
    if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide ||
        width * height > kMaxImagePixels)
        throw ImageError("cannot resize to " + std::to_string(width) + "x" + std::to_string(height));
    if (image.width <= 0 || image.height <= 0 ||
        int64_t(image.pixels.size()) != image.width * image.height * 3)
        throw ImageError("image to resize holds no pixels or the wrong number of bytes");
    // Works on a copy, which is returned as it is when the size already matches. The first pass
    // keeps the old height, and its rounded bytes feed the second, so swapping the passes could
    // change the result slightly.
    RgbImage current = image;
    if (width != image.width)
        current = pass(current, width, image.height, true);
    if (height != image.height)
        current = pass(current, width, height, false);
    return current;
}

} // namespace lm::vision

namespace lm::vision {

namespace {

// A filter of the resampler and its support at scale 1.
struct Filter {
    double (*weight)(double);
    double support;
};

double triangle(double x)
{
    x = std::abs(x);
    return x < 1.0 ? 1.0 - x : 0.0;
}

// A sinc windowed by a wider sinc, zero outside three pixels. The inner test gives the limit 1 at
// zero, where the quotient would be 0 / 0.
double lanczos3(double x)
{
    auto sinc = [](double v) {
        if (v == 0.0)
            return 1.0;
        v *= M_PI;
        return std::sin(v) / v;
    };
    return x >= -3.0 && x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

// resizeBicubic's pass with any filter: spans and 22-bit weights as there.
RgbImage filterPass(const RgbImage& in, int64_t outW, int64_t outH, bool horizontal, Filter f)
{
    const int64_t inSize = horizontal ? in.width : in.height, outSize = horizontal ? outW : outH;
    const double scale = double(inSize) / double(outSize);
    const double filterScale = std::max(scale, 1.0);
    // The filter's own reach, stretched when shrinking: Lanczos from 12 to 4 pixels has scale 3,
    // support 9 and 19 weights a sample.
    const double support = f.support * filterScale;
    const int64_t size = int64_t(std::ceil(support)) * 2 + 1;
    std::vector<int64_t> first(static_cast<size_t>(outSize)), count(static_cast<size_t>(outSize));
    std::vector<int32_t> weights(size_t(outSize * size), 0);
    std::vector<double> k(static_cast<size_t>(size));
    for (int64_t o = 0; o < outSize; ++o) {
        const double center = (double(o) + 0.5) * scale;
        const int64_t lo = std::max<int64_t>(int64_t(center - support + 0.5), 0);
        // The number of input pixels read. Bilinear from 2 to 4 pixels centres output 1 at 0.75
        // and reads both, weighted 0.75 and 0.25; output 0 reads only pixel 0, whose 0.75 is
        // normalized to 1.
        const int64_t n = std::min(std::min(int64_t(center + support + 0.5), inSize) - lo, size);
        double sum = 0.0;
        for (int64_t x = 0; x < n; ++x)
            sum += k[size_t(x)] = f.weight((double(x + lo) - center + 0.5) / filterScale);
        for (int64_t x = 0; x < n; ++x) {
            const double w = sum != 0.0 ? k[size_t(x)] / sum : k[size_t(x)];
            const double fixed = w * double(1 << kPrecisionBits);
            weights[size_t(o * size + x)] = int32_t(w < 0 ? -0.5 + fixed : 0.5 + fixed);
        }
        first[size_t(o)] = lo;
        count[size_t(o)] = std::max<int64_t>(n, 0);
    }
    RgbImage out{outW, outH, std::vector<uint8_t>(size_t(outW * outH * 3))};
    for (int64_t y = 0; y < outH; ++y)
        for (int64_t x = 0; x < outW; ++x) {
            const int64_t o = horizontal ? x : y;
            const int32_t* w = weights.data() + o * size;
            for (int64_t ch = 0; ch < 3; ++ch) {
                int64_t sum = int64_t(1) << (kPrecisionBits - 1);
                for (int64_t i = 0; i < count[size_t(o)]; ++i) {
                    const int64_t at = first[size_t(o)] + i;
                    const int64_t src = horizontal ? (y * in.width + at) : (at * in.width + x);
                    sum += int64_t(in.pixels[size_t(src * 3 + ch)]) * w[i];
                }
                out.pixels[size_t((y * outW + x) * 3 + ch)] = clip8(sum);
            }
        }
    return out;
}

// Makes the same checks and runs the same pass order as resizeBicubic, handing the filter on to
// both passes.
RgbImage resizeWith(const RgbImage& image, int64_t width, int64_t height, Filter f)
{
    if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide ||
        width * height > kMaxImagePixels)
        throw ImageError("cannot resize to " + std::to_string(width) + "x" + std::to_string(height));
    if (image.width <= 0 || image.height <= 0 ||
        int64_t(image.pixels.size()) != image.width * image.height * 3)
        throw ImageError("image to resize holds no pixels or the wrong number of bytes");
    RgbImage current = image;
    if (width != image.width)
        current = filterPass(current, width, image.height, true, f);
    if (height != image.height)
        current = filterPass(current, width, height, false, f);
    return current;
}

} // namespace

RgbImage resizeBilinear(const RgbImage& image, int64_t width, int64_t height)
{
    // The support must match where the weight function reaches zero: a smaller one would cut the
    // filter off, a larger one would only add zero weights.
    return resizeWith(image, width, height, {triangle, 1.0});
}

RgbImage resizeLanczos(const RgbImage& image, int64_t width, int64_t height)
{
    return resizeWith(image, width, height, {lanczos3, 3.0});
}

} // namespace lm::vision
