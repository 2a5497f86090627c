// safetensors files: a little-endian u64 header length, a JSON header mapping tensor names to
// {dtype, shape, data_offsets} (plus an optional "__metadata__" string map), then the data.
// The file is treated as untrusted: every length, shape and offset is checked against the file
// before anything is read or allocated (mx::error otherwise).
#pragma once

#include <string>
#include <unordered_map>

#include "mx/array.h"

namespace mx {

using ArrayMap = std::unordered_map<std::string, array>;
using MetadataMap = std::unordered_map<std::string, std::string>;

struct SafetensorsFile {
  ArrayMap arrays;
  MetadataMap metadata;
};

// Reads a whole file; keeps no file open after returning.
SafetensorsFile load_safetensors(const std::string& path);
// Parses a safetensors image held in memory (header and data).
SafetensorsFile load_safetensors_from_memory(const void* bytes, size_t size);
// Serialises arrays (row-major, names sorted) with optional metadata.
std::string save_safetensors_to_memory(const ArrayMap& arrays, const MetadataMap& metadata = {});
void save_safetensors(const std::string& path, const ArrayMap& arrays,
                      const MetadataMap& metadata = {});

// The safetensors dtype code ("F32", "F16", "BF16", "I32", "BOOL", ...) and back.
std::string safetensors_dtype_code(Dtype t);
bool dtype_from_safetensors_code(const std::string& code, Dtype& out);

}  // namespace mx
