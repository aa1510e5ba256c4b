/*
 * Binds the tensors of a decoder-only transformer to its layers and runs forward passes that
 * extend a key/value cache. The constructor decides from the config which norms and projections a
 * layer has and checks them while binding; forward branches on the same config and dereferences
 * them unchecked, so the two must change together. A pass embeds the ids, sends them through each
 * layer's attention and feedforward in the order the residual scheme sets, and turns the final
 * norm's output into logits. The cache's length on entry is the position of the first new token,
 * and it moves on once, after the last layer.
 */
#include "lm/model/DecoderModel.h"

#include "ExpertBlock.h"
#include "HeadPreparation.h"
#include "LatentAttention.h"
#include "Projection.h"
#include "Rotary.h"
#include "SpanAttention.h"
#include "lm/model/ModelError.h"

#include <tensor/ThreadPool.h>
#include <tensor/fast.h>
#include <tensor/nn/activations.h>
#include <tensor/ops.h>

#include <cmath>

namespace lm {

using tensor::Array;

namespace {

// A norm weight in float32, with gemma's (1 + w) already applied.
Array bindNorm(const WeightStore& store, const std::string& name, int64_t size, bool plusOne)
{
    const Array& w = store.require(name);
    // The shape must be exactly one dimension of `size`, so a [1, size] tensor is rejected
    // although it holds as many values.
    if (w.shape() != tensor::Shape{size})
        throw ModelError("tensor '" + name + "' has " + std::to_string(w.size()) + " values, expected " +
                         std::to_string(size));
    if (!w.dtype().is_floating())
        throw ModelError("tensor '" + name + "' is not a float type");
    Array f = tensor::astype(w, tensor::float32);
    // Adding the one here, at load time, lets the norms in forward treat all weights alike: a
    // stored 0 acts as a scale of 1.
    return plusOne ? tensor::contiguous(tensor::add(f, Array(1.0f))) : tensor::contiguous(f);
}

// A norm of the residual stream: RMSNorm's weight, or LayerNorm's weight and bias where the
// family has them.
struct Norm {
    std::optional<Array> weight, bias;
};

Norm bindResidualNorm(const ModelConfig& c, const WeightStore& store, const std::string& prefix, int64_t size)
{
    Norm n;
    // An RMS norm gets its weight whatever normWeights says, because forward dereferences it
    // unchecked. A layer norm may lack either part, and forward passes the empty optionals on.
    if (c.normKind == NormKind::rms || c.normWeights)
        n.weight = bindNorm(store, prefix + ".weight", size, c.normPlusOne);
    if (c.normKind == NormKind::layer && c.normBias)
        n.bias = bindNorm(store, prefix + ".bias", size, false);
    return n;
}

// Per-head norm weights as one float32 row per head: one tensor [heads, D], or one [D] a head.
Array bindHeadNorms(const WeightStore& store, const std::string& prefix, int64_t heads, int64_t D,
                    bool tensorPerHead)
{
    // Both layouts end as one flat buffer in which head h's values start at h * D, so later code
    // need not know how the tensors were stored.
    if (tensorPerHead) {
        std::vector<Array> rows;
        for (int64_t h = 0; h < heads; ++h)
            rows.push_back(bindNorm(store, prefix + "." + std::to_string(h) + ".weight", D, false));
        return tensor::contiguous(tensor::concatenate(rows, 0));
    }
    const std::string name = prefix + ".weight";
    const Array& w = store.require(name);
    if (w.shape() != tensor::Shape{heads, D})
        throw ModelError("tensor '" + name + "' has " + std::to_string(w.size()) + " values, expected [" +
                         std::to_string(heads) + ", " + std::to_string(D) + "]");
    if (!w.dtype().is_floating())
        throw ModelError("tensor '" + name + "' is not a float type");
    // Flattened to match the concatenated case: 4 heads of 64 values become 256 values.
    return tensor::contiguous(tensor::reshape(tensor::astype(w, tensor::float32), {heads * D}));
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
    // With no quantization stated there is nothing to compare the packed format with.
    if (!p.quantized() || !c.quantization)
        return p;
    // Only ever set, never cleared, so after the last binding it tells the constructor whether the
    // config's claim held for at least one weight.
    anyQuantized = true;
    // Looked up by prefix, since the stated format may differ from weight to weight; an empty
    // result means the config calls this one dense.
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

// One decoder layer as bound by the constructor. Its optionals are filled according to the config,
// so a reader has to test the same condition before dereferencing one.
struct DecoderModel::Layer {
    int64_t heads = 0, kvHeads = 0, intermediate = 0;
    std::optional<Norm> inputNorm, postAttentionNorm, preFeedforwardNorm, postFeedforwardNorm;
    std::optional<Array> qNorm, kNorm, qNormBias, kNormBias;
    std::optional<Projection> q, k, v, qkv, o, gate, up, gateUp, down;
    std::shared_ptr<const detail::ExpertBlock> experts;    // in place of gate, up and down
    std::shared_ptr<const detail::LatentAttention> latent; // in place of q, k, v and o

    // The products that read the layer's attention input, in the form the warming hints take. The
    // pointers lead into this layer's own optionals and hold only while the layer stays in place;
    // latent attention gives an empty list.
    std::vector<const Projection*> attentionInputs() const
    {
        if (latent)
            return {};
        return qkv ? std::vector<const Projection*>{&*qkv} : std::vector<const Projection*>{&*q, &*k, &*v};
    }
    // The same for the feedforward's first products. `down` is left out because it reads their
    // result and gets a hint of its own.
    std::vector<const Projection*> feedforwardInputs() const
    {
        if (experts)
            return {};
        if (gateUp)
            return {&*gateUp};
        return gate ? std::vector<const Projection*>{&*gate, &*up} : std::vector<const Projection*>{&*up};
    }
};

struct DecoderModel::Parts {
    Projection embedding;
    std::optional<Projection> head; // absent: tied to the embedding
    std::optional<Projection> positions;
    Norm finalNorm;
    std::vector<Layer> layers;
};

DecoderModel::DecoderModel(ModelConfig config, std::shared_ptr<const WeightStore> weights)
    : m_config(std::move(config)), m_weights(std::move(weights))
{
    // From here on the members are read, since the parameters have been moved from.
    const ModelConfig& c = m_config;
    const WeightStore& w = *m_weights;
    const WeightNames& names = c.names;
    const int64_t H = c.hiddenSize, D = c.headDim;

    bool anyQuantized = false;
    // Also handed to the latent attention and expert blocks, so that their weights pass the same
    // quantization check and count towards the same flag.
    auto bind = [&](const std::string& prefix, int64_t out, int64_t in, bool withBias) {
        return bindProjection(c, w, prefix, out, in, withBias, anyQuantized);
    };

    m_parts = std::make_unique<Parts>(Parts{bind(names.embed, c.vocabSize, H, false),
                                            std::nullopt,
                                            std::nullopt,
                                            bindResidualNorm(c, w, names.finalNorm, H),
                                            {}});
    // When tied, forward multiplies by the embedding instead; both have vocabSize rows of H
    // values, so either serves as the head.
    if (!c.tieWordEmbeddings)
        m_parts->head = bind(names.head, c.vocabSize, H, c.headBias);
    if (c.learnedPositions)
        m_parts->positions = bind(names.positions, c.maxPositions, H, false);

    const bool sandwich = c.sandwichNorms;
    for (int64_t i = 0; i < c.numLayers; ++i) {
        const std::string p = names.layers + std::to_string(i) + ".";
        Layer l;
        l.heads = c.headsOf(i);
        l.kvHeads = c.kvHeadsOf(i);
        l.intermediate = c.intermediateOf(i);
        // Projection widths come from the layer's own head counts and need not equal H: 32 heads
        // and 8 kv heads of 128 give qOut 4096 and kvOut 1024.
        const int64_t I = l.intermediate, qOut = l.heads * D, kvOut = l.kvHeads * D;
        // These four conditions mirror the residual switch in forward. Pre-norm schemes need
        // inputNorm, the parallel scheme with one norm has no second, and postNorms normalises
        // only the outputs of its two blocks. Dropping a norm here without changing the switch
        // would dereference an empty optional.
        if (c.residual != Residual::postNorms)
            l.inputNorm = bindResidualNorm(c, w, p + names.inputNorm, H);
        if (c.residual != Residual::parallel)
            l.postAttentionNorm = bindResidualNorm(c, w, p + names.postAttentionNorm, H);
        if (sandwich)
            l.preFeedforwardNorm = bindResidualNorm(c, w, p + names.preFeedforwardNorm, H);
        if (sandwich || c.residual == Residual::postNorms)
            l.postFeedforwardNorm = bindResidualNorm(c, w, p + names.postFeedforwardNorm, H);
        if (c.qkNorm) {
            switch (c.qkNormKind) {
            // One weight of D values that every head shares.
            case QkNormKind::rmsPerHead:
                l.qNorm = bindNorm(w, p + names.qNorm + ".weight", D, c.normPlusOne);
                l.kNorm = bindNorm(w, p + names.kNorm + ".weight", D, c.normPlusOne);
                break;
            // One row of D values per head; keys have a row per kv head, so the two buffers can
            // differ in length.
            case QkNormKind::layerPerHead:
                l.qNorm = bindHeadNorms(w, p + names.qNorm, l.heads, D, names.qkNormPerHeadTensors);
                l.kNorm = bindHeadNorms(w, p + names.kNorm, l.kvHeads, D, names.qkNormPerHeadTensors);
                break;
            case QkNormKind::layerShared:
                l.qNorm = bindNorm(w, p + names.qNorm + ".weight", D, false);
                l.kNorm = bindNorm(w, p + names.kNorm + ".weight", D, false);
                l.qNormBias = bindNorm(w, p + names.qNorm + ".bias", D, false);
                l.kNormBias = bindNorm(w, p + names.kNorm + ".bias", D, false);
                break;
            // Normalises the whole projected row before it is split into heads, hence the full
            // widths instead of D.
            case QkNormKind::rmsWhole:
                l.qNorm = bindNorm(w, p + names.qNorm + ".weight", qOut, false);
                l.kNorm = bindNorm(w, p + names.kNorm + ".weight", kvOut, false);
                break;
            }
        }
        if (c.latent.enabled) {
            l.latent = std::make_shared<detail::LatentAttention>(c, w, p + "self_attn.", bind, anyQuantized);
        } else if (c.fusedProjections || c.qkvLayout != QkvLayout::separate) {
            // Queries, keys and values come from a single matrix: with 32 heads, 8 kv heads and D
            // = 128 it has 4096 + 2 * 1024 = 6144 outputs. How they are arranged within a row is
            // settled in forward by qkvLayout.
            l.qkv = bind(p + names.qkv, qOut + 2 * kvOut, H, c.attentionBias);
        } else {
            l.q = bind(p + names.q, qOut, H, c.attentionBias);
            l.k = bind(p + names.k, kvOut, H, c.attentionBias);
            l.v = bind(p + names.v, kvOut, H, c.attentionBias);
        }
        if (!l.latent)
            l.o = bind(p + names.o, H, qOut, c.outputBias);
        if (c.moe.isExpertLayer(i)) {
            l.experts =
                std::make_shared<detail::ExpertBlock>(c, w, p + c.moe.block + ".", bind, anyQuantized);
            // The expert block replaces the dense feedforward, so the layer is finished here and
            // the dense tensors are not asked for.
            m_parts->layers.push_back(std::move(l));
            continue;
        }
        if (c.fusedProjections || c.mlp == MlpKind::gatedFused) {
            l.gateUp = bind(p + names.gateUp, 2 * I, H, c.mlpBias);
        } else if (c.mlp == MlpKind::plain) {
            l.up = bind(p + names.up, I, H, c.mlpBias);
        } else {
            l.gate = bind(p + names.gate, I, H, c.mlpBias);
            l.up = bind(p + names.up, I, H, c.mlpBias);
        }
        l.down = bind(p + names.down, H, I, c.mlpBias);
        m_parts->layers.push_back(std::move(l));
    }
    // Can only be judged after all bindings, because single dense weights are accepted in a
    // quantized folder.
    if (c.quantization && !anyQuantized)
        throw ModelError("config.json \"quantization\" says " + std::to_string(c.quantization->bits) +
                         "-bit weights, but no weight in the folder is quantized");
}

// Defined here, where Parts is a complete type, because a unique_ptr needs the full type to
// destroy what it owns.
DecoderModel::~DecoderModel() = default;
DecoderModel::DecoderModel(DecoderModel&&) noexcept = default;

KVCache DecoderModel::makeCache() const
{
    // Latent attention caches rows of its own width for all numHeads heads, so the usual kv head
    // count and headDim do not apply.
    if (m_config.latent.enabled)
        return KVCache(m_config.numLayers, m_config.numHeads,
                       detail::LatentAttention::cacheDim(m_config.latent));
    return KVCache(m_config.numLayers, m_config.numKvHeads, m_config.headDim);
}

// Adds up the weight bytes one token's pass reads. A matrix product reads its whole matrix, so
// projections count in full; norms and learned positions are not counted.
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
    // A tied embedding counts in full here, as the head's product reads every row of it, and once
    // more below for the single row looked up.
    const Projection& head = m_parts->head ? *m_parts->head : m_parts->embedding;
    total += head.bytes();
    // The lookup reads one row: a table of 1000 rows in 4,096,000 bytes adds 4096.
    total += m_parts->embedding.bytes() / size_t(m_config.vocabSize);
    return total;
}

Array DecoderModel::forward(const std::vector<int32_t>& ids, KVCache& cache, bool lastOnly,
                            tensor::ThreadPool* pool, const ForwardExtras* extras) const
{
    const ModelConfig& c = m_config;
    const int64_t L = int64_t(ids.size());
    // The input checks come before anything touches the cache, so a pass refused by them leaves it
    // as it was. An empty pass would also have no last row for lastOnly to take.
    if (L == 0)
        throw ModelError("forward pass over no tokens");
    // Ids index rows of the embedding table, so each has to be in range before the lookup.
    for (int32_t id : ids)
        if (id < 0 || id >= c.vocabSize)
            throw ModelError("token id " + std::to_string(id) + " is outside the vocabulary of " +
                             std::to_string(c.vocabSize));
    const int64_t offset = cache.length();
    const int64_t S = offset + L;
    // A limit of 0 means none. With a limit of 4096, 4000 cached positions and 100 new ones are
    // refused, while 96 new ones just fit.
    if (c.maxPositions > 0 && S > c.maxPositions)
        throw ModelError(std::to_string(S) + " positions are more than the " +
                         std::to_string(c.maxPositions) + " the model takes (max_position_embeddings)");
    const int64_t D = c.headDim;

    auto norm = [&](const Array& x, const Norm& n) {
        if (c.normKind == NormKind::rms)
            return tensor::fast::rms_norm(x, *n.weight, c.normEps, pool);
        return tensor::fast::layer_norm(x, n.weight, n.bias, c.normEps);
    };

    Array x = m_parts->embedding.rows(Array::from_vector(ids, {L}, tensor::int32));
    // A hidden size of 2304 multiplies the embeddings by 48.
    if (c.scaleEmbeddings)
        x = tensor::multiply(x, Array(float(std::sqrt(double(c.hiddenSize)))));
    if (m_parts->positions) {
        std::vector<int32_t> at(static_cast<size_t>(L));
        // Positions go on from the cached ones: with offset 10 and three tokens, rows 10, 11 and
        // 12 are added.
        for (int64_t i = 0; i < L; ++i)
            at[size_t(i)] = int32_t(offset + i);
        x = tensor::add(x, m_parts->positions->rows(Array::from_vector(at, {L}, tensor::int32)));
    }
    // Placed after the scaling and the learned positions, so neither is applied to the rows put in
    // here.
    if (extras && extras->embeddings)
        x = detail::replaceRows(x, *extras->embeddings, extras->replacedAt);
    x = tensor::reshape(x, {1, L, c.hiddenSize});

    // Has to precede the layer loop: the capacity read there is the distance between heads in the
    // cache, and each layer writes rows offset to S - 1.
    cache.reserve(S);

    // gemma3's sliding layers rotate with their own base and no scaling.
    const detail::RotaryTable globalRotary = !c.rope ? detail::RotaryTable{}
                                             : c.mropeSection.empty()
                                                 ? detail::scaledRotary(c, L, offset)
                                                 : detail::multimodalRotary(c, L, offset, extras);
    // Like the global table, built once per pass and shared by the layers; it stays empty for
    // other families, which never select it.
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
    // Later layers are named by the dense feedforward of the layer before them; the first layer
    // has none before it, so it is named here.
    if (warming)
        Projection::warmShared(m_parts->layers.front().attentionInputs(), 1, pool);

    for (int64_t li = 0; li < c.numLayers; ++li) {
        const Layer& l = m_parts->layers[size_t(li)];
        const bool sliding = c.isSlidingLayer(li);
        const int64_t Hq = l.heads, Hkv = l.kvHeads;

        // While all positions fit in the window it would hide nothing, so plain causal attention
        // is used. With a window of 4096, masking starts at S = 4097, where the last query no
        // longer sees key 0.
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

        // Takes the layer's input and returns the output projection's result. It also writes this
        // layer's new keys and values into the cache at `offset`, so it must run once per layer in
        // a pass.
        auto attention = [&](const Array& h) {
            if (l.latent)
                return l.latent->forward(h, globalRotary, cache, li, pool);
            if (warming)
                tensor::fast::warm_cached_attention(cache.keys(li), cache.values(li), shape, pool);
            // Where each head's q, k and v sit in the projected rows.
            Array q, k, v;
            detail::HeadLayout qAt, kAt, vAt;
            if (l.qkv) {
                Array qkv = l.qkv->apply(h, pool);
                // Clipping comes before any norm or rotation, as it does in the branch with
                // separate projections; 0 turns it off.
                if (c.clipQkv > 0)
                    qkv = tensor::clip(qkv, Array(-c.clipQkv), Array(c.clipQkv));
                // All three name the same projected rows, and only the layouts below tell them
                // apart.
                q = k = v = qkv;
                switch (c.qkvLayout) {
                case QkvLayout::perHead: // [q_h | k_h | v_h] per head
                    // Each layout gives the start of the first head, the heads side by side in a
                    // group and the distance between groups. With D = 64, head 2 has its q at 384,
                    // k at 448 and v at 512.
                    qAt = {0, 1, 3 * D};
                    kAt = {D, 1, 3 * D};
                    vAt = {2 * D, 1, 3 * D};
                    break;
                case QkvLayout::perKvHead: { // [q of the group | k | v] per kv head
                    const int64_t rep = Hq / Hkv, group = (rep + 2) * D;
                    // With 8 heads, 2 kv heads and D = 64, rep is 4 and a group spans 384 values;
                    // the second group's queries start at 384, its key at 640 and its value at
                    // 704.
                    qAt = {0, rep, group};
                    kAt = {rep * D, 1, group};
                    vAt = {(rep + 1) * D, 1, group};
                    break;
                }
                default: // [q | k | v]
                    // With 8 heads, 2 kv heads and D = 64, keys start at 512 and values at 640.
                    kAt.start = Hq * D;
                    vAt.start = (Hq + Hkv) * D;
                    break;
                }
            } else {
                auto qkv = Projection::applyShared({&*l.q, &*l.k, &*l.v}, h, pool);
                q = qkv[0], k = qkv[1], v = qkv[2];
                if (c.clipQkv > 0)
                    for (Array* a : {&q, &k, &v})
                        *a = tensor::clip(*a, Array(-c.clipQkv), Array(c.clipQkv));
            }
            detail::HeadNorm qNorm, kNorm;
            if (c.qkNorm && c.qkNormKind == QkNormKind::rmsWhole) {
                // This norm spans all heads of a row, so it has to run before the split; the other
                // kinds work on single heads and are left to the HeadPreparer.
                q = tensor::fast::rms_norm(q, *l.qNorm, c.normEps, pool);
                k = tensor::fast::rms_norm(k, *l.kNorm, c.normEps, pool);
            } else if (c.qkNorm) {
                const bool rowPerHead = c.qkNormKind == QkNormKind::layerPerHead;
                const bool layer = rowPerHead || c.qkNormKind == QkNormKind::layerShared;
                // The second member is the step from one head's weights to the next: D gives each
                // head its own row, 0 makes all heads read the same one. Only the shared layer
                // norm has a bias bound.
                qNorm = {&*l.qNorm, rowPerHead ? D : 0, layer, l.qNormBias ? &*l.qNormBias : nullptr};
                kNorm = {&*l.kNorm, rowPerHead ? D : 0, layer, l.kNormBias ? &*l.kNormBias : nullptr};
            }
            // Heads split, normed and rotated in one pass; keys and values go straight into
            // the cache in float16.
            const detail::RotaryTable* rotary = nullptr;
            // Two separate switches can leave a layer without rotation: ropeSlidingOnly excludes
            // the layers that do not slide, and ropeLayers, when not empty, decides layer by
            // layer.
            const bool positioned =
                !(c.ropeSlidingOnly && !sliding) && (c.ropeLayers.empty() || c.ropeLayers[size_t(li)]);
            if (c.rope && positioned)
                rotary = c.family == ModelFamily::gemma3 && sliding ? &localRotary : &globalRotary;
            // Left uninitialised because the groups together cover all Hq * L rows, and prepareQ
            // fills them before attention reads them.
            Array qHeads = Array::uninitialized({1, Hq, L, D}, tensor::float32);
            const detail::HeadPreparer prepareQ(q, D, qAt, qNorm, c.normEps, rotary,
                                                {qHeads.mutable_data<float>()});
            // Keys get the same rotation as the queries, or their dot products would not depend on
            // relative position. They land at row `offset` of each head, with capacity rows
            // between heads.
            const detail::HeadPreparer prepareK(k, D, kAt, kNorm, c.normEps, rotary,
                                                {nullptr, cache.writableKeys(li), cache.capacity(), offset});
            // Values take neither norm nor rotation; they are only split and stored.
            const detail::HeadPreparer prepareV(
                v, D, vAt, {}, c.normEps, nullptr,
                {nullptr, cache.writableValues(li), cache.capacity(), offset});
            // kv head g with the query heads that share it.
            const int64_t rep = Hq / Hkv;
            // The rows a group reads and writes are asked for together first: the cache rows
            // written for each token have long left the caches and the TLB.
            auto prepareGroup = [&](int64_t g) {
                // Rows are counted head by head: with rep 4 and L 3, kv head 1 covers query rows
                // 12 to 23 and key and value rows 3 to 5.
                prepareQ.prefetch(g * rep * L, (g + 1) * rep * L);
                prepareK.prefetch(g * L, (g + 1) * L);
                prepareV.prefetch(g * L, (g + 1) * L);
                // Ranges of different g do not overlap, so groups can be prepared on different
                // threads at once.
                prepareQ.run(g * rep * L, (g + 1) * rep * L);
                prepareK.run(g * L, (g + 1) * L);
                prepareV.run(g * L, (g + 1) * L);
            };
            // Attention is one loop on the pool (or, for a single kv head over a few tiles,
            // none: the hint is then replaced below before any worker takes it).
            warmAfterNext({&*l.o});
            Array attn = Array::uninitialized({1, L, Hq * D}, tensor::float32);
            // prepareGroup goes along because qHeads and the new cache rows are still unwritten at
            // this point.
            tensor::fast::cached_attention(qHeads.data<float>(), cache.keys(li), cache.values(li), shape,
                                           attn.mutable_data<float>(), pool, prepareGroup);
            // Has to follow the causal pass, which has by then had the query heads and cache rows
            // prepared that this one reads.
            if (extras && !extras->bidirectional.empty())
                detail::attendSpansBothWays(qHeads.data<float>(), cache.keys(li), cache.values(li), shape,
                                            extras->bidirectional, attn.mutable_data<float>(), pool);
            // Attention is finished, so the hint given before the output product names what
            // follows it; for an expert layer the list is empty.
            warmAfterNext(l.feedforwardInputs());
            return l.o->apply(attn, pool);
        };

        auto feedforward = [&](const Array& h) {
            if (l.experts)
                return l.experts->forward(h, pool);
            warmAfterNext({&*l.down});
            Array hidden;
            // Without a gate, the activation is applied directly to the single projection.
            if (c.mlp == MlpKind::plain) {
                Array up = l.up->apply(h, pool);
                hidden = c.activation == Activation::geluErf    ? tensor::nn::gelu(up)
                         : c.activation == Activation::geluTanh ? tensor::nn::gelu_approx(up)
                                                                : tensor::nn::silu(up);
            } else {
                Array gate, up;
                if (l.gateUp) {
                    auto halves = tensor::split(l.gateUp->apply(h, pool), 2, -1);
                    // The halves come in the order the matrix stacks them, and fusedUpFirst says
                    // that the up half leads.
                    gate = halves[c.fusedUpFirst ? 1 : 0], up = halves[c.fusedUpFirst ? 0 : 1];
                } else {
                    auto gateUp = Projection::applyShared({&*l.gate, &*l.up}, h, pool);
                    gate = gateUp[0], up = gateUp[1];
                }
                const auto act = c.activation == Activation::silu ? tensor::fast::Gate::silu
                                                                  : tensor::fast::Gate::gelu_tanh;
                hidden = tensor::fast::gated_activation(act, gate, up, pool);
            }
            // The loop ahead is the `down` product; what comes after it is the next layer's
            // attention input or, past the last layer, the head.
            warmAfterNext(li + 1 < c.numLayers ? m_parts->layers[size_t(li + 1)].attentionInputs()
                                               : std::vector<const Projection*>{&head});
            return l.down->apply(hidden, pool);
        };

        switch (c.residual) {
        // The feedforward reads x with attention's output already added. postAttentionNorm has two
        // roles: with sandwich norms it normalises attention's output, without them it is the
        // feedforward's input norm.
        case Residual::sequential: {
            Array out = attention(norm(x, *l.inputNorm));
            if (c.sandwichNorms)
                out = norm(out, *l.postAttentionNorm);
            x = tensor::fast::add(x, out, pool);
            out = feedforward(norm(x, c.sandwichNorms ? *l.preFeedforwardNorm : *l.postAttentionNorm));
            if (c.sandwichNorms)
                out = norm(out, *l.postFeedforwardNorm);
            x = tensor::fast::add(x, out, pool);
            break;
        }
        // Both blocks read the same normalised input, so the feedforward does not see what
        // attention produced in this layer.
        case Residual::parallel: {
            const Array h = norm(x, *l.inputNorm);
            // Attention runs in a statement of its own because C++ leaves the order of function
            // arguments open, and its last warming hint names the feedforward as the next work.
            const Array a = attention(h);
            x = tensor::fast::add(x, tensor::fast::add(a, feedforward(h), pool), pool);
            break;
        }
        // As above, but each block normalises the layer's input with a norm of its own.
        case Residual::parallelTwoNorms: {
            const Array a = attention(norm(x, *l.inputNorm));
            const Array m = feedforward(norm(x, *l.postAttentionNorm));
            x = tensor::fast::add(x, tensor::fast::add(a, m, pool), pool);
            break;
        }
        // Here the blocks read x as it is, and their outputs are normalised before being added.
        case Residual::postNorms:
            x = tensor::fast::add(x, norm(attention(x), *l.postAttentionNorm), pool);
            x = tensor::fast::add(x, norm(feedforward(x), *l.postFeedforwardNorm), pool);
            break;
        }
        // The list may be shorter than the model: three entries add to the chosen rows after
        // layers 0, 1 and 2 and leave later layers alone.
        if (extras && size_t(li) < extras->addedAfterLayer.size() && !extras->replacedAt.empty())
            x = detail::addRows(x, extras->addedAfterLayer[size_t(li)], extras->replacedAt);
    }
    // Moved once for the whole pass, since all layers write their rows at the same offset.
    cache.advance(L);

    // Cutting to the last row before the norm and the head saves most of the head's work: a prompt
    // of 500 tokens multiplies one row instead of 500.
    if (lastOnly)
        x = tensor::slice_axis(x, 1, L - 1, L);
    x = norm(x, m_parts->finalNorm);
    Array logits = head.apply(x, pool);
    // Scaling comes before the cap, so the cap bounds the scaled logits; 0 switches either step
    // off.
    if (c.logitScale > 0)
        logits = tensor::multiply(logits, Array(c.logitScale));
    if (c.finalLogitSoftcap > 0)
        logits = tensor::fast::softcap(logits, c.finalLogitSoftcap, pool);
    // Made contiguous so that the scan below can walk all the values through one pointer.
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
