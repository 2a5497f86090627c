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

// One tensor's entry of a safetensors header, as written (checked by the loader that uses it).
struct SafetensorsEntry {
  std::string name;
  std::string dtype;        // the "dtype" text, not yet looked up
  Shape shape;              // may hold negative dimensions
  bool shape_fits = true;   // false when a dimension lies beyond signed 64 bits
  std::string shape_text;   // "[2, 3]", as written
  int64_t begin = 0, end = 0;
  bool offsets_fit = true;  // false when an offset is negative or beyond signed 64 bits
};

struct SafetensorsHeader {
  std::vector<SafetensorsEntry> entries;  // in the parsed object's order
  MetadataMap metadata;
};

// Why a header was refused; `name` is the tensor's name for a bad entry.
struct safetensors_header_error : error {
  enum class Kind { not_object, top_level_array, bad_metadata, bad_entry };
  safetensors_header_error(Kind k, std::string n, const std::string& what)
      : error(what), kind(k), name(std::move(n)) {}
  Kind kind;
  std::string name;
};

// Parses a header's JSON text: the one reading that the plain loader and the container loader
// share. An entry must be an object with a "dtype" text, a "shape" array of integers and
// "data_offsets" of exactly two integers, the second not below the first; "__metadata__" must be
// an object of texts. Throws nlohmann::json::parse_error when the text is not JSON (under the
// project's JSON limits), safetensors_header_error otherwise.
SafetensorsHeader parse_safetensors_header(const char* text, size_t size);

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
