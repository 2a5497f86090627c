// MLMultiArray: an n-dimensional array of one element type over a block of storage, with explicit
// strides in elements. Either it owns fresh contiguous storage, or it wraps storage kept alive by
// an owner object (prediction outputs wrap the program's result this way, strides and all).
//
// Thread safety: none of its own; share an array between threads only with outside ordering.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace coreml {

// Element types with their platform raw values. `double` is a C++ keyword, so that case is
// called float64.
enum class MLMultiArrayDataType : int {
  float16 = 65552,
  float32 = 65568,
  float64 = 65600,
  int32 = 131104,
};

// Bytes per element of a data type.
int64_t elementSize(MLMultiArrayDataType dataType);

// Row-major strides in elements for `shape` (an empty axis counts as 1). Throws MLError for a
// negative dimension or when the strides do not fit 64 bits.
std::vector<int64_t> rowMajorStrides(const std::vector<int64_t>& shape);

class MLMultiArray {
 public:
  // New contiguous row-major storage of product(shape) elements, zero-filled.
  // Throws MLError for a negative dimension or when the byte size does not fit 64 bits.
  MLMultiArray(const std::vector<int64_t>& shape, MLMultiArrayDataType dataType);

  // Wraps storage that `owner` keeps alive for as long as this array lives. `strides` are in
  // elements, one per axis. Nothing is copied or checked beyond the axis counts (MLError).
  MLMultiArray(void* dataPointer, std::vector<int64_t> shape, MLMultiArrayDataType dataType,
               std::vector<int64_t> strides, std::shared_ptr<void> owner);

  const std::vector<int64_t>& shape() const { return shape_; }
  const std::vector<int64_t>& strides() const { return strides_; }
  MLMultiArrayDataType dataType() const { return dataType_; }
  // First element of the storage; valid while this array lives.
  void* dataPointer() const { return data_; }
  // Product of the shape (1 for an empty shape).
  int64_t count() const { return count_; }
  // True when the elements lie in row-major order with no gaps (axes of size 1 may have any
  // stride), so that the storage can be read as one block of count() elements.
  bool isRowMajor() const;

 private:
  std::vector<int64_t> shape_;
  std::vector<int64_t> strides_;
  MLMultiArrayDataType dataType_;
  int64_t count_ = 1;
  void* data_ = nullptr;
  std::shared_ptr<void> owner_;
};

}  // namespace coreml
