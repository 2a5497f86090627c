// DemucsSeparationProgress: one progress report of a separation, an immutable value.
// Built by the engine's progress machinery and delivered to the caller's callback on the main
// queue; freely copyable between threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace demucs {

class DemucsSeparationProgress {
 public:
  DemucsSeparationProgress(float fraction, std::string stage, double elapsedTime,
                           std::optional<double> estimatedTimeRemaining)
      : fraction_(fraction), stage_(std::move(stage)), elapsedTime_(elapsedTime),
        estimatedTimeRemaining_(estimatedTimeRemaining) {}

  // Overall progress between 0 and 1.
  float fraction() const noexcept { return fraction_; }
  // The current step: "Starting separation", "Separating", "Shift 2/4", "Complete", or a stage
  // text reported by the network.
  const std::string& stage() const noexcept { return stage_; }
  // Seconds since the reporting handler was made.
  double elapsedTime() const noexcept { return elapsedTime_; }
  // Seconds still to go; absent while the fraction is 0.02 or less.
  const std::optional<double>& estimatedTimeRemaining() const noexcept {
    return estimatedTimeRemaining_;
  }

 private:
  float fraction_;
  std::string stage_;
  double elapsedTime_;
  std::optional<double> estimatedTimeRemaining_;
};

// The caller's progress callback; the engine calls it on the main queue only.
using DemucsProgressCallback = std::function<void(const DemucsSeparationProgress&)>;

}  // namespace demucs
