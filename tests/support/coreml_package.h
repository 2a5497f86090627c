// Builders for model packages of the CoreML stand-in (see platform/coreml/ml_model.h for the
// format): a manifest and a TorchScript program written into a folder, nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vora::test {

// One manifest feature entry: a multi-array of that shape and data type name
// ("float32", "float16", "double", "int32").
nlohmann::json multiArrayFeature(const std::string& name, const std::vector<int64_t>& shape,
                                 const std::string& dataType = "float32");

// Writes `folder` (created if needed) with manifest.json = `manifest` and program.ts = `program`.
void writeModelPackage(const std::filesystem::path& folder, const nlohmann::json& manifest,
                       const std::string& program);

// A package with one float32 input and one float32 output of `shape` whose program is
// "def forward(self, <input>):\n    return " + `body`; failure rules are added when given.
void writeSimplePackage(const std::filesystem::path& folder, const std::string& inputName,
                        const std::string& outputName, const std::vector<int64_t>& shape,
                        const std::string& body,
                        const nlohmann::json& failures = nlohmann::json());

// All files below `folder` (relative paths, sorted), for checking what a step left behind.
std::vector<std::string> listTree(const std::filesystem::path& folder);

}  // namespace vora::test
