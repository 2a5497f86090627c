// A model package's manifest.json (see ml_model.h for the format), read and checked.
// Kept apart from the backend so that it can be built and fuzzed on its own. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/coreml/ml_compute_units.h"
#include "platform/coreml/ml_model_description.h"

namespace coreml {

inline constexpr const char* kManifest = "manifest.json";

struct FailureRule {
  bool atLoad = false;
  std::vector<int> units;            // empty: every unit set
  std::vector<int64_t> predictions;  // empty: every prediction
  std::string description;

  bool coversUnits(MLComputeUnits u) const {
    if (units.empty()) return true;
    for (int v : units) {
      if (v == static_cast<int>(u)) return true;
    }
    return false;
  }
  bool coversPrediction(int64_t index) const {
    if (predictions.empty()) return true;
    for (int64_t v : predictions) {
      if (v == index) return true;
    }
    return false;
  }
};

struct Manifest {
  std::vector<MLFeatureDescription> inputs;  // in program argument order
  std::vector<MLFeatureDescription> outputs; // in program result order
  std::vector<FailureRule> failures;
  nlohmann::json source;                     // as parsed
  std::string text;                          // as read, written unchanged into the compiled model
};

// Reads folder/manifest.json: a regular file of at most vora::kJsonFileLimit bytes, JSON under
// the project's limits (platform/json_reading.h). `what` names the folder's kind in errors
// ("model package", "compiled model"). Throws MLError naming the problem.
Manifest readManifest(const std::filesystem::path& folder, const char* what);

}  // namespace coreml
