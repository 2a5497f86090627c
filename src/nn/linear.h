// Fully connected layer: y = x · Wᵀ + b over the last axis.
#pragma once

#include <optional>

#include "mx/array.h"
#include "nn/module.h"

namespace nn {

class Linear : public Module {
 public:
  // weight [outputDims, inputDims] and bias [outputDims] start as zeros (a weight update
  // replaces them). Throws nn::Error for non-positive sizes.
  Linear(int inputDims, int outputDims, bool bias = true);

  // x [..., inputDims] -> [..., outputDims].
  virtual mx::array operator()(const mx::array& x) const;

  virtual int inputDims() const;  // from the weight's shape
  int outputDims() const;
  std::string typeName() const override { return "Linear"; }

  mx::array weight;  // key "weight"
  std::optional<mx::array> bias;  // key "bias", when built with a bias

 protected:
  // For derived forms that store the weight differently; registers "weight" and, when given,
  // "bias".
  Linear(mx::array weightValue, std::optional<mx::array> biasValue);
};

}  // namespace nn
