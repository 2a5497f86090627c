/*
 * Parses one JSON document and hands out its values by key, each checked for its JSON kind.
 * Lookups go through find(): the required getters reach it by required(), which throws on a
 * missing key, while the optional ones turn its null pointer into nullopt. Integers, alone or in
 * an array, share the range check in asInteger(). Parser and file-reading errors are rethrown as
 * ConfigDecodingError.
 */
#include "worker/config_json.h"

#include <cmath>
#include <limits>

#include "platform/json_reading.h"
#include "platform/regular_file.h"

namespace vora {

using nlohmann::json;

ConfigReader::ConfigReader(std::string file, const std::string& text) : file_(std::move(file)) {
  try {
    doc_ = parseJson(text);
  } catch (const json::exception& e) {
    throw ConfigDecodingError(file_ + " không phải JSON hợp lệ: " + e.what());
  }
  // On an array or a scalar, doc_.find() would just return end(), and every key would be reported
  // as missing.
  if (!doc_.is_object()) throw ConfigDecodingError(file_ + ": cần một đối tượng JSON");
}

const json* ConfigReader::find(const char* key) const {
  auto it = doc_.find(key);
  // A JSON null counts as absent here, for required and optional keys alike. The pointer returned
  // below leads into doc_.
  if (it == doc_.end() || it->is_null()) return nullptr;
  return &*it;
}

const json& ConfigReader::required(const char* key) const {
  const json* v = find(key);
  if (v == nullptr) throw ConfigDecodingError(file_ + ": thiếu khoá \"" + key + "\"");
  return *v;
}

void ConfigReader::wrongKind(const char* key, const char* kind) const {
  throw ConfigDecodingError(file_ + ": \"" + key + "\" phải là " + kind);
}

int64_t ConfigReader::asInteger(const json& v, const char* key) const {
  // Must come before the is_number_integer() test, which is also true for unsigned values:
  // 9223372036854775808 (2^63) would then wrap to a negative number instead of being refused. A
  // value such as 3.0 is a float and ends in wrongKind().
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw ConfigDecodingError(file_ + ": \"" + key + "\" vượt giới hạn số nguyên 64 bit");
    }
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  wrongKind(key, "số nguyên");
}

int64_t ConfigReader::integer(const char* key) const { return asInteger(required(key), key); }

float ConfigReader::number(const char* key) const {
  const json& v = required(key);
  if (!v.is_number()) wrongKind(key, "số");
  double d = v.get<double>();
  // Checked as a double, before the narrowing: 1e39 is finite here but has no float value.
  if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) {
    throw ConfigDecodingError(file_ + ": \"" + key + "\" không vừa số thực 32 bit");
  }
  return static_cast<float>(d);
}

bool ConfigReader::flag(const char* key) const {
  const json& v = required(key);
  if (!v.is_boolean()) wrongKind(key, "true hoặc false");
  return v.get<bool>();
}

std::string ConfigReader::text(const char* key) const {
  const json& v = required(key);
  if (!v.is_string()) wrongKind(key, "chuỗi");
  return v.get<std::string>();
}

std::vector<int64_t> ConfigReader::integers(const char* key) const {
  const json& v = required(key);
  if (!v.is_array()) wrongKind(key, "mảng số nguyên");
  std::vector<int64_t> out;
  out.reserve(v.size());
  for (const json& e : v) {
    // asInteger() would refuse null too, but its message would ask for an integer instead of an
    // array of integers.
    if (e.is_null()) wrongKind(key, "mảng số nguyên");
    out.push_back(asInteger(e, key));
  }
  return out;
}

std::optional<int64_t> ConfigReader::optionalInteger(const char* key) const {
  const json* v = find(key);
  if (v == nullptr) return std::nullopt;
  return asInteger(*v, key);
}

std::optional<bool> ConfigReader::optionalFlag(const char* key) const {
  const json* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) wrongKind(key, "true hoặc false");
  return v->get<bool>();
}

std::optional<std::string> ConfigReader::optionalText(const char* key) const {
  const json* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) wrongKind(key, "chuỗi");
  return v->get<std::string>();
}

std::string readWholeFile(const std::filesystem::path& path) {
  try {
    return readRegularFile(path, kJsonFileLimit);
  } catch (const FileReadError& e) {
    throw ConfigDecodingError(e.what());
  }
}

}  // namespace vora
