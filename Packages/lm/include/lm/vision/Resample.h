#pragma once

#include "lm/vision/Image.h"

namespace lm::vision {

// Resizes with the bicubic filter (a = -0.5) the image processors use, in two separable
// 8-bit passes (horizontal, then vertical) with the filter widened by the scale when
// shrinking and fixed-point weights rounded to 22 bits, so that the bytes are those the
// processors' resampler gives. Throws ImageError for a target without pixels or beyond the
// image limits.
RgbImage resizeBicubic(const RgbImage& image, int64_t width, int64_t height);

} // namespace lm::vision

namespace lm::vision {

// The same 8-bit two-pass resampler with the bilinear (triangle, support 1) and Lanczos
// (a = 3) filters, as processors name them with PIL's resample codes 2 and 1.
RgbImage resizeBilinear(const RgbImage& image, int64_t width, int64_t height);
RgbImage resizeLanczos(const RgbImage& image, int64_t width, int64_t height);

} // namespace lm::vision
