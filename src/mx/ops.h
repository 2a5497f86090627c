// Operations on mx::array with the array framework's semantics: numpy-style broadcasting,
// negative axes counting from the end, channels-last convolutions, population variance.
//
// Type rules: the result of a binary operation takes the promoted type of its operands
// (float16 with float32 gives float32); a C++ float scalar takes the array's floating-point
// type. float16 and bfloat16 operations compute in float32 and round the result once to the
// half type, so results match a half-precision computation up to accumulation order.
// Every operation throws mx::error (one line, naming the shapes) on invalid arguments.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mx/array.h"

namespace mx {

// ---- creation ----
array zeros(const Shape& shape, Dtype dtype = float32);
array ones(const Shape& shape, Dtype dtype = float32);
array full(const Shape& shape, float value, Dtype dtype = float32);
array full(const Shape& shape, const array& value);  // broadcast value to shape, its dtype
array zeros_like(const array& a);
array ones_like(const array& a);
array arange(double start, double stop, double step = 1.0, Dtype dtype = float32);
array arange(int64_t stop, Dtype dtype = int32);  // 0, 1, ..., stop-1
array eye(int64_t n, Dtype dtype = float32);
array astype(const array& a, Dtype dtype);
array contiguous(const array& a);  // same values, row-major storage
// True when transpose(a, axes) is row-major as stored, so that kernels can read it in place
// (the channels-first view [B, C, T] of channels-last data is stored in the order {0, 2, 1}).
// Throws when `axes` is not a permutation of a's axes.
bool stored_in_order(const array& a, const std::vector<int>& axes);
// Reinterprets the bytes of the last axis: float32 [..., 2n] <-> complex64 [..., n], etc.
array view(const array& a, Dtype dtype);

// ---- shape ----
array reshape(const array& a, Shape shape);  // one dimension may be -1
array flatten(const array& a, int start_axis = 0, int end_axis = -1);
array squeeze(const array& a);
array squeeze(const array& a, const std::vector<int>& axes);
array squeeze(const array& a, int axis);
array expand_dims(const array& a, int axis);
array expand_dims(const array& a, const std::vector<int>& axes);
array transpose(const array& a, const std::vector<int>& axes);  // any permutation; a view
array transpose(const array& a);                                // reverses the axes
array swapaxes(const array& a, int axis1, int axis2);
array moveaxis(const array& a, int source, int destination);
array broadcast_to(const array& a, const Shape& shape);
std::vector<array> broadcast_arrays(const std::vector<array>& inputs);

// Slicing: per-axis start/stop (clamped like Python slices, negatives from the end) and
// optional strides (default 1; negative strides walk backwards). `start`, `stop` and `strides`
// must have one entry per axis.
array slice(const array& a, const Shape& start, const Shape& stop, const Shape& strides = {});
// Slices one axis only: a[..., start:stop:step, ...].
array slice_axis(const array& a, int axis, int64_t start, int64_t stop, int64_t step = 1);
// Returns `src` with the slice [start:stop:strides] replaced by `update` (broadcast to it).
array slice_update(const array& src, const array& update, const Shape& start, const Shape& stop,
                   const Shape& strides = {});
// A view with the given shape and element strides over the row-major order of `a`, starting at
// element `offset`. Every reachable element must lie inside `a` (else mx::error).
array as_strided(const array& a, const Shape& shape, const Strides& strides, int64_t offset = 0);

// Constant padding: one (before, after) pair per axis, or for the listed axes only.
array pad(const array& a, const std::vector<std::pair<int64_t, int64_t>>& widths, float value = 0.0f);
array pad(const array& a, const std::vector<int>& axes, const Shape& low, const Shape& high,
          float value = 0.0f);

array concatenate(const std::vector<array>& arrays, int axis = 0);
array stack(const std::vector<array>& arrays, int axis = 0);
std::vector<array> split(const array& a, int num_splits, int axis = 0);          // equal parts
std::vector<array> split(const array& a, const Shape& indices, int axis = 0);     // at indices
array repeat(const array& a, int64_t repeats, int axis);
array tile(const array& a, const Shape& reps);

// Gathers along `axis` with integer indices (any integer dtype, negative not allowed);
// the result replaces that axis by the indices' shape. Indices outside [0, shape(axis)) are
// an mx::error, never a read out of bounds.
array take(const array& a, const array& indices, int axis);
array take(const array& a, int64_t index, int axis);  // drops the axis
array take_along_axis(const array& a, const array& indices, int axis);

// ---- element-wise ----
array add(const array& a, const array& b);
array subtract(const array& a, const array& b);
array multiply(const array& a, const array& b);
array divide(const array& a, const array& b);
array power(const array& a, const array& b);
array maximum(const array& a, const array& b);
array minimum(const array& a, const array& b);
array remainder(const array& a, const array& b);  // sign of the divisor, like Python's %
array floor_divide(const array& a, const array& b);
array logaddexp(const array& a, const array& b);
array atan2(const array& a, const array& b);
array clip(const array& a, const std::optional<array>& lo, const std::optional<array>& hi);

array negative(const array& a);
array abs(const array& a);
array sign(const array& a);
array square(const array& a);
array sqrt(const array& a);
array rsqrt(const array& a);
array reciprocal(const array& a);
array exp(const array& a);
array expm1(const array& a);
array log(const array& a);
array log1p(const array& a);
array sin(const array& a);
array cos(const array& a);
array tanh(const array& a);
array erf(const array& a);
array sigmoid(const array& a);
array floor(const array& a);
array ceil(const array& a);
array round(const array& a);  // half to even

array equal(const array& a, const array& b);
array not_equal(const array& a, const array& b);
array less(const array& a, const array& b);
array less_equal(const array& a, const array& b);
array greater(const array& a, const array& b);
array greater_equal(const array& a, const array& b);
array logical_not(const array& a);
array logical_and(const array& a, const array& b);
array logical_or(const array& a, const array& b);
array isnan(const array& a);
array isinf(const array& a);
array isfinite(const array& a);
array where(const array& condition, const array& x, const array& y);

// Complex parts and construction (complex64 <-> float32).
array real(const array& a);
array imag(const array& a);
array make_complex(const array& re, const array& im);

array operator+(const array& a, const array& b);
array operator-(const array& a, const array& b);
array operator*(const array& a, const array& b);
array operator/(const array& a, const array& b);
array operator-(const array& a);
array operator<(const array& a, const array& b);
array operator<=(const array& a, const array& b);
array operator>(const array& a, const array& b);
array operator>=(const array& a, const array& b);

// ---- reductions (all axes when none are given) ----
array sum(const array& a, bool keepdims = false);
array sum(const array& a, const std::vector<int>& axes, bool keepdims = false);
array sum(const array& a, int axis, bool keepdims = false);
array mean(const array& a, bool keepdims = false);
array mean(const array& a, const std::vector<int>& axes, bool keepdims = false);
array mean(const array& a, int axis, bool keepdims = false);
array max(const array& a, bool keepdims = false);
array max(const array& a, const std::vector<int>& axes, bool keepdims = false);
array max(const array& a, int axis, bool keepdims = false);
array min(const array& a, bool keepdims = false);
array min(const array& a, const std::vector<int>& axes, bool keepdims = false);
array min(const array& a, int axis, bool keepdims = false);
array prod(const array& a, const std::vector<int>& axes, bool keepdims = false);
// Population variance / standard deviation unless ddof is given.
array var(const array& a, const std::vector<int>& axes, bool keepdims = false, int ddof = 0);
array var(const array& a, int axis, bool keepdims = false, int ddof = 0);
array std(const array& a, const std::vector<int>& axes, bool keepdims = false, int ddof = 0);
array std(const array& a, int axis, bool keepdims = false, int ddof = 0);
array logsumexp(const array& a, const std::vector<int>& axes, bool keepdims = false);
array argmax(const array& a, int axis, bool keepdims = false);  // int32
array argmin(const array& a, int axis, bool keepdims = false);  // int32
array all(const array& a);
array any(const array& a);
array cumsum(const array& a, int axis);

array softmax(const array& a, int axis = -1);
array softmax(const array& a, const std::vector<int>& axes);

// ---- linear algebra ----
// Matrix product with broadcast batch axes; 1-d operands as in numpy. Batched products run as
// loops of plain 2-d products.
array matmul(const array& a, const array& b);
// Einstein summation. At least the forms "fts,bhfs->bhts" and "bhts,fts->bhfs" and any form
// that maps onto one (batched) matrix product.
array einsum(const std::string& subscripts, const std::vector<array>& operands);
array outer(const array& a, const array& b);

// ---- convolutions (channels-last) ----
// conv1d: input [N, L, C_in], weight [C_out, K, C_in / groups] -> [N, L_out, C_out].
array conv1d(const array& input, const array& weight, int stride = 1, int padding = 0,
             int dilation = 1, int groups = 1);
// conv2d: input [N, H, W, C_in], weight [C_out, KH, KW, C_in / groups] -> [N, H', W', C_out].
array conv2d(const array& input, const array& weight, std::pair<int, int> stride = {1, 1},
             std::pair<int, int> padding = {0, 0}, std::pair<int, int> dilation = {1, 1},
             int groups = 1);
// conv_transpose1d: input [N, L, C_in], weight [C_out, K, C_in] -> [N, (L-1)*s - 2p + K, C_out].
array conv_transpose1d(const array& input, const array& weight, int stride = 1, int padding = 0,
                       int dilation = 1, int groups = 1);
// conv_transpose2d: input [N, H, W, C_in], weight [C_out, KH, KW, C_in].
array conv_transpose2d(const array& input, const array& weight,
                       std::pair<int, int> stride = {1, 1}, std::pair<int, int> padding = {0, 0},
                       std::pair<int, int> dilation = {1, 1}, int groups = 1);

}  // namespace mx
