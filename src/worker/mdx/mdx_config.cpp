#include "worker/mdx/mdx_config.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace vora {
namespace {

using nlohmann::json;

const json& member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    throw MdxConfigError(std::string("mdx_config.json: thiếu khoá \"") + key + "\"");
  }
  return *it;
}

int64_t integer(const json& object, const char* key) {
  const json& v = member(object, key);
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw MdxConfigError(std::string("mdx_config.json: \"") + key + "\" vượt giới hạn số nguyên 64 bit");
    }
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  throw MdxConfigError(std::string("mdx_config.json: \"") + key + "\" phải là số nguyên");
}

float number(const json& object, const char* key) {
  const json& v = member(object, key);
  if (!v.is_number()) {
    throw MdxConfigError(std::string("mdx_config.json: \"") + key + "\" phải là số");
  }
  double d = v.get<double>();
  if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) {
    throw MdxConfigError(std::string("mdx_config.json: \"") + key + "\" không vừa số thực 32 bit");
  }
  return static_cast<float>(d);
}

bool boolean(const json& object, const char* key) {
  const json& v = member(object, key);
  if (!v.is_boolean()) {
    throw MdxConfigError(std::string("mdx_config.json: \"") + key + "\" phải là true hoặc false");
  }
  return v.get<bool>();
}

}  // namespace

MdxConfig decodeMdxConfig(const std::string& text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    throw MdxConfigError(std::string("mdx_config.json không phải JSON hợp lệ: ") + e.what());
  }
  if (!doc.is_object()) throw MdxConfigError("mdx_config.json: cần một đối tượng JSON");
  MdxConfig c;
  c.dim_f = integer(doc, "dim_f");
  c.dim_t = integer(doc, "dim_t");
  c.n_fft = integer(doc, "n_fft");
  c.hop = integer(doc, "hop");
  c.segment_size = integer(doc, "segment_size");
  c.overlap = number(doc, "overlap");
  c.g = integer(doc, "g");
  c.n = integer(doc, "n");
  c.l = integer(doc, "l");
  c.k = integer(doc, "k");
  c.bottleneck = boolean(doc, "bottleneck");
  c.tdf_bias = boolean(doc, "tdf_bias");
  return c;
}

}  // namespace vora
