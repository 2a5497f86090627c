// Float blocks as bytes, for tests that play the parent: a 4-byte little-endian count, then
// the values as little-endian single precision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vora::test {

// The block framing `values`.
std::string floatBlock(std::span<const float> values);
// A block header claiming `count` values, with no values after it.
std::string blockCount(std::uint32_t count);
// Reads one block from `bytes` at `offset` and moves `offset` past it; none (offset unchanged)
// when the bytes end before the block does.
std::optional<std::vector<float>> takeFloatBlock(std::string_view bytes, std::size_t& offset);

}  // namespace vora::test
