/*
 * Computes strides and element counts for arrays that either own zeroed storage or wrap storage
 * held by an owner. Both constructors refuse negative dimensions, unknown types and products
 * beyond 64 bits, so later code can rely on the count.
 */
#include "platform/coreml/ml_multi_array.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/coreml/ml_error.h"

namespace coreml {

int64_t elementSize(MLMultiArrayDataType dataType) {
  switch (dataType) {
    case MLMultiArrayDataType::float16: return 2;
    case MLMultiArrayDataType::float32: return 4;
    case MLMultiArrayDataType::float64: return 8;
    case MLMultiArrayDataType::int32: return 4;
  }
  throw MLError("unknown multi-array data type " + std::to_string(static_cast<int>(dataType)));
}

std::vector<int64_t> rowMajorStrides(const std::vector<int64_t>& shape) {
  std::vector<int64_t> strides(shape.size(), 1);
  int64_t stride = 1;
  // Goes from the last axis to the first: {2, 3, 4} gives strides {12, 4, 1}.
  for (size_t i = shape.size(); i-- > 0;) {
    if (shape[i] < 0) throw MLError("multi-array shape has a negative dimension");
    strides[i] = stride;
    // The first axis is multiplied in too, though no stride uses the result, so the whole product
    // is known to fit.
    if (__builtin_mul_overflow(stride, shape[i] == 0 ? 1 : shape[i], &stride)) {
      throw MLError("multi-array shape is too large");
    }
  }
  return strides;
}

MLMultiArray::MLMultiArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType)
    : shape_(shape), strides_(rowMajorStrides(shape)), dataType_(dataType) {
  const int64_t size = elementSize(dataType);
  for (int64_t d : shape) count_ *= d;  // cannot overflow: bounded by the strides
  int64_t bytes = 0;
  if (__builtin_mul_overflow(count_, size, &bytes)) throw MLError("multi-array shape is too large");
  // calloc may return null for zero bytes, which would look like a failed allocation, so an empty
  // array gets one byte.
  void* p = std::calloc(static_cast<size_t>(bytes == 0 ? 1 : bytes), 1);
  if (p == nullptr) throw MLError("cannot allocate a multi-array of " + std::to_string(bytes) + " bytes");
  owner_ = std::shared_ptr<void>(p, std::free);
  data_ = p;
}

MLMultiArray::MLMultiArray(void* dataPointer, std::vector<int64_t> shape,
                           MLMultiArrayDataType dataType, std::vector<int64_t> strides,
                           std::shared_ptr<void> owner)
    : shape_(std::move(shape)), strides_(std::move(strides)), dataType_(dataType),
      data_(dataPointer), owner_(std::move(owner)) {
  if (shape_.size() != strides_.size()) throw MLError("multi-array shape and strides differ in length");
  // Called only for its throw on an unknown type.
  elementSize(dataType);
  for (int64_t d : shape_) {
    if (d < 0) throw MLError("multi-array shape has a negative dimension");
    if (__builtin_mul_overflow(count_, d, &count_)) throw MLError("multi-array shape is too large");
  }
}

bool MLMultiArray::isRowMajor() const {
  int64_t expected = 1;
  for (size_t i = shape_.size(); i-- > 0;) {
    // Shape {2, 1, 3} with strides {3, 99, 1} passes, since an axis of size 1 is never stepped
    // along; a first stride of 4 would leave a gap and fail.
    if (shape_[i] != 1 && strides_[i] != expected) return false;
    expected *= shape_[i];
  }
  return true;
}

}  // namespace coreml
