/*
 * Runs a mixture-of-experts feed-forward block over float32 rows. Construction binds the router,
 * the stacked expert matrices and an optional shared expert, and rejects tensors whose shape or
 * format does not fit. A forward pass first routes every token into slots numbered t * k + i,
 * which hold an expert index and a weight. It then picks one of two execution paths that add the
 * weighted expert outputs into the same zeroed buffer, and finally adds the shared expert's output
 * on top. Both paths recover a slot's token as s / k, so the slot layout must stay the same in the
 * routing loop and in both runners.
 */
#include "ExpertBlock.h"

#include "lm/model/ModelError.h"

#include <tensor/fast.h>
#include <tensor/half_linear.h>
#include <tensor/ops.h>
#include <tensor/quantized.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace lm::detail {

using tensor::Array;

namespace {

// Formats a shape for error messages, such as "[8, 512, 2048]"; a shape with no dimensions gives
// "[]".
std::string shapeText(const tensor::Shape& shape)
{
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i)
        s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

// The k largest of v (ties to the lower index), in descending order.
void topK(const std::vector<double>& v, int64_t k, int64_t* out)
{
    // Sorts indices rather than values, so v stays untouched and only the first k places are put
    // in order. k must not exceed v.size(), and v must hold no NaN, or the comparison is no valid
    // ordering. For v = {0.2, 0.5, 0.5} and k = 2 the result is 1, 2.
    std::vector<int64_t> order(v.size());
    std::iota(order.begin(), order.end(), int64_t(0));
    std::partial_sort(order.begin(), order.begin() + k, order.end(), [&](int64_t a, int64_t b) {
        return v[size_t(a)] > v[size_t(b)] || (v[size_t(a)] == v[size_t(b)] && a < b);
    });
    std::copy(order.begin(), order.begin() + k, out);
}

std::vector<double> softmax(const std::vector<double>& v)
{
    // Subtracting the largest value makes the largest exponent 0, so exp cannot overflow and the
    // sum is at least 1. This needs a non-empty v with at least one finite entry.
    const double top = *std::max_element(v.begin(), v.end());
    std::vector<double> p(v.size());
    double sum = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        // An entry of minus infinity marks an excluded expert and gets probability exactly 0; the
        // sparseMixer router depends on this.
        p[i] = std::isinf(v[i]) && v[i] < 0 ? 0.0 : std::exp(v[i] - top);
        sum += p[i];
    }
    for (double& x : p)
        x /= sum;
    return p;
}

// Applies the gated activation to one element: the activated gate value times the up value. With
// silu, gate = 2 and up = 3 this is 2 / (1 + exp(-2)) * 3, about 5.28. For a very negative gate
// exp(-gate) becomes infinite and the quotient goes to zero, not NaN. The other branch is the tanh
// approximation of GELU, matching the gelu_tanh choice made for the shared expert.
float activate(Activation act, float gate, float up)
{
    if (act == Activation::silu)
        return gate / (1.0f + std::exp(-gate)) * up;
    const float c = std::sqrt(2.0f / float(M_PI));
    return 0.5f * gate * (1.0f + std::tanh(c * (gate + 0.044715f * gate * gate * gate))) * up;
}

} // namespace

// The presence of a ".scales" tensor alone decides between dense and packed. For packed weights
// the bit width and group size are derived from the tensor shapes and only afterwards compared
// with the config. in must be positive, since it is used as a divisor.
ExpertMatrices ExpertMatrices::bind(const ModelConfig& c, const WeightStore& store, const std::string& prefix,
                                    int64_t experts, int64_t out, int64_t in, bool& anyQuantized)
{
    ExpertMatrices m;
    m.m_prefix = prefix;
    m.m_experts = experts;
    m.m_out = out;
    m.m_in = in;
    const std::string weightName = prefix + ".weight";
    m.m_weight = store.require(weightName);
    const Array& w = m.m_weight;
    const Array* scales = store.find(prefix + ".scales");
    if (!scales) {
        if (!w.dtype().is_floating() || w.shape() != tensor::Shape{experts, out, in})
            throw ModelError("tensor '" + weightName + "' has shape " + shapeText(w.shape()) + " and dtype " +
                             tensor::dtype_name(w.dtype()) + ", expected a float type of shape " +
                             shapeText({experts, out, in}));
        // apply() reaches an expert by a raw pointer offset of e * out * in elements, which is
        // right only for rows stored one after another.
        if (!w.is_row_contiguous())
            throw ModelError("tensor '" + weightName + "' is not stored row by row");
        // Returning here leaves m_scales empty, which is what makes quantized() false, and leaves
        // m_rows unset, so rowsOf() must not be used on a dense matrix.
        return m;
    }
    const Array& biases = store.require(prefix + ".biases");
    if (w.dtype() != tensor::uint32 || w.ndim() != 3 || w.shape(0) != experts || w.shape(1) != out ||
        w.shape(2) <= 0 || (w.shape(2) * 32) % in != 0)
        throw ModelError("tensor '" + weightName + "' is not " + std::to_string(experts) +
                         " packed uint32 matrices of " + std::to_string(out) + " rows of " +
                         std::to_string(in) + " inputs (shape " + shapeText(w.shape()) + ", dtype " +
                         tensor::dtype_name(w.dtype()) + ")");
    // Each row is shape(2) words of 32 bits shared by in values. With in = 2048 and 256 words this
    // gives 256 * 32 / 2048 = 4 bits. The remainder test above guarantees that the division is
    // exact.
    m.m_bits = int(w.shape(2) * 32 / in);
    if (scales->ndim() != 3 || scales->shape(0) != experts || scales->shape(1) != out ||
        scales->shape(2) <= 0 || in % scales->shape(2) != 0)
        throw ModelError("tensor '" + prefix + ".scales' has shape " + shapeText(scales->shape()) +
                         ", which fits no group size for " + shapeText({experts, out, in}));
    // There is one scale per group of inputs, so 32 scales for 2048 inputs mean groups of 64.
    m.m_groupSize = int(in / scales->shape(2));
    if (biases.shape() != scales->shape() || biases.dtype() != scales->dtype() ||
        !scales->dtype().is_floating())
        throw ModelError("tensor '" + prefix + ".biases' does not match its scales in shape and float type");
    // The library decides which pairs of bits and group size it can run. Its exception is replaced
    // by a ModelError so that the message names the tensor and the derived format.
    try {
        m.m_rows = tensor::stacked_quantized_rows(w, *scales, biases, m.m_groupSize, m.m_bits);
    } catch (const std::exception&) {
        throw ModelError("tensor '" + weightName + "' is quantized with " + std::to_string(m.m_bits) +
                         " bits in groups of " + std::to_string(m.m_groupSize) +
                         ", which is not supported, or is not stored row by row");
    }
    m.m_scales = *scales;
    m.m_biases = biases;
    // Without a quantization section in the config, the format derived from the shapes stands and
    // the flag is left alone. The flag is only ever raised here, never cleared, so one variable
    // can be passed through several binds to collect the result.
    if (c.quantization) {
        anyQuantized = true;
        const auto stated = c.quantizationOf(prefix);
        if (!stated || *stated != QuantizationFormat{m.m_bits, m.m_groupSize})
            throw ModelError("config.json \"quantization\" " +
                             (stated ? "says " + std::to_string(stated->bits) + " bits in groups of " +
                                           std::to_string(stated->groupSize)
                                     : std::string("leaves '" + prefix + "' dense")) +
                             ", but tensor '" + weightName + "' is packed with " + std::to_string(m.m_bits) +
                             " bits in groups of " + std::to_string(m.m_groupSize));
    }
    return m;
}

// e must lie in 0 to m_experts - 1, x must hold n * m_in floats and y must have room for n *
// m_out.
void ExpertMatrices::apply(int64_t e, const float* x, int64_t n, float* y, tensor::ThreadPool* pool) const
{
    if (quantized()) {
        // Cuts expert e out of a stacked tensor as [1, out, cols] and drops the leading dimension,
        // because the product takes a plain matrix. cols differs between the weight, counted in
        // packed words, and the scales and biases, counted in groups.
        auto one = [&](const Array& a, int64_t cols) {
            return tensor::reshape(tensor::slice_axis(a, 0, e, e + 1), {m_out, cols});
        };
        const Array xs = Array::from_vector(std::vector<float>(x, x + n * m_in), {n, m_in});
        const Array r =
            tensor::quantized_matmul(xs, one(m_weight, m_weight.shape(2)), one(*m_scales, m_scales->shape(2)),
                                     one(*m_biases, m_biases->shape(2)), true, m_groupSize, m_bits, pool);
        // The product may come back in another float type or layout, so it is brought to
        // contiguous float32 before the raw copy.
        const Array f = tensor::contiguous(tensor::astype(r, tensor::float32));
        std::copy_n(f.data<float>(), n * m_out, y);
        return;
    }
    // Dense experts lie back to back, so expert e starts after e whole matrices. With out = 512
    // and in = 2048, expert 3 starts at element 3145728. Types other than float32 are read as
    // 16-bit words, and the dtype passed along tells the kernel how to decode them.
    const int64_t at = e * m_out * m_in;
    if (m_weight.dtype() == tensor::float32)
        tensor::float_linear(x, n, m_weight.data<float>() + at, m_out, m_in, y, pool);
    else
        tensor::half_linear(x, n, m_weight.data<uint16_t>() + at, m_weight.dtype(), m_out, m_in, y, pool);
}

void ExpertMatrices::applyTransposed(int64_t e, const float* x, int64_t n, float* y,
                                     tensor::ThreadPool* pool) const
{
    const Array xs = Array::from_vector(std::vector<float>(x, x + n * m_out), {n, m_out});
    auto one = [&](const Array& a) {
        return tensor::reshape(tensor::slice_axis(a, 0, e, e + 1), {m_out, a.shape(2)});
    };
    // The false flag multiplies by the matrix itself, where apply() passes true for its transpose;
    // that is why x has m_out columns here and the result m_in. A dense slice is widened to
    // float32 first to match xs.
    const Array r = quantized() ? tensor::quantized_matmul(xs, one(m_weight), one(*m_scales), one(*m_biases),
                                                           false, m_groupSize, m_bits, pool)
                                : tensor::matmul(xs, tensor::astype(one(m_weight), tensor::float32));
    const Array f = tensor::contiguous(tensor::astype(r, tensor::float32));
    std::copy_n(f.data<float>(), n * m_in, y);
}

// Divides the stacked tensors' total evenly over the experts. The lower bound of 1 keeps a
// default-constructed object, whose m_experts is 0, from dividing by zero.
size_t ExpertMatrices::bytesPerExpert() const
{
    size_t total = m_weight.nbytes();
    if (m_scales)
        total += m_scales->nbytes() + m_biases->nbytes();
    return total / size_t(std::max<int64_t>(m_experts, 1));
}

ExpertBlock::ExpertBlock(const ModelConfig& c, const WeightStore& store, const std::string& prefix,
                         const ProjectionBinder& bind, bool& anyQuantized)
    : m_moe(c.moe), m_activation(c.activation), m_hidden(c.hiddenSize),
      m_router(bind(prefix + "gate", c.moe.numExperts, c.hiddenSize, false))
{
    const int64_t E = m_moe.numExperts, H = c.hiddenSize, I = m_moe.expertSize;
    const std::string experts = prefix + "switch_mlp.";
    m_gate = ExpertMatrices::bind(c, store, experts + "gate_proj", E, I, H, anyQuantized);
    m_up = ExpertMatrices::bind(c, store, experts + "up_proj", E, I, H, anyQuantized);
    m_down = ExpertMatrices::bind(c, store, experts + "down_proj", E, H, I, anyQuantized);
    // forward() looks at m_gate alone to choose a path, and runGathered() then takes packed rows
    // from all three matrices, so they must be all packed or all dense.
    if (m_gate.quantized() != m_up.quantized() || m_gate.quantized() != m_down.quantized())
        throw ModelError("the experts of '" + experts + "' mix packed and dense weights");
    // Only this router reads m_correctionBias, and route() dereferences it without a test, so it
    // has to be bound here. It is stored as contiguous float32 because route() reads it through a
    // raw float pointer.
    if (m_moe.router == Router::sigmoidGroups) {
        const std::string name = prefix + "gate.e_score_correction_bias";
        const Array& bias = store.require(name);
        if (bias.shape() != tensor::Shape{E} || !bias.dtype().is_floating())
            throw ModelError("tensor '" + name + "' is not " + std::to_string(E) + " float values");
        m_correctionBias = tensor::contiguous(tensor::astype(bias, tensor::float32));
    }
    // The three shared projections are set together, so forward() tests only m_sharedGate before
    // using them. The separate shared_expert_gate yields one value per token.
    if (m_moe.sharedExpertSize > 0) {
        // qwen2_moe names its one shared expert in the singular, deepseek its merged ones in the plural.
        const std::string shared = prefix + (m_moe.sharedExpertGate ? "shared_expert." : "shared_experts.");
        const int64_t S = m_moe.sharedExpertSize;
        m_sharedGate = bind(shared + "gate_proj", S, H, false);
        m_sharedUp = bind(shared + "up_proj", S, H, false);
        m_sharedDown = bind(shared + "down_proj", H, S, false);
        if (m_moe.sharedExpertGate)
            m_sharedExpertGate = bind(prefix + "shared_expert_gate", 1, H, false);
    }
}

// Each router kind fills experts with k distinct indices and chosen with their weights;
// normalization and scaling are then common to all kinds. logits holds E values, both outputs have
// room for k, and k must not exceed E.
void ExpertBlock::route(const float* logits, int64_t* experts, float* weights) const
{
    const int64_t E = m_moe.numExperts, k = m_moe.expertsPerToken;
    // NaN has no order to pick experts by; the logits' own check would come too late.
    for (int64_t e = 0; e < E; ++e)
        if (!std::isfinite(logits[e]))
            throw ModelError(
                "the router of an expert layer computed a score that is not a finite number: its "
                "weights hold NaN or infinite values, or values it cannot run with");
    // Scores are computed in double and narrowed to float only when the final weights are written.
    std::vector<double> v(logits, logits + E);
    std::vector<double> chosen(size_t(k), 0.0);
    switch (m_moe.router) {
    case Router::softmaxTopK: {
        const std::vector<double> p = softmax(v);
        topK(p, k, experts);
        for (int64_t i = 0; i < k; ++i)
            chosen[size_t(i)] = p[size_t(experts[i])];
        break;
    }
    case Router::groupLimited: {
        std::vector<double> p = softmax(v);
        // Groups are consecutive runs of experts, so E must be a multiple of groups. Take E = 6 in
        // 3 groups with p = {.30, .05, .10, .15, .25, .15}: the group maxima are .30, .15 and .25,
        // and with topkGroups = 2 groups 0 and 2 are kept. For k = 3 the picks are experts 0, 4
        // and 5; expert 3 ties with 5 but its group is out.
        const int64_t per = E / m_moe.groups;
        std::vector<double> best(static_cast<size_t>(m_moe.groups));
        for (int64_t g = 0; g < m_moe.groups; ++g)
            best[size_t(g)] = *std::max_element(p.begin() + g * per, p.begin() + (g + 1) * per);
        std::vector<int64_t> kept(static_cast<size_t>(m_moe.topkGroups));
        topK(best, m_moe.topkGroups, kept.data());
        std::vector<double> masked(size_t(E), 0.0);
        for (int64_t g : kept)
            std::copy(p.begin() + g * per, p.begin() + (g + 1) * per, masked.begin() + g * per);
        // If the kept groups hold fewer than k experts, the remaining picks are masked ones, which
        // carry weight 0.
        topK(masked, k, experts);
        for (int64_t i = 0; i < k; ++i)
            chosen[size_t(i)] = masked[size_t(experts[i])];
        break;
    }
    case Router::sigmoidGroups: {
        // Two scores are kept per expert: biased decides who is picked, while the plain sigmoid s
        // supplies the weight. The correction thus shifts the selection without changing how
        // strongly a chosen expert counts.
        std::vector<double> s(static_cast<size_t>(E)), biased(static_cast<size_t>(E));
        const float* correction = m_correctionBias->data<float>();
        for (int64_t i = 0; i < E; ++i) {
            s[size_t(i)] = 1.0 / (1.0 + std::exp(-v[size_t(i)]));
            biased[size_t(i)] = s[size_t(i)] + double(correction[i]);
        }
        if (m_moe.groups > 1) {
            // A group's score is the sum of its two best; the groups outside the best
            // topkGroups are zeroed (not removed), as the published router does.
            const int64_t per = E / m_moe.groups;
            std::vector<double> score(static_cast<size_t>(m_moe.groups));
            for (int64_t g = 0; g < m_moe.groups; ++g) {
                // Works on a copy, since sorting biased itself would lose which expert a score
                // belongs to. Sorting through reverse iterators gives descending order. Groups
                // {.9, .1, .1} and {.6, .5, 0} score 1.0 and 1.1, so the second wins although the
                // first has the best single expert. A group of one expert has no second score to
                // add.
                std::vector<double> group(biased.begin() + g * per, biased.begin() + (g + 1) * per);
                std::sort(group.rbegin(), group.rend());
                score[size_t(g)] = group[0] + (per > 1 ? group[1] : 0.0);
            }
            std::vector<int64_t> kept(static_cast<size_t>(m_moe.topkGroups));
            topK(score, m_moe.topkGroups, kept.data());
            std::vector<bool> keep(size_t(m_moe.groups), false);
            for (int64_t g : kept)
                keep[size_t(g)] = true;
            for (int64_t i = 0; i < E; ++i)
                if (!keep[size_t(i / per)])
                    biased[size_t(i)] = 0.0;
        }
        // Because dropped experts score 0 and not minus infinity, one of them can still be picked
        // ahead of a kept expert whose corrected score is negative.
        topK(biased, k, experts);
        for (int64_t i = 0; i < k; ++i)
            chosen[size_t(i)] = s[size_t(experts[i])];
        break;
    }
    case Router::sparseMixer: {
        // Each pick: the best expert left, weighted by a softmax over the experts whose
        // logits lie within 2 * jitter of it (relative to their size).
        std::vector<double> masked = v;
        const double inf = std::numeric_limits<double>::infinity();
        for (int64_t i = 0; i < k; ++i) {
            const int64_t pick = std::max_element(masked.begin(), masked.end()) - masked.begin();
            const double top = masked[size_t(pick)];
            std::vector<double> band(static_cast<size_t>(E));
            for (int64_t e = 0; e < E; ++e) {
                const double factor = std::max(std::abs(v[size_t(e)]), top);
                // The value comes from masked, so an expert picked earlier stays at minus infinity
                // even though its distance test passes, and it takes no share of the softmax.
                band[size_t(e)] =
                    (top - v[size_t(e)]) / factor > 2.0 * m_moe.jitterEps ? -inf : masked[size_t(e)];
            }
            experts[i] = pick;
            chosen[size_t(i)] = softmax(band)[size_t(pick)];
            // Must follow the softmax, which needs the pick's own logit in the band; it also keeps
            // the next round from choosing the same expert again.
            masked[size_t(pick)] = -inf;
        }
        break;
    }
    }
    // Makes the chosen weights sum to 1, for example {0.5, 0.3} becomes {0.625, 0.375}. A single
    // pick keeps its raw score. routedScale is applied afterwards, so normalized weights end up
    // summing to routedScale.
    if (m_moe.normTopK && k > 1) {
        double sum = 0;
        for (double w : chosen)
            sum += w;
        for (double& w : chosen)
            w /= sum;
    }
    for (int64_t i = 0; i < k; ++i)
        weights[i] = float(chosen[size_t(i)] * m_moe.routedScale);
}

Array ExpertBlock::forward(const Array& x, tensor::ThreadPool* pool) const
{
    const int64_t L = x.size() / m_hidden, k = m_moe.expertsPerToken, E = m_moe.numExperts;
    // The expert runners and the shared expert work from this one contiguous float32 copy,
    // indexing token t at t * m_hidden.
    const Array xf = tensor::contiguous(tensor::astype(x, tensor::float32));
    std::vector<int64_t> experts(size_t(L * k));
    std::vector<float> weights(size_t(L * k));
    // The router in blocks of a few tokens: a quantized product over many rows rounds x to
    // 8 bits, enough to swap two experts whose scores nearly tie, and a swapped expert
    // changes the output by far more than the rounding does elsewhere.
    constexpr int64_t kRouterRows = 8;
    const Array rows = tensor::reshape(xf, {L, m_hidden});
    // The last block may be shorter: L = 20 gives rows 0 to 8, 8 to 16 and 16 to 20. Logits are
    // indexed from the block's start, while experts and weights are indexed by the token's
    // position in the whole input.
    for (int64_t t0 = 0; t0 < L; t0 += kRouterRows) {
        const int64_t t1 = std::min(L, t0 + kRouterRows);
        const Array logits = tensor::contiguous(m_router.apply(tensor::slice_axis(rows, 0, t0, t1), pool));
        for (int64_t t = t0; t < t1; ++t)
            route(logits.data<float>() + (t - t0) * E, experts.data() + t * k, weights.data() + t * k);
    }

    // Has to start at zero, because both runners and the shared expert add to it. With 64 experts
    // and k = 8, packed weights take the gathered path up to L = 16; dense weights take the
    // grouped path at any length.
    Array out = tensor::zeros(x.shape(), tensor::float32);
    float* y = out.mutable_data<float>();
    // A few tokens (decoding, a short prompt) run as gathered products: each reads its
    // experts' rows, as many bytes as grouping would while the tokens rarely share an
    // expert, in two loops instead of three per expert used.
    if (m_gate.quantized() && L * k <= 2 * m_moe.numExperts)
        runGathered(xf.data<float>(), L, experts.data(), weights.data(), y, pool);
    else
        runGrouped(xf.data<float>(), L, experts, weights, y, pool);

    // The shared expert runs on every token regardless of routing, and its output is not
    // multiplied by routedScale.
    if (m_sharedGate) {
        auto gateUp = Projection::applyShared({&*m_sharedGate, &*m_sharedUp}, xf, pool);
        const auto act =
            m_activation == Activation::silu ? tensor::fast::Gate::silu : tensor::fast::Gate::gelu_tanh;
        Array shared = tensor::contiguous(
            m_sharedDown->apply(tensor::fast::gated_activation(act, gateUp[0], gateUp[1], pool), pool));
        const float* s = shared.data<float>();
        // Stays at 1 when there is no shared gate; otherwise each token's factor is the sigmoid of
        // its single gate value.
        std::vector<float> scale(size_t(L), 1.0f);
        if (m_sharedExpertGate) {
            const Array g = tensor::contiguous(m_sharedExpertGate->apply(xf, pool));
            for (int64_t t = 0; t < L; ++t)
                scale[size_t(t)] = 1.0f / (1.0f + std::exp(-g.data<float>()[t]));
        }
        for (int64_t t = 0; t < L; ++t)
            for (int64_t i = 0; i < m_hidden; ++i)
                y[t * m_hidden + i] += scale[size_t(t)] * s[t * m_hidden + i];
    }
    return out;
}

void ExpertBlock::runGathered(const float* x, int64_t L, const int64_t* experts, const float* weights,
                              float* y, tensor::ThreadPool* pool) const
{
    // Every token's experts' gate and up rows in one loop, then their down rows in another.
    const int64_t k = m_moe.expertsPerToken, I = m_moe.expertSize, H = m_hidden, n = L * k;
    // The buffers persist per thread, so repeated short calls can reuse their capacity. All
    // resizing happens before pointers into them are stored in products, since a later resize
    // could move the memory.
    thread_local std::vector<float> gateUp, hidden, down;
    thread_local std::vector<tensor::GatheredProduct> products;
    gateUp.resize(size_t(2 * n * I));
    hidden.resize(size_t(n * I));
    down.resize(size_t(n * H));
    products.resize(size_t(2 * n));
    // Each slot owns two adjacent stretches of gateUp, gate first and up second. With I = 4, slot
    // 3 has its gate output at 24 and its up output at 28. The second loop relies on this when it
    // finds u at g + I.
    for (int64_t s = 0; s < n; ++s) {
        const float* row = x + s / k * H;
        products[size_t(2 * s)] = {row, m_gate.rowsOf(experts[s]), gateUp.data() + 2 * s * I};
        products[size_t(2 * s + 1)] = {row, m_up.rowsOf(experts[s]), gateUp.data() + (2 * s + 1) * I};
    }
    tensor::gathered_quantized_matvec(products.data(), size_t(2 * n), pool);
    for (int64_t s = 0; s < n; ++s) {
        const float* g = gateUp.data() + 2 * s * I;
        const float* u = g + I;
        for (int64_t j = 0; j < I; ++j)
            hidden[size_t(s * I + j)] = activate(m_activation, g[j], u[j]);
        // Reuses the first n entries of products, whose gate and up jobs are finished by now; the
        // second call therefore passes n and not 2 * n.
        products[size_t(s)] = {hidden.data() + s * I, m_down.rowsOf(experts[s]), down.data() + s * H};
    }
    tensor::gathered_quantized_matvec(products.data(), size_t(n), pool);
    // Several slots add to the same output row, one for each of the token's k experts. With k = 2,
    // slot 5 belongs to token 5 / 2 = 2.
    for (int64_t s = 0; s < n; ++s)
        for (int64_t j = 0; j < H; ++j)
            y[s / k * H + j] += weights[s] * down[size_t(s * H + j)];
}

void ExpertBlock::runGrouped(const float* x, int64_t L, const std::vector<int64_t>& experts,
                             const std::vector<float>& weights, float* y, tensor::ThreadPool* pool) const
{
    // Tokens grouped by expert, so each expert's weights are read once for all its tokens.
    const int64_t k = m_moe.expertsPerToken, I = m_moe.expertSize, H = m_hidden;
    // With k = 2 and experts {0, 2, 2, 3, 0, 2} for three tokens, expert 0 gets slots 0 and 4,
    // expert 2 gets 1, 2 and 5, and expert 3 gets slot 3. Storing slots instead of tokens keeps
    // the way back to both the token and its weight.
    std::vector<std::vector<int64_t>> slots(size_t(m_moe.numExperts)); // entries t * k + i
    for (int64_t s = 0; s < L * k; ++s)
        slots[size_t(experts[size_t(s)])].push_back(s);
    std::vector<float> xs, gate, up, down;
    for (int64_t e = 0; e < m_moe.numExperts; ++e) {
        const auto& mine = slots[size_t(e)];
        const int64_t n = int64_t(mine.size());
        if (n == 0)
            continue;
        // The expert's tokens are scattered through x, but apply() wants adjacent rows, so they
        // are copied together. Row r of every buffer below belongs to slot mine[r].
        xs.resize(size_t(n * H));
        for (int64_t r = 0; r < n; ++r)
            std::copy_n(x + mine[size_t(r)] / k * H, H, xs.data() + r * H);
        gate.resize(size_t(n * I));
        up.resize(size_t(n * I));
        down.resize(size_t(n * H));
        m_gate.apply(e, xs.data(), n, gate.data(), pool);
        m_up.apply(e, xs.data(), n, up.data(), pool);
        // The activated values overwrite gate in place, and gate then serves as the input of the
        // down projection.
        for (int64_t j = 0; j < n * I; ++j)
            gate[size_t(j)] = activate(m_activation, gate[size_t(j)], up[size_t(j)]);
        m_down.apply(e, gate.data(), n, down.data(), pool);
        for (int64_t r = 0; r < n; ++r) {
            const int64_t s = mine[size_t(r)];
            float* row = y + s / k * H;
            for (int64_t j = 0; j < H; ++j)
                row[j] += weights[size_t(s)] * down[size_t(r * H + j)];
        }
    }
}

// Counts whole matrices for the router and the shared expert, but only expertsPerToken of the
// stacked experts. Shared projections that were not bound add nothing.
size_t ExpertBlock::bytesPerToken() const
{
    size_t total = m_router.bytes();
    total += size_t(m_moe.expertsPerToken) *
             (m_gate.bytesPerExpert() + m_up.bytesPerExpert() + m_down.bytesPerExpert());
    for (const auto* p : {&m_sharedGate, &m_sharedUp, &m_sharedDown, &m_sharedExpertGate})
        if (*p)
            total += (*p)->bytes();
    return total;
}

} // namespace lm::detail
