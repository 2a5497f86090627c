// Channels-first wrappers of the layer library's channels-last convolutions: activations are
// [B, C, T] and [B, C, F, T]; each wrapper transposes in, convolves, transposes back (the
// transposes are views). The inner layer has the key "conv", so a wrapper stored under
// "rewrite" names its tensors "rewrite.conv.weight" and "rewrite.conv.bias".
// Constructors throw nn::Error for sizes that cannot describe the convolution.
#pragma once

#include <memory>

#include "demucs/layers/unary_layer.h"
#include "mx/array.h"
#include "mx/fused.h"
#include "nn/conv.h"
#include "nn/module.h"

namespace demucs {

// A size given as one integer (both axes) or as a pair (frequency, time).
struct Size2D {
  int first;
  int second;
  Size2D(int both) : first(both), second(both) {}  // NOLINT(google-explicit-constructor)
  Size2D(int f, int t) : first(f), second(t) {}
  operator nn::Size2() const { return {first, second}; }  // NOLINT(google-explicit-constructor)
};

class Conv1dNCL : public nn::Module, public DemucsUnaryLayer {
 public:
  Conv1dNCL(int inputChannels, int outputChannels, int kernelSize, int stride = 1, int padding = 0,
            int dilation = 1, int groups = 1, bool bias = true);
  // x [B, Cin, T] -> [B, Cout, T'].
  mx::array callAsFunction(const mx::array& x) override;
  // The same followed by GELU, or by GLU over the channels (Cout / 2 of them), in one kernel.
  mx::array activated(const mx::array& x, mx::fast::ConvActivation activation) const;
  std::string typeName() const override { return "Conv1dNCL"; }

  std::shared_ptr<nn::Conv1d> conv;  // key "conv"
};

class ConvTranspose1dNCL : public nn::Module, public DemucsUnaryLayer {
 public:
  ConvTranspose1dNCL(int inputChannels, int outputChannels, int kernelSize, int stride = 1,
                     int padding = 0, int dilation = 1, int outputPadding = 0, bool bias = true);
  // x [B, Cin, T] -> [B, Cout, T']. When B > 1 and the working-memory estimate
  // 4·B·((T − 1)·stride + K)·Cin·K bytes passes 36 GiB, runs one batch item at a time
  // (same numbers).
  mx::array callAsFunction(const mx::array& x) override;
  std::string typeName() const override { return "ConvTranspose1dNCL"; }

  // The estimate above, and whether it splits the batch.
  static double estimatedBytes(int64_t B, int64_t Cin, int64_t T, int64_t K, int64_t stride);
  static bool splitsBatch(int64_t B, int64_t Cin, int64_t T, int64_t K, int64_t stride);

  std::shared_ptr<nn::ConvTransposed1d> conv;  // key "conv"
};

class Conv2dNCHW : public nn::Module, public DemucsUnaryLayer {
 public:
  Conv2dNCHW(int inputChannels, int outputChannels, Size2D kernelSize, Size2D stride = 1,
             Size2D padding = 0, Size2D dilation = 1, int groups = 1, bool bias = true);
  // x [B, Cin, F, T] -> [B, Cout, F', T'].
  mx::array callAsFunction(const mx::array& x) override;
  std::string typeName() const override { return "Conv2dNCHW"; }

  std::shared_ptr<nn::Conv2d> conv;  // key "conv"
};

class ConvTranspose2dNCHW : public nn::Module, public DemucsUnaryLayer {
 public:
  ConvTranspose2dNCHW(int inputChannels, int outputChannels, Size2D kernelSize, Size2D stride = 1,
                      Size2D padding = 0, Size2D dilation = 1, Size2D outputPadding = 0,
                      bool bias = true);
  // x [B, Cin, F, T] -> [B, Cout, F', T'].
  mx::array callAsFunction(const mx::array& x) override;
  std::string typeName() const override { return "ConvTranspose2dNCHW"; }

  std::shared_ptr<nn::ConvTransposed2d> conv;  // key "conv"
};

// layer(x) followed by GELU, or by GLU over axis 1: in one kernel when the layer is a Conv1dNCL,
// otherwise the layer (any DemucsUnaryLayer) then the activation.
mx::array convolveThen(nn::Module& layer, const mx::array& x, mx::fast::ConvActivation activation);

}  // namespace demucs
