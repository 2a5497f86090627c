// MLModel: compiling a model package, loading a compiled model with chosen compute units, and
// running predictions.
//
// Model package (a folder, by convention named *.mlpackage):
//   manifest.json  {"inputs": [feature...], "outputs": [feature...], "failures": [rule...]}
//     feature: {"name": text, "type": "multiArray" (default) | "double",
//               "shape": [n...], "dataType": "float32" | "float16" | "double" | "int32",
//               "optional": false (default) | true}
//               (shape and dataType for multi-arrays only; names unique within their list; an
//               optional input left out reaches the program as None)
//     rule (optional, lets tests make a unit set fail):
//              {"stage": "load" | "predict", "units": [raw value...] (absent: every unit set),
//               "predictions": [index...] (predict only; absent: every prediction),
//               "description": text (optional)}
//   program.ts     TorchScript source of a module method `def forward(self, <one argument per
//                  input, in manifest order>)` returning one value per output, in manifest
//                  order: a tensor, or a tuple for several outputs; a tensor becomes a
//                  multi-array output (float32, float16, float64 or int32, strides kept; a
//                  sparse or opaque layout, or a tensor without storage, fails the
//                  prediction), a number a double output.
// Compiled model (a folder, by convention *.mlmodelc): manifest.json as read, and model.pt,
// the compiled and frozen program.
//
// Prediction index: every prediction call in the process, on any model, takes the next index
// from 0; a "predict" rule fails the calls whose index it lists (or all) while the model's
// compute units are among its units.
//
// Thread safety: compileModel and loading may run on any thread. A model may be used from any
// thread; its predictions run one at a time.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/coreml/ml_compute_units.h"
#include "platform/coreml/ml_feature_provider.h"
#include "platform/coreml/ml_model_description.h"

namespace coreml {

struct MLModelConfiguration {
  MLComputeUnits computeUnits = MLComputeUnits::all;
};

class MLModel {
 public:
  // Checks the package at `at`, compiles and optimises its program and writes the compiled model
  // into a new hidden folder beside the package (".<package name>-XXXXXX.mlmodelc"), so that
  // it is on the same file system as a cache next to the package and moving it there is an
  // atomic rename. Returns that folder; the caller moves or keeps it. On error nothing is left
  // behind. Throws MLError naming the problem.
  static std::filesystem::path compileModel(const std::filesystem::path& at);

  // Loads the compiled model at `contentsOf`. Throws MLError when the folder is missing, empty
  // or broken, or when a "load" rule of the model names the configuration's compute units.
  MLModel(const std::filesystem::path& contentsOf, const MLModelConfiguration& configuration);
  ~MLModel();
  MLModel(const MLModel&) = delete;
  MLModel& operator=(const MLModel&) = delete;

  const MLModelDescription& modelDescription() const;
  const MLModelConfiguration& configuration() const;

  // Runs the program on the provider's values for the model's inputs (multi-arrays of the
  // declared shape, any element type, converted to the declared one; doubles for double inputs).
  // Returns one value per declared output. Throws MLError for a missing or mismatched input, a
  // failure rule, an error of the program, or a result that does not match the outputs.
  std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& from) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace coreml
