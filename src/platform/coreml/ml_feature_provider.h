// Feature providers: named feature values handed to a prediction and returned by it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/coreml/ml_feature_value.h"

namespace coreml {

class MLFeatureProvider {
 public:
  virtual ~MLFeatureProvider() = default;
  virtual std::set<std::string> featureNames() const = 0;
  // The value of that name, or none when the provider has no such feature.
  virtual std::optional<MLFeatureValue> featureValueForName(const std::string& name) const = 0;
};

// A provider over a fixed map of name to value, copied at construction.
class MLDictionaryFeatureProvider final : public MLFeatureProvider {
 public:
  explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> dictionary)
      : dictionary_(std::move(dictionary)) {}
  std::set<std::string> featureNames() const override;
  std::optional<MLFeatureValue> featureValueForName(const std::string& name) const override;

 private:
  std::map<std::string, MLFeatureValue> dictionary_;
};

}  // namespace coreml
