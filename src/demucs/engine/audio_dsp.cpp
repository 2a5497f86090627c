/*
 * Plain sample arithmetic on float buffers: changing the channel count, splitting off low or high
 * frequencies, and building a triangular window. The functions keep no state between calls and
 * return new vectors, leaving their input untouched. The high-pass is derived from the low-pass,
 * so a change to the latter alters both.
 */
#include "demucs/engine/audio_dsp.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "demucs/api/demucs_error.h"

namespace demucs {
namespace {

// Given as bits to pin the exact value; the literal 6.2831853f rounds to the neighbouring float
// and could shift filter results slightly.
const float kTwoPi = std::bit_cast<float>(uint32_t{0x40C90FDAu});        // 6.283185
const float kWeightFloor = std::bit_cast<float>(uint32_t{0x3A83126Fu});  // 0.001

}  // namespace

std::vector<float> AudioDSP::remixChannels(std::span<const float> channelMajor,
                                           int64_t inputChannels, int64_t targetChannels,
                                           int64_t frames) {
  // Equal counts copy the whole span, whatever frames says.
  if (inputChannels == targetChannels) return {channelMajor.begin(), channelMajor.end()};
  if (inputChannels < 0 || targetChannels < 0 || frames < 0) {
    throw DemucsError::invalidAudioData("channel and frame counts must be >= 0");
  }
  if (targetChannels == 0) return {};
  // Without a source row the mean below would divide by zero and the row copy would pick index -1.
  if (inputChannels == 0) throw DemucsError::invalidAudioData("inputChannels must be > 0");
  const auto F = static_cast<size_t>(frames);
  // Dividing avoids an overflowing product: 5 values at 3 frames hold one full row, too few for 2
  // channels.
  if (F > 0 && static_cast<size_t>(inputChannels) > channelMajor.size() / F) {
    throw DemucsError::invalidAudioData("channelMajor.count must be >= inputChannels * frames");
  }
  const float* x = channelMajor.data();

  // Mono is the mean of all rows: {1, 2} and {3, 6} give {2, 4}.
  if (targetChannels == 1) {
    std::vector<float> out(F, 0.0f);
    for (int64_t i = 0; i < inputChannels; ++i) {
      const float* row = x + static_cast<size_t>(i) * F;
      for (size_t t = 0; t < F; ++t) out[t] += row[t];
    }
    const float scale = 1.0f / static_cast<float>(inputChannels);
    for (float& v : out) v *= scale;
    return out;
  }

  std::vector<float> out(static_cast<size_t>(targetChannels) * F);
  for (int64_t c = 0; c < targetChannels; ++c) {
    // Extra targets repeat the last input row, so 2 to 4 channels reads rows 0, 1, 1, 1; going
    // from 6 to 2 keeps the first two and drops the rest.
    const int64_t source = std::min(c, inputChannels - 1);
    if (F > 0) std::memcpy(out.data() + static_cast<size_t>(c) * F, x + static_cast<size_t>(source) * F, F * sizeof(float));
  }
  return out;
}

std::vector<float> AudioDSP::onePoleLowpass(std::span<const float> x, float cutoffHz,
                                            int64_t sampleRate) {
  const size_t n = x.size();
  std::vector<float> y(n);
  if (n == 0) return y;
  // A rate below 1 would turn every sample into NaN.
  if (sampleRate < 1) throw DemucsError::invalidAudioData("sampleRate must be > 0");
  // Cutoffs below 1 Hz, and NaN, become 1 Hz, which keeps the division for rc finite.
  const float fc = cutoffHz > 1.0f ? cutoffHz : 1.0f;
  const float dt = 1.0f / static_cast<float>(sampleRate);
  const float rc = 1.0f / (fc * kTwoPi);
  // Share of the gap to the input closed per sample; 1000 Hz at 44100 Hz gives about 0.125.
  const float alpha = dt / (dt + rc);
  // Starting at the first sample instead of zero avoids a fade-in, and makes the high-pass output
  // begin at 0.
  y[0] = x[0];
  for (size_t i = 1; i < n; ++i) {
    const float step = alpha * (x[i] - y[i - 1]);
    y[i] = y[i - 1] + step;
  }
  return y;
}

std::vector<float> AudioDSP::highpass(std::span<const float> x, float cutoffHz, int64_t sampleRate) {
  std::vector<float> y = onePoleLowpass(x, cutoffHz, sampleRate);
  // What the low-pass removed is the high band; y is overwritten in place.
  for (size_t i = 0; i < y.size(); ++i) y[i] = x[i] - y[i];
  return y;
}

std::vector<float> AudioDSP::triangularWeights(int64_t length) {
  if (length <= 1) return {1.0f};
  const float c = static_cast<float>(length - 1) * 0.5f;  // centre
  // The lower bound matters for length 2, where c is 0.5: both weights become 0.5 instead of
  // falling to the floor.
  const float d = c > 1.0f ? c : 1.0f;                    // divisor
  std::vector<float> w(static_cast<size_t>(length));
  for (int64_t i = 0; i < length; ++i) {
    const float distance = std::fabs(static_cast<float>(i) - c) / d;
    // The floor keeps the end weights above zero: length 5 gives 0.001, 0.5, 1, 0.5, 0.001.
    w[static_cast<size_t>(i)] = std::max(1.0f - distance, kWeightFloor);
  }
  return w;
}

}  // namespace demucs
