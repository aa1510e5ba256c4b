/*
 * Turns an RGB image into one float32 feature row per patch with a Pixtral-style transformer. The
 * settings are read and cross-checked first, so later code can divide by patch and head sizes
 * without testing them again. An image is then shrunk and rounded to whole patches, and the tower
 * cuts it up, embeds the patches and runs its layers over them. The constructor binds the weights
 * once; encoding reads them and the settings without changing either. Images must pass through the
 * preprocessing step before encoding, because encoding checks the upper size limit but not that
 * the sides are multiples of the patch.
 */
#include "lm/vision/PixtralVisionTower.h"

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

// A size given as one number or as an object with `key` (or height and width: the larger).
std::optional<int64_t> sizeMember(const json& p, const char* member, const char* key)
{
    // A missing or null member gives nullopt, so the caller picks the fallback. A member that is
    // present but neither a whole number nor an object is an error rather than a default.
    const std::string file = "preprocessor_config.json";
    auto it = p.find(member);
    if (it == p.end() || it->is_null())
        return std::nullopt;
    if (it->is_number_integer())
        return countMember(p, member, std::nullopt, kMaxImageSide, file);
    if (!it->is_object())
        throw ModelError(file + " member \"" + member + "\" is not a size");
    const std::string inner = file + " \"" + member + "\"";
    if (it->contains(key))
        return countMember(*it, key, std::nullopt, kMaxImageSide, inner);
    // Both sides are required here, as neither count has a fallback. An object with height 768 and
    // width 1024 yields 1024.
    return std::max(countMember(*it, "height", std::nullopt, kMaxImageSide, inner),
                    countMember(*it, "width", std::nullopt, kMaxImageSide, inner));
}

// Rotates the halves of each head of x [n, heads, D] by the angles [n, D / 2].
void rotate(float* x, int64_t n, int64_t heads, int64_t D, const std::vector<float>& cosines,
            const std::vector<float>& sines)
{
    // Element j pairs with element j + half, not with its neighbour, so the angle tables hold D /
    // 2 entries per row of x and serve both halves. The heads of one row share the same angles.
    // The work is done in place, so x must be a buffer the caller may overwrite.
    const int64_t half = D / 2;
    for (int64_t i = 0; i < n; ++i)
        for (int64_t h = 0; h < heads; ++h) {
            float* v = x + (i * heads + h) * D;
            const float* cs = cosines.data() + i * half;
            const float* sn = sines.data() + i * half;
            for (int64_t j = 0; j < half; ++j) {
                // Both old values are read before either is written, since each result needs the
                // pair as it was.
                const float a = v[j], b = v[j + half];
                v[j] = a * cs[j] - b * sn[j];
                v[j + half] = b * cs[j] + a * sn[j];
            }
        }
}

} // namespace

// Reads the tower's shape first, because the processor's values are then checked against patchSize
// and imageSize. Whatever does not fit throws ModelError, so a returned config has passed the
// checks below.
PixtralVisionConfig PixtralVisionConfig::fromJson(const json& config, const std::string& preprocessorText)
{
    const std::string kConfig = "config.json \"vision_config\"";
    const json& v = visionConfigJson(config);
    const json p = json::parse(preprocessorText, nullptr, false);
    if (!p.is_object())
        throw ModelError("preprocessor_config.json is missing or not a JSON object");

    // Absent members take Pixtral-12B's tower's values, as its config leaves them out.
    PixtralVisionConfig c;
    c.layers = countMember(v, "num_hidden_layers", 24, 256, kConfig);
    c.hiddenSize = countMember(v, "hidden_size", 1024, 1 << 16, kConfig);
    c.heads = countMember(v, "num_attention_heads", 16, 1024, kConfig);
    c.intermediateSize = countMember(v, "intermediate_size", 4096, 1 << 20, kConfig);
    c.imageSize = countMember(v, "image_size", 1024, 8192, kConfig);
    c.patchSize = countMember(v, "patch_size", 16, 1024, kConfig);
    if (countMember(v, "num_channels", 3, 3, kConfig) != 3)
        throw ModelError(kConfig + ": only 3-channel images are supported");
    // The multiple of 4 lets encode give a quarter of the head to row angles and a quarter to
    // column angles. The defaults give 1024 / 16 = 64 per head and quarters of 16.
    if (c.hiddenSize % c.heads != 0 || c.headDim() % 4 != 0)
        throw ModelError(kConfig + ": the tower's width " + std::to_string(c.hiddenSize) +
                         " does not split into " + std::to_string(c.heads) + " heads of a multiple of 4");
    // The fallback is the derived width itself, so an absent head_dim passes and a given one must
    // agree with it.
    if (countMember(v, "head_dim", c.headDim(), 1024, kConfig) != c.headDim())
        throw ModelError(kConfig + " \"head_dim\" is not hidden_size / num_attention_heads");
    if (c.imageSize < c.patchSize)
        throw ModelError(kConfig + ": image_size is smaller than one patch");
    const std::string act = textMember(v, "hidden_act", "silu", kConfig);
    if (act != "silu")
        throw ModelError(kConfig + " \"hidden_act\" \"" + act + "\" is not supported");
    if (auto it = v.find("rope_theta"); it != v.end() && it->is_number())
        c.ropeTheta = it->get<float>();
    // Written as a negated comparison so that NaN fails too. The base must exceed 1 for the
    // frequencies in encode to fall as the index grows.
    if (!(c.ropeTheta > 1) || !std::isfinite(c.ropeTheta))
        throw ModelError(kConfig + " \"rope_theta\" must be above 1");
    c.layersToRun = llava::layersToRun(config, c.layers, -1);

    if (!flagMember(p, "do_resize", true, "preprocessor_config.json"))
        throw ModelError("preprocessor_config.json: only images resized to fit are supported");
    // An absent patch_size is accepted; one that is given must match, since encode cuts with the
    // tower's own patch size.
    if (const auto patch = sizeMember(p, "patch_size", "height"); patch && *patch != c.patchSize)
        throw ModelError("preprocessor_config.json cuts patches of " + std::to_string(*patch) +
                         " pixels, but the tower's are " + std::to_string(c.patchSize));
    c.longestEdge = sizeMember(p, "size", "longest_edge").value_or(c.imageSize);
    // The tower's rotary positions reach image_size; the processor must not go past them.
    if (c.longestEdge > c.imageSize)
        throw ModelError("preprocessor_config.json lets images reach " + std::to_string(c.longestEdge) +
                         " pixels, past the tower's image_size of " + std::to_string(c.imageSize));
    // Rounds up, because a partly filled patch still becomes a whole one. With an edge of 1024 and
    // patches of 16 the side is 64, so a square image makes 4096 patches.
    const int64_t side = (c.longestEdge + c.patchSize - 1) / c.patchSize;
    if (side * side > 16384)
        throw ModelError("preprocessor_config.json: longest_edge " + std::to_string(c.longestEdge) +
                         " allows more than 16384 patches");
    requireBicubic(p);
    const Normalization n = Normalization::fromJson(p);
    std::copy(n.mean, n.mean + 3, c.mean);
    std::copy(n.std, n.std + 3, c.std);
    c.rescale = n.rescale;
    return c;
}

// Shrinks so that the longer side fits longestEdge, then rounds both sides up to whole patches. A
// smaller image is not enlarged beyond that rounding. With an edge of 1024 and patches of 16,
// 2000x1000 has ratio 1.953125 and becomes 1024x512, while 1000x700 keeps its scale and becomes
// 1008x704.
PixtralSize pixtralImageSize(int64_t height, int64_t width, const PixtralVisionConfig& c)
{
    double h = double(height), w = double(width);
    const double ratio = std::max(h / double(c.longestEdge), w / double(c.longestEdge));
    if (ratio > 1) {
        h = std::ceil(h / ratio);
        w = std::ceil(w / ratio);
    }
    const int64_t P = c.patchSize;
    // Subtracting 1 before the division keeps exact multiples as they are: 1024 gives 1023 / 16 =
    // 63, then 63 * 16 + 16 = 1024. Both sides must be at least 1, which preprocessPixtralImage
    // checks beforehand.
    return {(int64_t(h) - 1) / P * P + P, (int64_t(w) - 1) / P * P + P};
}

RgbImage preprocessPixtralImage(const RgbImage& image, const PixtralVisionConfig& c)
{
    if (image.width <= 0 || image.height <= 0)
        throw ImageError("image holds no pixels");
    const PixtralSize size = pixtralImageSize(image.height, image.width, c);
    // An image that already has the target size skips the resampler, so its pixels stay exactly as
    // they came.
    if (size.width == image.width && size.height == image.height)
        return image;
    return resizeBicubic(image, size.width, size.height);
}

// The bound weights, in the order the constructor's brace list fills them. Layer is an aggregate,
// so reordering its members without changing that list would swap weights, and q, k, v and o have
// equal shapes that would not reveal it.
struct PixtralVisionTower::Parts {
    Array patchEmbed, preNorm;
    struct Layer {
        Array attentionNorm, ffnNorm;
        Projection q, k, v, o, gate, up, down;
    };
    std::vector<Layer> layers;
};

PixtralVisionTower::PixtralVisionTower(PixtralVisionConfig config, std::shared_ptr<const WeightStore> weights)
    : m_config(std::move(config)), m_weights(std::move(weights))
{
    // Both references go to the members, not the parameters, which have been moved from by now.
    const PixtralVisionConfig& c = m_config;
    const WeightStore& w = *m_weights;
    const int64_t H = c.hiddenSize, I = c.intermediateSize;
    auto parts = std::make_unique<Parts>();
    parts->patchEmbed = bindPatchEmbedding(w, kPrefix + "patch_conv.weight", H, c.patchSize);
    parts->preNorm = bindVector(w, kPrefix + "ln_pre.weight", H);
    // Binds just the layers that will run; encode loops over this vector and so needs no count of
    // its own.
    for (int64_t i = 0; i < c.layersToRun; ++i) {
        const std::string p = kPrefix + "transformer.layers." + std::to_string(i) + ".";
        auto bind = [&](const std::string& name, int64_t out, int64_t in) {
            return Projection::bind(w, p + name, out, in, false);
        };
        parts->layers.push_back({bindVector(w, p + "attention_norm.weight", H),
                                 bindVector(w, p + "ffn_norm.weight", H), bind("attention.q_proj", H, H),
                                 bind("attention.k_proj", H, H), bind("attention.v_proj", H, H),
                                 bind("attention.o_proj", H, H), bind("feed_forward.gate_proj", I, H),
                                 bind("feed_forward.up_proj", I, H), bind("feed_forward.down_proj", H, I)});
    }
    m_parts = std::move(parts);
}

// The destructor and the move constructor are defined here because Parts is complete only in this
// source file.
PixtralVisionTower::~PixtralVisionTower() = default;
PixtralVisionTower::PixtralVisionTower(PixtralVisionTower&&) noexcept = default;

// Returns [N, H], with patches in reading order. The sides are expected to be multiples of
// patchSize, as preprocessPixtralImage leaves them.
Array PixtralVisionTower::encode(const RgbImage& processed, tensor::ThreadPool* pool) const
{
    const PixtralVisionConfig& c = m_config;
    if (processed.width > c.imageSize || processed.height > c.imageSize)
        throw ModelError("image of " + std::to_string(processed.width) + "x" +
                         std::to_string(processed.height) + " is larger than the vision tower's " +
                         std::to_string(c.imageSize));
    Normalization norm;
    std::copy(c.mean, c.mean + 3, norm.mean);
    std::copy(c.std, c.std + 3, norm.std);
    norm.rescale = c.rescale;
    const Array patches = cutPatches(processed, c.patchSize, norm);
    // The patch index is later split by this count into row and column. A 1024 wide image with
    // patches of 16 has 64 columns, so patch 130 lies in row 2, column 2.
    const int64_t N = patches.shape(0), columns = processed.width / c.patchSize;
    const int64_t H = c.hiddenSize, heads = c.heads, D = c.headDim();

    Array x = Array::uninitialized({N, H}, tensor::float32);
    // The patch convolution is applied as a plain matrix product over flattened patches, which is
    // equivalent because the patches do not overlap.
    tensor::float_linear(patches.data<float>(), N, m_parts->patchEmbed.data<float>(), H, patches.shape(1),
                         x.mutable_data<float>(), pool);
    x = tensor::fast::rms_norm(x, m_parts->preNorm, c.normEps, pool);

    // 2-D rotary angles: the head's even frequencies turn with the patch's row, the odd
    // ones with its column (each half of the head rotates by the same angles).
    const int64_t quarter = D / 4;
    // One run of D / 2 angles per patch: row angles in the first quarter, column angles in the
    // second. This is the layout rotate reads.
    std::vector<float> cosines(size_t(N * D / 2)), sines(cosines.size());
    for (int64_t n = 0; n < N; ++n)
        for (int64_t j = 0; j < quarter; ++j) {
            // Rows and columns take alternate steps of one frequency series. For D = 64 and j = 1
            // the exponents are -4/64 for the row and -6/64 for the column.
            const double rowFreq = std::pow(double(c.ropeTheta), -double(4 * j) / double(D));
            const double colFreq = std::pow(double(c.ropeTheta), -double(4 * j + 2) / double(D));
            const float row = float(double(n / columns) * rowFreq),
                        col = float(double(n % columns) * colFreq);
            cosines[size_t(n * D / 2 + j)] = std::cos(row);
            sines[size_t(n * D / 2 + j)] = std::sin(row);
            cosines[size_t(n * D / 2 + quarter + j)] = std::cos(col);
            sines[size_t(n * D / 2 + quarter + j)] = std::sin(col);
        }

    const float scale = float(1.0 / std::sqrt(double(D)));
    for (const Parts::Layer& l : m_parts->layers) {
        const Array h = tensor::fast::rms_norm(x, l.attentionNorm, c.normEps, pool);
        // The queries and keys are copied because rotate overwrites them. The values are only
        // read, so a contiguous view of them is enough; they stay unrotated because position
        // should affect the attention scores alone.
        Array q = tensor::copy(l.q.apply(h, pool));
        Array k = tensor::copy(l.k.apply(h, pool));
        const Array v = tensor::contiguous(l.v.apply(h, pool));
        rotate(q.mutable_data<float>(), N, heads, D, cosines, sines);
        rotate(k.mutable_data<float>(), N, heads, D, cosines, sines);
        Array attn = Array::uninitialized({N, H}, tensor::float32);
        attendAll(q.data<float>(), k.data<float>(), v.data<float>(), attn.mutable_data<float>(), N, heads, D,
                  scale, pool);
        // The attention result is added to the unnormalized x, and the feed-forward step below
        // then normalizes this updated x, so the two halves of a layer must keep their order.
        x = tensor::add(x, l.o.apply(attn, pool));
        const Array h2 = tensor::fast::rms_norm(x, l.ffnNorm, c.normEps, pool);
        const Array gated = tensor::fast::gated_activation(tensor::fast::Gate::silu, l.gate.apply(h2, pool),
                                                           l.up.apply(h2, pool), pool);
        x = tensor::add(x, l.down.apply(gated, pool));
    }
    return tensor::contiguous(tensor::astype(x, tensor::float32));
}

} // namespace lm::vision
