/*
 * Loads and runs the image side of Gemma 3. loadGemma3Vision checks the configuration,
 * preprocessor settings, tokenizer and projector weights against each other, then hands the tower
 * and projector to an encoder object. For each image that encoder resizes, runs the SigLIP tower,
 * averages patches into fewer tokens and projects them to the language model's width. It also
 * supplies the token ids around those rows, a prompt for chats without a template, and the spans
 * where attention runs both ways. The encoder keeps a reference to the tokenizer, which must
 * outlive it.
 */
#include "VisionFamily.h"

#include "lm/model/ModelError.h"
#include "lm/vision/Resample.h"
#include "lm/vision/SiglipVisionTower.h"

#include <tensor/half_linear.h>
#include <tensor/ops.h>

#include <cmath>

namespace lm::vision {

using nlohmann::json;
using tensor::Array;

namespace {

constexpr const char* kStartOfImage = "<start_of_image>";
constexpr const char* kEndOfImage = "<end_of_image>";
constexpr const char* kImageSoftToken = "<image_soft_token>";
constexpr const char* kEndOfTurn = "<end_of_turn>";

// Gemma 3's language model: gemma3_text, with the members its published config leaves to
// the defaults of the text config (the 4B and larger checkpoints name only a few).
ModelConfig textConfigOf(const json& config, const std::string& generation)
{
    // A copy, so the type and defaults written below leave the folder's config as it was.
    json text = languageModelJson(config);
    text["model_type"] = "gemma3_text";
    const json defaults = {{"num_attention_heads", 8}, {"num_key_value_heads", 4},
                           {"head_dim", 256},          {"query_pre_attn_scalar", 256},
                           {"rope_theta", 1000000.0},  {"rope_local_base_freq", 10000.0},
                           {"sliding_window", 4096},   {"sliding_window_pattern", 6},
                           {"rms_norm_eps", 1e-6},     {"max_position_embeddings", 131072},
                           {"vocab_size", 262208},     {"hidden_activation", "gelu_pytorch_tanh"}};
    // A null member counts as absent; values that are present win. This has to come before
    // fromJson, which sees only the dumped text.
    for (const auto& [key, value] : defaults.items())
        if (!text.contains(key) || text[key].is_null())
            text[key] = value;
    ModelConfig c = ModelConfig::fromJson(text.dump(), generation);
    // fromJson was given "gemma3_text"; the model type reported afterwards is the outer config's
    // own, or empty if it has none.
    c.modelType = config.value("model_type", std::string());
    useLanguageModelWeightNames(c.names);
    return c;
}

// The projector: the tower's patch grid averaged down to the image's tokens, Gemma's
// RMSNorm (1 + w), and a product with the projection weight as stored [vision, text].
struct Gemma3Projector {
    int64_t tokensPerSide = 16;
    Array normWeight; // float32 [vision hidden], 1 + w
    Array projection; // float32 [text hidden, vision hidden] (transposed once)
    float eps = 1e-6f;
};

// Turns images into embedding rows with matching token ids. The start marker doubles as the
// placeholder for an image in a prompt, while the soft token stands for each single row. Apart
// from the tokenizer, which it only refers to, it owns its parts.
class Gemma3VisionEncoder final : public VisionEncoder {
public:
    Gemma3VisionEncoder(SiglipVisionTower tower, Gemma3Projector projector, ImageNormalization normalization,
                        int resample, const Tokenizer& tokenizer, int32_t start, int32_t end, int32_t soft)
        : m_tower(std::move(tower)), m_projector(std::move(projector)), m_normalization(normalization),
          m_resample(resample), m_tokenizer(tokenizer), m_start(start), m_end(end), m_soft(soft)
    {
    }

    int32_t placeholderId() const override { return m_start; }
    int32_t imageTokenId() const override { return m_soft; }
    // The projection was transposed to [text, vision] at load, so its first dimension is the
    // language model's width.
    int64_t rowWidth() const override { return m_projector.projection.shape(0); }

    // Produces T * T rows, T being the projector's tokensPerSide, and an id list holding exactly
    // that many soft tokens. A change to the row count must reach both.
    EncodedImage encode(const RgbImage& image, tensor::ThreadPool* pool) const override
    {
        const SiglipVisionConfig& vc = m_tower.config();
        const int64_t S = vc.imageSize;
        // The image is stretched to the tower's square without cropping, so its aspect ratio is
        // not kept. Codes other than 3 and 1 mean bilinear; resampleCode lets only 1 to 3 through
        // from the file.
        const RgbImage resized = m_resample == 3   ? resizeBicubic(image, S, S)
                                 : m_resample == 1 ? resizeLanczos(image, S, S)
                                                   : resizeBilinear(image, S, S);
        const Array features = m_tower.encode(m_normalization.apply(resized), {}, pool);

        // Average pooling of kernel x kernel patches, row-major tokens.
        const int64_t side = vc.patchesPerSide(), T = m_projector.tokensPerSide, kernel = side / T;
        const int64_t H = vc.hiddenSize, tokens = T * T;
        std::vector<float> pooled(size_t(tokens * H), 0.0f);
        const float* f = features.data<float>();
        for (int64_t ty = 0; ty < T; ++ty)
            for (int64_t tx = 0; tx < T; ++tx) {
                // Token (ty, tx) gathers its own square of patches. With kernel 4 and T = 16,
                // token (1, 2) is row 18 and sums patch rows 4 to 7, columns 8 to 11.
                float* dst = pooled.data() + (ty * T + tx) * H;
                for (int64_t y = ty * kernel; y < (ty + 1) * kernel; ++y)
                    for (int64_t x = tx * kernel; x < (tx + 1) * kernel; ++x)
                        for (int64_t d = 0; d < H; ++d)
                            dst[d] += f[(y * side + x) * H + d];
                for (int64_t d = 0; d < H; ++d)
                    dst[d] /= float(kernel * kernel);
            }
        const float* w = m_projector.normWeight.data<float>();
        for (int64_t t = 0; t < tokens; ++t) {
            float* row = pooled.data() + t * H;
            // Summed in double to limit rounding over the many values of a row.
            double squares = 0;
            for (int64_t d = 0; d < H; ++d)
                squares += double(row[d]) * row[d];
            // Divides the row by its root mean square, without subtracting a mean. For H = 2, the
            // row (3, 4) has squares 25 and mean 12.5, so inv is about 0.283 and the row becomes
            // about (0.85, 1.13) before the weights. eps keeps an all-zero row from dividing by
            // zero.
            const float inv = float(1.0 / std::sqrt(squares / double(H) + double(m_projector.eps)));
            // normWeight already includes the added 1, so it is applied as a plain factor.
            for (int64_t d = 0; d < H; ++d)
                row[d] = row[d] * inv * w[d];
        }
        const int64_t out = rowWidth();
        EncodedImage encoded;
        encoded.rows = Array::uninitialized({tokens, out}, tensor::float32);
        tensor::float_linear(pooled.data(), tokens, m_projector.projection.data<float>(), out, H,
                             encoded.rows.mutable_data<float>(), pool);

        // The processor's text: a blank line, the image's markers around its tokens, a
        // blank line.
        const std::vector<int32_t> blank = plain("\n\n");
        encoded.ids = blank;
        encoded.ids.push_back(m_start);
        encoded.ids.insert(encoded.ids.end(), size_t(tokens), m_soft);
        encoded.ids.push_back(m_end);
        encoded.ids.insert(encoded.ids.end(), blank.begin(), blank.end());
        return encoded;
    }

    // Gemma's turns: the system text heads the first user turn, the assistant is "model",
    // the image goes before the last user turn's text.
    std::vector<int32_t> promptWithoutTemplate(const std::vector<ChatTurn>& turns, bool image) const override
    {
        std::vector<int32_t> ids;
        if (auto bos = m_tokenizer.bosTokenId())
            ids.push_back(*bos);
        auto append = [&](const std::vector<int32_t>& part) {
            ids.insert(ids.end(), part.begin(), part.end());
        };
        const size_t imageTurn = imageTurnIndex(turns, image);
        std::string system;
        bool first = true;
        for (size_t i = 0; i < turns.size(); ++i) {
            // System turns emit nothing at their own place; their text is gathered for the user
            // turn that opens the chat.
            if (turns[i].role == ChatRole::system) {
                system += turns[i].content + "\n\n";
                continue;
            }
            append(marked(std::string("<start_of_turn>") +
                          (turns[i].role == ChatRole::assistant ? "model" : "user") + "\n"));
            if (first && turns[i].role == ChatRole::user && !system.empty())
                append(plain(system));
            first = false;
            // Just the one start marker goes in, the id that placeholderId reports. The full run
            // of image tokens is built by encode.
            if (i == imageTurn)
                ids.push_back(m_start);
            // Message text goes through plain, so a marker such as "<end_of_turn>" typed in a
            // message stays ordinary text and does not close the turn.
            append(plain(turns[i].content));
            append(marked(std::string(kEndOfTurn) + "\n"));
        }
        // Left without an end marker, so that generation continues inside the model's turn.
        append(marked("<start_of_turn>model\n"));
        return ids;
    }

    // Generation should also stop at the turn's end marker; a tokenizer without that token simply
    // adds no stop id.
    std::vector<int32_t> extraStopIds() const override
    {
        if (auto end = m_tokenizer.tokenToId(kEndOfTurn))
            return {*end};
        return {};
    }

    // The image's tokens see each other both ways (the model's token types).
    std::vector<std::pair<int64_t, int64_t>>
    bidirectionalSpans(const std::vector<int32_t>& ids) const override
    {
        // Spans are half-open index ranges over runs of the soft token. A start marker, three soft
        // tokens and an end marker give (1, 4). The markers stay outside, which also keeps
        // neighbouring images in separate spans.
        std::vector<std::pair<int64_t, int64_t>> spans;
        for (size_t i = 0; i < ids.size();) {
            if (ids[i] != m_soft) {
                ++i;
                continue;
            }
            const size_t begin = i;
            while (i < ids.size() && ids[i] == m_soft)
                ++i;
            spans.emplace_back(int64_t(begin), int64_t(i));
        }
        return spans;
    }

private:
    // Encodes text with special-token matching switched off, unlike marked, which uses the default
    // options for the turn markers.
    std::vector<int32_t> plain(const std::string& text) const
    {
        EncodeOptions o;
        o.matchSpecialTokens = false;
        return m_tokenizer.encode(text, o);
    }
    std::vector<int32_t> marked(const std::string& text) const { return m_tokenizer.encode(text, {}); }

    SiglipVisionTower m_tower;
    Gemma3Projector m_projector;
    ImageNormalization m_normalization;
    int m_resample;
    // Held by reference: the tokenizer must live as long as this encoder.
    const Tokenizer& m_tokenizer;
    int32_t m_start, m_end, m_soft;
};

// Reads a whole number in 1..most. Absent or null gives the fallback, which is not range-checked.
int64_t positiveMember(const json& j, const char* key, int64_t fallback, int64_t most,
                       const std::string& file)
{
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return fallback;
    // The integer test comes first, so get is not called on a string or other type.
    if (!it->is_number_integer() || it->get<int64_t>() <= 0 || it->get<int64_t>() > most)
        throw ModelError(file + " member \"" + key + "\" is not a whole number in 1.." +
                         std::to_string(most));
    return it->get<int64_t>();
}

} // namespace

// PIL's resample code of preprocessor_config.json: 1 Lanczos, 2 bilinear, 3 bicubic.
int resampleCode(const json& preprocessor, int fallback)
{
    // Absent or null gives the caller's fallback; other numbers, 0 included, are refused rather
    // than replaced by a near filter.
    auto it = preprocessor.find("resample");
    if (it == preprocessor.end() || it->is_null())
        return fallback;
    if (!it->is_number_integer() || (it->get<int>() < 1 || it->get<int>() > 3))
        throw ModelError("preprocessor_config.json member \"resample\" names a filter this runtime lacks "
                         "(1 Lanczos, 2 bilinear and 3 bicubic are known)");
    return it->get<int>();
}

// Refuses a folder whose parts disagree before building anything, so a mismatch shows up as a
// ModelError naming the member or tensor, not as wrong output during encode.
VisionFamilyParts loadGemma3Vision(const VisionFolder& folder)
{
    const json& config = folder.config;
    const json& vision = visionConfigJson(config);
    SiglipVisionConfig vc = SiglipVisionConfig::fromJson(vision);
    ModelConfig text = textConfigOf(config, folder.generation);

    const json pre = json::parse(folder.preprocessor, nullptr, false);
    if (!pre.is_object())
        throw ModelError("preprocessor_config.json is not a JSON object");
    // The processor resizes to "size"; the tower takes image_size a side.
    if (auto size = pre.find("size"); size != pre.end() && size->is_object()) {
        const int64_t h =
            positiveMember(*size, "height", vc.imageSize, 8192, "preprocessor_config.json \"size\"");
        const int64_t w =
            positiveMember(*size, "width", vc.imageSize, 8192, "preprocessor_config.json \"size\"");
        if (h != vc.imageSize || w != vc.imageSize)
            throw ModelError("preprocessor_config.json \"size\" of " + std::to_string(w) + "x" +
                             std::to_string(h) + " differs from the vision tower's image_size " +
                             std::to_string(vc.imageSize));
    }
    if (auto pan = pre.find("do_pan_and_scan"); pan != pre.end() && pan->is_boolean() && pan->get<bool>())
        throw ModelError("preprocessor_config.json asks for pan and scan, which this runtime does not do");
    const ImageNormalization normalization = ImageNormalization::fromJson(pre);
    const int resample = resampleCode(pre, 2);

    // mm_tokens_per_image tokens, a square number that divides the patch grid.
    const int64_t tokens = positiveMember(config, "mm_tokens_per_image", 256, 65536, "config.json");
    // Rounds the root, then squares it again to test for a perfect square: 256 gives 16 and
    // passes, while 200 gives 14, and 14 * 14 = 196 is refused. positiveMember guarantees at least
    // 1, so perSide is not zero in the remainder.
    const auto perSide = int64_t(std::llround(std::sqrt(double(tokens))));
    if (perSide * perSide != tokens || vc.patchesPerSide() % perSide != 0)
        throw ModelError("config.json \"mm_tokens_per_image\" " + std::to_string(tokens) +
                         " is not a square that divides the tower's " + std::to_string(vc.patchesPerSide()) +
                         " patches a side");

    const Tokenizer& tokenizer = folder.tokenizer;
    const auto start = tokenizer.tokenToId(kStartOfImage);
    const auto end = tokenizer.tokenToId(kEndOfImage);
    const auto soft = tokenizer.tokenToId(kImageSoftToken);
    // encode and promptWithoutTemplate write these ids directly, so all three must exist.
    if (!start || !end || !soft)
        throw ModelError(std::string("tokenizer.json lacks the image tokens ") + kStartOfImage + ", " +
                         kImageSoftToken + " and " + kEndOfImage);
    // The config may give the id under either name or omit it. When given, it must equal the
    // tokenizer's, or the rows and their tokens would be matched by different ids.
    const auto configured = tokenMember(config, {"image_token_index", "image_token_id"});
    if (configured && *configured != *soft)
        throw ModelError("config.json gives image token id " + std::to_string(*configured) +
                         ", but the tokenizer's " + kImageSoftToken + " is " + std::to_string(*soft));
    const auto boi = tokenMember(config, {"boi_token_index", "boi_token_id"});
    if (boi && *boi != *start)
        throw ModelError("config.json gives image start token id " + std::to_string(*boi) +
                         ", but the tokenizer's " + kStartOfImage + " is " + std::to_string(*start));

    const WeightStore& w = *folder.weights;
    const int64_t H = vc.hiddenSize;
    const std::string projName = "multi_modal_projector.mm_input_projection_weight";
    const Array& proj = w.require(projName);
    // The stored layout is [vision, text]. This test is made before the transpose and ties the
    // projector to both the tower's and the language model's widths.
    if (proj.shape() != tensor::Shape{H, text.hiddenSize} || !proj.dtype().is_floating())
        throw ModelError("tensor '" + projName + "' is not a float [" + std::to_string(H) + ", " +
                         std::to_string(text.hiddenSize) +
                         "] matrix: the vision tower's rows do not fit the "
                         "language model's hidden size");
    const std::string normName = "multi_modal_projector.mm_soft_emb_norm.weight";
    const Array& norm = w.require(normName);
    if (norm.shape() != tensor::Shape{H} || !norm.dtype().is_floating())
        throw ModelError("tensor '" + normName + "' is not a float vector of " + std::to_string(H) +
                         " values");
    // Adding 1 here turns the stored weight into the final factor: a stored 0 leaves a value
    // unscaled. The projection is transposed because float_linear takes its matrix as [output,
    // input].
    Gemma3Projector projector{
        perSide, tensor::contiguous(tensor::add(tensor::astype(norm, tensor::float32), Array(1.0f))),
        tensor::contiguous(tensor::transpose(tensor::astype(proj, tensor::float32))), vc.normEps};

    // vc is moved from here, so the projector above must take normEps first.
    SiglipVisionTower tower(std::move(vc), folder.weights, "vision_tower.vision_model.");
    return {std::move(text),
            std::make_unique<Gemma3VisionEncoder>(std::move(tower), std::move(projector), normalization,
                                                  resample, tokenizer, *start, *end, *soft)};
}

} // namespace lm::vision
