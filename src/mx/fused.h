// Fused element-wise kernels: chains of element-wise operations computed in one pass over
// memory instead of one pass per operation, and products whose tiles finish a dense layer's
// element-wise work while they are still in cache.
//
// Every function follows the broadcasting and type rules of ops.h. Float32 operands run the fused
// loops on the backend's threads; each step rounds as the composition of plain operations does
// (no contraction), so the plain arithmetic (sums, products, quotients) gives the same bits as the
// composition. float16 and bfloat16 compute in float32 and round once at the end; float64 and
// integer results take the plain composition. The element-wise kernels (gelu to pad) store their
// result in the memory order of their first full-size operand, so that the channels-first view of
// channels-last data stays a view and no layout change costs a copy; group_norm and linear give
// row-major results. Any thread may call them; each throws mx::error (one line, naming the
// shapes) on invalid arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "mx/array.h"

namespace mx::fast {

// x · (1 + erf(x / √2)) / 2 with a branch-free erf: the absolute error against the exact form
// stays below 1.5e-7 · (1 + |x|) (the float composition with an exact erf: 1e-7 · (1 + |x|)).
// Integers give float32, as the composition does.
array gelu(const array& x);

// The gated linear unit over `axis`: the first half of x times the sigmoid of the second half
// (the sigmoid by a branch-free exp: relative error below 3e-7 from −87 up, absolute below 1e-37
// beyond). The axis must have even length.
array glu(const array& x, int axis);

// x · s + t, rounded after the product and after the sum like multiply then add.
array multiply_add(const array& x, const array& s, const array& t);

// (x − m) / d, rounded after the difference and after the quotient like subtract then divide.
array subtract_divide(const array& x, const array& m, const array& d);

// The values of mx::pad (constant padding, one (before, after) pair per axis) stored in the
// memory order of `a`: the channels-first view of channels-last data pads into the same view of
// padded channels-last storage instead of a row-major copy. Only the borders are filled before
// the values are copied in.
array pad(const array& a, const std::vector<std::pair<int64_t, int64_t>>& widths, float value = 0.0f);

// Group normalisation of channels-last x [B, ..., C]: group g holds channels g·C/G ..< (g+1)·C/G
// and is normalised over those channels at every position of its batch item together (population
// variance, eps inside the root), then weight and bias [C] (both or neither) per channel.
// Statistics are accumulated in double precision. Throws when G < 1 or does not divide C.
array group_norm(const array& x, int groups, const std::optional<array>& weight,
                 const std::optional<array>& bias, float eps);

// The convolutions of ops.h followed by the bias [C_out] (optional) added along the channel
// axis: the same values as the convolution then add, with the bias added inside the product
// tiles (or by the backend's kernel) instead of in a pass of its own. Throws mx::error when the
// bias is not [C_out].
array conv1d(const array& input, const array& weight, const std::optional<array>& bias, int stride = 1,
             int padding = 0, int dilation = 1, int groups = 1);
array conv2d(const array& input, const array& weight, const std::optional<array>& bias,
             std::pair<int, int> stride = {1, 1}, std::pair<int, int> padding = {0, 0},
             std::pair<int, int> dilation = {1, 1}, int groups = 1);
array conv_transpose1d(const array& input, const array& weight, const std::optional<array>& bias,
                       int stride = 1, int padding = 0, int dilation = 1, int groups = 1);
array conv_transpose2d(const array& input, const array& weight, const std::optional<array>& bias,
                       std::pair<int, int> stride = {1, 1}, std::pair<int, int> padding = {0, 0},
                       std::pair<int, int> dilation = {1, 1}, int groups = 1);

// The 1-d convolution with an activation of its channels applied in the product tiles as well:
// the values of fast::gelu, or of fast::glu over the channel axis (the last), of the convolution
// with its bias, without a full-size pass of its own or, for the gate, the convolution's
// double-width output. Float32 with one group runs that way; other types and grouped
// convolutions compose the two steps. The gated form needs an even output channel count and
// gives half as many channels.
enum class ConvActivation { none, gelu, glu };
array conv1d(const array& input, const array& weight, const std::optional<array>& bias, ConvActivation activation,
             int stride = 1, int padding = 0, int dilation = 1, int groups = 1);

enum class Activation { none, gelu };

// The dense layer residual + scale · act(x · weightᵀ + bias): x [..., K], weight [N, K], bias and
// scale [N] (each optional), residual broadcastable to [..., N] (optional). Float32 products add
// the rest in each product tile right after it is computed, with the same roundings as the
// composition (act as gelu above).
array linear(const array& x, const array& weight, const std::optional<array>& bias,
             Activation activation = Activation::none, const std::optional<array>& scale = std::nullopt,
             const std::optional<array>& residual = std::nullopt);

}  // namespace mx::fast
