// The JSON header of a safetensors file, read once for the plain and the container loaders.
// Kept apart from the backend so that it can be built and fuzzed on its own.
#include <cstdint>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mx/io.h"
#include "platform/json_reading.h"

namespace mx {

// Checks the structure of the header and turns each tensor's member into an entry. A malformed
// member throws with its kind and name, while integers too large for int64_t are only flagged in
// the entry, so the caller has to look at shape_fits and offsets_fit before using the numbers.
SafetensorsHeader parse_safetensors_header(const char* text, size_t size) {
  using Kind = safetensors_header_error::Kind;
  using nlohmann::json;
  const json j = vora::parseJson(std::string_view(text, size));
  if (j.is_array()) throw safetensors_header_error(Kind::top_level_array, "", "header is not a JSON object");
  if (!j.is_object()) throw safetensors_header_error(Kind::not_object, "", "header is not a JSON object");
  SafetensorsHeader out;
  auto is_integer_array = [](const json& v) {
    if (!v.is_array()) return false;
    for (const auto& x : v)
      if (!x.is_number_integer()) return false;
    return true;
  };
  // Any JSON integer exactly.
  auto wide = [](const json& v) {
    // The parser keeps non-negative integers as unsigned, up to 2^64 - 1; __int128 holds these and
    // the negative ones, so comparisons neither wrap nor mix signedness.
    return v.is_number_unsigned() ? static_cast<__int128>(v.get<uint64_t>()) : static_cast<__int128>(v.get<int64_t>());
  };
  constexpr __int128 int64_max = std::numeric_limits<int64_t>::max();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& name = it.key();
    const json& v = it.value();
    if (name == "__metadata__") {
      if (!v.is_object()) throw safetensors_header_error(Kind::bad_metadata, name, "__metadata__ is not an object");
      for (auto m = v.begin(); m != v.end(); ++m) {
        if (!m.value().is_string())
          throw safetensors_header_error(Kind::bad_metadata, name,
                                         "__metadata__ value of " + vora::excerpt(m.key()) + " is not a string");
        out.metadata[m.key()] = m.value().get<std::string>();
      }
      continue;
    }
    auto member = [&v](const char* key) -> const json* {
      auto f = v.find(key);
      return f == v.end() ? nullptr : &*f;
    };
    // Only an object is searched; for any other value the three pointers stay null and the check
    // below rejects the entry.
    const json* dtype = v.is_object() ? member("dtype") : nullptr;
    const json* shape = v.is_object() ? member("shape") : nullptr;
    const json* offsets = v.is_object() ? member("data_offsets") : nullptr;
    // The order matters: wide() and the indexing run only after both offsets are known to exist
    // and to be integers. Equal offsets pass, as an empty tensor needs.
    if (!dtype || !dtype->is_string() || !shape || !is_integer_array(*shape) || !offsets ||
        !is_integer_array(*offsets) || offsets->size() != 2 || wide((*offsets)[1]) < wide((*offsets)[0]))
      throw safetensors_header_error(Kind::bad_entry, name, "tensor " + name + " lacks dtype, shape or data_offsets");
    SafetensorsEntry e;
    e.name = name;
    e.dtype = dtype->get<std::string>();
    e.shape_text = "[";
    for (size_t i = 0; i < shape->size(); ++i) {
      const __int128 d = wide((*shape)[i]);
      e.shape_text += (i ? ", " : "") + (*shape)[i].dump();
      // A dimension that does not fit is left out of shape, which is then shorter than the rank:
      // [2, 9223372036854775808] gives shape {2} and shape_fits false, with both numbers kept in
      // shape_text.
      if (d > int64_max) e.shape_fits = false;
      else e.shape.push_back(static_cast<int64_t>(d));
    }
    e.shape_text += "]";
    const __int128 b = wide((*offsets)[0]), f = wide((*offsets)[1]);
    // Begin is at most end by the check above, so these two tests bound both. Offsets [-4, 8] get
    // this far and are flagged here.
    e.offsets_fit = b >= 0 && f <= int64_max;
    if (e.offsets_fit) {
      e.begin = static_cast<int64_t>(b);
      e.end = static_cast<int64_t>(f);
    }
    out.entries.push_back(std::move(e));
  }
  return out;
}

}  // namespace mx
