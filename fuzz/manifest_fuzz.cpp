// A model package's manifest.json, read and checked as compiling and loading read it.
#include <cstdint>

#include "fuzz_support.h"
#include "platform/coreml/manifest.h"
#include "platform/coreml/ml_error.h"

// MLError is the one accepted refusal; any other exception escapes the function and ends the run
// as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto folder = vora::fuzz::scratchFolder() / "m.mlpackage";
  vora::fuzz::writeBytes(folder / "manifest.json", vora::fuzz::text(data, size));
  try {
    const coreml::Manifest m = coreml::readManifest(folder, "model package");
    // Compared with the input's byte count, so a reader that trimmed, re-encoded or cut the text
    // at a NUL byte would fail here.
    vora::fuzz::require(m.text.size() == size, "the manifest is kept as read");
    for (const auto& f : m.inputs) vora::fuzz::require(!f.name.empty(), "features have names");
    for (const auto& f : m.outputs) vora::fuzz::require(!f.name.empty(), "features have names");
  } catch (const coreml::MLError&) {
  }
  return 0;
}
