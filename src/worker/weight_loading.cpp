#include "worker/weight_loading.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "mx/io.h"

namespace vora {

namespace {

constexpr std::uint64_t kMaxHeaderLength = 99'999'999;

struct Element {
  const char* code;
  mx::Dtype dtype;
  std::int64_t bytes;
};

constexpr Element kElements[] = {
    {"F16", mx::float16, 2},
    {"BF16", mx::bfloat16, 2},
    {"F32", mx::float32, 4},
};

const Element* elementFor(const std::string& code) {
  for (const auto& e : kElements)
    if (code == e.code) return &e;
  return nullptr;
}

bool isIntegerArray(const nlohmann::json& v) {
  if (!v.is_array()) return false;
  for (const auto& x : v)
    if (!x.is_number_integer()) return false;
  return true;
}

// A JSON integer as a signed 64-bit value; false when it does not fit.
bool toInt64(const nlohmann::json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  out = v.get<std::int64_t>();
  return true;
}

// Any JSON integer (signed or unsigned 64-bit) exactly.
__int128 wide(const nlohmann::json& v) {
  return v.is_number_unsigned() ? static_cast<__int128>(v.get<std::uint64_t>())
                                : static_cast<__int128>(v.get<std::int64_t>());
}

bool checkedAdd(std::int64_t a, std::int64_t b, std::int64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

std::string shapeText(const nlohmann::json& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += shape[i].dump();
  }
  return s + "]";
}

// Element count times element size, or -1 for a negative dimension or an overflow.
std::int64_t byteCount(const nlohmann::json& shape, std::int64_t elementBytes, mx::Shape& dims) {
  std::int64_t n = elementBytes;
  for (const auto& d : shape) {
    std::int64_t v;
    if (!toInt64(d, v) || v < 0) return -1;
    dims.push_back(v);
    if (__builtin_mul_overflow(n, v, &n)) return -1;
  }
  return n;
}

}  // namespace

WeightTable loadWeights(const std::filesystem::path& url) {
  std::optional<VoraBox> box = VoraBox::open(url);
  if (!box) {
    WeightTable table;
    for (auto& [name, a] : mx::load_safetensors(url.string()).arrays) table.insert_or_assign(name, a);
    return table;
  }
  const auto& key = modelKey();
  if (!key) throw VoraBoxError("trọng số mã hoá nhưng chưa nhận khoá giải mã");
  return loadBoxedSafetensors(*box, *key);
}

WeightTable loadBoxedSafetensors(const VoraBox& box, const ModelKey& key) {
  const VoraBox::Bytes lengthBytes = box.read(key, 0, 8);
  std::uint64_t h = 0;
  for (int i = 7; i >= 0; --i) h = (h << 8) | lengthBytes[i];
  if (h == 0 || h > kMaxHeaderLength)
    throw VoraBoxError("header safetensors sai (" + std::to_string(h) + " byte): khoá không đúng?");
  const auto headerLength = static_cast<std::int64_t>(h);
  const VoraBox::Bytes text = box.read(key, 8, headerLength);

  const nlohmann::json header = nlohmann::json::parse(text.begin(), text.end());
  if (header.is_array()) throw VoraBoxError("header safetensors không phải JSON: khoá không đúng?");
  if (!header.is_object())
    throw std::runtime_error("JSON parse error: top-level value is neither an object nor an array");

  const std::int64_t dataStart = 8 + headerLength;
  WeightTable table;
  for (auto it = header.begin(); it != header.end(); ++it) {
    const std::string& name = it.key();
    if (name == "__metadata__") continue;
    const nlohmann::json& entry = it.value();
    const bool wellFormed = entry.is_object() && !entry.empty() && entry.contains("dtype") &&
                            entry["dtype"].is_string() && entry.contains("shape") &&
                            isIntegerArray(entry["shape"]) && entry.contains("data_offsets") &&
                            isIntegerArray(entry["data_offsets"]) && entry["data_offsets"].size() == 2;
    if (!wellFormed || wide(entry["data_offsets"][1]) < wide(entry["data_offsets"][0]))
      throw VoraBoxError("tensor " + name + " thiếu dtype/shape/data_offsets");
    std::int64_t begin = 0, end = 0;
    const bool offsetsFit = toInt64(entry["data_offsets"][0], begin) && toInt64(entry["data_offsets"][1], end);
    const std::string dtype = entry["dtype"].get<std::string>();
    const Element* element = elementFor(dtype);
    if (!element) throw VoraBoxError("tensor " + name + " kiểu " + dtype + " chưa hỗ trợ");

    std::int64_t offset;
    if (!offsetsFit || begin < 0 || !checkedAdd(dataStart, begin, offset))
      throw VoraBoxError("đọc ngoài bản rõ");
    const std::int64_t length = end - begin;
    const VoraBox::Bytes bytes = box.read(key, offset, length);

    mx::Shape dims;
    const std::int64_t need = byteCount(entry["shape"], element->bytes, dims);
    if (need != length)
      throw VoraBoxError("tensor " + name + " có " + std::to_string(length) + " byte, không khớp shape " +
                         shapeText(entry["shape"]) + " kiểu " + dtype);
    table.insert_or_assign(name, mx::array(bytes.data(), dims, element->dtype));
  }
  return table;
}

}  // namespace vora
