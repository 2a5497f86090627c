// Convolution layers, channels-last: inputs [B, T, C] (1-D) and [B, H, W, C] (2-D).
// Weights [out, kernel..., in/groups] for convolutions and [out, kernel..., in] for the
// transposed ones; bias [out]. Parameters start as zeros (a weight update replaces them).
// Constructors throw nn::Error for sizes that cannot describe a convolution.
#pragma once

#include <optional>
#include <utility>

#include "mx/array.h"
#include "nn/module.h"

namespace nn {

using Size2 = std::pair<int, int>;  // (first spatial axis, second spatial axis)

class Conv1d : public Module {
 public:
  Conv1d(int inputChannels, int outputChannels, int kernelSize, int stride = 1, int padding = 0,
         int dilation = 1, int groups = 1, bool bias = true);
  // x [B, T, inputChannels] -> [B, T', outputChannels].
  mx::array operator()(const mx::array& x) const;
  std::string typeName() const override { return "Conv1d"; }

  mx::array weight;               // key "weight" [out, K, in/groups]
  std::optional<mx::array> bias;  // key "bias" [out]
  int stride, padding, dilation, groups;
};

class Conv2d : public Module {
 public:
  Conv2d(int inputChannels, int outputChannels, Size2 kernelSize, Size2 stride = {1, 1},
         Size2 padding = {0, 0}, Size2 dilation = {1, 1}, int groups = 1, bool bias = true);
  // x [B, H, W, inputChannels] -> [B, H', W', outputChannels].
  mx::array operator()(const mx::array& x) const;
  std::string typeName() const override { return "Conv2d"; }

  mx::array weight;               // key "weight" [out, KH, KW, in/groups]
  std::optional<mx::array> bias;  // key "bias" [out]
  Size2 stride, padding, dilation;
  int groups;
};

// Transposed convolutions. Output length (L − 1)·stride − 2·padding + dilation·(K − 1) + 1 +
// outputPadding, as the adjoint of the matching convolution.
class ConvTransposed1d : public Module {
 public:
  ConvTransposed1d(int inputChannels, int outputChannels, int kernelSize, int stride = 1,
                   int padding = 0, int dilation = 1, int outputPadding = 0, bool bias = true);
  mx::array operator()(const mx::array& x) const;
  std::string typeName() const override { return "ConvTransposed1d"; }

  mx::array weight;               // key "weight" [out, K, in]
  std::optional<mx::array> bias;  // key "bias" [out]
  int stride, padding, dilation, outputPadding;
};

class ConvTransposed2d : public Module {
 public:
  ConvTransposed2d(int inputChannels, int outputChannels, Size2 kernelSize, Size2 stride = {1, 1},
                   Size2 padding = {0, 0}, Size2 dilation = {1, 1}, Size2 outputPadding = {0, 0},
                   bool bias = true);
  mx::array operator()(const mx::array& x) const;
  std::string typeName() const override { return "ConvTransposed2d"; }

  mx::array weight;               // key "weight" [out, KH, KW, in]
  std::optional<mx::array> bias;  // key "bias" [out]
  Size2 stride, padding, dilation, outputPadding;
};

}  // namespace nn
