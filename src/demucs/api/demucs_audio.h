// DemucsAudio: an immutable buffer of 32-bit float samples with its channel count and rate.
//
// Samples are channel-major: the sample of channel c at frame t is at c * frameCount() + t.
// Every value satisfies channels() >= 1, sampleRate() >= 1 and a sample count that is a whole
// multiple of channels() (an empty buffer is valid: zero frames); the constructors are the only
// way to make one and they enforce this.
//
// Copies share the sample storage (it is never modified after construction), so passing a
// DemucsAudio between threads or keeping many copies costs no sample copies. Any thread may read
// a value at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mx/array.h"

namespace demucs {

class DemucsAudio {
 public:
  // Takes the samples over unchanged. Throws DemucsError::invalidAudioData, checking in order:
  // "channels must be > 0", "sampleRate must be > 0",
  // "channelMajor.count must be divisible by channels".
  DemucsAudio(std::vector<float> channelMajor, int64_t channels, int64_t sampleRate);

  // Reads a 2-D array [channels, time] in row-major order (which is channel-major), converting
  // its values to float32. Throws DemucsError::invalidAudioShape with the array's full shape
  // when it is not 2-D, then runs the checks of the constructor above.
  DemucsAudio(const mx::array& tensor, int64_t sampleRate);

  const std::vector<float>& channelMajorSamples() const noexcept { return *channelMajorSamples_; }
  int64_t channels() const noexcept { return channels_; }
  int64_t sampleRate() const noexcept { return sampleRate_; }
  int64_t frameCount() const noexcept {
    return static_cast<int64_t>(channelMajorSamples_->size()) / channels_;
  }

  // The samples as a float32 array of shape [channels, frameCount] (a copy).
  mx::array toArray() const;

  // Equal when channel count, rate and every sample (compared as floats) are equal.
  friend bool operator==(const DemucsAudio& a, const DemucsAudio& b);

 private:
  std::shared_ptr<const std::vector<float>> channelMajorSamples_;
  int64_t channels_;
  int64_t sampleRate_;
};

}  // namespace demucs
