// A learned per-channel scale.
#pragma once

#include "demucs/layers/unary_layer.h"
#include "mx/array.h"
#include "nn/module.h"

namespace demucs {

class DemucsLayerScale : public nn::Module, public DemucsUnaryLayer {
 public:
  // scale ("scale") starts as zeros + initial, float32 [channels].
  DemucsLayerScale(int channels, float initial, bool channelLast);
  // channelLast: x · scale over the last axis; otherwise over axis −2 ([B, C, T]).
  mx::array callAsFunction(const mx::array& x) override;
  std::string typeName() const override { return "DemucsLayerScale"; }

  mx::array scale;
  bool channelLast;
};

}  // namespace demucs
