/*
 * Splits each batch item with arithmetic on its first two channels. They become a mid and a side
 * signal; the mid is filtered into low, middle and high bands, and weighted sums of these give
 * vocals, bass and drums, with the side signal mixed into vocals and drums in opposite signs for
 * stereo width. What those three leave of the original channel becomes the remaining stem. The
 * constructor checks the source count and sample rate that predict() relies on for indexing and
 * filtering.
 */
#include "demucs/networks/heuristic_demucs_model.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <string>

#include "demucs/api/demucs_error.h"
#include "demucs/engine/audio_dsp.h"

namespace demucs {
namespace {

float constant(uint32_t bits) { return std::bit_cast<float>(bits); }

const float kHalf = constant(0x3F000000u);       // 0.5
const float kVocalBand = constant(0x3F333333u);  // 0.7
const float kVocalEdge = constant(0x3E19999Au);  // 0.15
const float kVocalSide = constant(0x3DF5C28Fu);  // 0.12
const float kDrumHigh = constant(0x3F400000u);   // 0.75
const float kDrumBand = constant(0x3E800000u);   // 0.25
const float kDrumSide = constant(0x3F0CCCCDu);   // 0.55
constexpr float kLowCut = 220.0f, kLowMidCut = 3000.0f, kHighCut = 5000.0f, kBandHighCut = 900.0f;

float clamp(float x) { return std::clamp(x, -1.0f, 1.0f); }

// Multiplies with overflow checks, so sizes whose product would wrap round cannot match the buffer
// by chance. For example, 2 x 2 x 100 needs a count of 400; a negative size fails at once.
bool productIs(int64_t a, int64_t b, int64_t c, size_t count) {
  if (a < 0 || b < 0 || c < 0) return false;
  int64_t ab = 0, abc = 0;
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return false;
  return static_cast<uint64_t>(abc) == count;
}

}  // namespace

HeuristicDemucsModel::HeuristicDemucsModel(DemucsModelDescriptor descriptor)
    : descriptor_(std::move(descriptor)) {
  // predict() writes source indices 0 to 3 unchecked, so a shorter list would send stems into the
  // next item's block or past the end.
  if (descriptor_.sourceNames().size() < 4) {
    throw DemucsError::unsupportedModelBackend(
        "the heuristic model needs at least 4 sources, descriptor lists " +
        std::to_string(descriptor_.sourceNames().size()));
  }
  if (descriptor_.sampleRate() < 1) {
    throw DemucsError::unsupportedModelBackend("the heuristic model needs a sample rate > 0");
  }
}

std::vector<float> HeuristicDemucsModel::predict(const std::vector<float>& batchData,
                                                 int64_t batchSize, int64_t channels,
                                                 int64_t frames,
                                                 const std::optional<SeparationMonitor>&) {
  if (channels < 1) throw DemucsError::invalidAudioData("Batch must have at least one channel");
  if (!productIs(batchSize, channels, frames, batchData.size())) {
    throw DemucsError::invalidAudioData("batchData count mismatch");
  }
  // B items, C channels, T frames, S sources.
  const int64_t B = batchSize, C = channels, T = frames;
  const auto S = static_cast<int64_t>(descriptor_.sourceNames().size());
  const int64_t rate = descriptor_.sampleRate();
  std::vector<float> out(static_cast<size_t>(B * S * C * T), 0.0f);
  // Leaves before the scratch buffers are sized by frames, which an empty batch does not bound.
  if (B == 0) return out;

  enum Source : int64_t { drums = 0, bass = 1, other = 2, vocals = 3 };
  std::vector<float> mid(static_cast<size_t>(T)), side(static_cast<size_t>(T));
  std::vector<float> band(static_cast<size_t>(T));
  for (int64_t b = 0; b < B; ++b) {
    const float* left = batchData.data() + (b * C) * T;
    // Mono input serves as both sides, which makes the side signal zero. Channels from the third
    // on are not read.
    const float* right = C > 1 ? left + T : left;
    for (int64_t t = 0; t < T; ++t) {
      mid[t] = (left[t] + right[t]) * kHalf;
      side[t] = (left[t] - right[t]) * kHalf;
    }
    const std::vector<float> low = AudioDSP::onePoleLowpass(mid, kLowCut, rate);
    const std::vector<float> lowmid = AudioDSP::onePoleLowpass(mid, kLowMidCut, rate);
    const std::vector<float> high = AudioDSP::highpass(mid, kHighCut, rate);
    for (int64_t t = 0; t < T; ++t) band[t] = lowmid[t] - low[t];
    const std::vector<float> bandHigh = AudioDSP::highpass(band, kBandHighCut, rate);

    // Index into [B, S, C, T]: with C = 2 and T = 100, source 3, channel 1, sample 5 of item 0 is
    // (3 * 2 + 1) * 100 + 5 = 705.
    const auto at = [&](int64_t source, int64_t channel, int64_t t) -> float& {
      return out[static_cast<size_t>(((b * S + source) * C + channel) * T + t)];
    };
    for (int64_t t = 0; t < T; ++t) {
      const float v = band[t] * kVocalBand + high[t] * kVocalEdge + low[t] * kVocalEdge;
      const float vocalsL = clamp(v + side[t] * kVocalSide);
      const float vocalsR = clamp(v + side[t] * -kVocalSide);
      const float bassLR = clamp(low[t]);
      const float d = high[t] * kDrumHigh + bandHigh[t] * kDrumBand;
      const float drumsL = clamp(d + side[t] * kDrumSide);
      const float drumsR = clamp(d + side[t] * -kDrumSide);
      // Subtracts the stems after clamping, so where this remainder is not clamped itself the four
      // stems add up to the input channel, apart from rounding.
      const float otherL = clamp(left[t] - vocalsL - bassLR - drumsL);
      const float otherR = clamp(right[t] - vocalsR - bassLR - drumsR);
      // Channels after the first all take the right-hand result.
      for (int64_t c = 0; c < C; ++c) {
        const bool isLeft = c == 0;
        at(drums, c, t) = isLeft ? drumsL : drumsR;
        at(bass, c, t) = bassLR;
        at(other, c, t) = isLeft ? otherL : otherR;
        at(vocals, c, t) = isLeft ? vocalsL : vocalsR;
      }
    }
  }
  return out;
}

}  // namespace demucs
