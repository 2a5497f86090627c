/*
 * Extends the average speed so far to the rest: 10 s at 0.25 leaves 40 * 0.75 = 30 s.
 */
#include "demucs/engine/remaining_time.h"

#include <bit>
#include <cstdint>

namespace demucs {

std::optional<double> estimatedTimeRemaining(float fraction, double elapsedSeconds) {
  const float threshold = std::bit_cast<float>(uint32_t{0x3CA3D70Au});  // 0.02
  // Negated so that NaN gives no estimate either.
  if (!(fraction > threshold)) return std::nullopt;
  const float rest = 1.0f - fraction;
  return (elapsedSeconds / static_cast<double>(fraction)) * static_cast<double>(rest);
}

}  // namespace demucs
