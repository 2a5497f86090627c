// A safetensors header as JSON text, read as the plain and the container loaders read it.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "mx/io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vora::fuzz::require;
  try {
    const mx::SafetensorsHeader h = mx::parse_safetensors_header(reinterpret_cast<const char*>(data), size);
    for (const auto& e : h.entries) {
      require(e.name != "__metadata__", "metadata is not a tensor");
      if (e.offsets_fit) require(0 <= e.begin && e.begin <= e.end, "offsets are ordered");
      require(e.shape_text.front() == '[' && e.shape_text.back() == ']', "a shape is written as a list");
    }
  } catch (const mx::error&) {
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
