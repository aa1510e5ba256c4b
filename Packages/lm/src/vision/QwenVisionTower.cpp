/*
 * Turns an image already cut into flattened patches into one embedding row for each merged unit of
 * mergeSize x mergeSize patches. The constructor checks and binds the tower's tensors into Parts,
 * choosing names and layer kinds by the config flags windowed and qwen3; encode then only reads
 * them. In encode, patches are projected, given positions, passed through attention and MLP blocks
 * that each add to their input, then joined and projected by the merger. Everything relies on one
 * sequence order in which the patches of a merged unit are adjacent: positions, rotary angles,
 * window bounds and the merging reshape must all agree on it.
 */
#include "lm/vision/QwenVisionTower.h"

#include "../model/Projection.h"
#include "lm/model/ModelError.h"

#include <tensor/ThreadPool.h>
#include <tensor/fast.h>
#include <tensor/half_linear.h>
#include <tensor/nn/activations.h>
#include <tensor/ops.h>

#include <cmath>
#include <limits>
#include <numeric>

namespace lm::vision {

using tensor::Array;

namespace {

const std::string kPrefix = "vision_tower.";

// Fetches a one-dimensional tensor, refusing a wrong length or a non-float type with a ModelError
// before any arithmetic sees it. The result is packed float32 whatever float type the store holds,
// so half-precision weights are widened once here and not on each encode.
Array bindVector(const WeightStore& store, const std::string& name, int64_t size)
{
    const Array& w = store.require(name);
    if (w.shape() != tensor::Shape{size} || !w.dtype().is_floating())
        throw ModelError("tensor '" + name + "' is not a float vector of " + std::to_string(size) +
                         " values");
    return tensor::contiguous(tensor::astype(w, tensor::float32));
}

struct Norm {
    Array weight;
    std::optional<Array> bias; // LayerNorm (Qwen2-VL) only
};

// Binds the scale of a normalization and, for a config that is not windowed, its bias. The choice
// hangs on c.windowed alone, as does the choice between rms_norm and layer_norm in encode, so the
// two must change together.
Norm bindNorm(const QwenVisionConfig& c, const WeightStore& store, const std::string& prefix, int64_t size)
{
    Norm n{bindVector(store, prefix + ".weight", size), std::nullopt};
    if (!c.windowed)
        n.bias = bindVector(store, prefix + ".bias", size);
    return n;
}

// Which merged units each window holds, in window order, and where the windows end (in
// patches), as Qwen2.5-VL's tower orders its sequence.
struct Windows {
    std::vector<int64_t> order;  // merged unit at each place
    std::vector<int64_t> bounds; // cumulative patch counts, starting at 0
};

// Walks the windows row by row, and the merged units inside each window row by row, so a window
// becomes one contiguous run of the sequence. With 4 x 6 merged units, side 4 and a unit of 4
// patches, the first window takes columns 0 to 3 and the second columns 4 and 5: order starts 0,
// 1, 2, 3, 6, 7 and bounds is 0, 64, 96.
Windows windowsOf(int64_t gridH, int64_t gridW, const QwenVisionConfig& c)
{
    const int64_t M = c.mergeSize, unit = M * M;
    // From here on positions count merged units, not patches; encode has already checked that both
    // grid sides divide by M.
    const int64_t h = gridH / M, w = gridW / M;
    const int64_t side = c.windowSize / c.factor(); // merged units a window spans
    Windows out;
    out.bounds.push_back(0);
    for (int64_t wy = 0; wy * side < h; ++wy)
        for (int64_t wx = 0; wx * side < w; ++wx) {
            int64_t n = 0;
            // The min with h and w cuts windows at the bottom and right edges short instead of
            // padding them, which is why n is counted and not assumed to be side * side.
            for (int64_t y = wy * side; y < std::min(h, (wy + 1) * side); ++y)
                for (int64_t x = wx * side; x < std::min(w, (wx + 1) * side); ++x, ++n)
                    out.order.push_back(y * w + x);
            // Bounds are in patches because attention works before merging, while order stays in
            // merged units; unit converts between the two.
            out.bounds.push_back(out.bounds.back() + n * unit);
        }
    return out;
}

// Qwen3-VL's learned positions: the square grid resampled bilinearly (corners aligned) to
// gridH x gridW, in the order the tower takes its patches.
Array interpolatedPositions(const Projection& table, const QwenVisionConfig& c, int64_t gridH, int64_t gridW)
{
    // The table is taken as a square grid, so its side is the root of its row count, rounded so
    // that a slightly low floating-point root does not lose a whole row: 2304 entries give 48.
    const int64_t side = int64_t(std::llround(std::sqrt(double(c.positionEmbeddings))));
    const int64_t M = c.mergeSize, N = gridH * gridW;
    struct Axis {
        std::vector<int64_t> low, high;
        std::vector<double> frac;
    };
    // Maps each of n patch places along one side onto the table's side: the two neighbouring
    // entries and how far the place lies between them. For side 48 and n = 4, place 1 falls at 1 *
    // 47 / 3 = 15.67, so low is 15, high is 16 and frac is about 0.67.
    auto axis = [&](int64_t n) {
        Axis a;
        for (int64_t i = 0; i < n; ++i) {
            // A side of one patch would divide by zero, so it takes the table's first entry.
            const double at = n > 1 ? double(i) * double(side - 1) / double(n - 1) : 0.0;
            const int64_t lo = std::min(int64_t(at), side - 1);
            a.low.push_back(lo);
            // The last place lands exactly on side - 1, where there is no next entry; high then
            // repeats low, and frac is 0, so the repeat adds nothing.
            a.high.push_back(std::min(lo + 1, side - 1));
            a.frac.push_back(at - double(lo));
        }
        return a;
    };
    const Axis ys = axis(gridH), xs = axis(gridW);
    // The four corners of each patch, as rows of the table, and their weights.
    std::vector<int32_t> ids(size_t(4 * N));
    std::vector<float> weights(ids.size());
    int64_t n = 0;
    // Patches are visited merged unit by merged unit. With M = 2 the first four are (0,0), (0,1),
    // (1,0), (1,1) and the fifth is (0,2), not the plain row order. n must count in this same
    // order, since row n of the result is added to patch n in encode.
    for (int64_t bh = 0; bh < gridH / M; ++bh)
        for (int64_t bw = 0; bw < gridW / M; ++bw)
            for (int64_t mh = 0; mh < M; ++mh)
                for (int64_t mw = 0; mw < M; ++mw, ++n) {
                    const size_t y = size_t(bh * M + mh), x = size_t(bw * M + mw);
                    const double dy = ys.frac[y], dx = xs.frac[x];
                    const int64_t corners[4] = {ys.low[y] * side + xs.low[x], ys.low[y] * side + xs.high[x],
                                                ys.high[y] * side + xs.low[x],
                                                ys.high[y] * side + xs.high[x]};
                    // The weights line up with corners by index and sum to 1; dy = 0.25 and dx =
                    // 0.5 give 0.375, 0.375, 0.125, 0.125.
                    const double w[4] = {(1 - dy) * (1 - dx), (1 - dy) * dx, dy * (1 - dx), dy * dx};
                    for (int k = 0; k < 4; ++k) {
                        ids[size_t(4 * n + k)] = int32_t(corners[k]);
                        weights[size_t(4 * n + k)] = float(w[k]);
                    }
                }
    // All corners are gathered in one lookup, four consecutive rows a patch, and packed so that
    // the loop below can index them through a raw pointer.
    const Array rows = tensor::contiguous(table.rows(Array::from_vector(ids, {4 * N}, tensor::int32)));
    const int64_t H = rows.shape(1);
    Array out = Array::uninitialized({N, H}, tensor::float32);
    const float* r = rows.data<float>();
    float* o = out.mutable_data<float>();
    for (int64_t i = 0; i < N; ++i)
        for (int64_t h = 0; h < H; ++h) {
            float v = 0;
            for (int64_t k = 0; k < 4; ++k)
                v += weights[size_t(4 * i + k)] * r[(4 * i + k) * H + h];
            o[i * H + h] = v;
        }
    return out;
}

// Rows of `x` [n * unit, ...] taken unit by unit in `order`.
Array reorderUnits(const Array& x, const std::vector<int64_t>& order, int64_t unit)
{
    std::vector<int32_t> rows;
    rows.reserve(order.size() * size_t(unit));
    for (int64_t u : order)
        for (int64_t i = 0; i < unit; ++i)
            rows.push_back(int32_t(u * unit + i));
    return tensor::take(x, Array::from_vector(rows, {int64_t(rows.size())}, tensor::int32), 0);
}

// Rotates the halves of each head of q or k [n, heads, D] by the angles [n, D / 2].
void rotate(float* x, int64_t n, int64_t heads, int64_t D, const std::vector<float>& cosines,
            const std::vector<float>& sines)
{
    // Element j is paired with element j + half, not with its neighbour, and each pair turns by
    // one angle. The angle tables therefore hold half values a row, shared by all heads of that
    // row. The work is done in place, so x must be a buffer nobody else reads.
    const int64_t half = D / 2;
    for (int64_t i = 0; i < n; ++i)
        for (int64_t h = 0; h < heads; ++h) {
            float* v = x + (i * heads + h) * D;
            const float* cs = cosines.data() + i * half;
            const float* sn = sines.data() + i * half;
            for (int64_t j = 0; j < half; ++j) {
                // Both old values are read before either is written, as each new value needs both.
                const float a = v[j], b = v[j + half];
                v[j] = a * cs[j] - b * sn[j];
                v[j + half] = b * cs[j] + a * sn[j];
            }
        }
}

// softmax(q k^T * scale) v within each segment [bounds[s], bounds[s + 1]) of rows, for q, k,
// v [N, heads, D] into out [N, heads * D]. Rows go to the pool in small blocks, each row's
// scores one buffer of the segment's length: memory stays bounded for a large image, and
// the many small products of window attention keep every core busy.
void attendSegments(const float* q, const float* k, const float* v, float* out, int64_t heads, int64_t D,
                    const std::vector<int64_t>& bounds, float scale, tensor::ThreadPool* pool)
{
    constexpr int64_t kRows = 16;
    struct Item {
        // One task: up to kRows query rows starting at rows, for one head, scored against the keys
        // in [begin, end).
        int64_t begin, end, rows, head;
    };
    std::vector<Item> items;
    int64_t longest = 0;
    for (size_t s = 0; s + 1 < bounds.size(); ++s) {
        // Each worker call allocates its score buffer once, at the longest segment's length, and
        // reuses it for shorter ones.
        longest = std::max(longest, bounds[s + 1] - bounds[s]);
        for (int64_t h = 0; h < heads; ++h)
            for (int64_t r = bounds[s]; r < bounds[s + 1]; r += kRows)
                items.push_back({bounds[s], bounds[s + 1], r, h});
    }
    const int64_t stride = heads * D;
    // Items write disjoint parts of out, one head's columns in their own rows, and only read q, k
    // and v, so workers need no lock.
    auto run = [&](int64_t from, int64_t to, int) {
        std::vector<float> scores(static_cast<size_t>(longest));
        std::vector<float> acc(static_cast<size_t>(D));
        for (int64_t it = from; it < to; ++it) {
            const Item& item = items[size_t(it)];
            for (int64_t i = item.rows; i < std::min(item.end, item.rows + kRows); ++i) {
                const float* qi = q + i * stride + item.head * D;
                float best = -std::numeric_limits<float>::infinity();
                for (int64_t j = item.begin; j < item.end; ++j) {
                    const float* kj = k + j * stride + item.head * D;
                    float dot = 0;
                    for (int64_t d = 0; d < D; ++d)
                        dot += qi[d] * kj[d];
                    // Scores are indexed from the segment's start, not by absolute row.
                    scores[size_t(j - item.begin)] = dot * scale;
                    best = std::max(best, dot * scale);
                }
                float sum = 0;
                std::fill(acc.begin(), acc.end(), 0.0f);
                for (int64_t j = item.begin; j < item.end; ++j) {
                    // Taking off the largest score leaves the softmax unchanged, since the factor
                    // cancels in the division, and keeps exp from overflowing: the best key
                    // contributes exactly 1, so sum cannot be zero either.
                    const float p = std::exp(scores[size_t(j - item.begin)] - best);
                    sum += p;
                    const float* vj = v + j * stride + item.head * D;
                    for (int64_t d = 0; d < D; ++d)
                        acc[size_t(d)] += p * vj[d];
                }
                float* o = out + i * stride + item.head * D;
                // Values were summed with unnormalized weights, so one division at the end
                // replaces a second pass over the scores.
                for (int64_t d = 0; d < D; ++d)
                    o[d] = acc[size_t(d)] / sum;
            }
        }
    };
    if (pool)
        pool->parallel_for(int64_t(items.size()), run);
    else
        run(0, int64_t(items.size()), 0);
}

// softmax(q k^T * scale) v over all N rows, for q, k, v [N, heads, D] into out [N, heads * D]:
// for each head and block of query rows, the scores and their weighted sum of values as
// two matrix products on the worker that takes the block. A tower that attends over the
// whole image in every block (Qwen3-VL) spends most of its time here; memory stays one
// block of scores per worker.
void attendWhole(const float* q, const float* k, const float* v, float* out, int64_t N, int64_t heads,
                 int64_t D, float scale, tensor::ThreadPool* pool)
{
    constexpr int64_t kRows = 64;
    // Heads apart: q (scaled) and k [heads, N, D], v transposed [heads, D, N].
    std::vector<float> qh(size_t(N * heads * D)), kh(qh.size()), vt(qh.size());
    for (int64_t i = 0; i < N; ++i)
        for (int64_t h = 0; h < heads; ++h)
            for (int64_t d = 0; d < D; ++d) {
                const int64_t from = (i * heads + h) * D + d;
                // Scaling the queries once gives scores that are already scaled, as the product is
                // linear in q.
                qh[size_t((h * N + i) * D + d)] = q[from] * scale;
                kh[size_t((h * N + i) * D + d)] = k[from];
                vt[size_t((h * D + d) * N + i)] = v[from];
            }
    // Rounded up so that the remainder gets a block of its own.
    const int64_t blocks = (N + kRows - 1) / kRows;
    auto run = [&](int64_t from, int64_t to, int) {
        std::vector<float> scores(size_t(kRows * N)), o(size_t(kRows * D));
        for (int64_t it = from; it < to; ++it) {
            // One task index encodes head and block together. For N = 100 there are 2 blocks a
            // head, so task 3 is head 1 with r0 = 64 and 36 rows.
            const int64_t h = it / blocks, r0 = it % blocks * kRows, rows = std::min(kRows, N - r0);
            // No pool is handed to the products, since this code already runs as a pool task and
            // the parallelism comes from spreading the blocks.
            tensor::float_linear(qh.data() + (h * N + r0) * D, rows, kh.data() + h * N * D, N, D,
                                 scores.data(), nullptr);
            for (int64_t i = 0; i < rows; ++i) {
                float* row = scores.data() + i * N;
                // The same shift by the maximum as in attendSegments, for the same reason; here
                // the row must be fully normalized before it is multiplied with the values.
                const float best = *std::max_element(row, row + N);
                float sum = 0;
                for (int64_t j = 0; j < N; ++j)
                    sum += (row[j] = std::exp(row[j] - best));
                const float inv = 1.0f / sum;
                for (int64_t j = 0; j < N; ++j)
                    row[j] *= inv;
            }
            tensor::float_linear(scores.data(), rows, vt.data() + h * D * N, D, N, o.data(), nullptr);
            // The product is packed as [rows, D], so each row is copied into its head's columns of
            // the interleaved [N, heads * D] output.
            for (int64_t i = 0; i < rows; ++i)
                std::copy_n(o.data() + i * D, D, out + (r0 + i) * heads * D + h * D);
        }
    };
    if (pool)
        pool->parallel_for(heads * blocks, run);
    else
        run(0, heads * blocks, 0);
}

} // namespace

// The bound weights, filled by the constructor and read by encode. Which optionals are set follows
// the config, and encode dereferences them under the same flags without checking again.
struct QwenVisionTower::Parts {
    Array patchEmbed; // [hidden, channels * frames * patch * patch]
    struct Block {
        Norm norm1, norm2;
        Projection qkv, proj;
        // A windowed config sets gate, up and down; the others set fc1 and fc2.
        std::optional<Projection> gate, up, down, fc1, fc2;
    };
    std::vector<Block> blocks;
    // Covers a single patch row of hidden values and is applied before patches are joined, unlike
    // the norm of Merger below, which is applied after.
    Norm mergerNorm;
    Projection merger0, merger2;
    // Qwen3-VL
    std::optional<Array> patchBias;
    std::optional<Projection> positions; // [side * side, hidden]
    struct Merger {
        Norm norm; // over the merged unit's whole row
        Projection fc1, fc2;
    };
    std::vector<Merger> deepstack; // one a deepstack block, in the config's order
};

QwenVisionTower::QwenVisionTower(QwenVisionConfig config, std::shared_ptr<const WeightStore> weights)
    : m_config(std::move(config)), m_weights(std::move(weights))
{
    const QwenVisionConfig& c = m_config;
    const WeightStore& w = *m_weights;
    const int64_t H = c.hiddenSize, I = c.intermediateSize, P = c.patchSize, T = c.temporalPatchSize;
    // Width of one merged unit's row once its patches are laid end to end: hidden 1280 with
    // mergeSize 2 gives 5120.
    const int64_t merged = H * c.mergeSize * c.mergeSize;

    // MLX keeps the 3-D convolution channels-last: [out, frames, rows, columns, channels].
    const std::string embedName = kPrefix + "patch_embed.proj.weight";
    const Array& embed = w.require(embedName);
    if (embed.shape() != tensor::Shape{H, T, P, P, c.inChannels} || !embed.dtype().is_floating())
        throw ModelError("tensor '" + embedName + "' is not a float [" + std::to_string(H) + ", " +
                         std::to_string(T) + ", " + std::to_string(P) + ", " + std::to_string(P) + ", " +
                         std::to_string(c.inChannels) + "] convolution");
    // Moving channels ahead of frames, rows and columns and flattening turns the convolution into
    // a plain matrix, so embedding a patch is one dot product for each hidden value. The patches
    // given to encode must be flattened in this same channel, frame, row, column order.
    Array patchEmbed = tensor::contiguous(
        tensor::transpose(tensor::astype(embed, tensor::float32), std::vector<int>{0, 4, 1, 2, 3}));
    patchEmbed = tensor::reshape(patchEmbed, {H, c.inChannels * T * P * P});

    auto bind = [&](const std::string& name, int64_t out, int64_t in) {
        return Projection::bind(w, name, out, in, true);
    };
    std::vector<Parts::Block> blocks;
    // Qwen3-VL names its MLP and merger layers after their place.
    const std::string fc1 = c.qwen3 ? "mlp.linear_fc1" : "mlp.fc1",
                      fc2 = c.qwen3 ? "mlp.linear_fc2" : "mlp.fc2";
    for (int64_t i = 0; i < c.depth; ++i) {
        const std::string p = kPrefix + "blocks." + std::to_string(i) + ".";
        // The qkv layer yields all three projections in one row of 3 * H values, which encode
        // splits again.
        Parts::Block b{bindNorm(c, w, p + "norm1", H),
                       bindNorm(c, w, p + "norm2", H),
                       bind(p + "attn.qkv", 3 * H, H),
                       bind(p + "attn.proj", H, H),
                       {},
                       {},
                       {},
                       {},
                       {}};
        if (c.windowed) {
            b.gate = bind(p + "mlp.gate_proj", I, H);
            b.up = bind(p + "mlp.up_proj", I, H);
            b.down = bind(p + "mlp.down_proj", H, I);
        } else {
            b.fc1 = bind(p + fc1, I, H);
            b.fc2 = bind(p + fc2, H, I);
        }
        blocks.push_back(std::move(b));
    }
    const std::string m = kPrefix + "merger.";
    m_parts =
        std::make_unique<Parts>(Parts{std::move(patchEmbed),
                                      std::move(blocks),
                                      bindNorm(c, w, m + (c.qwen3 ? "norm" : "ln_q"), H),
                                      bind(m + (c.qwen3 ? "linear_fc1" : "mlp.0"), merged, merged),
                                      bind(m + (c.qwen3 ? "linear_fc2" : "mlp.2"), c.outHiddenSize, merged),
                                      std::nullopt,
                                      std::nullopt,
                                      {}});
    if (c.qwen3) {
        m_parts->patchBias = bindVector(w, kPrefix + "patch_embed.proj.bias", H);
        m_parts->positions = Projection::bind(w, kPrefix + "pos_embed", c.positionEmbeddings, H, false);
        // Tensors are numbered by the place in deepstackBlocks, not by the block's index in the
        // tower.
        for (size_t k = 0; k < c.deepstackBlocks.size(); ++k) {
            const std::string d = kPrefix + "deepstack_merger_list." + std::to_string(k) + ".";
            m_parts->deepstack.push_back({bindNorm(c, w, d + "norm", merged),
                                          bind(d + "linear_fc1", merged, merged),
                                          bind(d + "linear_fc2", c.outHiddenSize, merged)});
        }
    }
}

// Defined here, where Parts is complete, because destroying or moving the tower may have to
// destroy its Parts.
QwenVisionTower::~QwenVisionTower() = default;
QwenVisionTower::QwenVisionTower(QwenVisionTower&&) noexcept = default;

Array QwenVisionTower::encode(const QwenImagePatches& image, tensor::ThreadPool* pool,
                              std::vector<Array>* deepstack) const
{
    const QwenVisionConfig& c = m_config;
    const int64_t M = c.mergeSize, unit = M * M, H = c.hiddenSize, heads = c.heads, D = H / heads;
    const int64_t N = image.gridH * image.gridW;
    // The products and reshapes below read raw buffers sized from these values, so a grid that
    // does not divide into merged units, or patches of another count or length, is refused first.
    if (N <= 0 || image.gridH % M != 0 || image.gridW % M != 0 || image.patches.shape(0) != N ||
        image.patches.shape(1) != m_parts->patchEmbed.shape(1))
        throw ModelError("image patches do not fit the vision tower");

    Array x = Array::uninitialized({N, H}, tensor::float32);
    // Each patch is one input row and patchEmbed the weight matrix. The product has no bias term,
    // so a bound bias is added separately.
    tensor::float_linear(image.patches.data<float>(), N, m_parts->patchEmbed.data<float>(), H,
                         m_parts->patchEmbed.shape(1), x.mutable_data<float>(), pool);
    if (m_parts->patchBias)
        x = tensor::add(x, *m_parts->patchBias);
    if (m_parts->positions)
        x = tensor::add(x, interpolatedPositions(*m_parts->positions, c, image.gridH, image.gridW));

    // 2-D rotary angles: the first quarter of a head turns with the patch's row, the second
    // with its column (each half of the head rotates by the same angles).
    const int64_t quarter = D / 4;
    // Rotary frequencies fall geometrically from 1. With D = 80 there are 20 of them, with
    // exponents 0/40, 2/40 up to 38/40 of ropeTheta. Row and column angles together fill D / 2
    // places only if D divides by 4.
    std::vector<float> inv(static_cast<size_t>(quarter));
    for (int64_t j = 0; j < quarter; ++j)
        inv[size_t(j)] = float(1.0 / std::pow(double(c.ropeTheta), double(2 * j) / double(D / 2)));
    std::vector<float> cosines(size_t(N * D / 2)), sines(cosines.size());
    {
        int64_t n = 0;
        // The same merged-unit order as in interpolatedPositions, so that angle row n belongs to
        // patch n. Row and column come from the position in the whole image, not in the window.
        for (int64_t bh = 0; bh < image.gridH / M; ++bh)
            for (int64_t bw = 0; bw < image.gridW / M; ++bw)
                for (int64_t mh = 0; mh < M; ++mh)
                    for (int64_t mw = 0; mw < M; ++mw, ++n)
                        for (int64_t j = 0; j < quarter; ++j) {
                            const float row = float(bh * M + mh) * inv[size_t(j)];
                            const float col = float(bw * M + mw) * inv[size_t(j)];
                            cosines[size_t(n * D / 2 + j)] = std::cos(row);
                            sines[size_t(n * D / 2 + j)] = std::sin(row);
                            cosines[size_t(n * D / 2 + quarter + j)] = std::cos(col);
                            sines[size_t(n * D / 2 + quarter + j)] = std::sin(col);
                        }
    }

    // Qwen2.5-VL runs the sequence window by window; the merged rows are put back at the end.
    Windows windows;
    // Reordering happens after positions were added, and the angle tables are permuted alongside
    // x. Without that, patches would be rotated by the positions of other patches.
    if (c.windowed) {
        windows = windowsOf(image.gridH, image.gridW, c);
        x = reorderUnits(x, windows.order, unit);
        std::vector<float> cs(cosines.size()), sn(sines.size());
        // Angles a merged unit occupies in the tables: unit patches of D / 2 values each.
        const int64_t rowsOfUnit = unit * D / 2;
        for (size_t k = 0; k < windows.order.size(); ++k) {
            std::copy_n(cosines.begin() + windows.order[k] * rowsOfUnit, rowsOfUnit,
                        cs.begin() + int64_t(k) * rowsOfUnit);
            std::copy_n(sines.begin() + windows.order[k] * rowsOfUnit, rowsOfUnit,
                        sn.begin() + int64_t(k) * rowsOfUnit);
        }
        cosines = std::move(cs);
        sines = std::move(sn);
    }
    // The bounds of a single segment holding every patch, used where a block attends over the
    // whole image.
    const std::vector<int64_t> whole = {0, N};

    auto norm = [&](const Array& v, const Norm& n) {
        if (c.windowed)
            return tensor::fast::rms_norm(v, n.weight, c.normEps, pool);
        return tensor::fast::layer_norm(v, n.weight, n.bias, c.normEps);
    };
    // Applies only to the MLPs inside the blocks; the mergers call gelu directly. A name that
    // matches none of the tests ends at gelu.
    auto activate = [&](const Array& v) {
        if (c.activation == "silu")
            return tensor::nn::silu(v);
        if (c.activation == "quick_gelu")
            return tensor::nn::gelu_fast_approx(v);
        if (c.activation == "gelu_pytorch_tanh")
            return tensor::nn::gelu_approx(v);
        return tensor::nn::gelu(v);
    };
    const float scale = float(1.0 / std::sqrt(double(D)));

    for (size_t bi = 0; bi < m_parts->blocks.size(); ++bi) {
        const auto& b = m_parts->blocks[bi];
        // A config without windows has an empty windows.bounds, so full must be true for all its
        // blocks. In a windowed one only the listed blocks let information pass between windows.
        const bool full = !c.windowed || std::find(c.fullAttentionBlocks.begin(), c.fullAttentionBlocks.end(),
                                                   int64_t(bi)) != c.fullAttentionBlocks.end();
        const std::vector<int64_t>& bounds = full ? whole : windows.bounds;

        Array qkv =
            tensor::contiguous(tensor::reshape(b.qkv.apply(norm(x, b.norm1), pool), {N, 3, heads, D}));
        // q and k are copied because rotate writes in place and a slice may share qkv's memory. v
        // carries no rotation, so packing it is enough.
        Array q = tensor::copy(tensor::reshape(tensor::slice_axis(qkv, 1, 0, 1), {N, heads, D}));
        Array k = tensor::copy(tensor::reshape(tensor::slice_axis(qkv, 1, 1, 2), {N, heads, D}));
        Array v = tensor::reshape(tensor::slice_axis(qkv, 1, 2, 3), {N, heads, D});
        rotate(q.mutable_data<float>(), N, heads, D, cosines, sines);
        rotate(k.mutable_data<float>(), N, heads, D, cosines, sines);
        Array attn = Array::uninitialized({N, H}, tensor::float32);
        const Array vc = tensor::contiguous(v);
        // Both functions compute the same attention. attendWhole takes no bounds, so this branch
        // covers all N rows whatever bounds holds.
        if (c.qwen3)
            attendWhole(q.data<float>(), k.data<float>(), vc.data<float>(), attn.mutable_data<float>(), N,
                        heads, D, scale, pool);
        else
            attendSegments(q.data<float>(), k.data<float>(), vc.data<float>(), attn.mutable_data<float>(),
                           heads, D, bounds, scale, pool);
        x = tensor::add(x, b.proj.apply(attn, pool));

        const Array h = norm(x, b.norm2);
        // In the gated form the activated gate scales the up projection value by value before down
        // returns it to hidden width; the other form is two layers with the activation between.
        Array mlp = c.windowed
                        ? b.down->apply(
                              tensor::multiply(activate(b.gate->apply(h, pool)), b.up->apply(h, pool)), pool)
                        : b.fc2->apply(activate(b.fc1->apply(h, pool)), pool);
        x = tensor::add(x, mlp);

        // Deepstack: this block's output merged by a merger of its own, the rows the
        // language model adds after one of its first layers.
        const auto at = std::find(c.deepstackBlocks.begin(), c.deepstackBlocks.end(), int64_t(bi));
        // Runs only when the caller passes a vector. Results are appended in the order the blocks
        // run, while the merger is picked by the block's place in the config list. x itself is
        // left unchanged for the next block.
        if (deepstack && at != c.deepstackBlocks.end()) {
            const Parts::Merger& dm = m_parts->deepstack[size_t(at - c.deepstackBlocks.begin())];
            // Joining is a pure reshape: it works because the M * M patches of a unit are
            // consecutive rows.
            Array rows = tensor::reshape(tensor::contiguous(x), {N / unit, H * unit});
            rows = tensor::fast::layer_norm(rows, dm.norm.weight, dm.norm.bias, c.normEps);
            rows = dm.fc2.apply(tensor::nn::gelu(dm.fc1.apply(rows, pool)), pool);
            deepstack->push_back(tensor::contiguous(tensor::astype(rows, tensor::float32)));
        }
    }

    // Here each patch is normalized first and then joined, the reverse of the deepstack mergers,
    // matching the width mergerNorm was bound with.
    Array merged = tensor::reshape(tensor::contiguous(norm(x, m_parts->mergerNorm)), {N / unit, H * unit});
    merged = m_parts->merger2.apply(tensor::nn::gelu(m_parts->merger0.apply(merged, pool)), pool);
    if (c.windowed) {
        // Builds the inverse of order. In the example at windowsOf, order[4] is 6, so back[6] is 4
        // and the fifth row moves to place 6. The unit is 1 because merging has left a single row
        // for each unit.
        std::vector<int64_t> back(windows.order.size());
        for (size_t k = 0; k < windows.order.size(); ++k)
            back[size_t(windows.order[k])] = int64_t(k);
        merged = reorderUnits(merged, back, 1);
    }
    return tensor::contiguous(tensor::astype(merged, tensor::float32));
}

} // namespace lm::vision
