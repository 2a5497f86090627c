/*
 * Fills the pauses between real progress reports with estimates. A report is stamped on the
 * calling thread and posted; on the main queue it updates the batch averages, is emitted if it
 * does not go backwards, and starts the timer. Timer ticks then extrapolate from the last report
 * using those averages. Both paths share lastEmittedFraction, which keeps the emitted value from
 * falling.
 */
#include "demucs/engine/progress_interpolator.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "demucs/engine/remaining_time.h"

namespace demucs {
namespace {

constexpr double kBatchGapSeconds = 0.1;     // a longer silence ends a batch
constexpr double kTickIntervalSeconds = 0.05;
const float kMaxBatchShare = std::bit_cast<float>(uint32_t{0x3F733333u});  // 0.95
const float kMaxPredicted = std::bit_cast<float>(uint32_t{0x3F7D70A4u});   // 0.99
const float kMinStep = std::bit_cast<float>(uint32_t{0x3A83126Fu});        // 0.001

}  // namespace

// Everything after startTime is touched on the main queue only.
struct ProgressInterpolator::State : std::enable_shared_from_this<State> {
  DemucsProgressCallback userCallback;
  std::shared_ptr<ProgressScheduler> scheduler;
  double startTime = 0;
  float lastRealFraction = 0;
  double lastRealTime = 0;
  // Below every valid fraction, so a first report of 0 is emitted.
  float lastEmittedFraction = -1.0f;
  std::string lastStage;
  std::vector<float> completedBatchEndFractions;
  std::vector<double> completedGapDurations;
  float avgBatchRange = 0;
  double avgGapDuration = 0;
  bool hasEstimates = false;
  std::unique_ptr<ProgressScheduler::Timer> timer;
  bool stopped = false;

  void emit(float fraction, const std::string& stage, double elapsed) {
    if (userCallback) {
      userCallback(DemucsSeparationProgress(fraction, stage, elapsed,
                                            estimatedTimeRemaining(fraction, elapsed)));
    }
  }

  void handleProgress(float fraction, const std::string& stage, double arrivalTime) {
    if (stopped) return;
    const double gap = arrivalTime - lastRealTime;
    if (gap > kBatchGapSeconds && lastRealFraction > 0.0f) {
      completedBatchEndFractions.push_back(lastRealFraction);
      completedGapDurations.push_back(gap);
      recalculateEstimates();
    }
    // Updated even when the report is not emitted: predictions restart from the latest report,
    // while lastEmittedFraction still holds back lower values.
    lastRealFraction = fraction;
    lastRealTime = arrivalTime;
    lastStage = stage;
    if (fraction >= lastEmittedFraction) {  // false for NaN
      lastEmittedFraction = fraction;
      emit(fraction, stage, arrivalTime - startTime);
    }
    ensureTimerRunning();
  }

  void recalculateEstimates() {
    float rangeSum = 0;
    float previous = 0;
    for (size_t i = 0; i < completedBatchEndFractions.size(); ++i) {
      const float end = completedBatchEndFractions[i];
      // Each batch counts from the end of the one before: ends 0.25 and 0.5 give ranges 0.25 and
      // 0.25, average 0.25.
      rangeSum += i == 0 ? end : end - previous;
      previous = end;
    }
    avgBatchRange = rangeSum / static_cast<float>(completedBatchEndFractions.size());
    double gapSum = 0;
    for (double gap : completedGapDurations) gapSum += gap;
    avgGapDuration = gapSum / static_cast<double>(completedGapDurations.size());
    hasEstimates = true;
  }

  void ensureTimerRunning() {
    if (timer || stopped) return;
    // The state owns the timer and the timer owns this closure; a shared pointer here would form a
    // cycle and keep both alive.
    std::weak_ptr<State> weak = weak_from_this();
    timer = scheduler->startRepeatingTimer(kTickIntervalSeconds, [weak] {
      if (auto self = weak.lock()) self->tick();
    });
  }

  void tick() {
    if (stopped || !hasEstimates) return;
    const double now = scheduler->now();
    const double since = now - lastRealTime;
    if (!(since > kBatchGapSeconds)) return;
    // The average cannot be zero, since only gaps above 0.1 s are stored. With a last report of
    // 0.5, range 0.25, average gap 2 s and 1 s passed, the prediction is 0.5 + 0.25 * 0.5 = 0.625.
    const float progressRatio = static_cast<float>(since / avgGapDuration);
    float predicted = lastRealFraction + avgBatchRange * std::min(progressRatio, kMaxBatchShare);
    predicted = std::min(predicted, kMaxPredicted);
    if (lastEmittedFraction + kMinStep < predicted) {
      lastEmittedFraction = predicted;
      emit(predicted, lastStage, now - startTime);
    }
  }

  void stopNow() {
    // The flag outlives the timer: without it, a report handled later would start a new one.
    stopped = true;
    if (timer) timer->cancel();
    timer.reset();
  }
};

ProgressInterpolator::ProgressInterpolator(DemucsProgressCallback callback,
                                           std::shared_ptr<ProgressScheduler> scheduler)
    : state_(std::make_shared<State>()) {
  state_->userCallback = std::move(callback);
  state_->scheduler = std::move(scheduler);
  state_->startTime = state_->scheduler->now();
  state_->lastRealTime = state_->startTime;
}

void ProgressInterpolator::onProgress(float fraction, const std::string& stage) {
  // Read before posting, so a busy main queue does not stretch the measured gaps.
  const double arrival = state_->scheduler->now();
  // The captured pointer keeps the state alive if the interpolator is destroyed before the work
  // runs.
  state_->scheduler->post([state = state_, fraction, stage, arrival] {
    state->handleProgress(fraction, stage, arrival);
  });
}

void ProgressInterpolator::stop() {
  state_->scheduler->post([state = state_] { state->stopNow(); });
}

}  // namespace demucs
