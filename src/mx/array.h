// mx::array: an n-dimensional array with the semantics of the array framework the models are
// written for. Values are immutable once made; copying an array shares its storage (cheap).
// Computation happens eagerly inside each operation; eval/async_eval are synchronisation points
// kept where the models put them.
//
// Thread safety: distinct arrays may be used from different threads at once; an array may be
// read from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mx/dtype.h"

namespace mx {

using Shape = std::vector<int64_t>;
using Strides = std::vector<int64_t>;

// Every failure of the array layer: one line of text, no backtrace. Shape errors name the shapes.
class error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ArrayImpl;  // defined by the implementation; holds the backing tensor

class array {
 public:
  // Scalars (0-d arrays).
  array(float value);  // NOLINT(google-explicit-constructor): scalars mix freely with arrays
  array(double value, Dtype dtype);
  array(int value, Dtype dtype = int32);
  array(bool value);

  // Copies `count_of(shape)` elements of `dtype` from host memory in row-major order.
  array(const void* data, Shape shape, Dtype dtype);
  array(const std::vector<float>& data, Shape shape);
  array(const std::vector<int32_t>& data, Shape shape);
  array(std::initializer_list<float> data, Shape shape);
  array(std::initializer_list<float> data);  // 1-d

  const Shape& shape() const;
  int64_t shape(int axis) const;  // negative axes count from the end
  int ndim() const;
  int64_t size() const;           // element count
  size_t nbytes() const;
  Dtype dtype() const;
  size_t itemsize() const;

  // Row-major contiguous read access to the elements. T must match dtype() exactly
  // (float for float32, uint16_t for float16/bfloat16 bit patterns, int32_t, uint8_t for
  // bool_, std::complex<float> for complex64, ...); throws mx::error otherwise. The pointer
  // stays valid while this array (or a copy of it) lives.
  template <typename T>
  const T* data() const;

  // The single element of a size-1 array converted to T (float, double, int32_t, int64_t, bool).
  template <typename T>
  T item() const;

  // Copies all elements, converted to float32, into a new vector in row-major order.
  std::vector<float> to_float_vector() const;
  // Copies all elements into `dst` (nbytes() bytes) in row-major order without conversion.
  void copy_to(void* dst) const;

  // Internal: the implementation's handle.
  explicit array(std::shared_ptr<ArrayImpl> impl);
  const std::shared_ptr<ArrayImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<ArrayImpl> impl_;
};

// A new row-major contiguous array of `shape` and `dtype` whose storage `fill` writes in place:
// `fill(data)` gets the uninitialised storage (count_of(shape) elements in dtype's storage
// layout, 64-byte aligned, null when the array is empty) and must write every element before it
// returns. The storage comes from the backend's allocator, so large blocks reuse memory that is
// already faulted in. Throws mx::error for an invalid shape or when memory runs out; an exception
// from `fill` passes through unchanged and no array is made. Runs `fill` on the calling thread.
array make_array(Shape shape, Dtype dtype, const std::function<void(void* data)>& fill);

// Element count of a shape; throws mx::error on negative dimensions or overflow.
int64_t count_of(const Shape& shape);
std::string shape_string(const Shape& shape);  // "[2, 3, 4]"

}  // namespace mx
