// ProgressInterpolator: turns the engine's sparse progress reports into a steadily moving
// progress value. Real reports are passed on when they do not go backwards; between them a
// 50 ms timer on the main queue emits predicted fractions, extrapolated from the average
// fraction range of a finished batch and the average time between batches (a batch ends when a
// report arrives more than 0.1 s after a report above 0). Predictions are capped at 95 % of a
// batch range beyond the last real report and at 0.99 overall, and are emitted only when they
// move by more than 0.001.
//
// Threading: onProgress() and stop() may be called from any thread; each only reads the clock
// and posts to the main queue, where all state lives and where the callback is called. Because
// reports and stop() are posted in the order they are made, nothing reaches the callback after
// the posted stop() has run, and a completion posted after stop() follows every report.
// Copies share one interpolator.
#pragma once

#include <memory>
#include <string>

#include "demucs/api/separation_progress.h"
#include "demucs/engine/progress_scheduler.h"

namespace demucs {

class ProgressInterpolator {
 public:
  // Reads the clock once: the start time of every elapsedTime reported.
  explicit ProgressInterpolator(
      DemucsProgressCallback callback,
      std::shared_ptr<ProgressScheduler> scheduler = ProgressScheduler::mainQueue());

  // Reads the clock as the arrival time and posts the report to the main queue.
  void onProgress(float fraction, const std::string& stage);
  // Posts: stop, cancel and drop the timer; later reports and ticks are ignored.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace demucs
