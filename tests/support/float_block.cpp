/*
 * Frames floats as a count followed by their raw bytes, and parses such blocks back one after
 * another.
 */
#include "support/float_block.h"

#include <cstring>

namespace vora::test {

std::string blockCount(std::uint32_t count) {
  std::string out(4, '\0');
  // Lowest byte first: 258 becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(count >> (8 * i));
  return out;
}

std::string floatBlock(std::span<const float> values) {
  std::string out = blockCount(static_cast<std::uint32_t>(values.size()));
  out.append(reinterpret_cast<const char*>(values.data()), values.size_bytes());
  return out;
}

std::optional<std::vector<float>> takeFloatBlock(std::string_view bytes, std::size_t& offset) {
  if (bytes.size() < offset + 4) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<std::uint8_t>(bytes[offset + static_cast<std::size_t>(i)]);
  // Multiplying in 64 bits keeps a huge claimed count from wrapping to a small size and passing;
  // nothing is allocated before this check.
  if (bytes.size() - offset - 4 < std::uint64_t{n} * 4) return std::nullopt;
  std::vector<float> values(n);
  if (n > 0) std::memcpy(values.data(), bytes.data() + offset + 4, std::size_t{n} * 4);  // data() may be null
  offset += 4 + std::size_t{n} * 4;
  return values;
}

}  // namespace vora::test
