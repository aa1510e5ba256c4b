/*
 * Computes gated activations, soft capping, RMS normalisation and residual sums with plain loops
 * over contiguous float32 buffers. The array-level functions either convert their inputs to that
 * layout or hand the work to the tensor library, then allocate an uninitialised output and fill it
 * through a range lambda. That lambda runs once over the whole range, or in pieces on the pool
 * when the array is large; pieces write separate output ranges, so they need no locking. The row
 * and value kernels take raw pointers and allocate nothing on the heap.
 */
#include "Pointwise.h"

#include "../ExpNonPositive.h"

#include <tensor/ThreadPool.h>
#include <tensor/fast.h>
#include <tensor/nn/activations.h>
#include <tensor/ops.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace lm::detail {

using tensor::Array;

namespace {

// Below this many values one thread is quicker than waking the pool.
constexpr int64_t kParallelFrom = int64_t(1) << 16;
// Counted in values, so rmsNorm, whose pool index counts rows, has to divide it by the row width.
constexpr int64_t kGrain = int64_t(1) << 14;

bool plainFloat(const Array& a) { return a.dtype() == tensor::float32 && a.is_row_contiguous(); }

// Both inputs must already be plain float32 of equal size: the loop reads them with one shared
// index and does no broadcasting.
template <class F>
Array pointwise(const Array& a, const Array& b, tensor::ThreadPool* pool, F f)
{
    Array out = Array::uninitialized(a.shape(), tensor::float32);
    const float* pa = a.data<float>();
    const float* pb = b.data<float>();
    float* po = out.mutable_data<float>();
    auto run = [&](int64_t i0, int64_t i1, int) {
        for (int64_t i = i0; i < i1; ++i)
            po[i] = f(pa[i], pb[i]);
    };
    if (pool && a.size() >= kParallelFrom)
        pool->parallel_for(a.size(), run, kGrain);
    else
        run(0, a.size(), 0);
    return out;
}

} // namespace

namespace {

// out = x * sigmoid(z(x)) * up over [i0, i1). silu has z = x; GELU's tanh form
// 0.5 * x * (1 + tanh(u)) is x * sigmoid(2u) with 2u = 2 * sqrt(2/pi) * (x + 0.044715 * x^3).
// sigmoid(z) comes from e^-|z|, which never overflows, in blocks the vectorised
// exponential takes.
template <Activation kAct>
void gateRange(const float* pg, const float* pu, float* po, int64_t i0, int64_t i1)
{
    // Factoring x out of 2u leaves x * (k1 + k3 * x^2), so the cubic costs no separate power.
    const float k1 = float(2.0 * std::sqrt(2.0 / M_PI)), k3 = k1 * 0.044715f;
    constexpr int64_t kBlock = 256;
    float z[kBlock], e[kBlock];
    for (int64_t b = i0; b < i1; b += kBlock) {
        const int64_t n = std::min(kBlock, i1 - b);
        for (int64_t i = 0; i < n; ++i) {
            const float x = pg[b + i];
            z[i] = kAct == Activation::silu ? x : x * (k1 + k3 * x * x);
            e[i] = -std::abs(z[i]);
        }
        expNonPositive(e, e, size_t(n));
        for (int64_t i = 0; i < n; ++i) {
            // Each sign uses the form that needs only e^-|z|. For z = -2, e is about 0.135 and the
            // result 0.135 / 1.135 = 0.119; for z = 2 it is 1 / 1.135 = 0.881.
            const float sigmoid = z[i] >= 0 ? 1.0f / (1.0f + e[i]) : e[i] / (1.0f + e[i]);
            po[b + i] = (pg[b + i] * sigmoid) * pu[b + i];
        }
    }
}

} // namespace

Array gatedActivation(Activation act, const Array& gate, const Array& up, tensor::ThreadPool* pool)
{
    // The loop below indexes gate and up alike, so unequal shapes or non-float types go through
    // the library's operations instead.
    if (gate.shape() != up.shape() || !gate.dtype().is_floating() || !up.dtype().is_floating())
        return tensor::multiply(act == Activation::silu ? tensor::nn::silu(gate) : tensor::nn::gelu_approx(gate), up);
    // g and u are named locals because the raw pointers taken from them must stay valid until the
    // loop has finished.
    const Array g = plainFloat(gate) ? gate : tensor::contiguous(tensor::astype(gate, tensor::float32));
    const Array u = plainFloat(up) ? up : tensor::contiguous(tensor::astype(up, tensor::float32));
    Array out = Array::uninitialized(g.shape(), tensor::float32);
    const float* pg = g.data<float>();
    const float* pu = u.data<float>();
    float* po = out.mutable_data<float>();
    auto run = [&](int64_t i0, int64_t i1, int) {
        if (act == Activation::silu)
            gateRange<Activation::silu>(pg, pu, po, i0, i1);
        else
            gateRange<Activation::geluTanh>(pg, pu, po, i0, i1);
    };
    if (pool && g.size() >= kParallelFrom)
        pool->parallel_for(g.size(), run, kGrain);
    else
        run(0, g.size(), 0);
    return out;
}

float softcapValues(const float* in, float* out, int64_t n, float cap)
{
    // tanh|t| = (1 - e) / (1 + e) with e = e^(-2|t|), from the vectorised exponential; below
    // |t| = 1e-3 tanh t is t to within 4e-7, where 1 - e would lose digits.
    constexpr int64_t kBlock = 256;
    float e[kBlock];
    float most = -std::numeric_limits<float>::infinity();
    for (int64_t b = 0; b < n; b += kBlock) {
        const float* r = in + b;
        float* w = out + b;
        const int64_t m = std::min(kBlock, n - b);
        // With cap 30 and an input of 60, t = 2, e becomes e^-4 = 0.0183, the magnitude 0.9817 /
        // 1.0183 = 0.964 and the result about 28.9.
        for (int64_t i = 0; i < m; ++i)
            e[i] = -2.0f * std::abs(r[i] / cap);
        expNonPositive(e, e, size_t(m));
        for (int64_t i = 0; i < m; ++i) {
            // Computed again from r[i], which is still unwritten at this point even when out is
            // in; w[i] is stored only afterwards.
            const float t = r[i] / cap;
            const float magnitude = std::abs(t) < 1e-3f ? std::abs(t) : (1.0f - e[i]) / (1.0f + e[i]);
            w[i] = t != t ? t : std::copysign(cap * magnitude, t);
            // The running value must stay the first argument: std::max returns it when the
            // comparison with a NaN is false.
            most = std::max(most, w[i]);
        }
    }
    return most;
}

Array softcap(const Array& x, float cap, tensor::ThreadPool* pool)
{
    const Array in = plainFloat(x) ? x : tensor::contiguous(tensor::astype(x, tensor::float32));
    Array out = Array::uninitialized(in.shape(), tensor::float32);
    const float* i = in.data<float>();
    float* o = out.mutable_data<float>();
    auto run = [&](int64_t i0, int64_t i1, int) { softcapValues(i + i0, o + i0, i1 - i0, cap); };
    if (pool && out.size() >= kParallelFrom)
        pool->parallel_for(out.size(), run, kGrain);
    else
        run(0, out.size(), 0);
    return out;
}

double sumOfSquares(const float* v, int64_t n)
{
    // Squares are formed in double, where the product of two floats is exact. For n = 35 the lanes
    // take 32 values and the last three go into sum.
    double part[16] = {};
    int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int t = 0; t < 16; ++t)
            part[t] += double(v[i + t]) * v[i + t];
    double sum = 0;
    for (; i < n; ++i)
        sum += double(v[i]) * v[i];
    for (double p : part)
        sum += p;
    return sum;
}

void rmsNormRow(const float* v, const float* w, int64_t n, float eps, float* out)
{
    // The mean is taken in double and narrowed before eps is added. For v = {3, 4} and eps 0 it is
    // 12.5, so inv is about 0.283 and the row becomes {0.849, 1.131} before weighting. With a
    // positive eps, a row of zeros stays zero.
    const float inv = 1.0f / std::sqrt(float(sumOfSquares(v, n) / double(n)) + eps);
    for (int64_t i = 0; i < n; ++i)
        out[i] = v[i] * inv * w[i];
}

Array rmsNorm(const Array& x, const Array& weight, float eps, tensor::ThreadPool* pool)
{
    // A scalar gets D = 0 and so takes the library route, which also keeps the divisions by D
    // below from seeing zero.
    const int64_t D = x.ndim() ? x.shape(-1) : 0;
    if (!plainFloat(x) || !plainFloat(weight) || weight.ndim() != 1 || weight.shape(0) != D || D == 0)
        return tensor::fast::rms_norm(x, weight, eps);
    Array out = Array::uninitialized(x.shape(), tensor::float32);
    const float* in = x.data<float>();
    const float* w = weight.data<float>();
    float* o = out.mutable_data<float>();
    auto run = [&](int64_t r0, int64_t r1, int) {
        for (int64_t r = r0; r < r1; ++r) {
            rmsNormRow(in + r * D, w, D, eps, o + r * D);
        }
    };
    const int64_t rows = x.size() / D;
    // The threshold looks at values but the pool splits rows: D = 2048 gives a grain of 8 rows,
    // and a D above kGrain is raised to one row.
    if (pool && x.size() >= kParallelFrom)
        pool->parallel_for(rows, run, std::max<int64_t>(1, kGrain / D));
    else
        run(0, rows, 0);
    return out;
}

Array addResidual(const Array& x, const Array& y, tensor::ThreadPool* pool)
{
    // Other shapes, types or layouts are left to tensor::add, since pointwise can handle none of
    // them.
    if (x.shape() != y.shape() || !plainFloat(x) || !plainFloat(y))
        return tensor::add(x, y);
    return pointwise(x, y, pool, [](float a, float b) { return a + b; });
}

} // namespace lm::detail
