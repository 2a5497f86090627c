// Fully connected layer: y = x · Wᵀ + b over the last axis.
#pragma once

#include <optional>

#include "mx/array.h"
#include "mx/fused.h"
#include "nn/module.h"

namespace nn {

class Linear : public Module {
 public:
  // weight [outputDims, inputDims] and bias [outputDims] start as zeros (a weight update
  // replaces them). Throws nn::Error for non-positive sizes.
  Linear(int inputDims, int outputDims, bool bias = true);

  // x [..., inputDims] -> [..., outputDims].
  mx::array operator()(const mx::array& x) const;

  // residual + scale · act(operator()(x)), with the activation, the per-channel scale [outputDims]
  // and the residual (broadcastable to the output) finished inside the product's tiles
  // (mx::fast::linear).
  mx::array fused(const mx::array& x, mx::fast::Activation activation,
                  const std::optional<mx::array>& scale = std::nullopt,
                  const std::optional<mx::array>& residual = std::nullopt) const;

  virtual int inputDims() const;  // from the weight's shape
  int outputDims() const;
  std::string typeName() const override { return "Linear"; }

  mx::array weight;  // key "weight"
  std::optional<mx::array> bias;  // key "bias", when built with a bias

 protected:
  // For derived forms that store the weight differently; registers "weight" and, when given,
  // "bias".
  Linear(mx::array weightValue, std::optional<mx::array> biasValue);
  // The float weight [outputDims, inputDims] the products use: `weight` itself here.
  virtual mx::array productWeight() const;
};

}  // namespace nn
