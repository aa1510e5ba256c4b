#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace lm::vision {

// An 8-bit RGB image, rows top to bottom, three bytes a pixel.
struct RgbImage {
    int64_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

// The most pixels an image may have before it is decoded: an image this large would take
// more memory than any model resizes it for is worth.
inline constexpr int64_t kMaxImagePixels = int64_t(1) << 26; // 8192 x 8192
inline constexpr int64_t kMaxImageSide = 1 << 15;

// RGB bytes from the caller, checked: sides positive and within the limits, and the byte
// count width x height x 3. Throws ImageError.
RgbImage rgbImage(int64_t width, int64_t height, std::vector<uint8_t> pixels);

// Decodes a PNG, JPEG, BMP or GIF (its first frame) to RGB, alpha dropped. The size is read
// from the header and checked against the limits before any pixel is decoded. Throws
// ImageError naming what is wrong.
RgbImage decodeImage(std::string_view encoded);
RgbImage decodeImageFile(const std::filesystem::path& path);

} // namespace lm::vision
