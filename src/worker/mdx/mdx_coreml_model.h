// MdxCoreMLModel: the open CoreML model of an mdx folder, with one multi-array input "spec" and
// one multi-array output "out", both in the CoreML spectrum layout [1, 4, dim_f, dim_t].
#pragma once

#include <filesystem>

#include "platform/coreml/ml_model.h"

namespace vora {

struct MdxCoreMLModel {
  // Loads the compiled model at `compiled`; throws coreml::MLError.
  MdxCoreMLModel(const std::filesystem::path& compiled, const coreml::MLModelConfiguration& configuration)
      : model(compiled, configuration) {}
  coreml::MLModel model;
};

}  // namespace vora
