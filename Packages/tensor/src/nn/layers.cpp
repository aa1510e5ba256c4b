// Linear, embedding, normalisation and convolution layers.

#include "tensor/nn/layers.h"

#include <cblas.h>

#include <stdexcept>

#include "../elementwise.h"
#include "tensor/fast.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"

namespace tensor::nn {

// The weight is [out, in], one row per output feature. Both parameters are declared with shape and
// dtype only, so values must be loaded before forward gives a meaningful result.
Linear::Linear(int64_t in, int64_t out, bool bias, Dtype dtype) {
  declare_parameter("weight", {out, in}, dtype);
  if (bias) declare_parameter("bias", {out}, dtype);
}

Array Linear::forward(const Array& x) {
  Array y = matmul(x, transpose(param("weight")));
  // The presence of the key is the switch: no separate flag records whether the layer has a bias.
  return has_parameter("bias") ? add(y, param("bias")) : y;
}

QuantizedLinear::QuantizedLinear(int64_t in, int64_t out, bool bias, int group_size, int bits, Dtype dtype)
    : group_size_(group_size), bits_(bits) {
  // Runs before group_size is used as a divisor below.
  check_quantization(group_size, bits, "QuantizedLinear");
  if (in % group_size != 0)
    throw std::invalid_argument("[QuantizedLinear] input size must be a multiple of the group size");
  // Each row is packed along the input axis: in = 128 at 4 bits takes 128 * 4 / 32 = 16 words, and
  // a group size of 64 gives 2 scales and 2 biases per output.
  declare_parameter("weight", {out, in * bits / 32}, uint32);
  declare_parameter("scales", {out, in / group_size}, dtype);
  declare_parameter("biases", {out, in / group_size}, dtype);
  if (bias) declare_parameter("bias", {out}, dtype);
}

// Builds a new layer and leaves the source untouched. Scales and biases are declared in the source
// weight's dtype, and the thread pool is not set here.
std::shared_ptr<QuantizedLinear> QuantizedLinear::from_linear(const Linear& l, int group_size, int bits) {
  const Array& w = l.param("weight");
  auto q = std::make_shared<QuantizedLinear>(w.shape(1), w.shape(0), l.has_parameter("bias"), group_size,
                                             bits, w.dtype());
  auto [wq, s, b] = tensor::quantize(w, group_size, bits);
  q->set_param("weight", wq);
  q->set_param("scales", s);
  q->set_param("biases", b);
  // The output bias is carried over as it is; only the weight is quantized.
  if (l.has_parameter("bias")) q->set_param("bias", l.param("bias"));
  return q;
}

Array QuantizedLinear::forward(const Array& x) {
  // The true flag requests the product with the transposed weight, as Linear::forward does
  // explicitly. The pool is the one given through set_thread_pool.
  Array y = quantized_matmul(x, param("weight"), param("scales"), param("biases"), true, group_size_,
                             bits_, pool_);
  return has_parameter("bias") ? add(y, param("bias")) : y;
}

Embedding::Embedding(int64_t num, int64_t dims, Dtype dtype) { declare_parameter("weight", {num, dims}, dtype); }

// Axis 0 of the weight is the id, so each id is replaced by a row of dims values.
Array Embedding::forward(const Array& ids) { return take(param("weight"), ids, 0); }

// Ties the output projection to the table: inputs with a last axis of dims come out with one score
// per row.
Array Embedding::as_linear(const Array& x) { return matmul(x, transpose(param("weight"))); }

QuantizedEmbedding::QuantizedEmbedding(int64_t num, int64_t dims, int group_size, int bits, Dtype dtype)
    : group_size_(group_size), bits_(bits) {
  check_quantization(group_size, bits, "QuantizedEmbedding");
  // Groups must fill a row exactly, because scales and biases hold dims / group_size entries per
  // row.
  if (dims % group_size != 0)
    throw std::invalid_argument("[QuantizedEmbedding] dims must be a multiple of the group size");
  declare_parameter("weight", {num, dims * bits / 32}, uint32);
  declare_parameter("scales", {num, dims / group_size}, dtype);
  declare_parameter("biases", {num, dims / group_size}, dtype);
}

std::shared_ptr<QuantizedEmbedding> QuantizedEmbedding::from_embedding(const Embedding& e, int group_size,
                                                                       int bits) {
  const Array& w = e.param("weight");
  auto q = std::make_shared<QuantizedEmbedding>(w.shape(0), w.shape(1), group_size, bits, w.dtype());
  auto [wq, s, b] = tensor::quantize(w, group_size, bits);
  q->set_param("weight", wq);
  q->set_param("scales", s);
  q->set_param("biases", b);
  return q;
}

Array QuantizedEmbedding::forward(const Array& ids) {
  // Gather the packed rows first, so only those are dequantized.
  Array w = take(param("weight"), ids, 0);
  // Scales and biases are gathered with the same ids, so each packed row stays paired with its
  // own.
  Array s = take(param("scales"), ids, 0);
  Array b = take(param("biases"), ids, 0);
  return dequantize(w, s, b, group_size_, bits_);
}

Array QuantizedEmbedding::as_linear(const Array& x) {
  // Multiplies by the whole packed table without calling dequantize, unlike the lookup above.
  return quantized_matmul(x, param("weight"), param("scales"), param("biases"), true, group_size_, bits_, pool_);
}

RMSNorm::RMSNorm(int64_t dims, float eps_, Dtype dtype) : eps(eps_) {
  // Ones make the scale neutral until a trained weight is loaded.
  register_parameter("weight", ones({dims}, dtype));
}

Array RMSNorm::forward(const Array& x) { return fast::rms_norm(x, param("weight"), eps); }

LayerNorm::LayerNorm(int64_t dims, float eps_, bool affine, bool bias, Dtype dtype) : eps(eps_) {
  if (affine) {
    register_parameter("weight", ones({dims}, dtype));
    // Without affine there is no bias either, whatever the flag says.
    if (bias) register_parameter("bias", zeros({dims}, dtype));
  }
}

Array LayerNorm::forward(const Array& x) {
  // Left empty, these tell layer_norm to leave out the scale or the shift.
  std::optional<Array> w, b;
  if (has_parameter("weight")) w = param("weight");
  if (has_parameter("bias")) b = param("bias");
  return fast::layer_norm(x, w, b, eps);
}

GroupNorm::GroupNorm(int64_t groups_, int64_t dims, float eps_, bool affine, bool pytorch_compatible_,
                     Dtype dtype)
    : groups(groups_), eps(eps_), pytorch_compatible(pytorch_compatible_) {
  // Testing groups first keeps the modulo from dividing by zero.
  if (groups <= 0 || dims % groups != 0)
    throw std::invalid_argument("[GroupNorm] dims must be a multiple of the number of groups");
  if (affine) {
    register_parameter("weight", ones({dims}, dtype));
    register_parameter("bias", zeros({dims}, dtype));
  }
}

Array GroupNorm::forward(const Array& x) {
  if (x.ndim() < 2) throw std::invalid_argument("[GroupNorm] input must be [B, ..., C]");
  const int64_t B = x.shape(0), C = x.shape(-1), per = C / groups;
  if (C % groups != 0) throw std::invalid_argument("[GroupNorm] channels do not split into the groups");
  // Bring each group's values together: [B, rest, G, per] (pytorch) or [B, rest, per, G].
  Array g = pytorch_compatible ? reshape(x, {B, -1, groups, per}) : reshape(x, {B, -1, per, groups});
  // Both layouts end as [B, G, rest, per], so the normalisation below is shared. For [B, C] input,
  // rest is 1.
  g = pytorch_compatible ? transpose(g, {0, 2, 1, 3}) : transpose(g, {0, 3, 1, 2});  // [B, G, rest, per]
  // Merging positions and channels into one axis makes the statistics cover the whole group,
  // separately for each image.
  Array flat = reshape(g, {B, groups, -1});
  Array normed = fast::layer_norm(flat, std::nullopt, std::nullopt, eps);
  Array back = reshape(normed, g.shape());
  // Puts the channels back in their original order, which the reshape to x.shape() relies on.
  back = pytorch_compatible ? transpose(back, {0, 2, 1, 3}) : transpose(back, {0, 2, 3, 1});
  Array y = reshape(back, x.shape());
  // The constructor registers weight and bias together, so testing for one covers both.
  if (has_parameter("weight")) y = add(multiply(y, param("weight")), param("bias"));
  return y;
}

Conv2d::Conv2d(int64_t in, int64_t out, std::pair<int, int> kernel, std::pair<int, int> stride_,
               std::pair<int, int> padding_, std::pair<int, int> dilation_, bool bias, Dtype dtype)
    : stride(stride_), padding(padding_), dilation(dilation_) {
  declare_parameter("weight", {out, kernel.first, kernel.second, in}, dtype);
  if (bias) declare_parameter("bias", {out}, dtype);
}

Array Conv2d::forward(const Array& x) {
  Array y = conv2d(x, param("weight"), stride, padding, dilation);
  return has_parameter("bias") ? add(y, param("bias")) : y;
}

// Turns convolution into a matrix product: each output position becomes a row holding the input
// patch under the kernel, and each kernel becomes a column. Works on [B, H, W, C] and adds no
// bias; Conv2d::forward does that.
Array conv2d(const Array& x, const Array& weight, std::pair<int, int> stride, std::pair<int, int> padding,
             std::pair<int, int> dilation) {
  if (x.ndim() != 4 || weight.ndim() != 4)
    throw std::invalid_argument("[conv2d] input must be [B, H, W, C] and weight [O, kh, kw, C]");
  const int64_t B = x.shape(0), H = x.shape(1), W = x.shape(2), C = x.shape(3);
  const int64_t O = weight.shape(0), KH = weight.shape(1), KW = weight.shape(2);
  if (weight.shape(3) != C)
    throw std::invalid_argument("[conv2d] weight has " + std::to_string(weight.shape(3)) +
                                " input channels, the input " + std::to_string(C));
  if (stride.first < 1 || stride.second < 1 || dilation.first < 1 || dilation.second < 1 ||
      padding.first < 0 || padding.second < 0)
    throw std::invalid_argument("[conv2d] stride and dilation must be positive, padding non-negative");
  // Dilation widens the kernel's reach to dilation * (KH - 1) + 1 rows: KH = 3 with dilation 2
  // spans 5, so H = 7 without padding at stride 1 gives (7 - 4 - 1) / 1 + 1 = 3.
  const int64_t OH = (H + 2 * padding.first - dilation.first * (KH - 1) - 1) / stride.first + 1;
  const int64_t OW = (W + 2 * padding.second - dilation.second * (KW - 1) - 1) / stride.second + 1;
  if (OH <= 0 || OW <= 0) throw std::invalid_argument("[conv2d] kernel larger than the padded input");
  detail::Dense<float> xd = detail::dense<float>(contiguous(x), x.shape());
  std::vector<float> xb;
  const float* xp = xd.p;
  // Here a single value represents the whole array, so it is written out in full for the pointer
  // arithmetic below. The weight gets the same treatment because BLAS reads a dense matrix.
  if (xd.step == 0) {
    xb.assign(size_t(x.size()), xd.p[0]);
    xp = xb.data();
  }
  detail::Dense<float> wd = detail::dense<float>(contiguous(weight), weight.shape());
  std::vector<float> wb;
  const float* wp = wd.p;
  if (wd.step == 0) {
    wb.assign(size_t(weight.size()), wd.p[0]);
    wp = wb.data();
  }
  // im2col per image: [OH*OW, KH*KW*C] times weight^T [KH*KW*C, O].
  const int64_t patch = KH * KW * C;
  // Sized for one image and refilled for each, which bounds the scratch memory regardless of the
  // batch size.
  std::vector<float> cols(static_cast<size_t>(OH * OW * patch));
  std::vector<float> out(static_cast<size_t>(B * OH * OW * O));
  for (int64_t b = 0; b < B; ++b) {
    for (int64_t oy = 0; oy < OH; ++oy)
      for (int64_t ox = 0; ox < OW; ++ox) {
        float* col = cols.data() + (oy * OW + ox) * patch;
        for (int64_t ky = 0; ky < KH; ++ky)
          for (int64_t kx = 0; kx < KW; ++kx) {
            // Maps a kernel cell to an input row. With stride 2, padding 1 and dilation 1, oy = 0
            // and ky = 0 give -1, which is padding, while oy = 1 and ky = 0 give row 1.
            const int64_t iy = oy * stride.first - padding.first + ky * dilation.first;
            const int64_t ix = ox * stride.second - padding.second + kx * dilation.second;
            float* dst = col + (ky * KW + kx) * C;
            // Cells outside the image read as zero. The fill is required because the buffer still
            // holds the previous image's patches.
            if (iy < 0 || iy >= H || ix < 0 || ix >= W) std::fill(dst, dst + C, 0.0f);
            else std::copy_n(xp + ((b * H + iy) * W + ix) * C, C, dst);
          }
      }
    // Gives OH*OW rows of O values, already in [OH, OW, O] order, written to this image's slice of
    // out. The beta of 0 overwrites that slice rather than adding to it.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(OH * OW), int(O), int(patch), 1.0f, cols.data(),
                int(patch), wp, int(patch), 0.0f, out.data() + b * OH * OW * O, int(O));
  }
  // Integer inputs are treated as float32 for promotion; the weight's dtype still takes part.
  Array r = Array::empty({B, OH, OW, O}, promote_types(x.dtype().is_floating() ? x.dtype() : float32, weight.dtype()));
  detail::store(out.data(), r);
  return r;
}

// Reaches the quantized layers present at the time of the call, the root included. Layers that
// quantize creates later do not get the pool, so call this after quantizing.
void set_thread_pool(Module& root, ThreadPool* pool) {
  root.visit([pool](const std::string&, Module& m) {
    if (auto* q = dynamic_cast<QuantizedLinear*>(&m)) q->set_thread_pool(pool);
    if (auto* e = dynamic_cast<QuantizedEmbedding*>(&m)) e->set_thread_pool(pool);
  });
}

// Repeats rows, then columns, so each pixel becomes a scale x scale block; a scale of 1 keeps the
// size.
Array upsample_nearest(const Array& x, int scale) {
  if (x.ndim() != 4 || scale < 1) throw std::invalid_argument("[upsample_nearest] needs [B, H, W, C] and scale >= 1");
  return repeat(repeat(x, scale, 1), scale, 2);
}

// Swaps Linear and Embedding children for quantized ones throughout the tree. The root itself is
// not replaced, since a replacement needs a parent to hold it.
void quantize(Module& root, int group_size, int bits,
              const std::function<bool(const std::string&, Module&)>& filter) {
  check_quantization(group_size, bits, "quantize");
  // Collect first, then replace: replacing while walking would visit the new children.
  std::vector<std::pair<Module*, std::string>> targets;
  std::vector<std::shared_ptr<Module>> replacements;
  root.visit([&](const std::string& path, Module& m) {
    for (const auto& [key, child] : m.children()) {
      const std::string p = path.empty() ? key : path + "." + key;
      auto* lin = dynamic_cast<Linear*>(child.get());
      auto* emb = dynamic_cast<Embedding*>(child.get());
      if (!lin && !emb) continue;
      // The last axis is what gets grouped: inputs for Linear, dims for Embedding. Layers that do
      // not divide evenly stay as they are instead of making the constructor throw.
      if (child->param("weight").shape(-1) % group_size != 0) continue;
      // The filter gets the full dotted path, and returning false keeps the layer. An empty filter
      // accepts all candidates.
      if (filter && !filter(p, *child)) continue;
      // Both lists grow together, so index i pairs a parent and key with its replacement.
      targets.emplace_back(&m, key);
      replacements.push_back(lin ? std::shared_ptr<Module>(QuantizedLinear::from_linear(*lin, group_size, bits))
                                 : std::shared_ptr<Module>(QuantizedEmbedding::from_embedding(*emb, group_size, bits)));
    }
  });
  // The tree changes only here, so an exception while converting leaves it as it was. Until then
  // the original and quantized weights are both in memory.
  for (size_t i = 0; i < targets.size(); ++i) targets[i].first->set_child(targets[i].second, replacements[i]);
}

}  // namespace tensor::nn
