/*
 * Multiplies an activation by one learned factor per channel, held as a registered parameter.
 */
#include "demucs/layers/layer_scale.h"

#include "mx/ops.h"

namespace demucs {

DemucsLayerScale::DemucsLayerScale(int channels, float initial, bool channelLast_)
    : scale(mx::add(mx::zeros({channels}), mx::array(initial))), channelLast(channelLast_) {
  registerParameter("scale", scale);
}

mx::array DemucsLayerScale::callAsFunction(const mx::array& x) {
  if (channelLast) return mx::multiply(x, scale);
  // Shape [C, 1] makes broadcasting match the factors to axis −2.
  return mx::multiply(x, mx::reshape(scale, {scale.shape(0), 1}));
}

}  // namespace demucs
