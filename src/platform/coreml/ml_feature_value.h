// MLFeatureValue: one named value going into or coming out of a model: a multi-array or a
// double-precision scalar. Copies share the multi-array.
#pragma once

#include <memory>

#include "platform/coreml/ml_multi_array.h"

namespace coreml {

// Feature kinds with their platform raw values. `double` is a C++ keyword, so that case is
// called float64.
enum class MLFeatureType : int {
  float64 = 2,
  multiArray = 5,
};

class MLFeatureValue {
 public:
  static MLFeatureValue featureValueWithMultiArray(std::shared_ptr<MLMultiArray> value);
  static MLFeatureValue featureValueWithDouble(double value);

  MLFeatureType type() const { return type_; }
  // The array of a multi-array value; null for any other kind.
  const std::shared_ptr<MLMultiArray>& multiArrayValue() const { return array_; }
  // The scalar of a float64 value; 0 for any other kind.
  double doubleValue() const { return double_; }

 private:
  MLFeatureValue() = default;
  MLFeatureType type_ = MLFeatureType::multiArray;
  std::shared_ptr<MLMultiArray> array_;
  double double_ = 0;
};

}  // namespace coreml
