/*
 * Writes small model packages to disk for tests and lists what a folder holds. The simple builder
 * derives both the manifest and the program from the same arguments, then hands them to the
 * general writer.
 */
#include "support/coreml_package.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace vora::test {
namespace fs = std::filesystem;

nlohmann::json multiArrayFeature(const std::string& name, const std::vector<int64_t>& shape,
                                 const std::string& dataType) {
  return {{"name", name}, {"shape", shape}, {"dataType", dataType}};
}

namespace {
void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}
}  // namespace

void writeModelPackage(const fs::path& folder, const nlohmann::json& manifest,
                       const std::string& program) {
  fs::create_directories(folder);
  writeText(folder / "manifest.json", manifest.dump(2));
  writeText(folder / "program.ts", program);
}

void writeSimplePackage(const fs::path& folder, const std::string& inputName,
                        const std::string& outputName, const std::vector<int64_t>& shape,
                        const std::string& body, const nlohmann::json& failures) {
  nlohmann::json manifest = {{"inputs", {multiArrayFeature(inputName, shape)}},
                             {"outputs", {multiArrayFeature(outputName, shape)}}};
  // Only a null value leaves the key out; an empty array would still be written.
  if (!failures.is_null()) manifest["failures"] = failures;
  // The input name doubles as the parameter name, so `body` must be an expression that uses it:
  // "x" with "x * 2" gives a function returning x * 2.
  writeModelPackage(folder, manifest,
                    "def forward(self, " + inputName + "):\n    return " + body + "\n");
}

std::vector<std::string> listTree(const fs::path& folder) {
  std::vector<std::string> names;
  // Directories get entries as well: a file "a/b.txt" yields "a" and "a/b.txt".
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  // Directory iteration has no specified order, so sorting makes results comparable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vora::test
