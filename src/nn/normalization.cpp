/*
 * Checks sizes and leaves the normalising to mx::fast, passing a weight and a bias that are
 * created and registered only for affine layers and are empty optionals otherwise.
 */
#include "nn/normalization.h"

#include <string>

#include "mx/fast.h"
#include "mx/fused.h"
#include "mx/ops.h"

namespace nn {

LayerNorm::LayerNorm(int dims, float eps_, bool affine) : eps(eps_) {
  if (dims < 1) throw Error("LayerNorm needs positive dims, got " + std::to_string(dims));
  if (affine) {
    weight = mx::ones({dims});
    bias = mx::zeros({dims});
    registerParameter("weight", *weight);
    registerParameter("bias", *bias);
  }
}

mx::array LayerNorm::operator()(const mx::array& x) const { return mx::fast::layer_norm(x, weight, bias, eps); }

GroupNorm::GroupNorm(int groupCount_, int dims_, float eps_, bool affine)
    : groupCount(groupCount_), dims(dims_), eps(eps_) {
  // The groupCount test comes first, so the remainder cannot divide by zero; 32 channels in 8
  // groups pass, with 4 channels each.
  if (groupCount < 1 || dims < 1 || dims % groupCount != 0) {
    throw Error("GroupNorm: channels " + std::to_string(dims) + " not divisible by groups " +
                std::to_string(groupCount));
  }
  if (affine) {
    weight = mx::ones({dims});
    bias = mx::zeros({dims});
    registerParameter("weight", *weight);
    registerParameter("bias", *bias);
  }
}

mx::array GroupNorm::operator()(const mx::array& x) const {
  // Matching the last axis to dims carries the constructor's divisibility check over to the input.
  if (x.ndim() < 2 || x.shape(-1) != dims) {
    throw Error("GroupNorm expects [B, ..., " + std::to_string(dims) + "], got " + mx::shape_string(x.shape()));
  }
  return mx::fast::group_norm(x, groupCount, weight, bias, eps);
}

}  // namespace nn
