/*
 * Lets channels-first activations pass through channels-last convolutions: each wrapper moves the
 * channels to the end, calls its inner layer and moves them back. Two paths differ from this
 * pattern. A 1-D convolution can run together with its activation in one kernel, which
 * convolveThen selects by the layer's type, and a large 1-D transposed convolution is run one
 * batch item at a time.
 */
#include "demucs/layers/layout_wrappers.h"

#include "demucs/layers/layer_error.h"
#include "mx/ops.h"

namespace demucs {

Conv1dNCL::Conv1dNCL(int in, int out, int kernelSize, int stride, int padding, int dilation, int groups,
                     bool bias)
    : conv(std::make_shared<nn::Conv1d>(in, out, kernelSize, stride, padding, dilation, groups, bias)) {
  registerModule("conv", conv);
}

mx::array Conv1dNCL::callAsFunction(const mx::array& x) {
  // Swapping the last two axes is its own inverse, so the same permutation serves both ways.
  return mx::transpose((*conv)(mx::transpose(x, {0, 2, 1})), {0, 2, 1});
}

mx::array Conv1dNCL::activated(const mx::array& x, mx::fast::ConvActivation activation) const {
  // Bypasses the inner layer's own call but reads its weight, bias and settings each time, so both
  // paths compute the same convolution. A setting added to the layer must be passed here too.
  const mx::array y = mx::fast::conv1d(mx::transpose(x, {0, 2, 1}), conv->weight, conv->bias, activation,
                                       conv->stride, conv->padding, conv->dilation, conv->groups);
  return mx::transpose(y, {0, 2, 1});
}

ConvTranspose1dNCL::ConvTranspose1dNCL(int in, int out, int kernelSize, int stride, int padding,
                                       int dilation, int outputPadding, bool bias)
    : conv(std::make_shared<nn::ConvTransposed1d>(in, out, kernelSize, stride, padding, dilation, outputPadding,
                                                  bias)) {
  registerModule("conv", conv);
}

double ConvTranspose1dNCL::estimatedBytes(int64_t B, int64_t Cin, int64_t T, int64_t K, int64_t stride) {
  // In floating point: the product overflows 64-bit integers long before it matters.
  return 4.0 * static_cast<double>(B) * static_cast<double>((T - 1) * stride + K) * static_cast<double>(Cin) *
         static_cast<double>(K);
}

bool ConvTranspose1dNCL::splitsBatch(int64_t B, int64_t Cin, int64_t T, int64_t K, int64_t stride) {
  // With Cin = 384, T = 100001, K = 8 and stride 4, a batch of 8 is estimated at about 39.3e9
  // bytes and is split; a batch of 7, at about 34.4e9, is not.
  constexpr double limit = 38654705664.0;  // 36 GiB
  return B > 1 && estimatedBytes(B, Cin, T, K, stride) > limit;
}

mx::array ConvTranspose1dNCL::callAsFunction(const mx::array& x) {
  const int64_t B = x.shape(0), Cin = x.shape(1), T = x.shape(2);
  const int64_t K = conv->weight.shape(1);
  const mx::array xt = mx::transpose(x, {0, 2, 1});
  if (!splitsBatch(B, Cin, T, K, conv->stride)) return mx::transpose((*conv)(xt), {0, 2, 1});
  std::vector<mx::array> parts;
  parts.reserve(static_cast<size_t>(B));
  // Each slice keeps a batch axis of length 1, so joining along axis 0 restores the batch in its
  // order.
  for (int64_t i = 0; i < B; ++i) parts.push_back((*conv)(mx::slice_axis(xt, 0, i, i + 1)));
  return mx::transpose(mx::concatenate(parts, 0), {0, 2, 1});
}

Conv2dNCHW::Conv2dNCHW(int in, int out, Size2D kernelSize, Size2D stride, Size2D padding, Size2D dilation,
                       int groups, bool bias)
    : conv(std::make_shared<nn::Conv2d>(in, out, kernelSize, stride, padding, dilation, groups, bias)) {
  registerModule("conv", conv);
}

mx::array Conv2dNCHW::callAsFunction(const mx::array& x) {
  // The two permutations are inverses: [B, C, F, T] to [B, F, T, C] and back.
  return mx::transpose((*conv)(mx::transpose(x, {0, 2, 3, 1})), {0, 3, 1, 2});
}

mx::array convolveThen(nn::Module& layer, const mx::array& x, mx::fast::ConvActivation activation) {
  // This type is tested first because it alone has the combined kernel; other layers go through
  // the unary interface below.
  if (const auto* c1 = dynamic_cast<const Conv1dNCL*>(&layer)) return c1->activated(x, activation);
  auto* unary = dynamic_cast<DemucsUnaryLayer*>(&layer);
  if (!unary) throw LayerError("Layer " + layer.typeName() + " does not conform to DemucsUnaryLayer");
  const mx::array y = (*unary)(x);
  switch (activation) {
    case mx::fast::ConvActivation::gelu: return mx::fast::gelu(y);
    // The layer's output is channels-first again, so axis 1 is the channel axis that GLU halves.
    case mx::fast::ConvActivation::glu: return mx::fast::glu(y, 1);
    case mx::fast::ConvActivation::none: break;
  }
  return y;
}

ConvTranspose2dNCHW::ConvTranspose2dNCHW(int in, int out, Size2D kernelSize, Size2D stride, Size2D padding,
                                         Size2D dilation, Size2D outputPadding, bool bias)
    : conv(std::make_shared<nn::ConvTransposed2d>(in, out, kernelSize, stride, padding, dilation, outputPadding,
                                                  bias)) {
  registerModule("conv", conv);
}

mx::array ConvTranspose2dNCHW::callAsFunction(const mx::array& x) {
  return mx::transpose((*conv)(mx::transpose(x, {0, 2, 3, 1})), {0, 3, 1, 2});
}

}  // namespace demucs
