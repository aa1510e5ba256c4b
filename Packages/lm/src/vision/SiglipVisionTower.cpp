/*
 * Runs an image encoder: a square float image goes in, and one row of hidden values per patch
 * comes out. The config readers bound and cross-check the JSON numbers, and the constructor then
 * holds the weight shapes to them, so encode() and its helpers can walk raw float pointers.
 * encode() projects the patches, adds position rows and passes the result through layers of
 * attention and MLP, each normalizing its input first, then through a last norm.
 * ImageNormalization is the step before that, turning pixel values into floats. The bound weights
 * sit in Parts, which encode() reads without changing.
 */
#include "lm/vision/SiglipVisionTower.h"

#include "../model/Projection.h"
#include "lm/model/ModelError.h"

#include <tensor/ThreadPool.h>
#include <tensor/fast.h>
#include <tensor/half_linear.h>
#include <tensor/ops.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace lm::vision {

using nlohmann::json;
using tensor::Array;

namespace {

constexpr const char* kConfig = "config.json \"vision_config\"";

// An absent or null member takes the fallback, and without a fallback it is an error. The upper
// bound `most` keeps later products of these sizes, such as patches * width, well inside int64_t.
int64_t count(const json& j, const char* key, std::optional<int64_t> fallback, int64_t most)
{
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        if (!fallback)
            throw ModelError(std::string(kConfig) + " lacks \"" + key + "\"");
        return *fallback;
    }
    // An unsigned value too large for int64_t reads back as negative, so the lower bound refuses
    // it as well.
    if (!it->is_number_integer() || it->get<int64_t>() <= 0 || it->get<int64_t>() > most)
        throw ModelError(std::string(kConfig) + " member \"" + key + "\" is not a whole number in 1.." +
                         std::to_string(most));
    return it->get<int64_t>();
}

// A boolean member where null (as processors write an unset one) means the default.
bool flag(const json& j, const char* key, bool fallback)
{
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return fallback;
    if (!it->is_boolean())
        throw ModelError(std::string("preprocessor_config.json member \"") + key + "\" is not true or false");
    return it->get<bool>();
}

// Gives packed float32 whatever float type the store holds, because encode() indexes the patch
// bias through a raw pointer. The exact shape match also refuses a [1, size] tensor.
Array bindVector(const WeightStore& store, const std::string& name, int64_t size)
{
    const Array& w = store.require(name);
    if (w.shape() != tensor::Shape{size} || !w.dtype().is_floating())
        throw ModelError("tensor '" + name + "' is not a float vector of " + std::to_string(size) +
                         " values");
    return tensor::contiguous(tensor::astype(w, tensor::float32));
}

struct LayerNorm {
    Array weight, bias;
};

LayerNorm bindLayerNorm(const WeightStore& store, const std::string& prefix, int64_t size)
{
    return {bindVector(store, prefix + ".weight", size), bindVector(store, prefix + ".bias", size)};
}

// softmax(q k^T * scale) v over all rows, for q, k, v [N, heads * D] into out [N, heads * D]:
// one task a head and block of rows, its scores one product, their softmax, and their sum of
// values another product, on the task's own thread. A 4096-patch image keeps every core on
// the matrix kernels with a bounded buffer of scores, and no loop waits on another.
void attendAll(const Array& q, const Array& k, const Array& v, int64_t heads, int64_t D, float* out,
               tensor::ThreadPool* pool)
{
    const int64_t N = q.shape(0), H = heads * D;
    constexpr int64_t kBlock = 64;
    // Applied to the queries once while they are regrouped, which gives the same scores as scaling
    // N * N products a head. With D = 64 it is 1/8.
    const float scale = float(1.0 / std::sqrt(double(D)));
    const float *qs = q.data<float>(), *ks = k.data<float>(), *vs = v.data<float>();
    // Each head's queries (scaled) and keys as rows, its values as columns.
    std::vector<float> qh(size_t(N * H)), kh(size_t(N * H)), vt(size_t(N * H));
    // Regroups the interleaved heads so that one head's data is contiguous. With N = 3, H = 4 and
    // D = 2, value 0 of head 1 in patch 1 lies at 1 * 4 + 2 = 6 in the input, at (3 + 1) * 2 = 8
    // in qh and kh, and at 2 * 3 + 1 = 7 in vt.
    auto split = [&](int64_t from, int64_t to, int) {
        for (int64_t h = from; h < to; ++h)
            for (int64_t i = 0; i < N; ++i)
                for (int64_t d = 0; d < D; ++d) {
                    qh[size_t((h * N + i) * D + d)] = qs[i * H + h * D + d] * scale;
                    kh[size_t((h * N + i) * D + d)] = ks[i * H + h * D + d];
                    vt[size_t((h * D + d) * N + i)] = vs[i * H + h * D + d];
                }
    };
    // Rounded up so a short last block is kept: 729 rows give 12 blocks, the last with 729 - 704 =
    // 25 rows.
    const int64_t blocks = (N + kBlock - 1) / kBlock;
    auto attend = [&](int64_t from, int64_t to, int) {
        // Allocated once per call and reused by its items, so the scores held at a time are 64 * N
        // a running task rather than N * N a head.
        std::vector<float> scores(size_t(kBlock * N)), rows(size_t(kBlock * D));
        for (int64_t item = from; item < to; ++item) {
            // Items count through the blocks of head 0, then head 1, and so on. With 12 blocks a
            // head, item 13 is head 1 from row 64.
            const int64_t h = item / blocks, r0 = item % blocks * kBlock, n = std::min(kBlock, N - r0);
            // n query rows against the N key rows of the same head give scores [n, N]. The null
            // pool keeps the product on this thread, as the tasks are already spread over the
            // pool.
            tensor::float_linear(qh.data() + (h * N + r0) * D, n, kh.data() + h * N * D, N, D, scores.data(),
                                 nullptr);
            for (int64_t i = 0; i < n; ++i) {
                float* s = scores.data() + i * N;
                // Subtracting the row's maximum leaves the softmax unchanged but makes the largest
                // exponent 0, so exp cannot overflow and sum is at least 1. Scores 100 and 98
                // become 1 and 0.135, then weights 0.881 and 0.119; exp(100) itself would not fit
                // a float.
                const float most = *std::max_element(s, s + N);
                float sum = 0;
                for (int64_t j = 0; j < N; ++j)
                    sum += s[j] = std::exp(s[j] - most);
                const float inv = 1.0f / sum;
                for (int64_t j = 0; j < N; ++j)
                    s[j] *= inv;
            }
            // vt holds a head's values as D rows of N, so the same row-by-row product gives the
            // weighted sums [n, D].
            tensor::float_linear(scores.data(), n, vt.data() + h * D * N, D, N, rows.data(), nullptr);
            // Puts the head's columns back in their place in the patch rows. Each item owns its
            // own rows and columns of out, so the tasks write without a lock.
            for (int64_t i = 0; i < n; ++i)
                std::copy_n(rows.data() + i * D, D, out + (r0 + i) * H + h * D);
        }
    };
    if (pool) {
        // attend reads what split writes, so the first pass must be complete before the second
        // begins.
        pool->parallel_for(heads, split);
        pool->parallel_for(heads * blocks, attend);
    } else {
        split(0, heads, 0);
        attend(0, heads * blocks, 0);
    }
}

// The MLP's gelu in place, on the pool: the tanh form or the erf form.
void gelu(Array& x, bool tanhForm, tensor::ThreadPool* pool)
{
    float* v = x.mutable_data<float>();
    auto run = [&](int64_t from, int64_t to, int) {
        constexpr float kRoot2OverPi = 0.7978845608028654f, kRoot1Over2 = 0.7071067811865476f;
        for (int64_t i = from; i < to; ++i) {
            const float a = v[i];
            v[i] = tanhForm ? 0.5f * a * (1.0f + std::tanh(kRoot2OverPi * (a + 0.044715f * a * a * a)))
                            : 0.5f * a * (1.0f + std::erf(a * kRoot1Over2));
        }
    };
    if (pool)
        pool->parallel_for(x.size(), run, 4096);
    else
        run(0, x.size(), 0);
}

} // namespace

SiglipVisionConfig SiglipVisionConfig::fromJson(const json& v)
{
    if (!v.is_object())
        throw ModelError("config.json lacks a \"vision_config\" object");
    SiglipVisionConfig c;
    c.hiddenSize = count(v, "hidden_size", std::nullopt, 1 << 16);
    c.intermediateSize = count(v, "intermediate_size", std::nullopt, 1 << 20);
    c.layers = count(v, "num_hidden_layers", std::nullopt, 256);
    c.heads = count(v, "num_attention_heads", std::nullopt, 1024);
    c.patchSize = count(v, "patch_size", std::nullopt, 1024);
    c.imageSize = count(v, "image_size", std::nullopt, 8192);
    // An absent or null member counts as 3. Values above 3 already fail inside count(), so this
    // comparison catches 1 and 2.
    if (count(v, "num_channels", 3, 3) != 3)
        throw ModelError(std::string(kConfig) + " member \"num_channels\" must be 3");
    if (c.hiddenSize % c.heads != 0)
        throw ModelError(std::string(kConfig) + ": the tower's width " + std::to_string(c.hiddenSize) +
                         " does not split into " + std::to_string(c.heads) + " heads");
    // Without this a strip at the right and bottom edges would belong to no patch. An image of 896
    // with patches of 14 gives 64 a side, 4096 in all.
    if (c.imageSize % c.patchSize != 0)
        throw ModelError(std::string(kConfig) + ": \"image_size\" " + std::to_string(c.imageSize) +
                         " is not a whole number of patches of " + std::to_string(c.patchSize));
    // Attention's work grows with the square of the patch count, so the grid stops at 256 a side:
    // 256 * 256 = 65536 passes and 257 does not.
    if (c.patchesPerSide() * c.patchesPerSide() > 65536)
        throw ModelError(std::string(kConfig) + ": " + std::to_string(c.patchesPerSide()) +
                         " patches a side are more than the tower can attend over");
    auto eps = v.find("layer_norm_eps");
    // Absent or null leaves the default that SiglipVisionConfig sets.
    if (eps != v.end() && !eps->is_null()) {
        if (!eps->is_number() || !(eps->get<double>() > 0 && eps->get<double>() < 1))
            throw ModelError(std::string(kConfig) + " member \"layer_norm_eps\" is out of range");
        c.normEps = eps->get<float>();
    }
    const std::string act = v.value("hidden_act", std::string("gelu_pytorch_tanh"));
    if (act == "gelu_pytorch_tanh" || act == "gelu_new" || act == "gelu_fast")
        c.tanhGelu = true;
    else if (act == "gelu")
        c.tanhGelu = false;
    else
        throw ModelError(std::string(kConfig) + " \"hidden_act\" \"" + act + "\" is not supported");
    return c;
}

ImageNormalization ImageNormalization::fromJson(const json& p)
{
    constexpr const char* kPre = "preprocessor_config.json";
    ImageNormalization n;
    // Fills out only when the member is present and not null, so the defaults of
    // ImageNormalization stand otherwise.
    auto three = [&](const char* key, float* out, bool positive) {
        auto it = p.find(key);
        if (it == p.end() || it->is_null())
            return;
        if (it->is_number()) { // one value for every channel
            for (int i = 0; i < 3; ++i)
                out[i] = it->get<float>();
        } else {
            if (!it->is_array() || it->size() != 3)
                throw ModelError(std::string(kPre) + " member \"" + key + "\" is not three numbers");
            for (size_t i = 0; i < 3; ++i) {
                if (!(*it)[i].is_number())
                    throw ModelError(std::string(kPre) + " member \"" + key + "\" is not three numbers");
                out[i] = (*it)[i].get<float>();
            }
        }
        // Checked after the narrowing to float: a deviation of 1e-50 is positive as a double but 0
        // as a float, and apply() divides by it.
        for (int i = 0; i < 3; ++i)
            if (!std::isfinite(out[i]) || (positive && !(out[i] > 0)))
                throw ModelError(std::string(kPre) + " member \"" + key + "\" holds an unusable value");
    };
    // With normalization off, mean 0 and deviation 1 make apply()'s formula a plain rescale, so
    // apply() needs no branch. Any mean or deviation in the file is then ignored.
    if (flag(p, "do_normalize", true)) {
        three("image_mean", n.mean, false);
        three("image_std", n.std, true);
    } else {
        std::fill_n(n.mean, 3, 0.0f);
        std::fill_n(n.std, 3, 1.0f);
    }
    // Likewise a factor of 1 turns rescaling off, and "rescale_factor" is not read at all.
    if (!flag(p, "do_rescale", true)) {
        n.rescale = 1.0f;
    } else if (auto it = p.find("rescale_factor"); it != p.end() && !it->is_null()) {
        if (!it->is_number() || !(it->get<double>() > 0 && it->get<double>() <= 1))
            throw ModelError(std::string(kPre) + " member \"rescale_factor\" is out of range");
        n.rescale = it->get<float>();
    }
    return n;
}

// Expects pixels to hold height * width * 3 interleaved values, so i % 3 is the channel. With a
// factor of 1/255 and mean and deviation 0.5, a value of 0 becomes -1 and 255 becomes about 1.
Array ImageNormalization::apply(const RgbImage& image) const
{
    Array out = Array::uninitialized({image.height, image.width, 3}, tensor::float32);
    float* o = out.mutable_data<float>();
    const size_t n = image.pixels.size();
    for (size_t i = 0; i < n; ++i) {
        // In float32 as the processors compute it: rescaled first, then normalized.
        const float scaled = float(image.pixels[i]) * rescale;
        o[i] = (scaled - mean[i % 3]) / std[i % 3];
    }
    return out;
}

// The weights in the form encode() reads them. Each patchEmbed row is one convolution kernel laid
// flat, so a patch's output is a dot product with it.
struct SiglipVisionTower::Parts {
    Array patchEmbed; // float32 [hidden, patch * patch * 3]
    Array patchBias;
    Array positionEmbedding; // float32 [patches, hidden]
    struct Layer {
        LayerNorm norm1, norm2;
        Projection q, k, v, out, fc1, fc2;
    };
    std::vector<Layer> layers;
    LayerNorm postNorm;
};

SiglipVisionTower::SiglipVisionTower(SiglipVisionConfig config, std::shared_ptr<const WeightStore> weights,
                                     const std::string& prefix)
    : m_config(std::move(config)), m_weights(std::move(weights))
{
    const SiglipVisionConfig& c = m_config;
    const WeightStore& w = *m_weights;
    const int64_t H = c.hiddenSize, I = c.intermediateSize, P = c.patchSize;
    const int64_t patches = c.patchesPerSide() * c.patchesPerSide();

    const std::string embedName = prefix + "embeddings.patch_embedding.weight";
    const Array& embed = w.require(embedName);
    // The channel axis must come last. The reshape below would accept another order of the same
    // size, but the kernels would then no longer line up with the patches encode() flattens.
    if (embed.shape() != tensor::Shape{H, P, P, 3} || !embed.dtype().is_floating())
        throw ModelError("tensor '" + embedName + "' is not a float [" + std::to_string(H) + ", " +
                         std::to_string(P) + ", " + std::to_string(P) + ", 3] convolution");
    const std::string positionName = prefix + "embeddings.position_embedding.weight";
    const Array& position = w.require(positionName);
    if (position.shape() != tensor::Shape{patches, H} || !position.dtype().is_floating())
        throw ModelError("tensor '" + positionName + "' is not a float [" + std::to_string(patches) + ", " +
                         std::to_string(H) + "] table");

    auto bind = [&](const std::string& name, int64_t out, int64_t in) {
        return Projection::bind(w, name, out, in, true);
    };
    std::vector<Parts::Layer> layers;
    for (int64_t i = 0; i < c.layers; ++i) {
        const std::string p = prefix + "encoder.layers." + std::to_string(i) + ".";
        layers.push_back(
            Parts::Layer{bindLayerNorm(w, p + "layer_norm1", H), bindLayerNorm(w, p + "layer_norm2", H),
                         bind(p + "self_attn.q_proj", H, H), bind(p + "self_attn.k_proj", H, H),
                         bind(p + "self_attn.v_proj", H, H), bind(p + "self_attn.out_proj", H, H),
                         bind(p + "mlp.fc1", I, H), bind(p + "mlp.fc2", H, I)});
    }
    // Made float32 and contiguous here once, so encode() can take data<float>() from these tables
    // on each call.
    m_parts = std::make_unique<Parts>(
        Parts{tensor::contiguous(tensor::reshape(tensor::astype(embed, tensor::float32), {H, P * P * 3})),
              bindVector(w, prefix + "embeddings.patch_embedding.bias", H),
              tensor::contiguous(tensor::astype(position, tensor::float32)), std::move(layers),
              bindLayerNorm(w, prefix + "post_layernorm", H)});
}

// Defaulted here because a unique_ptr to Parts can be deleted only where Parts is complete.
SiglipVisionTower::~SiglipVisionTower() = default;
SiglipVisionTower::SiglipVisionTower(SiglipVisionTower&&) noexcept = default;

// With empty positions patch i takes row i of the position table; otherwise positions[i] names the
// row for patch i, and rows may repeat. The image must already have the configured size, as
// nothing is resized here.
Array SiglipVisionTower::encode(const Array& pixels, const std::vector<int32_t>& positions,
                                tensor::ThreadPool* pool) const
{
    const SiglipVisionConfig& c = m_config;
    const int64_t S = c.imageSize, P = c.patchSize, side = c.patchesPerSide(), N = side * side;
    const int64_t H = c.hiddenSize, D = H / c.heads;
    if (pixels.dtype() != tensor::float32 || pixels.shape() != tensor::Shape{S, S, 3})
        throw ModelError("the image given to the vision tower is not " + std::to_string(S) + " x " +
                         std::to_string(S) + " pixels");
    if (!positions.empty() && int64_t(positions.size()) != N)
        throw ModelError("the vision tower's positions do not cover its patches");
    // These values index the table by raw pointer below, so a bad one would read outside it.
    for (int32_t at : positions)
        if (at < 0 || at >= N)
            throw ModelError("a patch position lies outside the vision tower's table");

    // Each patch flattened rows, columns, channels, as the convolution's weight lies.
    const Array image = tensor::contiguous(pixels);
    const float* px = image.data<float>();
    std::vector<float> patches(size_t(N * P * P * 3));
    for (int64_t py = 0; py < side; ++py)
        for (int64_t pxi = 0; pxi < side; ++pxi) {
            // Patches are numbered row by row. With S = 4 and P = 2, patch 1 begins at float 6 of
            // the image and at float 12 of the patches.
            float* dst = patches.data() + (py * side + pxi) * P * P * 3;
            for (int64_t r = 0; r < P; ++r)
                std::copy_n(px + ((py * P + r) * S + pxi * P) * 3, P * 3, dst + r * P * 3);
        }
    Array x = Array::uninitialized({N, H}, tensor::float32);
    // A convolution whose stride equals its kernel size sees each patch once, so it reduces to one
    // matrix product of patches and kernels.
    tensor::float_linear(patches.data(), N, m_parts->patchEmbed.data<float>(), H, P * P * 3,
                         x.mutable_data<float>(), pool);
    {
        float* xs = x.mutable_data<float>();
        const float* bias = m_parts->patchBias.data<float>();
        const float* table = m_parts->positionEmbedding.data<float>();
        for (int64_t i = 0; i < N; ++i) {
            const int64_t row = positions.empty() ? i : positions[size_t(i)];
            for (int64_t d = 0; d < H; ++d)
                xs[i * H + d] += bias[d] + table[row * H + d];
        }
    }

    auto norm = [&](const Array& v, const LayerNorm& n) {
        return tensor::fast::layer_norm(v, n.weight, n.bias, c.normEps);
    };
    // Both halves of a layer add their result to the unnormalized x. The MLP half normalizes x
    // after attention has been added, so the two cannot be swapped or run side by side.
    for (const Parts::Layer& l : m_parts->layers) {
        const Array h = norm(x, l.norm1);
        auto qkv = Projection::applyShared({&l.q, &l.k, &l.v}, h, pool);
        Array attn = Array::uninitialized({N, H}, tensor::float32);
        // attendAll() reads through raw pointers with a stride of H, so the projections have to be
        // contiguous.
        attendAll(tensor::contiguous(qkv[0]), tensor::contiguous(qkv[1]), tensor::contiguous(qkv[2]), c.heads,
                  D, attn.mutable_data<float>(), pool);
        x = tensor::fast::add(x, l.out.apply(attn, pool), pool);
        // contiguous() comes before gelu() because gelu() overwrites the values in place as one
        // flat run.
        Array up = tensor::contiguous(l.fc1.apply(norm(x, l.norm2), pool));
        gelu(up, c.tanhGelu, pool);
        x = tensor::fast::add(x, l.fc2.apply(up, pool), pool);
    }
    return tensor::contiguous(tensor::astype(norm(x, m_parts->postNorm), tensor::float32));
}

} // namespace lm::vision
