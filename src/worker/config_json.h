// Strict reading of the models' JSON configuration files: a required key must be present and
// not null, and keeps its JSON kind (an integer key takes only JSON integers, a number key any
// JSON number, a flag only true/false, a text only a string). Unknown keys are ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vora {

// A configuration that cannot be decoded; the text names the file and the key.
class ConfigDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One configuration object being decoded; `file` names it in every error text.
class ConfigReader {
 public:
  // Parses `text` under the project's JSON limits (platform/json_reading.h) and requires a
  // top-level object. Throws ConfigDecodingError.
  ConfigReader(std::string file, const std::string& text);

  int64_t integer(const char* key) const;
  float number(const char* key) const;  // any JSON number that fits a float32
  bool flag(const char* key) const;
  std::string text(const char* key) const;
  std::vector<int64_t> integers(const char* key) const;

  // Absent or null gives nullopt; any other value must have the key's kind.
  std::optional<int64_t> optionalInteger(const char* key) const;
  std::optional<bool> optionalFlag(const char* key) const;
  std::optional<std::string> optionalText(const char* key) const;

 private:
  const nlohmann::json* find(const char* key) const;  // null for absent or JSON null
  const nlohmann::json& required(const char* key) const;
  int64_t asInteger(const nlohmann::json& v, const char* key) const;
  [[noreturn]] void wrongKind(const char* key, const char* kind) const;

  std::string file_;
  nlohmann::json doc_;
};

// Reads a whole configuration file into memory. Throws ConfigDecodingError naming the path when
// it cannot be opened or read, is not a regular file (a FIFO, a device) or is larger than
// kJsonFileLimit.
std::string readWholeFile(const std::filesystem::path& path);

}  // namespace vora
