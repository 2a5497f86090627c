// Private to the array layer's .cpp files: the libtorch side of mx::array. Nothing outside
// src/mx includes this header (it pulls in libtorch).
#pragma once

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mx/array.h"
#include "mx/profile.h"

namespace mx {

struct ArrayImpl {
  ArrayImpl(at::Tensor tensor, Dtype type, bool weak_scalar = false);

  at::Tensor t;  // storage; unsigned 16/32/64-bit types live in the signed type of their width
  Dtype dtype;
  Shape shape;
  bool weak;  // a C++ float scalar: adopts the floating type of the array it meets

  // Row-major copy made on the first data() call of a non-contiguous array.
  mutable std::once_flag contiguous_once;
  mutable at::Tensor contiguous;
};

namespace detail {

// Sets threads and the warning handler once per process.
void ensure_init();

// Torch element type that stores `t`, and the type arithmetic on `t` is computed in
// (float32 for the half types, int64 for the unsigned types torch lacks).
c10::ScalarType storage_type(Dtype t);
c10::ScalarType compute_type(Dtype t);
Dtype dtype_of(c10::ScalarType s);
Dtype promote(Dtype a, Dtype b);
// Promotion of two operands including the weak float scalar rule.
Dtype promote(const array& a, const array& b);

inline const at::Tensor& T(const array& a) { return a.impl()->t; }
// Values of `a` as a tensor of compute_type(target) (unsigned types widened, halves in float32).
at::Tensor compute(const array& a, Dtype target);
// Wraps a computed tensor as an array of `type`, rounding once into the storage type.
array result(const at::Tensor& t, Dtype type);
// Wraps a tensor whose storage already is storage_type(type) (views, data movement).
array wrap(at::Tensor t, Dtype type);
inline array wrap_like(at::Tensor t, const array& like) { return wrap(std::move(t), like.dtype()); }

int normalize_axis(int axis, int ndim, const char* op);
std::vector<int64_t> normalize_axes(const std::vector<int>& axes, int ndim, const char* op);
Shape to_shape(c10::IntArrayRef sizes);
inline c10::IntArrayRef dims(const Shape& s) { return c10::IntArrayRef(s.data(), s.size()); }

[[noreturn]] void fail(const std::string& op, const std::string& what);
std::string one_line(const std::string& text);
std::string shapes_of(std::initializer_list<const array*> arrays);

// Runs `f` under inference mode with libtorch failures turned into one-line mx::error texts
// that name the operation and the operand shapes.
template <typename F>
auto guarded(const char* op, std::initializer_list<const array*> operands, F&& f) -> decltype(f()) {
  ensure_init();
  profile::Scope timed(op);
  c10::InferenceMode inference;
  try {
    return f();
  } catch (const mx::error&) {
    throw;
  } catch (const c10::Error& e) {
    fail(op, one_line(e.msg()) + " (" + shapes_of(operands) + ")");
  } catch (const std::bad_alloc&) {
    fail(op, "out of memory (" + shapes_of(operands) + ")");
  } catch (const std::exception& e) {
    fail(op, one_line(e.what()) + " (" + shapes_of(operands) + ")");
  }
}

}  // namespace detail
}  // namespace mx
