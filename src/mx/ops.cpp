// Creation, shape, gather, element-wise and reduction operations.
#include "mx/ops.h"

#include <algorithm>
#include <numeric>

#include "mx/backend.h"
#include "mx/fused_rows.h"
#include "mx/tiles.h"

namespace mx {

using detail::compute;
using detail::dims;
using detail::fail;
using detail::guarded;
using detail::normalize_axes;
using detail::normalize_axis;
using detail::result;
using detail::T;
using detail::wrap;

namespace {

// Shapes line up at their last axes, and an axis one of them lacks counts as 1. {3, 1} against {4}
// gives n = 2: axis 0 pairs 3 with 1, axis 1 pairs 1 with 4, and the result is {3, 4}. The
// function is symmetric, so a caller that allows stretching in one direction only must compare the
// result itself, as broadcast_to does.
Shape broadcast_shape(const char* op, const Shape& a, const Shape& b) {
  size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (size_t i = 0; i < n; ++i) {
    int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da != db && da != 1 && db != 1)
      fail(op, "cannot broadcast shapes " + shape_string(a) + " and " + shape_string(b));
    // When one side is 1 the other wins even if it is 0, so an empty axis stays empty: 0 against 1
    // gives 0, not 1.
    out[i] = da == 1 ? db : da;
  }
  return out;
}

// Floating type a unary float function returns for `t` (integers become float32).
Dtype float_result(Dtype t) { return is_floating_point(t) || t == complex64 ? t : float32; }

// x + y for float32 tensors of one shape whose memory orders differ in their fastest axis (a
// row-major array and the channels-first view of channels-last data, say): where x's fast axis
// is the longer one, the backend reads y element by element across rows, which cost ten times
// the plain sum. Here the sum is taken in tiles of the two fast axes, so that both are read a
// cache line at a time; the result has the memory order of x. Returns an undefined tensor when
// the case does not apply.
at::Tensor add_across_layouts(const at::Tensor& x, const at::Tensor& y) {
  // The sum needs equal sizes because it does no broadcasting. Dense, non-overlapping memory makes
  // the stride sort below yield a gapless row-major order. Under 65536 elements the plain sum is
  // left to run.
  const int64_t n = x.dim();
  if (n < 2 || x.scalar_type() != at::kFloat || y.scalar_type() != at::kFloat || x.sizes() != y.sizes() ||
      x.numel() < (int64_t{1} << 16) || !x.is_non_overlapping_and_dense() || !y.is_non_overlapping_and_dense()) {
    return {};
  }
  // Axes in x's memory order, slowest first; x is row-major in that order.
  std::vector<int64_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), int64_t{0});
  // Descending strides put the slowest axis first. The sort is stable, so axes with equal strides,
  // which happens when one has size 1, keep their relative order.
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return x.stride(a) > x.stride(b); });
  // One permutation is applied to both tensors, so index d names the same logical axis in xp and
  // yp although their strides differ.
  const at::Tensor xp = x.permute(order), yp = y.permute(order);
  int64_t fast = -1;  // y's unit-stride axis in that order
  for (int64_t d = 0; d < n; ++d) {
    // Axes of size 1 are skipped because their stride moves nothing and may be 1 without being the
    // fast axis.
    if (yp.size(d) > 1 && yp.stride(d) == 1) fast = d;
  }
  // The backend handles the other case (x's fast axis the shorter one) at full speed itself.
  if (fast < 0 || fast == n - 1 || yp.size(fast) < 8 || xp.size(n - 1) < yp.size(fast)) return {};
  // The checks above leave xp with a last axis of 8 or more elements and the smallest stride,
  // which is 1 in dense memory. That is why the inner loops can index rows of x and of the output
  // directly by q.
  at::Tensor out = at::empty_like(x);  // keeps x's memory order
  const at::Tensor op = out.permute(order);
  const float* xd = xp.data_ptr<float>();
  const float* yd = yp.data_ptr<float>();
  float* od = op.data_ptr<float>();
  // The other axes as one outer index.
  std::vector<int64_t> outerAxes;
  // What is left after removing the two fast axes is flattened to one count. With n == 2 there are
  // no such axes and outer stays 1.
  int64_t outer = 1;
  for (int64_t d = 0; d < n - 1; ++d) {
    if (d != fast) {
      outerAxes.push_back(d);
      outer *= xp.size(d);
    }
  }
  // Tasks of kTile rows of the fast axis of y by kSpan columns of the fast axis of x; each tile
  // of y is first copied out in x's order, then added to x's rows.
  constexpr int64_t kTile = 32, kSpan = 512;
  // P runs along y's fast axis and Q along x's. xs is the step in x from one p to the next, and ys
  // the step in y from one q to the next; the other two steps are 1.
  const int64_t P = xp.size(fast), Q = xp.size(n - 1);
  const int64_t xs = xp.stride(fast), ys = yp.stride(n - 1);
  // Both divisions round up so that a partial tile at the end gets its own task: P = 100 gives
  // (100 + 31) / 32 = 4 tiles, Q = 1000 gives (1000 + 511) / 512 = 2 spans.
  const int64_t tilesP = (P + kTile - 1) / kTile, spansQ = (Q + kSpan - 1) / kSpan;
  // Each task writes its own rectangle of the output and only reads x and y, so tasks can run in
  // any order and on several threads. The buffer is local to each call for the same reason.
  detail::parallel_tiles(outer * tilesP * spansQ, [&](int64_t begin, int64_t end) {
    float buf[kTile * kTile];
    for (int64_t task = begin; task < end; ++task) {
      // The task number splits into an outer index and a place inside the P by Q plane. With 4
      // tiles and 2 spans, task 21 is outer index 21 / 8 = 2 and place 21 % 8 = 5.
      int64_t rest = task / (tilesP * spansQ), xo = 0, yo = 0;
      // The outer index is unpacked from the last outer axis to the first, like digits of a
      // mixed-radix number. Two offsets are kept because the same index lands at different places
      // in x and in y.
      for (auto it = outerAxes.rbegin(); it != outerAxes.rend(); ++it) {
        const int64_t i = rest % xp.size(*it);
        rest /= xp.size(*it);
        xo += i * xp.stride(*it);
        yo += i * yp.stride(*it);
      }
      const int64_t within = task % (tilesP * spansQ);
      // Place 5 with 2 spans is tile 5 / 2 = 2 and span 5 % 2 = 1, so p starts at 64 and q at 512.
      // The std::min calls cut the last tile and span to the real extents.
      const int64_t p0 = (within / spansQ) * kTile, p1 = std::min(P, p0 + kTile);
      const int64_t s0 = (within % spansQ) * kSpan, s1 = std::min(Q, s0 + kSpan);
      // A span is worked off in squares of at most 32 by 32, which is what buf holds.
      for (int64_t q0 = s0; q0 < s1; q0 += kTile) {
        const int64_t q1 = std::min(s1, q0 + kTile);
        for (int64_t q = q0; q < q1; ++q) {
          const float* yr = yd + yo + q * ys + p0;
          // Reads run along y's unit stride while writes go down a column of buf, so this loop is
          // the transposition. A row of buf then holds consecutive q for one p, the order x has.
          for (int64_t p = 0; p < p1 - p0; ++p) buf[p * kTile + (q - q0)] = yr[p];
        }
        for (int64_t p = p0; p < p1; ++p) {
          const float* xr = xd + xo + p * xs;
          // The pointer is shifted back by q0 so that br[q] and xr[q] share one index: at q == q0
          // it reads column 0 of the buffer row.
          const float* br = buf + (p - p0) * kTile - q0;
          float* orow = od + xo + p * xs;
          // The output can use x's offsets xo and xs because empty_like gave it x's strides.
          for (int64_t q = q0; q < q1; ++q) orow[q] = xr[q] + br[q];
        }
      }
    }
  });
  return out;
}

// Shared path of the arithmetic operations: both operands are brought to their promoted type r, f
// runs on the tensors, and the result is stored as r. The broadcast_shape call is there only for
// its error, which names the operation and both shapes; the broadcasting itself happens inside f.
// With integers_to_float, an integral r is replaced by float32 before the operands are converted,
// so f sees floats.
template <typename F>
array binary(const char* op, const array& a, const array& b, F&& f, bool integers_to_float = false) {
  return guarded(op, {&a, &b}, [&] {
    broadcast_shape(op, a.shape(), b.shape());
    Dtype r = detail::promote(a, b);
    if (integers_to_float && is_integral(r)) r = float32;
    return result(f(compute(a, r), compute(b, r)), r);
  });
}

// Like binary, but the promoted type serves only the comparison and the result is stored as bool_.
// Comparing an integer array with a float one therefore takes place in their common type.
template <typename F>
array compare(const char* op, const array& a, const array& b, F&& f) {
  return guarded(op, {&a, &b}, [&] {
    broadcast_shape(op, a.shape(), b.shape());
    Dtype r = detail::promote(a, b);
    return result(f(compute(a, r), compute(b, r)), bool_);
  });
}

// The operand is converted before f runs, so an integer array is computed in float32, while
// floating and complex arrays keep their type.
template <typename F>
array unary_float(const char* op, const array& a, F&& f) {
  return guarded(op, {&a}, [&] {
    Dtype r = float_result(a.dtype());
    return result(f(compute(a, r)), r);
  });
}

// Keeps the operand's type, except that bool is computed and returned as int32 so that f works on
// numbers.
template <typename F>
array unary_same(const char* op, const array& a, F&& f) {
  return guarded(op, {&a}, [&] {
    Dtype r = a.dtype() == bool_ ? int32 : a.dtype();
    return result(f(compute(a, r)), r);
  });
}

// Folds the promotion over the list from left to right. It reads front(), so the list must not be
// empty; concatenate and stack check that before they call it.
Dtype storage_common(const std::vector<array>& arrays) {
  Dtype r = arrays.front().dtype();
  for (const auto& a : arrays) r = detail::promote(r, a.dtype());
  return r;
}

// Goes through T rather than compute, so joined arrays stay in their storage type and the caller
// can wrap the joined tensor directly.
at::Tensor as_storage(const array& a, Dtype type) {
  if (a.dtype() == type) return T(a);
  return T(astype(a, type));
}

}  // namespace

// ---- creation ----

array zeros(const Shape& shape, Dtype dtype) {
  return guarded("zeros", {}, [&] {
    count_of(shape);
    // Built in the storage type and wrapped as it is, whereas full below builds in the compute
    // type and hands over to result for the requested dtype.
    return wrap(at::zeros(dims(shape), at::TensorOptions().dtype(detail::storage_type(dtype))), dtype);
  });
}

array ones(const Shape& shape, Dtype dtype) {
  return guarded("ones", {}, [&] {
    count_of(shape);
    return wrap(at::ones(dims(shape), at::TensorOptions().dtype(detail::storage_type(dtype))), dtype);
  });
}

// The value arrives as a float, which holds integers exactly only up to 2^24: 16777217 becomes
// 16777216 before the dtype is considered. The overload taking an array does not have this limit.
array full(const Shape& shape, float value, Dtype dtype) {
  return guarded("full", {}, [&] {
    count_of(shape);
    auto t = at::full(dims(shape), value, at::TensorOptions().dtype(detail::compute_type(dtype)));
    return result(t, dtype);
  });
}

array full(const Shape& shape, const array& value) {
  return guarded("full", {&value}, [&] {
    count_of(shape);
    // broadcast_to yields a view in which many positions share one element; contiguous gives each
    // position its own memory. The dtype is that of value.
    return contiguous(broadcast_to(value, shape));
  });
}

array zeros_like(const array& a) { return zeros(a.shape(), a.dtype()); }
array ones_like(const array& a) { return ones(a.shape(), a.dtype()); }

array arange(double start, double stop, double step, Dtype dtype) {
  return guarded("arange", {}, [&] {
    // The zero test has to come before the division on the next line.
    if (step == 0.0) fail("arange", "step is zero");
    // A step that points away from stop, or start equal to stop, gives an empty array instead of
    // an error: arange(5, 0, 1) has shape {0}.
    if ((stop - start) / step <= 0) return zeros({0}, dtype);
    // The values are generated in double and converted once at the end, so a narrow dtype does not
    // affect how many elements there are or how they are spaced.
    auto t = at::arange(start, stop, step, at::TensorOptions().dtype(at::kDouble));
    return result(t.to(detail::compute_type(dtype)), dtype);
  });
}

array arange(int64_t stop, Dtype dtype) {
  return guarded("arange", {}, [&] {
    // A negative stop is raised to 0 and gives an empty array. Counting in 64-bit integers keeps
    // the values exact until the conversion.
    auto t = at::arange(std::max<int64_t>(stop, 0), at::TensorOptions().dtype(at::kLong));
    return result(t.to(detail::compute_type(dtype)), dtype);
  });
}

array eye(int64_t n, Dtype dtype) {
  return guarded("eye", {}, [&] {
    return result(at::eye(n, at::TensorOptions().dtype(detail::compute_type(dtype))), dtype);
  });
}

array astype(const array& a, Dtype dtype) {
  if (a.dtype() == dtype) return a;
  return guarded("astype", {&a}, [&] {
    // A complex array converts to a real type through its real part; the imaginary part is
    // dropped. The nested call starts from float32, so it cannot come back to this branch, and
    // complex to complex has already returned above.
    if (a.dtype() == complex64) return astype(wrap(at::real(T(a)), float32), dtype);
    return result(compute(a, dtype), dtype);
  });
}

// Copies only when the elements are not already in row-major order; otherwise the backend hands
// back the same tensor, so the result may share memory with the argument.
array contiguous(const array& a) {
  return guarded("contiguous", {&a}, [&] { return wrap(T(a).contiguous(), a.dtype()); });
}

// The axes are listed slowest first. For channels-last memory seen as {N, C, H, W}, the order {0,
// 2, 3, 1} answers true because the permuted view is plain row-major.
bool stored_in_order(const array& a, const std::vector<int>& axes) {
  return guarded("stored_in_order", {&a}, [&] {
    std::vector<int64_t> order(axes.begin(), axes.end());
    return T(a).permute(order).is_contiguous();
  });
}

array view(const array& a, Dtype dtype) {
  return guarded("view", {&a}, [&] {
    if (a.dtype() == dtype) return a;
    // The bytes are reinterpreted, not converted, and the last axis absorbs the change in element
    // size: 8 uint8 values become 2 float32 values, while 6 are refused because 6 % 4 is 2.
    size_t from = a.itemsize(), to = size_of(dtype);
    if (a.ndim() == 0 && from != to)
      fail("view", "a 0-d array cannot change its element size");
    if (a.ndim() > 0 && (static_cast<size_t>(a.shape(-1)) * from) % to != 0)
      fail("view", "last axis of " + shape_string(a.shape()) + " in " + std::string(dtype_name(a.dtype())) +
                       " does not divide into " + std::string(dtype_name(dtype)));
    // Elements along the last axis must be adjacent before they can be merged into wider ones, so
    // a transposed or stepped array is packed first.
    auto c = T(a).contiguous();
    return wrap(c.view(detail::storage_type(dtype)), dtype);
  });
}

// ---- shape ----

array reshape(const array& a, Shape shape) {
  return guarded("reshape", {&a}, [&] {
    // One entry may be -1 and is worked out from the rest: 24 elements into {2, -1, 3} have known
    // = 6, so the open axis becomes 4.
    int unknown = -1;
    int64_t known = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == -1) {
        if (unknown >= 0) fail("reshape", "more than one -1 in " + shape_string(shape));
        unknown = static_cast<int>(i);
      } else if (shape[i] < 0) {
        fail("reshape", "negative dimension in " + shape_string(shape));
      } else {
        known *= shape[i];
      }
    }
    if (unknown >= 0) {
      // With a 0 among the known sizes the division is undefined, and any length would fit the
      // open axis, so the request is refused.
      if (known == 0 || a.size() % known != 0)
        fail("reshape", "cannot reshape " + shape_string(a.shape()) + " into " + shape_string(shape));
      shape[unknown] = a.size() / known;
    }
    if (count_of(shape) != a.size())
      fail("reshape", "cannot reshape " + shape_string(a.shape()) + " into " + shape_string(shape));
    // The backend returns a view where the strides allow it and a copy where they don't, so
    // callers can't count on either.
    return wrap(T(a).reshape(dims(shape)), a.dtype());
  });
}

array flatten(const array& a, int start_axis, int end_axis) {
  return guarded("flatten", {&a}, [&] {
    // A 0-d array has no axis to normalize, so it becomes one element of shape {1}.
    if (a.ndim() == 0) return reshape(a, {1});
    int s = normalize_axis(start_axis, a.ndim(), "flatten");
    int e = normalize_axis(end_axis, a.ndim(), "flatten");
    if (s > e) fail("flatten", "start axis after end axis");
    return wrap(T(a).flatten(s, e), a.dtype());
  });
}

array squeeze(const array& a) {
  return guarded("squeeze", {&a}, [&] { return wrap(T(a).squeeze(), a.dtype()); });
}

array squeeze(const array& a, const std::vector<int>& axes) {
  return guarded("squeeze", {&a}, [&] {
    // Unlike the overload without axes, this one insists that each named axis has size 1. {1, 3,
    // 1} with axes {0} gives {3, 1}: the trailing 1 was not named and stays.
    auto ax = normalize_axes(axes, a.ndim(), "squeeze");
    Shape out;
    for (int i = 0; i < a.ndim(); ++i) {
      bool drop = std::find(ax.begin(), ax.end(), i) != ax.end();
      if (drop && a.shape(i) != 1)
        fail("squeeze", "axis " + std::to_string(i) + " of " + shape_string(a.shape()) + " is not 1");
      if (!drop) out.push_back(a.shape(i));
    }
    return wrap(T(a).reshape(dims(out)), a.dtype());
  });
}

array squeeze(const array& a, int axis) { return squeeze(a, std::vector<int>{axis}); }

array expand_dims(const array& a, const std::vector<int>& axes) {
  return guarded("expand_dims", {&a}, [&] {
    // The axes refer to positions in the result, so they are normalized against the rank after
    // insertion.
    int out_nd = a.ndim() + static_cast<int>(axes.size());
    auto ax = normalize_axes(axes, out_nd, "expand_dims");
    // Inserting in ascending order puts each new axis at its final position. {3, 4} with axes {0,
    // -1} normalizes to 0 and 3: first {1, 3, 4}, then {1, 3, 4, 1}. In the other order, position
    // 3 would not yet exist in a 2-d tensor.
    std::sort(ax.begin(), ax.end());
    auto t = T(a);
    for (int64_t d : ax) t = t.unsqueeze(d);
    return wrap(t, a.dtype());
  });
}

array expand_dims(const array& a, int axis) { return expand_dims(a, std::vector<int>{axis}); }

array transpose(const array& a, const std::vector<int>& axes) {
  return guarded("transpose", {&a}, [&] {
    if (static_cast<int>(axes.size()) != a.ndim())
      fail("transpose", "permutation of " + std::to_string(axes.size()) + " axes for shape " +
                            shape_string(a.shape()));
    auto ax = normalize_axes(axes, a.ndim(), "transpose");
    // ax[i] is the axis of the source that becomes axis i of the result. The data stays where it
    // is and only the strides are reordered.
    return wrap(T(a).permute(ax), a.dtype());
  });
}

array transpose(const array& a) {
  std::vector<int> axes(a.ndim());
  // Counting up through the reverse iterators fills the list from the back, so rank 3 gives {2, 1,
  // 0}.
  std::iota(axes.rbegin(), axes.rend(), 0);
  return transpose(a, axes);
}

array swapaxes(const array& a, int axis1, int axis2) {
  return guarded("swapaxes", {&a}, [&] {
    int x = normalize_axis(axis1, a.ndim(), "swapaxes");
    int y = normalize_axis(axis2, a.ndim(), "swapaxes");
    return wrap(T(a).transpose(x, y), a.dtype());
  });
}

// The remaining axes keep their order and close the gap, unlike in swapaxes: moving axis 0 of {2,
// 3, 4} to 2 gives {3, 4, 2}, where a swap would give {4, 3, 2}.
array moveaxis(const array& a, int source, int destination) {
  return guarded("moveaxis", {&a}, [&] {
    int s = normalize_axis(source, a.ndim(), "moveaxis");
    int d = normalize_axis(destination, a.ndim(), "moveaxis");
    return wrap(T(a).movedim(s, d), a.dtype());
  });
}

array broadcast_to(const array& a, const Shape& shape) {
  return guarded("broadcast_to", {&a}, [&] {
    count_of(shape);
    // broadcast_shape would also stretch the target, so its result is compared with the request:
    // {3} to {1} yields {3}, which differs, and fails.
    if (broadcast_shape("broadcast_to", a.shape(), shape) != shape || a.ndim() > static_cast<int>(shape.size()))
      fail("broadcast_to", "cannot broadcast " + shape_string(a.shape()) + " to " + shape_string(shape));
    // The result is a view whose stretched axes have stride 0, so several positions read one
    // element. Code that writes in place must copy it first, as pad does.
    return wrap(T(a).expand(dims(shape)), a.dtype());
  });
}

std::vector<array> broadcast_arrays(const std::vector<array>& inputs) {
  if (inputs.empty()) return {};
  Shape s = inputs.front().shape();
  // The common shape is known only after the whole list has been seen, which is why stretching
  // waits for a second pass.
  for (const auto& a : inputs) s = broadcast_shape("broadcast_arrays", s, a.shape());
  std::vector<array> out;
  for (const auto& a : inputs) out.push_back(broadcast_to(a, s));
  return out;
}

namespace {

// One axis of a slice after bounds are resolved: the elements taken are first + i * step for i
// from 0 to count - 1. The step may be negative, and first has no meaning when count is 0.
struct AxisSlice {
  int64_t first;  // index of the first element taken
  int64_t count;
  int64_t step;
};

// Python slice semantics for one axis of length n.
AxisSlice adjust(int64_t start, int64_t stop, int64_t step, int64_t n) {
  if (step == 0) throw error("slice: step is zero");
  // A negative bound counts from the end once, and what is still out of range is clamped. For a
  // negative step the lower clamp is -1, one place before element 0, so that element 0 can be
  // included.
  auto clampi = [&](int64_t v) {
    if (v < 0) {
      v += n;
      if (v < 0) v = step < 0 ? -1 : 0;
    } else if (v >= n) {
      v = step < 0 ? n - 1 : n;
    }
    return v;
  };
  // To walk down through element 0 the stop must lie below -n, since a plain -1 means n - 1. With
  // n = 5, start 4, stop -6 and step -2, stop becomes -1 and the elements are 4, 2, 0.
  start = clampi(start);
  stop = clampi(stop);
  int64_t count = 0;
  // Rounds up, because a last partial step still takes an element: from 1 to 8 by 3 is (7 + 2) / 3
  // = 3 elements, 1, 4 and 7. Bounds that run against the step leave count at 0.
  if (step > 0 && stop > start) count = (stop - start + step - 1) / step;
  if (step < 0 && start > stop) count = (start - stop + (-step) - 1) / (-step);
  return {start, count, step};
}

// Applies a slice of one axis: a view for positive steps, a view plus a flip otherwise.
at::Tensor slice_tensor(at::Tensor t, int64_t dim, const AxisSlice& s, bool& flipped) {
  flipped = false;
  // Returning here keeps an empty slice out of the arithmetic below, where count - 1 would be -1,
  // and reports no flip.
  if (s.count == 0) return t.slice(dim, 0, 0);
  if (s.step > 0) return t.slice(dim, s.first, s.first + (s.count - 1) * s.step + 1, s.step);
  // The backend slices with positive steps only, so the same elements are taken in ascending order
  // and the caller reverses them. For 4, 2, 0 this gives lo = 0 and a slice from 0 to 5 by 2, that
  // is 0, 2, 4.
  int64_t lo = s.first + (s.count - 1) * s.step;
  flipped = true;
  return t.slice(dim, lo, s.first + 1, -s.step);
}

// An empty strides list is accepted and stands for a step of 1 on each axis; start and stop have
// no such default.
void check_slice_args(const char* op, const array& a, const Shape& start, const Shape& stop,
                      const Shape& strides) {
  size_t n = static_cast<size_t>(a.ndim());
  if (start.size() != n || stop.size() != n || (!strides.empty() && strides.size() != n))
    fail(op, "start, stop and strides need one entry per axis of " + shape_string(a.shape()));
}

}  // namespace

array slice(const array& a, const Shape& start, const Shape& stop, const Shape& strides) {
  return guarded("slice", {&a}, [&] {
    check_slice_args("slice", a, start, stop, strides);
    auto t = T(a);
    std::vector<int64_t> flips;
    for (int d = 0; d < a.ndim(); ++d) {
      int64_t step = strides.empty() ? 1 : strides[d];
      auto s = adjust(start[d], stop[d], step, a.shape(d));
      bool f = false;
      t = slice_tensor(t, d, s, f);
      if (f) flips.push_back(d);
    }
    // The reversed axes are collected and flipped in one go, since each flip copies the data. A
    // slice with positive steps throughout stays a view of a.
    if (!flips.empty()) t = t.flip(flips);
    return wrap(t, a.dtype());
  });
}

// Other axes are left whole, so the caller needs no bounds for them. Errors are reported under the
// name slice.
array slice_axis(const array& a, int axis, int64_t start, int64_t stop, int64_t step) {
  return guarded("slice", {&a}, [&] {
    int d = normalize_axis(axis, a.ndim(), "slice");
    auto s = adjust(start, stop, step, a.shape(d));
    bool f = false;
    auto t = slice_tensor(T(a), d, s, f);
    if (f) t = t.flip({d});
    return wrap(t, a.dtype());
  });
}

array slice_update(const array& src, const array& update, const Shape& start, const Shape& stop,
                   const Shape& strides) {
  return guarded("slice_update", {&src, &update}, [&] {
    check_slice_args("slice_update", src, start, stop, strides);
    // The clone leaves src untouched and gives each element its own memory even if src is a
    // broadcast view, so the write below can't show up in other positions.
    auto out = T(src).clone(at::MemoryFormat::Contiguous);
    // region starts as the same memory as out and is narrowed axis by axis, which is how copy_
    // below ends up writing into out.
    auto region = out;
    std::vector<int64_t> flips;
    Shape region_shape;
    for (int d = 0; d < src.ndim(); ++d) {
      int64_t step = strides.empty() ? 1 : strides[d];
      auto s = adjust(start[d], stop[d], step, src.shape(d));
      bool f = false;
      region = slice_tensor(region, d, s, f);
      if (f) flips.push_back(d);
      region_shape.push_back(s.count);
    }
    // The update takes the dtype of src and may be smaller than the region, for example a single
    // value written to all of it.
    auto u = T(broadcast_to(astype(update, src.dtype()), region_shape));
    // The update is flipped rather than the region, because flip returns a copy and writing into
    // that would not reach out. With a reversed axis, the first element of the update still lands
    // on the highest index.
    if (!flips.empty()) u = u.flip(flips);
    region.copy_(u);
    return wrap(out, src.dtype());
  });
}

array as_strided(const array& a, const Shape& shape, const Strides& strides, int64_t offset) {
  return guarded("as_strided", {&a}, [&] {
    if (shape.size() != strides.size())
      fail("as_strided", "shape " + shape_string(shape) + " and strides " + shape_string(strides) +
                             " differ in length");
    int64_t n = count_of(shape);
    // Strides and offset are counted in elements of a in row-major order, so a is packed first and
    // its own strides play no part.
    auto c = T(a).contiguous();
    // An empty shape has to leave here: a size of 0 would make the reach below count as -1 steps.
    if (n == 0) return wrap(at::empty(dims(shape), c.options()), a.dtype());
    // lo and hi become the lowest and highest element the view can touch; negative strides pull lo
    // down and positive ones push hi up. Shape {3}, stride -2 and offset 4 give a reach of -4, so
    // lo = 0 and hi = 4.
    int64_t lo = offset, hi = offset;
    for (size_t i = 0; i < shape.size(); ++i) {
      int64_t reach = (shape[i] - 1) * strides[i];
      (reach < 0 ? lo : hi) += reach;
    }
    if (lo < 0 || hi >= a.size())
      fail("as_strided", "shape " + shape_string(shape) + " with strides " + shape_string(strides) +
                             " and offset " + std::to_string(offset) + " reaches outside " +
                             std::to_string(a.size()) + " elements");
    // The backend accepts no negative strides. The view therefore starts at lo with absolute
    // strides and is flipped on those axes: the example reads 0, 2, 4 and becomes 4, 2, 0.
    Strides positive(strides.size());
    std::vector<int64_t> flips;
    for (size_t i = 0; i < strides.size(); ++i) {
      positive[i] = strides[i] < 0 ? -strides[i] : strides[i];
      if (strides[i] < 0) flips.push_back(static_cast<int64_t>(i));
    }
    // The packed tensor may itself begin in the middle of its storage, so its own offset is added
    // to lo.
    auto t = c.as_strided(dims(shape), dims(positive), c.storage_offset() + lo);
    if (!flips.empty()) t = t.flip(flips);
    return wrap(t, a.dtype());
  });
}

array pad(const array& a, const std::vector<std::pair<int64_t, int64_t>>& widths, float value) {
  return guarded("pad", {&a}, [&] {
    if (static_cast<int>(widths.size()) != a.ndim())
      fail("pad", std::to_string(widths.size()) + " widths for shape " + shape_string(a.shape()));
    // This list serves only the test for all-zero widths below, which hands back a itself without
    // a copy. It also holds for a 0-d array, whose list is empty.
    std::vector<int64_t> p;
    for (int d = a.ndim() - 1; d >= 0; --d) {
      if (widths[d].first < 0 || widths[d].second < 0) fail("pad", "negative width");
      p.push_back(widths[d].first);
      p.push_back(widths[d].second);
    }
    if (std::all_of(p.begin(), p.end(), [](int64_t w) { return w == 0; })) return a;
    auto fill = full({}, value, a.dtype());
    auto t = T(a);
    Shape out = a.shape();
    for (int d = 0; d < a.ndim(); ++d) out[d] += widths[d].first + widths[d].second;
    // The 0-d fill is stretched to the padded shape and then made contiguous, since copying a into
    // a broadcast view would write many positions onto one element.
    auto o = T(fill).expand(dims(out)).contiguous();
    auto region = o;
    // Each step narrows one axis of a view into o to the place where a belongs. For {3} with
    // widths 1 and 2 the output has 6 elements and the region covers 1 to 3.
    for (int d = 0; d < a.ndim(); ++d) region = region.narrow(d, widths[d].first, a.shape(d));
    region.copy_(t);
    return wrap(o, a.dtype());
  });
}

array pad(const array& a, const std::vector<int>& axes, const Shape& low, const Shape& high, float value) {
  return guarded("pad", {&a}, [&] {
    if (axes.size() != low.size() || axes.size() != high.size())
      fail("pad", "axes, low and high differ in length");
    auto ax = normalize_axes(axes, a.ndim(), "pad");
    // Axes that are not named keep a width of 0 on both sides, and the full overload does the
    // rest.
    std::vector<std::pair<int64_t, int64_t>> widths(a.ndim(), {0, 0});
    for (size_t i = 0; i < ax.size(); ++i) widths[ax[i]] = {low[i], high[i]};
    return pad(a, widths, value);
  });
}

array concatenate(const std::vector<array>& arrays, int axis) {
  // Tested ahead of guarded, because the argument list passed to it already reads front().
  if (arrays.empty()) throw error("concatenate: no arrays");
  return guarded("concatenate", {&arrays.front()}, [&] {
    const array& first = arrays.front();
    if (first.ndim() == 0) fail("concatenate", "0-d arrays cannot be concatenated");
    int d = normalize_axis(axis, first.ndim(), "concatenate");
    // The dtype is promoted over the whole list before the first conversion, so an array late in
    // the list can widen the result of all of them.
    Dtype r = storage_common(arrays);
    std::vector<at::Tensor> ts;
    for (const auto& a : arrays) {
      bool ok = a.ndim() == first.ndim();
      // Sizes must agree on each axis except the one being joined. A rank mismatch clears ok
      // first, so the loop does not index past the shorter shape.
      for (int i = 0; ok && i < a.ndim(); ++i) ok = i == d || a.shape(i) == first.shape(i);
      if (!ok)
        fail("concatenate", "shapes " + shape_string(first.shape()) + " and " + shape_string(a.shape()) +
                                " differ outside axis " + std::to_string(axis));
      ts.push_back(as_storage(a, r));
    }
    return wrap(at::cat(ts, d), r);
  });
}

array stack(const std::vector<array>& arrays, int axis) {
  if (arrays.empty()) throw error("stack: no arrays");
  return guarded("stack", {&arrays.front()}, [&] {
    const array& first = arrays.front();
    // The new axis may also go after the last one, hence the rank plus 1: for 2-d inputs, axis 2
    // and axis -1 both put it at the end.
    int d = normalize_axis(axis, first.ndim() + 1, "stack");
    Dtype r = storage_common(arrays);
    std::vector<at::Tensor> ts;
    for (const auto& a : arrays) {
      if (a.shape() != first.shape())
        fail("stack", "shapes " + shape_string(first.shape()) + " and " + shape_string(a.shape()) + " differ");
      ts.push_back(as_storage(a, r));
    }
    return wrap(at::stack(ts, d), r);
  });
}

std::vector<array> split(const array& a, int num_splits, int axis) {
  return guarded("split", {&a}, [&] {
    int d = normalize_axis(axis, a.ndim(), "split");
    if (num_splits <= 0 || a.shape(d) % num_splits != 0)
      fail("split", "axis " + std::to_string(axis) + " of " + shape_string(a.shape()) +
                        " does not split into " + std::to_string(num_splits) + " equal parts");
    std::vector<array> out;
    // Divisibility was checked above, so the pieces come out equal. They are views of a, not
    // copies.
    for (auto& t : T(a).tensor_split(num_splits, d)) out.push_back(wrap(t, a.dtype()));
    return out;
  });
}

std::vector<array> split(const array& a, const Shape& indices, int axis) {
  return guarded("split", {&a}, [&] {
    int d = normalize_axis(axis, a.ndim(), "split");
    std::vector<array> out;
    int64_t n = a.shape(d), prev = 0;
    // k indices give k + 1 pieces; the extra round uses n as the end of the last piece. With n =
    // 10, {3, 7} gives 0 to 3, 3 to 7 and 7 to 10.
    for (size_t i = 0; i <= indices.size(); ++i) {
      int64_t at = i < indices.size() ? indices[i] : n;
      if (at < 0) at += n;
      at = std::clamp<int64_t>(at, 0, n);
      // An index that falls behind an earlier one gives an empty piece, and the next piece goes on
      // from the furthest index so far: {7, 3} with n = 10 gives 0 to 7, an empty one, then 7 to
      // 10.
      int64_t lo = std::min(prev, at);
      out.push_back(wrap(T(a).slice(d, lo, std::max(lo, at)), a.dtype()));
      prev = std::max(prev, at);
    }
    return out;
  });
}

// Repeats each element in place, so {1, 2} twice is {1, 1, 2, 2}; tile repeats the whole array and
// gives {1, 2, 1, 2}.
array repeat(const array& a, int64_t repeats, int axis) {
  return guarded("repeat", {&a}, [&] {
    int d = normalize_axis(axis, a.ndim(), "repeat");
    if (repeats < 0) fail("repeat", "negative repeat count");
    return wrap(T(a).repeat_interleave(repeats, d), a.dtype());
  });
}

array tile(const array& a, const Shape& reps) {
  return guarded("tile", {&a}, [&] {
    for (int64_t r : reps)
      if (r < 0) fail("tile", "negative repetition");
    return wrap(T(a).tile(dims(reps)), a.dtype());
  });
}

// ---- gather ----

namespace {

// Returns the indices as int64 after checking that each lies in 0 to n - 1. Negative indices are
// refused, not counted from the end. The check reads the whole index array, so it costs a pass
// over the data on each gather.
at::Tensor checked_indices(const char* op, const array& indices, int64_t n) {
  if (!is_integral(indices.dtype()) || indices.dtype() == bool_)
    fail(op, "indices must be integers, not " + std::string(dtype_name(indices.dtype())));
  auto idx = compute(indices, int64);
  // The minimum of an empty tensor is an error in the backend, and an empty index list is a valid
  // request, so the range check is skipped for it.
  if (idx.numel() > 0) {
    int64_t lo = idx.min().item<int64_t>(), hi = idx.max().item<int64_t>();
    if (lo < 0 || hi >= n)
      fail(op, "index " + std::to_string(lo < 0 ? lo : hi) + " out of range for axis of size " +
                   std::to_string(n));
  }
  return idx;
}

}  // namespace

array take(const array& a, const array& indices, int axis) {
  return guarded("take", {&a, &indices}, [&] {
    int d = normalize_axis(axis, a.ndim(), "take");
    auto idx = checked_indices("take", indices, a.shape(d));
    // index_select takes a flat index list, so the shape of indices is put back afterwards in
    // place of axis d: {5, 6, 7} taken along axis 1 with indices {2, 3} becomes {5, 2, 3, 7}.
    auto t = T(a).index_select(d, idx.reshape({-1}));
    Shape out(a.shape().begin(), a.shape().begin() + d);
    out.insert(out.end(), indices.shape().begin(), indices.shape().end());
    out.insert(out.end(), a.shape().begin() + d + 1, a.shape().end());
    return wrap(t.reshape(dims(out)), a.dtype());
  });
}

array take(const array& a, int64_t index, int axis) {
  return guarded("take", {&a}, [&] {
    int d = normalize_axis(axis, a.ndim(), "take");
    if (index < 0 || index >= a.shape(d))
      fail("take", "index " + std::to_string(index) + " out of range for axis of size " +
                       std::to_string(a.shape(d)));
    // Removes the axis and returns a view, unlike the overload with an index array, which copies
    // the elements and keeps the axes of its indices.
    return wrap(T(a).select(d, index), a.dtype());
  });
}

array take_along_axis(const array& a, const array& indices, int axis) {
  return guarded("take_along_axis", {&a, &indices}, [&] {
    if (indices.ndim() != a.ndim())
      fail("take_along_axis", "indices " + shape_string(indices.shape()) + " and array " +
                                  shape_string(a.shape()) + " differ in rank");
    int d = normalize_axis(axis, a.ndim(), "take_along_axis");
    auto idx = checked_indices("take_along_axis", indices, a.shape(d));
    Shape sa = a.shape(), si = indices.shape();
    // The gather axis may differ in length between the two, so it is set to 1 in both shapes to
    // keep it out of the broadcast and restored afterwards. For {2, 1, 5} and indices {1, 3, 2} on
    // axis 2, common is {2, 3, 1}, the array expands to {2, 3, 5} and the indices to {2, 3, 2}.
    sa[d] = 1;
    si[d] = 1;
    Shape common = broadcast_shape("take_along_axis", sa, si);
    Shape ea = common, ei = common;
    ea[d] = a.shape(d);
    ei[d] = indices.shape(d);
    auto t = at::gather(T(a).expand(dims(ea)), d, idx.expand(dims(ei)));
    return wrap(t, a.dtype());
  });
}

// ---- element-wise ----

array add(const array& a, const array& b) {
  return binary("add", a, b, [](const at::Tensor& x, const at::Tensor& y) {
    if (x.scalar_type() == at::kBool) return at::logical_or(x, y);
    // An undefined tensor means the tiled path does not apply, for example because the shapes need
    // broadcasting, and the ordinary sum runs instead.
    at::Tensor across = add_across_layouts(x, y);
    return across.defined() ? across : x + y;
  });
}
array subtract(const array& a, const array& b) {
  return binary("subtract", a, b, [](const at::Tensor& x, const at::Tensor& y) {
    // The backend rejects the minus operator on two bool tensors, so the difference of bools is
    // defined here as exclusive or.
    return x.scalar_type() == at::kBool ? at::logical_xor(x, y) : x - y;
  });
}
array multiply(const array& a, const array& b) {
  return binary("multiply", a, b, [](const at::Tensor& x, const at::Tensor& y) {
    return x.scalar_type() == at::kBool ? at::logical_and(x, y) : x * y;
  });
}
array divide(const array& a, const array& b) {
  // The trailing true makes integer operands divide as float32, so 7 / 2 is 3.5; floor_divide is
  // the operation that keeps the integer type.
  return binary("divide", a, b, [](const at::Tensor& x, const at::Tensor& y) { return x / y; }, true);
}
array power(const array& a, const array& b) {
  return binary("power", a, b, [](const at::Tensor& x, const at::Tensor& y) { return at::pow(x, y); });
}
array maximum(const array& a, const array& b) {
  return binary("maximum", a, b, [](const at::Tensor& x, const at::Tensor& y) { return at::maximum(x, y); });
}
array minimum(const array& a, const array& b) {
  return binary("minimum", a, b, [](const at::Tensor& x, const at::Tensor& y) { return at::minimum(x, y); });
}
// The result takes the sign of the divisor and so fits floor_divide: for -7 and 3 the quotient is
// -3 and the remainder 2.
array remainder(const array& a, const array& b) {
  return binary("remainder", a, b, [](const at::Tensor& x, const at::Tensor& y) { return at::remainder(x, y); });
}
array floor_divide(const array& a, const array& b) {
  return binary("floor_divide", a, b,
                [](const at::Tensor& x, const at::Tensor& y) { return at::div(x, y, "floor"); });
}
array logaddexp(const array& a, const array& b) {
  return binary("logaddexp", a, b,
                [](const at::Tensor& x, const at::Tensor& y) { return at::logaddexp(x, y); }, true);
}
array atan2(const array& a, const array& b) {
  return binary("atan2", a, b, [](const at::Tensor& x, const at::Tensor& y) { return at::atan2(x, y); },
                true);
}

array clip(const array& a, const std::optional<array>& lo, const std::optional<array>& hi) {
  if (!lo && !hi) throw error("clip: neither a lower nor an upper bound");
  array r = a;
  // The lower bound is applied first, so the upper one wins if they cross: 5 with bounds 10 and 3
  // goes to 10 and then to 3. Each step promotes types, so a float bound turns an integer array
  // into a float one.
  if (lo) r = maximum(r, *lo);
  if (hi) r = minimum(r, *hi);
  return r;
}

array negative(const array& a) {
  return guarded("negative", {&a}, [&] {
    if (a.dtype() == bool_) fail("negative", "not defined for bool");
    return result(-compute(a, a.dtype()), a.dtype());
  });
}
array abs(const array& a) {
  return guarded("abs", {&a}, [&] {
    // The magnitude of a complex number is real, so the result changes type to float32.
    if (a.dtype() == complex64) return result(at::abs(T(a)), float32);
    // These types have no negative values, so the array is returned without computing anything.
    if (a.dtype() == bool_ || a.dtype() == uint8 || a.dtype() == uint16 || a.dtype() == uint32 ||
        a.dtype() == uint64)
      return a;
    return result(at::abs(compute(a, a.dtype())), a.dtype());
  });
}
array sign(const array& a) { return unary_same("sign", a, [](const at::Tensor& x) { return at::sign(x); }); }
// Integers stay integers here, so a square has to fit the array's own type.
array square(const array& a) { return unary_same("square", a, [](const at::Tensor& x) { return x * x; }); }
array sqrt(const array& a) { return unary_float("sqrt", a, [](const at::Tensor& x) { return at::sqrt(x); }); }
array rsqrt(const array& a) { return unary_float("rsqrt", a, [](const at::Tensor& x) { return at::rsqrt(x); }); }
array reciprocal(const array& a) {
  return unary_float("reciprocal", a, [](const at::Tensor& x) { return at::reciprocal(x); });
}
array exp(const array& a) { return unary_float("exp", a, [](const at::Tensor& x) { return at::exp(x); }); }
array expm1(const array& a) { return unary_float("expm1", a, [](const at::Tensor& x) { return at::expm1(x); }); }
array log(const array& a) { return unary_float("log", a, [](const at::Tensor& x) { return at::log(x); }); }
array log1p(const array& a) { return unary_float("log1p", a, [](const at::Tensor& x) { return at::log1p(x); }); }
array sin(const array& a) { return unary_float("sin", a, [](const at::Tensor& x) { return at::sin(x); }); }
array cos(const array& a) { return unary_float("cos", a, [](const at::Tensor& x) { return at::cos(x); }); }
array tanh(const array& a) { return unary_float("tanh", a, [](const at::Tensor& x) { return at::tanh(x); }); }
array erf(const array& a) { return unary_float("erf", a, [](const at::Tensor& x) { return at::erf(x); }); }
array sigmoid(const array& a) {
  return unary_float("sigmoid", a, [](const at::Tensor& x) { return at::sigmoid(x); });
}
array floor(const array& a) {
  // Integers are already whole; returning early also keeps their dtype, which unary_float would
  // change to float32. ceil and round do the same.
  if (is_integral(a.dtype())) return a;
  return unary_float("floor", a, [](const at::Tensor& x) { return at::floor(x); });
}
array ceil(const array& a) {
  if (is_integral(a.dtype())) return a;
  return unary_float("ceil", a, [](const at::Tensor& x) { return at::ceil(x); });
}
array round(const array& a) {
  if (is_integral(a.dtype())) return a;
  // Halves go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
  return unary_float("round", a, [](const at::Tensor& x) { return at::round(x); });
}

array equal(const array& a, const array& b) {
  return compare("equal", a, b, [](const at::Tensor& x, const at::Tensor& y) { return at::eq(x, y); });
}
array not_equal(const array& a, const array& b) {
  return compare("not_equal", a, b, [](const at::Tensor& x, const at::Tensor& y) { return at::ne(x, y); });
}
array less(const array& a, const array& b) {
  return compare("less", a, b, [](const at::Tensor& x, const at::Tensor& y) { return at::lt(x, y); });
}
array less_equal(const array& a, const array& b) {
  return compare("less_equal", a, b, [](const at::Tensor& x, const at::Tensor& y) { return at::le(x, y); });
}
array greater(const array& a, const array& b) {
  return compare("greater", a, b, [](const at::Tensor& x, const at::Tensor& y) { return at::gt(x, y); });
}
array greater_equal(const array& a, const array& b) {
  return compare("greater_equal", a, b,
                 [](const at::Tensor& x, const at::Tensor& y) { return at::ge(x, y); });
}
array logical_not(const array& a) {
  return guarded("logical_not", {&a}, [&] { return result(at::logical_not(compute(a, a.dtype())), bool_); });
}
array logical_and(const array& a, const array& b) {
  // Built on compare, so operands need not be bool: a nonzero number counts as true, and the
  // result is bool_.
  return compare("logical_and", a, b,
                 [](const at::Tensor& x, const at::Tensor& y) { return at::logical_and(x, y); });
}
array logical_or(const array& a, const array& b) {
  return compare("logical_or", a, b,
                 [](const at::Tensor& x, const at::Tensor& y) { return at::logical_or(x, y); });
}
array isnan(const array& a) {
  return guarded("isnan", {&a}, [&] { return result(at::isnan(compute(a, a.dtype())), bool_); });
}
array isinf(const array& a) {
  return guarded("isinf", {&a}, [&] { return result(at::isinf(compute(a, a.dtype())), bool_); });
}
array isfinite(const array& a) {
  return guarded("isfinite", {&a}, [&] { return result(at::isfinite(compute(a, a.dtype())), bool_); });
}

array where(const array& condition, const array& x, const array& y) {
  return guarded("where", {&condition, &x, &y}, [&] {
    // Run in two steps for the three shapes, and only for the error message. The condition takes
    // part in broadcasting but not in the type promotion, which looks at x and y alone.
    broadcast_shape("where", broadcast_shape("where", condition.shape(), x.shape()), y.shape());
    Dtype r = detail::promote(x, y);
    auto c = compute(condition, bool_);
    return result(at::where(c, compute(x, r), compute(y, r)), r);
  });
}

array real(const array& a) {
  return guarded("real", {&a}, [&] {
    // A real array is its own real part and only changes type if it isn't floating yet, so real
    // and imag return matching types for the same input.
    if (a.dtype() != complex64) return astype(a, float_result(a.dtype()));
    return wrap(at::real(T(a)), float32);
  });
}

array imag(const array& a) {
  return guarded("imag", {&a}, [&] {
    if (a.dtype() != complex64) return zeros(a.shape(), float_result(a.dtype()));
    // A view into the complex data, where real and imaginary parts alternate, so neighbouring
    // elements lie two floats apart.
    return wrap(at::imag(T(a)), float32);
  });
}

array make_complex(const array& re, const array& im) {
  return guarded("make_complex", {&re, &im}, [&] {
    Shape s = broadcast_shape("make_complex", re.shape(), im.shape());
    // Both parts become float32 because the backend builds complex64 from two tensors of that
    // type. They are stretched to the common shape first, so a single value can serve as either
    // part.
    auto r = compute(re, float32).expand(dims(s));
    auto i = compute(im, float32).expand(dims(s));
    return wrap(at::complex(r.contiguous(), i.contiguous()), complex64);
  });
}

array operator+(const array& a, const array& b) { return add(a, b); }
array operator-(const array& a, const array& b) { return subtract(a, b); }
array operator*(const array& a, const array& b) { return multiply(a, b); }
array operator/(const array& a, const array& b) { return divide(a, b); }
array operator-(const array& a) { return negative(a); }
array operator<(const array& a, const array& b) { return less(a, b); }
array operator<=(const array& a, const array& b) { return less_equal(a, b); }
array operator>(const array& a, const array& b) { return greater(a, b); }
array operator>=(const array& a, const array& b) { return greater_equal(a, b); }

// ---- reductions ----

namespace {

// For a 0-d array the list is empty, and reduce then returns the value itself.
std::vector<int> all_axes(const array& a) {
  std::vector<int> axes(a.ndim());
  std::iota(axes.begin(), axes.end(), 0);
  return axes;
}

// Reduces `axes` with f(tensor, dims, keepdims); an empty axis list reduces nothing.
template <typename F>
array reduce(const char* op, const array& a, const std::vector<int>& axes, bool keepdims, Dtype r, F&& f) {
  return guarded(op, {&a}, [&] {
    auto ax = normalize_axes(axes, a.ndim(), op);
    auto t = compute(a, r);
    // The backend takes an empty axis list to mean all axes, so the case must not reach f. The
    // array comes back in the type r.
    if (ax.empty()) return result(t, r);
    // A maximum or minimum over nothing has no value, whereas a sum over an empty axis is 0 and a
    // product is 1, so only these two names are refused.
    for (int64_t d : ax)
      if (a.shape(d) == 0 && (std::string(op) == "max" || std::string(op) == "min"))
        fail(op, "cannot reduce an empty axis of " + shape_string(a.shape()));
    return result(f(t, ax, keepdims), r);
  });
}

// Bools are counted as int32, so three true values sum to 3. Other types keep their own, and sums
// and products must fit it.
Dtype sum_type(Dtype t) { return t == bool_ ? int32 : t; }

}  // namespace

array sum(const array& a, const std::vector<int>& axes, bool keepdims) {
  // The backend widens integer sums to int64; reduce stores the result under the type chosen here,
  // so an int32 array sums to int32.
  return reduce("sum", a, axes, keepdims, sum_type(a.dtype()),
                [](const at::Tensor& t, c10::IntArrayRef d, bool k) { return t.sum(d, k); });
}
array sum(const array& a, bool keepdims) { return sum(a, all_axes(a), keepdims); }
array sum(const array& a, int axis, bool keepdims) { return sum(a, std::vector<int>{axis}, keepdims); }

array mean(const array& a, const std::vector<int>& axes, bool keepdims) {
  // Integers are averaged in float32, so the mean of 1 and 2 is 1.5.
  return reduce("mean", a, axes, keepdims, float_result(a.dtype()),
                [](const at::Tensor& t, c10::IntArrayRef d, bool k) { return t.mean(d, k); });
}
array mean(const array& a, bool keepdims) { return mean(a, all_axes(a), keepdims); }
array mean(const array& a, int axis, bool keepdims) { return mean(a, std::vector<int>{axis}, keepdims); }

array max(const array& a, const std::vector<int>& axes, bool keepdims) {
  return reduce("max", a, axes, keepdims, a.dtype(),
                [](const at::Tensor& t, c10::IntArrayRef d, bool k) { return t.amax(d, k); });
}
array max(const array& a, bool keepdims) { return max(a, all_axes(a), keepdims); }
array max(const array& a, int axis, bool keepdims) { return max(a, std::vector<int>{axis}, keepdims); }

array min(const array& a, const std::vector<int>& axes, bool keepdims) {
  return reduce("min", a, axes, keepdims, a.dtype(),
                [](const at::Tensor& t, c10::IntArrayRef d, bool k) { return t.amin(d, k); });
}
array min(const array& a, bool keepdims) { return min(a, all_axes(a), keepdims); }
array min(const array& a, int axis, bool keepdims) { return min(a, std::vector<int>{axis}, keepdims); }

array prod(const array& a, const std::vector<int>& axes, bool keepdims) {
  return reduce("prod", a, axes, keepdims, sum_type(a.dtype()),
                [](at::Tensor t, c10::IntArrayRef d, bool k) {
                  // The backend multiplies along one axis at a time. Going from the highest axis
                  // down keeps the remaining numbers valid when axes disappear: {2, 3, 4} over {0,
                  // 2} becomes {2, 3} and then {3}. In ascending order, axis 2 would be gone after
                  // the first step.
                  std::vector<int64_t> sorted(d.begin(), d.end());
                  std::sort(sorted.rbegin(), sorted.rend());
                  for (int64_t ax : sorted) t = t.prod(ax, k);
                  return t;
                });
}

array var(const array& a, const std::vector<int>& axes, bool keepdims, int ddof) {
  return reduce("var", a, axes, keepdims, float_result(a.dtype()),
                [ddof](const at::Tensor& t, c10::IntArrayRef d, bool k) {
                  // ddof is subtracted from the number of elements in the divisor. For 1, 2, 3, 4
                  // the squared deviations add up to 5, giving 1.25 with ddof 0 and about 1.67
                  // with ddof 1.
                  return at::var(t, at::OptionalIntArrayRef(d), c10::optional<int64_t>(ddof), k);
                });
}
array var(const array& a, int axis, bool keepdims, int ddof) {
  return var(a, std::vector<int>{axis}, keepdims, ddof);
}
array std(const array& a, const std::vector<int>& axes, bool keepdims, int ddof) {
  return reduce("std", a, axes, keepdims, float_result(a.dtype()),
                [ddof](const at::Tensor& t, c10::IntArrayRef d, bool k) {
                  return at::std(t, at::OptionalIntArrayRef(d), c10::optional<int64_t>(ddof), k);
                });
}
array std(const array& a, int axis, bool keepdims, int ddof) {
  return std(a, std::vector<int>{axis}, keepdims, ddof);
}

// Done as one backend call because exponentials taken separately overflow: two values of 1000 give
// about 1000.69, while exp(1000) is already infinite in float32.
array logsumexp(const array& a, const std::vector<int>& axes, bool keepdims) {
  return reduce("logsumexp", a, axes, keepdims, float_result(a.dtype()),
                [](const at::Tensor& t, c10::IntArrayRef d, bool k) { return at::logsumexp(t, d, k); });
}

namespace {
template <typename F>
array arg_reduce(const char* op, const array& a, int axis, bool keepdims, F&& f) {
  return guarded(op, {&a}, [&] {
    int d = normalize_axis(axis, a.ndim(), op);
    if (a.shape(d) == 0) fail(op, "cannot reduce an empty axis of " + shape_string(a.shape()));
    // Bools are compared as int32. The positions are stored as int32 whatever the type of a,
    // although the backend returns them as int64.
    Dtype c = a.dtype() == bool_ ? int32 : a.dtype();
    return result(f(compute(a, c), d, keepdims), int32);
  });
}
}  // namespace

array argmax(const array& a, int axis, bool keepdims) {
  return arg_reduce("argmax", a, axis, keepdims,
                    [](const at::Tensor& t, int64_t d, bool k) { return t.argmax(d, k); });
}
array argmin(const array& a, int axis, bool keepdims) {
  return arg_reduce("argmin", a, axis, keepdims,
                    [](const at::Tensor& t, int64_t d, bool k) { return t.argmin(d, k); });
}

array all(const array& a) {
  // Follows the usual convention for empty input: all of nothing is true, while any of nothing is
  // false.
  return guarded("all", {&a}, [&] { return result(compute(a, bool_).all(), bool_); });
}
array any(const array& a) {
  return guarded("any", {&a}, [&] { return result(compute(a, bool_).any(), bool_); });
}

array cumsum(const array& a, int axis) {
  return guarded("cumsum", {&a}, [&] {
    int d = normalize_axis(axis, a.ndim(), "cumsum");
    Dtype r = sum_type(a.dtype());
    auto t = compute(a, r);
    // The type is passed explicitly because the backend would otherwise accumulate small integers
    // in int64. {1, 2, 3} gives {1, 3, 6}.
    return result(t.cumsum(d, t.scalar_type()), r);
  });
}

array softmax(const array& a, int axis) {
  return guarded("softmax", {&a}, [&] {
    int d = normalize_axis(axis, a.ndim(), "softmax");
    Dtype r = float_result(a.dtype());
    const at::Tensor t = compute(a, r);
    // Over an inner axis of float32 data, in blocks of whole cache lines (see fused_rows.h).
    int64_t outer = 1, inner = 1;
    // The shape is seen as outer blocks by the softmax axis by inner elements. {8, 32, 64, 64} on
    // axis 1 gives outer = 8 and inner = 4096.
    for (int i = 0; i < d; ++i) outer *= t.size(i);
    for (int i = d + 1; i < a.ndim(); ++i) inner *= t.size(i);
    // The last axis has inner = 1 and goes to the backend, as do other types and arrays under
    // 65536 elements. The example above has 1048576 elements and takes the blocked path.
    if (r == float32 && inner >= 16 && t.size(d) > 0 && t.numel() >= (int64_t{1} << 16)) {
      // softmax_inner_axis gets only pointers and three extents, no strides, so the data has to be
      // packed in row-major order first. empty_like then gives y the same layout.
      const at::Tensor x = t.contiguous();
      at::Tensor y = at::empty_like(x);
      detail::softmax_inner_axis(x.data_ptr<float>(), y.data_ptr<float>(), outer, x.size(d), inner);
      return result(y, r);
    }
    return result(at::softmax(t, d), r);
  });
}

array softmax(const array& a, const std::vector<int>& axes) {
  return guarded("softmax", {&a}, [&] {
    auto ax = normalize_axes(axes, a.ndim(), "softmax");
    Dtype r = float_result(a.dtype());
    auto t = compute(a, r);
    // With no axes each element is normalized against itself alone, and exp(t - t) is 1.
    if (ax.empty()) return result(at::ones_like(t), r);
    // The subtraction in log space avoids overflow for large inputs. Reduced axes are kept with
    // size 1 so that the total broadcasts against t. For two zeros the total is ln 2 and each
    // result is 0.5.
    return result(at::exp(t - at::logsumexp(t, ax, true)), r);
  });
}

}  // namespace mx
