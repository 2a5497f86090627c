/*
 * Finds the sample format for a raw value by exact match; 0 selects float, while 8 gives nullopt.
 */
#include "demucs/io/wav_bit_depth.h"

namespace demucs {

std::optional<WAVBitDepth> wavBitDepth(int64_t rawValue) {
  switch (rawValue) {
    case 16: return WAVBitDepth::int16;
    case 24: return WAVBitDepth::int24;
    case 32: return WAVBitDepth::int32;
    case 0: return WAVBitDepth::float32;
    default: return std::nullopt;
  }
}

}  // namespace demucs
