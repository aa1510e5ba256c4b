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
