/*
 * Fits an image onto the best of several canvas sizes, cuts the canvas into square tiles, and adds
 * a resized copy of the whole image. selectBestResolution() picks the canvas and anyresImage()
 * does the scaling, padding and cutting. unpaddedWindow() works out afterwards which part of a
 * feature grid shows the image and not the black border.
 */
#include "lm/vision/LlavaNextImage.h"

#include "lm/vision/ImageError.h"
#include "lm/vision/Resample.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lm::vision {

namespace {

// Python's int(round(v, 7)) for the non-negative values here: rounding to 7 decimals
// first keeps 23.9999999 from becoming 23.
int64_t roundedDown(double v)
{
    return int64_t(std::floor(std::nearbyint(v * 1e7) / 1e7));
}

} // namespace

Resolution selectBestResolution(int64_t height, int64_t width, const std::vector<Resolution>& candidates)
{
    // With no candidates this default value is returned, so callers need to pass at least one.
    Resolution best;
    int64_t mostShown = 0, leastWasted = std::numeric_limits<int64_t>::max();
    bool found = false;
    for (const Resolution& r : candidates) {
        const double scale = std::min(double(r.width) / double(width), double(r.height) / double(height));
        const int64_t w = int64_t(double(width) * scale), h = int64_t(double(height) * scale);
        // Capped at the image's own area, so that enlarging it earns a canvas no credit.
        const int64_t shown = std::min(w * h, width * height);
        const int64_t wasted = r.width * r.height - shown;
        // More shown pixels win, then less waste, then the earlier candidate. An image 1344 wide
        // and 672 high shows 225792 pixels on both 672x672 and 1008x336; the second wastes 112896
        // instead of 225792 and wins.
        if (!found || shown > mostShown || (shown == mostShown && wasted < leastWasted)) {
            best = r;
            mostShown = shown;
            leastWasted = wasted;
            found = true;
        }
    }
    return best;
}

AnyresImage anyresImage(const RgbImage& image, const std::vector<Resolution>& candidates, int64_t side)
{
    if (image.width <= 0 || image.height <= 0)
        throw ImageError("image holds no pixels");
    AnyresImage out;
    out.best = selectBestResolution(image.height, image.width, candidates);
    const Resolution target = out.best;
    // Scaled by the tighter side to fit the target, the other side rounded up within it.
    const double scaleW = double(target.width) / double(image.width);
    const double scaleH = double(target.height) / double(image.height);
    int64_t w = target.width, h = target.height;
    // The same image on 1008x336 has scales 0.75 and 0.5. The height is tighter, so w = 672 and h
    // = 336, which leaves a border of 168 on the left and right. The min keeps a rounding error in
    // the product from passing the canvas.
    if (scaleW < scaleH)
        h = std::min(int64_t(std::ceil(double(image.height) * scaleW)), target.height);
    else
        w = std::min(int64_t(std::ceil(double(image.width) * scaleH)), target.width);
    const RgbImage resized = (w == image.width && h == image.height) ? image : resizeBicubic(image, w, h);

    // Centred on black, the odd pixel of padding going to the bottom and right.
    const int64_t top = (target.height - h) / 2, left = (target.width - w) / 2;
    RgbImage padded{target.width, target.height,
                    std::vector<uint8_t>(size_t(target.width * target.height * 3), 0)};
    for (int64_t y = 0; y < h; ++y)
        std::copy_n(&resized.pixels[size_t(y * w * 3)], w * 3,
                    &padded.pixels[size_t(((top + y) * target.width + left) * 3)]);
    // The canvas sides should be multiples of side, which must not be zero: a remainder at the
    // right or bottom would reach no tile.
    for (int64_t ty = 0; ty < target.height / side; ++ty)
        for (int64_t tx = 0; tx < target.width / side; ++tx) {
            RgbImage tile{side, side, std::vector<uint8_t>(size_t(side * side * 3))};
            for (int64_t y = 0; y < side; ++y)
                std::copy_n(&padded.pixels[size_t(((ty * side + y) * target.width + tx * side) * 3)],
                            side * 3, &tile.pixels[size_t(y * side * 3)]);
            out.tiles.push_back(std::move(tile));
        }
    out.base = (image.width == side && image.height == side) ? image : resizeBicubic(image, side, side);
    return out;
}

FeatureWindow unpaddedWindow(int64_t height, int64_t width, int64_t gridHeight, int64_t gridWidth)
{
    FeatureWindow window{0, gridHeight, 0, gridWidth};
    // A relatively wider image has its border above and below, any other at the left and right.
    // For the 1344x672 image on a grid 72 wide and 24 high, shown is 48 and padding 12, so columns
    // 12 to 60 remain.
    if (double(width) / double(height) > double(gridWidth) / double(gridHeight)) {
        const int64_t shown = roundedDown(double(height) * (double(gridWidth) / double(width)));
        const int64_t padding = (gridHeight - shown) / 2;
        window.top = padding;
        window.bottom = gridHeight - padding;
    } else {
        const int64_t shown = roundedDown(double(width) * (double(gridHeight) / double(height)));
        // Halving rounds down and both sides lose the same amount, so an odd difference leaves the
        // window one cell larger than shown.
        const int64_t padding = (gridWidth - shown) / 2;
        window.left = padding;
        window.right = gridWidth - padding;
    }
    return window;
}

} // namespace lm::vision
