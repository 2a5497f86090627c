/*
 * Makes feature values tagged with their kind and finds them by name in a fixed map, the form in
 * which a prediction hands back its outputs.
 */
#include "platform/coreml/ml_feature_provider.h"

namespace coreml {

MLFeatureValue MLFeatureValue::featureValueWithMultiArray(std::shared_ptr<MLMultiArray> value) {
  MLFeatureValue v;
  v.type_ = MLFeatureType::multiArray;
  v.array_ = std::move(value);
  return v;
}

MLFeatureValue MLFeatureValue::featureValueWithDouble(double value) {
  MLFeatureValue v;
  v.type_ = MLFeatureType::float64;
  v.double_ = value;
  return v;
}

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& [name, value] : dictionary_) names.insert(name);
  return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValueForName(
    const std::string& name) const {
  auto it = dictionary_.find(name);
  // A prediction takes the empty optional as an input left out, which only optional inputs allow.
  if (it == dictionary_.end()) return std::nullopt;
  return it->second;
}

}  // namespace coreml
