/*
 * Wraps a callback so that each report is timed on the reporting thread and delivered through the
 * scheduler, which keeps time spent waiting in the main queue out of the elapsed value.
 */
#include "demucs/engine/direct_progress_handler.h"

#include "demucs/engine/remaining_time.h"

namespace demucs {

ProgressHandler makeDirectProgressHandler(DemucsProgressCallback callback,
                                          std::shared_ptr<ProgressScheduler> scheduler) {
  if (!callback) return nullptr;
  // Read before the capture list below moves `scheduler` away.
  const double start = scheduler->now();
  return [callback = std::move(callback), scheduler = std::move(scheduler), start](
             float fraction, const std::string& stage) {
    const double elapsed = scheduler->now() - start;
    DemucsSeparationProgress progress(fraction, stage, elapsed,
                                      estimatedTimeRemaining(fraction, elapsed));
    scheduler->post([callback, progress = std::move(progress)] { callback(progress); });
  };
}

}  // namespace demucs
