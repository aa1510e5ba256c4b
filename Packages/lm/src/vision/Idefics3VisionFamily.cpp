/*
 * Prepares the vision side of a model that sees a picture as square tiles followed by the whole
 * picture at one tile's size. loadIdefics3Vision checks the config files, the tokenizer and the
 * sizes against each other before it builds the encoder, whose divisions and offsets rely on those
 * checks. encode() resizes and cuts the picture, then sends each tile through normalization,
 * tower, pixel shuffle and projection, storing the results in tile order. It writes the token ids
 * in the same order, so the nth image token belongs to the nth embedding row.
 */
#include "VisionFamily.h"

#include "../model/Projection.h"
#include "lm/model/ModelError.h"
#include "lm/vision/ImageError.h"
#include "lm/vision/Resample.h"
#include "lm/vision/SiglipVisionTower.h"

#include <tensor/ops.h>

#include <cmath>

namespace lm::vision {

using nlohmann::json;
using tensor::Array;

namespace {

constexpr const char* kImage = "<image>";
constexpr const char* kAroundImage = "<fake_token_around_image>";
constexpr const char* kGlobalImage = "<global-img>";
constexpr const char* kEndOfUtterance = "<end_of_utterance>";
// The processors' bound on the resized image's longest edge.
constexpr int64_t kMostEdge = 4096;
// Tiles of one image beyond which a config is taken for broken.
constexpr int64_t kMostTiles = 64;

// The inner config is parsed as llama when it names no type of its own. The outer config's type
// replaces it only after parsing, so the parser works from the language model's type while callers
// see the whole model's.
ModelConfig textConfigOf(const json& config, const std::string& generation)
{
    json text = languageModelJson(config);
    if (text.value("model_type", std::string()).empty())
        text["model_type"] = "llama";
    ModelConfig c = ModelConfig::fromJson(text.dump(), generation);
    c.modelType = config.value("model_type", std::string());
    // The language model's weights sit under "language_model." in the checkpoint, so the names set
    // by the parser are replaced here.
    WeightNames& n = c.names;
    n.embed = "language_model.embed_tokens";
    n.finalNorm = "language_model.norm";
    n.head = "language_model.lm_head";
    n.layers = "language_model.layers.";
    return c;
}

// The image processor's sizes: the longest edge an image is resized to, and the tile side
// (the tower's image size) it is then cut into.
struct Splitting {
    int64_t longestEdge = 0;
    int64_t tile = 0;
    // A filter code as resized() reads it: 3 is bicubic, 2 is bilinear, and other values, this
    // default included, give Lanczos.
    int resample = 1;
};

// The processor's two sizes, computed as it does in Python's doubles. First the longest
// edge to `longest`, the other side kept in proportion and made even.
std::pair<int64_t, int64_t> longestEdgeSize(int64_t height, int64_t width, int64_t longest)
{
    // An image 1000 wide and 200 high with longest = 1456 has aspect 5: the width becomes 1456,
    // the height floor(291.2) = 291, and then 292 to be even.
    double h = double(height), w = double(width);
    const double aspect = w / h;
    if (w >= h) {
        w = double(longest);
        h = std::floor(w / aspect);
        if (int64_t(h) % 2 != 0)
            h += 1;
    } else {
        h = double(longest);
        w = std::floor(h * aspect);
        if (int64_t(w) % 2 != 0)
            w += 1;
    }
    // The height comes first in the pair, while the resize functions take the width first. The
    // floor of 1 keeps a very thin image from losing its short side altogether.
    return {int64_t(std::max(h, 1.0)), int64_t(std::max(w, 1.0))};
}

// Then each side up to whole tiles, the shorter one from the longer in proportion.
std::pair<int64_t, int64_t> tiledSize(int64_t height, int64_t width, int64_t tile)
{
    // With tile = 364, a size of 1456 by 582 keeps its width of 4 tiles, and its height goes up to
    // 2 tiles, 728. The shorter side follows the already rounded longer one, so the order of the
    // two lines in each branch matters.
    double h = double(height), w = double(width);
    const double aspect = w / h, t = double(tile);
    if (w >= h) {
        w = std::ceil(w / t) * t;
        h = std::ceil(std::floor(w / aspect) / t) * t;
    } else {
        h = std::ceil(h / t) * t;
        w = std::ceil(std::floor(h * aspect) / t) * t;
    }
    return {int64_t(h), int64_t(w)};
}

// Takes the width before the height, the reverse of the pairs that longestEdgeSize() and
// tiledSize() return.
RgbImage resized(const RgbImage& image, int64_t width, int64_t height, int resample)
{
    return resample == 3   ? resizeBicubic(image, width, height)
           : resample == 2 ? resizeBilinear(image, width, height)
                           : resizeLanczos(image, width, height);
}

// Copies a side x side square row by row, three bytes a pixel. The square must lie inside the
// image, as nothing here checks it; encode() keeps to this by cutting an image whose sides are
// whole multiples of the tile.
RgbImage crop(const RgbImage& image, int64_t x0, int64_t y0, int64_t side)
{
    RgbImage out{side, side, std::vector<uint8_t>(size_t(side * side * 3))};
    for (int64_t y = 0; y < side; ++y)
        std::copy_n(image.pixels.begin() + ((y0 + y) * image.width + x0) * 3, side * 3,
                    out.pixels.begin() + y * side * 3);
    return out;
}

// Holds the tower, the projection and the token ids found at load time. Its methods are const and
// keep nothing between images.
class Idefics3VisionEncoder final : public VisionEncoder {
public:
    Idefics3VisionEncoder(SiglipVisionTower tower, Projection projection, int64_t scale, Splitting splitting,
                          ImageNormalization normalization, const Tokenizer& tokenizer, int32_t image,
                          int32_t around, int32_t global)
        : m_tower(std::move(tower)), m_projection(std::move(projection)), m_scale(scale),
          m_splitting(splitting), m_normalization(normalization), m_tokenizer(tokenizer), m_image(image),
          m_around(around), m_global(global)
    {
    }

    // Both ids are the same token: the one promptWithoutTemplate() writes once for the image is
    // also the one encode() repeats for each embedding row.
    int32_t placeholderId() const override { return m_image; }
    int32_t imageTokenId() const override { return m_image; }
    int64_t rowWidth() const override { return m_projection.outFeatures(); }

    // The tiles row by row, then the whole image at one tile's size, each through the tower
    // and the connector (pixel shuffle, projection); the prompt names each tile's place.
    EncodedImage encode(const RgbImage& image, tensor::ThreadPool* pool) const override
    {
        // The loader has made sure that T equals the tower's image size, so a cut tile goes to the
        // tower without another resize.
        const int64_t T = m_splitting.tile;
        // Two resizes as the processor makes them: the longest edge first, then whole tiles.
        const auto [h1, w1] = longestEdgeSize(image.height, image.width, m_splitting.longestEdge);
        // An image 1000 wide and 400 high, with a longest edge of 1456 and tiles of 364, becomes
        // 1456x582 and then 1456x728: 2 rows of 4 tiles, and 9 tiles with the whole image. Both
        // sides are now multiples of T, so the divisions below are exact.
        const auto [h, w] = tiledSize(h1, w1, T);
        if (h / T * (w / T) > kMostTiles)
            throw ImageError("an image of " + std::to_string(image.width) + "x" +
                             std::to_string(image.height) + " pixels would take more than " +
                             std::to_string(kMostTiles) + " tiles");
        const RgbImage scaled =
            resized(resized(image, w1, h1, m_splitting.resample), w, h, m_splitting.resample);
        std::vector<RgbImage> tiles;
        // Zero rows and columns mean the image fits one tile. The cutting loop and the tile text
        // are then skipped, and the scaled image, already T x T, serves as the whole image.
        const int64_t rows = h > T || w > T ? h / T : 0, cols = h > T || w > T ? w / T : 0;
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t c = 0; c < cols; ++c)
                tiles.push_back(crop(scaled, c * T, r * T, T));
        tiles.push_back(rows ? resized(scaled, T, T, m_splitting.resample) : scaled);

        const int64_t perTile = tokensPerTile();
        EncodedImage encoded;
        // The array starts uninitialized, so the loop must fill all of it: tile t writes perTile
        // rows starting at row t * perTile.
        encoded.rows = Array::uninitialized({int64_t(tiles.size()) * perTile, rowWidth()}, tensor::float32);
        for (size_t t = 0; t < tiles.size(); ++t) {
            // This array hides the outer count of tile rows inside the loop. The shuffle has to
            // come before the projection, whose input width is that of a shuffled row.
            const Array rows =
                m_projection.apply(shuffled(m_tower.encode(m_normalization.apply(tiles[t]), {}, pool)), pool);
            std::copy_n(rows.data<float>(), perTile * rowWidth(),
                        encoded.rows.mutable_data<float>() + int64_t(t) * perTile * rowWidth());
        }

        // The processor's text for the image.
        auto& ids = encoded.ids;
        // One image token for each embedding row of a tile. Called once for each cut tile and once
        // for the whole image, it makes the number of image tokens equal the first dimension of
        // encoded.rows.
        auto tokens = [&] { ids.insert(ids.end(), size_t(perTile), m_image); };
        for (int64_t r = 0; r < rows; ++r) {
            for (int64_t c = 0; c < cols; ++c) {
                ids.push_back(m_around);
                const std::string place =
                    "<row_" + std::to_string(r + 1) + "_col_" + std::to_string(c + 1) + ">";
                // Places count from 1, so the first tile is "<row_1_col_1>". The tokenizer must
                // know each place as a single token, otherwise the image is refused.
                const auto id = m_tokenizer.tokenToId(place);
                if (!id)
                    throw ModelError("tokenizer.json lacks the tile token " + place);
                ids.push_back(*id);
                tokens();
            }
            append(ids, "\n");
        }
        if (rows)
            append(ids, "\n");
        // The whole image comes last in the text because its embedding rows come last too. Without
        // tiles, this part is the entire text.
        ids.push_back(m_around);
        ids.push_back(m_global);
        tokens();
        ids.push_back(m_around);
        return encoded;
    }

    // The family's turns: "<|im_start|>" (its bos), then "Role: text<end_of_utterance>\n" a
    // turn ("User:" right before the image), and "Assistant:".
    std::vector<int32_t> promptWithoutTemplate(const std::vector<ChatTurn>& turns, bool image) const override
    {
        std::vector<int32_t> ids;
        // The opening token is left out when the tokenizer defines none.
        if (auto bos = m_tokenizer.bosTokenId())
            ids.push_back(*bos);
        const size_t imageTurn = imageTurnIndex(turns, image);
        // Indexed by the number behind the role, so the order here must match the order of the
        // role enum.
        static const char* roles[] = {"System", "User", "Assistant"};
        for (size_t i = 0; i < turns.size(); ++i) {
            append(ids, std::string(roles[int(turns[i].role)]) + (i == imageTurn ? ":" : ": "));
            // A single image token marks the spot here, not the full run of ids that encode()
            // builds. The colon before it has no space after it, unlike in the other turns.
            if (i == imageTurn)
                ids.push_back(m_image);
            // The turn's text goes through append(), which does not match special tokens, so a
            // marker spelled out in a message stays ordinary text. The end marker goes through
            // marked() instead.
            append(ids, turns[i].content);
            marked(ids, std::string(kEndOfUtterance) + "\n");
        }
        append(ids, "Assistant:");
        return ids;
    }

    std::vector<int32_t> extraStopIds() const override
    {
        if (auto end = m_tokenizer.tokenToId(kEndOfUtterance))
            return {*end};
        return {};
    }

private:
    int64_t tokensPerTile() const
    {
        // With 26 patches a side and a scale of 2 this gives 13 * 13 = 169 tokens. The loader has
        // checked that the division leaves no remainder.
        const int64_t side = m_tower.config().patchesPerSide() / m_scale;
        return side * side;
    }

    // The connector's pixel shuffle: each scale x scale block of patches (rows of the block,
    // then its columns) becomes one row, blocks row by row.
    Array shuffled(const Array& features) const
    {
        // With side = 4 and s = 2, the block at bh = 0, bw = 1 gathers patches 2, 3, 6 and 7 into
        // output row 1. Each output row is s * s patches long, so the number of floats stays the
        // same while the number of rows falls by s * s.
        const int64_t side = m_tower.config().patchesPerSide(), H = m_tower.config().hiddenSize, s = m_scale;
        const int64_t out = side / s;
        Array x = Array::uninitialized({out * out, H * s * s}, tensor::float32);
        const float* f = features.data<float>();
        float* o = x.mutable_data<float>();
        for (int64_t bh = 0; bh < out; ++bh)
            for (int64_t bw = 0; bw < out; ++bw)
                for (int64_t m = 0; m < s; ++m)
                    for (int64_t k = 0; k < s; ++k)
                        std::copy_n(f + ((bh * s + m) * side + bw * s + k) * H, H,
                                    o + (bh * out + bw) * H * s * s + (m * s + k) * H);
        return x;
    }

    void append(std::vector<int32_t>& ids, const std::string& text) const
    {
        EncodeOptions plain;
        plain.matchSpecialTokens = false;
        const auto part = m_tokenizer.encode(text, plain);
        ids.insert(ids.end(), part.begin(), part.end());
    }
    void marked(std::vector<int32_t>& ids, const std::string& text) const
    {
        const auto part = m_tokenizer.encode(text, {});
        ids.insert(ids.end(), part.begin(), part.end());
    }

    SiglipVisionTower m_tower;
    Projection m_projection;
    int64_t m_scale;
    Splitting m_splitting;
    ImageNormalization m_normalization;
    // A reference, not a copy: the tokenizer must outlive the encoder.
    const Tokenizer& m_tokenizer;
    int32_t m_image, m_around, m_global;
};

// Reads "longest_edge" from the object under key. The lower bound is one patch and the upper one
// kMostEdge, and a missing object, a fraction or a value out of range throws.
int64_t edge(const json& pre, const char* key, const SiglipVisionConfig& vc)
{
    const std::string where = std::string("preprocessor_config.json \"") + key + "\"";
    auto it = pre.find(key);
    if (it == pre.end() || !it->is_object())
        throw ModelError(where + " lacks \"longest_edge\"");
    auto v = it->find("longest_edge");
    if (v == it->end() || !v->is_number_integer() || v->get<int64_t>() < vc.patchSize ||
        v->get<int64_t>() > kMostEdge)
        throw ModelError(where + " member \"longest_edge\" is not a whole number in " +
                         std::to_string(vc.patchSize) + ".." + std::to_string(kMostEdge));
    return v->get<int64_t>();
}

} // namespace

VisionFamilyParts loadIdefics3Vision(const VisionFolder& folder)
{
    const json& config = folder.config;
    const json& vision = visionConfigJson(config);
    SiglipVisionConfig vc = SiglipVisionConfig::fromJson(vision);
    ModelConfig text = textConfigOf(config, folder.generation);
    const json pre = json::parse(folder.preprocessor, nullptr, false);
    if (!pre.is_object())
        throw ModelError("preprocessor_config.json is not a JSON object");

    auto scaleIt = config.find("scale_factor");
    // A missing factor means 2. One that is not a whole number becomes 0, which the next check
    // turns into an error.
    const int64_t scale = scaleIt == config.end()        ? 2
                          : scaleIt->is_number_integer() ? scaleIt->get<int64_t>()
                                                         : 0;
    // The test for scale <= 0 comes first so that the remainder is never taken by zero. With 26
    // patches a side, 2 passes, while 4 leaves a remainder of 2 and throws.
    if (scale <= 0 || scale > 16 || vc.patchesPerSide() % scale != 0)
        throw ModelError("config.json \"scale_factor\" does not divide the vision tower's " +
                         std::to_string(vc.patchesPerSide()) + " patches a side");

    // Just an explicit false is refused; a missing member counts as splitting being on.
    if (auto split = pre.find("do_image_splitting");
        split != pre.end() && split->is_boolean() && !split->get<bool>())
        throw ModelError(
            "preprocessor_config.json turns \"do_image_splitting\" off, which this runtime does not do");
    Splitting splitting;
    splitting.tile = edge(pre, "max_image_size", vc);
    // Tiles enter the tower at their cut size, and the token count of a tile comes from the
    // tower's patch grid, so the two sizes must be equal.
    if (splitting.tile != vc.imageSize)
        throw ModelError("preprocessor_config.json \"max_image_size\" of " + std::to_string(splitting.tile) +
                         " differs from the vision tower's image_size " + std::to_string(vc.imageSize));
    splitting.longestEdge = edge(pre, "size", vc);
    // Rounds up: 1456 with tiles of 364 gives 1819 / 364 = 4 a side, so 16 at most. A square image
    // is the worst case, hence the square of this count. An edge of 2912 gives 8 a side and just
    // passes at 64; 2913 gives 9 and throws.
    const int64_t tilesASide = (splitting.longestEdge + splitting.tile - 1) / splitting.tile;
    if (tilesASide * tilesASide > kMostTiles)
        throw ModelError("preprocessor_config.json \"size\" \"longest_edge\" of " +
                         std::to_string(splitting.longestEdge) + " would cut an image into more than " +
                         std::to_string(kMostTiles) + " tiles of " + std::to_string(splitting.tile));
    splitting.resample = resampleCode(pre, 1);
    const ImageNormalization normalization = ImageNormalization::fromJson(pre);
    // The same count as tokensPerTile(), worked out early so that a processor expecting another
    // number fails at load time.
    const int64_t perTile = (vc.patchesPerSide() / scale) * (vc.patchesPerSide() / scale);
    if (auto n = tokenMember(pre, {"image_seq_len"}); n && *n != perTile)
        throw ModelError("preprocessor_config.json \"image_seq_len\" of " + std::to_string(*n) +
                         " disagrees with the " + std::to_string(perTile) + " tokens a tile takes");

    const Tokenizer& tokenizer = folder.tokenizer;
    const auto image = tokenizer.tokenToId(kImage);
    const auto around = tokenizer.tokenToId(kAroundImage);
    const auto global = tokenizer.tokenToId(kGlobalImage);
    if (!image || !around || !global)
        throw ModelError(std::string("tokenizer.json lacks the image tokens ") + kImage + ", " +
                         kAroundImage + " and " + kGlobalImage);
    // The tokenizer's id is the one used; the config's is merely compared with it, and may be
    // absent.
    const auto configured = tokenMember(config, {"image_token_id", "image_token_index"});
    if (configured && *configured != *image)
        throw ModelError("config.json gives image token id " + std::to_string(*configured) +
                         ", but the tokenizer's " + kImage + " is " + std::to_string(*image));

    // The input is one shuffled row, scale * scale patches wide, and the output is as wide as the
    // language model's embeddings. This reads vc and so must stay ahead of the tower, which takes
    // vc over by move.
    Projection projection = Projection::bind(*folder.weights, "connector.modality_projection.proj",
                                             text.hiddenSize, vc.hiddenSize * scale * scale, false);
    SiglipVisionTower tower(std::move(vc), folder.weights, "vision_model.");
    return {std::move(text),
            std::make_unique<Idefics3VisionEncoder>(std::move(tower), std::move(projection), scale, splitting,
                                                    normalization, tokenizer, *image, *around, *global)};
}

} // namespace lm::vision
