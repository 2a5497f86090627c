// Helpers shared by the fuzz targets: bytes as files, and a check that aborts loudly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace vora::fuzz {

// A folder of its own for this process, made on first use and reused by every input.
const std::filesystem::path& scratchFolder();

// Writes `bytes` to `path` (replacing it), creating parent folders.
void writeBytes(const std::filesystem::path& path, std::string_view bytes);

// A property of the code under test that must hold for every input.
inline void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace vora::fuzz
