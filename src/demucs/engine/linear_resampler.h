// The separator's linear resampler: brings every channel of a channel-major buffer from one
// sample rate to another by interpolating between the two nearest input frames.
//
// For F input frames, ratio = outputRate / inputRate (double). The output has
// n = max(1, ratio * F rounded half away from zero) frames, or none when F is 0. Output frame j
// sits at pos = j / ratio; i0 = floor(pos) clamped to [0, F - 1], i1 = min(i0 + 1, F - 1),
// frac = float(pos - i0), y[j] = x[i0] + (x[i1] - x[i0]) * frac in single precision. Frames past
// the last input frame therefore repeat it exactly.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace demucs {

// The largest output a resample may produce, in samples over all channels (8 GiB of floats).
inline constexpr int64_t kMaxResampledSamples = int64_t{1} << 31;

// The output frame count for `frames` input frames: 0 for 0, else max(1, round(ratio * frames)).
// Throws DemucsError::invalidAudioData when a rate is below 1, `frames` is negative, or the count
// times `channels` would exceed kMaxResampledSamples.
int64_t resampledFrameCount(int64_t frames, int64_t channels, int64_t inputRate, int64_t outputRate);

// Resamples `channels` rows of `frames` values each (channel-major; `channelMajor` must hold
// channels * frames values) and returns channels * resampledFrameCount(...) values, channel-major.
// Throws as resampledFrameCount, and DemucsError::invalidAudioData when the buffer is too short.
std::vector<float> resampleLinear(std::span<const float> channelMajor, int64_t channels,
                                  int64_t frames, int64_t inputRate, int64_t outputRate);

}  // namespace demucs
