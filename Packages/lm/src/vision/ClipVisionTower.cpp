/*
 * Runs a CLIP vision transformer that turns an RGB image into rows of features. The configuration
 * is read first from two JSON texts and checked, so that later steps can rely on its sizes. The
 * constructor then binds the weights against those sizes, and preprocessClipImage brings an image
 * to the exact square that encode demands. encode cuts it into patches, puts a class token in
 * front, runs the selected encoder layers and returns one row per token.
 */
#include "lm/vision/ClipVisionTower.h"

#include "LlavaTowerParts.h"
#include "lm/model/ModelError.h"
#include "lm/vision/ImageError.h"
#include "lm/vision/Resample.h"

#include <tensor/ThreadPool.h>
#include <tensor/fast.h>
#include <tensor/half_linear.h>
#include <tensor/nn/activations.h>
#include <tensor/ops.h>

#include <algorithm>
#include <cmath>

namespace lm::vision {

using nlohmann::json;
using tensor::Array;
using namespace llava;

namespace {

const std::string kPrefix = "vision_tower.vision_model.";

// A size that is one number or an object holding it under `key` (or "height" and "width",
// which must agree: the tower takes squares).
int64_t sideOf(const json& p, const char* member, const char* key, int64_t fallback)
{
    const std::string file = "preprocessor_config.json";
    // An absent or null member gives the fallback; a member that is neither an integer nor an
    // object is an error.
    auto it = p.find(member);
    if (it == p.end() || it->is_null())
        return fallback;
    if (it->is_number_integer())
        return countMember(p, member, std::nullopt, kMaxImageSide, file);
    if (!it->is_object())
        throw ModelError(file + " member \"" + member + "\" is not a size");
    if (it->contains(key))
        return countMember(*it, key, std::nullopt, kMaxImageSide, file + " \"" + member + "\"");
    const int64_t h = countMember(*it, "height", std::nullopt, kMaxImageSide, file + " \"" + member + "\"");
    const int64_t w = countMember(*it, "width", std::nullopt, kMaxImageSide, file + " \"" + member + "\"");
    if (h != w)
        throw ModelError(file + " \"" + member + "\" is not square");
    return h;
}

} // namespace

ClipVisionConfig ClipVisionConfig::fromJson(const json& config, const std::string& preprocessorText)
{
    const std::string kConfig = "config.json \"vision_config\"";
    const json& v = visionConfigJson(config);
    // With exceptions off, parse returns a discarded value for bad text. That is not an object, so
    // broken JSON and JSON of another kind end in the same error.
    const json p = json::parse(preprocessorText, nullptr, false);
    if (!p.is_object())
        throw ModelError("preprocessor_config.json is missing or not a JSON object");

    // Absent members take LLaVA's own defaults (CLIP ViT-L/14 at 336).
    ClipVisionConfig c;
    c.layers = countMember(v, "num_hidden_layers", 24, 256, kConfig);
    c.hiddenSize = countMember(v, "hidden_size", 1024, 1 << 16, kConfig);
    c.heads = countMember(v, "num_attention_heads", 16, 1024, kConfig);
    c.intermediateSize = countMember(v, "intermediate_size", 4096, 1 << 20, kConfig);
    c.imageSize = countMember(v, "image_size", 336, 8192, kConfig);
    c.patchSize = countMember(v, "patch_size", 14, 1024, kConfig);
    if (countMember(v, "num_channels", 3, 3, kConfig) != 3)
        throw ModelError(kConfig + ": only 3-channel images are supported");
    // encode gives each head hiddenSize / heads values, so the division must leave no remainder:
    // 1024 over 16 heads is 64 each.
    if (c.hiddenSize % c.heads != 0)
        throw ModelError(kConfig + ": the tower's width " + std::to_string(c.hiddenSize) +
                         " does not split into " + std::to_string(c.heads) + " heads");
    // The patches must tile the square exactly. 336 / 14 gives 24 a side, hence 576 patches.
    if (c.imageSize % c.patchSize != 0)
        throw ModelError(kConfig + ": image_size " + std::to_string(c.imageSize) +
                         " is not a multiple of patch_size " + std::to_string(c.patchSize));
    if (c.side() * c.side() > 16384)
        throw ModelError(kConfig + ": image_size / patch_size gives more than 16384 patches");
    c.activation = textMember(v, "hidden_act", "quick_gelu", kConfig);
    if (c.activation != "quick_gelu" && c.activation != "gelu")
        throw ModelError(kConfig + " \"hidden_act\" \"" + c.activation + "\" is not supported");
    if (auto it = v.find("layer_norm_eps"); it != v.end() && it->is_number())
        c.normEps = it->get<float>();
    // Written as a negated comparison so that NaN fails too; infinity is caught by isfinite.
    if (!(c.normEps > 0) || !std::isfinite(c.normEps))
        throw ModelError(kConfig + " \"layer_norm_eps\" must be positive");

    // This count decides both how many layers the constructor binds and how many encode runs.
    c.layersToRun = llava::layersToRun(config, c.layers, -2);
    const std::string strategy =
        textMember(config, "vision_feature_select_strategy", "default", "config.json");
    if (strategy != "default" && strategy != "full")
        throw ModelError("config.json \"vision_feature_select_strategy\" \"" + strategy +
                         "\" is not supported");
    // "full" keeps the class token's row in the output, while "default" drops it at the end of
    // encode.
    c.keepClassToken = strategy == "full";

    // The processor resizes the short side, then crops the square the tower was trained on.
    const std::string kPre = "preprocessor_config.json";
    if (!flagMember(p, "do_resize", true, kPre) || !flagMember(p, "do_center_crop", true, kPre))
        throw ModelError("preprocessor_config.json: only images resized and centre-cropped to the "
                         "tower's square are supported");
    c.shortestEdge = sideOf(p, "size", "shortest_edge", c.imageSize);
    const int64_t crop = sideOf(p, "crop_size", "shortest_edge", c.imageSize);
    // The crop has to be the tower's own square, and the resized short side must be at least as
    // long, or the crop offsets in preprocessClipImage would turn negative.
    if (crop != c.imageSize || c.shortestEdge < crop)
        throw ModelError("preprocessor_config.json crops " + std::to_string(crop) +
                         " pixels from a short side of " + std::to_string(c.shortestEdge) +
                         ", but the tower takes " + std::to_string(c.imageSize));
    requireBicubic(p);
    const Normalization n = Normalization::fromJson(p);
    // The normalization is kept as plain values in the config; encode rebuilds it from them for
    // each image.
    std::copy(n.mean, n.mean + 3, c.mean);
    std::copy(n.std, n.std + 3, c.std);
    c.rescale = n.rescale;
    return c;
}

// Resizes, then cuts out the centre. With shortestEdge and imageSize at 336, a 640x480 image
// becomes 448x336 and the crop starts at left 56, top 0. Pixel values stay bytes here;
// normalization waits until encode.
RgbImage preprocessClipImage(const RgbImage& image, const ClipVisionConfig& c)
{
    // Zero sides must be refused before shortSide is used as a divisor.
    if (image.width <= 0 || image.height <= 0)
        throw ImageError("image holds no pixels");
    // The short side becomes shortestEdge; the long side keeps the ratio, rounded down.
    const bool wide = image.width >= image.height;
    const int64_t shortSide = wide ? image.height : image.width, longSide = wide ? image.width : image.height;
    const int64_t scaled = int64_t(double(c.shortestEdge) * double(longSide) / double(shortSide));
    const int64_t w = wide ? scaled : c.shortestEdge, h = wide ? c.shortestEdge : scaled;
    // The long side is tested first, so the product is formed only from bounded sides. An extreme
    // ratio is refused here, before resizing allocates anything.
    if (scaled > kMaxImageSide || w * h > kMaxImagePixels)
        throw ImageError("image of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                         " pixels is too long and thin to resize");
    const RgbImage resized = (w == image.width && h == image.height) ? image : resizeBicubic(image, w, h);
    // An odd surplus loses its extra row or column at the bottom or right, since the halves round
    // down.
    const int64_t side = c.imageSize, top = (h - side) / 2, left = (w - side) / 2;
    RgbImage out{side, side, std::vector<uint8_t>(size_t(side * side * 3))};
    // Pixels are interleaved RGB in row order, so each output row is one contiguous run of side *
    // 3 bytes.
    for (int64_t y = 0; y < side; ++y)
        std::copy_n(&resized.pixels[size_t(((top + y) * w + left) * 3)], side * 3,
                    &out.pixels[size_t(y * side * 3)]);
    return out;
}

// The bound weights, defined here so that the header needs only the name. Layer is filled by
// position in the constructor, so a change to its member order must be made there as well.
struct ClipVisionTower::Parts {
    Array patchEmbed, classEmbed, positions;
    Array preNormWeight, preNormBias;
    struct Layer {
        Array norm1Weight, norm1Bias, norm2Weight, norm2Bias;
        Projection q, k, v, o, fc1, fc2;
    };
    std::vector<Layer> layers;
};

ClipVisionTower::ClipVisionTower(ClipVisionConfig config, std::shared_ptr<const WeightStore> weights)
    : m_config(std::move(config)), m_weights(std::move(weights))
{
    const ClipVisionConfig& c = m_config;
    const WeightStore& w = *m_weights;
    // One position per patch plus one for the class token: 24 * 24 + 1 = 577.
    const int64_t H = c.hiddenSize, I = c.intermediateSize, positions = c.side() * c.side() + 1;
    auto parts = std::make_unique<Parts>();
    parts->patchEmbed = bindPatchEmbedding(w, kPrefix + "embeddings.patch_embedding.weight", H, c.patchSize);
    parts->classEmbed = bindVector(w, kPrefix + "embeddings.class_embedding", H);
    const std::string positionName = kPrefix + "embeddings.position_embedding.weight";
    const Array& pos = w.require(positionName);
    // The table is added to the tokens row by row, so its shape must match the configured grid
    // exactly; position tables are not interpolated for another image size.
    if (pos.shape() != tensor::Shape{positions, H} || !pos.dtype().is_floating())
        throw ModelError("tensor '" + positionName + "' is not a float [" + std::to_string(positions) + ", " +
                         std::to_string(H) + "] table");
    // Converted to float32 and laid out contiguously once, rather than for each image.
    parts->positions = tensor::contiguous(tensor::astype(pos, tensor::float32));
    parts->preNormWeight = bindVector(w, kPrefix + "pre_layrnorm.weight", H);
    parts->preNormBias = bindVector(w, kPrefix + "pre_layrnorm.bias", H);
    // Layers past the selected one never run: they are not bound.
    for (int64_t i = 0; i < c.layersToRun; ++i) {
        const std::string p = kPrefix + "encoder.layers." + std::to_string(i) + ".";
        auto bind = [&](const std::string& name, int64_t out, int64_t in) {
            return Projection::bind(w, p + name, out, in, true);
        };
        parts->layers.push_back(
            {bindVector(w, p + "layer_norm1.weight", H), bindVector(w, p + "layer_norm1.bias", H),
             bindVector(w, p + "layer_norm2.weight", H), bindVector(w, p + "layer_norm2.bias", H),
             bind("self_attn.q_proj", H, H), bind("self_attn.k_proj", H, H), bind("self_attn.v_proj", H, H),
             bind("self_attn.out_proj", H, H), bind("mlp.fc1", I, H), bind("mlp.fc2", H, I)});
    }
    // Assigned last, so a tensor that fails to bind throws before m_parts is set.
    m_parts = std::move(parts);
}

// Defaulted in this file because Parts is a complete type only here.
ClipVisionTower::~ClipVisionTower() = default;
ClipVisionTower::ClipVisionTower(ClipVisionTower&&) noexcept = default;

// Takes the output of preprocessClipImage and does not resize. The result is contiguous float32,
// with hiddenSize values a row and one row per patch, preceded by the class token's row when
// keepClassToken is set.
Array ClipVisionTower::encode(const RgbImage& processed, tensor::ThreadPool* pool) const
{
    const ClipVisionConfig& c = m_config;
    if (processed.width != c.imageSize || processed.height != c.imageSize)
        throw ModelError("image of " + std::to_string(processed.width) + "x" +
                         std::to_string(processed.height) + " does not fit the vision tower's " +
                         std::to_string(c.imageSize));
    Normalization norm;
    std::copy(c.mean, c.mean + 3, norm.mean);
    std::copy(c.std, c.std + 3, norm.std);
    norm.rescale = c.rescale;
    const Array patches = cutPatches(processed, c.patchSize, norm);
    const int64_t P = patches.shape(0), N = P + 1, H = c.hiddenSize, heads = c.heads, D = H / heads;

    // The class token first, then the patches; each row gets its learned position.
    Array x = Array::uninitialized({N, H}, tensor::float32);
    float* xs = x.mutable_data<float>();
    std::copy_n(m_parts->classEmbed.data<float>(), H, xs);
    tensor::float_linear(patches.data<float>(), P, m_parts->patchEmbed.data<float>(), H, patches.shape(1),
                         xs + H, pool);
    x = tensor::add(x, m_parts->positions);
    x = tensor::fast::layer_norm(x, m_parts->preNormWeight, m_parts->preNormBias, c.normEps);

    // Attention scores are scaled by one over the square root of the head width: 64 values a head
    // give 1/8.
    const float scale = float(1.0 / std::sqrt(double(D)));
    // Each layer normalizes its input before attention and again before the MLP, and adds each
    // result back to the unnormalized x.
    for (const Parts::Layer& l : m_parts->layers) {
        const Array h = tensor::fast::layer_norm(x, l.norm1Weight, l.norm1Bias, c.normEps);
        // attendAll reads raw pointers, so the projections must be contiguous.
        const Array q = tensor::contiguous(l.q.apply(h, pool));
        const Array k = tensor::contiguous(l.k.apply(h, pool));
        const Array v = tensor::contiguous(l.v.apply(h, pool));
        Array attn = Array::uninitialized({N, H}, tensor::float32);
        attendAll(q.data<float>(), k.data<float>(), v.data<float>(), attn.mutable_data<float>(), N, heads, D,
                  scale, pool);
        x = tensor::add(x, l.o.apply(attn, pool));
        const Array h2 = tensor::fast::layer_norm(x, l.norm2Weight, l.norm2Bias, c.normEps);
        const Array a = l.fc1.apply(h2, pool);
        x = tensor::add(
            x, l.fc2.apply(c.activation == "gelu" ? tensor::nn::gelu(a) : tensor::nn::quick_gelu(a), pool));
    }
    // The class token takes part in the layers either way and is removed only here: 577 rows
    // become 576. No closing normalization is applied to the rows.
    if (!c.keepClassToken)
        x = tensor::slice_axis(x, 0, 1, N);
    return tensor::contiguous(tensor::astype(x, tensor::float32));
}

} // namespace lm::vision
