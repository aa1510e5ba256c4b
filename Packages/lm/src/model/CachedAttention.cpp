/*
 * Computes causal softmax attention of a run of new queries over float16 keys and values, working
 * in float32. attendCached cuts the work into tasks of one kv head and at most 32 queries, and
 * attendBlock runs one task over the keys in tiles of 64. From tile to tile a task carries a
 * running maximum, a running sum of weights and an unnormalised output row per query, and divides
 * by the sum at the end. Tasks share the inputs read-only and write separate rows of out, so they
 * need no lock.
 */
#include "CachedAttention.h"

#include "HalfRows.h"

#include <tensor/ThreadPool.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace lm::detail {

namespace {

constexpr int64_t kKeyTile = 64;
constexpr int64_t kQueryBlock = 32;
// Below this many rows per task a tile's scores come from direct dot products; above it
// from a transposed key tile, which costs a transpose but vectorises across keys.
constexpr int64_t kRowsForTranspose = 8;

// Sixteen independent partial sums let the loop vectorise without reordering float additions; the
// tail loop takes the last n % 16 products.
float dot(const float* a, const float* b, int64_t n)
{
    float part[16] = {};
    int64_t d = 0;
    for (; d + 16 <= n; d += 16)
        for (int t = 0; t < 16; ++t)
            part[t] += a[d + t] * b[d + t];
    float sum = 0;
    for (; d < n; ++d)
        sum += a[d] * b[d];
    for (float p : part)
        sum += p;
    return sum;
}

// One task: the query heads sharing kv head `g`, queries [i0, i0 + nq).
void attendBlock(const float* q, const uint16_t* keys, const uint16_t* values, const AttentionShape& s, int64_t g,
                 int64_t i0, int64_t nq, float* out)
{
    const int64_t D = s.headDim, L = s.queries;
    // Needs queryHeads to be a multiple of kvHeads: 8 query heads over 2 kv heads give rep 4, and
    // 32 queries then make R = 128 rows.
    const int64_t rep = s.queryHeads / s.kvHeads;
    const int64_t R = rep * nq;
    const float negInf = -std::numeric_limits<float>::infinity();
    const uint16_t* K = keys + g * s.capacity * D;
    const uint16_t* V = values + g * s.capacity * D;

    std::vector<float> acc(size_t(R * D), 0.0f), kf(size_t(kKeyTile * D)), vf(size_t(kKeyTile * D));
    std::vector<float> kt(R >= kRowsForTranspose ? size_t(kKeyTile * D) : 0);
    std::vector<float> scores(size_t(R * kKeyTile));
    std::vector<float> rowMax(size_t(R), negInf), rowSum(size_t(R), 0.0f);
    // Row r is query r % nq of the group's head r / nq: with nq = 32, row 40 is query i0 + 8 of
    // the second head.
    auto queryRow = [&](int64_t r) { return q + ((g * rep + r / nq) * L + i0 + r % nq) * D; };

    const int64_t firstPos = s.offset + i0, lastPos = s.offset + i0 + nq - 1;
    // The oldest key the block's first query sees, rounded down to a tile below. With firstPos 100
    // and window 20 it is 81 and the first tile starts at 64; the visibility test then masks keys
    // 64 to 80.
    const int64_t begin = s.window > 0 ? std::max<int64_t>(0, firstPos - s.window + 1) : 0;
    for (int64_t j0 = begin / kKeyTile * kKeyTile; j0 <= lastPos; j0 += kKeyTile) {
        const int64_t nk = std::min(kKeyTile, lastPos + 1 - j0);
        widenHalf(K + j0 * D, kf.data(), nk * D);
        widenHalf(V + j0 * D, vf.data(), nk * D);

        if (R >= kRowsForTranspose) {
            for (int64_t j = 0; j < nk; ++j)
                for (int64_t d = 0; d < D; ++d)
                    kt[size_t(d * kKeyTile + j)] = kf[size_t(j * D + d)];
            for (int64_t r = 0; r < R; ++r) {
                float row[kKeyTile] = {};
                const float* qr = queryRow(r);
                for (int64_t d = 0; d < D; ++d) {
                    const float qv = qr[d];
                    const float* kd = kt.data() + d * kKeyTile;
                    // The count is fixed at a full tile so that it vectorises. In a short last
                    // tile the columns from nk on are stale or zero, and the copy below drops
                    // them.
                    for (int64_t j = 0; j < kKeyTile; ++j)
                        row[j] += qv * kd[j];
                }
                std::copy(row, row + nk, scores.data() + r * kKeyTile);
            }
        } else {
            for (int64_t r = 0; r < R; ++r) {
                const float* qr = queryRow(r);
                for (int64_t j = 0; j < nk; ++j)
                    scores[size_t(r * kKeyTile + j)] = dot(qr, kf.data() + j * D, D);
            }
        }

        for (int64_t r = 0; r < R; ++r) {
            const int64_t pos = s.offset + i0 + r % nq;
            float* sr = scores.data() + r * kKeyTile;
            float tileMax = negInf;
            for (int64_t j = 0; j < nk; ++j) {
                const int64_t key = j0 + j;
                // With window 4, the query at position 10 sees keys 7 to 10.
                const bool visible = key <= pos && (s.window <= 0 || key > pos - s.window);
                sr[j] = visible ? sr[j] * s.scale : negInf;
                tileMax = std::max(tileMax, sr[j]);
            }
            // With no visible key both maxima could be minus infinity, and their difference would
            // be NaN.
            if (tileMax == negInf)
                continue;
            const float newMax = std::max(rowMax[size_t(r)], tileMax);
            // On the first visible tile rowMax is minus infinity, so the factor is 0. Later, a
            // maximum rising from 2 to 3 scales the earlier sums by exp(-1), about 0.37.
            const float correction = std::exp(rowMax[size_t(r)] - newMax);
            rowMax[size_t(r)] = newMax;
            float sum = 0;
            for (int64_t j = 0; j < nk; ++j)
                sum += (sr[j] = std::exp(sr[j] - newMax));
            rowSum[size_t(r)] = rowSum[size_t(r)] * correction + sum;
            float* o = acc.data() + r * D;
            if (correction != 1.0f)
                for (int64_t d = 0; d < D; ++d)
                    o[d] *= correction;
            for (int64_t j = 0; j < nk; ++j) {
                const float p = sr[j];
                // Masked keys have weight exp(-infinity) = 0.
                if (p == 0.0f)
                    continue;
                const float* vr = vf.data() + j * D;
                for (int64_t d = 0; d < D; ++d)
                    o[d] += p * vr[d];
            }
        }
    }

    const int64_t width = s.queryHeads * D;
    for (int64_t r = 0; r < R; ++r) {
        const int64_t head = g * rep + r / nq, i = i0 + r % nq;
        // A row that saw no key has sum 0 and yields zeros instead of a division by zero.
        const float inv = rowSum[size_t(r)] > 0 ? 1.0f / rowSum[size_t(r)] : 0.0f;
        const float* o = acc.data() + r * D;
        float* dst = out + i * width + head * D;
        for (int64_t d = 0; d < D; ++d)
            dst[d] = o[d] * inv;
    }
}

} // namespace

void attendCached(const float* q, const uint16_t* keys, const uint16_t* values, const AttentionShape& shape,
                  float* out, tensor::ThreadPool* pool)
{
    const int64_t blocks = (shape.queries + kQueryBlock - 1) / kQueryBlock;
    const int64_t tasks = shape.kvHeads * blocks;
    auto run = [&](int64_t t0, int64_t t1, int) {
        for (int64_t t = t0; t < t1; ++t) {
            // Later query blocks see more keys: alternate heavy and light ones so every
            // contiguous chunk of tasks carries a similar load.
            const int64_t u = t % 2 == 0 ? t / 2 : tasks - 1 - t / 2;
            // The map from t to u is a permutation, so each task runs once: 6 tasks give u = 0, 5,
            // 1, 4, 2, 3. With 2 kv heads these are blocks 2, 0, 2, 0, 1, 1.
            const int64_t block = blocks - 1 - u / shape.kvHeads, g = u % shape.kvHeads;
            const int64_t i0 = block * kQueryBlock;
            attendBlock(q, keys, values, shape, g, i0, std::min(kQueryBlock, shape.queries - i0), out);
        }
    };
    if (pool)
        pool->parallel_for(tasks, run, 1);
    else
        run(0, tasks, 0);
}

} // namespace lm::detail
