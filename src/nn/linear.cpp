/*
 * Runs a fully connected layer as one mx::fast::linear call, with the matrix taken from the
 * virtual productWeight(), so that a derived class which stores its weight in another form can
 * reuse both forward methods unchanged.
 */
#include "nn/linear.h"

#include "mx/fused.h"
#include "mx/ops.h"

namespace nn {

namespace {
mx::array zerosChecked(int in, int out) {
  if (in < 1 || out < 1) {
    throw Error("Linear needs positive sizes, got " + std::to_string(in) + " -> " + std::to_string(out));
  }
  // The output size comes first: in = 3 and out = 2 give a [2, 3] weight.
  return mx::zeros({out, in});
}
}  // namespace

Linear::Linear(int inputDims, int outputDims, bool withBias)
    : Linear(zerosChecked(inputDims, outputDims),
             withBias ? std::optional<mx::array>(mx::zeros({outputDims})) : std::nullopt) {}

Linear::Linear(mx::array weightValue, std::optional<mx::array> biasValue)
    : weight(std::move(weightValue)), bias(std::move(biasValue)) {
  registerParameter("weight", weight);
  // Without a bias no such name exists, so update() throws on a table that holds one.
  if (bias) registerParameter("bias", *bias);
}

int Linear::inputDims() const { return static_cast<int>(weight.shape(1)); }
int Linear::outputDims() const { return static_cast<int>(weight.shape(0)); }

mx::array Linear::productWeight() const { return weight; }

mx::array Linear::operator()(const mx::array& x) const { return mx::fast::linear(x, productWeight(), bias); }

mx::array Linear::fused(const mx::array& x, mx::fast::Activation activation, const std::optional<mx::array>& scale,
                        const std::optional<mx::array>& residual) const {
  return mx::fast::linear(x, productWeight(), bias, activation, scale, residual);
}

}  // namespace nn
