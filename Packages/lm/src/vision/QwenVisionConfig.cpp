/*
 * Reads the vision settings of three Qwen-VL layouts into one config and prepares images to match
 * it. Parsing settles the layout first, then the patch geometry, then the pixel limits that depend
 * on that geometry, and throws ModelError on values it cannot support. Image preparation picks a
 * size whose sides are multiples of one merged token, resamples if needed, and writes normalized
 * patches in the order the merger consumes them. That order and the divisibility of the sides are
 * what the patch loops rely on.
 */
#include "lm/vision/QwenVisionConfig.h"

#include "lm/model/ModelError.h"
#include "lm/vision/ImageError.h"
#include "lm/vision/Resample.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace lm::vision {

using nlohmann::json;

namespace {

// Returns a whole number in 1..most. Bounding sizes here also keeps later products of them small
// enough for int64_t.
int64_t count(const json& j, const char* key, std::optional<int64_t> fallback, int64_t most, const char* file)
{
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        if (!fallback)
            throw ModelError(std::string(file) + " lacks \"" + key + "\"");
        // The fallback is returned without a range check, so callers pass one that is already
        // valid, often the result of another count.
        return *fallback;
    }
    // A number written as 16.0 is refused, since the JSON library stores it as floating point.
    if (!it->is_number_integer())
        throw ModelError(std::string(file) + " member \"" + key + "\" is not a whole number");
    const int64_t v = it->get<int64_t>();
    // An unsigned value too large for int64_t turns negative in the conversion and is caught by
    // the lower bound.
    if (v <= 0 || v > most)
        throw ModelError(std::string(file) + " member \"" + key + "\" is " + std::to_string(v) +
                         ", outside 1.." + std::to_string(most));
    return v;
}

} // namespace

QwenVisionConfig QwenVisionConfig::fromJson(std::string_view modelType, const std::string& visionText,
                                            std::string_view preprocessorText)
{
    constexpr const char* kConfig = "config.json \"vision_config\"";
    constexpr const char* kPre = "preprocessor_config.json";
    // With exceptions switched off, malformed text parses to a discarded value, which is not an
    // object and so meets the same error as a wrong type.
    const json v = json::parse(visionText, nullptr, false);
    if (!v.is_object())
        throw ModelError("config.json lacks a \"vision_config\" object");
    const json p = json::parse(preprocessorText, nullptr, false);
    if (!p.is_object())
        throw ModelError("preprocessor_config.json is missing or not a JSON object");

    QwenVisionConfig c;
    // A type that matches neither name takes the last branch below, so the caller must have
    // settled that the model belongs to this family.
    c.windowed = modelType == "qwen2_5_vl";
    c.qwen3 = modelType == "qwen3_vl";
    c.depth = count(v, "depth", std::nullopt, 256, kConfig);
    c.heads = count(v, "num_heads", std::nullopt, 1024, kConfig);
    if (c.qwen3) {
        c.hiddenSize = count(v, "hidden_size", std::nullopt, 1 << 16, kConfig);
        c.intermediateSize = count(v, "intermediate_size", std::nullopt, 1 << 20, kConfig);
        c.outHiddenSize = count(v, "out_hidden_size", std::nullopt, 1 << 16, kConfig);
        c.activation = v.value("hidden_act", std::string("gelu_pytorch_tanh"));
        c.positionEmbeddings = count(v, "num_position_embeddings", std::nullopt, 1 << 20, kConfig);
        // Rounding the root and squaring it again avoids trusting the floating-point result: 2304
        // gives 48 and passes, while 2300 also rounds to 48 but 48 * 48 differs, so it throws.
        const auto side = int64_t(std::llround(std::sqrt(double(c.positionEmbeddings))));
        if (side * side != c.positionEmbeddings)
            throw ModelError(std::string(kConfig) + " \"num_position_embeddings\" is not a square grid");
        if (auto it = v.find("deepstack_visual_indexes"); it != v.end() && !it->is_null()) {
            if (!it->is_array())
                throw ModelError(std::string(kConfig) + " \"deepstack_visual_indexes\" is not a list");
            for (const json& i : *it) {
                if (!i.is_number_integer() || i.get<int64_t>() < 0 || i.get<int64_t>() >= c.depth)
                    throw ModelError(std::string(kConfig) + " \"deepstack_visual_indexes\" names a block "
                                                            "that is not there");
                // Order and repeats are kept as listed. An absent or null list leaves the vector
                // empty.
                c.deepstackBlocks.push_back(i.get<int64_t>());
            }
        }
    } else if (c.windowed) {
        c.hiddenSize = count(v, "hidden_size", std::nullopt, 1 << 16, kConfig);
        c.intermediateSize = count(v, "intermediate_size", std::nullopt, 1 << 20, kConfig);
        c.outHiddenSize = count(v, "out_hidden_size", std::nullopt, 1 << 16, kConfig);
        // The window is measured in pixels, so it can be checked against factor() once the patch
        // and merge sizes are known.
        c.windowSize = count(v, "window_size", 112, 1 << 16, kConfig);
        c.activation = v.value("hidden_act", std::string("silu"));
        if (auto it = v.find("fullatt_block_indexes"); it != v.end() && it->is_array())
            for (const json& i : *it) {
                if (!i.is_number_integer() || i.get<int64_t>() < 0 || i.get<int64_t>() >= c.depth)
                    throw ModelError(std::string(kConfig) + " \"fullatt_block_indexes\" names a block "
                                                            "that is not there");
                c.fullAttentionBlocks.push_back(i.get<int64_t>());
            }
    } else {
        // In this layout hidden_size means the output width and embed_dim the tower's own width.
        // The other two branches read hidden_size as the tower's width, so the keys must not be
        // unified.
        c.hiddenSize = count(v, "embed_dim", std::nullopt, 1 << 16, kConfig);
        c.outHiddenSize = count(v, "hidden_size", std::nullopt, 1 << 16, kConfig);
        const double ratio = v.value("mlp_ratio", 4.0);
        // The negated form also rejects NaN. The upper bound keeps the product below within range;
        // a width of 1280 with ratio 4 gives 5120.
        if (!(ratio > 0 && ratio <= 64))
            throw ModelError(std::string(kConfig) + " member \"mlp_ratio\" is out of range");
        c.intermediateSize = int64_t(double(c.hiddenSize) * ratio);
        c.activation = v.value("hidden_act", std::string("quick_gelu"));
    }
    if (c.activation != "silu" && c.activation != "quick_gelu" && c.activation != "gelu" &&
        c.activation != "gelu_pytorch_tanh")
        throw ModelError(std::string(kConfig) + " \"hidden_act\" \"" + c.activation + "\" is not supported");
    if (c.hiddenSize % c.heads != 0 || (c.hiddenSize / c.heads) % 4 != 0)
        throw ModelError(std::string(kConfig) + ": the tower's width " + std::to_string(c.hiddenSize) +
                         " does not split into " + std::to_string(c.heads) + " heads of a multiple of 4");
    // The inner count supplies the fallback: in_channels wins, then in_chans, then 3.
    c.inChannels = count(v, "in_channels", count(v, "in_chans", 3, 3, kConfig), 3, kConfig);
    if (c.inChannels != 3)
        throw ModelError(std::string(kConfig) + ": only 3-channel images are supported");

    // The processor's own values win where both give them: it cut the patches in training.
    c.patchSize = count(p, "patch_size", count(v, "patch_size", std::nullopt, 1024, kConfig), 1024, kPre);
    c.mergeSize = count(p, "merge_size", count(v, "spatial_merge_size", 2, 64, kConfig), 64, kPre);
    c.temporalPatchSize =
        count(p, "temporal_patch_size", count(v, "temporal_patch_size", 2, 16, kConfig), 16, kPre);
    // Must follow the patch and merge sizes, which factor() depends on. With patches of 14 and a
    // merge of 2, the default window of 112 spans 4 tokens per side.
    if (c.windowed && c.windowSize % c.factor() != 0)
        throw ModelError(std::string(kConfig) + " \"window_size\" is not a multiple of patch x merge size");

    // min/max pixels sit at the top, or in "size" as shortest_edge/longest_edge.
    std::optional<int64_t> minPixels, maxPixels;
    if (auto s = p.find("size"); s != p.end() && s->is_object()) {
        if (s->contains("shortest_edge"))
            minPixels = count(*s, "shortest_edge", std::nullopt, kMaxImagePixels, kPre);
        if (s->contains("longest_edge"))
            maxPixels = count(*s, "longest_edge", std::nullopt, kMaxImagePixels, kPre);
    }
    // Read after "size" so that the top-level members override it. A member that is present but
    // null throws here, because contains sees it and count has no fallback.
    if (p.contains("min_pixels"))
        minPixels = count(p, "min_pixels", std::nullopt, kMaxImagePixels, kPre);
    if (p.contains("max_pixels"))
        maxPixels = count(p, "max_pixels", std::nullopt, kMaxImagePixels, kPre);
    if (!minPixels || !maxPixels)
        throw ModelError("preprocessor_config.json gives no \"min_pixels\" and \"max_pixels\"");
    c.minPixels = *minPixels;
    c.maxPixels = *maxPixels;
    // The published processors' largest default is 16384 tokens; more than that is a broken
    // file rather than a choice, and would size the tower's work past any machine.
    if (c.maxPixels > kMaxImageTokens * c.factor() * c.factor())
        throw ModelError("preprocessor_config.json: max_pixels " + std::to_string(c.maxPixels) +
                         " is more than " + std::to_string(kMaxImageTokens) + " image tokens");
    // One token must fit within the maximum; with a factor of 28 that means at least 784 pixels.
    if (c.maxPixels < c.minPixels || c.maxPixels < c.factor() * c.factor())
        throw ModelError("preprocessor_config.json: max_pixels " + std::to_string(c.maxPixels) +
                         " is below min_pixels or below one token of " + std::to_string(c.factor()) + "x" +
                         std::to_string(c.factor()));
    // The arrays decay to pointers inside the pairs, so writing through out fills the config even
    // though the loop variable is a copy. An absent member keeps the config's default.
    for (auto [key, out] : {std::pair{"image_mean", c.mean}, std::pair{"image_std", c.std}}) {
        auto it = p.find(key);
        if (it == p.end())
            continue;
        if (!it->is_array() || it->size() != 3)
            throw ModelError(std::string(kPre) + " member \"" + key + "\" is not three numbers");
        for (size_t i = 0; i < 3; ++i) {
            if (!(*it)[i].is_number())
                throw ModelError(std::string(kPre) + " member \"" + key + "\" is not three numbers");
            out[i] = (*it)[i].get<float>();
        }
    }
    // The deviations divide each pixel in preprocessQwenImage, so zero, negative, NaN and infinite
    // values are refused.
    for (float s : c.std)
        if (!(s > 0) || !std::isfinite(s))
            throw ModelError("preprocessor_config.json \"image_std\" must be positive");
    if (p.value("do_rescale", true)) {
        c.rescale = p.value("rescale_factor", 1.0f / 255.0f);
        if (!(c.rescale > 0) || !std::isfinite(c.rescale))
            throw ModelError("preprocessor_config.json \"rescale_factor\" must be positive");
    } else {
        // Without rescaling, mean and deviation apply to bytes in 0..255 instead of 0..1.
        c.rescale = 1.0f;
    }
    // 3 is the processors' bicubic; the resampler here has no other filter.
    if (p.contains("resample") && p["resample"] != 3)
        throw ModelError("preprocessor_config.json asks for resampling filter " + p["resample"].dump() +
                         "; only bicubic (3) is supported");
    return c;
}

// Rounds both sides to multiples of factor, then rescales from the original sides if the area
// misses the limits. With factor 28 and a maximum of 1000000, 1000x1500 first rounds to 1008x1512,
// which is too large; beta is about 1.225, and flooring gives 812x1204.
ResizedSize smartResize(int64_t height, int64_t width, int64_t factor, int64_t minPixels, int64_t maxPixels)
{
    if (height < factor || width < factor)
        throw ImageError("image of " + std::to_string(width) + "x" + std::to_string(height) +
                         " pixels is smaller than the " + std::to_string(factor) + "x" +
                         std::to_string(factor) + " the model takes");
    // Follows the size check, which makes the shorter side at least factor and the division well
    // defined.
    if (double(std::max(height, width)) / double(std::min(height, width)) > 200.0)
        throw ImageError("image of " + std::to_string(width) + "x" + std::to_string(height) +
                         " pixels is more than 200 times longer than it is wide");
    const double f = double(factor);
    // Python's round: halves go to the even side.
    auto roundBy = [&](double v) { return int64_t(std::nearbyint(v / f)) * factor; };
    int64_t h = roundBy(double(height)), w = roundBy(double(width));
    if (h * w > maxPixels) {
        const double beta = std::sqrt(double(height) * double(width) / double(maxPixels));
        // The floor can reach zero for the short side of a long, thin image, so it is held at one
        // factor.
        h = std::max(factor, int64_t(std::floor(double(height) / beta / f)) * factor);
        w = std::max(factor, int64_t(std::floor(double(width) / beta / f)) * factor);
    } else if (h * w < minPixels) {
        const double beta = std::sqrt(double(minPixels) / (double(height) * double(width)));
        // Rounding up keeps the area from falling below minPixels again. A 56x56 image with a
        // minimum of 12544 has beta 2 and becomes 112x112.
        h = int64_t(std::ceil(double(height) * beta / f)) * factor;
        w = int64_t(std::ceil(double(width) * beta / f)) * factor;
    }
    return {h, w};
}

// Cuts the image into rows of normalized floats, grouped so that the M x M patches of one merged
// token are adjacent. With P = 14 and M = 2, patch 2 starts at y 14, x 0, and patch 4 starts the
// next block at y 0, x 28.
QwenImagePatches preprocessQwenImage(const RgbImage& image, const QwenVisionConfig& c)
{
    const ResizedSize size = smartResize(image.height, image.width, c.factor(), c.minPixels, c.maxPixels);
    const RgbImage resized = (size.width == image.width && size.height == image.height)
                                 ? image
                                 : resizeBicubic(image, size.width, size.height);
    const int64_t P = c.patchSize, M = c.mergeSize, T = c.temporalPatchSize;
    QwenImagePatches out;
    out.gridH = size.height / P;
    out.gridW = size.width / P;
    const int64_t row = 3 * T * P * P;
    // The buffer starts uninitialized and the loops fill it completely, because smartResize makes
    // both grid sides multiples of M.
    out.patches = tensor::Array::uninitialized({out.gridH * out.gridW, row}, tensor::float32);
    float* dst = out.patches.mutable_data<float>();
    int64_t n = 0;
    for (int64_t bh = 0; bh < out.gridH / M; ++bh)
        for (int64_t bw = 0; bw < out.gridW / M; ++bw)
            for (int64_t mh = 0; mh < M; ++mh)
                for (int64_t mw = 0; mw < M; ++mw, ++n) {
                    const int64_t y0 = (bh * M + mh) * P, x0 = (bw * M + mw) * P;
                    float* patch = dst + n * row;
                    for (int64_t ch = 0; ch < 3; ++ch)
                        for (int64_t t = 0; t < T; ++t) // the still image fills every frame
                            for (int64_t y = 0; y < P; ++y)
                                for (int64_t x = 0; x < P; ++x) {
                                    // The source interleaves its channels, while a patch stores
                                    // them one after another. The frame index t is absent from the
                                    // source position, which is how the frames come out identical.
                                    const uint8_t b =
                                        resized.pixels[size_t(((y0 + y) * size.width + x0 + x) * 3 + ch)];
                                    *patch++ = (float(b) * c.rescale - c.mean[ch]) / c.std[ch];
                                }
                }
    return out;
}

} // namespace lm::vision
