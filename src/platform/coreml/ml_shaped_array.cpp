/*
 * Copies a multi-array of any supported element type and stride layout into a contiguous row-major
 * list of floats. The offsets are checked for overflow once, then the elements are visited in
 * index order and converted one by one.
 */
#include "platform/coreml/ml_shaped_array.h"

#include <cstring>

#include "platform/coreml/float16.h"
#include "platform/coreml/ml_error.h"

namespace coreml {
namespace {

// The offset is in elements, scaled here to bytes. memcpy reads the value without requiring the
// storage to be aligned.
float elementAt(const unsigned char* base, int64_t offset, MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float32: {
      float v;
      std::memcpy(&v, base + offset * 4, 4);
      return v;
    }
    case MLMultiArrayDataType::float16: {
      uint16_t v;
      std::memcpy(&v, base + offset * 2, 2);
      return float16ToFloat(v);
    }
    case MLMultiArrayDataType::float64: {
      double v;
      std::memcpy(&v, base + offset * 8, 8);
      return static_cast<float>(v);
    }
    case MLMultiArrayDataType::int32: {
      int32_t v;
      std::memcpy(&v, base + offset * 4, 4);
      return static_cast<float>(v);
    }
  }
  return 0;
}

}  // namespace

template <>
MLShapedArray<float>::MLShapedArray(const MLMultiArray& converting) : shape_(converting.shape()) {
  const int64_t count = converting.count();
  scalars_.resize(static_cast<size_t>(count));
  // Past this point no axis is 0, so shape[a] - 1 is never negative.
  if (count == 0) return;
  const auto& shape = converting.shape();
  const auto& strides = converting.strides();
  const size_t rank = shape.size();
  // The largest offset reached bounds every other one; check it once.
  int64_t last = 0;
  // Shape {2, 3} with strides {3, 1} gives 1 * 3 + 2 * 1 = 5.
  for (size_t a = 0; a < rank; ++a) {
    int64_t term;
    if (__builtin_mul_overflow(shape[a] - 1, strides[a] < 0 ? -strides[a] : strides[a], &term) ||
        __builtin_add_overflow(last, term, &last)) {
      throw MLError("multi-array element offsets do not fit 64 bits");
    }
  }
  const auto* base = static_cast<const unsigned char*>(converting.dataPointer());
  std::vector<int64_t> index(rank, 0);
  int64_t offset = 0;
  for (int64_t n = 0; n < count; ++n) {
    scalars_[static_cast<size_t>(n)] = elementAt(base, offset, converting.dataType());
    for (size_t a = rank; a-- > 0;) {  // odometer, last axis fastest
      if (++index[a] < shape[a]) {
        offset += strides[a];
        break;
      }
      // Takes the axis back to its start before the next one steps. Shape {2, 3} with strides {1,
      // 2} visits offsets 0, 2, 4, then 4 - 4 + 1 = 1, 3, 5.
      offset -= strides[a] * (shape[a] - 1);
      index[a] = 0;
    }
  }
}

}  // namespace coreml
