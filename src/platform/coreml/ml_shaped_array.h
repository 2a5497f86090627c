// MLShapedArray: a logical (row-major, contiguous) copy of a multi-array converted to T.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/coreml/ml_multi_array.h"

namespace coreml {

// Honours the source's strides (any, zero included) and converts any of its element types.
// Only T = float is provided. Throws MLError when an element offset does not fit 64 bits.
template <typename T>
class MLShapedArray {
 public:
  explicit MLShapedArray(const MLMultiArray& converting);
  const std::vector<int64_t>& shape() const { return shape_; }
  const std::vector<T>& scalars() const { return scalars_; }

 private:
  std::vector<int64_t> shape_;
  std::vector<T> scalars_;
};

}  // namespace coreml
