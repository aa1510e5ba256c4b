/*
 * Turns encoded image data, or pixels already decoded, into an RgbImage of three bytes a pixel.
 * Both ways pass checkSize(), and decoding reads the dimensions from the header first, so that an
 * oversized image is refused before memory is spent on its pixels. decodeImageFile() reads a file
 * whole, hands it to decodeImage() and puts the file's name into the errors.
 */
#include "lm/vision/Image.h"

#include "lm/vision/ImageError.h"

#include <stb/stb_image.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

namespace lm::vision {

namespace {
void checkSize(int64_t width, int64_t height)
{
    if (width <= 0 || height <= 0)
        throw ImageError("image has no pixels (" + std::to_string(width) + "x" + std::to_string(height) +
                         ")");
    // The sides are tested before the product: a PNG header can claim nearly 2^32 for each, and
    // their product would overflow 64 bits.
    if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels)
        throw ImageError("image of " + std::to_string(width) + "x" + std::to_string(height) +
                         " pixels is larger than the " + std::to_string(kMaxImagePixels) +
                         " pixels an image may have");
}
} // namespace

RgbImage rgbImage(int64_t width, int64_t height, std::vector<uint8_t> pixels)
{
    checkSize(width, height);
    // The size check above also keeps this product in range.
    if (int64_t(pixels.size()) != width * height * 3)
        throw ImageError("image of " + std::to_string(width) + "x" + std::to_string(height) + " has " +
                         std::to_string(pixels.size()) + " bytes, expected " +
                         std::to_string(width * height * 3));
    return RgbImage{width, height, std::move(pixels)};
}

RgbImage decodeImage(std::string_view encoded)
{
    if (encoded.empty())
        throw ImageError("image data is empty");
    // The limit also keeps the length within the int that stb takes.
    if (encoded.size() > size_t(1) << 30)
        throw ImageError("image file is larger than 1 GiB");
    const auto* bytes = reinterpret_cast<const stbi_uc*>(encoded.data());
    const int length = int(encoded.size());
    // stb refuses a PNG whose pixels pass 2^30 bytes without saying why: its header
    // names the size first.
    const auto* u = reinterpret_cast<const uint8_t*>(encoded.data());
    // The width and height are big-endian numbers at bytes 16 and 20 of a PNG, so 24 bytes must be
    // present before they are read.
    if (encoded.size() >= 24 && std::string_view(encoded.data() + 1, 3) == "PNG") {
        auto be32 = [&](size_t at) {
            return int64_t(u[at]) << 24 | int64_t(u[at + 1]) << 16 | int64_t(u[at + 2]) << 8 |
                   int64_t(u[at + 3]);
        };
        checkSize(be32(16), be32(20));
    }
    int w = 0, h = 0, channels = 0;
    if (!stbi_info_from_memory(bytes, length, &w, &h, &channels))
        throw ImageError(std::string("image cannot be read: ") + stbi_failure_reason());
    checkSize(w, h);
    // stb fills a JPEG cut short with grey rather than failing; a complete one ends with
    // its end-of-image marker (give or take a trailer some cameras append).
    if (encoded.size() > 2 && uint8_t(encoded[0]) == 0xFF && uint8_t(encoded[1]) == 0xD8) {
        // Looks at no more than the last 4096 bytes and leaves out the two-byte start marker. A
        // file of 3 bytes leaves a tail of 1, which cannot hold the marker, so it counts as
        // truncated.
        const size_t tail = std::min<size_t>(encoded.size() - 2, 4096);
        if (encoded.substr(encoded.size() - tail).find("\xFF\xD9") == std::string_view::npos)
            throw ImageError("JPEG data is truncated (no end-of-image marker)");
    }
    // Asks for 3 channels whatever the file holds, so n below uses 3 and not channels. The pointer
    // frees stb's buffer even if building the vector throws.
    std::unique_ptr<stbi_uc, void (*)(void*)> data(stbi_load_from_memory(bytes, length, &w, &h, &channels, 3),
                                                   stbi_image_free);
    if (!data)
        throw ImageError(std::string("image cannot be decoded: ") + stbi_failure_reason());
    checkSize(w, h);
    const size_t n = size_t(w) * size_t(h) * 3;
    return RgbImage{w, h, std::vector<uint8_t>(data.get(), data.get() + n)};
}

RgbImage decodeImageFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ImageError("image file " + path.string() + " cannot be opened");
    std::stringstream buffer;
    buffer << in.rdbuf();
    // An empty file gives an empty string here, which decodeImage() reports.
    const std::string bytes = buffer.str();
    try {
        return decodeImage(bytes);
    } catch (const ImageError& e) {
        // The message must have at least eight characters, or substr throws an exception of its
        // own.
        throw ImageError(path.filename().string() + ": " + std::string(e.what()).substr(8));
    }
}

} // namespace lm::vision
