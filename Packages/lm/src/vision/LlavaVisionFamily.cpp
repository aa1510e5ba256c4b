/*
 * Runs vision models of the LLaVA kind: a CLIP tower turns pixels into features and a projector
 * brings these to the language model's width. Loading checks the folder's config against the
 * tower, tokenizer and tiling before it builds the encoder, and hands Pixtral's tower type to its
 * own loader. The encoder works in one of two ways, fixed at load: on a single preprocessed image,
 * or on a base image plus tiles merged into one grid of feature rows. A prompt marks the image
 * with one token, while encoding gives one id per feature row.
 */
#include "VisionFamily.h"

#include "LlavaTowerParts.h"
#include "lm/model/ModelError.h"
#include "lm/vision/ClipVisionTower.h"
#include "lm/vision/LlavaNextImage.h"

#include <tensor/ops.h>

#include <algorithm>
#include <optional>

namespace lm::vision {

using nlohmann::json;

namespace {

constexpr const char* kImage = "<image>";

// LLaVA-NeXT's tiling: the resolutions an image may be laid out at, and the learned row
// that closes each row of the tiles' features.
struct Anyres {
    std::vector<Resolution> resolutions;
    tensor::Array newline; // float32 [language model's hidden size]
};

// The most tiles one resolution may cut: far above the published grids (at most 3 x 3),
// low enough that one image cannot ask the tower for unbounded work.
constexpr int64_t kMostTiles = 36;

// Keeps the list's own order and throws at the first bad entry, so a returned list is never empty.
// `file` serves the messages alone, since the loader reads the same key from two files.
std::vector<Resolution> resolutionsOf(const json& list, const char* file, int64_t side)
{
    const std::string what = std::string(file) + " \"image_grid_pinpoints\"";
    if (!list.is_array() || list.empty())
        throw ModelError(what + " is not a list of resolutions");
    std::vector<Resolution> out;
    for (const json& r : list) {
        if (!r.is_array() || r.size() != 2 || !r[0].is_number_integer() || !r[1].is_number_integer())
            throw ModelError(what + " holds " + r.dump() + ", not a [height, width] pair");
        const Resolution res{r[0].get<int64_t>(), r[1].get<int64_t>()};
        // With side 336, [672, 1008] cuts 2 x 3 = 6 tiles and passes; [336, 500] fails as 500
        // leaves 164 over, and [2352, 2016] fails as 7 x 6 = 42 exceeds 36. Zero is turned away by
        // the sign tests, as it would pass the remainder test.
        if (res.height <= 0 || res.width <= 0 || res.height % side != 0 || res.width % side != 0 ||
            (res.height / side) * (res.width / side) > kMostTiles)
            throw ModelError(what + " holds " + r.dump() + ", not a grid of at most " +
                             std::to_string(kMostTiles) + " tiles of " + std::to_string(side) + " pixels");
        out.push_back(res);
    }
    return out;
}

std::vector<int32_t> encodeText(const Tokenizer& tokenizer, const std::string& text)
{
    // Special-token matching is off, so an "<image>" typed in a message stays ordinary text and
    // doesn't become a second image id in the prompt.
    EncodeOptions plain;
    plain.matchSpecialTokens = false;
    return tokenizer.encode(text, plain);
}

class LlavaVisionEncoder final : public VisionEncoder {
public:
    LlavaVisionEncoder(ClipVisionTower tower, llava::Projector projector, int64_t width,
                       const Tokenizer& tokenizer, int32_t image, std::optional<Anyres> anyres)
        : m_tower(std::move(tower)), m_projector(std::move(projector)), m_width(width),
          m_tokenizer(tokenizer), m_image(image), m_anyres(std::move(anyres))
    {
    }

    int32_t placeholderId() const override { return m_image; }
    int32_t imageTokenId() const override { return m_image; }
    int64_t rowWidth() const override { return m_width; }

    EncodedImage encode(const RgbImage& image, tensor::ThreadPool* pool) const override
    {
        EncodedImage out;
        if (m_anyres)
            out.rows = encodeTiled(image, pool);
        else
            out.rows =
                m_projector.apply(m_tower.encode(preprocessClipImage(image, m_tower.config()), pool), pool);
        // The id count is taken from the rows themselves, so both paths keep one id to a row even
        // though the tiled count changes with the image's shape.
        out.ids.assign(size_t(out.rows.shape(0)), m_image);
        return out;
    }

    // LLaVA 1.5's conversation format: "USER: <image>\n... ASSISTANT:", a system text first.
    std::vector<int32_t> promptWithoutTemplate(const std::vector<ChatTurn>& turns, bool image) const override
    {
        std::vector<int32_t> ids;
        if (auto bos = m_tokenizer.bosTokenId())
            ids.push_back(*bos);
        const size_t imageTurn = imageTurnIndex(turns, image);
        // Each piece is tokenized by itself, so no token spans two pieces, and the image goes in
        // between them as an id rather than as text.
        auto append = [&](const std::string& text) {
            const auto part = encodeText(m_tokenizer, text);
            ids.insert(ids.end(), part.begin(), part.end());
        };
        for (size_t i = 0; i < turns.size(); ++i) {
            const ChatTurn& t = turns[i];
            if (t.role == ChatRole::system) {
                append(t.content + "\n\n");
            } else if (t.role == ChatRole::user) {
                append("USER: ");
                if (i == imageTurn) {
                    ids.push_back(m_image);
                    append("\n");
                }
                append(t.content + " ");
            } else {
                append("ASSISTANT: " + t.content);
                if (auto eos = m_tokenizer.eosTokenId())
                    ids.push_back(*eos);
            }
        }
        append("ASSISTANT:");
        return ids;
    }

private:
    // LLaVA-NeXT: the whole image's rows, then the tiles' rows as one grid with the padding
    // taken off, each row of the grid closed by the newline row.
    tensor::Array encodeTiled(const RgbImage& image, tensor::ThreadPool* pool) const
    {
        const ClipVisionConfig& c = m_tower.config();
        const AnyresImage tiled = anyresImage(image, m_anyres->resolutions, c.imageSize);
        const tensor::Array base = m_projector.apply(m_tower.encode(tiled.base, pool), pool);
        std::vector<tensor::Array> tiles;
        for (const RgbImage& tile : tiled.tiles)
            tiles.push_back(m_projector.apply(m_tower.encode(tile, pool), pool));
        const int64_t side = c.side(), across = tiled.best.width / c.imageSize, W = m_width;
        // The window is in feature cells, not pixels: 2 x 2 tiles of 24 cells a side make a 48 x
        // 48 grid, and the window marks the part the image covers.
        const FeatureWindow window =
            unpaddedWindow(image.height, image.width, tiled.best.height / c.imageSize * side, across * side);
        const int64_t rows = window.bottom - window.top, columns = window.right - window.left;
        // The base rows come first, then each window row with one extra for the newline. For side
        // 24 and a window of 24 rows by 48 columns that is 576 + 24 * 49 = 1752 rows. The array
        // starts uninitialized, so the copies below must fill exactly this many.
        tensor::Array out =
            tensor::Array::uninitialized({side * side + rows * (columns + 1), W}, tensor::float32);
        float* dst = out.mutable_data<float>();
        dst = std::copy_n(base.data<float>(), side * side * W, dst);
        const float* newline = m_anyres->newline.data<float>();
        for (int64_t y = window.top; y < window.bottom; ++y) {
            for (int64_t x = window.left; x < window.right; ++x) {
                // Tiles lie row by row, and so do the cells in each. With side 24 and across 2,
                // the cell y = 30, x = 10 is in tile 30 / 24 * 2 + 10 / 24 = 2, at row 6 * 24 + 10
                // = 154. y / side must round down before it is multiplied.
                const tensor::Array& tile = tiles[size_t(y / side * across + x / side)];
                dst = std::copy_n(tile.data<float>() + ((y % side) * side + x % side) * W, W, dst);
            }
            dst = std::copy_n(newline, W, dst);
        }
        return out;
    }

    ClipVisionTower m_tower;
    llava::Projector m_projector;
    int64_t m_width;
    // Held by reference: the folder's tokenizer must outlive the encoder.
    const Tokenizer& m_tokenizer;
    int32_t m_image;
    std::optional<Anyres> m_anyres;
};

} // namespace

namespace {

VisionFamilyParts loadLlavaKind(const VisionFolder& folder, bool tiled)
{
    const json& config = folder.config;
    const json& vision = visionConfigJson(config);
    const std::string towerType =
        llava::textMember(vision, "model_type", "clip_vision_model", "config.json \"vision_config\"");
    // Pixtral's Hub conversions are llava models with Pixtral's tower.
    if (towerType == "pixtral" && !tiled)
        return loadPixtralVision(folder);
    // A tiled model with Pixtral's tower also ends here, since the branch above takes only the
    // untiled kind.
    if (towerType != "clip_vision_model")
        throw ModelError("config.json \"vision_config\" model_type \"" + towerType + "\" is not supported");

    ClipVisionConfig visionConfig = ClipVisionConfig::fromJson(config, folder.preprocessor);
    llava::checkProjectorActivation(config);
    ModelConfig text = llava::languageModelConfig(folder, "llama");
    const int32_t image = llava::imageToken(folder, kImage);
    std::optional<Anyres> anyres;
    if (tiled) {
        // Tiles and the base image are each the tower's square, less the class token.
        if (visionConfig.keepClassToken)
            throw ModelError("config.json \"vision_feature_select_strategy\" \"full\" is not supported with "
                             "tiled images");
        if (visionConfig.shortestEdge != visionConfig.imageSize)
            throw ModelError("preprocessor_config.json resizes to " +
                             std::to_string(visionConfig.shortestEdge) + " pixels, but the tiles are " +
                             std::to_string(visionConfig.imageSize));
        const auto grid = config.find("image_grid_pinpoints");
        if (grid == config.end())
            throw ModelError("config.json lacks \"image_grid_pinpoints\"");
        // The newline row is bound at the language model's width because it is copied between
        // projected rows of that width.
        Anyres a{resolutionsOf(*grid, "config.json", visionConfig.imageSize),
                 llava::bindVector(*folder.weights, "image_newline", text.hiddenSize)};
        // The processor lays images out at the resolutions the model reads its grid from.
        const json pre = json::parse(folder.preprocessor, nullptr, false);
        // An absent or null list passes this check, and so does text that doesn't parse, as find
        // on a non-object gives end(). The lists are compared in order, so the same resolutions
        // listed differently are refused.
        if (auto p = pre.find("image_grid_pinpoints");
            p != pre.end() && !p->is_null() &&
            resolutionsOf(*p, "preprocessor_config.json", visionConfig.imageSize) != a.resolutions)
            throw ModelError("preprocessor_config.json \"image_grid_pinpoints\" differs from config.json's");
        anyres = std::move(a);
    } else if (auto it = config.find("image_seq_length");
               it != config.end() && it->is_number_integer() && it->get<int64_t>() != visionConfig.tokens()) {
        // The processor writes as many image tokens as config.json says the tower gives.
        throw ModelError("config.json \"image_seq_length\" is " + std::to_string(it->get<int64_t>()) +
                         ", but the vision tower gives " + std::to_string(visionConfig.tokens()) +
                         " image tokens");
    }

    // Both widths are copied out before visionConfig and text are moved from below.
    const int64_t towerWidth = visionConfig.hiddenSize, width = text.hiddenSize;
    ClipVisionTower tower(std::move(visionConfig), folder.weights);
    llava::Projector projector(*folder.weights, towerWidth, width);
    return {std::move(text),
            std::make_unique<LlavaVisionEncoder>(std::move(tower), std::move(projector), width,
                                                 folder.tokenizer, image, std::move(anyres))};
}

} // namespace

VisionFamilyParts loadLlavaVision(const VisionFolder& folder)
{
    return loadLlavaKind(folder, false);
}

VisionFamilyParts loadLlavaNextVision(const VisionFolder& folder)
{
    return loadLlavaKind(folder, true);
}

} // namespace lm::vision
