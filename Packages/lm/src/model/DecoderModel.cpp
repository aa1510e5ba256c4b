#include "lm/model/DecoderModel.h"

#include "ExpertBlock.h"
#include "HeadPreparation.h"
#include "LatentAttention.h"
#include "Projection.h"
#include "lm/model/ModelError.h"

#include <tensor/ThreadPool.h>
#include <tensor/fast.h>
#include <tensor/ops.h>

#include <cmath>

namespace lm {

using tensor::Array;

namespace {

// A norm weight in float32, with gemma's (1 + w) already applied.
Array bindNorm(const WeightStore& store, const std::string& name, int64_t size, bool plusOne)
{
    const Array& w = store.require(name);
    if (w.shape() != tensor::Shape{size})
        throw ModelError("tensor '" + name + "' has " + std::to_string(w.size()) + " values, expected " +
                         std::to_string(size));
    if (!w.dtype().is_floating())
        throw ModelError("tensor '" + name + "' is not a float type");
    Array f = tensor::astype(w, tensor::float32);
    return plusOne ? tensor::contiguous(tensor::add(f, Array(1.0f))) : tensor::contiguous(f);
}

// Rotary periods with Llama 3's stretching of the low frequencies.
Array llama3Periods(const ModelConfig& c)
{
    const RopeScaling& s = c.ropeScaling;
    const int64_t half = c.headDim / 2;
    const double lowWavelen = double(s.originalMaxPositions) / s.lowFreqFactor;
    const double highWavelen = double(s.originalMaxPositions) / s.highFreqFactor;
    std::vector<float> periods(static_cast<size_t>(half));
    for (int64_t j = 0; j < half; ++j) {
        double invFreq = std::pow(double(c.ropeTheta), -2.0 * double(j) / double(c.headDim));
        const double wavelen = 2.0 * M_PI / invFreq;
        if (wavelen > lowWavelen) {
            invFreq /= s.factor;
        } else if (wavelen >= highWavelen) {
            const double smooth = (double(s.originalMaxPositions) / wavelen - s.lowFreqFactor) /
                                  (s.highFreqFactor - s.lowFreqFactor);
            invFreq = (1.0 - smooth) * invFreq / s.factor + smooth * invFreq;
        }
        periods[size_t(j)] = float(1.0 / invFreq);
    }
    return Array::from_vector(periods, {half});
}

// The weight `prefix` as the tensors hold it, checked against the quantization config.json
// states for it: the loader reads bits and group size from the packed shapes, so a config
// that says otherwise is a contradiction to name rather than a value to ignore. A dense
// weight in a quantized folder is allowed (MLX leaves weights whose width the group size
// does not divide as they are).
Projection bindProjection(const ModelConfig& c, const WeightStore& store, const std::string& prefix,
                          int64_t out, int64_t in, bool withBias, bool& anyQuantized)
{
    Projection p = Projection::bind(store, prefix, out, in, withBias);
    if (!p.quantized() || !c.quantization)
        return p;
    anyQuantized = true;
    const auto stated = c.quantizationOf(prefix);
    const std::string packed =
        std::to_string(p.bits()) + " bits in groups of " + std::to_string(p.groupSize());
    if (!stated)
        throw ModelError("config.json \"quantization\" leaves '" + prefix + "' dense, but tensor '" + prefix +
                         ".weight' is packed with " + packed);
    if (*stated != QuantizationFormat{p.bits(), p.groupSize()})
        throw ModelError("config.json \"quantization\" says " + std::to_string(stated->bits) +
                         " bits in groups of " + std::to_string(stated->groupSize) + ", but tensor '" +
                         prefix + ".weight' is packed with " + packed);
    return p;
}

} // namespace

struct DecoderModel::Layer {
    Array inputNorm, postAttentionNorm;
    std::optional<Array> inputNormBias, postAttentionNormBias; // LayerNorm families
    std::optional<Array> preFeedforwardNorm, postFeedforwardNorm, qNorm, kNorm;
    std::optional<Projection> q, k, v, qkv, o, gate, up, gateUp, down;
    std::shared_ptr<const detail::ExpertBlock> experts;    // in place of gate, up and down
    std::shared_ptr<const detail::LatentAttention> latent; // in place of q, k, v and o

    std::vector<const Projection*> attentionInputs() const
    {
        if (latent)
            return {};
        return qkv ? std::vector<const Projection*>{&*qkv} : std::vector<const Projection*>{&*q, &*k, &*v};
    }
    std::vector<const Projection*> feedforwardInputs() const
    {
        if (experts)
            return {};
        return gateUp ? std::vector<const Projection*>{&*gateUp}
                      : std::vector<const Projection*>{&*gate, &*up};
    }
};

struct DecoderModel::Parts {
    Projection embedding;
    std::optional<Projection> head; // absent: tied to the embedding
    Array finalNorm;
    std::vector<Layer> layers;
    std::optional<Array> ropePeriods; // llama3 scaling
    std::optional<Array> finalNormBias;
};

DecoderModel::DecoderModel(ModelConfig config, std::shared_ptr<const WeightStore> weights)
    : m_config(std::move(config)), m_weights(std::move(weights))
{
    const ModelConfig& c = m_config;
    const WeightStore& w = *m_weights;
    const int64_t H = c.hiddenSize, D = c.headDim, I = c.intermediateSize;
    const int64_t qOut = c.numHeads * D, kvOut = c.numKvHeads * D;
    const bool plusOne = c.normPlusOne;

    bool anyQuantized = false;
    auto bind = [&](const std::string& prefix, int64_t out, int64_t in, bool withBias) {
        return bindProjection(c, w, prefix, out, in, withBias, anyQuantized);
    };

    m_parts = std::make_unique<Parts>(Parts{bind("model.embed_tokens", c.vocabSize, H, false),
                                            std::nullopt,
                                            bindNorm(w, "model.norm.weight", H, plusOne),
                                            {},
                                            {},
                                            {}});
    if (!c.tieWordEmbeddings)
        m_parts->head = bind("lm_head", c.vocabSize, H, c.headBias);
    if (c.layerNorms)
        m_parts->finalNormBias = bindNorm(w, "model.norm.bias", H, false);
    if (c.ropeScaling.kind == RopeScalingKind::llama3)
        m_parts->ropePeriods = llama3Periods(c);

    for (int64_t i = 0; i < c.numLayers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        Layer l;
        l.inputNorm = bindNorm(w, p + "input_layernorm.weight", H, plusOne);
        l.postAttentionNorm = bindNorm(w, p + "post_attention_layernorm.weight", H, plusOne);
        if (c.layerNorms) {
            l.inputNormBias = bindNorm(w, p + "input_layernorm.bias", H, false);
            l.postAttentionNormBias = bindNorm(w, p + "post_attention_layernorm.bias", H, false);
        }
        if (c.sandwichNorms) {
            l.preFeedforwardNorm = bindNorm(w, p + "pre_feedforward_layernorm.weight", H, plusOne);
            l.postFeedforwardNorm = bindNorm(w, p + "post_feedforward_layernorm.weight", H, plusOne);
        }
        if (c.qkNorm) {
            l.qNorm = bindNorm(w, p + "self_attn.q_norm.weight", D, plusOne);
            l.kNorm = bindNorm(w, p + "self_attn.k_norm.weight", D, plusOne);
        }
        if (c.latent.enabled) {
            l.latent = std::make_shared<detail::LatentAttention>(c, w, p + "self_attn.", bind, anyQuantized);
            if (!c.moe.isExpertLayer(i)) {
                l.gate = bind(p + "mlp.gate_proj", I, H, false);
                l.up = bind(p + "mlp.up_proj", I, H, false);
                l.down = bind(p + "mlp.down_proj", H, I, false);
            } else {
                l.experts =
                    std::make_shared<detail::ExpertBlock>(c, w, p + c.moe.block + ".", bind, anyQuantized);
            }
            m_parts->layers.push_back(std::move(l));
            continue;
        }
        if (c.fusedProjections) {
            l.qkv = bind(p + "self_attn.qkv_proj", qOut + 2 * kvOut, H, c.attentionBias);
            l.gateUp = bind(p + "mlp.gate_up_proj", 2 * I, H, false);
        } else {
            l.q = bind(p + "self_attn.q_proj", qOut, H, c.attentionBias);
            l.k = bind(p + "self_attn.k_proj", kvOut, H, c.attentionBias);
            l.v = bind(p + "self_attn.v_proj", kvOut, H, c.attentionBias);
            if (!c.moe.isExpertLayer(i)) {
                l.gate = bind(p + "mlp.gate_proj", I, H, false);
                l.up = bind(p + "mlp.up_proj", I, H, false);
            }
        }
        l.o = bind(p + "self_attn.o_proj", H, qOut, c.outputBias);
        if (c.moe.isExpertLayer(i))
            l.experts =
                std::make_shared<detail::ExpertBlock>(c, w, p + c.moe.block + ".", bind, anyQuantized);
        else
            l.down = bind(p + "mlp.down_proj", H, I, false);
        m_parts->layers.push_back(std::move(l));
    }
    if (c.quantization && !anyQuantized)
        throw ModelError("config.json \"quantization\" says " + std::to_string(c.quantization->bits) +
                         "-bit weights, but no weight in the folder is quantized");
}

DecoderModel::~DecoderModel() = default;
DecoderModel::DecoderModel(DecoderModel&&) noexcept = default;

KVCache DecoderModel::makeCache() const
{
    if (m_config.latent.enabled)
        return KVCache(m_config.numLayers, m_config.numHeads,
                       detail::LatentAttention::cacheDim(m_config.latent));
    return KVCache(m_config.numLayers, m_config.numKvHeads, m_config.headDim);
}

size_t DecoderModel::bytesPerToken() const
{
    size_t total = 0;
    for (const Layer& l : m_parts->layers)
        for (const auto* p : {&l.q, &l.k, &l.v, &l.qkv, &l.o, &l.gate, &l.up, &l.gateUp, &l.down})
            if (*p)
                total += (*p)->bytes();
    for (const Layer& l : m_parts->layers) {
        if (l.experts)
            total += l.experts->bytesPerToken();
        if (l.latent)
            total += l.latent->bytesPerToken();
    }
    const Projection& head = m_parts->head ? *m_parts->head : m_parts->embedding;
    total += head.bytes();
    total += m_parts->embedding.bytes() / size_t(m_config.vocabSize);
    return total;
}

Array DecoderModel::forward(const std::vector<int32_t>& ids, KVCache& cache, bool lastOnly,
                            tensor::ThreadPool* pool) const
{
    const ModelConfig& c = m_config;
    const int64_t L = int64_t(ids.size());
    if (L == 0)
        throw ModelError("forward pass over no tokens");
    for (int32_t id : ids)
        if (id < 0 || id >= c.vocabSize)
            throw ModelError("token id " + std::to_string(id) + " is outside the vocabulary of " +
                             std::to_string(c.vocabSize));
    const int64_t offset = cache.length();
    const int64_t S = offset + L;
    if (c.maxPositions > 0 && S > c.maxPositions)
        throw ModelError(std::to_string(S) + " positions are more than the " +
                         std::to_string(c.maxPositions) + " the model takes (max_position_embeddings)");
    const int64_t D = c.headDim, Hq = c.numHeads, Hkv = c.numKvHeads;

    auto norm = [&](const Array& x, const Array& weight, const std::optional<Array>& bias = std::nullopt) {
        if (bias)
            return tensor::fast::layer_norm(x, weight, bias, c.normEps);
        return tensor::fast::rms_norm(x, weight, c.normEps, pool);
    };

    Array x = m_parts->embedding.rows(Array::from_vector(ids, {L}, tensor::int32));
    if (c.scaleEmbeddings)
        x = tensor::multiply(x, Array(float(std::sqrt(double(c.hiddenSize)))));
    x = tensor::reshape(x, {1, L, c.hiddenSize});

    cache.reserve(S);

    // gemma3's sliding layers rotate with their own base and no scaling.
    const float globalScale =
        c.ropeScaling.kind == RopeScalingKind::linear ? 1.0f / c.ropeScaling.factor : 1.0f;
    const detail::RotaryTable globalRotary =
        detail::rotaryTable(L, offset, D, c.ropeTheta, globalScale, m_parts->ropePeriods);
    const detail::RotaryTable localRotary =
        c.family == ModelFamily::gemma3
            ? detail::rotaryTable(L, offset, D, c.ropeLocalTheta, 1.0f, std::nullopt)
            : detail::RotaryTable{};

    // Before each loop on the pool the product after it is named, so that the workers done
    // with their part of the loop fetch the start of their rows for it, through the loop's
    // tail and the serial steps the caller does in between; before q/k/v, the cached keys
    // and values the attention after it reads.
    const Projection& head = m_parts->head ? *m_parts->head : m_parts->embedding;
    const bool warming = L == 1 && pool; // one token: the products run on the pool's shares
    auto warmAfterNext = [&](const std::vector<const Projection*>& products) {
        if (warming)
            Projection::warmShared(products, 1, pool, true);
    };
    if (warming)
        Projection::warmShared(m_parts->layers.front().attentionInputs(), 1, pool);

    for (int64_t li = 0; li < c.numLayers; ++li) {
        const Layer& l = m_parts->layers[size_t(li)];
        const bool sliding = c.isSlidingLayer(li);

        const bool windowed = sliding && c.slidingWindow < S;
        tensor::fast::CachedAttentionShape shape;
        shape.query_heads = Hq;
        shape.kv_heads = Hkv;
        shape.head_dim = D;
        shape.queries = L;
        shape.offset = offset;
        shape.capacity = cache.capacity();
        shape.window = windowed ? c.slidingWindow : 0;
        shape.scale = c.attentionScale;
        shape.softcap = c.attnLogitSoftcap;

        Array h = norm(x, l.inputNorm, l.inputNormBias);
        if (l.latent) {
            x = tensor::fast::add(x, l.latent->forward(h, cache, li, pool), pool);
            h = norm(x, l.postAttentionNorm);
            Array ff;
            if (l.experts) {
                ff = l.experts->forward(h, pool);
            } else {
                auto gateUp = Projection::applyShared({&*l.gate, &*l.up}, h, pool);
                const auto act = c.activation == Activation::silu ? tensor::fast::Gate::silu
                                                                  : tensor::fast::Gate::gelu_tanh;
                ff = l.down->apply(tensor::fast::gated_activation(act, gateUp[0], gateUp[1], pool), pool);
            }
            x = tensor::fast::add(x, ff, pool);
            continue;
        }
        if (warming)
            tensor::fast::warm_cached_attention(cache.keys(li), cache.values(li), shape, pool);
        Array q, k, v;
        if (l.qkv) {
            Array qkv = l.qkv->apply(h, pool);
            auto parts = tensor::split(qkv, std::vector<int64_t>{Hq * D, (Hq + Hkv) * D}, -1);
            q = parts[0], k = parts[1], v = parts[2];
        } else {
            auto qkv = Projection::applyShared({&*l.q, &*l.k, &*l.v}, h, pool);
            q = qkv[0], k = qkv[1], v = qkv[2];
        }
        // Heads split, normed and rotated in one pass; keys and values go straight into the
        // cache in float16.
        const bool localRope = c.family == ModelFamily::gemma3 && sliding;
        const detail::RotaryTable& rotary = localRope ? localRotary : globalRotary;
        Array qHeads = Array::uninitialized({1, Hq, L, D}, tensor::float32);
        const detail::HeadPreparer prepareQ(q, Hq, D, l.qNorm ? &*l.qNorm : nullptr, c.normEps, &rotary,
                                            {qHeads.mutable_data<float>()});
        const detail::HeadPreparer prepareK(k, Hkv, D, l.kNorm ? &*l.kNorm : nullptr, c.normEps, &rotary,
                                            {nullptr, cache.writableKeys(li), cache.capacity(), offset});
        const detail::HeadPreparer prepareV(v, Hkv, D, nullptr, c.normEps, nullptr,
                                            {nullptr, cache.writableValues(li), cache.capacity(), offset});
        // kv head g with the query heads that share it.
        const int64_t rep = Hq / Hkv;
        // The rows a group reads and writes are asked for together first: the cache rows
        // written for each token have long left the caches and the TLB.
        auto prepareGroup = [&](int64_t g) {
            prepareQ.prefetch(g * rep * L, (g + 1) * rep * L);
            prepareK.prefetch(g * L, (g + 1) * L);
            prepareV.prefetch(g * L, (g + 1) * L);
            prepareQ.run(g * rep * L, (g + 1) * rep * L);
            prepareK.run(g * L, (g + 1) * L);
            prepareV.run(g * L, (g + 1) * L);
        };
        q = qHeads;

        // Attention is one loop on the pool (or, for a single kv head over a few tiles,
        // none: the hint is then replaced below before any worker takes it).
        warmAfterNext({&*l.o});
        Array attn = Array::uninitialized({1, L, Hq * D}, tensor::float32);
        tensor::fast::cached_attention(q.data<float>(), cache.keys(li), cache.values(li), shape,
                                       attn.mutable_data<float>(), pool, prepareGroup);
        warmAfterNext(l.feedforwardInputs());
        Array out = l.o->apply(attn, pool);
        if (c.sandwichNorms)
            out = norm(out, l.postAttentionNorm);
        x = tensor::fast::add(x, out, pool);

        h = c.sandwichNorms ? norm(x, *l.preFeedforwardNorm)
                            : norm(x, l.postAttentionNorm, l.postAttentionNormBias);
        if (l.experts) {
            x = tensor::fast::add(x, l.experts->forward(h, pool), pool);
            continue;
        }
        Array gate, up;
        warmAfterNext({&*l.down});
        if (l.gateUp) {
            auto halves = tensor::split(l.gateUp->apply(h, pool), 2, -1);
            gate = halves[0], up = halves[1];
        } else {
            auto gateUp = Projection::applyShared({&*l.gate, &*l.up}, h, pool);
            gate = gateUp[0], up = gateUp[1];
        }
        const auto act =
            c.activation == Activation::silu ? tensor::fast::Gate::silu : tensor::fast::Gate::gelu_tanh;
        Array hidden = tensor::fast::gated_activation(act, gate, up, pool);
        warmAfterNext(li + 1 < c.numLayers ? m_parts->layers[size_t(li + 1)].attentionInputs()
                                           : std::vector<const Projection*>{&head});
        out = l.down->apply(hidden, pool);
        if (c.sandwichNorms)
            out = norm(out, *l.postFeedforwardNorm);
        x = tensor::fast::add(x, out, pool);
    }
    cache.advance(L);

    if (lastOnly)
        x = tensor::slice_axis(x, 1, L - 1, L);
    x = norm(x, m_parts->finalNorm, m_parts->finalNormBias);
    Array logits = head.apply(x, pool);
    if (c.finalLogitSoftcap > 0)
        logits = tensor::fast::softcap(logits, c.finalLogitSoftcap, pool);
    logits = tensor::contiguous(tensor::reshape(logits, {lastOnly ? 1 : L, c.vocabSize}));
    // NaN or infinite weights (or values that overflow) reach every logit: a scan of them
    // costs less than one row of the head's product, where scanning the weights would read
    // them all.
    const float* values = logits.data<float>();
    for (int64_t i = 0; i < logits.size(); ++i)
        if (!std::isfinite(values[i]))
            throw ModelError(
                "the model computed a logit that is not a finite number: its weights hold NaN or "
                "infinite values, or values it cannot run with");
    return logits;
}

} // namespace lm
