/*
 * Resamples in two steps: the count function validates rates and sizes and fixes the output
 * length, then the interpolation loop fills exactly that many frames per channel. resampleLinear
 * relies on the count function running first, because its own divisions and allocation assume the
 * checks made there.
 */
#include "demucs/engine/linear_resampler.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "demucs/api/demucs_error.h"

namespace demucs {

int64_t resampledFrameCount(int64_t frames, int64_t channels, int64_t inputRate, int64_t outputRate) {
  if (inputRate < 1 || outputRate < 1) throw DemucsError::invalidAudioData("sampleRate must be > 0");
  if (frames < 0 || channels < 1) throw DemucsError::invalidAudioData("channel and frame counts out of range");
  // Nothing to interpolate from: an empty input stays empty.
  if (frames == 0) return 0;
  const double ratio = static_cast<double>(outputRate) / static_cast<double>(inputRate);
  // Three frames from 44100 to 22050 Hz give 1.5, which rounds to 2.
  const double rounded = std::round(ratio * static_cast<double>(frames));
  // Compared in double before any conversion, so that a huge ratio cannot overflow the count.
  if (!(rounded * static_cast<double>(channels) <= static_cast<double>(kMaxResampledSamples))) {
    throw DemucsError::invalidAudioData("resampling " + std::to_string(frames) + " frames from " +
                                        std::to_string(inputRate) + " Hz to " + std::to_string(outputRate) +
                                        " Hz gives too many samples");
  }
  // One frame from 48000 to 8000 Hz rounds to 0 and is raised to 1, so non-empty input never
  // vanishes.
  return std::max<int64_t>(1, static_cast<int64_t>(rounded));
}

std::vector<float> resampleLinear(std::span<const float> channelMajor, int64_t channels,
                                  int64_t frames, int64_t inputRate, int64_t outputRate) {
  // F: input frames per channel, n: output frames per channel.
  const int64_t n = resampledFrameCount(frames, channels, inputRate, outputRate);
  const int64_t F = frames;
  // Dividing the size avoids overflow in channels * frames; `channels` is at least 1 here.
  if (static_cast<uint64_t>(channelMajor.size()) / static_cast<uint64_t>(channels) < static_cast<uint64_t>(F)) {
    throw DemucsError::invalidAudioData("channelMajor.count must be >= channels * frames");
  }
  std::vector<float> out(static_cast<size_t>(channels * n));
  if (n == 0) return out;
  const double ratio = static_cast<double>(outputRate) / static_cast<double>(inputRate);
  for (int64_t c = 0; c < channels; ++c) {
    const float* x = channelMajor.data() + c * F;
    float* y = out.data() + c * n;
    for (int64_t j = 0; j < n; ++j) {
      const double pos = static_cast<double>(j) / ratio;
      // Doubling the rate of 2 frames gives positions 0, 0.5, 1 and 1.5. At 1.5 both indices are
      // 1, the difference is zero, and x[1] is repeated.
      const int64_t i0 = std::clamp<int64_t>(static_cast<int64_t>(std::floor(pos)), 0, F - 1);
      const int64_t i1 = std::min(i0 + 1, F - 1);
      const float frac = static_cast<float>(pos - static_cast<double>(i0));
      y[j] = x[i0] + (x[i1] - x[i0]) * frac;
    }
  }
  return out;
}

}  // namespace demucs
