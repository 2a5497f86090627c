// The engine's group normalisations over channels-first activations: GroupNormNCL for
// [B, C, T] and GroupNormNCHW for [B, C, F, T]. Group g holds channels g·C/G ..< (g+1)·C/G and
// is normalised over those channels at every position of its batch item (population variance,
// eps inside the square root), then scaled by weight and shifted by bias per channel.
#pragma once

#include "demucs/layers/group_norm_parameters.h"
#include "demucs/layers/unary_layer.h"
#include "mx/array.h"
#include "nn/module.h"

namespace demucs {

class GroupNormChannelsFirst : public nn::Module, public DemucsUnaryLayer, public GroupNormParameters {
 public:
  int groupCount() const override { return groupCount_; }
  int channels() const { return channels_; }
  float eps() const override { return eps_; }
  const mx::array& weight() const override { return weight_; }
  const mx::array& bias() const override { return bias_; }

  // Same shape out. Throws LayerError, before computing anything, when x does not have the
  // layout's rank, when its channel count (axis 1) differs from channels(), or when
  // groupCount() does not divide it ("channels C not divisible by numGroups G").
  mx::array callAsFunction(const mx::array& x) override;

 protected:
  // weight ("weight") starts as ones and bias ("bias") as zeros, float32 [channels].
  GroupNormChannelsFirst(int groupCount, int channels, float eps, int rank);

 private:
  int groupCount_;
  int channels_;
  float eps_;
  int rank_;
  mx::array weight_;
  mx::array bias_;
};

class GroupNormNCL : public GroupNormChannelsFirst {
 public:
  GroupNormNCL(int groupCount, int channels, float eps = 1e-5f);
  std::string typeName() const override { return "GroupNormNCL"; }
};

class GroupNormNCHW : public GroupNormChannelsFirst {
 public:
  GroupNormNCHW(int groupCount, int channels, float eps = 1e-5f);
  std::string typeName() const override { return "GroupNormNCHW"; }
};

// The checks shared with the fused kernels: numGroups >= 1 dividing C, and for a GLU an even C.
void checkGroupNormChannels(int64_t C, int64_t numGroups);
void checkGLUChannels(int64_t C);

}  // namespace demucs
