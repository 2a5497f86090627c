/*
 * Refuses activations whose shape does not fit the layer, then leaves the arithmetic to
 * groupNormKernel with no activation. The concrete layers share one base and pass it only a
 * different rank, 3 or 4. The channel checks are free functions, so the fused kernels refuse bad
 * counts with the same messages.
 */
#include "demucs/layers/group_norms.h"

#include <string>

#include "demucs/layers/group_norm_kernel.h"
#include "demucs/layers/layer_error.h"
#include "mx/ops.h"

namespace demucs {

void checkGroupNormChannels(int64_t C, int64_t numGroups) {
  // Testing numGroups < 1 first keeps the remainder from dividing by zero; 48 channels in 5 groups
  // leave 3 and throw.
  if (numGroups < 1 || C % numGroups != 0) {
    throw LayerError("channels " + std::to_string(C) + " not divisible by numGroups " + std::to_string(numGroups));
  }
}

void checkGLUChannels(int64_t C) {
  if (C % 2 != 0) throw LayerError("channels " + std::to_string(C) + " must be even for GLU");
}

GroupNormChannelsFirst::GroupNormChannelsFirst(int groupCount, int channels, float eps, int rank)
    : groupCount_(groupCount),
      channels_(channels),
      eps_(eps),
      rank_(rank),
      weight_(mx::ones({channels})),
      bias_(mx::zeros({channels})) {
  registerParameter("weight", weight_);
  registerParameter("bias", bias_);
}

mx::array GroupNormChannelsFirst::callAsFunction(const mx::array& x) {
  if (x.ndim() != rank_) {
    throw LayerError(typeName() + " expects " + std::to_string(rank_) + " axes, got " + mx::shape_string(x.shape()));
  }
  const int64_t C = x.shape(1), G = groupCount_;
  // The kernel indexes weight and bias by channel without checking their lengths, so a larger C
  // would read past their ends.
  if (C != channels_) {
    throw LayerError("channels " + std::to_string(C) + " do not match the " + std::to_string(channels_) +
                     " channels of " + typeName());
  }
  // The constructor accepts any groupCount, so one that does not divide the channels shows up only
  // here, at the first call.
  checkGroupNormChannels(C, G);
  return groupNormKernel(x, weight_, bias_, static_cast<int>(G), eps_, GroupNormActivation::none);
}

GroupNormNCL::GroupNormNCL(int groupCount, int channels, float eps)
    : GroupNormChannelsFirst(groupCount, channels, eps, 3) {}

GroupNormNCHW::GroupNormNCHW(int groupCount, int channels, float eps)
    : GroupNormChannelsFirst(groupCount, channels, eps, 4) {}

}  // namespace demucs
