/*
 * Builds a name-to-array table from a weight file, letting VoraBox::open decide between the plain
 * loader and decryption. The wrapped path reads the plaintext in order of need: 8 length bytes,
 * the JSON header they measure, then one range per tensor. Each step relies on the checks of the
 * one before, and since the cipher has no authentication, a wrong key shows up only as an
 * implausible length or header.
 */
#include "worker/weight_loading.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "mx/io.h"
#include "platform/json_reading.h"

namespace vora {

namespace {

// Inclusive limit. It bounds the header buffer and keeps the cast to int64 and the later 8 +
// headerLength from overflowing.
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

// Exact, case-sensitive match; the result points into the static table, and null means an
// unsupported type.
const Element* elementFor(const std::string& code) {
  for (const auto& e : kElements)
    if (code == e.code) return &e;
  return nullptr;
}

// True on success: the builtin reports overflow, hence the negation. Use `out` only after true.
bool checkedAdd(std::int64_t a, std::int64_t b, std::int64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

// Element count times element size, or -1 for a negative dimension or an overflow.
std::int64_t byteCount(const mx::Shape& shape, std::int64_t elementBytes) {
  // Starting from the element size makes an empty shape one scalar: F32 [] gives 4, [2, 3] gives
  // 24, and a zero dimension gives 0.
  std::int64_t n = elementBytes;
  for (std::int64_t v : shape) {
    if (v < 0 || __builtin_mul_overflow(n, v, &n)) return -1;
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
  // Little-endian, so the highest byte goes in first: bytes 0x10, 0x01 and six zeros give 272.
  for (int i = 7; i >= 0; --i) h = (h << 8) | lengthBytes[i];
  if (h == 0 || h > kMaxHeaderLength)
    throw VoraBoxError("header safetensors sai (" + std::to_string(h) + " byte): khoá không đúng?");
  const auto headerLength = static_cast<std::int64_t>(h);
  const VoraBox::Bytes text = box.read(key, 8, headerLength);

  using HeaderError = mx::safetensors_header_error;
  mx::SafetensorsHeader header;
  try {
    header = mx::parse_safetensors_header(reinterpret_cast<const char*>(text.data()), text.size());
  } catch (const HeaderError& e) {
    switch (e.kind) {
      case HeaderError::Kind::top_level_array:
        throw VoraBoxError("header safetensors không phải JSON: khoá không đúng?");
      case HeaderError::Kind::not_object:
        throw std::runtime_error("JSON parse error: top-level value is neither an object nor an array");
      case HeaderError::Kind::bad_metadata:
        throw VoraBoxError("header safetensors: __metadata__ phải là đối tượng chuỗi");
      case HeaderError::Kind::bad_entry:
        throw VoraBoxError("tensor " + e.name + " thiếu dtype/shape/data_offsets");
    }
    throw;
  }

  // Entry offsets count from the end of the header: with a 100-byte header, begin = 16 is
  // plaintext byte 124.
  const std::int64_t dataStart = 8 + headerLength;
  WeightTable table;
  for (const mx::SafetensorsEntry& entry : header.entries) {
    const std::string& name = entry.name;
    const Element* element = elementFor(entry.dtype);
    if (!element) throw VoraBoxError("tensor " + name + " kiểu " + excerpt(entry.dtype) + " chưa hỗ trợ");

    std::int64_t offset;
    if (!entry.offsets_fit || !checkedAdd(dataStart, entry.begin, offset)) throw VoraBoxError("đọc ngoài bản rõ");
    // An end before begin gives a negative length, which box.read refuses.
    const std::int64_t length = entry.end - entry.begin;
    const VoraBox::Bytes bytes = box.read(key, offset, length);

    const std::int64_t need = entry.shape_fits ? byteCount(entry.shape, element->bytes) : -1;
    // A need of -1 cannot match, as length is not negative once the read has succeeded.
    if (need != length)
      throw VoraBoxError("tensor " + name + " có " + std::to_string(length) + " byte, không khớp shape " +
                         excerpt(entry.shape_text) + " kiểu " + entry.dtype);
    table.insert_or_assign(name, mx::array(bytes.data(), entry.shape, element->dtype));
  }
  return table;
}

}  // namespace vora
