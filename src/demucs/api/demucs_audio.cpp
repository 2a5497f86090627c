/*
 * Checks the arguments first and only then moves the samples into shared const storage, which
 * equality uses as a shortcut.
 */
#include "demucs/api/demucs_audio.h"

#include <utility>

#include "demucs/api/demucs_error.h"

namespace demucs {

DemucsAudio::DemucsAudio(std::vector<float> channelMajor, int64_t channels, int64_t sampleRate)
    : channels_(channels), sampleRate_(sampleRate) {
  if (channels < 1) throw DemucsError::invalidAudioData("channels must be > 0");
  if (sampleRate < 1) throw DemucsError::invalidAudioData("sampleRate must be > 0");
  // Must follow the channel check, which rules out a zero divisor. With 2 channels, 7 samples
  // throw and 8 give 4 frames.
  if (static_cast<uint64_t>(channelMajor.size()) % static_cast<uint64_t>(channels) != 0) {
    throw DemucsError::invalidAudioData("channelMajor.count must be divisible by channels");
  }
  channelMajorSamples_ = std::make_shared<const std::vector<float>>(std::move(channelMajor));
}

bool operator==(const DemucsAudio& a, const DemucsAudio& b) {
  // Copies share storage and match without a scan, even with NaN samples; separate buffers holding
  // NaN differ.
  return a.channels_ == b.channels_ && a.sampleRate_ == b.sampleRate_ &&
         (a.channelMajorSamples_ == b.channelMajorSamples_ ||
          *a.channelMajorSamples_ == *b.channelMajorSamples_);
}

}  // namespace demucs
