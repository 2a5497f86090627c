// Normalisation layers over channels-last inputs, with population variance and eps inside the
// square root.
#pragma once

#include <optional>

#include "mx/array.h"
#include "nn/module.h"

namespace nn {

// Normalises over the last axis ([..., dims]).
class LayerNorm : public Module {
 public:
  // weight starts as ones, bias as zeros; affine false leaves both out (no names).
  LayerNorm(int dims, float eps, bool affine = true);
  mx::array operator()(const mx::array& x) const;
  std::string typeName() const override { return "LayerNorm"; }

  std::optional<mx::array> weight;  // key "weight" [dims]
  std::optional<mx::array> bias;    // key "bias" [dims]
  float eps;
};

// Group normalisation of [B, ..., dims] with the grouping of the common channels-first
// frameworks: group g holds channels g·dims/G ..< (g+1)·dims/G and is normalised over those
// channels at every position of its batch item together.
class GroupNorm : public Module {
 public:
  // Throws nn::Error when groupCount < 1 or does not divide dims.
  GroupNorm(int groupCount, int dims, float eps, bool affine = true);
  // x has at least 2 axes and dims channels on the last; same shape out.
  mx::array operator()(const mx::array& x) const;
  std::string typeName() const override { return "GroupNorm"; }

  std::optional<mx::array> weight;  // key "weight" [dims]
  std::optional<mx::array> bias;    // key "bias" [dims]
  int groupCount;
  int dims;
  float eps;
};

}  // namespace nn
