// AudioDSP: the plain signal routines of the engine on host float buffers, single precision,
// pure functions (any thread). Multichannel buffers are channel-major: sample (c, t) of a buffer
// with F frames is at c * F + t.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace demucs {

struct AudioDSP {
  AudioDSP() = delete;

  // Brings a buffer of inputChannels x frames values to targetChannels x frames:
  // equal counts return the input as it is; a target of 1 is the mean of the input channels
  // (their sum times 1 / inputChannels); otherwise output channel c copies input channel
  // min(c, inputChannels - 1) (mono is duplicated, surplus channels are dropped, a target of 0
  // gives an empty buffer).
  // Throws DemucsError::invalidAudioData when the counts are negative, inputChannels is 0 for a
  // remix that reads it, or the buffer holds fewer than inputChannels x frames values.
  static std::vector<float> remixChannels(std::span<const float> channelMajor,
                                          int64_t inputChannels, int64_t targetChannels,
                                          int64_t frames);

  // One-pole low-pass: y[0] = x[0], y[i] = y[i-1] + alpha * (x[i] - y[i-1]), with
  // alpha = dt / (dt + rc), dt = 1 / sampleRate, rc = 1 / (fc * 2 pi) and fc the cutoff, at least
  // 1 Hz. Same length as x. Throws DemucsError::invalidAudioData for a non-empty x when
  // sampleRate < 1.
  static std::vector<float> onePoleLowpass(std::span<const float> x, float cutoffHz,
                                           int64_t sampleRate);

  // x minus its one-pole low-pass at the same cutoff. Same length as x; throws as onePoleLowpass.
  static std::vector<float> highpass(std::span<const float> x, float cutoffHz, int64_t sampleRate);

  // The overlap-add window of `length` values: 1 in the middle, falling linearly to the floor
  // 0.001 at both ends; [1] for a length of 1 or less.
  static std::vector<float> triangularWeights(int64_t length);
};

}  // namespace demucs
