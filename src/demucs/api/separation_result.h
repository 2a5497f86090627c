// DemucsSeparationResult: the outcome of one separation, an immutable value.
// Built by the separator; freely copyable between threads (the audio buffers are shared).
#pragma once

#include <map>
#include <string>
#include <utility>

#include "demucs/api/demucs_audio.h"

namespace demucs {

class DemucsSeparationResult {
 public:
  DemucsSeparationResult(DemucsAudio input, std::map<std::string, DemucsAudio> stems)
      : input_(std::move(input)), stems_(std::move(stems)) {}

  // The mix exactly as the model received it: remixed to the model's channel count and
  // resampled to its rate.
  const DemucsAudio& input() const noexcept { return input_; }
  // One entry per source name of the model, each with the channel count, rate and frame count
  // of input().
  const std::map<std::string, DemucsAudio>& stems() const noexcept { return stems_; }

 private:
  DemucsAudio input_;
  std::map<std::string, DemucsAudio> stems_;
};

}  // namespace demucs
