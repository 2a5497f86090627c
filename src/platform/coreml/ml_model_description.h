// What a loaded model declares about its features: names, kinds, and for multi-arrays the shape
// and element type they are constrained to.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreml/ml_feature_value.h"
#include "platform/coreml/ml_multi_array.h"

namespace coreml {

struct MLMultiArrayConstraint {
  std::vector<int64_t> shape;
  MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
};

struct MLFeatureDescription {
  std::string name;
  MLFeatureType type = MLFeatureType::multiArray;
  // An optional input may be left out of a prediction's provider.
  bool isOptional = false;
  // Present exactly for multi-array features.
  std::optional<MLMultiArrayConstraint> multiArrayConstraint;
};

struct MLModelDescription {
  // Keyed by name; std::map orders the names by their UTF-8 bytes, which is the order of their
  // Unicode scalar values.
  std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
  std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
};

}  // namespace coreml
