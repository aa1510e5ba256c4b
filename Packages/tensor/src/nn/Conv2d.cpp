/*
 * Runs 2-D convolution on channels-last arrays as one matrix product per image. The layer holds
 * the weight, optional bias and geometry, and its forward hands them to the free function conv2d.
 * That function validates the shapes, copies input patches into the rows of a scratch matrix and
 * multiplies them by the transposed kernels through BLAS. The arithmetic is float32, and the
 * result is stored into an array of the promoted dtype at the end. Nearest-neighbour upsampling
 * stands apart and just repeats pixels.
 */
#include "tensor/nn/Conv2d.h"

#include <cblas.h>

#include <stdexcept>

#include "../elementwise.h"
#include "tensor/ops.h"

namespace tensor::nn {

Conv2d::Conv2d(int64_t in, int64_t out, std::pair<int, int> kernel, std::pair<int, int> stride_,
               std::pair<int, int> padding_, std::pair<int, int> dilation_, bool bias, Dtype dtype)
    : stride(stride_), padding(padding_), dilation(dilation_) {
  // Kernels are laid out [out, kh, kw, in], so one flattened kernel has the same element order as
  // the patch rows that conv2d builds.
  declare_parameter("weight", {out, kernel.first, kernel.second, in}, dtype);
  if (bias) declare_parameter("bias", {out}, dtype);
}

Array Conv2d::forward(const Array& x) {
  Array y = conv2d(x, param("weight"), stride, padding, dilation);
  return has_parameter("bias") ? add(y, param("bias")) : y;
}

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
  // For example, H = 5, KH = 3, stride 2, padding 1 and dilation 1 give (5 + 2 - 2 - 1) / 2 + 1 =
  // 3 rows.
  const int64_t OH = (H + 2 * padding.first - dilation.first * (KH - 1) - 1) / stride.first + 1;
  const int64_t OW = (W + 2 * padding.second - dilation.second * (KW - 1) - 1) / stride.second + 1;
  if (OH <= 0 || OW <= 0) throw std::invalid_argument("[conv2d] kernel larger than the padded input");
  detail::Dense<float> xd = detail::dense<float>(contiguous(x), x.shape());
  std::vector<float> xb;
  const float* xp = xd.p;
  // A step of 0 means one stored value stands for all elements. The patch copy below indexes real
  // positions, so the value is expanded first.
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
  // One scratch matrix serves all images of the batch. Padding cells are written as zeros too, so
  // no values from the previous image survive.
  std::vector<float> cols(static_cast<size_t>(OH * OW * patch));
  std::vector<float> out(static_cast<size_t>(B * OH * OW * O));
  for (int64_t b = 0; b < B; ++b) {
    for (int64_t oy = 0; oy < OH; ++oy)
      for (int64_t ox = 0; ox < OW; ++ox) {
        float* col = cols.data() + (oy * OW + ox) * patch;
        for (int64_t ky = 0; ky < KH; ++ky)
          for (int64_t kx = 0; kx < KW; ++kx) {
            const int64_t iy = oy * stride.first - padding.first + ky * dilation.first;
            const int64_t ix = ox * stride.second - padding.second + kx * dilation.second;
            float* dst = col + (ky * KW + kx) * C;
            if (iy < 0 || iy >= H || ix < 0 || ix >= W)
              std::fill(dst, dst + C, 0.0f);
            else
              std::copy_n(xp + ((b * H + iy) * W + ix) * C, C, dst);
          }
      }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(OH * OW), int(O), int(patch), 1.0f, cols.data(),
                int(patch), wp, int(patch), 0.0f, out.data() + b * OH * OW * O, int(O));
  }
  // A non-floating input counts as float32 here, so it cannot pull the result towards an integer
  // type.
  Array r = Array::empty({B, OH, OW, O},
                         promote_types(x.dtype().is_floating() ? x.dtype() : float32, weight.dtype()));
  detail::store(out.data(), r);
  return r;
}

// Axis 1 is height and axis 2 is width, so a 2x3 image with scale 2 becomes 4x6.
Array upsample_nearest(const Array& x, int scale) {
  if (x.ndim() != 4 || scale < 1)
    throw std::invalid_argument("[upsample_nearest] needs [B, H, W, C] and scale >= 1");
  return repeat(repeat(x, scale, 1), scale, 2);
}

}  // namespace tensor::nn
