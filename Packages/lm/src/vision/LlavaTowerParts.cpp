/*
 * Shared pieces for loading and running LLaVA-style vision models: checked readers for config
 * members and weights, pixel normalization and patch cutting, attention, and the projector into
 * the language model. The readers throw a ModelError naming the file or tensor, so a bad
 * checkpoint fails while loading. cutPatches() and bindPatchEmbedding() must agree on the order of
 * values in a patch, since they supply the two sides of one matrix product.
 */
#include "LlavaTowerParts.h"

#include "lm/model/ModelError.h"

#include <tensor/ThreadPool.h>
#include <tensor/half_linear.h>
#include <tensor/nn/activations.h>
#include <tensor/ops.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace lm::vision::llava {

using nlohmann::json;
using tensor::Array;

// The shape must match exactly. The result is contiguous float32 whatever float type the
// checkpoint stores, so it can be read through a plain pointer.
Array bindVector(const WeightStore& store, const std::string& name, int64_t size)
{
    const Array& w = store.require(name);
    if (w.shape() != tensor::Shape{size} || !w.dtype().is_floating())
        throw ModelError("tensor '" + name + "' is not a float vector of " + std::to_string(size) +
                         " values");
    return tensor::contiguous(tensor::astype(w, tensor::float32));
}

Array bindPatchEmbedding(const WeightStore& store, const std::string& name, int64_t out, int64_t patch)
{
    const Array& w = store.require(name);
    if (w.shape() != tensor::Shape{out, patch, patch, 3} || !w.dtype().is_floating())
        throw ModelError("tensor '" + name + "' is not a float [" + std::to_string(out) + ", " +
                         std::to_string(patch) + ", " + std::to_string(patch) + ", 3] convolution");
    // Flattens each filter by row, then column, then channel, the order in which cutPatches()
    // writes a patch. The convolution, whose stride equals its size, then becomes a plain matrix
    // product.
    return tensor::contiguous(tensor::reshape(tensor::astype(w, tensor::float32), {out, patch * patch * 3}));
}

// A missing or null member takes the fallback, which is returned without a range check; with no
// fallback it is an error. A value that is present must lie in 1..most, so it can be used as a
// divisor or a size.
int64_t countMember(const json& j, const char* key, std::optional<int64_t> fallback, int64_t most,
                    const std::string& file)
{
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        if (!fallback)
            throw ModelError(file + " lacks \"" + key + "\"");
        return *fallback;
    }
    if (!it->is_number_integer())
        throw ModelError(file + " member \"" + key + "\" is not a whole number");
    const int64_t v = it->get<int64_t>();
    if (v <= 0 || v > most)
        throw ModelError(file + " member \"" + key + "\" is " + std::to_string(v) + ", outside 1.." +
                         std::to_string(most));
    return v;
}

std::string textMember(const json& j, const char* key, const std::string& fallback, const std::string& file)
{
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return fallback;
    if (!it->is_string())
        throw ModelError(file + " member \"" + key + "\" is not text");
    return it->get<std::string>();
}

// Numbers are not taken for flags: a 0 or 1 throws.
bool flagMember(const json& j, const char* key, bool fallback, const std::string& file)
{
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return fallback;
    if (!it->is_boolean())
        throw ModelError(file + " member \"" + key + "\" is not true or false");
    return it->get<bool>();
}

Normalization Normalization::fromJson(const json& p)
{
    Normalization n;
    // Writes through out reach n only while mean and std are plain arrays, which the pair holds as
    // pointers; a std::array would be copied and the values lost.
    for (auto [key, out] : {std::pair{"image_mean", n.mean}, std::pair{"image_std", n.std}}) {
        auto it = p.find(key);
        if (it == p.end())
            continue;
        if (!it->is_array() || it->size() != 3)
            throw ModelError(std::string("preprocessor_config.json member \"") + key +
                             "\" is not three numbers");
        for (size_t i = 0; i < 3; ++i) {
            if (!(*it)[i].is_number())
                throw ModelError(std::string("preprocessor_config.json member \"") + key +
                                 "\" is not three numbers");
            out[i] = (*it)[i].get<float>();
        }
    }
    // Each pixel is divided by these. Writing the test as !(s > 0) catches NaN as well as zero and
    // negative values.
    for (float s : n.std)
        if (!(s > 0) || !std::isfinite(s))
            throw ModelError("preprocessor_config.json \"image_std\" must be positive");
    if (flagMember(p, "do_rescale", true, "preprocessor_config.json")) {
        auto it = p.find("rescale_factor");
        if (it != p.end() && !it->is_number())
            throw ModelError("preprocessor_config.json \"rescale_factor\" is not a number");
        // The default maps bytes 0..255 to 0..1. With "do_rescale" off, the factor is 1 and the
        // mean and deviation apply to raw byte values.
        n.rescale = it != p.end() ? it->get<float>() : 1.0f / 255.0f;
        if (!(n.rescale > 0) || !std::isfinite(n.rescale))
            throw ModelError("preprocessor_config.json \"rescale_factor\" must be positive");
    } else {
        n.rescale = 1.0f;
    }
    return n;
}

void requireBicubic(const json& p)
{
    // A missing member passes, but an explicit null does not equal 3 and is refused.
    if (p.contains("resample") && p["resample"] != 3)
        throw ModelError("preprocessor_config.json asks for resampling filter " + p["resample"].dump() +
                         "; only bicubic (3) is supported");
}

// Gives one row a patch, patches row by row. An image of 336x336 with patches of 14 makes 24 * 24
// = 576 rows of 588 values.
Array cutPatches(const RgbImage& image, int64_t patch, const Normalization& n)
{
    const int64_t rows = image.height / patch, cols = image.width / patch, width = patch * patch * 3;
    // Multiplying back finds a remainder, so an image that does not divide evenly is refused and
    // no edge is dropped. An image smaller than a patch fails on the zero count.
    if (rows <= 0 || cols <= 0 || rows * patch != image.height || cols * patch != image.width)
        throw ModelError("image of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                         " does not split into patches of " + std::to_string(patch));
    Array out = Array::uninitialized({rows * cols, width}, tensor::float32);
    float* dst = out.mutable_data<float>();
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < cols; ++c)
            for (int64_t y = 0; y < patch; ++y)
                for (int64_t x = 0; x < patch; ++x) {
                    const uint8_t* px =
                        &image.pixels[size_t(((r * patch + y) * image.width + c * patch + x) * 3)];
                    for (int ch = 0; ch < 3; ++ch)
                        *dst++ = (float(px[ch]) * n.rescale - n.mean[ch]) / n.std[ch];
                }
    return out;
}

// Softmax attention of all n positions over all n, without a mask. In q, k, v and out, a position
// holds its heads side by side, D floats each; scale multiplies the scores before the softmax.
void attendAll(const float* q, const float* k, const float* v, float* out, int64_t n, int64_t heads,
               int64_t D, float scale, tensor::ThreadPool* pool)
{
    // Each head's keys [n, D] and values turned [D, n], so that a block of queries takes
    // two matrix products on the fast kernels; the scores of a block stay within one buffer
    // of kRows x n a worker, so memory stays bounded for a large image.
    constexpr int64_t kRows = 64;
    // Rounds up, so n = 150 gives 3 blocks of 64, 64 and 22 queries.
    const int64_t stride = heads * D, blocks = (n + kRows - 1) / kRows;
    std::vector<float> keys(size_t(heads * n * D)), values(keys.size());
    auto gather = [&](int64_t from, int64_t to, int) {
        for (int64_t h = from; h < to; ++h)
            for (int64_t j = 0; j < n; ++j)
                for (int64_t d = 0; d < D; ++d) {
                    // Keys keep one row a position, while values are transposed because the second
                    // product uses them as its weight matrix.
                    keys[size_t((h * n + j) * D + d)] = k[j * stride + h * D + d];
                    values[size_t((h * D + d) * n + j)] = v[j * stride + h * D + d];
                }
    };
    auto run = [&](int64_t from, int64_t to, int) {
        std::vector<float> queries(size_t(kRows * D)), scores(size_t(kRows * n)), result(size_t(kRows * D));
        for (int64_t item = from; item < to; ++item) {
            // Work items count through the blocks of one head and then the next: with 3 blocks,
            // item 7 is head 2, block 1, starting at query 64. Each item writes its own rows and
            // its own head's columns of out, so workers do not overlap.
            const int64_t head = item / blocks, first = (item % blocks) * kRows,
                          rows = std::min(kRows, n - first);
            for (int64_t i = 0; i < rows; ++i)
                std::copy_n(q + (first + i) * stride + head * D, D, queries.data() + i * D);
            tensor::float_linear(queries.data(), rows, keys.data() + head * n * D, n, D, scores.data(),
                                 nullptr);
            for (int64_t i = 0; i < rows; ++i) {
                float* row = scores.data() + i * n;
                // Subtracting the largest score keeps exp from overflowing. That score becomes
                // exp(0) = 1, so the sum is at least 1 and the division below is sound.
                float best = -std::numeric_limits<float>::infinity();
                for (int64_t j = 0; j < n; ++j) {
                    row[j] *= scale;
                    best = std::max(best, row[j]);
                }
                float sum = 0;
                for (int64_t j = 0; j < n; ++j) {
                    row[j] = std::exp(row[j] - best);
                    sum += row[j];
                }
                for (int64_t j = 0; j < n; ++j)
                    row[j] /= sum;
            }
            // Weights of [rows, n] times values give [rows, D]: each result row is the weighted
            // sum of the value vectors.
            tensor::float_linear(scores.data(), rows, values.data() + head * D * n, D, n, result.data(),
                                 nullptr);
            for (int64_t i = 0; i < rows; ++i)
                std::copy_n(result.data() + i * D, D, out + (first + i) * stride + head * D);
        }
    };
    if (pool) {
        // Gathering must be finished before the first block runs, since a block reads its head's
        // keys and values for all n positions.
        pool->parallel_for(heads, gather);
        pool->parallel_for(heads * blocks, run);
    } else {
        gather(0, heads, 0);
        run(0, heads * blocks, 0);
    }
}

int64_t layersToRun(const json& config, int64_t layers, int64_t fallback)
{
    int64_t index = fallback;
    if (auto it = config.find("vision_feature_layer"); it != config.end() && !it->is_null()) {
        if (!it->is_number_integer())
            throw ModelError("config.json \"vision_feature_layer\" is not one layer index; only a single "
                             "layer is supported");
        index = it->get<int64_t>();
    }
    // hidden_states holds the embeddings and then each layer's output: layers + 1 entries.
    const int64_t run = index < 0 ? layers + 1 + index : index;
    if (run < 0 || run > layers)
        throw ModelError("config.json \"vision_feature_layer\" " + std::to_string(index) +
                         " names no layer of a tower of " + std::to_string(layers));
    return run;
}

// The language model (llama or mistral) under "language_model.", with the defaults
// transformers fills in for members a checkpoint's text_config leaves out.
ModelConfig languageModelConfig(const VisionFolder& folder, const char* defaultType)
{
    json text = languageModelJson(folder.config);
    json type = defaultType;
    // The type is settled before the defaults because several of them depend on it. It comes from
    // "text_config" alone; without that object defaultType holds.
    if (auto t = folder.config.find("text_config"); t != folder.config.end() && t->is_object())
        type = textMember(*t, "model_type", defaultType, "config.json \"text_config\"");
    text["model_type"] = type;
    const bool mistral = type == "mistral";
    const json defaults = {{"vocab_size", 32000},
                           {"hidden_size", 4096},
                           {"intermediate_size", mistral ? 14336 : 11008},
                           {"num_hidden_layers", 32},
                           {"num_attention_heads", 32},
                           {"num_key_value_heads", mistral ? 8 : 32},
                           {"rms_norm_eps", 1e-6},
                           {"rope_theta", 10000.0},
                           {"max_position_embeddings", mistral ? 131072 : 2048}};
    // A null counts as missing here too, so the parser below does not meet one under these keys.
    for (auto& [key, value] : defaults.items())
        if (!text.contains(key) || text[key].is_null())
            text[key] = value;
    // A converted checkpoint holds lm_head exactly when the head is not the embedding.
    text["tie_word_embeddings"] = folder.weights->find("language_model.lm_head.weight") == nullptr;
    // The head's tying has been set from the weights by now, over whatever the config said. The
    // outer model type replaces the inner one only after this parse, which needs the inner.
    ModelConfig c = ModelConfig::fromJson(text.dump(), folder.generation);
    c.modelType = textMember(folder.config, "model_type", "", "config.json");
    useLanguageModelWeightNames(c.names);
    return c;
}

// The image token the template writes: the tokenizer's and config.json's must agree.
int32_t imageToken(const VisionFolder& folder, const char* token)
{
    // The tokenizer decides the id, and a config without one is accepted.
    const auto id = folder.tokenizer.tokenToId(token);
    if (!id)
        throw ModelError(std::string("tokenizer.json lacks the image token ") + token);
    const auto configured = tokenMember(folder.config, {"image_token_index", "image_token_id"});
    if (configured && *configured != *id)
        throw ModelError("config.json gives image token id " + std::to_string(*configured) +
                         ", but the tokenizer's " + token + " is " + std::to_string(*id));
    return *id;
}

void checkProjectorActivation(const json& config)
{
    // Projector::apply() has gelu built in, so another activation has to be refused here; a
    // missing member means gelu.
    const std::string act = textMember(config, "projector_hidden_act", "gelu", "config.json");
    if (act != "gelu")
        throw ModelError("config.json \"projector_hidden_act\" \"" + act + "\" is not supported");
}

// The first layer goes from the tower's width to the language model's and the second keeps that
// width. bind takes the output size before the input size.
Projector::Projector(const WeightStore& store, int64_t in, int64_t out)
    : m_linear1(Projection::bind(store, "multi_modal_projector.linear_1", out, in, true)),
      m_linear2(Projection::bind(store, "multi_modal_projector.linear_2", out, out, true))
{
}

Array Projector::apply(const Array& x, tensor::ThreadPool* pool) const
{
    return m_linear2.apply(tensor::nn::gelu(m_linear1.apply(x, pool)), pool);
}

} // namespace lm::vision::llava
