/*
 * Runs one layer of latent attention over new tokens and the cached ones. The constructor binds
 * whichever form of the query and key/value projections applies, and forward() tests those
 * optionals to follow the same choice. There the normed latent is expanded into keys and values,
 * which are padded, stored in the cache as float16 and read back from it by the attention call,
 * while queries stay in float32. The cache's length decides where the new rows land, so it must
 * not move until all layers of a step have run.
 */
#include "LatentAttention.h"

#include "HeadPreparation.h"
#include "lm/model/ModelError.h"

#include <tensor/Half.h>
#include <tensor/fast.h>
#include <tensor/ops.h>

#include <cmath>

namespace lm::detail {

using tensor::Array;

namespace {

// The low-rank norms have a fixed eps in these families, whatever rms_norm_eps says.
constexpr float kLatentNormEps = 1e-6f;

Array bindNorm(const WeightStore& store, const std::string& name, int64_t size)
{
    const Array& w = store.require(name);
    // The shape must match exactly, one axis of `size` values, because the norm is later applied
    // with no further check here. Any floating type is accepted and becomes packed float32.
    if (w.shape() != tensor::Shape{size} || !w.dtype().is_floating())
        throw ModelError("tensor '" + name + "' is not " + std::to_string(size) + " float values");
    return tensor::contiguous(tensor::astype(w, tensor::float32));
}

// Rotates interleaved pairs (2i, 2i + 1) of `v` (n values) at row `pos` of the table.
void rotatePairs(float* v, int64_t n, const RotaryTable& t, int64_t pos)
{
    // Pair i uses column i of the table row, so n / 2 may not exceed t.half. Both inputs are saved
    // first because the two outputs overwrite them.
    for (int64_t i = 0; i < n / 2; ++i) {
        const float c = t.cosines[size_t(pos * t.half + i)], s = t.sines[size_t(pos * t.half + i)];
        const float x1 = v[2 * i], x2 = v[2 * i + 1];
        v[2 * i] = x1 * c - x2 * s;
        v[2 * i + 1] = x1 * s + x2 * c;
    }
}

} // namespace

LatentAttention::LatentAttention(const ModelConfig& c, const WeightStore& store, const std::string& prefix,
                                 const ProjectionBinder& bind, bool& anyQuantized)
    : m_a(c.latent), m_heads(c.numHeads), m_hidden(c.hiddenSize), m_scale(c.attentionScale),
      m_kvA(bind(prefix + "kv_a_proj_with_mqa", c.latent.kvLoraRank + c.latent.ropeDim, c.hiddenSize,
                 c.attentionBias)),
      m_o(bind(prefix + "o_proj", c.hiddenSize, c.numHeads * c.latent.valueDim, c.attentionBias)),
      m_kvANorm(bindNorm(store, prefix + "kv_a_layernorm.weight", c.latent.kvLoraRank))
{
    // The joint projection wins if it is present. It is also asked for when neither form exists,
    // so that a missing tensor is reported under the kv_b_proj name.
    if (store.contains(prefix + "kv_b_proj.weight") || !store.contains(prefix + "embed_q.weight")) {
        m_kvB = bind(prefix + "kv_b_proj", c.numHeads * (m_a.nopeDim + m_a.valueDim), m_a.kvLoraRank, false);
    } else {
        m_embedQ = ExpertMatrices::bind(c, store, prefix + "embed_q", c.numHeads, m_a.kvLoraRank, m_a.nopeDim,
                                        anyQuantized);
        m_unembedOut = ExpertMatrices::bind(c, store, prefix + "unembed_out", c.numHeads, m_a.valueDim,
                                            m_a.kvLoraRank, anyQuantized);
    }
    const int64_t qOut = c.numHeads * (m_a.nopeDim + m_a.ropeDim);
    // A rank of 0 means there is no low-rank step. Either m_qA, m_qANorm and m_qB are all set or
    // m_q alone is, which is what lets forward() test m_qA only.
    if (m_a.qLoraRank > 0) {
        m_qA = bind(prefix + "q_a_proj", m_a.qLoraRank, c.hiddenSize, c.attentionBias);
        m_qANorm = bindNorm(store, prefix + "q_a_layernorm.weight", m_a.qLoraRank);
        m_qB = bind(prefix + "q_b_proj", qOut, m_a.qLoraRank, false);
    } else {
        m_q = bind(prefix + "q_proj", qOut, c.hiddenSize, false);
    }
}

Array LatentAttention::forward(const Array& h, const RotaryTable& rotary, KVCache& cache, int64_t layer,
                               tensor::ThreadPool* pool) const
{
    // L comes from the element count, so the leading axes of h do not matter as long as the last
    // is the hidden size.
    const int64_t L = h.size() / m_hidden, offset = cache.length(), Hn = m_heads;
    const int64_t nope = m_a.nopeDim, rope = m_a.ropeDim, vd = m_a.valueDim, qk = nope + rope,
                  D = cacheDim(m_a);
    Array q;
    if (m_qA) {
        const Array qa = tensor::fast::rms_norm(m_qA->apply(h, pool), *m_qANorm, kLatentNormEps, pool);
        q = m_qB->apply(qa, pool);
    } else {
        q = m_q->apply(h, pool);
    }
    // Made contiguous because the loops below index it through a raw pointer with a row width of
    // Hn * qk.
    q = tensor::contiguous(q);
    const Array ckv = tensor::contiguous(m_kvA.apply(h, pool)); // [L, rank + rope]
    // The norm covers the first kvLoraRank columns only; the rope columns behind them stay
    // unnormed. Cutting them off leaves gaps between rows, so the slice is packed before the norm.
    const Array latent =
        tensor::fast::rms_norm(tensor::contiguous(tensor::slice_axis(
                                   tensor::reshape(ckv, {L, m_a.kvLoraRank + rope}), 1, 0, m_a.kvLoraRank)),
                               m_kvANorm, kLatentNormEps, pool);
    // [L, heads * (nope + vd)]: each head's unrotated key part, then its value.
    Array kv;
    if (m_kvB) {
        kv = tensor::contiguous(m_kvB->apply(latent, pool));
    } else {
        // Rebuilds the layout kv_b_proj would give, so the code below serves both forms. With 2
        // heads, nope = 3 and vd = 2 a row has 10 values; head 1's key part starts at 5 and its
        // value at 8.
        kv = Array::uninitialized({L, Hn * (nope + vd)}, tensor::float32);
        const Array lat = tensor::contiguous(latent);
        // One buffer takes a head's key parts and then its values, so it is sized for the wider of
        // the two.
        std::vector<float> part(static_cast<size_t>(L * std::max(nope, vd)));
        float* out = kv.mutable_data<float>();
        for (int64_t head = 0; head < Hn; ++head) {
            m_embedQ->applyTransposed(head, lat.data<float>(), L, part.data(), pool);
            for (int64_t t = 0; t < L; ++t)
                std::copy_n(part.data() + t * nope, nope, out + t * Hn * (nope + vd) + head * (nope + vd));
            m_unembedOut->apply(head, lat.data<float>(), L, part.data(), pool);
            for (int64_t t = 0; t < L; ++t)
                std::copy_n(part.data() + t * vd, vd, out + t * Hn * (nope + vd) + head * (nope + vd) + nope);
        }
    }

    const float* qv = q.data<float>();
    const float* ckvv = ckv.data<float>();
    const float* kvv = kv.data<float>();
    // The rotated part of the key, shared by every head.
    std::vector<float> kPe(static_cast<size_t>(L * rope));
    // Rotated once per token here rather than once per head below. Row t of the table must stand
    // for cache position offset + t, so the table has to be built with the cache's length as its
    // offset.
    for (int64_t t = 0; t < L; ++t) {
        for (int64_t i = 0; i < rope; ++i)
            kPe[size_t(t * rope + i)] = ckvv[t * (m_a.kvLoraRank + rope) + m_a.kvLoraRank + i];
        rotatePairs(kPe.data() + t * rope, rope, rotary, t);
    }
    // Zeros, not uninitialized memory: when values are wider than nope + rope, the loop leaves the
    // tail of each query row unwritten. With nope 128, rope 64 and vd 256, columns 192 to 255 stay
    // 0 and add nothing to the dot product.
    Array qHeads = tensor::zeros({1, Hn, L, D}, tensor::float32);
    float* qh = qHeads.mutable_data<float>();
    // Taken once for the whole loop, which relies on the room being reserved already: growing the
    // cache replaces its arrays and would leave these pointers stale.
    uint16_t* keys = cache.writableKeys(layer);
    uint16_t* values = cache.writableValues(layer);
    const int64_t capacity = cache.capacity();
    std::vector<float> row(static_cast<size_t>(D));
    for (int64_t head = 0; head < Hn; ++head)
        for (int64_t t = 0; t < L; ++t) {
            float* qr = qh + (head * L + t) * D;
            const float* src = qv + t * Hn * qk + head * qk;
            std::copy_n(src, nope, qr);
            std::copy_n(src + nope, rope, qr + nope);
            rotatePairs(qr + nope, rope, rotary, t);

            const float* kvRow = kvv + t * Hn * (nope + vd) + head * (nope + vd);
            // The scratch row still holds the previous value row, whose tail would otherwise end
            // up in the key's padding.
            std::fill(row.begin(), row.end(), 0.0f);
            std::copy_n(kvRow, nope, row.data());
            std::copy_n(kPe.data() + t * rope, rope, row.data() + nope);
            // Heads lie `capacity` rows apart: head 2 at capacity 256, offset 10 and t = 3 is row
            // 512 + 13 = 525.
            tensor::narrow_to_half(row.data(), keys + (head * capacity + offset + t) * D, D);
            // Cleared again so that key features past vd do not leak into the value's padding when
            // keys are the wider rows.
            std::fill(row.begin(), row.end(), 0.0f);
            std::copy_n(kvRow + nope, vd, row.data());
            tensor::narrow_to_half(row.data(), values + (head * capacity + offset + t) * D, D);
        }

    tensor::fast::CachedAttentionShape shape;
    shape.query_heads = Hn;
    shape.kv_heads = Hn;
    // This is the padded width, which can exceed nope + rope, so the softmax scale is passed on
    // its own below.
    shape.head_dim = D;
    shape.queries = L;
    shape.offset = offset;
    shape.capacity = capacity;
    shape.scale = m_scale;
    Array attn = Array::uninitialized({1, L, Hn * D}, tensor::float32);
    tensor::fast::cached_attention(qh, keys, values, shape, attn.mutable_data<float>(), pool);
    Array out = attn;
    // The columns past vd come from zero padding, and o_proj takes Hn * vd inputs, so they are cut
    // away and the heads packed together again.
    if (D != vd) // each head's value part only
        out = tensor::contiguous(tensor::reshape(
            tensor::slice_axis(tensor::reshape(attn, {1, L, Hn, D}), 3, 0, vd), {1, L, Hn * vd}));
    return m_o.apply(out, pool);
}

size_t LatentAttention::bytesPerToken() const
{
    // Sums the projections that are bound; the norm weights and the cache rows are not counted.
    // The split form holds one matrix per head, hence the factor m_heads.
    size_t total = m_kvA.bytes() + m_o.bytes();
    if (m_kvB)
        total += m_kvB->bytes();
    else
        total += size_t(m_heads) * (m_embedQ->bytesPerExpert() + m_unembedOut->bytesPerExpert());
    for (const auto* p : {&m_q, &m_qA, &m_qB})
        if (*p)
            total += (*p)->bytes();
    return total;
}

} // namespace lm::detail
