/*
 * Normalises groups of channels over all positions by regrouping the axes, calling layer_norm on a
 * flattened view of each group, and undoing the regrouping. An optional per-channel scale and
 * shift follows.
 */
#include "tensor/nn/GroupNorm.h"

#include <stdexcept>

#include "tensor/fast.h"
#include "tensor/ops.h"

namespace tensor::nn {

GroupNorm::GroupNorm(int64_t groups_, int64_t dims, float eps_, bool affine, bool pytorch_compatible_,
                     Dtype dtype)
    : groups(groups_), eps(eps_), pytorch_compatible(pytorch_compatible_) {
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
  // With C = 4 and 2 groups, the pytorch layout groups channels {0,1} and {2,3}, while the other
  // groups {0,2} and {1,3}.
  g = pytorch_compatible ? transpose(g, {0, 2, 1, 3}) : transpose(g, {0, 3, 1, 2});  // [B, G, rest, per]
  Array flat = reshape(g, {B, groups, -1});
  Array normed = fast::layer_norm(flat, std::nullopt, std::nullopt, eps);
  Array back = reshape(normed, g.shape());
  // Each permutation must invert the one above: {0,2,1,3} is its own inverse, and {0,2,3,1} undoes
  // {0,3,1,2}.
  back = pytorch_compatible ? transpose(back, {0, 2, 1, 3}) : transpose(back, {0, 2, 3, 1});
  Array y = reshape(back, x.shape());
  if (has_parameter("weight")) y = add(multiply(y, param("weight")), param("bias"));
  return y;
}

}  // namespace tensor::nn
