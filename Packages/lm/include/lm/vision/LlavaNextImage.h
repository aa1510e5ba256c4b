#pragma once

#include "lm/vision/Image.h"

#include <utility>
#include <vector>

// LLaVA-NeXT's "anyres" image processing: the image laid out at the best of a list of
// resolutions in tiles of the tower's square, beside the whole image squeezed to one square;
// and which of the tiles' features stay once the padding is taken off again.

namespace lm::vision {

// A resolution (height, width) in pixels.
struct Resolution {
    int64_t height = 0, width = 0;
    bool operator==(const Resolution&) const = default;
};

// Of `candidates`, the one that shows most of the image's pixels once the image is scaled
// to fit it, the least area wasted breaking ties (the first of equals wins).
Resolution selectBestResolution(int64_t height, int64_t width, const std::vector<Resolution>& candidates);

struct AnyresImage {
    RgbImage base;               // the whole image resized to side x side
    std::vector<RgbImage> tiles; // side x side tiles of the image at `best`, row by row
    Resolution best;
};

// The image resized (bicubic) to fit `best` keeping its aspect ratio, centred on black, and
// cut into tiles of `side`; with the base image. Throws ImageError for an image that
// cannot be resized.
AnyresImage anyresImage(const RgbImage& image, const std::vector<Resolution>& candidates, int64_t side);

// The rows [top, bottom) and columns [left, right) of a grid of gridHeight x gridWidth
// features that show the image of height x width rather than the padding around it.
struct FeatureWindow {
    int64_t top = 0, bottom = 0, left = 0, right = 0;
};
FeatureWindow unpaddedWindow(int64_t height, int64_t width, int64_t gridHeight, int64_t gridWidth);

} // namespace lm::vision
