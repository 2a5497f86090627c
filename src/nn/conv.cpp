/*
 * Builds and runs the convolution layers. Each constructor gets its weight from a helper that
 * checks the sizes and then allocates zeros, so impossible sizes throw before the layer holds an
 * array; the constructor body then registers the weight and, if there is one, the bias. Plain
 * calls go to the fused kernels with padding and bias included. The transposed layers leave that
 * path when output padding is asked for: they compute the unpadded result, crop or extend it along
 * each axis, and add the bias last.
 */
#include "nn/conv.h"

#include <algorithm>
#include <string>

#include "mx/fused.h"
#include "mx/ops.h"

namespace nn {

namespace {

void requirePositive(const char* layer, const char* what, int v) {
  if (v < 1) throw Error(std::string(layer) + ": " + what + " must be positive, got " + std::to_string(v));
}
void requireNonNegative(const char* layer, const char* what, int v) {
  if (v < 0) throw Error(std::string(layer) + ": " + what + " must not be negative, got " + std::to_string(v));
}

// Checks the sizes shared by every convolution before anything is allocated.
void requireSizes(const char* layer, int in, int out, int groups) {
  requirePositive(layer, "inputChannels", in);
  requirePositive(layer, "outputChannels", out);
  // Must come before the remainders below, since groups = 0 would divide by zero there.
  requirePositive(layer, "groups", groups);
  // For example, 6 -> 8 channels with 4 groups is refused because 6 % 4 = 2, although 8 divides
  // evenly.
  if (in % groups != 0 || out % groups != 0) {
    throw Error(std::string(layer) + ": channels " + std::to_string(in) + " -> " + std::to_string(out) +
                " not divisible by groups " + std::to_string(groups));
  }
}
void requireAxis(const char* layer, int k, int stride, int padding, int dilation) {
  requirePositive(layer, "kernelSize", k);
  requirePositive(layer, "stride", stride);
  requirePositive(layer, "dilation", dilation);
  requireNonNegative(layer, "padding", padding);
}

mx::array conv1dWeight(int in, int out, int k, int stride, int padding, int dilation, int groups) {
  requireSizes("Conv1d", in, out, groups);
  requireAxis("Conv1d", k, stride, padding, dilation);
  // The division is exact once requireSizes has passed: 8 -> 16 channels with kernel 3 and 4
  // groups gives [16, 3, 2].
  return mx::zeros({out, k, in / groups});
}

mx::array conv2dWeight(int in, int out, Size2 k, Size2 stride, Size2 padding, Size2 dilation, int groups) {
  requireSizes("Conv2d", in, out, groups);
  requireAxis("Conv2d", k.first, stride.first, padding.first, dilation.first);
  requireAxis("Conv2d", k.second, stride.second, padding.second, dilation.second);
  return mx::zeros({out, k.first, k.second, in / groups});
}

mx::array convT1dWeight(int in, int out, int k, int stride, int padding, int dilation, int outputPadding) {
  // Transposed layers have no groups; passing 1 makes the divisibility test pass and leaves the
  // last weight axis at the full input count.
  requireSizes("ConvTransposed1d", in, out, 1);
  requireAxis("ConvTransposed1d", k, stride, padding, dilation);
  requireNonNegative("ConvTransposed1d", "outputPadding", outputPadding);
  return mx::zeros({out, k, in});
}

mx::array convT2dWeight(int in, int out, Size2 k, Size2 stride, Size2 padding, Size2 dilation,
                        Size2 outputPadding) {
  requireSizes("ConvTransposed2d", in, out, 1);
  requireAxis("ConvTransposed2d", k.first, stride.first, padding.first, dilation.first);
  requireAxis("ConvTransposed2d", k.second, stride.second, padding.second, dilation.second);
  requireNonNegative("ConvTransposed2d", "outputPadding", outputPadding.first);
  requireNonNegative("ConvTransposed2d", "outputPadding", outputPadding.second);
  return mx::zeros({out, k.first, k.second, in});
}

std::optional<mx::array> makeBias(bool bias, int out) {
  return bias ? std::optional<mx::array>(mx::zeros({out})) : std::nullopt;
}

mx::array addBias(mx::array y, const std::optional<mx::array>& bias) {
  return bias ? mx::add(y, *bias) : y;
}

// Crops a full (unpadded) transposed-convolution result along `axis` to [padding, padding + n),
// n being the padded output length; zeros fill where the output padding reaches beyond the
// full result.
mx::array cropTransposed(const mx::array& full, int axis, int padding, int outputPadding) {
  const int64_t fullLength = full.shape(axis);
  // With full length 9, padding 1 and output padding 1, n = 8 and stop = 9, so the slice [1, 9) is
  // enough. With padding 0 instead, n = 10 but stop = 9, so one zero is missing at the end.
  const int64_t n = fullLength - 2 * int64_t{padding} + outputPadding;
  const int64_t stop = std::min<int64_t>(fullLength, padding + n);
  mx::array y = mx::slice_axis(full, axis, padding, stop);
  const int64_t missing = n - (stop - padding);
  if (missing > 0) {
    // One (before, after) pair per axis; only the end of the cropped axis grows.
    std::vector<std::pair<int64_t, int64_t>> widths(static_cast<size_t>(full.ndim()), {0, 0});
    widths[static_cast<size_t>(axis)] = {0, missing};
    y = mx::pad(y, widths);
  }
  return y;
}

}  // namespace

// The weight helper is given the arguments with trailing underscores, not the members: weight is
// declared first and so is initialised before stride, padding and the rest hold values.
Conv1d::Conv1d(int in, int out, int kernelSize, int stride_, int padding_, int dilation_, int groups_,
               bool withBias)
    : weight(conv1dWeight(in, out, kernelSize, stride_, padding_, dilation_, groups_)),
      bias(makeBias(withBias, out)),
      stride(stride_),
      padding(padding_),
      dilation(dilation_),
      groups(groups_) {
  registerParameter("weight", weight);
  // Without a bias no "bias" key is registered, so the layer's parameters are the weight alone.
  if (bias) registerParameter("bias", *bias);
}

mx::array Conv1d::operator()(const mx::array& x) const {
  return mx::fast::conv1d(x, weight, bias, stride, padding, dilation, groups);
}

Conv2d::Conv2d(int in, int out, Size2 k, Size2 stride_, Size2 padding_, Size2 dilation_, int groups_,
               bool withBias)
    : weight(conv2dWeight(in, out, k, stride_, padding_, dilation_, groups_)),
      bias(makeBias(withBias, out)),
      stride(stride_),
      padding(padding_),
      dilation(dilation_),
      groups(groups_) {
  registerParameter("weight", weight);
  if (bias) registerParameter("bias", *bias);
}

mx::array Conv2d::operator()(const mx::array& x) const {
  return mx::fast::conv2d(x, weight, bias, stride, padding, dilation, groups);
}

ConvTransposed1d::ConvTransposed1d(int in, int out, int kernelSize, int stride_, int padding_,
                                   int dilation_, int outputPadding_, bool withBias)
    : weight(convT1dWeight(in, out, kernelSize, stride_, padding_, dilation_, outputPadding_)),
      bias(makeBias(withBias, out)),
      stride(stride_),
      padding(padding_),
      dilation(dilation_),
      outputPadding(outputPadding_) {
  registerParameter("weight", weight);
  if (bias) registerParameter("bias", *bias);
}

mx::array ConvTransposed1d::operator()(const mx::array& x) const {
  // The fused kernel takes no output padding, so it serves only the zero case, where it applies
  // padding and bias itself.
  if (outputPadding == 0) return mx::fast::conv_transpose1d(x, weight, bias, stride, padding, dilation);
  // The output padding's zeros get the bias too: crop first, then add it.
  return addBias(cropTransposed(mx::conv_transpose1d(x, weight, stride, 0, dilation), 1, padding, outputPadding),
                 bias);
}

ConvTransposed2d::ConvTransposed2d(int in, int out, Size2 k, Size2 stride_, Size2 padding_,
                                   Size2 dilation_, Size2 outputPadding_, bool withBias)
    : weight(convT2dWeight(in, out, k, stride_, padding_, dilation_, outputPadding_)),
      bias(makeBias(withBias, out)),
      stride(stride_),
      padding(padding_),
      dilation(dilation_),
      outputPadding(outputPadding_) {
  registerParameter("weight", weight);
  if (bias) registerParameter("bias", *bias);
}

mx::array ConvTransposed2d::operator()(const mx::array& x) const {
  // Output padding on either axis sends both through the crop below; an axis whose own value is 0
  // just loses its padding at both ends.
  if (outputPadding.first == 0 && outputPadding.second == 0) {
    return mx::fast::conv_transpose2d(x, weight, bias, stride, padding, dilation);
  }
  // Padding is passed as 0 to keep the full result: the crop may need real values from the tail
  // that the kernel's own padding would have cut off.
  mx::array full = mx::conv_transpose2d(x, weight, stride, {0, 0}, dilation);
  full = cropTransposed(full, 1, padding.first, outputPadding.first);
  return addBias(cropTransposed(full, 2, padding.second, outputPadding.second), bias);
}

}  // namespace nn
