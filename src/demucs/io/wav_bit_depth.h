// WAVBitDepth: the sample format of a linear PCM file the engine writes.
#pragma once

#include <cstdint>
#include <optional>

namespace demucs {

// Raw values: int16 16, int24 24, int32 32, float32 0. Samples are interleaved in the file;
// 24-bit samples are packed in three bytes.
enum class WAVBitDepth : int64_t {
  int16 = 16,
  int24 = 24,
  int32 = 32,
  float32 = 0,
};

// The case of a raw value: exactly 16, 24, 32 and 0 have one; any other value gives none.
std::optional<WAVBitDepth> wavBitDepth(int64_t rawValue);

constexpr int64_t rawValue(WAVBitDepth depth) { return static_cast<int64_t>(depth); }

// Bits of one sample: 16, 24, 32, and 32 for float32.
constexpr int bitsPerSample(WAVBitDepth depth) { return depth == WAVBitDepth::float32 ? 32 : int(rawValue(depth)); }

}  // namespace demucs
